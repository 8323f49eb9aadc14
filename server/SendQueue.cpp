#include "server/SendQueue.h"

#include <set>
#include <variant>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
#include "server/PendingCloses.h"
#include "server/Replies.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {

constexpr const char* kGatewayOnly = "SMS Service";
constexpr int32_t kStatusWaitingForReport = 10;
constexpr int32_t kStatusFailedAtHandOver = 51;
constexpr int32_t kStatusExpired = 9;
constexpr size_t kModemNumberBytes = 30;  // modem_smses.receiver_phone

// A translated text with "%s" markers filled in order. Done by hand rather than
// by printf so that a catalogue entry with other markers cannot break the call.
std::string FillIn(const std::string& pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    size_t from = 0;
    for (size_t at = pattern.find("%s"); at != std::string::npos; at = pattern.find("%s", from)) {
        out.append(pattern, from, at - from);
        out += next != values.end() ? *next++ : std::string();
        from = at + 2;
    }
    out.append(pattern, from, std::string::npos);
    return out;
}

void LogError(const std::string& text) { ProgramLogMessage(text, llError); }

// The write unit of one SMS's close, when the step opens one: committed when asked,
// rolled back when left otherwise (an exception on the way).
class WriteUnitScope {
public:
    WriteUnitScope(FBConnection& db, bool open) : db_(db), open_(open) {
        if (open_) db_.BeginWriteUnit();
    }
    ~WriteUnitScope() {
        if (open_) db_.RollbackWriteUnit();
    }
    WriteUnitScope(const WriteUnitScope&) = delete;
    WriteUnitScope& operator=(const WriteUnitScope&) = delete;

    // Commits what the unit holds when `keep`, else drops it; whether it is kept.
    bool Commit(bool keep) {
        if (!open_) return keep;
        open_ = false;
        if (keep) return db_.CommitWriteUnit();
        db_.RollbackWriteUnit();
        return false;
    }

private:
    FBConnection& db_;
    bool open_;
};

// The number a modem sends to: a national number (one leading 0, not the "00" of an
// international one) as written, since the modem's network knows where it goes;
// every other number in the queue's form (no "+", no leading zeros), international.
std::string ModemRecipient(const TSendSMSResponse& response) {
    const std::string& written = response.recipientAsWritten;
    if (written.size() > 1 && written[0] == '0' && written[1] != '0') return written;
    return response.smsToSend.Recipient();
}

}  // namespace

SendQueue::SendQueue(ServerHost& host, Replies& replies, LimitCheck checkLimits, PendingCloses* pending)
    : host_(host), replies_(replies), checkLimits_(std::move(checkLimits)), pending_(pending) {}

bool SendQueue::AdoptKeptHandOvers() {
    if (!pending_) return true;
    if (!pending_->ForDatabase(Db().DatabaseIdentity())) return false;
    if (adopted_ == pending_->Generation()) return true;
    // Kept closes were set aside since they were taken over: the copies go too.
    if (adopted_ != UINT64_MAX) handedOver_.clear();
    adopted_ = pending_->Generation();
    for (const auto& [id, kept] : pending_->HandOvers()) {
        if (handedOver_.count(id)) continue;
        HandOver& h = handedOver_[id];
        h.successful = kept.successful;
        h.deliveryStatus = kept.deliveryStatus;
        h.smsCount = kept.smsCount;
        h.owesReply = kept.owesReply;
        h.rowMark = kept.row;
        h.smsUnread = true;
    }
    return true;
}

FBConnection& SendQueue::Db() { return host_.Database(); }

// ---------------------------------------------------------------- the tick's work

void SendQueue::OperateQueue() {
    TDBRootConnection::TickReads reads(Db());
    // Closes kept on disk that cannot be told this database's may name rows that
    // look queued: nothing goes until they can.
    if (!AdoptKeptHandOvers()) return;
    ClosePendingHandOvers();
    SendPendingReplies();
    if (Db().QueueCount() <= 0) return;
    RemoveOldSmsesFromQueue();
    if (Db().QueueCount() > 0) OperateDueRows();
}

void SendQueue::SendPendingReplies() {
    try {
        for (int32_t id : Db().GetPendingReplies()) {
            if (host_.CheckIfServicePauseOrStop()) break;
            // Gone or undecipherable rows owe nothing; a failed read decides nothing.
            std::optional<std::unique_ptr<TSms>> read = Db().smsById(id);
            if (!read) continue;
            std::unique_ptr<TSms> sms = std::move(*read);
            if (!sms) {
                Db().RemovePendingReply({id, 0});
                continue;
            }
            const std::optional<fb::Value> status = Db().historyParameter(id, "delivered_id");
            if (!status) continue;
            ProgramLogMessage(text::Format("The status reply of SMS %d was not queued before the restart; it is "
                                           "queued now.",
                                           static_cast<int>(id)),
                              llInfo);
            Db().MarkMessageAsReadyForAutoJournal(id);
            AnswerOwed(sms->SenderEmail(), id, *sms,
                       std::holds_alternative<int64_t>(*status) ? static_cast<int32_t>(std::get<int64_t>(*status))
                                                                : 0);
        }
    } catch (const std::exception& e) {
        LogError(std::string("SendPendingReplies: unhandled error") + e.what());
    }
}

void SendQueue::RemoveOldSmsesFromQueue() {
    try {
        const std::vector<int32_t> ids = Db().GetExpiredSmsIDsFromQueue();
        for (int32_t id : ids) {
            if (host_.CheckIfServicePauseOrStop()) break;
            // Already handed over, only its mark is missing: it is not expired.
            if (handedOver_.count(id)) continue;
            // The reply is owed in the commit that closes the row; an unread row's
            // debt is answered by the next tick's owed replies.
            if (!Db().RemoveOldSmsFromQueue(id)) continue;
            std::unique_ptr<TSms> sms = Db().GetSMSByID(id);
            if (sms && sms->SuppressResponse() < 2) AnswerOwed(sms->SenderEmail(), id, *sms, kStatusExpired);
        }
        if (!ids.empty()) host_.WriteToLog("Queue updated", false, false);
    } catch (const std::exception& e) {
        LogError(text::Format("Error on removing old SMSes: %s", e.what()));
    }
}

void SendQueue::OperateDueRows() {
    if (host_.CheckIfServicePauseOrStop()) return;
    OpenDatasetPtr ds;
    try {
        ds = Db().GetSmsQueueForOperate();
        if (ds) {
            for (ds->First(); !ds->Eof(); ds->Next()) {
                if (host_.CheckIfServicePauseOrStop()) break;
                // One row that cannot be handed over must not hold up the rows after it;
                // a database that is gone holds up all of them, so the pass ends there.
                bool databaseLost = false;
                try {
                    if (!OperateRow(*ds)) databaseLost = !Db().StillAttached();
                } catch (const std::exception& e) {
                    LogError(std::string("OperateQueue: unhandled error") + e.what());
                    databaseLost = dynamic_cast<const EDatabaseUnavailable*>(&e) || !Db().StillAttached();
                }
                if (databaseLost) break;
            }
        }
    } catch (const std::exception& e) {
        LogError(std::string("OperateQueue: unhandled error") + e.what());
    }
    host_.WriteToLog("Queue updated", false, false);
    Db().CloseAndReleaseDataset(ds);
}

bool SendQueue::OperateRow(const fb::Dataset& row) {
    const int32_t id = row.FieldByName("id").AsInteger();
    const std::string user = row.FieldByName("user_id").AsString();

    auto handed = handedOver_.find(id);
    if (handed != handedOver_.end()) return CloseHandOver(id, handed->second);

    std::unique_ptr<TSms> sms = Db().FillSMS(row);
    const std::string written = sms->Recipient();
    sms->SetRecipient(TUtils::PhoneNumberCutFirstPlusAndZeros(written));
    sms->SetRemoveIn(row.FieldByName("remove_in").AsDateTime());

    if (checkLimits_) {
        const std::optional<bool> refused = RefuseOverLimit(user, id, *sms);
        if (!refused) return false;
        if (*refused) return true;
    }

    bool gatewayOnly = false;
    ModemSettingsPtr modem = GetModemAssociatedWithUser(user, gatewayOnly);
    const bool gatewayUsable = GatewayUsable();
    if (!modem && !gatewayOnly) modem = GetModemForSend(sms->Recipient(), gatewayUsable);

    // The pass read its rows at its start: another program (the console) may have
    // deleted, held or rescheduled this one since, and must not see it sent.
    const std::optional<bool> queued = Db().stillQueued(id);
    if (!queued) return false;
    if (!*queued) {
        ProgramLogMessage(text::Format("SMS %d was deleted, put on hold or rescheduled meanwhile; it is not sent.",
                                       static_cast<int>(id)),
                          llInfo);
        return true;
    }

    TSendSMSResponse response(*sms, id);
    response.recipientAsWritten = written;
    response.rowMark = FBConnection::HistoryRowMark(row);
    if (modem)
        SendSmsToModem(user, *modem, response);
    else if (gatewayUsable)
        host_.Gateway().SendSmsToGateway(user, response.smsToSend, id, response);
    return ApplySendSMSResponse(user, response);
}

std::optional<bool> SendQueue::RefuseOverLimit(const std::string& user, int32_t id, const TSms& sms) {
    // The limit reply and the row's delete commit together: apart, a kill or a lock
    // conflict between them would send the reply again on every tick. What the check
    // itself wrote (a new period's limits) commits when it lets the SMS pass.
    WriteUnitScope unit(Db(), true);
    if (checkLimits_(user, sms)) {
        unit.Commit(true);
        return false;
    }
    // A row deleted, held or rescheduled meanwhile is not the check's to delete, nor
    // its reply to send.
    const RowChange removed = Db().removeQueuedSms(id);
    if (!unit.Commit(removed == RowChange::done)) {
        if (removed == RowChange::notQueued) return true;
        return std::nullopt;
    }
    // The rest of its request may all be done already: its journal waited for this row.
    if (sms.AutoJournal() != 0)
        replies_.SendAutoJournalWhenDue(user, {sms.ClientSmsGUID(), sms.ClientSmsId()}, sms.MailCountInSms());
    return true;
}

// ---------------------------------------------------------------- routing

bool SendQueue::GatewayUsable() {
    GatewayAccess& gateway = host_.Gateway();
    return gateway.SMSGatewayAvailable() && gateway.SMSGateway() != nullptr;
}

std::shared_ptr<ISettings> SendQueue::GetModemSettings() {
    try {
        const std::string iniFile =
            paths::ExtractFilePath(paths::ExecutablePath()) + TSettingsIni::cFileName;
        if (paths::FileExists(iniFile)) return std::make_shared<TSettingsIni>(iniFile);
        // The profile stays the service's; the settings only borrow it for the decision.
        std::shared_ptr<IXMLProfileType> profile(std::shared_ptr<IXMLProfileType>(), &host_.Profile());
        return std::make_shared<TSettingsXML>(profile);
    } catch (const std::exception& e) {
        LogError(std::string("GetModemSettings: unhandled error:") + e.what());
        return nullptr;
    }
}

ModemSettingsPtr SendQueue::GetModemAssociatedWithUser(const std::string& user, bool& gatewayOnly) {
    gatewayOnly = false;
    try {
        // Unread, a gateway-only user could be routed to a modem: the row waits.
        const std::optional<std::string> read = Db().modemAssociatedWithUser(user);
        if (!read) throw EDatabaseUnavailable("Cannot get send_with for email " + user);
        const std::string& sendWith = *read;
        if (sendWith == kGatewayOnly) {
            gatewayOnly = true;
            return nullptr;
        }
        if (sendWith.empty()) return nullptr;
        try {
            std::shared_ptr<ISettings> settings = GetModemSettings();
            return settings ? GetModemByCOM(*settings, sendWith) : nullptr;
        } catch (const Exception& e) {
            LogError(text::Format("GetModemAssociatedWithUser: %s", e.what()));
            return nullptr;
        }
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        LogError(std::string("GetModemAssociatedWithUser: unhandled error:") + e.what());
        return nullptr;
    }
}

ModemSettingsPtr SendQueue::GetModemForSend(const std::string& recipient, bool gatewayUsable) {
    try {
        std::shared_ptr<ISettings> settings = GetModemSettings();
        if (!settings) return nullptr;
        ModemSettingsPtr modem = GetDefaultModemForSend(*settings, gatewayUsable);
        return modem ? modem : GetModemBySendPrefix(*settings, recipient);
    } catch (const std::exception& e) {
        LogError(text::Format("GetModemForSend: %s", e.what()));
        return nullptr;
    }
}

ModemSettingsPtr SendQueue::GetDefaultModemForSend(ISettings& settings, bool gatewayUsable) {
    try {
        const TUseDefaultModemMode mode = settings.GetUseDefaultModem();
        if (mode == udmNever || (mode == udmIfNoGateway && gatewayUsable)) return nullptr;
        for (int32_t i = 0, n = settings.GetModemsCount(); i < n; ++i) {
            ModemSettingsPtr modem = settings.GetModem(i);
            if (modem && modem->enabled && modem->default_) return modem;
        }
    } catch (const std::exception& e) {
        LogError(std::string("GetDefaultModemForSend: unhandled error:") + e.what());
    }
    return nullptr;
}

ModemSettingsPtr SendQueue::GetModemByCOM(ISettings& settings, const std::string& comName) {
    for (int32_t i = 0, n = settings.GetModemsCount(); i < n; ++i) {
        ModemSettingsPtr modem = settings.GetModem(i);
        if (modem && modem->enabled && modem->COMName == comName) return modem;
    }
    return nullptr;
}

ModemSettingsPtr SendQueue::GetModemBySendPrefix(ISettings& settings, const std::string& recipient) {
    try {
        const std::string number = TUtils::PhoneNumberCutFirstPlusAndZeros(recipient);
        for (int32_t i = 0, n = settings.GetModemsCount(); i < n; ++i) {
            ModemSettingsPtr modem = settings.GetModem(i);
            if (!modem || !modem->enabled) continue;
            for (const std::string& prefix : modem->prefixes) {
                // A prefix of only "+" and zeros would match every number: it counts as empty.
                const std::string cut = TUtils::PhoneNumberCutFirstPlusAndZeros(prefix);
                if (!cut.empty() && number.starts_with(cut)) return modem;
            }
        }
    } catch (const std::exception& e) {
        LogError(std::string("GetModemBySendPrefix: unhandled error:") + e.what());
    }
    return nullptr;
}

// ---------------------------------------------------------------- hand-over

void SendQueue::SendSmsToModem(const std::string& user, const TModemSettings& modem, TSendSMSResponse& response) {
    response.isSentByService = false;
    try {
        const TSms& sms = response.smsToSend;
        // The modem table cannot hold the number: retried, it would fail on every
        // tick until it expires. It fails once, uncharged, with the failure reply.
        const std::string recipient = ModemRecipient(response);
        if (recipient.size() > kModemNumberBytes) {
            response.keepSMSInQueue = false;
            host_.WriteToLog(text::Format("Message from %s could not be sent to modem: the number %s is longer than "
                                          "the modem table holds (%d). Message blocked.",
                                          user.c_str(), recipient.c_str(), static_cast<int>(kModemNumberBytes)),
                             true, true);
            return;
        }
        response.smsCount = TUtils::GetSmsCount(sms.Text());
        response.modemRow = ModemQueueRow{response.messageID, response.smsCount, modem.COMName, modem.phoneNumber,
                                          recipient, sms.Text(), sms.RemoveIn()};
        // The close writes the modem's number as the row's sender id with the modem row.
        response.isSuccessful = true;
    } catch (const std::exception& e) {
        LogError(std::string("SendSmsToModem: unhandled error") + e.what());
    }
}

bool SendQueue::ApplySendSMSResponse(const std::string& user, const TSendSMSResponse& response) {
    if (!response.isSuccessful && response.keepSMSInQueue) return true;
    HandOver handOver{user, response.smsToSend, 0, response.smsCount, response.isSuccessful, false,
                      response.modemRow, false, response.rowMark};
    if (response.isSuccessful) {
        handOver.deliveryStatus = response.isSentByService ? 0 : kStatusWaitingForReport;
        handOver.owesReply = response.smsToSend.SuppressResponse() == 0;
    } else {
        // A failed SMS is done too: the automatic journal of its request, which
        // waits for all of them, would otherwise never be sent.
        handOver.deliveryStatus = kStatusFailedAtHandOver;
        handOver.owesReply = response.smsToSend.SuppressResponse() < 2;
    }
    return CloseHandOver(response.messageID, std::move(handOver));
}

std::set<int32_t> SendQueue::ClosePendingHandOvers() {
    std::set<int32_t> open;
    if (!AdoptKeptHandOvers()) {
        // Not known to be this database's: every row they name stays open.
        for (const auto& [id, handOver] : handedOver_) open.insert(id);
        for (const auto& [id, kept] : pending_->HandOvers()) open.insert(id);
        return open;
    }
    // Whether or not the row is still due: held or rescheduled meanwhile, it was
    // still handed over, and must not go out again when it is due once more. One
    // close that keeps failing (a trigger, a long lock) keeps only its own row open.
    const std::map<int32_t, HandOver> pending = handedOver_;
    for (const auto& [id, handOver] : pending) CloseHandOver(id, handOver);
    for (const auto& [id, handOver] : handedOver_) open.insert(id);
    return open;
}

bool SendQueue::CloseHandOver(int32_t id, HandOver handOver) {
    const bool failedBefore = handedOver_.count(id) > 0;
    if (failedBefore && (handOver.smsUnread || !handOver.rowMark.empty())) {
        // A close that waited is applied only to the row it was written for: after a
        // restore the same id may name an SMS that never went anywhere.
        const std::optional<FBConnection::HistoryRowIdentity> row = Db().historyRowIdentity(id);
        if (!row) return false;
        if (!row->exists) {
            handedOver_.erase(id);
            if (pending_) pending_->ForgetHandOver(id);
            ProgramLogMessage(text::Format("SMS %d went to the gateway, but its row is gone; nothing is closed.",
                                           static_cast<int>(id)),
                              llInfo);
            return true;
        }
        if (row->mark != handOver.rowMark) {
            handedOver_.erase(id);
            if (pending_) pending_->SetAsideHandOver(id);
            return true;
        }
        // Kept from before a restart: the sender charged is the journal's, and the
        // reply is owed in the close and answered from the journal (SendPendingReplies).
        if (handOver.smsUnread) handOver.user = row->user;
    }
    // Remembered first: whatever happens to the write below, the row is not handed
    // over again while it still looks queued.
    handedOver_[id] = handOver;
    // A failed SMS is charged for the parts the gateway counted, but keeps no count.
    const int32_t recorded = handOver.successful ? handOver.smsCount : 0;
    const ModemQueueRow* modemRow = handOver.modemRow ? &*handOver.modemRow : nullptr;
    // The SMS went out: its close commits on its own whatever the caller has open (a
    // scheduled-SMS command closing one left from an earlier tick), which must
    // neither hold it back nor undo it.
    TDBRootConnection::OwnCommits own(Db());
    // The close and its status reply commit together, one commit per SMS: a kill
    // leaves the row either queued (remembered here as handed over) or closed and
    // answered. A reply that cannot be queued is undone alone and given up, as a
    // failed reply always was; the close commits. A request's automatic journal,
    // which reads and marks the request's other rows, follows the commit.
    const bool answerInUnit = handOver.owesReply && !handOver.smsUnread && handOver.sms.AutoJournal() == 0;
    const int32_t replyStatus = handOver.successful ? 0 : kStatusFailedAtHandOver;
    WriteUnitScope unit(Db(), true);
    // A reply queued in the close's own commit leaves no debt to record.
    const RowChange change = Db().CloseHandedOverRow(id, handOver.deliveryStatus, recorded,
                                                     handOver.owesReply && !answerInUnit, handOver.user,
                                                     handOver.smsCount, modemRow);
    if (change == RowChange::done && answerInUnit) AnswerOwed(handOver.user, id, handOver.sms, replyStatus);
    const bool closed = unit.Commit(change == RowChange::done);
    if (change == RowChange::notQueued) {
        // Deleted (or closed) meanwhile, or for a modem also held or rescheduled:
        // nothing to record, answer or tell.
        handedOver_.erase(id);
        if (pending_) pending_->ForgetHandOver(id);
        ProgramLogMessage(text::Format(modemRow ? "SMS %d was deleted, put on hold or rescheduled before it went to "
                                                  "the modem; nothing was queued for the modem."
                                                : "SMS %d went to the gateway, but its row was deleted or closed "
                                                  "meanwhile; it is left as it is.",
                                       static_cast<int>(id)),
                          llInfo);
        return true;
    }
    if (!closed) {
        if (modemRow) {
            // Nothing went to the modem: the row waits for the next tick as it is.
            handedOver_.erase(id);
            host_.WriteToLog(FillIn(_("Message from %s could not be sent to modem. %s."),
                                    {handOver.user, _("Message remains in queue")}),
                             true, true);
            return false;
        }
        // The gateway has it: kept on disk too, so that neither a stop nor a crash
        // during the outage sends it again.
        if (pending_)
            pending_->KeepHandOver(id, {handOver.successful, handOver.deliveryStatus, handOver.smsCount,
                                        handOver.owesReply, handOver.rowMark});
        if (!failedBefore)
            ProgramLogMessage(text::Format("SMS %d went to the gateway, but its close could not be written; it is "
                                           "closed before the next send instead of going again.",
                                           static_cast<int>(id)),
                              llError);
        return false;
    }
    handedOver_.erase(id);
    if (pending_) pending_->ForgetHandOver(id);
    if (modemRow)
        host_.WriteToLog(FillIn(_("Message from %s was sent to modem on %s"), {handOver.user, modemRow->comPort}),
                         true, true);
    if (handOver.owesReply && !answerInUnit && !handOver.smsUnread)
        AnswerOwed(handOver.user, id, handOver.sms, replyStatus);
    return true;
}

void SendQueue::AnswerOwed(const std::string& user, int32_t id, const TSms& sms, int32_t deliveryStatus) {
    if (deliveryStatus == kStatusFailedAtHandOver)
        replies_.SendOwedReply(user, sms, tpDeliveryFailed, TUtils::SMS_SENT_ERROR, _("Stat"), {id, 0});
    else if (deliveryStatus == kStatusExpired)
        replies_.SendOwedReply(user, sms, tpExpired, TUtils::SMS_SENT_ERROR, _("Stat"), {id, 0});
    else
        replies_.SendOwedReply(user, sms, tpDeliveredUpstream, TUtils::SMS_SENT_OK, _("Stat"), {id, 0});
}

}  // namespace talvo
