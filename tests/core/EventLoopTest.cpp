/*
 * Checks when, in what order and on which thread EventLoop runs timer handlers and posted work.
 * Most timer tests give the loop a ManualClock, move it with Advance and then call ProcessDue, so
 * due moments are exact to the millisecond and no real time passes. The tests that call Run use
 * the loop's default clock, some of them on a second thread. Handlers capture locals by reference,
 * so such a thread must be stopped and joined before the test returns.
 */
#include "core/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using talvo::EventLoop;
using talvo::ManualClock;
using talvo::TTimer;

namespace {

// A script of what happens to one timer (interval 100 ms at the start) at given
// moments of a hand-moved clock, and the moments at which its handler must run.
// "Process" is the loop looking at its queue; between two Process events the loop
// is busy elsewhere, which is how a timer becomes due without firing at once.
struct Ev {
    enum Kind { Process, Enable, Disable, Interval, Handler } kind;
    // Counted from the start of the script, not from the previous event.
    int atMs;
    // The new interval in milliseconds for Interval; the other kinds ignore it.
    uint32_t value = 0;
};

struct TimerCase {
    const char* name;
    std::vector<Ev> events;
    std::vector<int> fires;  // clock moments (ms) of the handler calls
};

// googletest finds this overload by its name and prints the case name in failures instead of the
// raw bytes of the struct.
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class EventLoopTimerSemantics : public ::testing::TestWithParam<TimerCase> {};

// Replays one script: the clock moves to each event's moment, the event is applied, and the
// recorded handler moments are compared with the expected list at the end.
TEST_P(EventLoopTimerSemantics, FiresExactlyAsScripted) {
    const TimerCase& c = GetParam();
    ManualClock clock;
    const auto start = clock.Now();
    EventLoop loop(&clock);
    std::vector<int> fires;
    auto record = [&] {
        fires.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count()));
    };
    // A new timer is switched off, so nothing counts down until a script enables it. It is
    // declared after the loop and therefore destroyed before it.
    TTimer timer(loop, 100, record);
    int now = 0;
    for (const Ev& e : c.events) {
        ASSERT_GE(e.atMs, now) << "events must be in time order";
        // Only the difference is added, so events with the same moment run in list order while the
        // clock stands still. Disable and Enable at 60 rely on this.
        clock.Advance(std::chrono::milliseconds(e.atMs - now));
        now = e.atMs;
        switch (e.kind) {
        case Ev::Process: loop.ProcessDue(); break;
        case Ev::Enable: timer.SetEnabled(true); break;
        case Ev::Disable: timer.SetEnabled(false); break;
        case Ev::Interval: timer.SetInterval(e.value); break;
        // The same handler is set again, so the only effect a script can observe is the one on the
        // countdown.
        case Ev::Handler: timer.SetOnTimer(record); break;
        }
    }
    EXPECT_EQ(fires, c.fires);
}

// Many scripts look once just before and once at the due moment to catch an error of one
// millisecond. In NewIntervalRestartsTheCountdown the timer is enabled at 0 and gets 200 ms at 60,
// so it is due at 260: the looks at 100 and 259 must stay silent. In NoBacklogAfterALongGap the
// late call at 1000 sets the next one to 1100, so the look at 1001 does not make up for the nine
// missed intervals.
const TimerCase kTimerCases[] = {
    {"FiresWhenTheIntervalHasPassed",
     {{Ev::Enable, 0}, {Ev::Process, 99}, {Ev::Process, 100}, {Ev::Process, 199}, {Ev::Process, 200}},
     {100, 200}},
    {"SwitchingOnRestartsTheCountdown",
     {{Ev::Enable, 0}, {Ev::Disable, 60}, {Ev::Enable, 60}, {Ev::Process, 100}, {Ev::Process, 159},
      {Ev::Process, 160}},
     {160}},
    {"SwitchingOnAnEnabledTimerChangesNothing",
     {{Ev::Enable, 0}, {Ev::Enable, 60}, {Ev::Process, 100}},
     {100}},
    {"NewIntervalRestartsTheCountdown",
     {{Ev::Enable, 0}, {Ev::Interval, 60, 200}, {Ev::Process, 100}, {Ev::Process, 259},
      {Ev::Process, 260}},
     {260}},
    {"SameIntervalChangesNothing",
     {{Ev::Enable, 0}, {Ev::Interval, 60, 100}, {Ev::Process, 100}},
     {100}},
    {"IntervalOfDisabledTimerStartsNothing",
     {{Ev::Interval, 10, 50}, {Ev::Process, 100}, {Ev::Enable, 120}, {Ev::Process, 169},
      {Ev::Process, 170}},
     {170}},
    {"SwitchedOffDueTimerNeverFires",
     {{Ev::Enable, 0}, {Ev::Disable, 150}, {Ev::Process, 150}, {Ev::Process, 1000}},
     {}},
    {"SwitchedOffAndOnWhileDueCountsFromTheSwitch",
     {{Ev::Enable, 0}, {Ev::Disable, 150}, {Ev::Enable, 150}, {Ev::Process, 150}, {Ev::Process, 249},
      {Ev::Process, 250}},
     {250}},
    {"DisabledTimerKeepsNoCountdown",
     {{Ev::Enable, 0}, {Ev::Disable, 50}, {Ev::Process, 100}, {Ev::Enable, 300}, {Ev::Process, 399},
      {Ev::Process, 400}},
     {400}},
    {"NoBacklogAfterALongGap",
     {{Ev::Enable, 0}, {Ev::Process, 1000}, {Ev::Process, 1001}, {Ev::Process, 1099},
      {Ev::Process, 1100}},
     {1000, 1100}},
    {"IntervalZeroNeverFires",
     {{Ev::Interval, 0, 0}, {Ev::Enable, 0}, {Ev::Process, 10000}},
     {}},
    {"NewHandlerRestartsTheCountdown",
     {{Ev::Enable, 0}, {Ev::Handler, 60}, {Ev::Process, 100}, {Ev::Process, 160}},
     {160}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EventLoopTimerSemantics, ::testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoopTimer, HandlerThatOverrunsGetsOneCallNotABacklog) {
    ManualClock clock;
    const auto start = clock.Now();
    EventLoop loop(&clock);
    std::vector<long> fires;
    TTimer timer(loop, 100, [&] {
        fires.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
        // Only the first call moves the clock; otherwise each call would overrun and the catch-up
        // could not be told from a backlog.
        if (fires.size() == 1) clock.Advance(350ms);  // the first tick takes 3.5 intervals
    });
    timer.SetEnabled(true);
    clock.Advance(100ms);
    // One pass makes one call, although the timer is due again by the time the handler returns.
    EXPECT_EQ(loop.ProcessDue(), 1u);  // fired at 100, ended at 450
    EXPECT_EQ(loop.ProcessDue(), 1u);  // one catch-up call at 450 for the missed 200..400
    EXPECT_EQ(loop.ProcessDue(), 0u);
    clock.Advance(99ms);
    EXPECT_EQ(loop.ProcessDue(), 0u);
    clock.Advance(1ms);
    // The catch-up call at 450 starts a new countdown, so 549 is silent and 550 fires.
    EXPECT_EQ(loop.ProcessDue(), 1u);
    EXPECT_EQ(fires, (std::vector<long>{100, 450, 550}));
}

TEST(EventLoopTimer, TickThatSwitchesItselfOffAndOnCountsFromItsEnd) {
    // The watchdog and the modem driver switch their timer off at the start of a
    // tick and on at its end: the next tick comes one interval after the end.
    ManualClock clock;
    const auto start = clock.Now();
    EventLoop loop(&clock);
    std::vector<long> fires;
    // The handler reaches its own timer through this pointer, which must be set before the timer
    // is enabled.
    TTimer* self = nullptr;
    TTimer timer(loop, 1000, [&] {
        self->SetEnabled(false);
        fires.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
        clock.Advance(400ms);
        self->SetEnabled(true);
    });
    self = &timer;
    timer.SetEnabled(true);
    // The tick at 1000 ends at 1400, so the next is due at 2400 and ends at 2800. The five steps
    // left reach 3300, short of the third at 3800.
    for (int i = 0; i < 25; ++i) {
        clock.Advance(100ms);
        loop.ProcessDue();
    }
    EXPECT_EQ(fires, (std::vector<long>{1000, 2400}));
}

TEST(EventLoopTimer, TickThatLeavesItselfOffFiresNoMore) {
    ManualClock clock;
    EventLoop loop(&clock);
    int calls = 0;
    TTimer* self = nullptr;
    TTimer timer(loop, 100, [&] {
        ++calls;
        self->SetEnabled(false);
    });
    self = &timer;
    timer.SetEnabled(true);
    // Ten full intervals pass, but only the first finds the timer enabled.
    for (int i = 0; i < 10; ++i) {
        clock.Advance(100ms);
        loop.ProcessDue();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(timer.Enabled());
}

TEST(EventLoopTimer, TwoDueTimersRunOneAfterTheOtherOldestDueFirst) {
    ManualClock clock;
    EventLoop loop(&clock);
    std::string trace;
    std::atomic<int> running{0};
    int overlap = 0;
    auto handler = [&](char name) {
        return [&, name] {
            // A non-zero count on entry means that another handler has not returned yet.
            if (running++ != 0) ++overlap;
            trace += name;
            --running;
        };
    };
    TTimer a(loop, 300, handler('a'));
    TTimer b(loop, 100, handler('b'));
    // Timer a is created and enabled first, so the trace "ba" shows that the due moment decides
    // the order.
    a.SetEnabled(true);
    b.SetEnabled(true);
    clock.Advance(350ms);
    loop.ProcessDue();  // b was due at 100, a at 300
    EXPECT_EQ(trace, "ba");
    EXPECT_EQ(overlap, 0);
}

TEST(EventLoopTimer, DestroyedTimerNeverFires) {
    ManualClock clock;
    EventLoop loop(&clock);
    int calls = 0;
    {
        TTimer t(loop, 100, [&] { ++calls; });
        t.SetEnabled(true);
        // The timer is already due when it is destroyed, so its destructor must also withdraw a
        // call that is waiting.
        clock.Advance(200ms);
    }
    loop.ProcessDue();
    EXPECT_EQ(calls, 0);
}

TEST(EventLoopPost, PostsRunInOrderAndBeforeDueTimers) {
    ManualClock clock;
    EventLoop loop(&clock);
    std::string trace;
    TTimer t(loop, 100, [&] { trace += "T"; });
    t.SetEnabled(true);
    clock.Advance(100ms);
    // The timer is due before the first post is made, and the posts still go first.
    for (char c : std::string("12345")) loop.Post([&trace, c] { trace += c; });
    loop.ProcessDue();
    EXPECT_EQ(trace, "12345T");
}

TEST(EventLoopPost, PostsFromManyThreadsKeepEachThreadsOrder) {
    EventLoop loop;
    // Only the loop thread writes to these lists, so they need no lock. They are read after runner
    // has been joined.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th)
        threads.emplace_back([&, th] {
            for (int i = 0; i < 500; ++i) loop.Post([&, th, i] { seen[th].push_back(i); });
        });
    std::thread runner([&] { loop.Run(); });
    for (auto& t : threads) t.join();
    // Posted once all the posting threads have ended, so it stands behind their 2000 entries and
    // the loop stops only after running them.
    loop.Post([&] { loop.Stop(); });
    runner.join();
    for (int th = 0; th < 4; ++th) {
        ASSERT_EQ(seen[th].size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[th][i], i);
    }
}

TEST(EventLoopPost, ProcessPostedInsideATickRunsPostsButNoTimer) {
    // A long tick may let posted work through (port data), but never a second tick.
    ManualClock clock;
    EventLoop loop(&clock);
    std::string trace;
    TTimer other(loop, 50, [&] { trace += "O"; });
    TTimer* self = nullptr;
    TTimer tick(loop, 100, [&] {
        self->SetEnabled(false);
        trace += "[";
        loop.Post([&] { trace += "p"; });
        clock.Advance(500ms);  // the other timer is due now
        // Runs the one waiting post in the middle of the tick, which puts "p" between the
        // brackets. The other timer, due since 240, must not run at the current 600.
        EXPECT_EQ(loop.ProcessPosted(), 1u);
        trace += "]";
    });
    self = &tick;
    other.SetEnabled(true);
    tick.SetEnabled(true);
    clock.Advance(40ms);
    // The new interval counts from 40. With the old one the timer would be due at 50 and run
    // before the tick.
    other.SetInterval(200);  // due at 240, after the tick's 100
    clock.Advance(60ms);
    loop.ProcessDue();
    EXPECT_EQ(trace, "[p]");  // the other timer came due inside the tick, yet waited
    // A later pass picks up the waiting timer. The tick left itself switched off, so no second
    // pair of brackets appears.
    loop.ProcessDue();
    EXPECT_EQ(trace, "[p]O");
}

TEST(EventLoopPost, ExceptionInAHandlerDoesNotEndTheLoop) {
    EventLoop loop;
    std::string trace;
    // The exception must be caught inside the loop: if it left Run, neither the next post nor the
    // Stop would be reached.
    loop.Post([] { throw std::runtime_error("boom"); });
    loop.Post([&] { trace += "after"; });
    loop.Post([&] { loop.Stop(); });
    loop.Run();
    EXPECT_EQ(trace, "after");
}

TEST(EventLoopSuspend, SuspendedTimersDoNotStartButPostsRun) {
    ManualClock clock;
    EventLoop loop(&clock);
    int ticks = 0, posts = 0;
    TTimer t(loop, 100, [&] { ++ticks; });
    t.SetEnabled(true);
    loop.SuspendTimers();
    clock.Advance(500ms);
    loop.Post([&] { ++posts; });
    loop.ProcessDue();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(posts, 1);
    // The tick that came due during the suspension is held back, not lost. Five intervals have
    // passed, yet it runs once.
    loop.ResumeTimers();
    loop.ProcessDue();
    EXPECT_EQ(ticks, 1);
}

// The stop of a service: switch the timer off from another thread, then wait in
// 50 ms steps while it is busy. A tick already committed is waited for; no tick
// starts after the switch.
TEST(EventLoopRun, StopFromAnotherThreadWaitsForTheRunningTickAndNoTickFollows) {
    EventLoop loop;
    std::atomic<int> started{0}, ended{0};
    std::promise<void> inTick;
    TTimer t(loop, 5, [&] {
        // A promise can be set only once, so just the first tick signals.
        if (started++ == 0) inTick.set_value();
        std::this_thread::sleep_for(300ms);
        ++ended;
    });
    t.SetEnabled(true);
    std::thread runner([&] { loop.Run(); });
    // Waits until the handler is really running, so the switch below falls inside its 300 ms.
    inTick.get_future().wait();
    t.SetEnabled(false);
    const auto waitStart = std::chrono::steady_clock::now();
    while (t.Busy()) std::this_thread::sleep_for(50ms);
    const int startedAtStop = started.load();
    // Each tick that started has also ended, so Busy turns false only after the handler has
    // returned.
    EXPECT_EQ(ended.load(), startedAtStop);
    // Shows that the loop above did wait for the tick; had Busy been false at once, hardly any
    // time would have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 100ms);
    // Twenty intervals of 5 ms, time enough for a further tick to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started.load(), startedAtStop);
    loop.Stop();
    runner.join();
}

TEST(EventLoopRun, HandlersRunOnTheLoopThreadAndCrossThreadChangesWakeIt) {
    EventLoop loop;
    std::promise<std::thread::id> fired;
    std::atomic<bool> once{false};
    TTimer t(loop, 20, [&] {
        // The timer may fire again before the loop stops, and setting the promise twice would
        // throw.
        if (!once.exchange(true)) fired.set_value(std::this_thread::get_id());
    });
    std::thread runner([&] { loop.Run(); });  // waits without any armed timer
    std::this_thread::sleep_for(50ms);
    t.SetEnabled(true);  // from this thread: must wake the idle loop
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    // Compared before the join, because a joined thread no longer reports its id.
    EXPECT_EQ(f.get(), runner.get_id());
    loop.Stop();
    runner.join();
}

TEST(EventLoopRun, StopBeforeRunReturnsAtOnceAndResetAllowsAnotherRun) {
    EventLoop loop;
    loop.Stop();
    // The earlier Stop is remembered, so Run returns without waiting for work. ResetStop clears
    // it; otherwise the second Run would return before the posts.
    loop.Run();  // must not block
    loop.ResetStop();
    int n = 0;
    loop.Post([&] { ++n; });
    loop.Post([&] { loop.Stop(); });
    loop.Run();
    EXPECT_EQ(n, 1);
}

TEST(EventLoopRun, InLoopThreadIsTrueOnlyInsideTheLoop) {
    EventLoop loop;
    EXPECT_FALSE(loop.InLoopThread());
    bool inside = false;
    // Run is called on the test's own thread, so the answer depends on whether the loop is running
    // there, not on which thread created it.
    loop.Post([&] { inside = loop.InLoopThread(); loop.Stop(); });
    loop.Run();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(loop.InLoopThread());
}

}  // namespace
