// The two timers of the SMS server: when the ticks come, that they never overlap,
// how pause, continue and stop treat a running tick, and the message routine's
// repeat rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ServerTestSupport.h"
#include "core/EventLoop.h"
#include "core/Text.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read-mail ticks that got past their preparation's first steps.
size_t ReadTicks(RecordingService& s) { return s.CountOf("OperateDeliveryReports"); }
// Step records its name on entry, before the hook runs, so this counts a send tick that is still
// running or that throws as well as a finished one.
size_t SendTicks(RecordingService& s) { return s.CountOf("OperateSendQueue"); }

// Time moves only through clock.Advance and ticks run only inside ProcessDue, so each due time is
// tested from both sides: one millisecond short, then exactly on it.
TEST(ServerTimers, FirstTickAfter500msThenEveryScannerTimeAndOneSendTickEach) {
    ServerAppDir app;
    app.WriteSettings(7);
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    s.Start();
    // The start switches on the read timer alone; the send timer stays off until a read tick
    // enables it.
    EXPECT_TRUE(s.UtmrReadMail.Enabled());
    EXPECT_FALSE(s.UtmrOperateQueue.Enabled());

    clock.Advance(499ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 0u);
    clock.Advance(1ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 1u);
    // The first tick replaces the 500 ms start interval with the scanner time from the settings: 7
    // s gives 7000 ms.
    EXPECT_EQ(s.UtmrReadMail.Interval(), 7000u);
    EXPECT_TRUE(s.UtmrReadMail.Enabled());
    EXPECT_EQ(s.UtmrReadMail.Tag.load(), 0);

    // The read tick switched the send timer on: one send tick 100 ms later.
    EXPECT_TRUE(s.UtmrOperateQueue.Enabled());
    clock.Advance(99ms);
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 0u);
    clock.Advance(1ms);
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 1u);
    EXPECT_FALSE(s.UtmrOperateQueue.Enabled());

    // 7 s after the first tick ended, not before.
    clock.Advance(6899ms);
    // The send tick used up 100 ms of the wait, so 100 + 6899 = 6999 ms have passed since the read
    // tick, one short of its interval. The next millisecond makes it due.
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 1u);
    EXPECT_EQ(SendTicks(s), 1u);
    clock.Advance(1ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 2u);
    // The second read tick has switched the one-shot send timer on again, so another 100 ms brings
    // the second send tick.
    clock.Advance(100ms);
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 2u);
    // The gateway is searched on the first tick only (the second finds it usable).
    EXPECT_EQ(s.CountOf("FindWorkingGateway(shown)"), 1u);

    StopPumping(s, loop);
}

// The scanner time goes from 7 to 3 seconds while the service is paused. The new value must show
// up only after the posted work has run and a first tick has followed 500 ms later.
TEST(ServerTimers, ContinueRereadsSettingsAndTicksAfter500msThenAtTheNewScannerTime) {
    ServerAppDir app;
    app.WriteSettings(7);
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    s.Start();
    clock.Advance(500ms);
    loop.ProcessDue();
    ASSERT_EQ(ReadTicks(s), 1u);

    // Both timers must be off as soon as the call returns, before the loop gets another turn; the
    // 60 s that follow would otherwise bring several ticks.
    s.Pause();
    EXPECT_FALSE(s.UtmrReadMail.Enabled());
    EXPECT_FALSE(s.UtmrOperateQueue.Enabled());
    clock.Advance(60s);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 1u);
    EXPECT_EQ(SendTicks(s), 0u);  // switched off by the pause before it was due

    // The file has to be written before Continue, because the work which Continue posts is what
    // reads it.
    app.WriteSettings(3);
    s.Continue();
    // The settings are read on the loop's thread: nothing has changed yet.
    EXPECT_EQ(s.UtmrReadMail.Interval(), 7000u);
    // The clock has not moved, so this runs just the posted work: it reads the settings and arms
    // the read timer with the 500 ms start interval, not yet with the new 3000 ms.
    loop.ProcessDue();
    EXPECT_TRUE(s.UtmrReadMail.Enabled());
    EXPECT_EQ(s.UtmrReadMail.Interval(), 500u);

    clock.Advance(499ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 1u);
    clock.Advance(1ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 2u);
    EXPECT_EQ(s.UtmrReadMail.Interval(), 3000u);
    // A first tick again: the gateway is searched anew.
    EXPECT_EQ(s.CountOf("FindWorkingGateway(shown)"), 2u);

    clock.Advance(2999ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 2u);
    clock.Advance(1ms);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 3u);

    const std::string log = app.Log();
    EXPECT_NE(log.find("[INFO]  Service paused"), std::string::npos);
    EXPECT_NE(log.find("[INFO]  Service restarted"), std::string::npos);
    StopPumping(s, loop);
}

// Continue posts its work to the loop, so a pause can overtake it. When the work finally runs the
// service is paused again, and switching the timer on then would give ticks in a paused service.
TEST(ServerTimers, PauseAfterAContinueWhoseWorkHasNotRunKeepsTheTimerOff) {
    ServerAppDir app;
    app.WriteSettings(7);
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    s.Start();
    s.Pause();
    s.Continue();
    s.Pause();  // the continue's work has not run yet
    loop.ProcessDue();
    EXPECT_FALSE(s.UtmrReadMail.Enabled());
    // Ten seconds is longer than both the 500 ms start interval and the 7 s scanner time, so a
    // timer left on with either would show up as a read tick.
    clock.Advance(10s);
    loop.ProcessDue();
    EXPECT_EQ(ReadTicks(s), 0u);
    StopPumping(s, loop);
}

// The service is not started here; the send timer and its busy flag (Tag, 1 while a tick runs) are
// set by hand to reach the handler directly.
TEST(ServerTimers, BusySendTickIsSkippedAndTheTimerRunsOncePerEnabling) {
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);

    s.UtmrOperateQueue.Tag = 1;
    s.UtmrOperateQueue.SetEnabled(true);
    clock.Advance(100ms);
    // The timer comes due and finds the flag at 1: no work is done, yet the timer still switches
    // itself off, so a skipped tick is not retried until something enables the timer again.
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 0u);
    EXPECT_FALSE(s.UtmrOperateQueue.Enabled());
    EXPECT_EQ(s.UtmrOperateQueue.Tag.load(), 1);  // the running tick's flag is left alone

    s.UtmrOperateQueue.Tag = 0;
    s.UtmrOperateQueue.SetEnabled(true);
    clock.Advance(100ms);
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 1u);
    EXPECT_EQ(s.UtmrOperateQueue.Tag.load(), 0);
    // Ten seconds would hold a hundred 100 ms intervals; the count stays at 1 because each
    // enabling gives one tick.
    clock.Advance(10s);
    loop.ProcessDue();
    EXPECT_EQ(SendTicks(s), 1u);
}

TEST(ServerTimers, SendTickErrorIsLoggedAndClearsTheBusyFlag) {
    // No settings are needed, but the constructor points the program log at a file of this test,
    // which the check below reads.
    ServerAppDir app;
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    s.on["OperateSendQueue"] = [] { throw EConvertError("'x' is not a valid integer value"); };
    s.UtmrOperateQueue.SetEnabled(true);
    clock.Advance(100ms);
    loop.ProcessDue();
    // The flag has to be cleared on the error path too. If it stayed at 1, later send ticks would
    // be skipped as busy and a stop would wait for a tick that is no longer running.
    EXPECT_EQ(s.UtmrOperateQueue.Tag.load(), 0);
    EXPECT_NE(app.Log().find("Send queue error occurred. EConvertError: 'x' is not a valid integer value"),
              std::string::npos);
    // The recorded name ends in ",email)" with no ",sms", so this also checks that the
    // notification goes out by mail and not by SMS.
    EXPECT_EQ(s.CountOf("SendAdminNotification(Send queue error occurred. EConvertError: 'x' is not a valid "
                        "integer value,email)"),
              1u);
}

// Runs on the real clock with the loop in a thread of its own, since an overlap could not arise if
// the test ran the ticks one by one itself.
TEST(ServerTimers, TicksNeverOverlap) {
    ServerAppDir app;
    app.WriteSettings(1);
    EventLoop loop;
    RecordingService s(loop);
    // Work that takes a while in both ticks, so that an overlap could not go unseen.
    s.on["OperateCommands"] = [] { std::this_thread::sleep_for(120ms); };
    s.on["OperateSendQueue"] = [] { std::this_thread::sleep_for(150ms); };
    s.Start();
    std::thread loopThread([&] { loop.Run(); });
    // Controls from another thread meanwhile: continue's work is posted to the loop.
    for (int i = 0; i < 3 && WaitFor([&] { return ReadTicks(s) > static_cast<size_t>(i); }); ++i) {
        // Round i begins once more than i read ticks have been counted. A tick is counted while it
        // is still at work, so the pause and continue can land in the middle of it.
        s.Pause();
        s.Continue();
    }
    EXPECT_TRUE(WaitFor([&] { return ReadTicks(s) >= 5 && SendTicks(s) >= 5; }, 30s));
    // The loop has its own thread here, so Stop can be called directly; StopPumping is for tests
    // that drive the loop themselves.
    s.Stop();
    loopThread.join();
    // Step raises this high-water mark whenever more steps run at once than before. Exactly 1
    // means that work ran and that no two steps were ever inside at the same time.
    EXPECT_EQ(s.maxRunning.load(), 1);

    // Each send tick follows a read tick that switched its timer on.
    int enabledByRead = 0;
    for (const std::string& step : s.Steps()) {
        // This read step stands for a tick that got far enough to enable the send timer; a tick
        // cut short by a pause before it does not count. The send step below uses the mark up, so
        // two sends in a row without a read between them would fail.
        if (step == "OperateUnSentIncomingSMSes") enabledByRead = 1;
        if (step == "OperateSendQueue") {
            EXPECT_EQ(enabledByRead, 1);
            enabledByRead = 0;
        }
    }
}

// Stop while a tick runs for 2 seconds: the stop waits for it, and after the stop
// nothing runs any more and the connection is gone.
TEST(ServerTimers, StopWaitsForATwoSecondTickAndNothingRunsAfterIt) {
    // The step that is made slow, and the line the stop must log while it waits for the timer that
    // step belongs to.
    struct Case {
        const char* step;
        const char* waitLine;
    };
    const Case cases[] = {{"OperateDeliveryReports", "while (UtmrReadMail.Tag = 1) do Sleep(50);"},
                          {"OperateSendQueue", "while (UtmrOperateQueue.Tag = 1) do Sleep(50);"}};
    ServerAppDir app;
    app.WriteSettings(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // Both cases share one installation, and the searches below take the first match, so lines
        // left by the first case would satisfy the second.
        WriteAll(app.LogFile(), "");
        EventLoop loop;
        RecordingService s(loop);
        Gate entered;
        std::atomic<bool> slowEnded{false};
        s.on[c.step] = [&] {
            entered.Open();
            std::this_thread::sleep_for(2s);
            slowEnded = true;
            ProgramLogMessage("slow step ended", llInfo);
        };
        s.Start();
        std::thread loopThread([&] { loop.Run(); });
        // The stop must not begin before the slow step has been entered. In the send case that
        // takes a whole read tick first, then the 100 ms of the send timer.
        ASSERT_TRUE(entered.Wait());

        const auto begin = Clock::now();
        s.Stop();
        const auto took = Clock::now() - begin;
        EXPECT_TRUE(slowEnded.load());
        // The stop begins slightly after the 2 s sleep does, so it waits a little less than 2 s;
        // the bound leaves 500 ms for thread scheduling.
        EXPECT_GE(took, 1500ms);
        const size_t stepsAtStop = s.Steps().size();
        EXPECT_EQ(s.Steps().back(), c.step);  // the tick did not go on after the stop began
        EXPECT_EQ(s.DBConnection(), nullptr);

        loopThread.join();  // the stop has ended the loop
        // Longer than the scanner time of 1 s, so a read tick still to come would fall within this
        // wait.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(s.Steps().size(), stepsAtStop);
        EXPECT_FALSE(s.UtmrReadMail.Enabled());
        EXPECT_FALSE(s.UtmrOperateQueue.Enabled());

        const std::string log = app.Log();
        const size_t stopping = log.find("Service stopping...");
        const size_t waited = log.find(c.waitLine);
        const size_t ended = log.find("slow step ended");
        const size_t stopped = log.find("[INFO]  Service stopped");
        // Presence is checked before order because npos is the largest size_t: with the "stopped"
        // line absent, ended < stopped would still hold.
        ASSERT_NE(stopping, std::string::npos);
        ASSERT_NE(waited, std::string::npos);
        ASSERT_NE(ended, std::string::npos);
        ASSERT_NE(stopped, std::string::npos);
        EXPECT_LT(stopping, ended);
        EXPECT_LT(ended, stopped);
    }
}

TEST(ServerTimers, PauseDoesNotWaitForTheRunningTickWhichEndsAtItsNextCheck) {
    ServerAppDir app;
    app.WriteSettings(1);
    EventLoop loop;
    RecordingService s(loop);
    Gate entered, release;
    s.on["OperateDeliveryReports"] = [&] {
        entered.Open();
        // The wait gives up after 20 s, so the loop thread cannot stay blocked here for good if
        // the gate is never opened.
        release.Wait();
    };
    s.Start();
    std::thread loopThread([&] { loop.Run(); });
    ASSERT_TRUE(entered.Wait());

    s.Pause();  // returns while the tick is still held in its step
    EXPECT_EQ(s.UtmrReadMail.Tag.load(), 1);
    release.Open();
    // The flag returning to 0 marks the end of the tick; before that the last recorded step and
    // the timers could still change.
    ASSERT_TRUE(WaitFor([&] { return s.UtmrReadMail.Tag.load() == 0; }));

    EXPECT_EQ(s.Steps().back(), "OperateDeliveryReports");
    EXPECT_EQ(s.CountOf("OperateIncomingSMSes"), 0u);
    // Checked after the tick has ended, because a tick that finishes during a pause must not
    // switch its own timer or the send timer back on.
    EXPECT_FALSE(s.UtmrReadMail.Enabled());
    EXPECT_FALSE(s.UtmrOperateQueue.Enabled());

    s.Stop();
    loopThread.join();
}

// --- WriteToLog: the repeat rule of panel messages.

struct LogCall {
    std::string text;
    // Becomes the row's show_in_panel value; with false the row is still written, as an indicator.
    bool toPanel;
    bool toLog;
};

// A panel text is dropped, row and log line alike, when it equals the last panel text and contains
// no @. Texts without the panel flag are neither compared nor remembered. So A, B, A gives three
// rows, while A, indicator, A gives one row for A and one for the indicator.
TEST(ServerTimers, WriteToLogRepeatRule) {
    struct Case {
        const char* name;
        std::vector<LogCall> calls;
        std::vector<PanelRow> rows;
        std::vector<std::pair<std::string, size_t>> logLines;  // text, times in the program log
    };
    const Case cases[] = {
        {"same panel text twice is written once",
         {{"Unable to connect to IMAP. Please check settings.", true, true},
          {"Unable to connect to IMAP. Please check settings.", true, true}},
         {{"Unable to connect to IMAP. Please check settings.", true}},
         {{"Unable to connect to IMAP. Please check settings.", 1}}},
        {"a text with @ is written each time",
         {{"Cannot send response to bob@example.test", true, true},
          {"Cannot send response to bob@example.test", true, true}},
         {{"Cannot send response to bob@example.test", true}, {"Cannot send response to bob@example.test", true}},
         {{"Cannot send response to bob@example.test", 2}}},
        {"an indicator without the panel flag is never dropped",
         {{"Queue updated", false, false}, {"Queue updated", false, false}},
         {{"Queue updated", false}, {"Queue updated", false}},
         {{"Queue updated", 0}}},
        {"an indicator in between leaves the last panel text",
         {{"Gateway refused the login", true, true},
          {"Sms service: Not available", false, false},
          {"Gateway refused the login", true, true}},
         {{"Gateway refused the login", true}, {"Sms service: Not available", false}},
         {{"Gateway refused the login", 1}}},
        {"another panel text in between allows the repeat",
         {{"A", true, true}, {"B", true, true}, {"A", true, true}},
         {{"A", true}, {"B", true}, {"A", true}},
         {{"A", 2}, {"B", 1}}},
        {"the same text as indicator after a panel text is written",
         {{"IMAP4/SMTP: available", true, true}, {"IMAP4/SMTP: available", false, false}},
         {{"IMAP4/SMTP: available", true}, {"IMAP4/SMTP: available", false}},
         {{"IMAP4/SMTP: available", 1}}},
        {"without the log flag only the row",
         {{"Only for the panel", true, false}},
         {{"Only for the panel", true}},
         {{"Only for the panel", 0}}},
    };
    ServerAppDir app;
    TestConnection db(app.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case starts with no last panel text, so one case cannot suppress
        // the first message of the next.
        EventLoop loop;
        RecordingService s(loop);
        // Start is not called, so the application path is set by hand before InitDB.
        s.fApplicationPath = app.path() + "/";
        ASSERT_TRUE(s.InitDB());
        ASSERT_TRUE(db.ConnectToDB());
        // The database is shared by the cases and may hold rows from the one before; the
        // comparison below is with the whole table.
        db.ExecSQL("DELETE FROM MESSAGES");
        WriteAll(app.LogFile(), "");

        for (const LogCall& call : c.calls) s.WriteToLog(call.text, call.toPanel, call.toLog);
        s.FlushPanelMessages();  // as at the tick's end

        EXPECT_EQ(PanelRows(db), c.rows);
        const std::string log = app.Log();
        for (const auto& [text, times] : c.logLines)
            EXPECT_EQ(Count(log, "[INFO]  " + text + "\r\n"), times) << text;
    }
}

// Lines are said from several threads, from both ticks and after the last tick. The test's own
// connection looks into the table during and after each tick to see when they arrive.
TEST(ServerTimers, PanelLinesAreWrittenTogetherAtEachTicksEndAndAtTheStop) {
    ServerAppDir app;
    app.WriteSettings(7);
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    TestConnection db(app.path());
    s.Start();
    ASSERT_TRUE(db.ConnectToDB());
    // Keeps the rows this test wrote, by their "line " prefix, so that messages of the service
    // itself do not disturb the counts.
    auto ours = [&db] {
        std::vector<PanelRow> rows;
        for (const PanelRow& r : PanelRows(db))
            if (r.text.rfind("line ", 0) == 0) rows.push_back(r);
        return rows;
    };
    constexpr int kThreads = 3, kLines = 5;
    // The made-up row makes the later empty() check meaningful: the vector can be empty only if
    // the hook ran and found no rows.
    std::vector<PanelRow> duringReadTick{{"not looked", false}}, duringSendTick;
    s.on["OperateDeliveryReports"] = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&s, t] {
                // Each text differs by i and t, so the repeat rule drops none of them even though
                // they are panel messages.
                for (int i = 0; i < kLines; ++i) s.WriteToLog(text::Format("line %d of thread %d", i, t), true, false);
            });
        // The threads are joined before the tick says its own line, which is why that line must be
        // the last row.
        for (std::thread& th : threads) th.join();
        s.WriteToLog("line of the tick", false, false);
        duringReadTick = ours();
    };
    s.on["OperateSendQueue"] = [&] {
        s.WriteToLog("line of the send tick", true, false);
        duringSendTick = ours();
    };

    clock.Advance(500ms);
    loop.ProcessDue();
    EXPECT_TRUE(duringReadTick.empty()) << "held until the tick's end";
    std::vector<PanelRow> rows = ours();
    // 3 threads with 5 lines each and the tick's own line make 16 rows.
    ASSERT_EQ(rows.size(), size_t{kThreads * kLines + 1});
    // Holds the next line number expected from each thread. The threads may interleave freely, but
    // within one thread the numbers must run 0, 1, 2, 3, 4.
    std::vector<int> next(kThreads, 0);
    for (const PanelRow& r : rows) {
        int i = -1, t = -1;
        if (std::sscanf(r.text.c_str(), "line %d of thread %d", &i, &t) != 2) continue;
        EXPECT_EQ(i, next[t]++) << "a thread's lines in the order said";
    }
    EXPECT_EQ(rows.back(), (PanelRow{"line of the tick", false}));

    clock.Advance(100ms);
    loop.ProcessDue();
    ASSERT_EQ(s.CountOf("OperateSendQueue"), 1u);
    // The send tick has already said its line when it looks, yet the table still holds the same 16
    // rows: this tick's lines also wait for its end.
    EXPECT_EQ(duringSendTick.size(), rows.size());
    EXPECT_EQ(ours().back(), (PanelRow{"line of the send tick", true}));

    // Said after the last tick: the stop writes it.
    s.WriteToLog("line before the stop", true, false);
    StopPumping(s, loop);
    EXPECT_EQ(ours().back(), (PanelRow{"line before the stop", true}));
}

// Every line said goes to the writer, also before the first connect and while the
// database is lost: it is written with the next connection, not dropped.
TEST(ServerTimers, PanelLinesSaidWithoutADatabaseAreWrittenOnceItIsBack) {
    ServerAppDir app;
    TestConnection db(app.path());
    EventLoop loop;
    RecordingService s(loop);
    s.fApplicationPath = app.path() + "/";
    s.WriteToLog("said before the first connect", true, false);
    ASSERT_TRUE(s.InitDB());
    s.DBConnection()->Disconnect();  // as a failed StillAttached leaves it
    s.WriteToLog("said while the database was lost", true, false);
    // A flush without a connection must keep what is waiting; both lines are still expected after
    // the reconnect, in the order they were said.
    s.FlushPanelMessages();  // the end of a tick that could not reconnect
    ASSERT_TRUE(s.InitDB());
    s.FlushPanelMessages();
    ASSERT_TRUE(db.ConnectToDB());
    EXPECT_EQ(PanelRows(db), (std::vector<PanelRow>{{"said before the first connect", true},
                                                    {"said while the database was lost", true}}));
}

// InitDB is never called, so there is no connection. The second call is still dropped as a repeat,
// so the last panel text is remembered even when no row could be written.
TEST(ServerTimers, WriteToLogWithoutDatabaseWritesTheProgramLogOnly) {
    ServerAppDir app;
    EventLoop loop;
    RecordingService s(loop);
    s.WriteToLog("Unable to get to the mailbox", true, true);
    s.WriteToLog("Unable to get to the mailbox", true, true);
    EXPECT_EQ(Count(app.Log(), "[INFO]  Unable to get to the mailbox\r\n"), 1u);
}

}  // namespace
}  // namespace talvo::test
