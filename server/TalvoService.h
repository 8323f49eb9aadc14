#pragma once
// The SMS server service: start, stop, pause and continue, the two timers that
// drive all work (read mail, send queue) with their busy flags, the service's
// message routine, the watchdog handshake, the mail provider of the company
// mailbox and the gateway endpoint in use.
//
// Threads: the service thread of the host runs the service events; the main
// thread runs the event loop and with it both ticks, so the ticks never overlap.
// Whatever a service event must do on the settings while the service runs
// (continue) is posted to the loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ThreadAnnotations.h"
#include "core/DateTime.h"
#include "core/EventLoop.h"
#include "core/Exceptions.h"
#include "core/ServiceManager.h"
#include "data/FBConnection.h"
#include "data/WatchdogHandshake.h"
#include "mail/MailProvider.h"
#include "messages/TemplateProvider.h"
#include "gateway/GatewayAccess.h"
#include "server/AdminCommands.h"
#include "server/AdminNotify.h"
#include "server/DeliveryReports.h"
#include "server/MailIntake.h"
#include "server/PendingCloses.h"
#include "server/QueryRequests.h"
#include "server/Replies.h"
#include "server/SendQueue.h"
#include "server/ServerHost.h"
#include "server/SmsAcceptance.h"

namespace talvo {

class IXMLProfileType;
class ServiceHost;

// A tick needed the settings but none are loaded (settings.xml could not be read).
TALVO_EXCEPTION(ENoSettingsProfile, Exception);

// The service's connection: its failures go to the program log like those of any
// connection, and the last one is kept so that a failed connect can say why.
class ServerDbConnection : public FBConnection {
public:
    using FBConnection::FBConnection;
    void LogError(const std::string& text) override;
    const std::string& LastError() const { return fLastError; }
    // Quiet: failures are kept in LastError but not logged (a retry of a known failure).
    void SetQuiet(bool quiet) { fQuiet = quiet; }

private:
    std::string fLastError;
    bool fQuiet = false;
};

// What the service reads of the framework that runs it.
class ServiceFrame {
public:
    virtual ~ServiceFrame() = default;
    virtual TServiceState Status() const = 0;
    // The service thread has been told to end.
    virtual bool Terminated() const = 0;
};

// The arguments of IMailProvider::Connect.
struct MailConnectArguments {
    std::string login, password, domain, port;
    std::string proxyDomain, proxyPort, proxyLogin, proxyPassword;
    bool useSSL = false;
};

// The service lends itself to the steps of the road (and the gateway code) as
// their host, and hands the intake's recognised mails to the step that owns them.
class tTalvoService : public ServerHost, public RequestHandlers {
public:
    static constexpr const char* cDisplayName = "TalvoRelaygate";
    static constexpr uint32_t cFirstTickInterval = 500;
    static constexpr uint32_t cOperateQueueInterval = 100;
    // The profile's default scanner_time, for ticks when the settings cannot be read.
    static constexpr int32_t cDefaultScannerTime = 15;

    explicit tTalvoService(EventLoop& mainLoop);
    ~tTalvoService() override;
    tTalvoService(const tTalvoService&) = delete;
    tTalvoService& operator=(const tTalvoService&) = delete;

    // The installation directory: the registry value "AppDir", else the folder of
    // the executable; with a trailing "/".
    static std::string FindApplicationPath();

    // Runs the service under the host: its controls reach the service events and
    // its state feeds CheckIfServicePauseOrStop. The host must outlive the service's
    // use of it.
    void AttachTo(ServiceHost& host);
    // Another source of the state (tests); the frame must outlive the service.
    void SetFrame(ServiceFrame* frame);

    // Service events (service thread). Start, stop and continue always succeed.
    void servicestart(bool& started);
    void servicestop(bool& stopped);
    void ServicePause(bool& paused);
    void ServiceContinue(bool& continued);
    // SIGHUP: the settings are read again as continue reads them; a paused service
    // stays paused.
    void ServiceReload();
    // Read-mail timer on, then the host's controls until the service thread is told
    // to end, then both timers off.
    void ServiceExecute(ServiceHost& host);

    // The service's message routine: program log at level info and a MESSAGES row.
    // A panel text equal to the previous panel text is dropped unless it holds "@";
    // indicator rows (toPanel false) are never dropped. Any thread.
    void WriteToLog(const std::string& text, bool toPanel, bool toLog) override;
    // Writes the panel lines held since the last call; at the end of each tick.
    void FlushPanelMessages();
    // True when the service is stopped, stopping, pausing or paused, or its service
    // thread has been told to end. Every long operation asks between its steps; on
    // the main thread it also answers the watchdog then, at most once a second, so
    // that no long step outlasts the watchdog's patience.
    bool CheckIfServicePauseOrStop() override;
    // Closes and drops the current mail provider.
    virtual void CloseSession();

    // The ticks (main thread).
    void UtmrReadMailTimer();
    void UtmrOperateQueueTimer();

    // The watchdog handshake (table watchdog_messages).
    bool SendWatchByMeMessageToWatchdog();
    void RemoveWatchByMeMessageToWatchdog();
    void CheckAreYouAliveMessagesFromWatchdog();
    void SendRestartMeMessageToWatchdog() override;

    // Admin notification on the e-mail and/or SMS channel. Until the notification
    // workers exist nothing is sent.
    void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) override;

    // The rest of what the gateway code needs (main thread, inside the ticks).
    GatewayConfig GatewaySettings() override;
    std::optional<std::string> userSenderId(const std::string& userEmail) override;

    // ServerHost. Profile raises ENoSettingsProfile when none are loaded;
    // Database raises when there is no connection. EnableOperateQueueTimer's check
    // and switch are one step against pause and stop.
    FBConnection& Database() override;
    IXMLProfileType& Profile() override;
    TTemplateProvider& Templates() override;
    bool ReconnectMailProvider() override;
    void EnableOperateQueueTimer() override;
    GatewayAccess& Gateway() override { return fGatewayAccess; }

    // RequestHandlers: each recognised mail goes to the step that owns its kind.
    void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) override;
    void ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest& request) override;
    void ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest& request) override;
    void ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& command) override;
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulkSms) override;
    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override;

    // Busy flag in Tag: 1 while the tick runs.
    TTimer UtmrOperateQueue;
    TTimer UtmrReadMail;

    ServerDbConnection* DBConnection() const { return fDBConnection.get(); }
    const std::string& ApplicationPath() const { return fApplicationPath; }
    // True from start until the first read-mail tick has passed its gateway check.
    bool FirstTimeCheck() override { return fFirstTimeCheck; }
    // The result of the last mail-provider connect.
    bool MailProviderConnected() override { return fMailProviderConnected; }
    // The current mail provider (none before the first connect, after a stop, or
    // for a connection type without a provider).
    std::shared_ptr<IMailProvider> MailProvider() override;
    // The gateway client in use (fSMSGateway), none when no endpoint works, and the
    // last reported availability (fSMSGatewayAvailable).
    TalvoRelaygateSoapPtr SMSGateway() const { return fGatewayAccess.SMSGateway(); }
    bool SMSGatewayAvailable() const { return fGatewayAccess.SMSGatewayAvailable(); }

protected:
    // Loads settings.xml of the folder, or creates it with the defaults, and selects
    // the translation language.
    void InitProfiler(const std::string& directory);
    // A fresh connection, connected; the Firebird service is started first when it
    // does not run. False when not connected.
    bool InitDB();
    // The release at the end of a stop.
    void stoporshutdown();
    // A fresh template provider with the reply templates of the installation.
    void LoadTemplates();
    // The steps of the read-mail tick before mail is fetched; true only when every
    // step ran and the mail provider is connected.
    bool PrepareForMailScanning();
    // What a start cut short by a broken settings file or database left undone (log
    // level, reply templates, watch-me row), done as soon as it can be (loop thread).
    void CatchUpSkippedStart();
    // scanner_time in milliseconds, or its default when the settings cannot be read.
    uint32_t ScannerIntervalMs();


    // --- Work of the ticks that comes with the features that own it. Each runs on
    // the main thread inside a tick; until its feature is built it does nothing.

    // Replaces and connects the mail provider of mail_connection_type (under the
    // e-mail lock); the result is the provider's connected state.
    virtual bool ConnectToMailProvider();
    // Chooses a working gateway endpoint for fSMSGateway; with availability
    // messages when showAvailability.
    virtual void FindWorkingGateway(bool showAvailability);
    // Whether the chosen gateway answers; reports the availability.
    virtual bool CheckGatewayAccessible();
    virtual void OperateDeliveryReports();
    virtual void OperateIncomingSMSes();
    virtual void OperateUnSentIncomingSMSes();
    virtual void OperatePeriodicAdminReports();
    virtual void OperateCommands();
    virtual void OperateExpiredStatuses();
    virtual int32_t ResponseQueueCount();
    virtual void OperateResponseQueue();
    // Fetches the new mails and hands each to the request formats (read-mail tick
    // after a successful preparation).
    virtual void ProcessNewMails();
    // The send-queue work: expired rows, then the due rows.
    virtual void OperateSendQueue();
    // Ends the admin notification workers and waits for them.
    virtual void StopAdminNotifyWorkers();

    // The connect routine of each mail connection type: create the provider, check
    // the settings it needs, connect it. Called by ConnectToMailProvider only.
    bool ConnectToGW() REQUIRES(gCriticalSectionAdminNotifyEmail);
    bool ConnectToGMail() REQUIRES(gCriticalSectionAdminNotifyEmail);
    bool ConnectToIMAP() REQUIRES(gCriticalSectionAdminNotifyEmail);
    bool ConnectToExchange() REQUIRES(gCriticalSectionAdminNotifyEmail);
    // A new, not connected provider of the kind; none when this build has none.
    virtual std::shared_ptr<IMailProvider> NewMailProvider(int kind);

    // The waits after starting the Firebird service (2000 ms when this start
    // started it) and always before connecting (3000 ms).
    uint32_t fFirebirdStartWaitMs = 2000;
    uint32_t fFirebirdSettleWaitMs = 3000;
    // How long stop waits for the loop to finish the work queued before it.
    std::chrono::milliseconds fLoopFinishTimeout{30000};

    EventLoop& fLoop;
    std::unique_ptr<ServerDbConnection> fDBConnection;
    std::shared_ptr<IXMLProfileType> fProfiler;
    std::unique_ptr<TTemplateProvider> fTemplateProvider;
    // Replaced on every read-mail tick; guarded by the e-mail lock.
    std::shared_ptr<IMailProvider> fMailProvider GUARDED_BY(gCriticalSectionAdminNotifyEmail);
    std::string fApplicationPath;
    std::string fLastMessageToLog GUARDED_BY(fDBLock);
    // Panel lines said while there is no connection object at all (before the first
    // connect): the first connection takes them over.
    PanelMessages fPanelLinesWithoutConnection;
    std::atomic<bool> fFirstTimeCheck{true};
    std::atomic<bool> fMailProviderConnected{false};

    // The steps of the road, made by the start once the installation is known.
    void CreateSteps();
    // The closes a database outage kept from being written, kept on disk (the steps borrow it).
    std::unique_ptr<PendingCloses> fPendingCloses;
    std::unique_ptr<Replies> fReplies;
    std::unique_ptr<SmsAcceptance> fAcceptance;
    std::unique_ptr<QueryRequests> fQueryRequests;
    std::unique_ptr<MailIntake> fMailIntake;
    std::unique_ptr<SendQueue> fSendQueue;
    std::unique_ptr<DeliveryReports> fDeliveryReports;
    std::unique_ptr<AdminCommands> fAdminCommands;
    // Made with the service: notifications may come before the start has finished.
    std::unique_ptr<AdminNotifier> fAdminNotifier;

private:
    class HostFrame;
    // Continue's work on the loop thread.
    void ContinueOnLoop();
    // SIGHUP's work on the loop thread.
    void ReloadOnLoop();
    // Makes sure the loop runs nothing more: every function posted before has run
    // and the loop has been told to stop.
    void FinishLoop();
    // Waits in 50 ms steps while the tick of the timer runs.
    void WaitForTick(TTimer& timer, const char* debugLine);
    // The settings check, connect and reports that every connect routine shares,
    // for the provider just put in fMailProvider.
    bool ConnectCreatedProvider(bool settingsPresent, const std::string& checkSettingsMessage,
                                const MailConnectArguments& arguments) REQUIRES(gCriticalSectionAdminNotifyEmail);
    // A connection type whose provider this build does not have; false.
    bool ReportProviderUnavailable(int kind, const char* routine);
    // The proxy part of the Connect arguments from the server element.
    void SetProxyArguments(MailConnectArguments& arguments);

    ServiceFrame* fFrame = nullptr;
    std::unique_ptr<ServiceFrame> fOwnFrame;
    // Guards fDBConnection against its replacement while another thread writes a
    // panel message, and fLastMessageToLog.
    RecursiveMutex fDBLock;
    // Makes "check for pause or stop, then switch a timer on" one step against the
    // pause and stop handlers switching the timers off.
    Mutex fTimerLock;
    // The next read-mail tick is the first after a start or a continue: it sets the
    // interval from scanner_time and searches a gateway.
    std::atomic<bool> fFirstTick{true};
    // What the start has done of its work that a broken start may skip.
    std::atomic<bool> fLogLevelApplied{false};
    std::atomic<bool> fWatchMeSent{false};
    // The heartbeat file of the running service (data/WatchdogHandshake.h).
    std::unique_ptr<watchdog::Heartbeat> fHeartbeat;
    // When the watchdog was last answered (main thread).
    std::chrono::steady_clock::time_point fLastAnswer{};
    // The failure lines last logged while the database stays unreachable and while
    // the read-mail tick keeps failing before its connection checks pass: each is
    // logged once per change (loop and service thread, never at once).
    std::string fDBFailure;
    std::string fTickFailure;
    // fSMSGateway and fSMSGatewayAvailable live here.
    GatewayAccess fGatewayAccess{*this};
};

}  // namespace talvo
