/*
 * Runs the life cycle and the periodic work of the SMS relay service: start, stop, pause, continue
 * and reload arrive from a service host, and two timers on one main loop do the work in ticks. The
 * read-mail tick restores the database, mail provider and gateway as needed, works through
 * numbered steps and arms the send-queue tick, which switches itself off again. fDBLock covers
 * replacing and freeing the connection and the panel lines, fTimerLock the switching of the
 * timers, and a global mutex the mail provider. Stopping has a fixed order: timers suspended,
 * running ticks waited for, the loop finished, then the connection and the mail session released.
 */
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
#include "mail/ImapProvider.h"

namespace talvo {

// Held while fMailProvider is closed, replaced or handed out, so MailProvider() on another thread
// waits until a reconnect has finished instead of getting a provider that is half set up.
RecursiveMutex gCriticalSectionAdminNotifyEmail;

namespace {

using namespace std::chrono_literals;
using text::Format;

std::string ClassOf(const std::exception& e) { return ExceptionClassName(e); }

void SleepMs(uint32_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---------------------------------------------------------------------------

void ServerDbConnection::LogError(const std::string& text) {
    // Quiet mode holds back the log line only. The text is still kept in fLastError, because
    // InitDB takes the reason for a failed connection from there even when it retries quietly.
    if (!fQuiet) FBConnection::LogError(text);
    fLastError = text;
}

// Adapts the real service host to the small interface the service asks for its status. It holds a
// plain reference, so the host must outlive it; AttachTo creates it and fOwnFrame owns it.
class tTalvoService::HostFrame : public ServiceFrame {
public:
    explicit HostFrame(ServiceHost& host) : host_(host) {}
    TServiceState Status() const override { return host_.Status(); }
    bool Terminated() const override { return host_.Terminated(); }

private:
    ServiceHost& host_;
};

// Both timer callbacks capture this, so the object must stay at its address while the loop can
// still fire them. The work begins in servicestart, which enables the read-mail timer.
tTalvoService::tTalvoService(EventLoop& mainLoop)
    : UtmrOperateQueue(mainLoop, cOperateQueueInterval, [this] { UtmrOperateQueueTimer(); }),
      UtmrReadMail(mainLoop, cFirstTickInterval, [this] { UtmrReadMailTimer(); }),
      fLoop(mainLoop),
      fAdminNotifier(std::make_unique<AdminNotifier>(*this)) {}

tTalvoService::~tTalvoService() {
    // The workers call back into the service: they end before any of it goes.
    fAdminNotifier->Stop();
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
    LockGuard<RecursiveMutex> g(fDBLock);
    fDBConnection.reset();
}

// The result ends in a path delimiter, and callers rely on it: LoadTemplates appends
// "Templates/..." directly. A registered "/opt/app" therefore comes back as "/opt/app/".
std::string tTalvoService::FindApplicationPath() {
    std::string dir = text::Trim(TUtils::ReadRegKey("AppDir"));
    // An installation that could not register itself runs from its own folder.
    if (dir.empty()) dir = paths::ExtractFilePath(paths::ExecutablePath());
    return paths::IncludeTrailingPathDelimiter(dir);
}

// The host keeps callbacks that capture this, and the execute callback also captures the host by
// reference, so both objects must live as long as the host can raise events.
void tTalvoService::AttachTo(ServiceHost& host) {
    fOwnFrame = std::make_unique<HostFrame>(host);
    fFrame = fOwnFrame.get();
    host.OnStart = [this](bool& started) { servicestart(started); };
    host.OnStop = [this](bool& stopped) { servicestop(stopped); };
    host.OnPause = [this](bool& paused) { ServicePause(paused); };
    host.OnContinue = [this](bool& continued) { ServiceContinue(continued); };
    host.OnReload = [this] { ServiceReload(); };
    host.OnExecute = [this, &host] { ServiceExecute(host); };
}

// The frame given here is not owned: the caller keeps it alive while the service may ask it. Null
// is allowed and makes CheckIfServicePauseOrStop answer false, as for a running service.
void tTalvoService::SetFrame(ServiceFrame* frame) {
    fOwnFrame.reset();
    fFrame = frame;
}

// ---------------------------------------------------------------- service events

void tTalvoService::servicestart(bool& started) {
    // While this is set, a provider failure is reported although fMailProviderConnected is still
    // false and there is no change to see. Step 8 of the first tick that gets that far clears it.
    fFirstTimeCheck = true;
    try {
        fApplicationPath = FindApplicationPath();
        // Pass phrase and code page of the sealed settings come from the installation.
        Installation(fApplicationPath).Apply();
        // Before anything that may wait for the database.
        fHeartbeat = std::make_unique<watchdog::Heartbeat>(
            watchdog::HeartbeatFile(fApplicationPath, TSystemUtils::cTalvoRelaygateName));
        CreateSteps();
        InitProfiler(fApplicationPath);
        gLogLevel = Profile().Get_Server()->GetLogLevel();
        // Set only once the profile could be read. If the start fails earlier, the flag stays
        // false and CatchUpSkippedStart applies the level later.
        fLogLevelApplied = true;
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
        // The two waits add up when this start had to bring the database server up; when it was
        // already running, only the settle wait applies.
        if (firebirdStarted) SleepMs(fFirebirdStartWaitMs);
        SleepMs(fFirebirdSettleWaitMs);

        if (InitDB()) {
            ProgramLogMessage("Connect to DB established", llInfo);
            // A false result is kept, so CatchUpSkippedStart tries the message again on a later
            // tick once the database is connected.
            fWatchMeSent = SendWatchByMeMessageToWatchdog();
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
        // A failed start does not keep the service from running: control goes on, the timer is
        // enabled and started becomes true. The ticks then reconnect the database, and
        // CatchUpSkippedStart makes up for the log level, the templates and the watchdog message.
        ProgramLogMessage(Format("%s: %s", ClassOf(e).c_str(), e.what()), llError);
    }
    FlushPanelMessages();  // what the start found is shown before the first tick
    if (fAdminCommands) fAdminCommands->Start();
    // The first tick reports the provider as available again.
    fMailProviderConnected = false;
    UtmrReadMail.SetEnabled(true);
    started = true;
}

void tTalvoService::ServiceExecute(ServiceHost& host) {
    UtmrReadMail.SetEnabled(true);
    host.ProcessRequests(true);
    // The end of a read-mail tick sets its timer under this same lock. Either it has done so
    // already and the timer is switched off here, or it comes later and asks the service status
    // first.
    LockGuard<Mutex> g(fTimerLock);
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
}

// The order of the steps matters, because each one removes a user of what the next one frees. The
// heartbeat is reset and stopped is set outside the try block, so an exception on the way still
// lets the stop complete.
void tTalvoService::servicestop(bool& stopped) {
    try {
        ProgramLogMessage("Service stopping...", llInfo);
        // From here no tick starts; one that runs is waited for below.
        fLoop.SuspendTimers();
        StopAdminNotifyWorkers();
        {
            LockGuard<Mutex> g(fTimerLock);
            UtmrReadMail.SetEnabled(false);
            UtmrOperateQueue.SetEnabled(false);
        }
        // The timer lock is released before this wait. A read-mail tick needs that lock at its end
        // before it clears its Tag, so waiting with the lock held would never finish.
        WaitForTick(UtmrReadMail, "while (UtmrReadMail.Tag = 1) do Sleep(50);");
        WaitForTick(UtmrOperateQueue, "while (UtmrOperateQueue.Tag = 1) do Sleep(50);");
        // The connection is freed only when the loop can no longer touch it.
        FinishLoop();
        stoporshutdown();
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("%s: %s", ClassOf(e).c_str(), e.what()), llError);
    }
    fHeartbeat.reset();
    stopped = true;
}

// Returns when the timer's tick has ended. The text passed in is only written to the debug log and
// has no effect on the wait.
void tTalvoService::WaitForTick(TTimer& timer, const char* debugLine) {
    ProgramLogMessage(debugLine, llDebug);
    if (fLoop.InLoopThread()) return;  // the tick cannot end while we wait on its own thread
    // Busy() covers the moment between the loop's decision to run the tick and the
    // tick setting its flag.
    while (timer.Tag.load() == 1 || timer.Busy()) std::this_thread::sleep_for(50ms);
}

// Stops the loop from inside its own thread, so no callback is cut off in the middle. Called from
// the loop's thread it stops it directly, because waiting there for a posted task would block the
// thread that has to run it.
void tTalvoService::FinishLoop() {
    if (fLoop.InLoopThread()) {
        fLoop.Stop();
        return;
    }
    // The promise is shared with the posted task, so it still exists if the task runs after the
    // wait below has given up and this function has returned.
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
        LockGuard<RecursiveMutex> g(fDBLock);
        // The watchdog message lives in the database, so it has to be removed before the
        // disconnect. ConnectToDB comes first for that reason; without a connection the removal is
        // skipped and the shutdown goes on.
        if (fDBConnection && fDBConnection->ConnectToDB()) RemoveWatchByMeMessageToWatchdog();
        if (fDBConnection) {
            fDBConnection->Disconnect();
            fDBConnection.reset();
        }
    }
    try {
        // Runs after fDBLock has been released, so this function does not hold the database lock
        // while it takes the mail provider's. An error while closing must not keep the stop from
        // completing.
        CloseSession();
    } catch (...) {
    }
    ProgramLogMessage("Service stopped", llInfo);
}

void tTalvoService::ServicePause(bool& paused) {
    ProgramLogMessage("Service paused", llInfo);
    paused = true;
    // A running tick is not waited for: it sees the pause at its next check.
    LockGuard<Mutex> g(fTimerLock);
    // The read-mail tick sets its timer at its end under the same lock, by a check that counts
    // ssPausePending as well as ssPaused, so it does not undo the pause.
    UtmrReadMail.SetEnabled(false);
    UtmrOperateQueue.SetEnabled(false);
}

void tTalvoService::ServiceContinue(bool& continued) {
    // The settings are replaced on the loop's thread, where the ticks read them.
    fLoop.Post([this] { ContinueOnLoop(); });
    // Reported before the posted work has run. If the settings then cannot be applied, the failure
    // shows in the log, not in this result.
    continued = true;
}

void tTalvoService::ServiceReload() {
    fLoop.Post([this] { ReloadOnLoop(); });
}

// A running service takes the same path as a continue, which also brings the next tick forward and
// makes it a first tick. In other states the timers are left alone, so a reload does not end a
// pause.
void tTalvoService::ReloadOnLoop() {
    ProgramLogMessage("SIGHUP: the settings are read again", llInfo);
    if (fFrame && fFrame->Status() == ssRunning && !fFrame->Terminated()) {
        ContinueOnLoop();
        return;
    }
    // Paused (or stopping): the settings are read now, the timers wait for continue.
    try {
        InitProfiler(fApplicationPath);
        CatchUpSkippedStart();
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot restart service: ") + e.what(), llError);
    }
}

// Setting fFirstTick again makes the next tick read the scanner time from the new settings and
// search for a gateway anew, so changes to either take effect. If an exception ends the work
// early, the timers stay as they were.
void tTalvoService::ContinueOnLoop() {
    try {
        InitProfiler(fApplicationPath);
        CatchUpSkippedStart();
        ProgramLogMessage("Service restarted", llInfo);
        LockGuard<Mutex> g(fTimerLock);
        UtmrReadMail.SetInterval(cFirstTickInterval);
        fFirstTick = true;
        // A pause or stop that came after this continue keeps the timer off.
        if (!CheckIfServicePauseOrStop()) UtmrReadMail.SetEnabled(true);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot restart service: ") + e.what(), llError);
    }
}

// ---------------------------------------------------------------- settings and database

FBConnection& tTalvoService::Database() {
    // Checks that the connection object exists, not that it is connected. The reference must not
    // be stored: InitDB replaces the object and stoporshutdown frees it.
    if (!fDBConnection) throw fb::EDatabaseError("No connection to DB");
    return *fDBConnection;
}

TTemplateProvider& tTalvoService::Templates() {
    // LoadTemplates creates the provider before it tries the file, so the dereference below holds
    // even when the file is missing or broken.
    if (!fTemplateProvider) LoadTemplates();
    return *fTemplateProvider;
}

bool tTalvoService::ReconnectMailProvider() {
    // The result goes into the member too, so a reconnect between ticks counts as the last known
    // state when the next failure or recovery is reported.
    fMailProviderConnected = ConnectToMailProvider();
    return fMailProviderConnected;
}

IXMLProfileType& tTalvoService::Profile() {
    // Throws instead of returning null, so a tick without settings ends in its exception handler
    // rather than in a null dereference.
    if (!fProfiler) throw ENoSettingsProfile("The settings profile is not loaded");
    return *fProfiler;
}

// Ends in one of three ways: the file is loaded; it is missing, and defaults are created and
// saved; or it is unreadable, and the previous profile stays. With no previous profile in the last
// case, Profile() below throws and the caller logs it.
void tTalvoService::InitProfiler(const std::string& directory) {
    const std::string fileName = paths::IncludeTrailingPathDelimiter(directory) + "settings.xml";
    if (paths::FileExists(fileName)) {
        try {
            // fProfiler is assigned only when the load returns, so an exception leaves the old
            // profile in place.
            fProfiler = Loadprofile(fileName);
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("Cannot load profile: ") + e.what(), llError);
            // A reload keeps the settings it had: a file half written by hand must
            // not leave the service without any until the next reload.
            if (fProfiler)
                ProgramLogMessage("The settings read before stay in force until " + fileName + " can be read",
                                  llError);
        }
    } else {
        // This also happens on a reload: if the file has gone, the settings in memory are replaced
        // by defaults. A failed save is logged, and the defaults stay in force without a file.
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

// Replaces the connection object and tries to connect twice. When both attempts fail it returns
// false, but the new object stays in place, so panel lines have somewhere to collect until the
// next tick tries again.
bool tTalvoService::InitDB() {
    if (!TSystemUtils::IsServiceActive(TSystemUtils::cFirebirdServiceName)) {
        if (!TSystemUtils::StartService(TSystemUtils::cFirebirdServiceName)) {
            const std::string reason = std::string("cannot start service ") + TSystemUtils::cFirebirdServiceName;
            ProgramLogMessage("Unable to start FireBird server: " + reason, llError);
            SendAdminNotification(Format("%s: %s", _("Unable to start FireBird server").c_str(), reason.c_str()),
                                  true, true);
            // This return comes before the connection is touched, so the old object and the panel
            // lines it holds are kept.
            return false;
        }
    }
    LockGuard<RecursiveMutex> g(fDBLock);
    std::unique_ptr<ServerDbConnection> previous = std::move(fDBConnection);
    fDBConnection = std::make_unique<ServerDbConnection>(fApplicationPath);
    // Panel lines the lost connection could not write go out with the new one.
    if (previous) fDBConnection->TakeOverPanelMessages(*previous);
    else fDBConnection->TakeOverPanelMessages(fPanelLinesWithoutConnection);
    // While the database stays unreachable the ticks retry quietly.
    fDBConnection->SetQuiet(!fDBFailure.empty());
    // Finishes either successful attempt. The log line appears only when a failure was recorded
    // before, so it marks a recovery; on a normal start servicestart writes its own line.
    auto connected = [this] {
        fDBConnection->SetQuiet(false);
        if (!fDBFailure.empty()) ProgramLogMessage("Connect to DB established", llInfo);
        fDBFailure.clear();
        return true;
    };
    if (fDBConnection->ConnectToDB()) return connected();
    // Copied now, because the second attempt overwrites the stored error when it fails too.
    std::string firstError = fDBConnection->LastError();
    // The connection's own line already says what failed; keep only the reason.
    static constexpr std::string_view kPrefix = "Unable to connect to DB. ";
    // For example, "Unable to connect to DB. timeout" is cut to "timeout", and the line below
    // becomes "Unable to connect to DB: timeout" without saying the same thing twice.
    if (firstError.rfind(kPrefix, 0) == 0) firstError.erase(0, kPrefix.size());
    if (fDBConnection->ConnectToDB()) return connected();
    fDBConnection->SetQuiet(false);
    const std::string line = "Unable to connect to DB: " + firstError;
    // The same reason on tick after tick is logged once; a different reason is a new line. The
    // connected lambda clears fDBFailure, so after a recovery the same failure is logged again.
    if (line != fDBFailure) ProgramLogMessage(line, llError);
    fDBFailure = line;
    return false;
}

// Does what a failed start left undone. Each part has its own guard, so calling this on every
// tick, continue and reload repeats nothing that has already succeeded.
void tTalvoService::CatchUpSkippedStart() {
    if (!fLogLevelApplied && fProfiler) {
        gLogLevel = fProfiler->Get_Server()->GetLogLevel();
        fLogLevelApplied = true;
    }
    if (!fTemplateProvider) LoadTemplates();
    if (!fWatchMeSent && fDBConnection && fDBConnection->IsConnected())
        fWatchMeSent = SendWatchByMeMessageToWatchdog();
}

// The same conversion as step 4 of the tick, except that a missing profile or an unreadable value
// falls back to the default, so it can serve after a failed tick. A setting of 30 gives 30000.
uint32_t tTalvoService::ScannerIntervalMs() {
    int32_t seconds = cDefaultScannerTime;
    if (fProfiler) {
        try {
            seconds = fProfiler->Get_Server()->Get_Scanner_Time();
        } catch (const std::exception&) {
        }
    }
    return static_cast<uint32_t>(seconds) * 1000u;
}

// ---------------------------------------------------------------- messages

void tTalvoService::WriteToLog(const std::string& text, bool toPanel, bool toLog) {
    // toPanel does not decide whether the panel writer gets the line. It sets the flag passed
    // along, 1 or 0, and turns on the check for repeated messages.
    LockGuard<RecursiveMutex> g(fDBLock);
    try {
        if (toPanel) {
            // Drops a panel message equal to the previous panel message, from the program log too.
            // "A", "A" gives one line, while "A", "B", "A" gives three. Texts containing "@"
            // always pass, so two equal events that name a mail address both appear.
            if (text == fLastMessageToLog && text.find('@') == std::string::npos) return;
            fLastMessageToLog = text;
        }
        if (toLog) ProgramLogMessage(text, llInfo);
        // Every line goes to the writer, connected or not: it holds the lines until a
        // flush can write them (a new connection takes them over).
        if (fDBConnection) fDBConnection->SendMessageToAdminPanel(text, toPanel ? 1 : 0);
        else fPanelLinesWithoutConnection.Add(text, toPanel);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("WriteToLog: unhandled error: ") + e.what(), llError);
    }
}

void tTalvoService::FlushPanelMessages() {
    LockGuard<RecursiveMutex> g(fDBLock);
    // Without a connection object nothing is lost: the lines wait in fPanelLinesWithoutConnection
    // until InitDB hands them to a new connection.
    if (fDBConnection) fDBConnection->FlushPanelMessages();
}

// Called between steps and rows, so that a pause or stop takes effect soon. It is more than a
// query: on the loop's thread it may also answer the watchdog, which uses the database. Without a
// frame the service counts as running.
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
    // Between the rows of a long step: the watchdog is answered from here too. Not
    // inside a request's write unit, whose commit would carry the answer.
    if (!result && fLoop.InLoopThread() && std::chrono::steady_clock::now() - fLastAnswer >= 1s) {
        LockGuard<RecursiveMutex> g(fDBLock);
        if (fDBConnection && fDBConnection->IsConnected() && !fDBConnection->WriteUnitOpen())
            CheckAreYouAliveMessagesFromWatchdog();
    }
    return result;
}

void tTalvoService::SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) {
    if (fAdminNotifier) fAdminNotifier->SendAdminNotification(text, byEmail, bySMS);
}

// ---------------------------------------------------------------- ticks

void tTalvoService::EnableOperateQueueTimer() {
    // The check and the switch must happen under one lock. Otherwise a pause could switch the
    // timers off between them, and this call would turn the queue timer on again.
    LockGuard<Mutex> g(fTimerLock);
    if (!CheckIfServicePauseOrStop()) UtmrOperateQueue.SetEnabled(true);
}

void tTalvoService::UtmrReadMailTimer() {
    ProgramLogMessage("******************", llDebug);
    ProgramLogMessage("ReadMailTimer Tick", llDebug);
    if (CheckIfServicePauseOrStop()) return;
    // The timer is off for the whole tick, so a tick that takes longer than the interval is not
    // followed at once by another. Tag tells WaitForTick that work is in progress.
    UtmrReadMail.SetEnabled(false);
    UtmrReadMail.Tag = 1;
    try {
        if (PrepareForMailScanning()) ProcessNewMails();
        // A first tick that failed before it could set the real interval must not
        // leave the timer at its 500 ms.
        if (fFirstTick) UtmrReadMail.SetInterval(ScannerIntervalMs());
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("UtmrReadMailTimer: unhandled error: ") + e.what(), llError);
        SendRestartMeMessageToWatchdog();
    } catch (...) {
        ProgramLogMessage("UtmrReadMailTimer: unhandled error: unknown error", llError);
        SendRestartMeMessageToWatchdog();
    }
    // Outside the try block, so the shared read transaction ends however the tick went. The panel
    // lines are flushed after it, not within it.
    if (fDBConnection) fDBConnection->EndTickReads();
    FlushPanelMessages();
    {
        LockGuard<Mutex> g(fTimerLock);
        UtmrReadMail.SetEnabled(!CheckIfServicePauseOrStop());
    }
    // Cleared last of all: a stop waiting for this flag goes on to free the connection, so nothing
    // after this line may use the service's data.
    UtmrReadMail.Tag = 0;
}

// Returns true only when the steps were completed and the mail provider is connected; new mails
// are read only then. A false result undoes nothing, so the work of earlier steps stands. The
// check before each step limits the delay of a pause to the step in progress.
bool tTalvoService::PrepareForMailScanning() {
    auto debug = [](const char* step) { ProgramLogMessage(std::string("PrepareForMailScanning: ") + step, llDebug); };
    try {
        // 1. A lost database is connected anew before anything else.
        if (CheckIfServicePauseOrStop()) return false;
        try {
            if (!fDBConnection || !fDBConnection->StillAttached()) {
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
        // The tick's reads share one transaction from here to the tick's end.
        fDBConnection->BeginTickReads();
        CatchUpSkippedStart();

        // 2. The watchdog's question.
        if (CheckIfServicePauseOrStop()) return false;
        CheckAreYouAliveMessagesFromWatchdog();

        // 3. (COM needs no set-up here.)
        // 4. The first tick after a start or continue sets the real interval.
        if (CheckIfServicePauseOrStop()) return false;
        if (fFirstTick) {
            // Read before fFirstTick is cleared: if the settings cannot be read, the exception
            // leaves the flag set and the next tick tries this step again.
            const int32_t seconds = Profile().Get_Server()->Get_Scanner_Time();
            UtmrReadMail.SetInterval(static_cast<uint32_t>(seconds) * 1000u);
            fFirstTick = false;
            debug("FindWorkingGateway");
            FindWorkingGateway(true);
        }

        // 5.
        if (CheckIfServicePauseOrStop()) return false;
        debug("ConnectToMailProvider");
        // The provider is closed and opened anew on every tick. During the call the member still
        // holds the previous result, which ConnectCreatedProvider compares with to report changes
        // only.
        fMailProviderConnected = ConnectToMailProvider();

        // 6. and 7.
        if (CheckIfServicePauseOrStop()) return false;
        // Kept in a variable so that a pause can take effect between the probe and the search for
        // another gateway.
        const bool gatewayUsable = CheckGatewayAccessible();
        if (CheckIfServicePauseOrStop()) return false;
        if (!gatewayUsable) {
            debug("FindWorkingGateway");
            FindWorkingGateway(true);
        }

        // 8.
        if (CheckIfServicePauseOrStop()) return false;
        fFirstTimeCheck = false;
        fTickFailure.clear();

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
        // The queue timer switches itself off when it fires, so each tick that gets here arms one
        // more pass. This comes before the mail provider is tested, so SMS in the queue are sent
        // even while mail is down.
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
        // Returning false here also keeps the caller from reading new mails, while delivery
        // reports, incoming SMS, admin reports and commands have already been handled.
        if (!fMailProviderConnected) return false;
        debug("OperateExpiredStatuses");
        OperateExpiredStatuses();
        if (ResponseQueueCount() > 0) {
            debug("OperateResponseQueue");
            OperateResponseQueue();
        }
        return true;
    } catch (const std::exception& e) {
        // A failure that repeats on every tick (settings that cannot be read) is
        // logged once until the tick gets past it.
        const std::string line = std::string("PrepareForMailScanning: unhandled error: ") + e.what();
        // Only the log line is held back on a repeat. The restart message below goes to the
        // watchdog after every failed tick.
        if (line != fTickFailure) ProgramLogMessage(line, llError);
        fTickFailure = line;
        SendRestartMeMessageToWatchdog();
        return false;
    }
}

void tTalvoService::UtmrOperateQueueTimer() {
    // Only the read-mail tick switches this timer on.
    UtmrOperateQueue.SetEnabled(false);
    int idle = 0;
    // Changes Tag from 0 to 1 in one atomic step. If a pass is already running, this call leaves
    // without touching the flag, which that pass will clear itself.
    if (!UtmrOperateQueue.Tag.compare_exchange_strong(idle, 1)) return;
    try {
        OperateSendQueue();
    } catch (const std::exception& e) {
        // The error ends this pass only: the next read-mail tick that reaches step 12 arms the
        // timer again. Unlike the read-mail tick, it sends no restart message to the watchdog.
        ProgramLogMessage(Format("Send queue error occurred. %s: %s", ClassOf(e).c_str(), e.what()), llError);
        SendAdminNotification(Format("%s. %s: %s", _("Send queue error occurred").c_str(), ClassOf(e).c_str(), e.what()),
                              true, false);
    }
    FlushPanelMessages();
    // As in the read-mail tick, the flag is cleared after the last use of the connection, because
    // servicestop waits for it before freeing anything.
    UtmrOperateQueue.Tag = 0;
}

// ---------------------------------------------------------------- mail provider

std::shared_ptr<IMailProvider> tTalvoService::MailProvider() {
    // The caller gets its own shared pointer, so the object outlives a reconnect. The session may
    // not: ConnectToMailProvider calls Free on the old provider whoever still holds it, so the
    // pointer should be fetched anew for each use.
    LockGuard<RecursiveMutex> g(gCriticalSectionAdminNotifyEmail);
    return fMailProvider;
}

std::shared_ptr<IMailProvider> tTalvoService::NewMailProvider(int kind) { return MakeMailProvider(kind); }

void tTalvoService::CloseSession() {
    LockGuard<RecursiveMutex> g(gCriticalSectionAdminNotifyEmail);
    // Taken out of the member before it is closed, so fMailProvider is empty even if Free throws.
    std::shared_ptr<IMailProvider> provider = std::move(fMailProvider);
    fMailProvider.reset();
    if (!provider) return;
    try {
        provider->Free();
    } catch (...) {
    }
}

// Closes the previous provider, then creates and connects the one the settings name. An error
// while closing is logged and does not prevent the new connection. For an unknown type,
// fMailProvider stays empty and the result is false.
bool tTalvoService::ConnectToMailProvider() {
    LockGuard<RecursiveMutex> g(gCriticalSectionAdminNotifyEmail);
    if (fMailProvider) {
        std::shared_ptr<IMailProvider> previous = std::move(fMailProvider);
        fMailProvider.reset();
        try {
            previous->Free();
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("Closing mail provider error occurs: ") + e.what(), llError);
        }
    }
    switch (Profile().Get_Server()->Get_Mail_Connection_Type()) {
    case GWProvider: return ConnectToGW();
    case GMailProvider: return ConnectToGMail();
    case IMAP4Provider: return ConnectToIMAP();
    case ExchangeProvider: return ConnectToExchange();
    default: return false;
    }
}

void tTalvoService::SetProxyArguments(MailConnectArguments& a) {
    auto server = Profile().Get_Server();
    // Any value other than 1 leaves the proxy fields empty, and they are passed to Connect like
    // that. ConnectToGW does not call this, so it connects without proxy arguments.
    if (server->Get_Use_Proxy() != 1) return;
    a.proxyDomain = server->Get_Proxy_Address();
    a.proxyPort = text::IntToStr(server->Get_Proxy_Port());
    a.proxyLogin = server->Get_Proxy_Login();
    a.proxyPassword = server->Get_Proxy_Password();
}

bool tTalvoService::ReportProviderUnavailable(int kind, const char* routine) {
    // Reported like a failed connection: on a change and while the first check runs.
    if (fMailProviderConnected || fFirstTimeCheck) {
        const std::string name = ProviderNameOf(kind);
        ProgramLogMessage(Format("%s: %s mail connections are not available on this system", routine, name.c_str()),
                          llInfo);
        WriteToLog(Format("%s: %s", name.c_str(), "not available"), false, true);
    }
    return false;
}

// The common end of the ConnectTo... methods. The caller must have put a provider into
// fMailProvider and must hold the provider mutex, which ConnectToMailProvider does.
// fMailProviderConnected still has the result of the previous attempt here.
bool tTalvoService::ConnectCreatedProvider(bool settingsPresent, const std::string& checkSettingsMessage,
                                           const MailConnectArguments& a) {
    IMailProvider& provider = *fMailProvider;
    const std::string name = provider.GetProviderName();
    // Failures are reported on a change only, and while the first check runs.
    const bool report = fMailProviderConnected || fFirstTimeCheck;
    if (!settingsPresent) {
        if (report) {
            WriteToLog(checkSettingsMessage, true, true);
            WriteToLog(Format("%s: %s", name.c_str(), "not available"), false, true);
            SendAdminNotification(checkSettingsMessage, false, true);
        }
        return false;
    }
    try {
        provider.Connect(a.login, a.password, a.domain, a.port, a.proxyDomain, a.proxyPort, a.proxyLogin,
                         a.proxyPassword, a.useSSL);
        // A Connect that returns without an exception is not enough: the provider's own state
        // decides the result.
        const bool connected = provider.GetIsProviderConnected();
        if (connected && !fMailProviderConnected) WriteToLog(Format("%s: %s", name.c_str(), "available"), false, true);
        return connected;
    } catch (const std::exception& e) {
        if (report) {
            WriteToLog(Format("%s %s: (%s) %s", _("Error connection to").c_str(), name.c_str(), ClassOf(e).c_str(),
                              e.what()),
                       true, true);
            WriteToLog(Format("%s: %s", name.c_str(), "not available"), false, true);
            SendAdminNotification(Format("%s %s: %s", _("Error connection to").c_str(), name.c_str(), e.what()),
                                  false, true);
        }
        return false;
    }
}

bool tTalvoService::ConnectToGW() {
    fMailProvider = NewMailProvider(GWProvider);
    if (!fMailProvider) return ReportProviderUnavailable(GWProvider, "ConnectToGW");
    auto gw = Profile().Get_GW_connection();
    MailConnectArguments a;
    a.login = gw->Get_Login();
    a.password = gw->Get_Password();
    a.domain = gw->Get_Domain();
    // Stays 0 when the setting cannot be read, and 0 then fails the presence test below, so the
    // user is told to check the settings.
    int32_t port = 0;
    try {
        port = gw->Get_Port();
    } catch (const std::exception&) {
        // The port has no default: a missing one is a missing setting, not a fault of the tick.
    }
    a.port = text::IntToStr(port);
    const bool present = !a.login.empty() && !a.password.empty() && !a.domain.empty() && port != 0;
    return ConnectCreatedProvider(present, "Unable to connect to GroupWise. Please check settings.", a);
}

bool tTalvoService::ConnectToGMail() {
    fMailProvider = NewMailProvider(GMailProvider);
    if (!fMailProvider) return ReportProviderUnavailable(GMailProvider, "ConnectToGMail");
    auto gmail = Profile().Get_GMail_connection();
    MailConnectArguments a;
    a.login = gmail->Get_Login();
    // The refresh token travels in the password field of the common arguments. Domain and port
    // stay empty for this provider and are not part of the presence test.
    a.password = gmail->GetRefreshToken();
    SetProxyArguments(a);
    const bool present = !a.login.empty() && !a.password.empty();
    return ConnectCreatedProvider(present, "Unable to connect to GMail. Please check settings.", a);
}

bool tTalvoService::ConnectToIMAP() {
    std::shared_ptr<IMailProvider> created = NewMailProvider(IMAP4Provider);
    // The SMTP settings below are fields of TIMAPProvider and not of the common interface, hence
    // the cast. If it fails, fMailProvider becomes empty and the provider is reported as
    // unavailable.
    auto imap = std::dynamic_pointer_cast<TIMAPProvider>(created);
    fMailProvider = imap;
    if (!imap) return ReportProviderUnavailable(IMAP4Provider, "ConnectToIMAP");
    auto settings = Profile().Get_IMAP_connection();
    MailConnectArguments a;
    a.login = settings->Get_IMAPLogin();
    a.password = settings->Get_IMAPPassword();
    a.domain = settings->Get_IMAPDomain();
    const int32_t port = settings->Get_IMAPPort();
    a.port = text::IntToStr(port);
    a.useSSL = settings->Get_IMAPUseSSL();
    SetProxyArguments(a);
    // Connect has no arguments for the SMTP side, so these are set on the object before it is
    // called. The presence test covers the IMAP login, password, domain and port, not the SMTP
    // values.
    imap->SMTP_Login = settings->Get_SMTPLogin();
    imap->SMTP_Password = settings->Get_SMTPPassword();
    imap->SMTP_Domain = settings->Get_SMTPDomain();
    imap->SMTP_Port = text::IntToStr(settings->Get_SMTPPort());
    imap->SMTP_UseSSL = settings->Get_SMTPUseSSL();
    const bool present = !a.login.empty() && !a.password.empty() && !a.domain.empty() && port != 0;
    return ConnectCreatedProvider(present, "Unable to connect to IMAP. Please check settings.", a);
}

bool tTalvoService::ConnectToExchange() {
    fMailProvider = NewMailProvider(ExchangeProvider);
    if (!fMailProvider) return ReportProviderUnavailable(ExchangeProvider, "ConnectToExchange");
    auto ews = Profile().Get_ExchangeEWS_connection();
    MailConnectArguments a;
    a.login = ews->Get_Login();
    a.password = ews->Get_Password();
    // The service URL travels in the domain field. No port is set or required for this provider.
    a.domain = ews->Get_Url();
    SetProxyArguments(a);
    const bool present = !a.login.empty() && !a.password.empty() && !a.domain.empty();
    if (!present)
        ProgramLogMessage("ConnectToExchange: Login = EmptyStr", llDebug);
    else  // the password masked whatever its length
        ProgramLogMessage(Format("%s: Proxy info: \"%s:%s\" (%s - %s)", "ConnectToExchange", a.proxyDomain.c_str(),
                                 a.proxyPort.c_str(), a.proxyLogin.c_str(), a.proxyPassword.empty() ? "" : "***"),
                          llDebug);
    return ConnectCreatedProvider(present, "Unable to connect to Exchange. Please check settings.", a);
}

// ---------------------------------------------------------------- gateway

GatewayConfig tTalvoService::GatewaySettings() { return GatewaySettingsFromProfile(*Profile().Get_Server()); }

std::optional<std::string> tTalvoService::userSenderId(const std::string& userEmail) {
    LockGuard<RecursiveMutex> g(fDBLock);
    // Without a connection the answer is empty, not an exception as from Database(), so callers
    // can go on while the database is down.
    if (!fDBConnection || !fDBConnection->IsConnected()) return std::nullopt;
    return fDBConnection->userSenderId(userEmail);
}

void tTalvoService::FindWorkingGateway(bool showAvailability) {
    // The gateway found replaces the current one. showAvailability is passed on to the search;
    // servicestart gives false and the ticks give true.
    fGatewayAccess.SetSMSGateway(fGatewayAccess.FindWorkingGateway(showAvailability));
}

bool tTalvoService::CheckGatewayAccessible() {
    // The probe runs without the gateway lock.
    try {
        const TalvoRelaygateSoapPtr gateway = fGatewayAccess.SMSGateway();
        // No gateway at all counts as unusable, like one whose web services are off. In either
        // case, and after an exception, the tick goes on to search for another gateway.
        const bool usable = gateway && gateway->WebservicesEnabled();
        fGatewayAccess.ShowGatewayAccessible(usable);
        return usable;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Unable to connect to the webservice: ") + e.what(), llError);
        // Sent by e-mail and not by SMS: the gateway, which would have to carry the SMS, is what
        // failed.
        SendAdminNotification(Format("%s: %s", _("Unable to connect to the webservice").c_str(), e.what()), true,
                              false);
        return false;
    }
}

}  // namespace talvo
