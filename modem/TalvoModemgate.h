#pragma once
// The modem driver service: one tick serves every configured modem in turn
// (connect, check, PIN, registration, periodic SMS, receive, send), writes what it
// learns to the shared database, and keeps the watchdog handshake as party 3.
//
// Threads: the host's control thread runs start and stop; the main thread runs the
// event loop and with it the tick; each port's read thread delivers the modem's
// answers (and logs them). Stop raises the stop flag, which the tick sees at its
// next check and every waiting modem command sees at once, then waits for the tick.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/EventLoop.h"
#include "core/ThreadAnnotations.h"
#include "core/ModemSettings.h"
#include "data/WatchdogHandshake.h"
#include "modem/ModemController.h"
#include "modem/ModemTables.h"
#include "modem/ModemgateState.h"

namespace talvo {

class ServiceHost;

namespace modem {

// The pauses of the service. The defaults are the system's; tests shorten them.
struct ModemgateTimings {
    std::chrono::milliseconds databaseSettle{3000};  // before every database check
    std::chrono::milliseconds firebirdStartWait{2000};  // after starting the database server
    std::chrono::milliseconds stopCheckStep{50};     // IsStopRequested: rounds of this
    int stopCheckRounds = 11;
    ModemTimings modem{};
};

class TTalvoModemgate {
public:
    static constexpr const char* cDisplayName = "TalvoSMS ModemDriver service";

    explicit TTalvoModemgate(EventLoop& mainLoop, ModemgateTimings timings = {});
    ~TTalvoModemgate();
    TTalvoModemgate(const TTalvoModemgate&) = delete;
    TTalvoModemgate& operator=(const TTalvoModemgate&) = delete;

    // The installation directory: the registry value "AppDir", else the folder of
    // the executable; with a trailing "/".
    static std::string FindApplicationPath();

    void AttachTo(ServiceHost& host);
    // Another installation directory (tests); default FindApplicationPath().
    void SetApplicationPath(const std::string& dir);
    // Where "COMn" lies (default /dev).
    void SetDeviceFolder(const std::string& folder);

    // Service events (control thread).
    void ServiceStart(bool& started);
    void ServiceStop(bool& stopped);
    void ServiceShutdown();

    // The tick (main thread).
    void UtmrMainTimer();

    // For tests: the controllers served now, in order.
    size_t ControllerCount() const {
        LockGuard<Mutex> lock(listLock_);
        return fModemControllerList.size();
    }
    bool StopRequested() const { return stopRequested_.load(); }

private:
    struct Entry {
        std::unique_ptr<TModemController> controller;
        std::string iccid;                           // of the last good check
        std::shared_ptr<std::atomic<bool>> hungUp;   // set on the port's thread
        bool excluded = false;
        // Slots whose message was saved (or report applied) and is not deleted yet:
        // found again, it is deleted, not saved again. Also kept in Modemgate.state,
        // for a restart, and here while the file cannot be written.
        std::vector<ModemgateState::SavedSlot> savedInModem;
        bool savedKept = true;  // the last write of savedInModem reached the file
    };
    // The slots to delete after the messages of a tick were saved: all of them, and
    // those of each SMS and each report, for the log.
    struct Deletions {
        std::vector<TEquipmentID> slots;
        std::vector<std::vector<TEquipmentID>> smses;
        std::vector<TEquipmentID> reports;
    };

    void CreateModemController(const std::string& port, uint32_t baud, int index);
    bool ConnectModemIfNeeded(Entry& e);
    bool CheckModem(Entry& e);
    TPinResult CheckPIN(Entry& e);
    bool CheckNetworkRegistration(Entry& e);
    bool QueuePeriodicSMS(Entry& e);
    bool ReceiveSMSes(Entry& e, const std::string& phone);
    bool SendQueuedSMSes(Entry& e, const std::string& phone);
    // The outcomes kept on disk (or in memory) whose recording failed, recorded again.
    void RecordUnrecordedSends();
    // A recorded outcome is no longer kept.
    void ForgetUnrecorded(int32_t modemSMSID);
    // Held: not sent, because its progress could not be kept (Modemgate.state).
    enum class SendResult { Sent, Failed, Expired, Held };
    SendResult SendOne(Entry& e, const TSMSForSend& s);
    // Runs a write of Modemgate.state; false when the file cannot be written. That the
    // file cannot be written, and that it can again, is logged once each: a restart
    // would not mend it, and would lose what is kept in memory meanwhile. A removal
    // (which writes nothing when there is nothing to remove) never says it can again.
    bool KeepState(const std::function<void()>& write, bool removal = false);
    void SaveIncomingSMSes(Entry& e, const std::vector<TSMS>& smses, const std::string& phone, Deletions& deletions);
    void SaveSMSStatusReports(Entry& e, const std::vector<TSMSStatusReport>& reports, const std::string& phone,
                              Deletions& deletions);
    // Writes the port's saved slots to Modemgate.state.
    void KeepSaved(Entry& e, bool removal);
    void Remember(Entry& e, const std::vector<TEquipmentID>& ids);
    void DeleteSaved(Entry& e, const Deletions& deletions);
    // The modem's turn of this tick ends: its SIM is not ready, or it fell silent.
    bool TurnEnds(Entry& e);
    // Whether a report that matches no part answers a part that went of an SMS still
    // queued for this modem (a later part is still to go, or its outcome waits to be
    // recorded): it must wait in the modem until the SMS is recorded.
    bool ReportAwaitsItsSMS(const SMSForSendList& queued, const TSMSStatusReport& report);
    void ExcludeForWrongPIN(Entry& e);
    // Wakes every modem's waiting command and makes new ones fail.
    void StopAllCommands();
    void CloseAllPorts();

    bool IsStopRequested();
    bool EnsureDBConnection();
    bool CheckFirebirdService();
    void WriteToAdminPanel(const std::string& text, bool showInPanel, bool force);
    void OnRecieveData(const std::vector<TModemAnswer>& answers);

    void CheckAreYouAliveMessagesFromWatchdog();
    // The same between modems and between sent rows, at most once a second.
    void AnswerWatchdogIfDue();
    void SendWatchByMeMessageToWatchdog();
    void RemoveWatchByMeMessageToWatchdog();
    void SendRestartMeMessageToWatchdog();

    EventLoop& fLoop;
    ModemgateTimings timings_;
    TTimer UtmrMain;
    std::string fApplicationPath;
    std::string deviceFolder_;
    std::shared_ptr<ISettings> fSettings;
    // The tick erases refused modems while a stop may walk the list to wake them.
    mutable Mutex listLock_;
    std::vector<Entry> fModemControllerList GUARDED_BY(listLock_);
    // Set once the watchdog has been told to watch this run.
    bool watchMeSent_ = false;
    std::unique_ptr<TDBConnection> fDBConnection;
    std::unique_ptr<ModemgateState> state_;
    // Whether the last write of Modemgate.state reached the disk.
    bool stateWritable_ = true;
    // While it cannot be written: outcomes not yet recorded, outcomes recorded but
    // still on disk, and the day of each port's periodic SMS.
    std::map<int32_t, SendAttempt> unrecorded_;
    std::set<int32_t> recordedOnDisk_;
    std::map<std::string, std::string> periodicDay_;
    std::string fLastMessageToLog;
    // Parts already sent of rows still queued, by row id.
    std::map<int32_t, TSendProgress> progress_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> stopRequested_{false};
    // The heartbeat file of the running service; when the watchdog was last answered (tick).
    std::unique_ptr<watchdog::Heartbeat> heartbeat_;
    std::chrono::steady_clock::time_point lastAnswer_{};
};

}  // namespace modem
}  // namespace talvo
