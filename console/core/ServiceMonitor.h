#pragma once
// Service control of the console: polls the SMS server and the modem driver for
// the status bar and the log, starts and stops them, and restarts both every ten
// hours while the SMS server runs.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "console/core/Indicators.h"
#include "core/ServiceManager.h"

namespace talvo::console {

// The service manager as the console uses it; SystemServiceControl goes through
// TSystemUtils, tests use a fake.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual TServiceState State(const std::string& name) = 0;
    virtual bool Start(const std::string& name) = 0;
    virtual bool Stop(const std::string& name) = 0;  // sends the request and waits 500 ms
    virtual bool Resume(const std::string& name) = 0;
    virtual bool SetLoadType(bool automatic, const std::string& name) = 0;
    // Whether this user could stop the service while it runs; true when unknown.
    virtual bool MayStop(const std::string&) { return true; }
    // Who may start and stop the services here ("" when unknown), for a refusal.
    virtual std::string WhoMay() { return ""; }
};

class SystemServiceControl : public ServiceControl {
public:
    TServiceState State(const std::string& name) override;
    bool Start(const std::string& name) override;
    bool Stop(const std::string& name) override;
    bool Resume(const std::string& name) override;
    bool SetLoadType(bool automatic, const std::string& name) override;
    // Root, or a user who may signal the running daemon (the built-in manager);
    // under systemd a member may be let through, which only a request shows.
    bool MayStop(const std::string& name) override;
    std::string WhoMay() override;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ServiceActions {
    bool startServer = true;
    bool stopServer = false;
    bool startModem = true;
    bool stopModem = false;
    bool exit = true;
};

// What the monitor asks of the window.
struct ServiceMonitorEvents {
    std::function<void(const std::string& caption, const std::string& text)> warning;
    std::function<void()> startRefreshTimer;  // "Start server": the refresh timer runs from then on
};

class ServiceMonitor {
public:
    static constexpr std::chrono::milliseconds kRestartInterval{36'000'000};
    // A periodic restart that has not seen the server running again by then is given
    // up, so that it cannot turn a later manual stop into a restart.
    static constexpr std::chrono::minutes kRestartCycleTimeout{10};

    struct Options {
        std::string applicationPath;  // with trailing "/"
        std::function<bool()> startModemWithServer = [] { return false; };
        std::function<bool(const std::string&)> fileExists;  // default: a regular file
        std::function<TDateTime()> now;                      // time of the log lines
        SteadyClock clock;                                   // the restart timer's clock
    };

    ServiceMonitor(ServiceControl& control, Indicators& indicators, LogViewBuffer& log, Options options,
                   ServiceMonitorEvents events = {});

    // One poll; with force the labels and log lines follow the states even when
    // they did not change. Also runs the restart timer when it is due.
    void CheckServicesState(bool force);

    void LaunchServerService();
    void LaunchModemService();
    void LaunchServices();
    void HaltServerService();
    void HaltModemService();
    void HaltServices();

    // The user's actions. Each ends a periodic restart that is under way.
    void StartServer(bool databaseReachable);
    void StopServer();
    void StartModemService();
    void StopModemService();

    // The ten-hour timer: runs the restart when it is due; true when it did.
    bool RestartTimerTick();

    // A request the service manager refused: written to the program log and shown,
    // so that a click that changes nothing says why. `caption` defaults to the
    // services' own.
    enum class Request { Start, Stop, Resume, StartType, Autostart };
    void ReportRefusal(Request request, const std::string& service, const std::string& caption = "");

    const ServiceActions& Actions() const { return actions_; }
    bool RestartTimerOn() const { return timerOn_; }
    bool NeedRestartService() const { return fNeedRestartService; }
    bool ExitEnabled() const { return actions_.exit; }

private:
    void UpdateServiceActions(bool server, bool modem);
    void HaltService(const std::string& name);
    void EndRestartCycle();
    void Log(const std::string& text);
    void Warn(const std::string& caption, const std::string& text);

    ServiceControl& control_;
    Indicators& ind_;
    LogViewBuffer& log_;
    Options options_;
    ServiceMonitorEvents events_;
    ServiceActions actions_;
    bool fNeedRestartService = false;
    bool restartSkipLogged_ = false;  // "skipped" is said once per console
    std::set<std::string> stopRefused_;  // running services whose stop the manager refused
    std::chrono::steady_clock::time_point restartStarted_{};
    bool timerOn_ = false;
    std::chrono::steady_clock::time_point timerDue_{};
};

// "Check Watchdog state": what to ask or tell for a state of the watchdog service.
struct WatchdogPrompt {
    enum Kind { Error, Question, Information } kind = Error;
    enum Action { None, Start, Stop, Resume } action = None;  // on Yes
    std::string text;
    static constexpr const char* kCaption = "Watchdog Service";
};
WatchdogPrompt PromptForWatchdog(TServiceState state);

}  // namespace talvo::console
