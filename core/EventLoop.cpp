/*
 * Queued functions and timer handlers run here one after another on the thread that drives the
 * loop. Functions wait in a deque and timers in a list of shared states, both guarded by one
 * mutex, which RunOneLocked gives up around a handler so that the handler may itself post, switch
 * timers or stop the loop. Changes that could end or shorten a wait notify the condition variable,
 * and Run then works out anew how long to sleep. A TTimer enters its state into the list when
 * built and takes it out when destroyed.
 */
#include "core/EventLoop.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/ProgramLog.h"

namespace talvo {

// Owned jointly by the TTimer, the loop's list and a call in progress, so a handler may destroy
// its own timer while it runs.
struct EventLoop::TimerState {
    bool enabled = false;
    uint32_t interval = 1000;
    std::function<void()> onTimer;
    TimePoint due{};
    uint64_t order = 0;
    // Atomic because it is cleared and polled without the mutex.
    std::atomic<bool> busy{false};

    bool Armed() const { return enabled && interval > 0 && static_cast<bool>(onTimer); }
};

namespace {

class SteadyClock : public EventLoop::Clock {
public:
    EventLoop::TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

const SteadyClock gSteadyClock;

// A handler that lets an exception escape must not end the loop: it is logged
// and the loop goes on with the next message.
void CallHandler(const std::function<void()>& fn) {
    try {
        // An empty function throws std::bad_function_call here, which ends up in the log like
        // other exceptions.
        fn();
    } catch (const std::exception& e) {
        TLogWriter::LogException("EventLoop", e);
    } catch (...) {
        ProgramLogMessage("EventLoop: unknown exception in a handler", llError);
    }
}

}  // namespace

EventLoop::EventLoop(const Clock* clock) : clock_(clock ? clock : &gSteadyClock) {}

EventLoop::~EventLoop() = default;

void EventLoop::Post(std::function<void()> fn) {
    {
        LockGuard<Mutex> g(mutex_);
        posted_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    wake_.notify_all();
}

void EventLoop::Stop() {
    {
        LockGuard<Mutex> g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void EventLoop::ResetStop() {
    LockGuard<Mutex> g(mutex_);
    stop_ = false;
}

void EventLoop::SuspendTimers() {
    LockGuard<Mutex> g(mutex_);
    timersSuspended_ = true;
}

void EventLoop::ResumeTimers() {
    {
        LockGuard<Mutex> g(mutex_);
        timersSuspended_ = false;
    }
    wake_.notify_all();
}

bool EventLoop::InLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void EventLoop::Restart(TimerState& t) { t.due = clock_->Now() + std::chrono::milliseconds(t.interval); }

std::shared_ptr<EventLoop::TimerState> EventLoop::DueTimerLocked(TimePoint now) {
    std::shared_ptr<TimerState> best;
    for (auto& t : timers_) {
        // A timer whose due time equals now counts as due.
        if (!t->Armed() || t->due > now) continue;
        // The longest overdue timer goes first: at 3100, one due at 2500 runs before one due at
        // 3000. Equal times fall back to creation order.
        if (!best || t->due < best->due || (t->due == best->due && t->order < best->order)) best = t;
    }
    return best;
}

// Entered and left with the mutex held; false means that nothing was run.
bool EventLoop::RunOneLocked(bool includeTimers, const TimePoint* at) {
    if (!posted_.empty()) {
        // Taken out of the queue before unlocking, because the handler may post and so change the
        // deque.
        std::function<void()> fn = std::move(posted_.front());
        posted_.pop_front();
        mutex_.unlock();
        CallHandler(fn);
        // Destroys the captures while the mutex is free: a captured TTimer, for example, locks it
        // in its destructor.
        fn = nullptr;
        mutex_.lock();
        return true;
    }
    if (!includeTimers || timersSuspended_) return false;
    const TimePoint now = clock_->Now();
    // The caller's fixed time decides what is due, but the next countdown is based on the real
    // now.
    std::shared_ptr<TimerState> t = DueTimerLocked(at ? *at : now);
    if (!t) return false;
    // Committed: from here the call counts as running. The next countdown starts
    // now, so an overrunning handler is followed by one call, not a backlog.
    t->busy = true;
    // With an interval of 1000, a timer due at 5000 but reached at 7300 is next due at 8300; the
    // missed ticks are dropped.
    t->due = now + std::chrono::milliseconds(t->interval);
    // A copy, since SetOnTimer or the destructor may replace the stored handler during the call.
    std::function<void()> fn = t->onTimer;
    mutex_.unlock();
    CallHandler(fn);
    // Cleared before busy, so the captures of this copy are gone once Busy() reads false.
    fn = nullptr;
    t->busy = false;
    mutex_.lock();
    return true;
}

void EventLoop::Run() {
    // The former id is put back at the end, which keeps InLoopThread() right after a nested run.
    const std::thread::id previous = loopThread_.exchange(std::this_thread::get_id());
    WaitLock lock(mutex_);
    while (!stop_) {
        // One handler per turn, so stop_ and newly posted functions are looked at again before the
        // next timer.
        if (RunOneLocked(true)) continue;
        bool haveDue = false;
        TimePoint next{};
        if (!timersSuspended_) {
            for (auto& t : timers_) {
                if (!t->Armed()) continue;
                if (!haveDue || t->due < next) next = t->due;
                haveDue = true;
            }
        }
        if (haveDue) {
            const Duration left = next - clock_->Now();
            // The wait releases the mutex. An early or spurious wake-up does no harm, as the outer
            // loop checks everything again.
            if (left > Duration::zero()) wake_.wait_for(lock.Std(), left);
        } else {
            wake_.wait(lock.Std());
        }
    }
    lock.Unlock();
    loopThread_ = previous;
}

size_t EventLoop::ProcessDue() {
    const std::thread::id previous = loopThread_.exchange(std::this_thread::get_id());
    size_t n = 0;
    // Timers count as due against the time of the call, so that a handler that
    // moves a test clock cannot make this pass run forever.
    const TimePoint at = clock_->Now();
    WaitLock lock(mutex_);
    while (RunOneLocked(true, &at)) ++n;
    lock.Unlock();
    loopThread_ = previous;
    return n;
}

// The handler calling this runs without the mutex, so locking here cannot deadlock. Functions
// posted meanwhile are run and counted too.
size_t EventLoop::ProcessPosted() {
    size_t n = 0;
    LockGuard<Mutex> lock(mutex_);
    while (RunOneLocked(false)) ++n;
    return n;
}

// ---------------------------------------------------------------------------

TTimer::TTimer(EventLoop& loop, uint32_t intervalMs, std::function<void()> onTimer)
    : loop_(loop), state_(std::make_shared<EventLoop::TimerState>()) {
    // No lock needed yet: the loop learns of this state only with the push_back below.
    state_->interval = intervalMs;
    state_->onTimer = std::move(onTimer);
    LockGuard<Mutex> g(loop_.mutex_);
    state_->order = loop_.order_++;
    loop_.timers_.push_back(state_);
}

TTimer::~TTimer() {
    // Declared outside the locked block so that the handler's captures are destroyed after the
    // mutex is released. A call in progress is not waited for; it uses its own copy.
    std::function<void()> old;
    {
        LockGuard<Mutex> g(loop_.mutex_);
        state_->enabled = false;
        old = std::move(state_->onTimer);
        auto& v = loop_.timers_;
        v.erase(std::remove(v.begin(), v.end(), state_), v.end());
    }
}

bool TTimer::Enabled() const {
    LockGuard<Mutex> g(loop_.mutex_);
    return state_->enabled;
}

void TTimer::SetEnabled(bool enabled) {
    {
        LockGuard<Mutex> g(loop_.mutex_);
        // Leaves a countdown that is already running untouched.
        if (state_->enabled == enabled) return;
        state_->enabled = enabled;
        if (enabled) loop_.Restart(*state_);
    }
    loop_.wake_.notify_all();
}

uint32_t TTimer::Interval() const {
    LockGuard<Mutex> g(loop_.mutex_);
    return state_->interval;
}

void TTimer::SetInterval(uint32_t ms) {
    {
        LockGuard<Mutex> g(loop_.mutex_);
        if (state_->interval == ms) return;
        state_->interval = ms;
        // A switched-off timer just keeps the new value; its countdown is set by SetEnabled.
        if (state_->enabled) loop_.Restart(*state_);
    }
    loop_.wake_.notify_all();
}

void TTimer::SetOnTimer(std::function<void()> onTimer) {
    std::function<void()> old;
    {
        LockGuard<Mutex> g(loop_.mutex_);
        old = std::exchange(state_->onTimer, std::move(onTimer));
        if (state_->enabled) loop_.Restart(*state_);
    }
    loop_.wake_.notify_all();
}

bool TTimer::Busy() const { return state_->busy.load(); }

// ---------------------------------------------------------------------------

ManualClock::ManualClock() : nowNs_(std::chrono::nanoseconds(std::chrono::hours(1)).count()) {}

EventLoop::TimePoint ManualClock::Now() const {
    return EventLoop::TimePoint(
        std::chrono::duration_cast<EventLoop::Duration>(std::chrono::nanoseconds(nowNs_.load())));
}

void ManualClock::Advance(std::chrono::milliseconds ms) {
    // Advance(250 ms) adds 250,000,000 to a count that starts at one hour. It wakes no waiting
    // loop.
    nowNs_ += std::chrono::nanoseconds(ms).count();
}

}  // namespace talvo
