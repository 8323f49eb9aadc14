#include "data/WatchdogHandshake.h"

#include "core/DateTime.h"
#include "core/ProgramLog.h"

namespace talvo::watchdog {

bool SendWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    // A failed read has been logged; it must not read as "none" and add a second row.
    const auto waiting = db.ReadWDMessages(wdmtWatchByMe, party, wdmsrWatchdog);
    if (!waiting) return false;
    if (waiting->empty()) {
        // A failed insert has been logged by the connection; do not claim it was sent.
        if (!db.AddWDMessage(wdmtWatchByMe, party, wdmsrWatchdog, datetime::Now())) return false;
        ProgramLogMessage("WatchByMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("WatchByMe message to Watchdog already exists", llDebug);
    }
    return true;
}

void RemoveWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    for (const auto& m : db.GetWDMessages(wdmtWatchByMe, party, wdmsrWatchdog)) db.RemoveWDMessage(m->id);
    ProgramLogMessage("WatchByMe message was removed", llDebug);
}

void AnswerAreYouAlive(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    const WDMessageList questions = db.GetWDMessages(wdmtAreYouAlive, wdmsrWatchdog, party);
    const auto answers = db.ReadWDMessages(wdmtImAlive, party, wdmsrWatchdog);
    if (questions.empty()) return;
    ProgramLogMessage("AleYouAlive message received", llDebug);
    for (const auto& m : questions) db.RemoveWDMessage(m->id);
    // One answer is enough while the previous one is still unread; when the answers
    // could not be read, none is added (the next question is answered again).
    if (answers && answers->empty() && db.AddWDMessage(wdmtImAlive, party, wdmsrWatchdog, datetime::Now()))
        ProgramLogMessage("ImAlive message was sent", llDebug);
}

void SendRestartMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    const auto waiting = db.ReadWDMessages(wdmtRestartMe, party, wdmsrWatchdog);
    if (!waiting) return;
    if (waiting->empty()) {
        if (db.AddWDMessage(wdmtRestartMe, party, wdmsrWatchdog, datetime::Now()))
            ProgramLogMessage("RestartMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("RestartMe message to Watchdog already exists", llDebug);
    }
}

}  // namespace talvo::watchdog
