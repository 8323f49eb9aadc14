/*
 * Checks in the background whether gateway endpoints answer, with at most one running check per
 * list position. Start records the handler in a shared entry and launches a worker, which asks the
 * endpoint, marks the entry as finished and calls the handler. Where both locks are needed, the
 * list lock is taken before the entry lock; the worker takes only the latter.
 */
#include "console/core/GatewayCheck.h"

#include "console/core/Workers.h"

#include "gateway/TalvoRelaygate.h"

namespace talvo::console {

// Exceptions end here as false, so the worker goes on to clear its running flag; otherwise the
// position would stay busy.
bool CheckGatewayEndpoint(const std::string& url, const CheckProxy& proxy) {
    try {
        TalvoRelaygateSoapPtr client =
            GetTalvoRelaygateSoap(false, url, nullptr, proxy.host, proxy.port, proxy.login, proxy.password);
        return client && client->WebservicesEnabled();
    } catch (...) {
        return false;
    }
}

struct GatewayChecks::Entry {
    Mutex lock;
    bool running GUARDED_BY(lock) = false;
    Done done GUARDED_BY(lock);
};

bool GatewayChecks::Start(int index, const std::string& url, const CheckProxy& proxy, Done done) {
    if (index < 0) return false;
    std::shared_ptr<Entry> entry;
    {
        LockGuard<Mutex> g(lock_);
        if (entries_.size() < static_cast<size_t>(index) + 1) entries_.resize(static_cast<size_t>(index) + 1);
        auto& slot = entries_[static_cast<size_t>(index)];
        if (slot) {
            LockGuard<Mutex> e(slot->lock);
            if (slot->running) {
                slot->done = std::move(done);
                return false;
            }
        }
        // Marked as running before the worker starts, so that a second Start in between joins this
        // check.
        slot = std::make_shared<Entry>();
        LockGuard<Mutex> e(slot->lock);
        slot->running = true;
        slot->done = std::move(done);
        entry = slot;
    }
    const bool started = Workers::Process().Start([entry, index, url, proxy](const Workers::StopFlag&) {
        const bool available = CheckGatewayEndpoint(url, proxy);
        Done done;
        {
            LockGuard<Mutex> e(entry->lock);
            entry->running = false;
            done = std::move(entry->done);
            entry->done = nullptr;
        }
        // Called with no lock held, so the handler may call Start or Running for the same position
        // without a deadlock. As running is already false, Start can begin a new check.
        if (done) done(index, available);
    });
    if (!started) {  // the console ends
        LockGuard<Mutex> e(entry->lock);
        entry->running = false;
        entry->done = nullptr;
    }
    return started;
}

bool GatewayChecks::Running(int index) const {
    LockGuard<Mutex> g(lock_);
    if (index < 0 || static_cast<size_t>(index) >= entries_.size() || !entries_[static_cast<size_t>(index)]) return false;
    Entry& entry = *entries_[static_cast<size_t>(index)];
    LockGuard<Mutex> e(entry.lock);
    return entry.running;
}

void GatewayChecks::DetachAll() {
    LockGuard<Mutex> g(lock_);
    for (auto& slot : entries_) {
        if (!slot) continue;
        LockGuard<Mutex> e(slot->lock);
        slot->done = nullptr;
    }
}

GatewayChecks& GatewayChecks::Process() {
    static GatewayChecks* checks = new GatewayChecks;  // outlives workers cut off at the end
    return *checks;
}

}  // namespace talvo::console
