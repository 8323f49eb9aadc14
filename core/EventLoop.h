#pragma once
// The main-thread message loop of a program and its timers. Timers behave like
// Windows message-loop timers: switching a timer on, or giving it another
// interval or handler, restarts its countdown; a switched-off timer never fires,
// even when it was already due; a handler that overruns its interval gets one more
// call, not a backlog; one handler runs at a time, always on the loop's thread.
// Posted functions run before due timers, in the order they were posted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ThreadAnnotations.h"

namespace talvo {

class EventLoop {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // The time base of the timers; tests substitute a clock they move by hand.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual TimePoint Now() const = 0;
    };

    // nullptr: the monotonic system clock. The clock must outlive the loop.
    explicit EventLoop(const Clock* clock = nullptr);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues fn for the loop's thread; any thread may post.
    void Post(std::function<void()> fn);

    // Runs posted functions and due timers on the calling thread until Stop().
    // A Stop() that came before Run() makes it return at once.
    void Run();
    // Makes Run() return once the handler that runs now has ended; any thread.
    void Stop();
    // Forgets an earlier Stop() so that Run() can be called again.
    void ResetStop();

    // One pass on the calling thread without waiting: the posted functions (also
    // those they post), then each timer that is due at the moment of the call, at
    // most once. Returns the number of handlers run.
    // For tests that drive the loop with their own clock.
    size_t ProcessDue();
    // From inside a handler on the loop's thread: runs the functions posted so far,
    // but no timer (timer handlers never nest). Returns how many ran.
    size_t ProcessPosted();

    // While suspended no timer handler starts (a running one finishes); used from
    // the moment a service stop begins. Posted functions still run.
    void SuspendTimers();
    void ResumeTimers();

    // True on the thread that runs Run() or ProcessDue() now.
    bool InLoopThread() const;

private:
    friend class TTimer;
    struct TimerState;

    // Runs one posted function or due timer, without the lock while it runs.
    bool RunOneLocked(bool includeTimers, const TimePoint* at = nullptr) REQUIRES(mutex_);
    std::shared_ptr<TimerState> DueTimerLocked(TimePoint now) REQUIRES(mutex_);
    void Restart(TimerState& t) REQUIRES(mutex_);

    const Clock* clock_;
    // The queue's lock; it also guards the fields of every timer's state.
    mutable Mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<TimerState>> timers_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
    bool timersSuspended_ GUARDED_BY(mutex_) = false;
    std::atomic<std::thread::id> loopThread_{};
    uint64_t order_ GUARDED_BY(mutex_) = 0;  // creation order of timers, for ties
};

// A timer of an EventLoop, which must outlive it. Every member may be used from any thread; the handler
// always runs on the loop's thread. A new timer is switched off, with an interval
// of 1000 ms. An interval of 0 or no handler keeps the timer from firing.
class TTimer {
public:
    explicit TTimer(EventLoop& loop, uint32_t intervalMs = 1000,
                    std::function<void()> onTimer = {});
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    bool Enabled() const;
    // Switching on restarts the countdown; setting the current value changes nothing.
    void SetEnabled(bool enabled);
    uint32_t Interval() const;
    // Another value restarts the countdown of an enabled timer.
    void SetInterval(uint32_t ms);
    // Restarts the countdown of an enabled timer.
    void SetOnTimer(std::function<void()> onTimer);

    // True from the moment the loop has committed to calling the handler until the
    // handler has returned. A stop handler that switched the timer off and then
    // waits while Busy() is true can never miss a tick that was about to begin.
    bool Busy() const;

    // Free for the program; the ticks keep their busy flag here.
    std::atomic<int> Tag{0};

private:
    EventLoop& loop_;
    std::shared_ptr<EventLoop::TimerState> state_;
};

// A clock that moves only when told to; for tests.
class ManualClock : public EventLoop::Clock {
public:
    ManualClock();
    EventLoop::TimePoint Now() const override;
    void Advance(std::chrono::milliseconds ms);

private:
    std::atomic<int64_t> nowNs_;
};

}  // namespace talvo
