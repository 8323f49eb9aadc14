#pragma once
// The send-queue tick's work: SMS waiting in HISTORY are first retired when their
// lifetime in the queue has ended, then handed over one by one, oldest id first,
// to a GSM modem (a modem_smses row for the modem driver) or to the gateway, and
// the outcome is recorded: sent and charged, failed for good, or left queued for
// the next tick.
//
// Main thread, inside the send-queue tick. The service keeps one SendQueue for its
// whole life: it remembers the rows it has handed over whose close could not be
// written, so that they are closed on a later tick instead of being sent twice,
// and keeps those of the gateway on disk (PendingCloses) against a restart.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/ModemSettings.h"
#include "data/DBRootConnection.h"
#include "gateway/GatewayAccess.h"
#include "messages/Sms.h"

namespace talvo {

namespace fb {
class Dataset;
}

class FBConnection;
class PendingCloses;
class Replies;
class ServerHost;

// The outcome of one hand-over. Starts not successful, kept in the queue, no
// parts, not through the gateway; the gateway code fills its own part.
struct TSendSMSResponse : GatewaySendResult {
    TSendSMSResponse(const TSms& sms, int32_t id) : messageID(id), smsToSend(sms) {}

    int32_t messageID;  // the HISTORY id
    TSms smsToSend;
    // The recipient as the journal holds it: a national number (one leading 0)
    // keeps that form for a modem, which sends it to its own network.
    std::string recipientAsWritten;
    // A modem's hand-over: the row for the modem driver, written in the commit that
    // closes the journal row.
    std::optional<ModemQueueRow> modemRow;
    // What the journal row was (FBConnection::HistoryRowMark), kept with a close that
    // fails, so that it is applied to no other row under the same id.
    std::string rowMark;
};

// The period-limit check of the acceptance step: true when the sender may still
// send the SMS; when not, the check has already answered the sender.
using LimitCheck = std::function<bool(const std::string& sender, const TSms& sms)>;

class SendQueue {
public:
    // pending: where the hand-overs whose close failed are kept across a restart
    // (none: in memory only); those it holds are closed first.
    SendQueue(ServerHost& host, Replies& replies, LimitCheck checkLimits, PendingCloses* pending = nullptr);

    // The tick's work: the status replies owed since a crash, then, when SMS are due,
    // the expired rows first, then the due rows.
    void OperateQueue();
    // The status replies of rows marked sent whose reply was not queued (the
    // service was killed in between).
    void SendPendingReplies();
    // Closes the queued rows whose remove_in has passed (status 9) and tells their
    // senders.
    void RemoveOldSmsesFromQueue();

    // Routing. Each lookup works on modem copies made for the decision; a failed
    // lookup is logged and finds no modem.
    // The modem named by the user's send_with; gatewayOnly for "SMS Service". Raises
    // EDatabaseUnavailable when send_with cannot be read.
    ModemSettingsPtr GetModemAssociatedWithUser(const std::string& user, bool& gatewayOnly);
    // The default modem, else the first prefix match.
    ModemSettingsPtr GetModemForSend(const std::string& recipient, bool gatewayUsable);
    // "Modemgate.ini" beside the executable, read afresh, else the loaded profile;
    // nullptr when neither can be used.
    std::shared_ptr<ISettings> GetModemSettings();
    ModemSettingsPtr GetDefaultModemForSend(ISettings& settings, bool gatewayUsable);
    ModemSettingsPtr GetModemByCOM(ISettings& settings, const std::string& comName);
    ModemSettingsPtr GetModemBySendPrefix(ISettings& settings, const std::string& recipient);
    // A gateway client has been chosen and was last reported available.
    bool GatewayUsable();

    // Prepares the SMS of the response for the modem driver; ApplySendSMSResponse
    // queues it in the commit that closes the row.
    void SendSmsToModem(const std::string& user, const TModemSettings& modem, TSendSMSResponse& response);
    // Closes the rows handed over whose close failed before, also those that left the
    // due set meanwhile; the ids of those still not closed. Run before anything
    // changes a queued row (the tick, the scheduled-SMS commands).
    std::set<int32_t> ClosePendingHandOvers();
    // Takes over the closes kept on disk once they are known to be this database's
    // (those of another are set aside); false while that cannot be told, when no
    // queued row may be handed over.
    bool AdoptKeptHandOvers();
    // Records the outcome: marks, charges and answers. False when the row was handed
    // over but could not be closed.
    bool ApplySendSMSResponse(const std::string& user, const TSendSMSResponse& response);

private:
    // The due rows, oldest id first, until done or the service pauses or stops.
    void OperateDueRows();
    // False when the row was handed over but could not be closed, or the database
    // could not tell what to do with it.
    bool OperateRow(const fb::Dataset& row);
    // The limit check at send time, in one write unit with its reply and the row's
    // delete: true when the row was refused (deleted and answered) or is no longer
    // queued, false when it may go, nothing when the refusal could not be written.
    std::optional<bool> RefuseOverLimit(const std::string& user, int32_t id, const TSms& sms);

    // A row the gateway or a modem took, until it is closed in the database.
    struct HandOver {
        std::string user;
        TSms sms;
        int32_t deliveryStatus = 0;  // 0: none to write
        int32_t smsCount = 0;        // the parts charged
        bool successful = false;
        bool owesReply = false;
        std::optional<ModemQueueRow> modemRow;  // queued for a modem in the close
        bool smsUnread = false;                 // kept from before a restart: `sms` unknown, `user` not read yet
        std::string rowMark;                    // what the row was (empty: not known)
    };
    // Closes a handed-over row (see FBConnection::CloseHandedOverRow), then answers
    // its sender. On failure the row is remembered (and kept on disk) and closed on a
    // later tick, also after a restart, instead of being sent again; false then. A
    // modem's hand-over whose close failed left nothing behind: the row simply stays
    // queued.
    bool CloseHandOver(int32_t id, HandOver handOver);
    // The owed status reply of a closed row by its delivery status (51 failed, 9
    // expired, else handed over), which is then no longer owed.
    void AnswerOwed(const std::string& user, int32_t id, const TSms& sms, int32_t deliveryStatus);
    FBConnection& Db();

    ServerHost& host_;
    Replies& replies_;
    LimitCheck checkLimits_;
    PendingCloses* pending_;
    // Rows handed over whose close failed.
    std::map<int32_t, HandOver> handedOver_;
    // The generation of pending_ whose kept closes handedOver_ holds.
    uint64_t adopted_ = UINT64_MAX;
};

}  // namespace talvo
