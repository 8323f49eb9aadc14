// The SMS server's start and stop against the real database, the order of the
// read-mail tick's steps, and the watchdog handshake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ServerTestSupport.h"
#include "core/EventLoop.h"
#include "core/Installation.h"
#include "core/Profile.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

struct WDRow {
    int type, sender, receiver;
    bool operator==(const WDRow& o) const { return type == o.type && sender == o.sender && receiver == o.receiver; }
};
void PrintTo(const WDRow& r, std::ostream* os) { *os << "(" << r.type << ", " << r.sender << " -> " << r.receiver << ")"; }

std::vector<WDRow> WatchdogRows(TestConnection& db) {
    std::vector<WDRow> rows;
    fb::Dataset ds =
        db.QuerySQL("SELECT message_type, sender_id, receiver_id FROM watchdog_messages ORDER BY message_type, id");
    for (ds.First(); !ds.Eof(); ds.Next())
        rows.push_back({ds.FieldByIndex(0).AsInteger(), ds.FieldByIndex(1).AsInteger(), ds.FieldByIndex(2).AsInteger()});
    return rows;
}

// A started service on a manual clock with a second connection for the test.
class ServerWithDb : public ::testing::Test, public ServiceRig<RecordingService> {
protected:
    void SetUp() override {
        app.WriteSettings(5);
        Start();
        ASSERT_NE(service.DBConnection(), nullptr);
    }
    void TearDown() override { StopService(); }

    // Runs one read-mail tick (the first comes 500 ms after the start, later ones
    // after scanner_time) and makes sure it ran.
    void Tick() {
        const size_t before = service.CountOf("tick");
        service.on["ConnectToMailProvider"] = [&] { service.Record("tick"); };
        ServiceRig::Tick();
        ASSERT_EQ(service.CountOf("tick"), before + 1);
    }
};

using ServerLifecycle = ServerWithDb;
using ServerWatchdogHandshake = ServerWithDb;

TEST_F(ServerLifecycle, StartWritesWatchMeAndStopRemovesIt) {
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    const std::string log = app.Log();
    EXPECT_NE(log.find("[INFO]  " + std::string(41, '-') + "\r\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO]  Version info: "), std::string::npos);
    EXPECT_NE(log.find("[INFO]  Connect to DB established"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG]  WatchByMe message was sent to Watchdog"), std::string::npos);
    EXPECT_NE(log.find("[INFO]  Service started"), std::string::npos);
    // Start connects the provider and searches a gateway quietly.
    EXPECT_EQ(service.Steps(), (std::vector<std::string>{"ConnectToMailProvider", "FindWorkingGateway(silent)"}));
    EXPECT_FALSE(service.MailProviderConnected());  // so that the first tick reports it again

    StopService();
    EXPECT_TRUE(WatchdogRows(db).empty());
    const std::string after = app.Log();
    EXPECT_NE(after.find("[DEBUG]  WatchByMe message was removed"), std::string::npos);
    EXPECT_EQ(after.rfind("[INFO]  Service stopped\r\n") + std::string("[INFO]  Service stopped\r\n").size(),
              after.size());
}

TEST_F(ServerLifecycle, SecondStartFindsItsWatchMeRowAndAddsNoOther) {
    StopService();
    ASSERT_TRUE(db.AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()));
    EventLoop loop2(&clock);
    RecordingService again(loop2);
    again.Start();
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    EXPECT_NE(app.Log().find("WatchByMe message to Watchdog already exists"), std::string::npos);
    StopPumping(again, loop2);
    EXPECT_TRUE(WatchdogRows(db).empty());
}

TEST_F(ServerLifecycle, MissingSettingsFileIsCreatedWithDefaults) {
    StopService();
    ASSERT_EQ(::unlink(app.SettingsFile().c_str()), 0);
    EventLoop loop2(&clock);
    RecordingService again(loop2);
    again.Start();
    ASSERT_TRUE(paths::FileExists(app.SettingsFile()));
    auto profile = Loadprofile(app.SettingsFile());
    EXPECT_EQ(profile->Get_Server()->Get_Scanner_Time(), 15);
    StopPumping(again, loop2);
}

TEST_F(ServerLifecycle, UnreadableSettingsAreLoggedAndTicksAskForARestart) {
    StopService();
    WriteAll(app.SettingsFile(), "<profile><server>");
    EventLoop loop2(&clock);
    RecordingService again(loop2);
    again.Start();
    std::string log = app.Log();
    EXPECT_NE(log.find("[ERROR]  Cannot load profile: "), std::string::npos);
    EXPECT_NE(log.find("[ERROR]  ENoSettingsProfile: The settings profile is not loaded"), std::string::npos);
    EXPECT_TRUE(again.UtmrReadMail.Enabled());  // the start never refuses

    // The first tick needs scanner_time: its error asks the watchdog for a restart.
    clock.Advance(500ms);
    loop2.ProcessDue();
    EXPECT_NE(app.Log().find("PrepareForMailScanning: unhandled error: The settings profile is not loaded"),
              std::string::npos);
    EXPECT_TRUE(again.UtmrReadMail.Enabled());
    StopPumping(again, loop2);
}

// Settings that cannot be read stop the start early: the ticks come at the default
// scan interval instead of every 500 ms and log the failure once; what the start
// skipped is done by the first tick or continue that can.
TEST_F(ServerLifecycle, BrokenSettingsAtStartRecoverWithoutFloodingTheLog) {
    StopService();
    ASSERT_TRUE(db.ExecSQL("DELETE FROM watchdog_messages") >= 0);
    const struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"truncated", "<profile><server><scanner_time>3</scanner_time>"},
        {"not XML", "scanner_time=3\n"},
        {"wrong root", "<settings><server/></settings>"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.ExecSQL("DELETE FROM watchdog_messages") >= 0);
        WriteAll(app.SettingsFile(), c.content);
        gLogLevel = llFullCOMTraffic;
        const size_t logBefore = app.Log().size();
        EventLoop loop2(&clock);
        RecordingService again(loop2);
        again.Start();
        EXPECT_EQ(again.fTemplateProvider, nullptr);
        EXPECT_TRUE(WatchdogRows(db).empty());

        for (int tick = 0; tick < 3; ++tick) {
            clock.Advance(std::chrono::milliseconds(again.UtmrReadMail.Interval()));
            loop2.ProcessDue();
            EXPECT_EQ(again.UtmrReadMail.Interval(), 15000u);
            EXPECT_TRUE(again.UtmrReadMail.Enabled());
        }
        const std::string log = app.Log().substr(logBefore);
        EXPECT_EQ(Count(log, "PrepareForMailScanning: unhandled error: The settings profile is not loaded"), 1u) << log;
        // The first tick connected the database and did what the start skipped.
        EXPECT_NE(again.fTemplateProvider, nullptr);
        EXPECT_EQ(Count(log, "WatchByMe message was sent to Watchdog"), 1u);
        const auto rows = WatchdogRows(db);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), WDRow{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}), 1);

        // Fixed and continued: the log level is applied, the next tick is a first
        // tick again with the new scanner_time and a gateway search.
        app.WriteSettings(4, [](IXMLProfileType& p) { p.Get_Server()->SetLogLevel(llInfo); });
        again.Pause();
        again.Continue();
        loop2.ProcessDue();
        EXPECT_EQ(gLogLevel.load(), static_cast<int>(llInfo));
        again.ClearSteps();
        clock.Advance(500ms);
        loop2.ProcessDue();
        EXPECT_EQ(again.UtmrReadMail.Interval(), 4000u);
        EXPECT_EQ(again.CountOf("FindWorkingGateway(shown)"), 1u);
        EXPECT_EQ(again.CountOf("ConnectToMailProvider"), 1u);
        StopPumping(again, loop2);
    }
}

// A reload (SIGHUP, or continue) that meets settings.xml half written keeps the
// settings the service had and says so; a reload of the mended file takes it.
TEST_F(ServerLifecycle, AReloadOfAFileThatDoesNotParseKeepsTheLastGoodSettings) {
    Tick();
    ASSERT_EQ(service.UtmrReadMail.Interval(), 5000u);
    WriteAll(app.SettingsFile(), "<profile><server><scanner_time>9</scanner_time>");
    const size_t mark = app.Log().size();
    service.ServiceReload();  // what SIGHUP runs
    loop.ProcessDue();
    std::string log = app.Log().substr(mark);
    EXPECT_NE(log.find("[ERROR]  Cannot load profile: "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]  The settings read before stay in force until " + app.SettingsFile() + " can be read"),
              std::string::npos)
        << log;
    for (int tick = 0; tick < 2; ++tick) Tick();
    log = app.Log().substr(mark);
    EXPECT_EQ(log.find("The settings profile is not loaded"), std::string::npos) << log;
    EXPECT_EQ(service.UtmrReadMail.Interval(), 5000u);

    app.WriteSettings(9);
    service.Pause();
    service.Continue();
    loop.ProcessDue();
    Tick();
    EXPECT_EQ(service.UtmrReadMail.Interval(), 9000u);
}

TEST_F(ServerLifecycle, ReplyTemplatesAreLoadedAtStartAndABrokenFileIsLogged) {
    StopService();
    paths::ForceDirectories(app / "Templates");
    const std::string file = app / "Templates/DeliveryTemplates.xml";
    {
        TTemplateProvider out;
        auto delivery = std::make_shared<TDeliveryTemplate>();
        delivery->FillWithDefaultData();
        delivery->SetTemplateName("Short");
        auto incoming = std::make_shared<TIncomingTemplate>();
        incoming->FillWithDefaultData();
        incoming->SetTemplateName("Incoming");
        out.AddTemplatesList({delivery, incoming});
        ASSERT_TRUE(out.SaveToXmlFile(file)) << out.LastError();
    }
    {
        EventLoop loop2(&clock);
        RecordingService again(loop2);
        again.Start();
        ASSERT_NE(again.fTemplateProvider, nullptr);
        ASSERT_EQ(again.fTemplateProvider->Templates().size(), 2u);
        EXPECT_EQ(again.fTemplateProvider->Templates()[0]->GetTemplateName(), "Short");
        StopPumping(again, loop2);
    }
    EXPECT_EQ(app.Log().find("Cannot load templates"), std::string::npos);

    WriteAll(file, "<Templates><Template");
    EventLoop loop3(&clock);
    RecordingService broken(loop3);
    broken.Start();
    EXPECT_NE(app.Log().find("[ERROR]  Cannot load templates: "), std::string::npos);
    EXPECT_NE(app.Log().find("[INFO]  Service started"), std::string::npos);
    StopPumping(broken, loop3);
}

TEST(ServerLifecycleNoDb, DatabaseDownAtStartIsReportedOnceAndEveryTickRetries) {
    ServerAppDir app;
    app.WriteSettings(2);
    // A database file under a plain file can be neither opened nor created.
    WriteAll(app / "not-a-folder", "");
    Installation installation(app.path());
    installation.Set("Database", "Location", app / "not-a-folder/SMSSERVER.FDB");
    ManualClock clock;
    EventLoop loop(&clock);
    RecordingService s(loop);
    s.Start();
    std::string log = app.Log();
    EXPECT_EQ(Count(log, "[ERROR]  Unable to connect to DB\r\n"), 1u);
    EXPECT_EQ(Count(log, "[ERROR]  Unable to connect to DB: "), 1u);
    EXPECT_NE(log.find("[INFO]  Service started"), std::string::npos);
    EXPECT_EQ(s.CountOf("SendAdminNotification(Unable to connect to DB. Please restart server,email,sms)"), 1u);
    EXPECT_TRUE(s.UtmrReadMail.Enabled());

    // Each tick tries again and ends after its first step; the same failure is not
    // logged again, and the timer leaves its first-tick 500 ms for scanner_time.
    for (int tick = 1; tick <= 2; ++tick) {
        clock.Advance(std::chrono::milliseconds(s.UtmrReadMail.Interval()));
        loop.ProcessDue();
        EXPECT_EQ(Count(app.Log(), "[ERROR]  Unable to connect to DB: "), 1u);
        EXPECT_EQ(Count(app.Log(), "[ERROR]  Unable to connect to DB. "), 2u);  // the start's two attempts
        EXPECT_EQ(s.CountOf("SendAdminNotification(Unable to connect to DB,email,sms)"), static_cast<size_t>(tick));
        EXPECT_EQ(s.CountOf("ConnectToMailProvider"), 1u);  // only the start's
        EXPECT_TRUE(s.UtmrReadMail.Enabled());
        EXPECT_EQ(s.UtmrReadMail.Interval(), 2000u);
    }
    // Another reason (a file that is no database) is a change: logged once.
    WriteAll(app / "corrupt.FDB", std::string(16384, 'x'));
    installation.Set("Database", "Location", app / "corrupt.FDB");
    for (int tick = 1; tick <= 2; ++tick) {
        clock.Advance(std::chrono::milliseconds(s.UtmrReadMail.Interval()));
        loop.ProcessDue();
    }
    EXPECT_EQ(Count(app.Log(), "[ERROR]  Unable to connect to DB: "), 2u) << app.Log();
    // The first tick that finds the database says so, goes on and writes the
    // watch-me row the start could not write.
    installation.Set("Database", "Location", "");
    clock.Advance(std::chrono::milliseconds(s.UtmrReadMail.Interval()));
    loop.ProcessDue();
    EXPECT_EQ(s.CountOf("ConnectToMailProvider"), 2u);
    EXPECT_EQ(Count(app.Log(), "[INFO]  Connect to DB established"), 1u);
    EXPECT_EQ(Count(app.Log(), "[INFO]  Created a new empty database " + (app / "DB/SMSSERVER.FDB")), 1u);
    TestConnection db(app.path());
    ASSERT_TRUE(db.ConnectToDB());
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    StopPumping(s, loop);
}

// --- The steps of the read-mail tick, in order.

const std::vector<std::string> kUpToCommands = {
    "FindWorkingGateway(shown)", "ConnectToMailProvider",      "CheckGatewayAccessible",
    "OperateDeliveryReports",    "OperateIncomingSMSes",       "OperateUnSentIncomingSMSes",
    "OperatePeriodicAdminReports", "OperateCommands"};

std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
}

TEST(ServerTickSteps, RunInOrderAndStopAtAPause) {
    struct Case {
        const char* name;
        bool providerConnects;
        bool gatewayUsable;
        int responseQueue;
        const char* pauseIn;  // pause while this step runs; nullptr: no pause
        std::vector<std::string> steps;
        bool sendTimerOn;
        bool firstTimeCheckAfter;
    };
    const Case cases[] = {
        {"no provider: ends before the mails", false, true, 0, nullptr, kUpToCommands, true, false},
        {"provider connected, empty reply queue", true, true, 0, nullptr,
         With(kUpToCommands, {"OperateExpiredStatuses", "ProcessNewMails"}), true, false},
        {"provider connected, replies waiting", true, true, 2, nullptr,
         With(kUpToCommands, {"OperateExpiredStatuses", "OperateResponseQueue", "ProcessNewMails"}), true, false},
        {"an unusable gateway is searched again", false, false, 0, nullptr,
         {"FindWorkingGateway(shown)", "ConnectToMailProvider", "CheckGatewayAccessible",
          "FindWorkingGateway(shown)", "OperateDeliveryReports", "OperateIncomingSMSes",
          "OperateUnSentIncomingSMSes", "OperatePeriodicAdminReports", "OperateCommands"},
         true, false},
        {"pause while connecting the provider", true, true, 2, "ConnectToMailProvider",
         {"FindWorkingGateway(shown)", "ConnectToMailProvider"}, false, true},
        {"pause before the send timer step", true, true, 2, "OperateIncomingSMSes",
         {"FindWorkingGateway(shown)", "ConnectToMailProvider", "CheckGatewayAccessible", "OperateDeliveryReports",
          "OperateIncomingSMSes"},
         false, false},
        {"pause after the send timer step", true, true, 2, "OperateCommands", kUpToCommands, false, false},
    };
    ServerAppDir app;
    app.WriteSettings(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        EventLoop loop(&clock);
        RecordingService s(loop);
        s.providerConnects = c.providerConnects;
        s.gatewayUsable = c.gatewayUsable;
        s.responseQueue = c.responseQueue;
        s.Start();
        // The start connects the provider and searches a gateway quietly.
        EXPECT_EQ(s.Steps(), (std::vector<std::string>{"ConnectToMailProvider", "FindWorkingGateway(silent)"}));
        EXPECT_TRUE(s.FirstTimeCheck());
        s.ClearSteps();
        if (c.pauseIn) s.on[c.pauseIn] = [&] { s.Pause(); };
        clock.Advance(500ms);
        loop.ProcessDue();
        EXPECT_EQ(s.Steps(), c.steps);
        EXPECT_EQ(s.UtmrOperateQueue.Enabled(), c.sendTimerOn);
        EXPECT_EQ(s.UtmrReadMail.Enabled(), c.pauseIn == nullptr);
        EXPECT_EQ(s.FirstTimeCheck(), c.firstTimeCheckAfter);
        EXPECT_EQ(s.MailProviderConnected(), c.providerConnects);
        StopPumping(s, loop);
    }
}

// --- Unhandled errors of a tick ask the watchdog for a restart, once.

TEST(ServerWatchdogRestartMe, UnhandledTickErrorAsksForOneRestart) {
    struct Case {
        const char* step;
        const char* logLine;
    };
    const Case cases[] = {{"OperateCommands", "[ERROR]  PrepareForMailScanning: unhandled error: disk gone"},
                          {"ProcessNewMails", "[ERROR]  UtmrReadMailTimer: unhandled error: disk gone"}};
    ServerAppDir app;
    app.WriteSettings(5);
    TestConnection db(app.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        WriteAll(app.LogFile(), "");
        ManualClock clock;
        EventLoop loop(&clock);
        RecordingService s(loop);
        s.providerConnects = true;
        s.on[c.step] = [] { throw EInOutError("disk gone"); };
        s.Start();
        ASSERT_TRUE(db.ConnectToDB());
        db.ExecSQL("DELETE FROM watchdog_messages WHERE message_type <> 7");

        clock.Advance(500ms);
        loop.ProcessDue();
        EXPECT_EQ(Count(app.Log(), c.logLine), 1u);
        EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtRestartMe, wdmsrRelaygate, wdmsrWatchdog},
                                                        {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
        EXPECT_EQ(Count(app.Log(), "[DEBUG]  RestartMe message was sent to Watchdog"), 1u);
        EXPECT_TRUE(s.UtmrReadMail.Enabled());  // switched on again regardless
        EXPECT_EQ(s.UtmrReadMail.Tag.load(), 0);

        clock.Advance(5s);
        loop.ProcessDue();
        EXPECT_EQ(Count(app.Log(), c.logLine), 2u);
        EXPECT_EQ(Count(app.Log(), "[DEBUG]  RestartMe message to Watchdog already exists"), 1u);
        EXPECT_EQ(WatchdogRows(db).size(), 2u);
        StopPumping(s, loop);
    }
}

// --- Are you alive?

TEST_F(ServerWatchdogHandshake, TwoQuestionsAreRemovedAndAnsweredOnce) {
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    Tick();
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog},
                                                    {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    const std::string log = app.Log();
    EXPECT_EQ(Count(log, "[DEBUG]  AleYouAlive message received"), 1u);
    EXPECT_EQ(Count(log, "[DEBUG]  ImAlive message was sent"), 1u);
}

TEST_F(ServerWatchdogHandshake, QuestionWhileTheAnswerIsUnreadIsRemovedWithoutASecondAnswer) {
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    Tick();
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    Tick();
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog},
                                                    {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    EXPECT_EQ(Count(app.Log(), "AleYouAlive message received"), 2u);
    EXPECT_EQ(Count(app.Log(), "ImAlive message was sent"), 1u);

    // Once the watchdog has read the answer, the next question gets a new one.
    for (const auto& m : db.GetWDMessages(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog)) db.RemoveWDMessage(m->id);
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    Tick();
    EXPECT_EQ(Count(app.Log(), "ImAlive message was sent"), 2u);
}

// A watchdog row that cannot be read is not "none": neither a second answer nor a
// second watch-me row is added. The computed column fails only on the rows of
// those two kinds, so the questions stay readable and inserts still work.
TEST_F(ServerWatchdogHandshake, UnreadableRowsAreNotTakenForNone) {
    ASSERT_TRUE(db.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()));
    db.ExecSQL("ALTER TABLE watchdog_messages ADD unreadable COMPUTED BY "
               "(CASE WHEN message_type IN (2, 7) THEN 1 / 0 ELSE 0 END)");
    // Statements the service keeps from before still read the table as it was: its
    // next tick reads it through a new connection.
    service.DBConnection()->Disconnect();
    const std::vector<WDRow> oneEach{{wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog},
                                     {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}};

    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    Tick();
    EXPECT_EQ(WatchdogRows(db), oneEach);
    EXPECT_EQ(Count(app.Log(), "AleYouAlive message received"), 1u);
    EXPECT_EQ(Count(app.Log(), "ImAlive message was sent"), 0u);

    StopService();  // cannot read its watch-me row either, so it stays
    EventLoop loop2(&clock);
    RecordingService again(loop2);
    again.Start();
    EXPECT_EQ(WatchdogRows(db), oneEach);
    EXPECT_GE(Count(app.Log(), "Cannot GetWDMessages for message type 7."), 2u);
    StopPumping(again, loop2);
    db.ExecSQL("ALTER TABLE watchdog_messages DROP unreadable");
}

TEST_F(ServerWatchdogHandshake, QuestionsToOtherPartiesAreLeftAlone) {
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, datetime::Now()));
    ASSERT_TRUE(db.AddWDMessage(wdmtImAlive, wdmsrModemService, wdmsrWatchdog, datetime::Now()));
    Tick();
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService},
                                                    {wdmtImAlive, wdmsrModemService, wdmsrWatchdog},
                                                    {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
    EXPECT_EQ(Count(app.Log(), "AleYouAlive message received"), 0u);
}

TEST_F(ServerWatchdogHandshake, QuestionIsAnsweredEvenWhenTheTickGoesNoFurther) {
    // Pausing in the step after the answer: the answer is already written.
    service.on["FindWorkingGateway(shown)"] = [&] { service.Pause(); };
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    clock.Advance(500ms);
    loop.ProcessDue();
    EXPECT_EQ(WatchdogRows(db), (std::vector<WDRow>{{wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog},
                                                    {wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog}}));
}

}  // namespace
}  // namespace talvo::test
