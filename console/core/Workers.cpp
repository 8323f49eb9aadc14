#include "console/core/Workers.h"

#include <link.h>

#include <cstdlib>

namespace talvo::console {

namespace {
// How many objects the dynamic loader has loaded in all (it only counts up).
unsigned long long LoadedObjects() {
    unsigned long long adds = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) {
            if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds)
                *static_cast<unsigned long long*>(data) = info->dlpi_adds;
            return 1;  // the counter is the same in every entry
        },
        &adds);
    return adds;
}
}  // namespace

bool Workers::Start(Body body) {
    LockGuard<Mutex> g(lock_);
    if (stopping_) return false;
    JoinEnded();
    ArmExitHook();
    threads_.emplace_back();
    Thread& slot = threads_.back();
    ++running_;
    // The thread marks its own slot; the list never moves an element.
    slot.thread = std::thread([this, &slot, body = std::move(body)] {
        try {
            body(stop_);
        } catch (...) {
            // A worker reports through its own completion; nothing may escape the thread.
        }
        LockGuard<Mutex> done(lock_);
        slot.ended = true;
        --running_;
        ended_.notify_all();
    });
    return true;
}

void Workers::JoinEnded() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();  // it has only its return left to do
        it = threads_.erase(it);
    }
}

bool Workers::StopAndJoin(std::chrono::milliseconds wait) {
    WaitLock lock(lock_);
    stopping_ = true;
    stop_ = true;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (running_ > 0 && ended_.wait_until(lock.Std(), until) != std::cv_status::timeout) {
    }
    JoinEnded();
    const bool all = running_ == 0;
    lock.Unlock();
    return all;
}

void Workers::EndAtExit(void (*hook)()) {
    LockGuard<Mutex> g(lock_);
    exitHook_ = hook;
    exitHookLoads_ = 0;
    ArmExitHook();
}

void Workers::ArmExitHook() {
    if (!exitHook_) return;
    const unsigned long long loads = LoadedObjects();
    if (exitHookLoads_ != 0 && loads == exitHookLoads_) return;
    if (std::atexit(exitHook_) == 0) exitHookLoads_ = loads;
}

int Workers::Running() const {
    LockGuard<Mutex> g(lock_);
    return running_;
}

Workers& Workers::Process() {
    static Workers* workers = new Workers;
    return *workers;
}

}  // namespace talvo::console
