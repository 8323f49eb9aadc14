#pragma once
// An installation directory for the SMS server with a settings file, a registry
// entry that points at it and a program log of its own, the service with its tick
// work recorded, and a stand-in for the host's service state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "server/TalvoService.h"
#include "support/FirebirdTestDb.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {

// The installation directory of one test.
class ServerAppDir {
public:
    ServerAppDir()
        : registry_(app_ / "registry.ini"), env_("TALVOSMS_REGISTRY", registry_.c_str()) {
        paths::ForceDirectories(app_.path() + "/Log");
        WriteAll(registry_, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + app_.path() +
                                "/\r\n");
        SetLogFileName(LogFile());
        gLogLevel = llFullCOMTraffic;
    }
    ~ServerAppDir() { SetLogFileName(""); }

    const std::string& path() const { return app_.path(); }
    std::string operator/(const std::string& name) const { return app_ / name; }
    std::string LogFile() const { return app_ / "Log/relaygate.log"; }
    std::string SettingsFile() const { return app_ / "settings.xml"; }
    std::string Log() const { return ReadAll(LogFile()); }

    // settings.xml with the defaults, debug logging and the given scan interval,
    // then whatever edit changes.
    void WriteSettings(int scannerTimeSeconds, const std::function<void(IXMLProfileType&)>& edit = {}) {
        auto p = Newprofile();
        p->SetDefault();
        p->Get_Server()->Set_Scanner_Time(scannerTimeSeconds);
        p->Get_Server()->SetLogLevel(llDebug);
        if (edit) edit(*p);
        p->SaveProfile(SettingsFile());
    }

private:
    TempAppDir app_;
    std::string registry_;
    ScopedEnv env_;
};

// How many times a text occurs.
inline size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// One MESSAGES row (a panel message or an indicator).
struct PanelRow {
    std::string text;
    bool showInPanel = false;
    bool operator==(const PanelRow&) const = default;
};
inline void PrintTo(const PanelRow& r, std::ostream* os) {
    *os << "{\"" << r.text << "\", " << (r.showInPanel ? "panel" : "indicator") << "}";
}

inline std::vector<PanelRow> PanelRows(TestConnection& db) {
    std::vector<PanelRow> rows;
    fb::Dataset ds = db.QuerySQL("SELECT text, show_in_panel FROM MESSAGES ORDER BY id");
    for (ds.First(); !ds.Eof(); ds.Next())
        rows.push_back({ds.FieldByIndex(0).AsString(), ds.FieldByIndex(1).AsBoolean()});
    return rows;
}

// The host's service state as the tests move it; the transitions set the pending
// state before the handler runs, as the host does.
class TestFrame : public ServiceFrame {
public:
    TServiceState Status() const override { return state.load(); }
    bool Terminated() const override { return terminated.load(); }

    std::atomic<TServiceState> state{ssStartPending};
    std::atomic<bool> terminated{false};
};

// The service under a test frame, started and stopped as the host does it, with a
// record of named events (tick work, admin notifications).
class FramedService : public tTalvoService {
public:
    explicit FramedService(EventLoop& loop) : tTalvoService(loop) {
        SetFrame(&frame);
        fFirebirdStartWaitMs = 0;
        fFirebirdSettleWaitMs = 0;
    }

    // --- transitions as the host makes them
    void Start() {
        frame.state = ssStartPending;
        bool ok = false;
        servicestart(ok);
        EXPECT_TRUE(ok);
        frame.state = ssRunning;
    }
    void Pause() {
        frame.state = ssPausePending;
        bool ok = false;
        ServicePause(ok);
        EXPECT_TRUE(ok);
        frame.state = ssPaused;
    }
    void Continue() {
        frame.state = ssContinuePending;
        bool ok = false;
        ServiceContinue(ok);
        EXPECT_TRUE(ok);
        frame.state = ssRunning;
    }
    void Stop() {
        frame.state = ssStopPending;
        bool ok = false;
        servicestop(ok);
        EXPECT_TRUE(ok);
        frame.terminated = true;
    }

    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> g(lock_);
        return steps_;
    }
    void ClearSteps() {
        std::lock_guard<std::mutex> g(lock_);
        steps_.clear();
    }
    size_t CountOf(const std::string& step) {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<size_t>(std::count(steps_.begin(), steps_.end(), step));
    }
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        steps_.push_back(name);
    }
    // The recorded admin notifications whose text begins with textPrefix.
    std::vector<std::string> Notifications(const std::string& textPrefix = "") {
        const std::string head = "SendAdminNotification(" + textPrefix;
        std::vector<std::string> found;
        for (const std::string& step : Steps())
            if (step.rfind(head, 0) == 0) found.push_back(step);
        return found;
    }

    TestFrame frame;

    using tTalvoService::InitDB;
    using tTalvoService::fApplicationPath;
    using tTalvoService::fTemplateProvider;

protected:
    void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) override {
        Record(std::string("SendAdminNotification(") + text + (byEmail ? ",email" : "") + (bySMS ? ",sms" : "") +
               ")");
    }

private:
    std::mutex lock_;
    std::vector<std::string> steps_;
};

// The service with every piece of tick work recorded by name. A test may hang a
// function on a step (to block, sleep or fail in it).
class RecordingService : public FramedService {
public:
    explicit RecordingService(EventLoop& loop) : FramedService(loop) {}

    // Hooks by step name; run inside the step, on the loop's thread.
    std::map<std::string, std::function<void()>> on;
    bool providerConnects = false;
    bool gatewayUsable = true;
    int32_t responseQueue = 0;
    std::atomic<int> running{0};     // ticks' work running now
    std::atomic<int> maxRunning{0};  // the most that ever ran at once

protected:
    void Step(const std::string& name) {
        const int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        Record(name);
        struct Leave {
            std::atomic<int>& r;
            ~Leave() { --r; }
        } leave{running};
        auto it = on.find(name);
        if (it != on.end() && it->second) it->second();
    }

    bool ConnectToMailProvider() override {
        Step("ConnectToMailProvider");
        return providerConnects;
    }
    void FindWorkingGateway(bool showAvailability) override {
        Step(showAvailability ? "FindWorkingGateway(shown)" : "FindWorkingGateway(silent)");
    }
    bool CheckGatewayAccessible() override {
        Step("CheckGatewayAccessible");
        return gatewayUsable;
    }
    void OperateDeliveryReports() override { Step("OperateDeliveryReports"); }
    void OperateIncomingSMSes() override { Step("OperateIncomingSMSes"); }
    void OperateUnSentIncomingSMSes() override { Step("OperateUnSentIncomingSMSes"); }
    void OperatePeriodicAdminReports() override { Step("OperatePeriodicAdminReports"); }
    void OperateCommands() override { Step("OperateCommands"); }
    void OperateExpiredStatuses() override { Step("OperateExpiredStatuses"); }
    int32_t ResponseQueueCount() override { return responseQueue; }
    void OperateResponseQueue() override { Step("OperateResponseQueue"); }
    void ProcessNewMails() override { Step("ProcessNewMails"); }
    void OperateSendQueue() override { Step("OperateSendQueue"); }
};

// A one-shot gate a step can wait on.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> g(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Stops a service whose loop the test drives itself: the stop waits for the loop
// to run what was posted before it, so the loop is pumped meanwhile.
inline void StopPumping(FramedService& s, EventLoop& loop) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        s.Stop();
        done = true;
    });
    while (!done) {
        loop.ProcessDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopper.join();
}

// A service on a manual clock in an installation of its own, with a connection of
// the test's own; stopped at the end when it still runs.
template <class Service>
class ServiceRig {
public:
    ServiceRig() = default;
    ~ServiceRig() { StopService(); }
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    // Starts the service, then connects the test's connection.
    void Start() {
        service.Start();
        started_ = true;
        ASSERT_TRUE(db.ConnectToDB());
    }
    void StopService() {
        if (!started_) return;
        StopPumping(service, loop);
        started_ = false;
    }
    // One read-mail tick: the first 500 ms after the start, later ones after scanner_time.
    void Tick() {
        clock.Advance(std::chrono::milliseconds(service.UtmrReadMail.Interval()));
        loop.ProcessDue();
    }

    ServerAppDir app;
    ManualClock clock;
    EventLoop loop{&clock};
    Service service{loop};
    TestConnection db{app.path()};

private:
    bool started_ = false;
};

// Waits up to limit for the condition; true when it held.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitUntil(condition, limit);
}

}  // namespace talvo::test
