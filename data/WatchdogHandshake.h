#pragma once
// One program's side of the watchdog handshake (table watchdog_messages): watch me
// at start, withdrawn at stop, one I-am-alive for every round of are-you-alive
// questions, restart me after an unhandled tick error. At most one message of each
// kind of the party waits at a time. The SMS server and the modem driver differ
// only in their party number.
#include "data/DBRootConnection.h"

namespace talvo::watchdog {

// True when the watch-me message waits for the watchdog afterwards; false when it
// could not be read or added, so the caller tries again on a later tick.
bool SendWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party);
void RemoveWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party);
void AnswerAreYouAlive(TDBRootConnection& db, TWDMessageSenderReceiver party);
void SendRestartMe(TDBRootConnection& db, TWDMessageSenderReceiver party);

}  // namespace talvo::watchdog
