#pragma once
// The watchdog service: every CheckInterval minutes it connects afresh to the
// shared database and works through table watchdog_messages, confirming or forcing
// the start and stop of relaygate and modemgate, restarting a service that asks for
// it or leaves an are-you-alive question unanswered, and starting a watched
// service that is down.
//
// Threads: start, stop and shutdown run on the host's control thread, the tick on
// the main thread (the event loop). The tick's database work (connect and the six
// checks) runs on a check thread of its own with its own connection, which the tick
// waits for: a daemon that hangs while it holds engine locks can block that thread,
// but never the tick or the stop. A check that stays inside one database call longer
// than fCheckDeadline is given up (its thread ends when it comes back; the next tick
// starts another); the services asked at the last completed check are then treated
// as hung. The stop waits for a running tick, which is bounded by the same deadline,
// then ends the check thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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
    // How long the check may stay inside one database call (connect, a query).
    std::chrono::milliseconds fCheckDeadline = std::chrono::seconds(30);

    // Check threads still inside the database (given up, or running); the program
    // must not shut the engine down under them.
    static int ChecksInFlight();

private:
    struct CheckRun;
    struct CheckWorker;

    static bool IsTimeoutExpired(int32_t limitMinutes, TDateTime messageTime,
                                 std::optional<TDateTime> agesFrom = std::nullopt);
    static bool StartFirebirdService(CheckRun& r);
    static bool ConnectToDatabase(CheckRun& r);
    static void DoStartService(CheckRun& r, TWDMessageSenderReceiver party);
    static void DoRestartService(CheckRun& r, TWDMessageSenderReceiver party);
    // Ends the party's processes (only those of this installation) when any exist.
    static void KillProcess(CheckRun* r, const char* operation, TWDMessageSenderReceiver party);

    static void CheckStartingServices(CheckRun& r);
    static void CheckStoppingServices(CheckRun& r);
    static void CheckRestartMeMessages(CheckRun& r);
    static void CheckAreYouAliveMessages(CheckRun& r);
    static void SendAreYouAliveMessages(CheckRun& r);
    static void CheckWatchByMeMessages(CheckRun& r);

    // The connect and the checks, on the check thread.
    static void RunChecks(const std::shared_ptr<CheckRun>& r);
    // The body of one check between its "Starting..." and "Finished" lines, with
    // its errors logged under its name.
    template <class F>
    static void RunCheck(CheckRun& r, const char* operation, F&& body);
    static void LogException(const char* operation, const std::exception& e);
    // Waits for the check thread; false when it stayed in one database call past the deadline.
    bool WaitForCheck(CheckRun& r) const;
    // The check did not come back: the services asked at the last completed check
    // and not stopped on purpose are killed and started again.
    void RestartHungServices();
    // Waits for a running tick.
    void EndTicks();

    EventLoop& fLoop;
    std::string fApplicationPath;
    std::unique_ptr<TSettings> fSettings;
    int32_t fServiceStartingTimeout = TSettings::cDefaultServiceStartingTimeout;
    int32_t fServiceStoppingTimeout = TSettings::cDefaultServiceStoppingTimeout;
    int32_t fAreYouAliveTimeout = TSettings::cDefaultAreYouAliveTimeout;

    // Main thread only. The parties with an open are-you-alive question after the
    // last completed check.
    std::set<TWDMessageSenderReceiver> fAsked;
    // The last check did not reach the database (unreachable, or given up).
    bool fDatabaseWasOut = false;
    // A given-up check has been reported and not yet followed by one that came back.
    bool fCheckHanging = false;
    // Questions are aged from here at the earliest: while the database was out of
    // reach no service could answer.
    std::optional<TDateTime> fQuestionsAgeFrom;
    std::atomic<bool> fStopping{false};
    // The check thread of the ticks (main thread and stop only).
    std::shared_ptr<CheckWorker> fWorker;
};

}  // namespace talvo::watchdog
