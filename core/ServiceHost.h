#pragma once
// The daemon side of a service. The program's main thread runs its EventLoop (the
// timers); a control thread plays the service thread of a Windows service:
// it runs the start handler, then the execute handler, and delivers the controls
// (SIGTERM and SIGINT stop, SIGUSR1 pause, SIGUSR2 continue, SIGHUP reload) to the
// stop, pause, continue, reload and shutdown handlers, reporting the states 1 to 7
// to the service manager as it goes. From the moment a stop or shutdown begins no timer handler
// starts; one that runs is left to finish (the stop handler waits for it).
//
//   talvo::EventLoop loop;
//   talvo::ServiceHost host({"DADADaz", "TalvoSMS Watchdog service", "", stAutomatic, false}, loop);
//   host.OnStart = [&](bool& started) { ... };
//   host.OnStop = [&](bool& stopped) { ... };
//   return host.Run(argc, argv);   // also --install, --uninstall, --start, --stop, --status
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/EventLoop.h"
#include "core/ServiceManager.h"

namespace talvo {

enum class ServiceControl { Stop, Pause, Continue, Shutdown, Reload };

class ServiceHost {
public:
    // Exit codes of the command-line options.
    static constexpr int kExitDone = 0;          // done, nothing to do, or the state was read
    static constexpr int kExitFailed = 1;        // failed; the reason was printed
    static constexpr int kExitUsage = 2;         // unknown option
    static constexpr int kExitNotInstalled = 3;  // not registered, or its state cannot be read
    static constexpr int kExitNotPermitted = 4;  // this user may not start or stop it here

    // definition.executable may stay empty: it is the running program's path.
    ServiceHost(ServiceDefinition definition, EventLoop& mainLoop);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Handlers, all called on the control thread. A flag starts true; a handler
    // sets it false to refuse the change. A missing handler accepts.
    std::function<void(bool& started)> OnStart;
    std::function<void(bool& stopped)> OnStop;
    std::function<void(bool& paused)> OnPause;
    std::function<void(bool& continued)> OnContinue;
    std::function<void()> OnShutdown;
    // SIGHUP while running or paused: read the settings again. Without it SIGHUP is
    // only logged (a terminal hang-up must not end a daemon).
    std::function<void()> OnReload;
    // Runs before the service runs or is installed: each text is a reason why the
    // program would run blind (a file it cannot read, a folder that is not there).
    // Any reason goes to standard error and the log, and the program ends with 1.
    std::function<std::vector<std::string>()> StartupProblems;
    // Runs after a successful start; must call ProcessRequests until Terminated().
    // Without it the host does exactly that.
    std::function<void()> OnExecute;

    // "--install" and "--uninstall" register and remove the service with the
    // service manager, "--start", "--stop" and "--status" ask it to start or stop the
    // service (and wait for the new state) or tell its state, "--help" ("-h") and
    // "--version" ("-V") answer and end; no argument runs the service. Returns the
    // exit code (the kExit... values).
    int Run(int argc, char** argv);
    int Run(const std::vector<std::string>& args);
    // Runs the service until it has stopped: the calling (main) thread runs the
    // event loop. Returns 0, or 1 when the service could not start.
    int RunService();

    // The installation whose service manager is used (default: the folder of the
    // executable), or the manager itself.
    void SetAppDir(const std::string& appDir);
    void SetServiceManager(std::shared_ptr<ServiceManagerBackend> manager);
    std::shared_ptr<ServiceManagerBackend> Manager();
    // What --help says of the program besides the host's options and signals: one
    // line on what it is, and the environment variables it reads (name, meaning).
    void SetHelp(std::string summary, std::vector<std::pair<std::string, std::string>> environment);
    std::string HelpText() const;
    // The installation directory the host works for, with a trailing "/".
    std::string AppDir() const;

    // Whether the host takes the control signals (default true). Without, controls
    // come only through Control().
    void SetHandleSignals(bool handle);
    // Blocks the control signals in the calling thread, so that threads started
    // afterwards inherit the block. A program that starts threads before
    // RunService() calls this first.
    static void BlockControlSignals();

    // For the handlers and the timers.
    TServiceState Status() const { return status_.load(); }
    // The control thread has been told to end (a stop was accepted).
    bool Terminated() const { return terminated_.load(); }
    // Delivers the pending controls on the control thread; with wait, keeps
    // waiting for and delivering controls until Terminated().
    void ProcessRequests(bool waitForMessage);
    // A control as if from the service manager; any thread.
    void Control(ServiceControl control);

private:
    void ServiceThread();
    void Dispatch(ServiceControl control);
    void SetStatus(TServiceState state);
    bool CallHandler(const char* what, const std::function<void(bool&)>& handler);
    // False (after saying why) when StartupProblems found any.
    bool CheckStartup(const std::string& program);
    // --start, --stop and --status.
    int ControlCommand(const std::string& option);

    ServiceDefinition definition_;
    EventLoop& loop_;
    std::string appDir_;
    std::shared_ptr<ServiceManagerBackend> manager_;
    std::unique_ptr<ServiceStatusReporter> reporter_;
    bool handleSignals_ = true;
    std::string helpSummary_;
    std::vector<std::pair<std::string, std::string>> helpEnvironment_;

    std::atomic<TServiceState> status_{ssStopped};
    std::atomic<bool> terminated_{false};
    int signalFd_ = -1;
    int eventFd_ = -1;
    std::mutex controlsLock_;
    std::deque<ServiceControl> controls_;
    int exitCode_ = 0;
};

}  // namespace talvo
