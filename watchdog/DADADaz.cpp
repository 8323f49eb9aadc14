#include "watchdog/DADADaz.h"

#include <chrono>
#include <set>
#include <thread>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/ServiceHost.h"
#include "core/SystemUtils.h"
#include "core/Text.h"

namespace talvo::watchdog {

namespace {

using text::Format;

bool IsWatchedParty(TWDMessageSenderReceiver party) {
    return party == wdmsrRelaygate || party == wdmsrModemService;
}

void Log(const char* operation, const char* word, TLogLevel level) {
    ProgramLogMessage(Format("%s. %s", operation, word), level);
}

void Log(const char* operation, const char* phrase, const std::string& name, TLogLevel level) {
    ProgramLogMessage(Format("%s. %s %s", operation, phrase, name.c_str()), level);
}

}  // namespace

TDADADaz::TDADADaz(EventLoop& mainLoop, const std::string& appDir)
    : UtmrMain(mainLoop, TSettings::cDefaultCheckInterval * 60000u, [this] { UtmrMainTimer(); }),
      fLoop(mainLoop),
      fApplicationPath(paths::IncludeTrailingPathDelimiter(appDir)) {}

TDADADaz::~TDADADaz() {
    UtmrMain.SetEnabled(false);
    fFBConnection.reset();
}

void TDADADaz::AttachTo(ServiceHost& host) {
    host.OnStart = [this](bool& started) { ServiceStart(started); };
    host.OnStop = [this](bool& stopped) { ServiceStop(stopped); };
    host.OnShutdown = [this] { ServiceShutdown(); };
}

std::string TDADADaz::GetServiceName(TWDMessageSenderReceiver party) {
    switch (party) {
    case wdmsrWatchdog: return TSystemUtils::cTalvoWDServiceName;
    case wdmsrRelaygate: return TSystemUtils::cTalvoRelaygateName;
    case wdmsrModemService: return TSystemUtils::cTalvoModemgateName;
    default: return "Undefined";
    }
}

std::string TDADADaz::GetServiceExeName(TWDMessageSenderReceiver party) {
    switch (party) {
    case wdmsrWatchdog: return "watchgate";
    case wdmsrRelaygate: return "relaygate";
    case wdmsrModemService: return "modemgate";
    default: return "Undefined";
    }
}

// ---------------------------------------------------------------- service events

void TDADADaz::ServiceStart(bool& started) {
    fSettings = std::make_unique<TSettings>(fApplicationPath + cSettingsFileName);
    gLogLevel = fSettings->LogLevel();
    int32_t interval = fSettings->CheckInterval();
    // 0 would never tick, and more than the maximum overflows the timer.
    if (interval < 1 || interval > cMaxCheckInterval) {
        ProgramLogMessage(Format("CheckInterval %d is outside 1..%d minutes; the default %d is used", interval,
                                 cMaxCheckInterval, TSettings::cDefaultCheckInterval),
                          llError);
        interval = TSettings::cDefaultCheckInterval;
    }
    UtmrMain.SetInterval(static_cast<uint32_t>(interval) * 60000u);
    fServiceStartingTimeout = fSettings->ServiceStartingTimeout();
    fServiceStoppingTimeout = fSettings->ServiceStoppingTimeout();
    fAreYouAliveTimeout = fSettings->AreYouAliveTimeout();

    const std::string exe = paths::ExecutablePath();
    ProgramLogMessage(std::string(38, '-'), llInfo);
    ProgramLogMessage(Format("Version info: %s (%s)", TSystemUtils::GetFileVersion(exe).c_str(),
                             paths::ExtractFileName(exe).c_str()),
                      llInfo);
    ProgramLogMessage("Service started", llInfo);
    started = true;
    UtmrMain.SetEnabled(true);
}

void TDADADaz::ServiceStop(bool& stopped) {
    ProgramLogMessage("Service stopped", llInfo);
    EndTicks();
    stopped = true;
}

void TDADADaz::ServiceShutdown() {
    // The system goes down without a stop: the tick and the connection end here too.
    EndTicks();
    fSettings.reset();
}

void TDADADaz::EndTicks() {
    fLoop.SuspendTimers();
    UtmrMain.SetEnabled(false);
    if (!fLoop.InLoopThread())
        while (UtmrMain.Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A tick that ended meanwhile switched the timer on again.
    UtmrMain.SetEnabled(false);
    if (fFBConnection) {
        fFBConnection->Disconnect();
        fFBConnection.reset();
    }
}

// ---------------------------------------------------------------- the tick

void TDADADaz::UtmrMainTimer() {
    UtmrMain.SetEnabled(false);
    try {
        ProgramLogMessage("Start iteration...", llDebug);
        ProgramLogMessage("Connecting to Firebird database...", llDebug);
        if (!ConnectToDatabase()) {
            ProgramLogMessage("Firebird database is not connected.", llError);
        } else {
            ProgramLogMessage("Firebird database is connected.", llDebug);
            CheckStartingServices();
            CheckStoppingServices();
            CheckRestartMeMessages();
            CheckAreYouAliveMessages();
            SendAreYouAliveMessages();
            CheckWatchByMeMessages();
        }
    } catch (const std::exception& e) {
        LogException("UtmrMainTimer", e);
    }
    UtmrMain.SetEnabled(true);
}

bool TDADADaz::IsTimeoutExpired(int32_t limitMinutes, TDateTime messageTime) const {
    // Both instants in UTC: a change of summer time must not age every message by an hour.
    const auto age = datetime::ClockNow() - datetime::ToTimePoint(messageTime);
    const double minutes = std::chrono::duration<double, std::ratio<60>>(age).count();
    return minutes >= limitMinutes;
}

bool TDADADaz::StartFirebirdService() {
    const char* name = TSystemUtils::cFirebirdServiceName;
    if (TSystemUtils::IsServiceActive(name)) return true;
    if (!TSystemUtils::StartService(name)) {
        ProgramLogMessage(std::string("Unable to start FireBird server: cannot start service ") + name, llError);
        return false;
    }
    if (fFirebirdStartWaitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fFirebirdStartWaitMs));
    return TSystemUtils::IsServiceActive(name);
}

bool TDADADaz::ConnectToDatabase() {
    if (!StartFirebirdService()) return false;
    if (fFBConnection) {
        fFBConnection->Disconnect();
        fFBConnection.reset();
    }
    fFBConnection = std::make_unique<TWDFBConnection>(fApplicationPath);
    return fFBConnection->ConnectToDB();
}

void TDADADaz::LogException(const char* operation, const std::exception& e) {
    ProgramLogMessage(Format("Exception in %s.%s. %s: %s", cClassName, operation, ExceptionClassName(e).c_str(),
                             e.what()),
                      llError);
}

template <class F>
void TDADADaz::RunCheck(const char* operation, F&& body) {
    Log(operation, "Starting...", llDebug);
    try {
        body();
    } catch (const std::exception& e) {
        LogException(operation, e);
    }
    Log(operation, "Finished", llDebug);
}

void TDADADaz::DoStartService(TWDMessageSenderReceiver party) {
    try {
        const std::string name = GetServiceName(party);
        Log("DoStartService", "Starting", name, llDebug);
        TSystemUtils::StartService(name);
        fFBConnection->AddWDMessage(wdmtWDogStartingService, wdmsrWatchdog, party, datetime::Now());
    } catch (const std::exception& e) {
        LogException("DoStartService", e);
    }
}

void TDADADaz::DoRestartService(TWDMessageSenderReceiver party) {
    try {
        const std::string name = GetServiceName(party);
        Log("DoRestartService", "Restarting", name, llDebug);
        TSystemUtils::StopService(name);
        fFBConnection->AddWDMessage(wdmtWDogStoppingServiceForRestart, wdmsrWatchdog, party, datetime::Now());
    } catch (const std::exception& e) {
        LogException("DoRestartService", e);
    }
}

void TDADADaz::KillProcess(const char* operation, TWDMessageSenderReceiver party) {
    const std::string exe = GetServiceExeName(party);
    if (!TSystemUtils::IsProcessExist(exe)) return;
    Log(operation, "Stopping process", GetServiceName(party), llDebug);
    TSystemUtils::StopProcess(exe);
}

// ---------------------------------------------------------------- the checks

void TDADADaz::CheckStartingServices() {
    static constexpr const char* op = "CheckStartingServices";
    RunCheck(op, [&] {
        for (const auto& m : fFBConnection->GetWDMessages(wdmtWDogStartingService, wdmsrUnknown, wdmsrUnknown)) {
            if (!IsWatchedParty(m->receiver)) continue;
            const std::string name = GetServiceName(m->receiver);
            if (TSystemUtils::IsServiceActive(name)) {
                Log(op, "Successful", name, llDebug);
                fFBConnection->RemoveWDMessage(m->id);
            } else if (IsTimeoutExpired(fServiceStartingTimeout, m->messageTime)) {
                Log(op, "Restarting hardly", name, llInfo);
                fFBConnection->RemoveWDMessage(m->id);
                KillProcess(op, m->receiver);
                DoStartService(m->receiver);
            }
        }
    });
}

void TDADADaz::CheckStoppingServices() {
    static constexpr const char* op = "CheckStoppingServices";
    RunCheck(op, [&] {
        for (const TWDMessageType type : {wdmtWDogStoppingService, wdmtWDogStoppingServiceForRestart}) {
            const bool restart = type == wdmtWDogStoppingServiceForRestart;
            for (const auto& m : fFBConnection->GetWDMessages(type, wdmsrUnknown, wdmsrUnknown)) {
                if (!IsWatchedParty(m->receiver)) continue;
                const std::string name = GetServiceName(m->receiver);
                if (TSystemUtils::IsServiceStopped(name)) {
                    Log(op, "Successful", name, llDebug);
                    fFBConnection->RemoveWDMessage(m->id);
                    if (restart) DoStartService(m->receiver);
                } else if (IsTimeoutExpired(fServiceStoppingTimeout, m->messageTime)) {
                    Log(op, "Stopping hardly", name, llInfo);
                    fFBConnection->RemoveWDMessage(m->id);
                    KillProcess(op, m->receiver);
                    if (restart) DoStartService(m->receiver);
                }
            }
        }
    });
}

void TDADADaz::CheckRestartMeMessages() {
    static constexpr const char* op = "CheckRestartMeMessages";
    RunCheck(op, [&] {
        for (const auto& m : fFBConnection->GetWDMessages(wdmtRestartMe, wdmsrUnknown, wdmsrUnknown)) {
            fFBConnection->RemoveWDMessage(m->id);
            if (!IsWatchedParty(m->sender)) continue;
            const std::string name = GetServiceName(m->sender);
            if (TSystemUtils::IsServiceActive(name)) {
                Log(op, "Restarting", name, llInfo);
                DoRestartService(m->sender);
            } else {
                Log(op, "Starting", name, llInfo);
                DoStartService(m->sender);
            }
        }
    });
}

void TDADADaz::CheckAreYouAliveMessages() {
    static constexpr const char* op = "CheckAreYouAliveMessages";
    RunCheck(op, [&] {
        WDMessageList questions = fFBConnection->GetWDMessages(wdmtAreYouAlive, wdmsrUnknown, wdmsrUnknown);
        // An answer that could not be read must not make a healthy service look silent.
        const auto answers = fFBConnection->ReadWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrUnknown);
        if (!answers) return;
        for (const auto& answer : *answers) {
            for (auto it = questions.begin(); it != questions.end();) {
                if ((*it)->receiver == answer->sender) {
                    fFBConnection->RemoveWDMessage((*it)->id);
                    it = questions.erase(it);
                } else {
                    ++it;
                }
            }
            fFBConnection->RemoveWDMessage(answer->id);
            Log(op, "Service answered successfully.", GetServiceName(answer->sender), llDebug);
        }
        if (questions.empty()) return;
        // Who still asks to be watched: a service without a watch-me row that is
        // stopped was stopped on purpose, and stays stopped.
        const auto watched = fFBConnection->ReadWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrWatchdog);
        if (!watched) return;
        std::set<TWDMessageSenderReceiver> watchedParties;
        for (const auto& w : *watched) watchedParties.insert(w->sender);
        for (const auto& q : questions) {
            if (!IsWatchedParty(q->receiver) || !IsTimeoutExpired(fAreYouAliveTimeout, q->messageTime)) continue;
            const std::string name = GetServiceName(q->receiver);
            if (!watchedParties.count(q->receiver) && TSystemUtils::IsServiceStopped(name)) {
                Log(op, "Service stopped on purpose, question removed for", name, llInfo);
                fFBConnection->RemoveWDMessage(q->id);
                continue;
            }
            Log(op, "Service down. Restarting", name, llInfo);
            fFBConnection->RemoveWDMessage(q->id);
            KillProcess(op, q->receiver);
            DoStartService(q->receiver);
        }
    });
}

void TDADADaz::SendAreYouAliveMessages() {
    static constexpr const char* op = "SendAreYouAliveMessages";
    RunCheck(op, [&] {
        // A question is added only when none is open: a failed read must not read as "none".
        const auto questions = fFBConnection->ReadWDMessages(wdmtAreYouAlive, wdmsrUnknown, wdmsrUnknown);
        if (!questions) return;
        std::set<TWDMessageSenderReceiver> asked;
        for (const auto& q : *questions) asked.insert(q->receiver);
        for (const auto& w : fFBConnection->GetWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrUnknown)) {
            if (asked.count(w->sender)) continue;
            const std::string name = GetServiceName(w->sender);
            if (!TSystemUtils::IsServiceActive(name)) continue;
            if (fFBConnection->AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, w->sender, datetime::Now())) {
                asked.insert(w->sender);
                Log(op, "Send message for", name, llDebug);
            }
        }
    });
}

void TDADADaz::CheckWatchByMeMessages() {
    static constexpr const char* op = "CheckWatchByMeMessages";
    RunCheck(op, [&] {
        for (const auto& w : fFBConnection->GetWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrUnknown)) {
            if (!IsWatchedParty(w->sender)) continue;
            const std::string name = GetServiceName(w->sender);
            if (TSystemUtils::IsServiceActive(name)) {
                Log(op, "Successful", name, llDebug);
                continue;
            }
            // While the watchdog itself starts or stops the service, the earlier checks are in charge.
            bool inHand = false;
            for (const TWDMessageType type :
                 {wdmtWDogStoppingService, wdmtWDogStartingService, wdmtWDogStoppingServiceForRestart}) {
                const auto pending = fFBConnection->ReadWDMessages(type, wdmsrUnknown, w->sender);
                // Unknown counts as in hand: better one tick late than a second start.
                if (!pending || !pending->empty()) inHand = true;
            }
            if (inHand) continue;
            Log(op, "Starting service ", name, llInfo);
            DoStartService(w->sender);
        }
    });
}

}  // namespace talvo::watchdog
