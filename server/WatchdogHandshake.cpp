// The SMS server's side of the watchdog handshake, as party 2 (data/WatchdogHandshake.h).
#include "data/WatchdogHandshake.h"
#include "server/TalvoService.h"

namespace talvo {

// Passes the service's watchdog messages to the handshake functions under the party
// wdmsrRelaygate. Each method holds fDBLock for its whole call, so the connection cannot be
// replaced while in use. Without a connection object nothing is written, and only the send method
// reports that, as false.
bool tTalvoService::SendWatchByMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    return fDBConnection && watchdog::SendWatchByMe(*fDBConnection, wdmsrRelaygate);
}

void tTalvoService::RemoveWatchByMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (fDBConnection) watchdog::RemoveWatchByMe(*fDBConnection, wdmsrRelaygate);
}

void tTalvoService::CheckAreYouAliveMessagesFromWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    // Set before the connection check, so a call without a connection also counts as the last
    // answer.
    fLastAnswer = std::chrono::steady_clock::now();
    if (fDBConnection) watchdog::AnswerAreYouAlive(*fDBConnection, wdmsrRelaygate);
}

void tTalvoService::SendRestartMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (fDBConnection) watchdog::SendRestartMe(*fDBConnection, wdmsrRelaygate);
}

}  // namespace talvo
