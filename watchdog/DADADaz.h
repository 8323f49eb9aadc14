#pragma once
// The watchdog service: every CheckInterval minutes it connects afresh to the
// shared database and works through table watchdog_messages, confirming or forcing
// the start and stop of relaygate and modemgate, restarting a service that asks for
// it or leaves an are-you-alive question unanswered, and starting a watched
// service that is down.
//
// Threads: start, stop and shutdown run on the host's control thread, the tick on
// the main thread (the event loop). The tick's database work (connect and the six
// checks) runs on one check thread with its own connection, which the tick waits
// for: a daemon that is stopped while it holds engine locks can block that thread,
// but never the tick or the stop. A check that stays inside one database call longer
// than fCheckDeadline is given up (the time spent waiting for another program's
// schema lock, or outside the database, does not count); while it has not come
// back no other check starts. While the database does not answer, only a daemon
// that evidence names as hung is killed: its heartbeat file has gone stale, or,
// where it has none, a question to it was already unanswered at the start of the
// last completed check. The stop takes at most fCheckDeadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // The unit of the settings' intervals and time-outs.
    std::chrono::milliseconds fMinute = std::chrono::minutes(1);
    // The monotonic clock by which messages are aged; tests move it by hand.
    std::function<std::chrono::steady_clock::time_point()> fMonotonicNow = [] {
        return std::chrono::steady_clock::now();
    };
    // When this run of the watchdog first saw each message that it ages (by id), on
    // fMonotonicNow. A question, a start or a stop is aged from there, never by its
    // stored wall time, which a step of the clock moves; one the watchdog writes
    // itself is seen as it writes it. Main thread; tests may seed it before a tick.
    std::map<int32_t, std::chrono::steady_clock::time_point> fFirstSeen;
    // Test builds of watchgate set this to shorten the timings of a new service.
    static inline void (*gAdjustForTests)(TDADADaz&) = nullptr;

    // Check threads still inside the database (given up, or running); the program
    // must not shut the engine down under them.
    static int ChecksInFlight();

private:
    struct CheckRun;
    struct CheckWorker;

    // Whether a message that has been known for age is limitMinutes old.
    static bool IsTimeoutExpired(int32_t limitMinutes, std::chrono::milliseconds minute,
                                 std::chrono::steady_clock::duration age);
    // Notes the first sight of each message of a list read; false when the read failed.
    static bool Sight(CheckRun& r, const std::optional<WDMessageList>& messages);
    // Notes the message just written of that type to the party (the read back of it).
    static void SightWritten(CheckRun& r, TWDMessageType type, TWDMessageSenderReceiver party);
    // How long the message has been known; for a question not before questionsAgeFrom.
    static std::chrono::steady_clock::duration AgeOf(CheckRun& r, const TWDServiceMessage& m, bool question);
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
    // Waits for the check thread; false when it stayed in one database call past the
    // deadline, or the service stops.
    bool WaitForCheck(CheckRun& r) const;
    // The check did not come back: kills and starts again the daemons that evidence
    // names as hung, and nobody else.
    void JudgeBlockedDatabase();
    // Waits for a running tick and ends the check thread, within the deadline.
    void EndTicks();
    EventLoop& fLoop;
    std::string fApplicationPath;
    std::unique_ptr<TSettings> fSettings;
    int32_t fServiceStartingTimeout = TSettings::cDefaultServiceStartingTimeout;
    int32_t fServiceStoppingTimeout = TSettings::cDefaultServiceStoppingTimeout;
    int32_t fAreYouAliveTimeout = TSettings::cDefaultAreYouAliveTimeout;

    // Main thread only. The parties to which a question was already unanswered at
    // the start of the last completed check.
    std::set<TWDMessageSenderReceiver> fSilent;
    // The last check did not reach the database (unreachable, or given up).
    bool fDatabaseWasOut = false;
    // The database has not answered since the last completed check, and that was logged.
    bool fBlockedLogged = false;
    // Daemons restarted while the database does not answer, and when.
    std::map<TWDMessageSenderReceiver, std::chrono::steady_clock::time_point> fRestartedWhileBlocked;
    // Questions are aged from here at the earliest (fMonotonicNow): while the database
    // was out of reach no service could answer.
    std::optional<std::chrono::steady_clock::time_point> fQuestionsAgeFrom;
    std::atomic<bool> fStopping{false};
    // Until when a stop lets a running check finish (steady clock, ms).
    std::atomic<int64_t> fStopUntilMs{0};
    // The check thread of the ticks, and the last check given to it (main thread and stop only).
    std::shared_ptr<CheckWorker> fWorker;
    std::shared_ptr<CheckRun> fRun;
};

}  // namespace talvo::watchdog
