/*
 * Runs a daemon's life cycle and its command line. Run() either answers one option or, without
 * arguments, checks the installation and enters RunService(). There the calling thread runs the
 * event loop while a second thread runs ServiceThread(): the start handler, then the execute
 * handler or ProcessRequests(), which turns signals and queued Control() calls into Dispatch()
 * calls. Dispatch() moves status_ through its states and sets terminated_, which ends the waiting
 * loop; ServiceThread() then stops the event loop, so that RunService() can join the thread and
 * report the end. Handlers, folder and manager belong before Run().
 */
#include "core/ServiceHost.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/Registry.h"
#include "core/StartupChecks.h"
#include "core/Text.h"
#include "talvo/Version.h"

namespace talvo {

ServiceHost::ServiceHost(ServiceDefinition definition, EventLoop& mainLoop)
    : definition_(std::move(definition)), loop_(mainLoop) {
    // Made at construction, so a Control() call that comes before the service runs is kept: the
    // first ProcessRequests() finds the descriptor readable. Non-blocking mode lets that method
    // read it after a poll that something else ended.
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServiceHost::~ServiceHost() {
    if (signalFd_ >= 0) ::close(signalFd_);
    if (eventFd_ >= 0) ::close(eventFd_);
}

void ServiceHost::SetAppDir(const std::string& appDir) { appDir_ = appDir; }

void ServiceHost::SetServiceManager(std::shared_ptr<ServiceManagerBackend> manager) { manager_ = std::move(manager); }

// Creates the backend at the first call and keeps it, so SetAppDir() has to come earlier to
// influence the choice. RunService() calls this before it starts the control thread, which then
// finds the pointer filled when a SIGTERM arrives.
std::shared_ptr<ServiceManagerBackend> ServiceHost::Manager() {
    if (!manager_) {
        const std::string dir = appDir_.empty() ? paths::ExtractFilePath(paths::ExecutablePath()) : appDir_;
        manager_ = MakeServiceManager(Installation(dir));
    }
    return manager_;
}

void ServiceHost::SetHandleSignals(bool handle) { handleSignals_ = handle; }

// A thread inherits the signal mask of its creator, so this has to run before other threads are
// started. In a thread that left SIGTERM unblocked the signal could take its default action and
// end the process instead of reaching the signalfd.
void ServiceHost::BlockControlSignals() {
    sigset_t set;
    process::ControlSignals(&set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServiceHost::Run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return Run(args);
}

void ServiceHost::SetHelp(std::string summary, std::vector<std::pair<std::string, std::string>> environment) {
    helpSummary_ = std::move(summary);
    helpEnvironment_ = std::move(environment);
}

std::string ServiceHost::AppDir() const {
    return paths::IncludeTrailingPathDelimiter(appDir_.empty() ? paths::ExtractFilePath(paths::ExecutablePath())
                                                               : appDir_);
}

std::string ServiceHost::HelpText() const {
    const std::string program = paths::ExtractFileName(paths::ExecutablePath());
    std::ostringstream out;
    auto row = [&](const std::string& left, const std::string& right) {
        out << "  " << left << std::string(left.size() < 20 ? 20 - left.size() : 1, ' ') << right << "\n";
    };
    out << "Usage: " << program << " [--install | --uninstall | --start | --stop | --status | --help | --version]\n";
    if (!helpSummary_.empty()) out << helpSummary_ << "\n";
    out << "Without an option the service " << definition_.name
        << " runs in the foreground until it is stopped.\n\nOptions:\n";
    row("--install", "register the service with the service manager (systemd when it runs, else built-in)");
    row("--uninstall", "remove the service from the service manager");
    row("--start", "start the registered service through the service manager and wait until it runs");
    row("--stop", "stop the service through the service manager and wait until it has stopped");
    row("--status", "print the service's state (Running, Stopped, Paused, ...)");
    row("-h, --help", "show this help and exit");
    row("-V, --version", "show the version and exit");
    out << "\nSignals:\n";
    row("SIGTERM, SIGINT", "stop the service");
    if (definition_.allowPause) {
        row("SIGUSR1", "pause the service");
        row("SIGUSR2", "continue the paused service (the settings are read again)");
    }
    row("SIGHUP", OnReload ? "read the settings again" : "ignored");
    out << "\nEnvironment:\n";
    row("TALVOSMS_REGISTRY", "the registry file that names the installation directory (default " +
                                 std::string("/etc/talvosms/registry.ini") + ")");
    for (const auto& [name, meaning] : helpEnvironment_) row(name, meaning);
    row("NOTIFY_SOCKET", "systemd's notification socket (set by systemd)");
    out << "\nWho may start and stop it: root (the service runs as the installation's service account);\n"
           "with systemd also the members of the installation's group where the installer's polkit rule\n"
           "lets them; with the built-in manager only root and the service account itself.\n";
    out << "\nExit status:\n";
    row("0", "done, or nothing to do (already running, not running); --status: the state was read");
    row("1", "failed (the reason is printed)");
    row("2", "unknown option");
    row("3", "the service is not registered, or its state cannot be read");
    row("4", "not permitted: this user may not start or stop it here");
    out << "\nInstallation: " << AppDir() << "\nLog: " << ExpectedLogFileName() << "\n";
    return out.str();
}

// Collects the problems found and shows them together, on standard error and in the log. A failed
// log test does not stop the installation tests; an empty list is the condition for going on.
bool ServiceHost::CheckStartup(const std::string& program) {
    std::vector<std::string> problems;
    std::string error;
    if (!CheckLogFile(error)) problems.push_back("cannot write the log " + LogFileName() + ": " + error);
    // The installation first: its files are looked at only in a sound one.
    std::vector<std::string> installation = startup::InstallationProblems(AppDir());
    if (installation.empty() && StartupProblems) installation = StartupProblems();
    for (std::string& p : installation) problems.push_back(std::move(p));
    for (const std::string& p : problems) {
        std::cerr << program << ": " << p << std::endl;
        ProgramLogMessage(program + ": " + p, llError);
    }
    if (!problems.empty()) {
        std::cerr << program << ": not started" << std::endl;
        ProgramLogMessage(program + ": not started", llError);
    }
    return problems.empty();
}

int ServiceHost::Run(const std::vector<std::string>& args) {
    const std::string program = paths::ExtractFileName(paths::ExecutablePath());
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << HelpText();
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        std::cout << program << " " << TALVO_VERSION << std::endl;
        return 0;
    }
    if (args.empty()) {
        // Root runs no daemon in an installation its group may change; it says so
        // without writing anything there.
        if (const auto root = startup::RootProblem(AppDir())) {
            // Printed ahead of CheckStartup(), because that check opens the log and would create
            // it when missing. Without a known account the advice names who may run the program,
            // otherwise it points to --start.
            std::cerr << program << ": root does not run it here (" << root->reason << "): "
                      << (root->account.empty() ? "run it as " + root->Members()
                                                : "start it through the service manager (" + AppDir() + program +
                                                      " --start), which runs it as " + root->account)
                      << std::endl;
            std::cerr << program << ": not started" << std::endl;
            return 1;
        }
        if (!CheckStartup(program)) return 1;
        // The installation's pass phrase and code page, for every daemon alike.
        Installation(AppDir()).Apply();
        return RunService();
    }
    if (args.size() == 1 && (args[0] == "--install" || args[0] == "--uninstall")) {
        const bool install = args[0] == "--install";
        if (!CheckStartup(program)) return 1;
        try {
            auto manager = Manager();
            if (install) {
                ServiceDefinition d = definition_;
                if (d.executable.empty()) {
                    char buf[PATH_MAX];
                    const std::string self = paths::ExecutablePath();
                    // realpath() resolves links and relative parts, so the path given to the
                    // manager does not depend on the current folder. It returns null on failure,
                    // and the path as found is used then.
                    d.executable = ::realpath(self.c_str(), buf) ? std::string(buf) : self;
                }
                // The account it runs as and what it writes, from the installation.
                AddInstallationIdentity(d, Installation(AppDir()));
                // The service must find the installation this command found.
                if (const char* registry = std::getenv("TALVOSMS_REGISTRY"); registry && *registry)
                    d.environment.emplace_back("TALVOSMS_REGISTRY",
                                               std::filesystem::absolute(registry).lexically_normal().string());
                manager->Install(d);
                std::cout << "Service " << d.name << " installed (" << manager->Kind() << ")" << std::endl;
            } else {
                manager->Uninstall(definition_.name);
                std::cout << "Service " << definition_.name << " uninstalled (" << manager->Kind() << ")"
                          << std::endl;
            }
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "Cannot " << (install ? "install" : "uninstall") << " service " << definition_.name
                      << ": " << e.what() << std::endl;
            return 1;
        }
    }
    if (args.size() == 1 && (args[0] == "--start" || args[0] == "--stop" || args[0] == "--status"))
        return ControlCommand(args[0]);
    // Reached with one unknown option or with several arguments: --start --stop matches no branch
    // above, and the message names --start. The empty list was dealt with earlier, so args[0]
    // exists.
    std::cerr << program << ": unknown option " << args[0] << " (see " << program << " --help)" << std::endl;
    return kExitUsage;
}

namespace {

bool IsPending(TServiceState s) {
    return s == ssStartPending || s == ssStopPending || s == ssContinuePending || s == ssPausePending;
}

// Asks for the state until done says so or the time is up; the last state seen.
TServiceState WaitForState(ServiceManagerBackend& manager, const std::string& name,
                           const std::function<bool(TServiceState, std::chrono::steady_clock::duration)>& done,
                           std::chrono::seconds limit) {
    // The steady clock ignores changes of the system time. The state is asked for at least once,
    // and a slow query counts towards the limit because the elapsed time is taken after it.
    // Callers must test the state they get: a return may also mean that the time ran out.
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const TServiceState s = manager.GetState(name);
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        if (done(s, elapsed) || elapsed >= limit) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The installation's group (that of installation.ini), for the messages.
std::string InstallationGroupName(const std::string& appDir) {
    struct stat st {};
    if (::stat((appDir + "installation.ini").c_str(), &st) != 0 || st.st_gid == 0) return "";
    const group* gr = ::getgrgid(st.st_gid);
    return gr ? gr->gr_name : std::to_string(st.st_gid);
}

}  // namespace

// Reads the state, lets a pending change end, returns early when nothing is to be done, then
// checks permission, asks and waits for the result. Permission comes after the early returns, so
// --status or starting a running service succeeds for a user who may not control it.
int ServiceHost::ControlCommand(const std::string& option) {
    using namespace std::chrono_literals;
    const std::string program = paths::ExtractFileName(paths::ExecutablePath());
    const std::string self = AppDir() + program;
    const std::string& name = definition_.name;
    // The command's answer is what it prints; the daemon logs its own start and stop.
    gLogLevel = llTurnOff;
    // A registry that names a folder that is not there: the line every program says.
    if (const auto missing = startup::MissingInstallation(AppDir())) {
        std::cerr << program << ": " << *missing << std::endl;
        return kExitFailed;
    }
    std::shared_ptr<ServiceManagerBackend> manager;
    try {
        manager = Manager();
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return kExitFailed;
    }
    const std::string by = " (" + manager->Kind() + ")";
    TServiceState state = manager->GetState(name);
    if (state == ssNotFound) {
        std::cerr << "Service " << name << " is not installed" << by << ": register it with " << self
                  << " --install (as root)" << std::endl;
        return kExitNotInstalled;
    }
    if (option == "--status") {
        std::cout << "Service " << name << ": " << ServiceStatusText(state) << by << std::endl;
        return kExitDone;
    }
    const bool start = option == "--start";
    const std::string asRoot = "run it as root: sudo " + self + " " + option;
    // How long a stop may take: the manager's own time-out for the service, and some.
    ServiceDefinition limits = definition_;
    // limits serves just for its stopTimeoutSeconds below. An installation that cannot be read
    // does not refuse the command here; the value held at that point is used.
    try {
        AddInstallationIdentity(limits, Installation(AppDir()));
    } catch (const std::exception&) {
    }
    // At least 100 s: a time-out of 30 gives max(90, 30) + 10 = 100, one of 120 gives 130. The
    // extra 10 s let the manager's own time-out run out first, so its outcome can still be seen
    // here.
    const auto stopLimit = std::chrono::seconds(std::max(90, limits.stopTimeoutSeconds) + 10);
    const auto startLimit = 60s;
    // A change under way ends first.
    if (IsPending(state))
        state = WaitForState(*manager, name, [](TServiceState s, auto) { return !IsPending(s); },
                             state == ssStopPending ? stopLimit : startLimit);
    // Nothing to do is done, for whoever asks.
    if ((start && state == ssRunning) || (!start && state == ssStopped)) {
        std::cout << "Service " << name << (start ? " is already running" : " is not running") << by << std::endl;
        return kExitDone;
    }
    const char* cannot = start ? "Cannot start service " : "Cannot stop service ";
    std::string reason;
    if (!manager->MayControl(reason)) {
        std::cerr << cannot << name << ": " << reason << "; " << asRoot << std::endl;
        return kExitNotPermitted;
    }
    // A paused service still has its process, so --start continues it instead of starting it
    // again.
    const bool resume = start && state == ssPaused;
    const bool asked = resume ? manager->Continue(name) : start ? manager->Start(name) : manager->Stop(name);
    if (!asked) {
        std::string error = text::Trim(LastServiceControlError());
        if (const size_t eol = error.find('\n'); eol != std::string::npos) error = text::Trim(error.substr(0, eol));
        std::cerr << cannot << name << by << ": " << (error.empty() ? "the service manager refused" : error);
        if (::geteuid() != 0 && manager->Kind() == "systemd") {
            const std::string group = InstallationGroupName(AppDir());
            std::cerr << "; members of " << (group.empty() ? "the installation's group" : "the group " + group)
                      << " may where the installer's polkit rule lets them, otherwise " << asRoot;
        }
        std::cerr << std::endl;
        return kExitFailed;
    }
    // Right after the request systemd may still show the former state: a stopped
    // service counts as not started only once it was seen moving or after a while.
    bool moved = false;
    state = WaitForState(
        *manager, name,
        [&](TServiceState s, std::chrono::steady_clock::duration elapsed) {
            if (start) {
                if (s != ssStopped) moved = true;
                // Example: ssStopped after 0.1 s with nothing else seen keeps the wait going,
                // while ssStartPending followed by ssStopped ends it at once as a failed start. If
                // ssStopped is all that shows, the wait gives up after about 2 s rather than 60.
                return s == ssRunning || (s == ssStopped && (moved || elapsed >= 2s));
            }
            // A stop the service refused brings it back to running.
            if (s == ssStopPending) moved = true;
            // ssRunning counts as a refusal only after ssStopPending was seen. Before that it may
            // mean that the request has not been taken up yet, so polling goes on until ssStopped
            // or stopLimit.
            return s == ssStopped || (moved && (s == ssRunning || s == ssPaused));
        },
        start ? startLimit : stopLimit);
    if (start && state == ssRunning) {
        std::cout << "Service " << name << (resume ? " continued" : " started") << by << std::endl;
        return kExitDone;
    }
    if (!start && state == ssStopped) {
        std::cout << "Service " << name << " stopped" << by << std::endl;
        return kExitDone;
    }
    // From here the request was accepted but did not lead to the wished state. moved separates a
    // refused stop from one not taken up within stopLimit; the last branch covers the rest, such
    // as a start still pending after 60 s.
    if (start && state == ssStopped)
        std::cerr << "Service " << name << " did not start" << by << ": see its log " << ExpectedLogFileName()
                  << std::endl;
    else if (!start && moved && (state == ssRunning || state == ssPaused))
        std::cerr << "Service " << name << " refused to stop" << by << ": see its log " << ExpectedLogFileName()
                  << std::endl;
    else if (!start && (state == ssRunning || state == ssPaused))
        std::cerr << "Service " << name << " has not stopped within " << stopLimit.count() << " s" << by
                  << ": it never took the stop up; see its log " << ExpectedLogFileName() << std::endl;
    else
        std::cerr << "Service " << name << " has not " << (start ? "started" : "stopped") << " within "
                  << std::chrono::seconds(start ? startLimit : stopLimit).count() << " s" << by
                  << " (state: " << ServiceStatusText(state) << "); see its log " << ExpectedLogFileName()
                  << std::endl;
    return kExitFailed;
}

// The signals are blocked first, then the signalfd and the status reporter are opened; the control
// thread comes last because it inherits the mask and uses both. A failure before that returns 1
// without calling the start handler.
int ServiceHost::RunService() {
    if (handleSignals_) {
        BlockControlSignals();
        sigset_t set;
        process::ControlSignals(&set);
        signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd_ < 0) {
            ProgramLogMessage(std::string("Service host: signalfd failed: ") + std::strerror(errno), llError);
            return 1;
        }
    }
    // Started by hand: one line tells the administrator where to look.
    if (!std::getenv("NOTIFY_SOCKET") && !std::getenv(kEnvRunFolder))
        std::cerr << paths::ExtractFileName(paths::ExecutablePath()) << " " << TALVO_VERSION << ": installation "
                  << AppDir() << ", log " << LogFileName() << std::endl;
    std::string error;
    try {
        reporter_ = OpenStatusReporter(definition_.name, *Manager(), error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!reporter_) {
        ProgramLogMessage("Service " + definition_.name + " cannot run: " + error, llError);
        std::cerr << "Service " << definition_.name << " cannot run: " << error << std::endl;
        return 1;
    }
    terminated_ = false;
    exitCode_ = 0;
    SetStatus(ssStartPending);
    std::thread control([this] { ServiceThread(); });
    loop_.Run();
    control.join();
    // After the join the control thread can no longer report, so its states cannot follow
    // ssStopped. The reset has to come later, because SetStatus() sends nothing once the reporter
    // is gone.
    SetStatus(ssStopped);
    reporter_.reset();
    return exitCode_;
}

// An empty handler, or one that leaves its argument alone, counts as success; setting it to false
// or throwing counts as failure. The stop handler does not go through here, since an exception
// there must end the service, not refuse the stop.
bool ServiceHost::CallHandler(const char* what, const std::function<void(bool&)>& handler) {
    bool ok = true;
    if (!handler) return ok;
    try {
        handler(ok);
    } catch (const std::exception& e) {
        ProgramLogMessage("Service " + definition_.name + ": the " + what + " handler failed", llError);
        TLogWriter::LogException(definition_.name, e);
        ok = false;
    } catch (...) {
        ProgramLogMessage("Service " + definition_.name + ": the " + what + " handler failed", llError);
        ok = false;
    }
    return ok;
}

void ServiceHost::ServiceThread() {
    if (!CallHandler("start", OnStart)) {
        // A failed start handler makes the process end with status 1. The loop has to be stopped
        // on this path too, or RunService() would stay in loop_.Run() and not reach the join.
        exitCode_ = 1;
        loop_.Stop();
        return;
    }
    // Has to come before requests are handled, because Dispatch() turns down a stop while the
    // status is ssStartPending. A request that arrived during the start handler waits in the
    // signalfd or the queue until then.
    SetStatus(ssRunning);
    try {
        // An execute handler replaces the waiting loop, so it has to call ProcessRequests() itself
        // for signals and Control() calls to take effect.
        if (OnExecute)
            OnExecute();
        else
            ProcessRequests(true);
    } catch (const std::exception& e) {
        TLogWriter::LogException(definition_.name, e);
    }
    // However the execute handler ended, the service ends with it.
    loop_.SuspendTimers();
    loop_.Stop();
}

void ServiceHost::SetStatus(TServiceState state) {
    status_ = state;
    if (reporter_) reporter_->Report(state);
}

// Returns once the request is queued, not when it is done; the handler runs later in the thread
// that calls ProcessRequests(). The entry goes in before the descriptor is written, so the woken
// thread finds it.
void ServiceHost::Control(ServiceControl control) {
    {
        std::lock_guard<std::mutex> g(controlsLock_);
        controls_.push_back(control);
    }
    const uint64_t one = 1;
    // The non-blocking write fails with EAGAIN when the counter would overflow; the descriptor is
    // readable then anyway, so no wake-up is lost.
    [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
}

// With true it blocks and repeats until a request ends the service or poll fails. With false it
// takes what is waiting and returns after one pass, which suits an execute handler with work of
// its own.
void ServiceHost::ProcessRequests(bool waitForMessage) {
    do {
        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {eventFd_, POLLIN, 0};
        if (signalFd_ >= 0) fds[n++] = {signalFd_, POLLIN, 0};
        const int r = ::poll(fds, n, waitForMessage ? -1 : 0);
        // EINTR goes on to the reads below: both descriptors are non-blocking, so a read with
        // nothing there just fails and a waiting call polls again.
        if (r < 0 && errno != EINTR) {
            ProgramLogMessage(std::string("Service host: poll failed: ") + std::strerror(errno), llError);
            return;
        }
        std::vector<ServiceControl> pending;
        if (signalFd_ >= 0) {
            signalfd_siginfo si{};
            // One read takes one signal, so it repeats until nothing is left. Standard signals do
            // not queue: two SIGHUP sent before the read arrive as one reload.
            while (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                switch (si.ssi_signo) {
                case SIGTERM:
                    // The distinction matters because a stop handler may refuse a Stop, while a
                    // Shutdown ends the service in any case.
                    pending.push_back(Manager()->IsSystemShuttingDown() ? ServiceControl::Shutdown
                                                                        : ServiceControl::Stop);
                    break;
                case SIGINT: pending.push_back(ServiceControl::Stop); break;
                case SIGUSR1: pending.push_back(ServiceControl::Pause); break;
                case SIGUSR2: pending.push_back(ServiceControl::Continue); break;
                case SIGHUP: pending.push_back(ServiceControl::Reload); break;
                default: break;
                }
            }
        }
        uint64_t count = 0;
        // Reading resets the counter and returns its sum: three Control() calls can give one read
        // of 3, and their entries are taken together. An entry added between this read and the
        // lock is taken now as well; its own write then causes one more wake-up with an empty
        // queue, which does nothing.
        if (::read(eventFd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            std::lock_guard<std::mutex> g(controlsLock_);
            pending.insert(pending.end(), controls_.begin(), controls_.end());
            controls_.clear();
        }
        for (ServiceControl c : pending) Dispatch(c);
    } while (waitForMessage && !terminated_);
}

void ServiceHost::Dispatch(ServiceControl control) {
    // Requests that follow a successful stop in the same batch are dropped here: with Stop and
    // then Pause pending, Pause has no effect.
    if (terminated_) return;
    const TServiceState s = status_.load();
    switch (control) {
    case ServiceControl::Stop: {
        if (s != ssRunning && s != ssPaused) {
            SetStatus(s);  // the manager may have written a state of its own
            return;
        }
        SetStatus(ssStopPending);
        loop_.SuspendTimers();
        bool stopped = true;
        if (OnStop) {
            try {
                OnStop(stopped);
            } catch (const std::exception& e) {
                TLogWriter::LogException(definition_.name, e);
                stopped = true;  // a stop that failed halfway still ends the service
            }
        }
        if (stopped) {
            terminated_ = true;
        } else {
            loop_.ResumeTimers();
            // s is the state on entry, so a paused service whose handler refuses the stop is
            // paused again, not running.
            SetStatus(s);
        }
        break;
    }
    // There is no state test and no way to refuse: OnShutdown gets no argument to say no with, and
    // an exception from it is logged while the service still ends.
    case ServiceControl::Shutdown: {
        SetStatus(ssStopPending);
        loop_.SuspendTimers();
        if (OnShutdown) {
            try {
                OnShutdown();
            } catch (const std::exception& e) {
                TLogWriter::LogException(definition_.name, e);
            }
        }
        terminated_ = true;
        break;
    }
    case ServiceControl::Pause: {
        if (!definition_.allowPause || s != ssRunning) {
            SetStatus(s);
            return;
        }
        SetStatus(ssPausePending);
        SetStatus(CallHandler("pause", OnPause) ? ssPaused : ssRunning);
        break;
    }
    case ServiceControl::Reload: {
        if (s != ssRunning && s != ssPaused) return;
        if (!OnReload) {
            ProgramLogMessage("Service " + definition_.name + ": SIGHUP ignored", llInfo);
            return;
        }
        // A failed reload is logged and leaves the status alone, so the service stays running or
        // paused.
        try {
            OnReload();
        } catch (const std::exception& e) {
            TLogWriter::LogException(definition_.name, e);
        }
        break;
    }
    case ServiceControl::Continue: {
        if (s != ssPaused) {
            SetStatus(s);
            return;
        }
        SetStatus(ssContinuePending);
        SetStatus(CallHandler("continue", OnContinue) ? ssRunning : ssPaused);
        break;
    }
    }
}

}  // namespace talvo
