// The SMS server's side of the watchdog handshake: watch me at start, withdrawn at
// stop, I am alive for every round of are-you-alive questions, restart me after an
// unhandled tick error. At most one message of each kind of ours waits at a time.
#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "server/TalvoService.h"

namespace talvo {

void tTalvoService::SendWatchByMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (!fDBConnection) return;
    // A failed read has been logged; it must not read as "none" and add a second row.
    const auto waiting = fDBConnection->ReadWDMessages(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog);
    if (!waiting) return;
    if (waiting->empty()) {
        // A failed insert has been logged by the connection; do not claim it was sent.
        if (fDBConnection->AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()))
            ProgramLogMessage("WatchByMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("WatchByMe message to Watchdog already exists", llDebug);
    }
}

void tTalvoService::RemoveWatchByMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (!fDBConnection) return;
    for (const auto& m : fDBConnection->GetWDMessages(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog))
        fDBConnection->RemoveWDMessage(m->id);
    ProgramLogMessage("WatchByMe message was removed", llDebug);
}

void tTalvoService::CheckAreYouAliveMessagesFromWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (!fDBConnection) return;
    const TWDMessageList questions = fDBConnection->GetWDMessages(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate);
    const auto answers = fDBConnection->ReadWDMessages(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog);
    if (questions.empty()) return;
    ProgramLogMessage("AleYouAlive message received", llDebug);
    for (const auto& m : questions) fDBConnection->RemoveWDMessage(m->id);
    // One answer is enough while the previous one is still unread; when the answers
    // could not be read, none is added (the next question is answered again).
    if (answers && answers->empty() &&
        fDBConnection->AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()))
        ProgramLogMessage("ImAlive message was sent", llDebug);
}

void tTalvoService::SendRestartMeMessageToWatchdog() {
    LockGuard<RecursiveMutex> g(fDBLock);
    if (!fDBConnection) return;
    const auto waiting = fDBConnection->ReadWDMessages(wdmtRestartMe, wdmsrRelaygate, wdmsrWatchdog);
    if (!waiting) return;
    if (waiting->empty()) {
        if (fDBConnection->AddWDMessage(wdmtRestartMe, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()))
            ProgramLogMessage("RestartMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("RestartMe message to Watchdog already exists", llDebug);
    }
}

}  // namespace talvo
