#pragma once
// Reachability checks of the gateway endpoints for the settings dialog: one
// worker per list position, shared by the whole process, each with its own
// client. A check reports once, through the handler it was last given.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/core/SettingsModel.h"
#include "core/ThreadAnnotations.h"

namespace talvo::console {

// Asks the endpoint whether its web services are enabled; any failure is false.
// The proxy is used when its host is not empty and its port above 0.
bool CheckGatewayEndpoint(const std::string& url, const CheckProxy& proxy);

class GatewayChecks {
public:
    // Called on the worker thread when the check ends.
    using Done = std::function<void(int index, bool available)>;

    // Starts a check of the endpoint at that position. When one still runs there,
    // no second one starts: the running one reports to this handler instead.
    // True when a new check was started.
    bool Start(int index, const std::string& url, const CheckProxy& proxy, Done done);
    bool Running(int index) const;
    // The handlers are dropped (their window goes); running checks end on their own.
    void DetachAll();

    // The process's list.
    static GatewayChecks& Process();

private:
    struct Entry;
    mutable Mutex lock_;
    std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(lock_);
};

}  // namespace talvo::console
