// Queue and modem-table queries of FBConnection: the send queue, scheduled SMS, reply
// mails, the modem driver's tables and the panel messages.
#include "core/Exceptions.h"
#include "core/Text.h"
#include "data/FBConnection.h"

namespace talvo {

using fb::Params;
using fb::TxKind;
using text::Format;

// A row waits to be sent when it is unsent, is not tied to an incoming_id, its send_date has
// passed and its scheduled state is 0 or null. A null send_date fails the comparison, so such a
// row does not wait. The listing, the count, the single check and both queue deletes build on this
// one text, so they agree on which rows are queued. Its parts are joined by AND and its OR is
// bracketed, so it can follow "WHERE" or another "AND" as it stands.
const char* const FBConnection::kSendQueueCondition =
    "(is_sent = '0') AND (incoming_id is null) AND (send_date < cast ('NOW' as TIMESTAMP)) AND "
    "((scheduled_sms_state = 0) OR (scheduled_sms_state is null))";

namespace {

// Picks one user's unsent SMS that are still in the future, or in state 1 whatever their
// send_date. The cast of date_time to DATE makes both ends of the period whole days: with a
// to_date of 5 May, an SMS of 5 May 23:59 is still inside. Each statement that uses this text must
// bind user_id, from_date and to_date.
const char* kScheduledCondition =
    "(user_id = :user_id) AND (is_sent = 0) AND ((send_date > CAST('NOW' AS TIMESTAMP)) OR "
    "(scheduled_sms_state = 1)) AND (CAST(date_time AS DATE) BETWEEN :from_date AND :to_date)";

}  // namespace

// ---------------------------------------------------------------- send queue

OpenDatasetPtr FBConnection::GetSmsQueueForOperate() {
    try {
        // The condition ends with a closing bracket, so "order by" may follow it without a space.
        // Rows come lowest id first.
        return OpenSQL(std::string("SELECT * FROM HISTORY WHERE ") + kSendQueueCondition + "order by id asc;");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get sms queue: ") + e.what());
        // Null means the query failed; an empty queue gives a dataset without rows instead. The
        // caller has to test the pointer before reading.
        return nullptr;
    }
}

int32_t FBConnection::QueueCount() {
    // The rows GetSmsQueueForOperate would return, counted by the engine: the server
    // asks on every tick, and the queued rows with their texts need not travel for it.
    try {
        fb::Dataset ds = QuerySQL(std::string("SELECT COUNT(id) AS C FROM HISTORY WHERE ") + kSendQueueCondition + ";",
                                  {}, TxKind::ReadOnly);
        // A failed query also ends as 0 below, so a count of 0 does not prove that the queue is
        // empty.
        return ds.IsEmpty() ? 0 : ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get sms queue: ") + e.what());
        return 0;
    }
}

// Three answers: true while the row meets the send queue condition, false once it was sent,
// removed, postponed or given another scheduled state, and no value when the database could not
// tell. A caller must not take the last one for false, or it would treat a waiting SMS as gone.
std::optional<bool> FBConnection::stillQueued(int32_t smsID) {
    try {
        return !QuerySQL(std::string("SELECT 1 FROM HISTORY WHERE (id = :id) AND ") + kSendQueueCondition + ";",
                         {{"id", int64_t{smsID}}}, TxKind::ReadOnly)
                    .IsEmpty();
    } catch (const std::exception& e) {
        LogError(Format("Cannot tell whether SMS %d is still queued: %s", static_cast<int>(smsID), e.what()));
        return std::nullopt;
    }
}

// The queue condition is part of the DELETE itself, so the check and the removal cannot come
// apart. If the SMS was marked sent a moment before, the statement matches nothing, the row stays
// in HISTORY and the answer is notQueued, which is kept apart from failed.
RowChange FBConnection::removeQueuedSms(int32_t smsID) {
    try {
        const int64_t removed =
            ExecSQL(std::string("DELETE FROM HISTORY WHERE (id = :id) AND ") + kSendQueueCondition + ";",
                    {{"id", int64_t{smsID}}}, TxKind::ReadCommittedWait);
        return removed > 0 ? RowChange::done : RowChange::notQueued;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot RemoveSmsFromHistory:") + e.what());
        return RowChange::failed;
    }
}

// Deletes the rows that are due at this moment. SMS with a later send_date or with scheduled state
// 1 do not meet the condition and stay. A failure is only logged, so the caller cannot tell from
// here whether the queue was emptied.
void FBConnection::ClearSmsQueue() {
    try {
        ExecSQL(std::string("DELETE FROM HISTORY WHERE ") + kSendQueueCondition + ";");
    } catch (const std::exception& e) {
        LogError(Format("Cannot clear SMS queue. %s", e.what()));
    }
}

// Unlike the send queue condition this does not look at send_date: an SMS whose remove_in has
// passed is expired even if its sending time is still to come. A null remove_in does not expire.
// If reading fails midway, the ids gathered so far are returned.
std::vector<int32_t> FBConnection::GetExpiredSmsIDsFromQueue() {
    std::vector<int32_t> ids;
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT id FROM HISTORY WHERE (is_sent = 0) AND (incoming_id IS NULL) AND ((scheduled_sms_state = 0) OR "
            "(scheduled_sms_state IS NULL)) AND (remove_in < CAST('NOW' AS TIMESTAMP)) ORDER BY id;");
        for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("id").AsInteger());
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get expired smses from queue:") + e.what());
    }
    return ids;
}

// Closes an expired SMS without deleting it: the row stays in HISTORY with is_sent 1 and
// delivered_id 9. An auto_journal of 1 becomes 2 and other values stay. The test for is_sent = 0
// makes a repeated call harmless: it changes no row, records no second debt and returns false.
// False is also the answer on failure.
bool FBConnection::RemoveOldSmsFromQueue(int32_t smsID) {
    try {
        // The mark and the debt are written in one unit, so neither is kept without the other. A
        // suppress_response of 0, 1 or null records the debt, 2 and above does not, and NOT EXISTS
        // keeps one SMS from owing two replies.
        return WholeInWriteUnit(TxKind::ReadCommittedWait, [&](fb::Transaction& tx) {
            // Ready for its request's automatic journal too, which waits for every row.
            const int64_t closed = DB().Execute(
                tx,
                "UPDATE HISTORY SET is_sent = 1, delivered_id = 9, auto_journal = IIF(auto_journal = 1, 2, "
                "auto_journal) WHERE id = :id AND is_sent = 0;",
                {{"id", int64_t{smsID}}});
            // The expiry's reply is owed with the mark: a crash before it is queued
            // must not lose it, and a failed mark must not send it.
            if (closed > 0)
                DB().Execute(tx,
                             "INSERT INTO pending_replies (history_id) SELECT id FROM HISTORY WHERE id = :id AND "
                             "COALESCE(suppress_response, 0) < 2 AND NOT EXISTS (SELECT 1 FROM pending_replies "
                             "WHERE history_id = :id);",
                             {{"id", int64_t{smsID}}});
            return closed > 0;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot remove old sms from queue:") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- scheduled SMS

OpenDatasetPtr FBConnection::GetScheduledSMsesByPeriod(const std::string& SenderEmail, TDateTime fromDate,
                                                    TDateTime toDate) {
    // HISTORY.user_id holds the e-mail as USERS spells it, so the given address is first turned
    // into the stored one by GetUserIdByEmail. Null is returned on failure, a dataset without rows
    // when nothing is scheduled.
    try {
        return OpenSQL(std::string("SELECT * FROM HISTORY WHERE ") + kScheduledCondition +
                           " ORDER BY date_time ASC, receipient ASC;",
                       {{"user_id", GetUserIdByEmail(SenderEmail)},
                        {"from_date", fb::Date{fromDate}},
                        {"to_date", fb::Date{toDate}}},
                       TxKind::Default);
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetScheduledSMsesByPeriod. ") + e.what());
        return nullptr;
    }
}

// Uses the same condition as GetScheduledSMsesByPeriod, but with the time of this call. An SMS
// that was listed and has come due since then, with a state other than 1, is no longer matched and
// is not deleted.
void FBConnection::ClearScheduledSMsesByPeriod(const std::string& SenderEmail, TDateTime fromDate, TDateTime toDate) {
    try {
        ExecSQL(std::string("DELETE FROM HISTORY WHERE ") + kScheduledCondition + ";",
                {{"user_id", GetUserIdByEmail(SenderEmail)},
                 {"from_date", fb::Date{fromDate}},
                 {"to_date", fb::Date{toDate}}});
    } catch (const std::exception& e) {
        LogError(Format("Cannot ClearScheduledSMsesByPeriod. %s", e.what()));
    }
}

bool FBConnection::ChangeScheduledSmsState(const std::string& senderEmail, const std::string& guid,
                                           int32_t smsState) {
    try {
        // The guid is looked up together with the user, so one sender cannot change another's SMS,
        // and a sent row is left alone. False covers both a failure and no matching row.
        return ExecSQL("UPDATE HISTORY SET scheduled_sms_state = :state WHERE (user_id = :user_id) AND "
                       "(client_sms_guid = :guid) AND (is_sent = 0);",
                       {{"state", int64_t{smsState}}, {"user_id", GetUserIdByEmail(senderEmail)}, {"guid", guid}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot ChangeScheduledSmsState:") + e.what());
        return false;
    }
}

// This overload goes by id alone: it checks neither the owner nor is_sent, so the caller must have
// the right row. State 0 lets the SMS into the send queue as soon as its send_date has passed;
// state 1 keeps it out, and among the scheduled ones, even after that date.
bool FBConnection::ChangeScheduledSmsState(int32_t smsID, int32_t smsState) {
    try {
        return ExecSQL("UPDATE HISTORY SET scheduled_sms_state = :state WHERE id = :id;",
                       {{"state", int64_t{smsState}}, {"id", int64_t{smsID}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot ChangeScheduledSmsState:") + e.what());
        return false;
    }
}

bool FBConnection::ChangeSendDate(const std::string& senderEmail, const std::string& guid, TDateTime sendDate,
                                  TDateTime removeInDate) {
    try {
        // Both dates move together because GetExpiredSmsIDsFromQueue goes by remove_in alone. If
        // an SMS were moved from Monday to Friday and kept a remove_in of Tuesday, it would count
        // as expired before its new sending time. The scheduled state is not touched.
        return ExecSQL("UPDATE HISTORY SET send_date = :send_date, remove_in = :remove_in WHERE (user_id = :user_id) "
                       "AND (client_sms_guid = :guid) AND (is_sent = 0);",
                       {{"send_date", fb::Timestamp{sendDate}},
                        {"remove_in", fb::Timestamp{removeInDate}},
                        {"user_id", GetUserIdByEmail(senderEmail)},
                        {"guid", guid}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot ChangeSendDate:") + e.what());
        return false;
    }
}

// Goes by is_sent alone and not by the send queue condition, so SMS still scheduled for later are
// removed too. Rows already sent stay in HISTORY, and false then means that nothing was left to
// remove.
bool FBConnection::RemoveSmsByGUID(const std::string& senderEmail, const std::string& guid) {
    try {
        return ExecSQL("DELETE FROM HISTORY WHERE (user_id = :user_id) AND (client_sms_guid = :guid) AND "
                       "(is_sent = 0);",
                       {{"user_id", GetUserIdByEmail(senderEmail)}, {"guid", guid}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot RemoveSmsByGUID:") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- reply mails

int64_t FBConnection::InsertResponse(fb::Transaction& tx, const QueuedMail& mail) {
    // The first 350 characters, and no more bytes than the column holds (it has
    // no character set, so it counts bytes), never splitting a character.
    const std::string cut = fb::CutUtf8(text::Utf16Left(mail.subject, 350), 350);
    // Both cuts are needed: a subject of 350 Cyrillic letters passes the first one whole but takes
    // 700 bytes in UTF-8, so the second leaves 175 letters. Exceptions are not caught here; they
    // must reach the caller's unit so that it is undone as a whole.
    return DB().Execute(tx,
                        "INSERT INTO response_queue (mail_text, to_field, from_field, subject_field, is_html, "
                        "sms_type, keep_to) VALUES (:mail_text, :to_field, :from_field, :subject_field, :is_html, "
                        ":sms_type, :keep_to);",
                        {{"mail_text", mail.text},
                         {"to_field", mail.to},
                         {"from_field", mail.fromTitle},
                         {"subject_field", cut},
                         {"is_html", mail.isHtml},
                         {"sms_type", mail.replyType},
                         {"keep_to", fb::Timestamp{mail.keepTo}}});
}

ReplyQueued FBConnection::QueueResponse(const QueuedMail& reply, const SettledByReply& settled) {
    // In the write unit open on this thread the reply, and what it settles, go
    // together in a savepoint: a reply that fails is undone alone, the rest of the
    // unit still commits (the debt, if any, kept for the caller to settle).
    const bool inUnit = WriteUnitOpen();
    try {
        const bool inserted = WholeInWriteUnit(TxKind::ReadCommittedNoWait, [&](fb::Transaction& tx) {
            const int64_t n = InsertResponse(tx, reply);
            // Each SMS gets its own Params, filled by MarkAutoJournalSql along with the text of
            // the statement. The marks stand in the same unit as the mail, so an SMS is not marked
            // as journalled when its journal was not queued.
            for (const JournalledSms& sms : settled.journalled) {
                Params p;
                const std::string sql = MarkAutoJournalSql(sms, settled.sender, p);
                DB().Execute(tx, sql, p);
            }
            // A historyId of 0 stands for no debt. Otherwise the debt is settled together with the
            // insert, so a reply cannot be queued and still be owed.
            if (settled.owed.historyId != 0) {
                Params p;
                const std::string sql = SettleOwedReplySql(settled.owed, p);
                DB().Execute(tx, sql, p);
            }
            return n > 0;
        });
        if (!inserted) return replyNotQueued;
        // Tells the caller how firm the reply is. replyCommitted is final, while replyInWriteUnit
        // still depends on the commit of the unit that was open before the call and is lost if
        // that one is rolled back.
        return inUnit ? replyInWriteUnit : replyCommitted;
    } catch (const std::exception& e) {
        LogError(Format("Cannot set response for %s to queue. %s: %s", reply.to.c_str(), ExceptionClassName(e).c_str(),
                        e.what()));
        return replyNotQueued;
    }
}

ReplyQueued FBConnection::PutToResponseQueue(const std::string& mailText, const std::string& toRecipient,
                                             const std::string& subject, const std::string& fromSender,
                                             const std::string& smsType, bool inHtmlFormat, TDateTime keepToDateTime,
                                             const OwedReply& settles) {
    SettledByReply settled;
    settled.owed = settles;
    // The mail is filled by position and several neighbours are strings, so a swapped pair would
    // still compile. Keep this order in step with QueuedMail.
    return QueueResponse({mailText, toRecipient, subject, fromSender, smsType, inHtmlFormat, keepToDateTime}, settled);
}

ReplyQueued FBConnection::PutAutoJournalToResponseQueue(const std::string& mailText, const std::string& toRecipient,
                                                        const std::string& subject, const std::string& smsType,
                                                        TDateTime keepToDateTime, const std::string& sender,
                                                        const std::vector<JournalledSms>& journalled) {
    // It reads and marks rows of other SMS of the request: it is no part of what
    // the caller has open.
    OwnCommits own(*this);
    // A journal is always HTML, has no sender title and settles no owed reply. What it settles
    // instead are the marks of the SMS listed in it.
    return QueueResponse({mailText, toRecipient, subject, "", smsType, true, keepToDateTime},
                         {sender, journalled, {}});
}

OpenDatasetPtr FBConnection::GetResponseQueue() {
    try {
        return OpenSQL("SELECT * FROM response_queue order by id;");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get response queue: ") + e.what());
        return nullptr;
    }
}

// Returns 0 on failure as well as for an empty table, so it suits a display better than a
// decision.
int32_t FBConnection::ResponseQueueCount() {
    try {
        fb::Dataset ds = QuerySQL("SELECT COUNT(id) AS C FROM response_queue;");
        return ds.IsEmpty() ? 0 : ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get response queue count: ") + e.what());
        return 0;
    }
}

void FBConnection::RemoveOldResponsesFromQueue() {
    try {
        // Mails whose keep_to has passed are dropped unsent. A null keep_to is not less than the
        // present time, so such a row stays.
        ExecSQL("DELETE FROM response_queue WHERE keep_to < CAST('NOW' AS TIMESTAMP);");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot remove old responses from queue:") + e.what());
    }
}

// True means that the statement ran, not that a row was there: removing an id that is already gone
// succeeds too. Only an exception gives false.
bool FBConnection::RemoveResponseFromQueue(int32_t responseID) {
    try {
        ExecSQL("DELETE FROM response_queue WHERE id = :id;", {{"id", int64_t{responseID}}});
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot RemoveResponseFromQueue:") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- modem tables

std::vector<TIncomingSMSInfo> FBConnection::GetIncomingModemSMSList() {
    // Rows of sms_type 1 are still to be handled. Reading does not change them, so the same SMS
    // are returned by each call until SetProcessedIncomingModemSMSList moves them to type 2. After
    // a failure the list may be empty or cut short.
    std::vector<TIncomingSMSInfo> list;
    try {
        fb::Dataset ds = QuerySQL("SELECT * FROM modem_smses WHERE sms_type = 1 ORDER BY id;");
        for (ds.First(); !ds.Eof(); ds.Next())
            list.emplace_back(ds.FieldByName("id").AsInteger(), ds.FieldByName("sms_parts_count").AsInteger(),
                              ds.FieldByName("date_time").AsDateTime(), ds.FieldByName("sender_phone").AsString(),
                              ds.FieldByName("receiver_phone").AsString(), ds.FieldByName("text").AsString(), iisDB);
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetIncomingModemSMSList:") + e.what());
    }
    return list;
}

bool FBConnection::SetProcessedIncomingModemSMSList(const std::vector<int32_t>& idList) {
    if (idList.empty()) return false;
    try {
        return WholeInWriteUnit(TxKind::ReadCommittedNoWait, [&](fb::Transaction& tx) {
            // Prepared once and run for each id with a new value. All updates share one unit, so
            // an exception at a later id also takes back the earlier ones, and the next
            // GetIncomingModemSMSList returns them all again.
            auto stmt = DB().Prepare(tx, "UPDATE modem_smses SET sms_type = 2 WHERE id = :id;");
            int64_t last = 0;
            for (int32_t id : idList) last = stmt->Execute(tx, {{"id", int64_t{id}}});
            return last > 0;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetProcessedIncomingModemSMSList. ") + e.what());
        return false;
    }
}

// Returns pairs of HISTORY id and number of parts for sent SMS whose delivery is still open:
// delivered_id 10, null or above 100. An SMS closed by RemoveOldSmsFromQueue has 9 and is
// therefore left out.
std::vector<IntPair> FBConnection::GetSmsIdsForDeliveryReportFromModem() {
    std::vector<IntPair> list;
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT h.id AS id, ms.sms_parts_count AS parts FROM history h INNER JOIN modem_smses ms ON h.id = "
            "ms.history_id WHERE (h.is_sent = 1) AND (ms.sms_type = 4) AND ((h.delivered_id = 10) OR "
            "(h.delivered_id IS NULL) OR (h.delivered_id > 100));");
        for (ds.First(); !ds.Eof(); ds.Next())
            list.emplace_back(ds.FieldByName("id").AsInteger(), ds.FieldByName("parts").AsInteger());
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetSmsIdsForDeliveryReportFromModem:") + e.what());
    }
    return list;
}

// Returns pairs of part number and status in the order of the parts. A part without a status yet
// is skipped, so for an SMS of three parts the list may hold two pairs; compare its size with the
// parts count before judging the whole SMS.
std::vector<IntPair> FBConnection::GetModemSMSStatusesForSMSID(int32_t smsID) {
    std::vector<IntPair> list;
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT s.part_number AS part_number, s.talvosms_status AS talvosms_status FROM sent_sms_statuses s "
            "INNER JOIN modem_smses ms ON ms.id = s.modem_sms_id WHERE (ms.history_id = :id) AND "
            "(s.talvosms_status IS NOT NULL) ORDER BY s.part_number ASC;",
            {{"id", int64_t{smsID}}});
        for (ds.First(); !ds.Eof(); ds.Next())
            list.emplace_back(ds.FieldByName("part_number").AsInteger(), ds.FieldByName("talvosms_status").AsInteger());
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetModemSMSStatusesForSMSID:") + e.what());
    }
    return list;
}

OpenDatasetPtr FBConnection::GetModemStatuses(bool showLastChecks) {
    try {
        // Keeps a row only if no later check exists for the same port: of checks on COM3 at 10:00
        // and 10:05 the second remains. Two rows with the same latest time would both stay.
        // Without the flag the full history comes, newest first within each port.
        if (showLastChecks)
            return OpenSQL("SELECT * FROM MODEM_STATUSES a where not exists (select id from MODEM_STATUSES b where "
                           "b.COM_PORT=a.COM_PORT and b.LAST_CHECK_TIME > a.LAST_CHECK_TIME) order by COM_PORT asc;");
        return OpenSQL("SELECT * FROM MODEM_STATUSES order by COM_PORT asc, LAST_CHECK_TIME desc;");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetModemStatuses: ") + e.what());
        return nullptr;
    }
}

// ---------------------------------------------------------------- panel messages

OpenDatasetPtr FBConnection::GetMessagesFromLog() {
    try {
        // The id settles the order of messages written with the same date_time, so the list does
        // not change its order between calls.
        return OpenSQL("SELECT * FROM MESSAGES order by date_time asc, id asc;");
    } catch (const std::exception& e) {
        LogError(Format("Cannot get log from DB. %s", e.what()));
        return nullptr;
    }
}

// False means either a failure or that the message was already gone; only the log tells the two
// apart.
bool FBConnection::RemoveMessage(int32_t messageId) {
    try {
        return ExecSQL("DELETE FROM MESSAGES WHERE id = :id;", {{"id", int64_t{messageId}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot remove message from DB log. ") + e.what());
        return false;
    }
}

}  // namespace talvo
