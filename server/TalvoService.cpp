#include "server/TalvoService.h"

#include <future>
#include <string_view>
#include <thread>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/ServiceHost.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo {

std::recursive_mutex gCriticalSectionAdminNotifyEmail;

namespace {

using namespace std::chrono_literals;
using text::Format;

std::string ClassOf(const std::exception& e) { return ExceptionClassName(e); }

void SleepMs(uint32_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---------------------------------------------------------------------------

void TServerDBConnection::LogError(const std::string& text) {
    FBConnection::LogError(text);
    fLastError = text;
}

class tTalvoService::THostFrame : public IServiceFrame {
public:
    explicit THostFrame(ServiceHost& host) : host_(host) {}
    TServiceState Status() const override { return host_.Status(); }
    bool Terminated() const override { return host_.Terminated(); }

private:
    ServiceHost& host_;
};

tTalvoService::tTalvoService(EventLoop& mainLoop)
    : UtmrOperateQueue(mainLoop, cOperateQueueInterval, [this] { UtmrOperateQueueTimer(); }),
      UtmrReadMail(mainLoop, cFirstTickInterval, [this] { UtmrReadMailTimer(); }),
      fLoop(mainLoop) {}

tTalvoService::~tTalvoService() {
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
    std::lock_guard<std::recursive_mutex> g(fDBLock);
    fDBConnection.reset();
}

std::string tTalvoService::FindApplicationPath() {
    std::string dir = text::Trim(TUtils::ReadRegKey("AppDir"));
    // An installation that could not register itself runs from its own folder.
    if (dir.empty()) dir = paths::ExtractFilePath(paths::ExecutablePath());
    return paths::IncludeTrailingPathDelimiter(dir);
}

void tTalvoService::AttachTo(ServiceHost& host) {
    fOwnFrame = std::make_unique<THostFrame>(host);
    fFrame = fOwnFrame.get();
    host.OnStart = [this](bool& started) { servicestart(started); };
    host.OnStop = [this](bool& stopped) { servicestop(stopped); };
    host.OnPause = [this](bool& paused) { ServicePause(paused); };
    host.OnContinue = [this](bool& continued) { ServiceContinue(continued); };
    host.OnExecute = [this, &host] { ServiceExecute(host); };
}

void tTalvoService::SetFrame(IServiceFrame* frame) {
    fOwnFrame.reset();
    fFrame = frame;
}

// ---------------------------------------------------------------- service events

void tTalvoService::servicestart(bool& started) {
    fFirstTimeCheck = true;
    try {
        fApplicationPath = FindApplicationPath();
        // Pass phrase and code page of the sealed settings come from the installation.
        TInstallation(fApplicationPath).Apply();
        InitProfiler(fApplicationPath);
        gLogLevel = Profile().Get_Server()->GetLogLevel();
        ProgramLogMessage(std::string(41, '-'), llInfo);
        ProgramLogMessage(Format("Version info: %s (Admin panel); %s (TalvoService).",
                                 TSystemUtils::GetFileVersion("talvodesk").c_str(),
                                 TSystemUtils::GetFileVersion("relaygate").c_str()),
                          llInfo);
        LoadTemplates();

        bool firebirdStarted = false;
        if (!TSystemUtils::IsServiceActive(TSystemUtils::cFirebirdServiceName)) {
            if (TSystemUtils::StartService(TSystemUtils::cFirebirdServiceName))
                firebirdStarted = true;
            else
                ProgramLogMessage(std::string("Unable to start FireBird server: ") + "cannot start service " +
                                      TSystemUtils::cFirebirdServiceName,
                                  llError);
        }
        if (firebirdStarted) SleepMs(fFirebirdStartWaitMs);
        SleepMs(fFirebirdSettleWaitMs);

        if (InitDB()) {
            ProgramLogMessage("Connect to DB established", llInfo);
            SendWatchByMeMessageToWatchdog();
        } else {
            ProgramLogMessage("Unable to connect to DB", llError);
            SendAdminNotification(_("Unable to connect to DB. Please restart server"), true, true);
        }
        fMailProviderConnected = ConnectToMailProvider();
        FindWorkingGateway(false);
        UtmrReadMail.SetInterval(cFirstTickInterval);
        fFirstTick = true;
        ProgramLogMessage("Service started", llInfo);
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("%s: %s", ClassOf(e).c_str(), e.what()), llError);
    }
    fLastAdminReportCheckTime = datetime::Now();
    // The first tick reports the provider as available again.
    fMailProviderConnected = false;
    UtmrReadMail.SetEnabled(true);
    started = true;
}

void tTalvoService::ServiceExecute(ServiceHost& host) {
    UtmrReadMail.SetEnabled(true);
    host.ProcessRequests(true);
    std::lock_guard<std::mutex> g(fTimerLock);
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
}

void tTalvoService::servicestop(bool& stopped) {
    try {
        ProgramLogMessage("Service stopping...", llInfo);
        // From here no tick starts; one that runs is waited for below.
        fLoop.SuspendTimers();
        StopAdminNotifyWorkers();
        {
            std::lock_guard<std::mutex> g(fTimerLock);
            UtmrReadMail.SetEnabled(false);
            UtmrOperateQueue.SetEnabled(false);
        }
        WaitForTick(UtmrReadMail, "while (UtmrReadMail.Tag = 1) do Sleep(50);");
        WaitForTick(UtmrOperateQueue, "while (UtmrOperateQueue.Tag = 1) do Sleep(50);");
        // The connection is freed only when the loop can no longer touch it.
        FinishLoop();
        stoporshutdown();
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("%s: %s", ClassOf(e).c_str(), e.what()), llError);
    }
    stopped = true;
}

void tTalvoService::WaitForTick(TTimer& timer, const char* debugLine) {
    ProgramLogMessage(debugLine, llDebug);
    if (fLoop.InLoopThread()) return;  // the tick cannot end while we wait on its own thread
    // Busy() covers the moment between the loop's decision to run the tick and the
    // tick setting its flag.
    while (timer.Tag.load() == 1 || timer.Busy()) std::this_thread::sleep_for(50ms);
}

void tTalvoService::FinishLoop() {
    if (fLoop.InLoopThread()) {
        fLoop.Stop();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    fLoop.Post([this, done] {
        fLoop.Stop();
        done->set_value();
    });
    if (finished.wait_for(fLoopFinishTimeout) != std::future_status::ready)
        ProgramLogMessage("Service stopping: the main loop did not finish its work in time", llError);
}

void tTalvoService::stoporshutdown() {
    {
        std::lock_guard<std::recursive_mutex> g(fDBLock);
        if (fDBConnection && fDBConnection->ConnectToDB()) RemoveWatchByMeMessageToWatchdog();
        if (fDBConnection) {
            fDBConnection->Disconnect();
            fDBConnection.reset();
        }
    }
    try {
        CloseSession();
    } catch (...) {
    }
    ProgramLogMessage("Service stopped", llInfo);
}

void tTalvoService::ServicePause(bool& paused) {
    ProgramLogMessage("Service paused", llInfo);
    paused = true;
    // A running tick is not waited for: it sees the pause at its next check.
    std::lock_guard<std::mutex> g(fTimerLock);
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
}

void tTalvoService::ServiceContinue(bool& continued) {
    // The settings are replaced on the loop's thread, where the ticks read them.
    fLoop.Post([this] { ContinueOnLoop(); });
    continued = true;
}

void tTalvoService::ContinueOnLoop() {
    try {
        InitProfiler(fApplicationPath);
        ProgramLogMessage("Service restarted", llInfo);
        std::lock_guard<std::mutex> g(fTimerLock);
        UtmrReadMail.SetInterval(cFirstTickInterval);
        fFirstTick = true;
        // A pause or stop that came after this continue keeps the timer off.
        if (!CheckIfServicePauseOrStop()) UtmrReadMail.SetEnabled(true);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot restart service: ") + e.what(), llError);
    }
}

// ---------------------------------------------------------------- settings and database

IXMLProfileType& tTalvoService::Profile() {
    if (!fProfiler) throw ENoSettingsProfile("The settings profile is not loaded");
    return *fProfiler;
}

void tTalvoService::InitProfiler(const std::string& directory) {
    const std::string fileName = paths::IncludeTrailingPathDelimiter(directory) + "settings.xml";
    if (paths::FileExists(fileName)) {
        try {
            fProfiler = Loadprofile(fileName);
        } catch (const std::exception& e) {
            fProfiler.reset();
            ProgramLogMessage(std::string("Cannot load profile: ") + e.what(), llError);
        }
    } else {
        fProfiler = Newprofile();
        fProfiler->SetDefault();
        try {
            fProfiler->SaveProfile(fileName);
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("Cannot save profile: ") + e.what(), llError);
        }
    }
    std::string language = Profile().Get_Server()->Get_Default_language();
    if (language.empty()) language = "English";
    i18n::UseLanguage(paths::IncludeTrailingPathDelimiter(directory) + "locale", language);
    Profile().Set_Path(fileName);
}

void tTalvoService::LoadTemplates() {
    fTemplateProvider = std::make_unique<TTemplateProvider>();
    // A missing file leaves the built-in defaults; a broken one is worth a line.
    if (!fTemplateProvider->LoadFromXmlFile(fApplicationPath + "Templates/DeliveryTemplates.xml", tltAll, false) &&
        !fTemplateProvider->LastError().empty())
        ProgramLogMessage("Cannot load templates: " + fTemplateProvider->LastError(), llError);
}

bool tTalvoService::InitDB() {
    if (!TSystemUtils::IsServiceActive(TSystemUtils::cFirebirdServiceName)) {
        if (!TSystemUtils::StartService(TSystemUtils::cFirebirdServiceName)) {
            const std::string reason = std::string("cannot start service ") + TSystemUtils::cFirebirdServiceName;
            ProgramLogMessage("Unable to start FireBird server: " + reason, llError);
            SendAdminNotification(Format("%s: %s", _("Unable to start FireBird server").c_str(), reason.c_str()),
                                  true, true);
            return false;
        }
    }
    std::lock_guard<std::recursive_mutex> g(fDBLock);
    fDBConnection = std::make_unique<TServerDBConnection>(fApplicationPath);
    if (fDBConnection->ConnectToDB()) return true;
    std::string firstError = fDBConnection->LastError();
    // The connection's own line already says what failed; keep only the reason.
    static constexpr std::string_view kPrefix = "Unable to connect to DB. ";
    if (firstError.rfind(kPrefix, 0) == 0) firstError.erase(0, kPrefix.size());
    if (fDBConnection->ConnectToDB()) return true;
    ProgramLogMessage("Unable to connect to DB: " + firstError, llError);
    return false;
}

// ---------------------------------------------------------------- messages

void tTalvoService::WriteToLog(const std::string& text, bool toPanel, bool toLog) {
    std::lock_guard<std::recursive_mutex> g(fDBLock);
    try {
        if (toPanel) {
            if (text == fLastMessageToLog && text.find('@') == std::string::npos) return;
            fLastMessageToLog = text;
        }
        if (toLog) ProgramLogMessage(text, llInfo);
        // The connection logs a failed insert itself; the message is then lost.
        if (fDBConnection && fDBConnection->IsConnected())
            fDBConnection->SendMessageToAdminPanel(text, toPanel ? 1 : 0);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("WriteToLog: unhandled error: ") + e.what(), llError);
    }
}

bool tTalvoService::CheckIfServicePauseOrStop() {
    bool result = false;
    if (fFrame) {
        switch (fFrame->Status()) {
        case ssStopped:
        case ssStopPending:
        case ssPausePending:
        case ssPaused: result = true; break;
        default: result = fFrame->Terminated(); break;
        }
    }
    if (result) ProgramLogMessage("CheckIfServicePauseOrStop: True", llDebug);
    return result;
}

void tTalvoService::SendAdminNotification(const std::string&, bool, bool) {}

void tTalvoService::CloseSession() {}

// ---------------------------------------------------------------- ticks

void tTalvoService::EnableOperateQueueTimer() {
    std::lock_guard<std::mutex> g(fTimerLock);
    if (!CheckIfServicePauseOrStop()) UtmrOperateQueue.SetEnabled(true);
}

void tTalvoService::UtmrReadMailTimer() {
    ProgramLogMessage("******************", llDebug);
    ProgramLogMessage("ReadMailTimer Tick", llDebug);
    if (CheckIfServicePauseOrStop()) return;
    UtmrReadMail.SetEnabled(false);
    UtmrReadMail.Tag = 1;
    try {
        if (PrepareForMailScanning()) ProcessNewMails();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("UtmrReadMailTimer: unhandled error: ") + e.what(), llError);
        SendRestartMeMessageToWatchdog();
    } catch (...) {
        ProgramLogMessage("UtmrReadMailTimer: unhandled error: unknown error", llError);
        SendRestartMeMessageToWatchdog();
    }
    {
        std::lock_guard<std::mutex> g(fTimerLock);
        UtmrReadMail.SetEnabled(!CheckIfServicePauseOrStop());
    }
    UtmrReadMail.Tag = 0;
}

bool tTalvoService::PrepareForMailScanning() {
    auto debug = [](const char* step) { ProgramLogMessage(std::string("PrepareForMailScanning: ") + step, llDebug); };
    try {
        // 1. A lost database is connected anew before anything else.
        if (CheckIfServicePauseOrStop()) return false;
        try {
            if (!fDBConnection || !fDBConnection->IsConnected()) {
                if (!InitDB()) {
                    SendAdminNotification(_("Unable to connect to DB"), true, true);
                    return false;
                }
            }
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("DB is not connected. Cannot reconnect to DB: ") + e.what(), llError);
            SendAdminNotification(_("Unable to connect to DB"), true, true);
            return false;
        }

        // 2. The watchdog's question.
        if (CheckIfServicePauseOrStop()) return false;
        CheckAreYouAliveMessagesFromWatchdog();

        // 3. (COM needs no set-up here.)
        // 4. The first tick after a start or continue sets the real interval.
        if (CheckIfServicePauseOrStop()) return false;
        if (fFirstTick) {
            const int32_t seconds = Profile().Get_Server()->Get_Scanner_Time();
            UtmrReadMail.SetInterval(static_cast<uint32_t>(seconds) * 1000u);
            fFirstTick = false;
            debug("FindWorkingGateway");
            FindWorkingGateway(true);
        }

        // 5.
        if (CheckIfServicePauseOrStop()) return false;
        debug("ConnectToMailProvider");
        fMailProviderConnected = ConnectToMailProvider();

        // 6. and 7.
        if (CheckIfServicePauseOrStop()) return false;
        const bool gatewayUsable = CheckGatewayAccessible();
        if (CheckIfServicePauseOrStop()) return false;
        if (!gatewayUsable) {
            debug("FindWorkingGateway");
            FindWorkingGateway(true);
        }

        // 8.
        if (CheckIfServicePauseOrStop()) return false;
        fFirstTimeCheck = false;

        // 9. to 11.
        if (CheckIfServicePauseOrStop()) return false;
        debug("OperateDeliveryReports");
        OperateDeliveryReports();
        if (CheckIfServicePauseOrStop()) return false;
        debug("OperateIncomingSMSes");
        OperateIncomingSMSes();
        if (CheckIfServicePauseOrStop()) return false;
        debug("OperateUnSentIncomingSMSes");
        OperateUnSentIncomingSMSes();

        // 12.
        if (CheckIfServicePauseOrStop()) return false;
        EnableOperateQueueTimer();

        // 13. and 14.
        if (CheckIfServicePauseOrStop()) return false;
        debug("OperatePeriodicAdminReports");
        OperatePeriodicAdminReports();
        if (CheckIfServicePauseOrStop()) return false;
        debug("OperateCommands");
        OperateCommands();

        // 15. Only with a connected mail provider.
        if (CheckIfServicePauseOrStop()) return false;
        if (!fMailProviderConnected) return false;
        debug("OperateExpiredStatuses");
        OperateExpiredStatuses();
        if (ResponseQueueCount() > 0) {
            debug("OperateResponseQueue");
            OperateResponseQueue();
        }
        return true;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("PrepareForMailScanning: unhandled error: ") + e.what(), llError);
        SendRestartMeMessageToWatchdog();
        return false;
    }
}

void tTalvoService::UtmrOperateQueueTimer() {
    // Only the read-mail tick switches this timer on.
    UtmrOperateQueue.SetEnabled(false);
    int idle = 0;
    if (!UtmrOperateQueue.Tag.compare_exchange_strong(idle, 1)) return;
    try {
        OperateSendQueue();
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("Send queue error occurred. %s: %s", ClassOf(e).c_str(), e.what()), llError);
        SendAdminNotification(Format("%s. %s: %s", _("Send queue error occurred").c_str(), ClassOf(e).c_str(), e.what()),
                              true, false);
    }
    UtmrOperateQueue.Tag = 0;
}

// ---------------------------------------------------------------- seams of other features

bool tTalvoService::ConnectToMailProvider() {
    std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
    CloseSession();
    return false;
}

void tTalvoService::FindWorkingGateway(bool) {}

bool tTalvoService::CheckGatewayAccessible() { return false; }


}  // namespace talvo
