#pragma once
// The watchdog service: every CheckInterval minutes it connects afresh to the
// shared database and works through table watchdog_messages, confirming or forcing
// the start and stop of relaygate and modemgate, restarting a service that asks for
// it or leaves an are-you-alive question unanswered, and starting a watched
// service that is down.
//
// Threads: start, stop and shutdown run on the host's control thread, the tick on
// the main thread (the event loop). The stop waits for a running tick before it
// frees the connection, so the two never touch it at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/DateTime.h"
#include "core/EventLoop.h"
#include "data/DBRootConnection.h"
#include "watchdog/WDFBConnection.h"
#include "watchdog/WatchdogSettings.h"

namespace talvo {
class ServiceHost;
}

namespace talvo::watchdog {

class TDADADaz {
public:
    static constexpr const char* cClassName = "TDADADaz";
    static constexpr const char* cDisplayName = "TalvoSMS Watchdog service";
    static constexpr const char* cSettingsFileName = "Watchgate.ini";
    // Minutes × 60000 must fit the timer's 32-bit milliseconds.
    static constexpr int32_t cMaxCheckInterval = 35791;

    // appDir: the installation directory (the folder of the executable).
    TDADADaz(EventLoop& mainLoop, const std::string& appDir);
    ~TDADADaz();
    TDADADaz(const TDADADaz&) = delete;
    TDADADaz& operator=(const TDADADaz&) = delete;

    // Runs the service under the host.
    void AttachTo(ServiceHost& host);

    // Service events (control thread).
    void ServiceStart(bool& started);
    void ServiceStop(bool& stopped);
    void ServiceShutdown();

    // The tick (main thread).
    void UtmrMainTimer();

    static std::string GetServiceName(TWDMessageSenderReceiver party);
    static std::string GetServiceExeName(TWDMessageSenderReceiver party);

    TTimer UtmrMain;

    // How long the tick waits after starting the database server's service.
    uint32_t fFirebirdStartWaitMs = 2000;

private:
    bool IsTimeoutExpired(int32_t limitMinutes, TDateTime messageTime) const;
    bool StartFirebirdService();
    bool ConnectToDatabase();
    void DoStartService(TWDMessageSenderReceiver party);
    void DoRestartService(TWDMessageSenderReceiver party);
    // Ends the party's processes (only those of this installation) when any exist.
    void KillProcess(const char* operation, TWDMessageSenderReceiver party);

    void CheckStartingServices();
    void CheckStoppingServices();
    void CheckRestartMeMessages();
    void CheckAreYouAliveMessages();
    void SendAreYouAliveMessages();
    void CheckWatchByMeMessages();

    // The body of one check between its "Starting..." and "Finished" lines, with
    // its errors logged under its name.
    template <class F>
    void RunCheck(const char* operation, F&& body);
    void LogException(const char* operation, const std::exception& e);
    // Waits for a running tick, then frees the connection.
    void EndTicks();

    EventLoop& fLoop;
    std::string fApplicationPath;
    std::unique_ptr<TWDFBConnection> fFBConnection;
    std::unique_ptr<TSettings> fSettings;
    int32_t fServiceStartingTimeout = TSettings::cDefaultServiceStartingTimeout;
    int32_t fServiceStoppingTimeout = TSettings::cDefaultServiceStoppingTimeout;
    int32_t fAreYouAliveTimeout = TSettings::cDefaultAreYouAliveTimeout;
};

}  // namespace talvo::watchdog
