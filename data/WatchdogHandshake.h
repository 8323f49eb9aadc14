#pragma once
// One program's side of the watchdog handshake (table watchdog_messages): watch me
// at start, withdrawn at stop, one I-am-alive for every round of are-you-alive
// questions, restart me after an unhandled tick error. At most one message of each
// kind of the party waits at a time. The SMS server and the modem driver differ
// only in their party number.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "data/DBRootConnection.h"

namespace talvo::watchdog {

// True when the watch-me message waits for the watchdog afterwards; false when it
// could not be read or added, so the caller tries again on a later tick.
bool SendWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party);
void RemoveWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party);
void AnswerAreYouAlive(TDBRootConnection& db, TWDMessageSenderReceiver party);
void SendRestartMe(TDBRootConnection& db, TWDMessageSenderReceiver party);

// A daemon's heartbeat: a file in the installation's run folder that a thread of
// the daemon rewrites every second with the system's monotonic time. The watchdog
// reads it when the database does not answer: a daemon that is stopped (SIGSTOP, a
// debugger) and holds engine locks beats no more, while one that merely waits for
// the database beats on.
std::string HeartbeatFile(const std::string& appDir, const std::string& serviceName);

class Heartbeat {
public:
    static constexpr std::chrono::milliseconds kPeriod{1000};

    // Beats at once, then every period, until destroyed.
    explicit Heartbeat(std::string file);
    // Stops beating and removes the file: a daemon that stopped is not hung.
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    void Beat();
    void Run();

    std::string file_;
    bool failedBefore_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::thread thread_;
};

// How long ago the daemon of the file last beat; nothing when there is no file to
// trust (none, a link, not a regular file of this user or root, writable by others,
// unreadable content).
std::optional<std::chrono::milliseconds> HeartbeatAge(const std::string& file);

}  // namespace talvo::watchdog
