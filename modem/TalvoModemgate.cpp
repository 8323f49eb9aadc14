#include "modem/TalvoModemgate.h"

#include <strings.h>
#include <sys/stat.h>

#include <thread>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/ServiceHost.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/WatchdogHandshake.h"
#include "modem/GSMAlphabet.h"

namespace talvo::modem {

namespace {

using text::Format;

// A translated text with its "%s"/"%d" filled in order; a translation's stray
// conversions cannot reach printf.
std::string Fill(const std::string& fmt, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd')) {
            if (next < args.size()) out += args[next++];
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

std::string Tr(const char* msgid, const std::vector<std::string>& args) { return Fill(_(msgid), args); }

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsText(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool InList(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& item : list)
        if (strcasecmp(text::Trim(item).c_str(), value.c_str()) == 0) return true;
    return false;
}

// Whether today is a day of the modem's periodic SMS.
bool IsPeriodicDay(const TModemSettings& m, TDateTime now) {
    const DateParts p = datetime::Decode(now);
    switch (m.sendSMSPeriodType) {
    case smsptEveryDay: return true;
    case smsptDayOfWeek: {
        const int monday1 = (datetime::DayOfWeek(now) + 5) % 7 + 1;  // Delphi's Sunday 1 to Monday 1
        return InList(m.sendSMSPeriods, std::to_string(monday1));
    }
    case smsDayOfMonth: return InList(m.sendSMSPeriods, std::to_string(p.day));
    case smsptDayOfYear: {
        const int yearDay =
            static_cast<int>(datetime::DateOf(now) - datetime::EncodeDate(p.year, 1, 1)) + 1;
        return InList(m.sendSMSPeriods, std::to_string(yearDay)) ||
               InList(m.sendSMSPeriods, datetime::Format("dd.mm", now)) ||
               InList(m.sendSMSPeriods, datetime::Format("d.m", now));
    }
    default: return false;
    }
}

}  // namespace

TTalvoModemgate::TTalvoModemgate(EventLoop& mainLoop, ModemgateTimings timings)
    : fLoop(mainLoop),
      timings_(timings),
      UtmrMain(mainLoop, 30000, [this] { UtmrMainTimer(); }),
      deviceFolder_(TAsyncCOM::kDefaultDeviceFolder) {}

TTalvoModemgate::~TTalvoModemgate() {
    UtmrMain.SetEnabled(false);
    stopRequested_ = true;
    StopAllCommands();
    {
        LockGuard<Mutex> lock(listLock_);
        fModemControllerList.clear();
    }
    fDBConnection.reset();
}

void TTalvoModemgate::StopAllCommands() {
    LockGuard<Mutex> lock(listLock_);
    for (auto& e : fModemControllerList) e.controller->SetStopRequested(true);
}

void TTalvoModemgate::CloseAllPorts() {
    LockGuard<Mutex> lock(listLock_);
    for (auto& e : fModemControllerList) e.controller->Disconnect();
    fModemControllerList.clear();
}

std::string TTalvoModemgate::FindApplicationPath() {
    std::string dir = text::Trim(TUtils::ReadRegKey("AppDir"));
    if (dir.empty()) dir = paths::ExtractFilePath(paths::ExecutablePath());
    return paths::IncludeTrailingPathDelimiter(dir);
}

void TTalvoModemgate::AttachTo(ServiceHost& host) {
    host.OnStart = [this](bool& started) { ServiceStart(started); };
    host.OnStop = [this](bool& stopped) { ServiceStop(stopped); };
    host.OnShutdown = [this] { ServiceShutdown(); };
}

void TTalvoModemgate::SetApplicationPath(const std::string& dir) {
    fApplicationPath = paths::IncludeTrailingPathDelimiter(dir);
}

void TTalvoModemgate::SetDeviceFolder(const std::string& folder) { deviceFolder_ = folder; }

// ---------------------------------------------------------------- service events

void TTalvoModemgate::ServiceStart(bool& started) {
    stopRequested_ = false;
    bool reachedEnd = false;
    try {
        if (fApplicationPath.empty()) fApplicationPath = FindApplicationPath();
        // Before anything that may wait for the database.
        heartbeat_ = std::make_unique<watchdog::Heartbeat>(
            watchdog::HeartbeatFile(fApplicationPath, TSystemUtils::cTalvoModemgateName));
        ProgramLogMessage(std::string(38, '-'), llInfo);
        const std::string iniName = fApplicationPath + TSettingsIni::cFileName;
        ProgramLogMessage("Settings file name: " + iniName, llDebug);
        if (FileExists(iniName)) {
            ProgramLogMessage("Settings found", llDebug);
            fSettings = std::make_shared<TSettingsIni>(iniName);
        } else {
            ProgramLogMessage("Settings not found", llDebug);
            fSettings = std::make_shared<TSettingsXML>(fApplicationPath + "settings.xml");
        }
        std::string language = fSettings->GetDefaultLanguage();
        if (language.empty()) language = "English";
        i18n::UseLanguage(fApplicationPath + "locale", language);
        gLogLevel = fSettings->GetLogLevel();
        UtmrMain.SetInterval(static_cast<uint32_t>(std::max(1, fSettings->GetModemCheckInterval())) * 1000u);
        ProgramLogMessage(Format("Version info: %s (%s)", TSystemUtils::GetFileVersion("modemgate").c_str(),
                                 "modemgate"),
                          llInfo);
        // In the run folder, the account's: each write replaces the file whole. A
        // private installation may have no run folder yet.
        const std::string runFolder = Installation(fApplicationPath).ServiceRunFolder();
        paths::ForceDirectories(runFolder, 0755);
        ModemgateState::TakeOver(fApplicationPath + ModemgateState::kFileName, runFolder + ModemgateState::kFileName);
        state_ = std::make_unique<ModemgateState>(runFolder + ModemgateState::kFileName);
        timings_.modem.submitAnswerWait =
            std::chrono::seconds(Installation(fApplicationPath).ModemSubmitAnswerSeconds());

        watchMeSent_ = false;
        if (EnsureDBConnection()) {
            ProgramLogMessage("Database is connected", llInfo);
            SendWatchByMeMessageToWatchdog();
        } else {
            ProgramLogMessage("Database is not connected.", llError);
        }
        IsStopRequested();
        const int count = fSettings->GetModemsCount();
        ProgramLogMessage(Format("%d modem(s) was(were) found in settings.", count), llInfo);
        for (int i = 0; i < count; ++i) {
            ModemSettingsPtr m = fSettings->GetModem(i);
            if (m && m->enabled) CreateModemController(m->COMName, m->baudRate, i);
        }
        ProgramLogMessage("Service started", llInfo);
        reachedEnd = true;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("ServiceStart: ") + e.what(), llError);
    }
    if (reachedEnd) UtmrMain.SetEnabled(true);
    started = true;
}

void TTalvoModemgate::CreateModemController(const std::string& port, uint32_t baud, int index) {
    auto com = std::make_shared<TAsyncCOM>();
    com->SetDeviceFolder(deviceFolder_);
    Entry e;
    e.hungUp = std::make_shared<std::atomic<bool>>(false);
    // A hang-up only marks the modem; the next tick closes the port and connects again.
    com->SetOnRequestHangup([flag = e.hungUp](TAsyncCOM*) { flag->store(true); });
    e.controller = std::make_unique<TModemController>(com, timings_.modem);
    e.controller->SetOnReceiveData([this](const std::vector<TModemAnswer>& a) { OnRecieveData(a); });
    e.controller->SettingsIndex = index;
    if (state_) e.savedInModem = state_->SavedInModem(port);
    if (e.controller->Connect(port, baud)) {
        ProgramLogMessage("Modem is connected on " + port, llInfo);
    } else {
        ProgramLogMessage("Can not connect to modem on " + port, llError);
        WriteToAdminPanel(Tr("Cannot connect to modem on %s.", {port}), true, false);
    }
    LockGuard<Mutex> lock(listLock_);
    fModemControllerList.push_back(std::move(e));
}

void TTalvoModemgate::ServiceStop(bool& stopped) {
    ProgramLogMessage("Service stopped", llInfo);
    stopRequested_ = true;
    // A command waiting for a silent modem ends at once.
    StopAllCommands();
    UtmrMain.SetEnabled(false);
    if (!fLoop.InLoopThread())
        while (busy_.load() || UtmrMain.Busy()) std::this_thread::sleep_for(timings_.stopCheckStep);
    if (EnsureDBConnection()) RemoveWatchByMeMessageToWatchdog();
    if (fDBConnection) {
        fDBConnection->Disconnect();
        fDBConnection.reset();
    }
    CloseAllPorts();
    heartbeat_.reset();
    stopped = true;
}

void TTalvoModemgate::ServiceShutdown() {
    // The watch-me row stays, so that the watchdog starts the service again.
    stopRequested_ = true;
    StopAllCommands();
    UtmrMain.SetEnabled(false);
    if (!fLoop.InLoopThread())
        while (busy_.load() || UtmrMain.Busy()) std::this_thread::sleep_for(timings_.stopCheckStep);
    if (fDBConnection) fDBConnection->FlushPanelMessages();
    fSettings.reset();
}

// ---------------------------------------------------------------- the tick

void TTalvoModemgate::UtmrMainTimer() {
    ProgramLogMessage("Iteration started.", llDebug);
    UtmrMain.SetEnabled(false);
    busy_ = true;
    try {
        if (EnsureDBConnection()) {
            // A run that started without the database is watched from now on.
            if (!watchMeSent_) SendWatchByMeMessageToWatchdog();
            CheckAreYouAliveMessagesFromWatchdog();
            RecordUnrecordedSends();
            // Only this thread adds or removes entries, so the pointers stay valid.
            std::vector<Entry*> entries;
            {
                LockGuard<Mutex> lock(listLock_);
                for (auto& e : fModemControllerList) entries.push_back(&e);
            }
            for (Entry* entry : entries) {
                Entry& e = *entry;
                AnswerWatchdogIfDue();
                if (e.excluded) continue;
                if (!ConnectModemIfNeeded(e)) continue;
                if (IsStopRequested()) break;
                e.controller->TurnOnCMEErrors();
                if (!CheckModem(e)) continue;
                if (IsStopRequested()) break;
                const TPinResult pin = CheckPIN(e);
                if (pin == prFailed) continue;
                if (pin == prWrongPIN) {
                    ExcludeForWrongPIN(e);
                    continue;
                }
                if (IsStopRequested()) break;
                if (!CheckNetworkRegistration(e)) continue;
                if (IsStopRequested()) break;
                QueuePeriodicSMS(e);
                if (IsStopRequested()) break;
                ModemSettingsPtr m = fSettings->GetModem(e.controller->SettingsIndex);
                const std::string phone = m ? m->phoneNumber : std::string();
                if (!ReceiveSMSes(e, phone)) continue;
                if (IsStopRequested()) break;
                if (TurnEnds(e)) continue;
                if (SendQueuedSMSes(e, phone) && IsStopRequested()) break;
            }
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("An unhandled exception occured: ") + e.what(), llError);
        SendRestartMeMessageToWatchdog();
    }
    // A refused modem leaves the list even when the tick failed after it.
    {
        LockGuard<Mutex> lock(listLock_);
        std::erase_if(fModemControllerList, [](const Entry& e) { return e.excluded; });
    }
    if (fDBConnection) fDBConnection->FlushPanelMessages();
    if (!stopRequested_) UtmrMain.SetEnabled(true);
    busy_ = false;
}

bool TTalvoModemgate::IsStopRequested() {
    for (int i = 0; i < timings_.stopCheckRounds && !stopRequested_; ++i)
        std::this_thread::sleep_for(timings_.stopCheckStep);
    return stopRequested_;
}

bool TTalvoModemgate::CheckFirebirdService() {
    // The embedded engine counts as a service that always runs.
    const char* name = TSystemUtils::cFirebirdServiceName;
    if (TSystemUtils::IsServiceActive(name)) return true;
    if (!TSystemUtils::StartService(name)) {
        ProgramLogMessage(std::string("Unable to start FireBird server: cannot start service ") + name, llError);
        return false;
    }
    std::this_thread::sleep_for(timings_.firebirdStartWait);
    return TSystemUtils::IsServiceActive(name);
}

bool TTalvoModemgate::EnsureDBConnection() {
    if (!CheckFirebirdService()) return false;
    // The stop must not wait for the settle pause.
    for (auto waited = std::chrono::milliseconds(0); waited < timings_.databaseSettle && !stopRequested_;
         waited += timings_.stopCheckStep)
        std::this_thread::sleep_for(timings_.stopCheckStep);
    const bool again = fDBConnection != nullptr;
    if (!fDBConnection) fDBConnection = std::make_unique<TDBConnection>(fApplicationPath);
    try {
        // A handle can outlive its server (a restart of the database server): probe it,
        // and a lost one is connected anew.
        if (fDBConnection->IsConnected() && fDBConnection->StillAttached()) return true;
        const bool connected = fDBConnection->ConnectToDB();
        if (connected && again) ProgramLogMessage("Connect to DB established", llInfo);
        return connected;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot connect to database: ") + e.what(), llError);
        return false;
    }
}

void TTalvoModemgate::WriteToAdminPanel(const std::string& text, bool showInPanel, bool force) {
    if (showInPanel) {
        if (text == fLastMessageToLog && !force) return;
        fLastMessageToLog = text;
    }
    try {
        if (fDBConnection && fDBConnection->IsConnected())
            fDBConnection->SendMessageToAdminPanel(Format("[Modem service] %s", text.c_str()), showInPanel ? 1 : 0);
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("Cannot send message to admin panel: %s", e.what()), llError);
    }
}

void TTalvoModemgate::OnRecieveData(const std::vector<TModemAnswer>& answers) {
    for (const TModemAnswer& a : answers) {
        if (a.answerType == maEmpty) continue;
        ProgramLogMessage(Format("%s Receive: %s", a.COMPort.c_str(), TModemController::LogForm(a.full).c_str()),
                          llFullCOMTraffic);
    }
}

// ---------------------------------------------------------------- the steps

bool TTalvoModemgate::ConnectModemIfNeeded(Entry& e) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    // The line went away: the port is closed before it is opened again.
    if (e.hungUp->exchange(false)) c.Disconnect();
    if (c.Connected()) return true;
    if (c.Connect()) {
        ProgramLogMessage("Modem is connected on " + port, llInfo);
        WriteToAdminPanel(Tr("Modem is connected on %s.", {port}), true, false);
        return true;
    }
    ProgramLogMessage("Can not connect to modem on " + port, llError);
    fDBConnection->SetModemStatusFailed(port);
    WriteToAdminPanel(Tr("Cannot connect to modem on %s.", {port}), true, false);
    return false;
}

bool TTalvoModemgate::CheckModem(Entry& e) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    TModemInfo info;
    const bool ok = c.GetModemInfo(info);
    // A SIM whose ICCID could not be read this time is taken for the one read before
    // on the port: a PIN it got is not forgotten for want of its key.
    if (ok && info.iccid.empty()) info.iccid = e.iccid;
    fDBConnection->SetModemStatus(port, info.imei, info.vendor, info.name, info.iccid, ok);
    if (ok) {
        e.iccid = info.iccid;
        ProgramLogMessage("Modem checked successfully on " + port, llDebug);
        if (!c.CheckStatus) WriteToAdminPanel(Tr("Modem checked successfully on %s.", {port}), true, false);
    } else {
        ProgramLogMessage("Modem status check failed on " + port, llError);
        if (c.CheckStatus) WriteToAdminPanel(Tr("Modem status check failed on %s.", {port}), true, false);
        c.Disconnect();
    }
    c.CheckStatus = ok;
    return ok;
}

TPinResult TTalvoModemgate::CheckPIN(Entry& e) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    ModemSettingsPtr m = fSettings->GetModem(c.SettingsIndex);
    const std::string pin = m ? m->PINCode : std::string();
    // A PIN this SIM refused before is not offered again: each try spends one of three.
    // Nor is one it was given before and has not said READY to since (an answer after
    // the silence, a plain ERROR, an OK the modem sent again): a SIM that still asks
    // for a PIN has refused it, so a wrong PIN goes at most once whatever the modem
    // answers. The memory counts only when the SIM asks for a PIN at all.
    bool unclear = false;
    bool ready = false;
    // The SIM said READY after the last PIN, also in an answer that came late: it
    // took that PIN, and asks for it again only after a restart.
    if (c.SimSaidReady()) KeepState([&] { state_->ForgetPINSent(port); }, true);
    const TPinResult r = c.SendPIN(
        pin,
        [&] {
            if (!state_) return false;
            // Also what was remembered while the SIM's ICCID could not be read.
            for (const std::string& iccid : {e.iccid, std::string()}) {
                unclear = unclear || state_->IsPINSent(port, iccid, pin);
                if (unclear || state_->IsWrongPIN(port, iccid, pin)) return true;
                if (iccid.empty()) break;
            }
            return false;
        },
        // A PIN whose sending cannot be remembered is kept back: each try counts.
        [&] { return KeepState([&] { state_->RememberPINSent(port, e.iccid, pin); }); }, &ready);
    if (ready || r == prWrongPIN) KeepState([&] { state_->ForgetPINSent(port); }, true);
    switch (r) {
    case prReady: ProgramLogMessage("PIN code is ready on " + port, llDebug); break;
    case prSet: ProgramLogMessage("PIN code is set on " + port, llInfo); break;
    case prFailed:
        ProgramLogMessage("Can not set modem PIN code on " + port, llError);
        WriteToAdminPanel(Tr("Can not set modem PIN code on %s.", {port}), true, false);
        break;
    case prWrongPIN:
        if (unclear)
            ProgramLogMessage(Format("%s. The SIM still asks for the PIN that got no clear answer before: it counts "
                                     "as refused",
                                     port.c_str()),
                              llError);
        KeepState([&] { state_->RememberWrongPIN(port, e.iccid, pin); });
        ProgramLogMessage(Format("Wrong PIN code provided for %s. Modem is excluded from processing.", port.c_str()),
                          llError);
        WriteToAdminPanel(Tr("Wrong PIN code provided for %s. Modem is excluded from processing.", {port}), true,
                          false);
        break;
    }
    return r;
}

void TTalvoModemgate::ExcludeForWrongPIN(Entry& e) {
    TModemController& c = *e.controller;
    if (ModemSettingsPtr m = fSettings->GetModem(c.SettingsIndex)) {
        m->enabled = false;
        fSettings->SetModem(c.SettingsIndex, m);
    }
    e.excluded = true;
    c.Disconnect();
}

bool TTalvoModemgate::CheckNetworkRegistration(Entry& e) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    int stat = 6;
    const bool ok = c.CheckAndTurnOnNetworkRegistration(stat);
    fDBConnection->SetModemNetworkStatus(port, stat);
    if (ok) {
        ProgramLogMessage("Modem network registration checked successfully on " + port, llDebug);
        if (!c.NetworkRegistrationStatus)
            WriteToAdminPanel(Tr("Modem network registration checked successfully on %s.", {port}), true, false);
    } else {
        ProgramLogMessage("Modem network registration failed on " + port, llError);
        if (c.NetworkRegistrationStatus)
            WriteToAdminPanel(Tr("Modem network registration failed on %s. Trying to register.", {port}), true,
                              false);
        c.Disconnect();
    }
    c.NetworkRegistrationStatus = ok;
    return ok;
}

bool TTalvoModemgate::QueuePeriodicSMS(Entry& e) {
    TModemController& c = *e.controller;
    ModemSettingsPtr m = fSettings->GetModem(c.SettingsIndex);
    if (!m) return true;
    const TDateTime now = datetime::Now();
    if (!IsPeriodicDay(*m, now)) return true;
    // Once per matching day, on the first tick at or after its time; the day is
    // kept on disk so that a restart does not send it again.
    if (now < datetime::DateOf(now) + datetime::TimeOf(m->sendSMSTime)) return true;
    const std::string today = datetime::Format("yyyy-mm-dd", now);
    const std::string port = c.COMName();
    // In memory too: a day that cannot be written must not queue it again at every tick.
    if (periodicDay_[port] == today || (state_ && state_->PeriodicDay(port) == today)) return true;
    if (fDBConnection->AddSMSToModemSMSes(0, TUtils::GetSmsCount(m->sendSMSText), port, m->phoneNumber,
                                          m->sendSMSPhone, m->sendSMSText, datetime::IncDay(now, 1))) {
        periodicDay_[port] = today;
        KeepState([&] { state_->SetPeriodicDay(port, today); });
        c.IsSheduledSMSSent = true;
        ProgramLogMessage(Format("Sheduled SMS from %s to %s was put to outgoing queue.", port.c_str(),
                                 m->phoneNumber.c_str()),
                          llInfo);
    }
    return true;
}

bool TTalvoModemgate::ReceiveSMSes(Entry& e, const std::string& phone) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    // A message saved before whose slot was not deleted is deleted now, not saved
    // again; a slot that holds another message now is no longer remembered.
    std::vector<TPDUSMS> fresh;
    Deletions deletions;
    bool forgotten = false;
    for (TPDUSMS& m : c.ReadAllStoredSMSes()) {
        const TEquipmentID id{m.storage, m.index, m.PDUData};
        const auto kept = std::find_if(e.savedInModem.begin(), e.savedInModem.end(),
                                       [&](const ModemgateState::SavedSlot& s) { return s.SameSlot(id); });
        if (kept != e.savedInModem.end() && kept->digest == ModemgateState::SavedSlot::Of(id).digest) {
            deletions.slots.push_back(id);
            continue;
        }
        if (kept != e.savedInModem.end()) {
            e.savedInModem.erase(kept);
            forgotten = true;
        }
        fresh.push_back(std::move(m));
    }
    std::vector<TSMS> smses;
    std::vector<TSMSStatusReport> reports;
    TModemController::AssembleIncomingMessages(fresh, smses, reports);
    // Also what could not be written before, now that the file may be back. A message
    // saved while Modemgate.state cannot be written would be saved again by a restart
    // before its slot is deleted: it waits in the modem until the file can be written.
    const bool arrived = !smses.empty() || !reports.empty();
    if (forgotten || !e.savedKept || arrived) KeepSaved(e, e.savedKept && !arrived);
    if (arrived && !e.savedKept) {
        ProgramLogMessage(Format("%s. Received SMS wait in the modem until %s can be written", port.c_str(),
                                 ModemgateState::kFileName),
                          llDebug);
        smses.clear();
        reports.clear();
    }
    if (smses.empty()) {
        ProgramLogMessage(Format("No SMS was received by modem on %s", port.c_str()), llDebug);
    } else {
        ProgramLogMessage(Format("%d SMS(es) was(were) received by modem on %s", static_cast<int>(smses.size()),
                                 port.c_str()),
                          llInfo);
        WriteToAdminPanel(Tr("%d SMS(es) was(were) received by modem on %s.", {std::to_string(smses.size()), port}),
                          true, true);
        SaveIncomingSMSes(e, smses, phone, deletions);
    }
    if (reports.empty()) {
        ProgramLogMessage(Format("No SMS statuses was received by modem on %s", port.c_str()), llDebug);
    } else {
        ProgramLogMessage(Format("%d SMS statuse(s) was(were) received by modem on %s",
                                 static_cast<int>(reports.size()), port.c_str()),
                          llInfo);
        SaveSMSStatusReports(e, reports, phone, deletions);
    }
    DeleteSaved(e, deletions);
    return true;
}

void TTalvoModemgate::SaveIncomingSMSes(Entry& e, const std::vector<TSMS>& smses, const std::string& phone,
                                        Deletions& deletions) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    for (const TSMS& s : smses) {
        if (fDBConnection->SaveIncomingModemSMS(port, s.senderNumber, phone, s.text,
                                                static_cast<int>(s.equipmentIDs.size()), s.incomingTime)) {
            ProgramLogMessage(Format("SMS from modem on %s was saved to DB", port.c_str()), llDebug);
            Remember(e, s.equipmentIDs);
            deletions.slots.insert(deletions.slots.end(), s.equipmentIDs.begin(), s.equipmentIDs.end());
            deletions.smses.push_back(s.equipmentIDs);
        } else {
            ProgramLogMessage(Format("Cannot save SMS from modem on %s", port.c_str()), llError);
        }
    }
}

void TTalvoModemgate::SaveSMSStatusReports(Entry& e, const std::vector<TSMSStatusReport>& reports,
                                           const std::string& phone, Deletions& deletions) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    std::optional<SMSForSendList> queued;  // read once, when a report matches no part
    for (const TSMSStatusReport& r : reports) {
        const auto result =
            fDBConnection->ApplyStatusReport(port, r.recipientAddress, r.messageReference, r.originalStatusCode,
                                             r.TalvoSMSStatusCode, r.incomingTime, r.originalSMSDeliveryTime);
        if (result == TDBConnection::ReportResult::Stored) {
            ProgramLogMessage(Format("Sent SMS status on %s was saved to DB", port.c_str()), llDebug);
            Remember(e, {r.equipmentID});
        } else {
            ProgramLogMessage(Format("Cannot set sent SMS status on %s", port.c_str()), llError);
            // A database error keeps the report for the next tick.
            if (result == TDBConnection::ReportResult::Failed) continue;
            if (!queued) queued = fDBConnection->GetSMSListForSend(port, phone);
            if (ReportAwaitsItsSMS(*queued, r)) {
                ProgramLogMessage(Format("%s. Status report for reference %d kept until its SMS to \"%s\" is sent",
                                         port.c_str(), static_cast<int>(r.messageReference),
                                         r.recipientAddress.c_str()),
                                  llDebug);
                continue;
            }
            // A report that matches no part would be read again on every tick and
            // fill the modem's storage: it is logged and deleted.
            ProgramLogMessage(Format("%s. Unmatched status report deleted: reference %d, recipient \"%s\", status %d",
                                     port.c_str(), static_cast<int>(r.messageReference), r.recipientAddress.c_str(),
                                     static_cast<int>(r.originalStatusCode)),
                              llError);
        }
        deletions.slots.push_back(r.equipmentID);
        deletions.reports.push_back(r.equipmentID);
    }
}

void TTalvoModemgate::KeepSaved(Entry& e, bool removal) {
    e.savedKept = KeepState([&] { state_->SetSavedInModem(e.controller->COMName(), e.savedInModem); }, removal);
}

void TTalvoModemgate::Remember(Entry& e, const std::vector<TEquipmentID>& ids) {
    for (const TEquipmentID& id : ids) {
        std::erase_if(e.savedInModem, [&](const ModemgateState::SavedSlot& s) { return s.SameSlot(id); });
        e.savedInModem.push_back(ModemgateState::SavedSlot::Of(id));
    }
    // Slots that were emptied by others are forgotten in time.
    constexpr size_t kMaxRemembered = 1000;
    if (e.savedInModem.size() > kMaxRemembered)
        e.savedInModem.erase(e.savedInModem.begin(),
                             e.savedInModem.begin() + static_cast<std::ptrdiff_t>(e.savedInModem.size() - kMaxRemembered));
    // Before the slot is deleted: a restart in between finds the message saved.
    KeepSaved(e, false);
}

void TTalvoModemgate::DeleteSaved(Entry& e, const Deletions& deletions) {
    if (deletions.slots.empty()) return;
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    std::vector<TEquipmentID> deleted;
    c.DeleteSMSes(deletions.slots, &deleted);
    const auto gone = [&](const TEquipmentID& id) {
        return std::find(deleted.begin(), deleted.end(), id) != deleted.end();
    };
    for (const TEquipmentID& id : deleted)
        std::erase_if(e.savedInModem, [&](const ModemgateState::SavedSlot& s) { return s.SameSlot(id); });
    if (!deleted.empty()) KeepSaved(e, true);
    for (const auto& ids : deletions.smses) {
        if (std::all_of(ids.begin(), ids.end(), gone))
            ProgramLogMessage("SMSes were deleted from modem at " + port, llDebug);
        else
            ProgramLogMessage("Can not delete SMSes from modem at " + port, llError);
    }
    for (const TEquipmentID& id : deletions.reports) {
        if (!gone(id)) ProgramLogMessage("Can not delete SMS from modem at " + port, llError);
    }
}

bool TTalvoModemgate::TurnEnds(Entry& e) {
    TModemController& c = *e.controller;
    if (c.SimNotReady()) {
        ProgramLogMessage(Format("%s. The SIM is not ready: its SMS wait in the queue until its PIN is checked again",
                                 c.COMName().c_str()),
                          llError);
        return true;
    }
    if (c.FellSilent()) {
        ProgramLogMessage(Format("%s. The modem does not answer: its SMS wait in the queue until the next check",
                                 c.COMName().c_str()),
                          llError);
        return true;
    }
    return false;
}

bool TTalvoModemgate::ReportAwaitsItsSMS(const SMSForSendList& queued, const TSMSStatusReport& report) {
    const int reference = report.messageReference;
    const auto carries = [reference](const std::vector<int>& refs) {
        return std::find(refs.begin(), refs.end(), reference) != refs.end();
    };
    // The number as the database matches it: either may be the longer one.
    const auto stripped = [](const std::string& n) { return n.substr(std::min(n.find_first_not_of("+0"), n.size())); };
    const std::string reported = stripped(report.recipientAddress);
    for (const auto& row : queued) {
        const std::string receiver = stripped(row->receiverPhone);
        if (reported.empty() || receiver.empty() || !(EndsText(receiver, reported) || EndsText(reported, receiver)))
            continue;
        std::optional<TSendProgress> progress;
        if (const auto it = progress_.find(row->id); it != progress_.end()) progress = it->second;
        else if (state_) progress = state_->SendProgress(row->id);
        if (progress && carries(progress->refs)) return true;
        std::optional<SendAttempt> outcome;
        if (const auto it = unrecorded_.find(row->id); it != unrecorded_.end()) outcome = it->second;
        else if (state_) outcome = state_->Unrecorded(row->id);
        if (outcome && carries(outcome->references)) return true;
    }
    return false;
}

bool TTalvoModemgate::SendQueuedSMSes(Entry& e, const std::string& phone) {
    TModemController& c = *e.controller;
    const std::string port = c.COMName();
    const SMSForSendList list = fDBConnection->GetSMSListForSend(port, phone);
    if (list.empty()) {
        ProgramLogMessage(Format("No SMS(es) for send by modem on %s", port.c_str()), llDebug);
        return true;
    }
    ProgramLogMessage(Format("%d SMS(es) will be send by modem on %s", static_cast<int>(list.size()), port.c_str()),
                      llInfo);
    bool result = true;
    for (const auto& row : list) {
        const TSMSForSend& s = *row;
        if (stopRequested_) break;
        // A long bulk must not look like a hung driver to the watchdog.
        AnswerWatchdogIfDue();
        const SendResult r = SendOne(e, s);
        if (r == SendResult::Expired) continue;
        // The rows after it would be held too; they wait in the queue.
        if (r == SendResult::Held) {
            ProgramLogMessage(Format("%s. SMS wait in the queue until %s can be written", port.c_str(),
                                     ModemgateState::kFileName),
                              llDebug);
            break;
        }
        result = r == SendResult::Sent;
        // A modem that reset (its SIM asks for the PIN again) or fell silent fails no
        // further row: they wait for the next tick.
        const bool turnEnds = TurnEnds(e);
        if (result) {
            const std::string text = Format("SMS to recipient \"%s\" was sent successfully.", s.receiverPhone.c_str());
            WriteToAdminPanel(Tr("SMS to recipient \"%s\" was sent successfully.", {s.receiverPhone}), true, true);
            ProgramLogMessage(text, llInfo);
        } else {
            WriteToAdminPanel(
                Tr("Cannot send SMS to recipient \"%s\". Please see the log for additional info.", {s.receiverPhone}),
                true, false);
            ProgramLogMessage(Format("Cannot send SMS to recipient \"%s\".", s.receiverPhone.c_str()), llError);
        }
        if (turnEnds) break;
    }
    return result;
}

// Before anything is received: a status report for such a send, read first, would
// find no part row and be deleted as unmatched.
void TTalvoModemgate::RecordUnrecordedSends() {
    for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
        if (fDBConnection->RecordSendAttempt(it->second)) it = unrecorded_.erase(it);
        else ++it;
    }
    if (!state_) return;
    for (const int32_t id : state_->UnrecordedIDs()) {
        // Recorded before: recording it again would undo the status reports since.
        if (recordedOnDisk_.count(id)) {
            ForgetUnrecorded(id);
            continue;
        }
        const std::optional<SendAttempt> kept = state_->Unrecorded(id);
        if (kept && fDBConnection->RecordSendAttempt(*kept)) ForgetUnrecorded(id);
    }
}

void TTalvoModemgate::ForgetUnrecorded(int32_t modemSMSID) {
    unrecorded_.erase(modemSMSID);
    if (!state_ || !state_->Unrecorded(modemSMSID)) return;
    if (KeepState([&] { state_->ClearUnrecorded(modemSMSID); }, true)) recordedOnDisk_.erase(modemSMSID);
    else recordedOnDisk_.insert(modemSMSID);
}

bool TTalvoModemgate::KeepState(const std::function<void()>& write, bool removal) {
    if (!state_) return true;
    try {
        write();
    } catch (const std::exception& e) {
        if (stateWritable_) {
            stateWritable_ = false;
            ProgramLogMessage(Format("%s cannot be written (%s): SMS wait in the queue, and a SIM that asks for its "
                                     "PIN is not given it, until it can",
                                     ModemgateState::kFileName, e.what()),
                              llError);
        }
        return false;
    }
    if (!stateWritable_ && !removal) {
        stateWritable_ = true;
        ProgramLogMessage(Format("%s can be written again", ModemgateState::kFileName), llInfo);
    }
    return true;
}

TTalvoModemgate::SendResult TTalvoModemgate::SendOne(Entry& e, const TSMSForSend& s) {
    TDBConnection& db = *fDBConnection;
    // Decided before, but the recording failed: record again, never send again.
    std::optional<SendAttempt> kept;
    if (const auto memory = unrecorded_.find(s.id); memory != unrecorded_.end()) kept = memory->second;
    else if (state_) kept = state_->Unrecorded(s.id);
    if (kept) {
        if (!db.RecordSendAttempt(*kept)) return SendResult::Failed;
        ForgetUnrecorded(s.id);
        return kept->references.empty() ? SendResult::Failed : SendResult::Sent;
    }
    const int parts = std::max(1, CountSMSParts(text::Utf8ToUtf16(s.text)));
    // The parts that went in an earlier attempt, also before a restart, are not sent
    // again; nor is a part whose answer a driver that died was still waiting for.
    auto known = progress_.find(s.id);
    const bool read = known == progress_.end();
    if (read)
        known = progress_.emplace(s.id, state_ ? state_->SendProgress(s.id).value_or(TSendProgress{}) : TSendProgress{})
                    .first;
    TSendProgress& progress = known->second;
    // Held before a part went: what was read is not kept, so that the next attempt
    // reads the file again. The file may not have been readable (a restart while it
    // was out of reach): what it holds then must not be overwritten by nothing.
    const size_t partsBefore = progress.refs.size();
    const auto held = [&] {
        if (read && progress.refs.size() == partsBefore) progress_.erase(s.id);
        return SendResult::Held;
    };
    if (s.IsExpired(datetime::Now()) && !progress.awaitingAnswer) {
        db.RecordSendAttempt(SendAttempt::Expired(s.id, parts));
        progress_.erase(s.id);
        KeepState([&] { state_->ClearSendProgress(s.id); }, true);
        return SendResult::Expired;
    }
    // While the state cannot be written no part goes; whether it can again is tried
    // once, before the modem is asked for anything.
    if (!stateWritable_ && !KeepState([&] { state_->SetSendProgress(s.id, progress); })) return held();
    bool permanent = false;
    const std::vector<int> refs =
        e.controller->SendSMS(s.receiverPhone, s.text, permanent, true, &progress, [&](const TSendProgress& p) {
            // A part goes only once that it goes is on disk.
            const bool written = KeepState([&] { state_->SetSendProgress(s.id, p); });
            // Each part may wait the whole submit time: a long SMS answers between parts.
            if (!p.awaitingAnswer) AnswerWatchdogIfDue();
            return written;
        });
    // Tried again once the state can be written, with the progress it made.
    if (progress.held) return held();
    if (progress.unanswered && progress.answeredTwice) {
        ProgramLogMessage(Format("%s. A result came twice with the answer to the SMS to \"%s\"; it may have gone, "
                                 "so it is not sent again and counts as failed",
                                 e.controller->COMName().c_str(), s.receiverPhone.c_str()),
                          llError);
    } else if (progress.unanswered) {
        ProgramLogMessage(Format("%s. The modem never answered the SMS to \"%s\"; it may have gone, so it is "
                                 "not sent again and counts as failed",
                                 e.controller->COMName().c_str(), s.receiverPhone.c_str()),
                          llError);
    }
    if (refs.empty() && !permanent) {
        // Tried again at the next tick, with the progress it made (on disk once a part went).
        if (!progress.started) KeepState([&] { state_->ClearSendProgress(s.id); }, true);
        db.RecordSendAttempt(SendAttempt::Failed(s.id, parts, false));
        return SendResult::Failed;
    }
    // The outcome is final: on disk before it is recorded, so that a recording that
    // fails (the database refuses it, the connection is lost) is made again later,
    // also after a restart, and the SMS is never sent again. Where the disk cannot
    // take it, memory keeps it for this run.
    const SendAttempt outcome = refs.empty() ? SendAttempt::Failed(s.id, parts, true) : SendAttempt::Sent(s.id, refs);
    progress_.erase(s.id);
    const bool onDisk = KeepState([&] { state_->KeepUnrecorded(outcome); });
    if (!db.RecordSendAttempt(outcome)) {
        if (!onDisk) unrecorded_[s.id] = outcome;
        return SendResult::Failed;
    }
    if (onDisk) ForgetUnrecorded(s.id);
    return refs.empty() ? SendResult::Failed : SendResult::Sent;
}

// ---------------------------------------------------------------- watchdog (party 3)

void TTalvoModemgate::CheckAreYouAliveMessagesFromWatchdog() {
    lastAnswer_ = std::chrono::steady_clock::now();
    if (fDBConnection) watchdog::AnswerAreYouAlive(*fDBConnection, wdmsrModemService);
}

void TTalvoModemgate::AnswerWatchdogIfDue() {
    if (std::chrono::steady_clock::now() - lastAnswer_ >= std::chrono::seconds(1)) CheckAreYouAliveMessagesFromWatchdog();
}

void TTalvoModemgate::SendWatchByMeMessageToWatchdog() {
    if (!fDBConnection) return;
    watchMeSent_ = watchdog::SendWatchByMe(*fDBConnection, wdmsrModemService);
}

void TTalvoModemgate::RemoveWatchByMeMessageToWatchdog() {
    if (fDBConnection) watchdog::RemoveWatchByMe(*fDBConnection, wdmsrModemService);
}

void TTalvoModemgate::SendRestartMeMessageToWatchdog() {
    if (fDBConnection && fDBConnection->IsConnected()) watchdog::SendRestartMe(*fDBConnection, wdmsrModemService);
}

}  // namespace talvo::modem
