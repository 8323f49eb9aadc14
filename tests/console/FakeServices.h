#pragma once
// A service manager in memory for the console's tests: states by name, what each
// request does to them, and the requests made.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/core/ServiceMonitor.h"
#include "core/SystemUtils.h"

namespace talvo::test {

class FakeServiceControl : public console::ServiceControl {
public:
    FakeServiceControl() { states[TSystemUtils::cFirebirdServiceName] = ssRunning; }

    TServiceState State(const std::string& name) override {
        auto it = states.find(name);
        return it == states.end() ? ssNotFound : it->second;
    }
    bool Start(const std::string& name) override {
        calls.push_back("start " + name);
        if (refuseStart || refuseAll) return false;
        states[name] = startLeavesPending ? ssStartPending : ssRunning;
        return true;
    }
    bool Stop(const std::string& name) override {
        calls.push_back("stop " + name);
        if (refuseAll) return false;
        if (!stopIgnored) states[name] = ssStopped;
        return true;
    }
    bool Resume(const std::string& name) override {
        calls.push_back("resume " + name);
        if (refuseAll) return false;
        states[name] = ssRunning;
        return true;
    }
    bool SetLoadType(bool automatic, const std::string& name) override {
        calls.push_back(std::string(automatic ? "auto " : "demand ") + name);
        return !refuseAll;
    }
    bool MayStop(const std::string& name) override { return !mayNotStop.count(name); }

    std::map<std::string, TServiceState> states;
    std::vector<std::string> calls;
    bool refuseStart = false;
    bool refuseAll = false;  // e.g. the services are not installed
    bool startLeavesPending = false;
    bool stopIgnored = false;  // a service that never stops
    std::set<std::string> mayNotStop;  // services that run as someone this user may not signal
};

// A steady clock the test moves by hand.
struct FakeSteadyClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    console::SteadyClock Function() {
        return [this] { return now; };
    }
};

}  // namespace talvo::test
