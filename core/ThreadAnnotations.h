#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety,
// run by the clang build of scripts/check) over mutexes declared as capabilities
// and the members they guard. Other compilers see plain mutexes.
//
// The standard library's mutexes and guards carry no annotations, so locks use the
// wrappers below. They derive from the standard types, so code that still takes a
// std::lock_guard<std::mutex> on them builds (unchecked).
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TALVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TALVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TALVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TALVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TALVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TALVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TALVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TALVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TALVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TALVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TALVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace talvo {

class CAPABILITY("mutex") Mutex : public std::mutex {
public:
    void lock() ACQUIRE() { std::mutex::lock(); }
    void unlock() RELEASE() { std::mutex::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
};

class CAPABILITY("mutex") RecursiveMutex : public std::recursive_mutex {
public:
    void lock() ACQUIRE() { std::recursive_mutex::lock(); }
    void unlock() RELEASE() { std::recursive_mutex::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return std::recursive_mutex::try_lock(); }
};

// Holds the mutex for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_;
};

// Holds a Mutex for its scope and lends it to a condition variable's wait, which
// gives the mutex up only while it waits.
class SCOPED_CAPABILITY WaitLock {
public:
    explicit WaitLock(Mutex& m) ACQUIRE(m) : lock_(m) {}
    ~WaitLock() RELEASE() {}
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;

    template <class Predicate>
    void Wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(lock_, ready);
    }
    template <class Clock, class Duration, class Predicate>
    bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until,
                   Predicate ready) {
        return cv.wait_until(lock_, until, ready);
    }
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& time, Predicate ready) {
        return cv.wait_for(lock_, time, ready);
    }
    // For a wait without a predicate; the wait gives the mutex up and takes it back.
    std::unique_lock<std::mutex>& Std() { return lock_; }
    // Gives the mutex up before the end of the scope.
    void Unlock() RELEASE() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace talvo
