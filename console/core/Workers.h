#pragma once
// The console's worker threads (CSV import and export, the mail connection check,
// the address-book loader and import, the gateway checks). Each starts here, so
// that the end of the program can ask them to stop and wait for them before what
// they use (the database library, the code page, the log) is torn down. A worker
// that does not end in time (a peer that does not answer) is cut off with the
// process instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <thread>

#include "core/ThreadAnnotations.h"

namespace talvo::console {

class Workers {
public:
    // Raised when the program ends; long loops look at it between their steps.
    using StopFlag = std::atomic<bool>;
    using Body = std::function<void(const StopFlag& stop)>;

    // Runs the body on a new thread. Once the end has begun nothing starts: false.
    bool Start(Body body);
    // Asks every worker to stop and waits up to `wait` for them all; the ended ones
    // are joined. True when none is left running.
    bool StopAndJoin(std::chrono::milliseconds wait);
    int Running() const;

    // Runs `hook` when the process ends through exit() (Qt calls it when its display
    // connection breaks), before the exit handlers of the libraries a worker uses:
    // exit runs the newest handler first, so the hook is registered now and again
    // at a worker's start whenever libraries were loaded since (the database engine
    // registers its handlers when it is loaded). The hook may run more than once.
    void EndAtExit(void (*hook)());

    // The process's workers. Never destroyed: a worker cut off at the end may still
    // be inside it.
    static Workers& Process();

private:
    struct Thread {
        std::thread thread;
        bool ended = false;
    };
    void JoinEnded() REQUIRES(lock_);
    void ArmExitHook() REQUIRES(lock_);

    mutable Mutex lock_;
    std::condition_variable ended_;
    std::list<Thread> threads_ GUARDED_BY(lock_);
    int running_ GUARDED_BY(lock_) = 0;
    bool stopping_ GUARDED_BY(lock_) = false;
    void (*exitHook_)() GUARDED_BY(lock_) = nullptr;
    unsigned long long exitHookLoads_ GUARDED_BY(lock_) = 0;  // libraries loaded when it was registered
    StopFlag stop_{false};
};

}  // namespace talvo::console
