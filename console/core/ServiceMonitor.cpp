/*
 * Polls two services, mirrors their states into the shared indicators, the log and the set of
 * enabled actions, and carries out start, stop and restart requests. CheckServicesState runs the
 * restart timer first, then compares fresh states with the remembered flags and reports a service
 * when it changed or when forced. A periodic restart only stops the services; a later step of the
 * polling finds them stopped and launches them while fNeedRestartService is set. The user's
 * actions clear that flag before they do their work. Refused stops are remembered, so that Exit
 * does not wait for a service this user cannot stop.
 */
#include "console/core/ServiceMonitor.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace {
const std::string kServer = TSystemUtils::cTalvoRelaygateName;
const std::string kModem = TSystemUtils::cTalvoModemgateName;

// The pending states count as neither running nor stopped, so a poll that falls into a transition
// leaves the flags and labels as they were.
bool StoppedOrPaused(TServiceState s) { return s == ssStopped || s == ssPaused; }

// The real and saved user ids of a process (from /proc), the ids a signal to it is
// checked against.
bool ProcessUids(pid_t pid, uid_t& real, uid_t& saved) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line lists the real, effective and saved ids in that order, so the effective one is
        // read only to get to the third. A line that does not parse gives false, as does a process
        // that has gone.
        std::istringstream ids(line.substr(4));
        uid_t effective = 0;
        return static_cast<bool>(ids >> real >> effective >> saved);
    }
    return false;
}
}  // namespace

TServiceState SystemServiceControl::State(const std::string& name) { return TSystemUtils::GetServiceState(name); }
bool SystemServiceControl::Start(const std::string& name) { return TSystemUtils::StartService(name); }
bool SystemServiceControl::Stop(const std::string& name) { return TSystemUtils::StopService(name); }
bool SystemServiceControl::Resume(const std::string& name) { return TSystemUtils::ResumeService(name); }
bool SystemServiceControl::SetLoadType(bool automatic, const std::string& name) {
    return TSystemUtils::SetLoadType(automatic, name);
}
bool SystemServiceControl::MayStop(const std::string& name) {
    if (::geteuid() == 0) return true;
    auto* builtin = dynamic_cast<BuiltinServiceManager*>(TSystemUtils::ServiceManager().get());
    // The cast gives null for a manager other than the built-in one. There is then no pid to
    // compare ids with, and the answer stays true until a request is refused.
    if (!builtin) return true;
    std::string reason;
    if (!builtin->MayControl(reason)) return false;
    // A daemon this user may not look at is not this user's to signal.
    const pid_t pid = builtin->RunningPid(name);
    if (pid < 0) return false;
    uid_t real = 0, saved = 0;
    // With no pid or no readable ids there is nothing to compare, so the stop request itself has
    // to show whether it is allowed.
    if (pid == 0 || !ProcessUids(pid, real, saved)) return true;
    // Linux lets an unprivileged process send a signal when its real or effective id equals the
    // target's real or saved id. A caller with real id 1000 therefore passes for a daemon whose
    // saved id is 1000, even if their other ids differ.
    for (const uid_t me : {::getuid(), ::geteuid()})
        if (me == real || me == saved) return true;
    return false;
}

// A failure to find out becomes the empty string, for which ReportRefusal adds no sentence, so the
// refusal itself is still reported.
std::string SystemServiceControl::WhoMay() {
    try {
        return TSystemUtils::ServiceManager()->WhoMayControl();
    } catch (const std::exception&) {
        return "";
    }
}

ServiceMonitor::ServiceMonitor(ServiceControl& control, Indicators& indicators, LogViewBuffer& log,
                               Options options, ServiceMonitorEvents events)
    : control_(control), ind_(indicators), log_(log), options_(std::move(options)), events_(std::move(events)) {
    // Calling an empty std::function throws, so each callable left out gets a default here and the
    // rest of the class calls them untested. The timer's default clock is a steady one, so setting
    // the system time does not move a restart.
    if (!options_.fileExists) options_.fileExists = [](const std::string& f) { return paths::FileExists(f); };
    if (!options_.now) options_.now = [] { return datetime::Now(); };
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options_.startModemWithServer) options_.startModemWithServer = [] { return false; };
}

// Translates the text itself, so callers pass the untranslated literal.
void ServiceMonitor::Log(const std::string& text) { log_.AddLogLine(_(text), options_.now()); }

void ServiceMonitor::Warn(const std::string& caption, const std::string& text) {
    if (events_.warning) events_.warning(_(caption), _(text));
}

// Composes the message twice: untranslated for the program log, and translated for the warning if
// the window takes warnings. Who may control the services is added for start, stop and resume
// only, since WhoMay speaks of starting and stopping and not of start types.
void ServiceMonitor::ReportRefusal(Request request, const std::string& service, const std::string& caption) {
    const char* what = "";
    switch (request) {
        case Request::Start: what = "Cannot start the service \"%s\"."; break;
        case Request::Stop: what = "Cannot stop the service \"%s\"."; break;
        case Request::Resume: what = "Cannot resume the service \"%s\"."; break;
        case Request::StartType: what = "Cannot change the start type of the service \"%s\"."; break;
        case Request::Autostart: what = "Cannot change whether \"%s\" starts when the system starts."; break;
    }
    const std::string hint = " The service may not be installed, or this user may not control it.";
    // Who may, as the service manager in use has it.
    const std::string who = request == Request::Start || request == Request::Stop || request == Request::Resume
                                ? control_.WhoMay()
                                : "";
    std::string whoMay;
    // Turns the phrase into a sentence: "root" becomes " Root.". The cast to unsigned char is
    // needed because toupper is undefined for negative char values.
    if (!who.empty()) whoMay = " " + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(who[0])))) + who.substr(1) + ".";
    ProgramLogMessage(text::Format(what, service.c_str()) + hint + whoMay, llError);
    if (events_.warning)
        events_.warning(caption.empty() ? _("TalvoSMS Service") : caption,
                        text::Format(_(what).c_str(), service.c_str()) + _(hint) + whoMay);
}

void ServiceMonitor::CheckServicesState(bool force) {
    // The timer runs before the states are read, so a restart that falls due now can have its
    // stopped server launched again within this same poll.
    RestartTimerTick();
    if (fNeedRestartService && options_.clock() - restartStarted_ > kRestartCycleTimeout) {
        // The cycle never saw the server come back: show the states as they are.
        fNeedRestartService = false;
        // With the restart flag down and force set, the branches below write the labels and log
        // lines that the restart had held back, even where the remembered flags already match.
        force = true;
    }

    const TServiceState server = control_.State(kServer);
    if (server == ssRunning) {
        // fIsServerActive holds the state as last handled. An unforced poll that finds the server
        // still running does nothing here, so one start is logged once.
        if (force || !ind_.fIsServerActive) {
            ind_.fIsServerActive = true;
            // A server that starts reports the gateway once, and another console may
            // read that report: unknown until this one reads one.
            ind_.fIsSMSGatewayActive = false;
            ind_.gatewayKnown = false;
            ind_.ShowGatewayStatus(true, false);
            // The label was left alone when the server went down for the restart, so coming back
            // needs no new label and no log line.
            if (fNeedRestartService) {
                fNeedRestartService = false;  // the periodic restart is complete
            } else {
                ind_.serverLabel = _("Server: Active");
                Log("Server started");
            }
        }
    } else if (StoppedOrPaused(server) && (force || ind_.fIsServerActive)) {
        ind_.fIsServerActive = false;
        // fIsServerActive has just been cleared, so unforced polls launch the server once per
        // restart. If it stays down, kRestartCycleTimeout brings the labels back to the real
        // states.
        if (fNeedRestartService) {
            LaunchServerService();
        } else {
            ind_.serverLabel = _("Server: Stopped");
            ind_.ShowGatewayStatus(false, ind_.fIsSMSGatewayActive);
            Log("Server stopped");
        }
    }

    const TServiceState modem = control_.State(kModem);
    if (modem == ssRunning) {
        if (force || !ind_.fIsModemgateActive) {
            ind_.fIsModemgateActive = true;
            ind_.modemLabel = _("Modem service: Active");
            Log("Modem service started");
        }
    } else if (StoppedOrPaused(modem) && (force || ind_.fIsModemgateActive)) {
        ind_.fIsModemgateActive = false;
        // In a restart the modem service is launched whatever startModemWithServer says, because
        // what counts here is that it was active until now, or that the poll was forced.
        if (fNeedRestartService) {
            LaunchModemService();
        } else {
            ind_.modemLabel = _("Modem service: Stopped");
            Log("Modem service stopped");
        }
    }
    // Passes the remembered flags and not the fresh states, so a service in a pending state keeps
    // the actions it had.
    UpdateServiceActions(ind_.fIsServerActive, ind_.fIsModemgateActive);
}

void ServiceMonitor::UpdateServiceActions(bool server, bool modem) {
    actions_.startServer = !server;
    actions_.stopServer = server;
    actions_.startModem = !modem;
    actions_.stopModem = modem;
    // Exit waits for the services to be stopped first, unless this user cannot stop them.
    auto holdsExit = [this](bool running, const std::string& name) {
        // MayStop is asked last, so it is called only for a running service whose stop has not
        // been refused already.
        return running && !stopRefused_.count(name) && control_.MayStop(name);
    };
    actions_.exit = !holdsExit(server, kServer) && !holdsExit(modem, kModem);
    if (server && !timerOn_) {
        // Switching the timer on while it is on keeps its countdown.
        timerOn_ = true;
        // The first restart comes a full interval after the server was seen running: 36,000,000 ms
        // are ten hours.
        timerDue_ = options_.clock() + kRestartInterval;
    } else if (!server) {
        // A server seen stopped switches the timer off, during a restart too, so the ten hours
        // count anew once it runs again.
        timerOn_ = false;
    }
}

bool ServiceMonitor::RestartTimerTick() {
    if (!timerOn_ || options_.clock() < timerDue_) return false;
    // The interval is added to the due time and not to the present, so a late poll does not shift
    // the schedule: a restart due at hour 10 and skipped at hour 10.5 is next due at hour 20.
    // Doing it before the checks keeps a skipped or refused restart from being tried again at the
    // next poll.
    timerDue_ += kRestartInterval;
    // A user who may not stop the services would only be told every ten hours that
    // the stop was refused: the restart is left to those who may.
    if (!control_.MayStop(kServer) || stopRefused_.count(kServer)) {
        if (!restartSkipLogged_)
            ProgramLogMessage("The periodic restart of the services is skipped: this user may not stop them", llInfo);
        restartSkipLogged_ = true;
        return false;
    }
    // Must be set by the time a poll sees the server stopped, or that poll would announce a stop
    // instead of launching the server.
    fNeedRestartService = true;
    restartStarted_ = options_.clock();
    // Nobody asked for this restart: a refused stop goes to the log, not into a box.
    if (!control_.Stop(kServer)) {
        ProgramLogMessage(text::Format("Cannot stop the service \"%s\" for the periodic restart.", kServer.c_str()),
                          llError);
        // A refusal is remembered only if the service still runs. A stop that failed on a service
        // already down says nothing about what this user may do.
        if (control_.State(kServer) == ssRunning) stopRefused_.insert(kServer);
        fNeedRestartService = false;
        return false;
    }
    stopRefused_.erase(kServer);
    ind_.fIsSMSGatewayActive = false;
    const TServiceState modem = control_.State(kModem);
    // A paused modem service is stopped as well. If its stop fails, that is only logged: the
    // server is already down, so the restart goes on and the result is true.
    if ((modem == ssRunning || modem == ssPaused) && !control_.Stop(kModem))
        ProgramLogMessage(text::Format("Cannot stop the service \"%s\" for the periodic restart.", kModem.c_str()),
                          llError);
    return true;
}

// Acts by the present state: a paused service is resumed, a running one is left alone, and any
// other state leads to a start. The executable is looked for first, so that a missing one gets its
// own message and not the one for a refused request.
void ServiceMonitor::LaunchServerService() {
    const TServiceState s = control_.State(kServer);
    if (s == ssPaused) {
        if (!control_.Resume(kServer)) ReportRefusal(Request::Resume, kServer);
    } else if (s != ssRunning) {
        if (options_.fileExists(options_.applicationPath + "relaygate")) {
            if (!control_.Start(kServer)) ReportRefusal(Request::Start, kServer);
        } else {
            Warn("TalvoSMS Service", "TalvoSMS Service cannot be found. Please reinstall software");
        }
    }
}

void ServiceMonitor::LaunchModemService() {
    const TServiceState s = control_.State(kModem);
    if (s == ssPaused) {
        if (!control_.Resume(kModem)) ReportRefusal(Request::Resume, kModem);
    } else if (s != ssRunning) {
        if (options_.fileExists(options_.applicationPath + "modemgate")) {
            if (!control_.Start(kModem)) ReportRefusal(Request::Start, kModem);
        } else {
            Warn("TalvoSMS Service", "TalvoSMS modem service cannot be found. Please reinstall software");
        }
    }
}

void ServiceMonitor::LaunchServices() {
    LaunchServerService();
    // The option is a callable asked at each launch and halt, so a setting changed in between
    // takes effect without a new monitor.
    if (options_.startModemWithServer()) LaunchModemService();
}

void ServiceMonitor::HaltService(const std::string& name) {
    if (control_.Stop(name)) {
        // A stop that works withdraws an earlier refusal, so Exit waits for this service again
        // when it next runs.
        stopRefused_.erase(name);
        return;
    }
    ReportRefusal(Request::Stop, name);
    // Refused while it runs: this user cannot stop it, and Exit need not wait for it.
    if (control_.State(name) == ssRunning) stopRefused_.insert(name);
}

void ServiceMonitor::HaltServerService() {
    HaltService(kServer);
    ind_.fIsSMSGatewayActive = false;
}

void ServiceMonitor::HaltModemService() { HaltService(kModem); }

void ServiceMonitor::HaltServices() {
    HaltServerService();
    if (options_.startModemWithServer()) HaltModemService();
}

void ServiceMonitor::EndRestartCycle() { fNeedRestartService = false; }

// Without a database neither the refresh timer nor the services are started, but a periodic
// restart under way is ended all the same.
void ServiceMonitor::StartServer(bool databaseReachable) {
    EndRestartCycle();
    if (!databaseReachable) {
        Warn("Database", "Cannot connect to DB. Please restart server");
        return;
    }
    if (events_.startRefreshTimer) events_.startRefreshTimer();
    LaunchServices();
}

void ServiceMonitor::StopServer() {
    EndRestartCycle();
    HaltServices();
}

void ServiceMonitor::StartModemService() {
    EndRestartCycle();
    LaunchModemService();
}

void ServiceMonitor::StopModemService() {
    EndRestartCycle();
    HaltModemService();
}

// Only chooses the prompt: the caller shows it and carries out the action on Yes. The texts are
// returned untranslated.
WatchdogPrompt PromptForWatchdog(TServiceState state) {
    WatchdogPrompt p;
    switch (state) {
        case ssStopped:
            p = {WatchdogPrompt::Question, WatchdogPrompt::Start, "Watchdog service is stopped. Start now?"};
            break;
        case ssRunning:
            p = {WatchdogPrompt::Question, WatchdogPrompt::Stop, "Watchdog service is running. Stop now?"};
            break;
        case ssPaused:
            p = {WatchdogPrompt::Question, WatchdogPrompt::Resume, "Watchdog service is paused. Resume now?"};
            break;
        case ssStartPending:
        case ssStopPending:
        case ssContinuePending:
        case ssPausePending:
            // While a change is under way there is nothing to offer, so the action is None and the
            // user is only told to wait.
            p = {WatchdogPrompt::Information, WatchdogPrompt::None, "Watchdog service is in Pending state. Please wait."};
            break;
        // A state not listed above ends here and is reported as a service that cannot be found.
        default:
            p = {WatchdogPrompt::Error, WatchdogPrompt::None, "Watchdog service cannot be found. Please reinstall software."};
            break;
    }
    return p;
}

}  // namespace talvo::console
