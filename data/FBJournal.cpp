// Journal queries of FBConnection: storing, changing and reading HISTORY rows.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/Crypto.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "data/FBConnection.h"

namespace talvo {

using fb::Params;
using fb::TxKind;
using text::Format;

namespace {

// A selectable procedure: it does its work while being read as a query and hands back the STATUS
// it stored. CloseHandedOverRow runs it for the effect alone, SetDeliveryStatusForMessage also
// returns the text, so both must go through Query and not Execute.
constexpr const char* kSetDeliveryStatusSql =
    "SELECT STATUS FROM SET_SMS_DELIVERY_STATUS (:record_id, :delivery_status_id);";

// The day a date-time parameter falls on as the engine receives it (whole days
// since 1899-12-30, the binding's rounding to the millisecond included), and
// whether it is that day's midnight exactly.
std::pair<int64_t, bool> EngineDay(TDateTime dt) {
    // For 45000.75 the whole part is 45000 and the rest 64800000 ms, so the result is {45000,
    // false}. For 45000.9999999999 the rest rounds up to 86400000 ms, a full day: it is carried
    // over and the result is {45001, true}. Without the carry a bound that the engine stores as
    // midnight would be counted to the day before.
    constexpr int64_t kMsPerDay = 86400000;
    const double whole = std::trunc(dt);
    int64_t day = static_cast<int64_t>(whole);
    int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += dt < 0 ? -1 : 1;
    }
    return {day, ms == 0};
}

// The open range [from, to) of date-times whose day's midnight lies in [begin, end]:
// the same rows as comparing CAST(CAST(date_time AS DATE) AS TIMESTAMP), but a form
// the date index serves.
std::pair<fb::Timestamp, fb::Timestamp> MidnightRange(TDateTime begin, TDateTime end) {
    // A begin later than midnight leaves its own day out, an end takes its whole day in. For begin
    // 45000.5 and end 45002.25 the range is [45001, 45003), the days 45001 and 45002. With both
    // bounds at 45000.5 it is [45001, 45001), which holds no row, just as no midnight lies between
    // the bounds.
    const auto [firstDay, atMidnight] = EngineDay(begin);
    const int64_t from = atMidnight ? firstDay : firstDay + 1;
    const int64_t to = EngineDay(end).first + 1;
    return {fb::Timestamp{static_cast<TDateTime>(from)}, fb::Timestamp{static_cast<TDateTime>(to)}};
}

// The sender as the caller named it, else the stored key.
std::string SenderForLog(const UserId& user) { return user.address.empty() ? user.email : user.address; }

// HistoryRowParams supplies sixteen of these nineteen parameters; receipient, recipient_name and
// mail_key are set by the SaveHistory forms. A column added here needs its parameter in one of
// those places. date_time is not among them: SetSendSMS and CloseHandedOverRow write it when the
// SMS goes out.
const char* kSaveHistorySql =
    "INSERT INTO HISTORY (receipient, recipient_name, text, original_email_subject, user_id, client_sms_id, "
    "client_sms_guid, auto_journal, mail_count_in_sms, sms_count, sender_id, remove_in, delivered_id, is_sent, "
    "suppress_response, status_expired_email_sent, send_date, scheduled_sms_state, mail_key) "
    "VALUES (:receipient, :recipient_name, :text, :original_email_subject, :user_id, :client_sms_id, "
    ":client_sms_guid, :auto_journal, :mail_count_in_sms, :sms_count, :sender_id, :remove_in, :delivered_id, "
    ":is_sent, :suppress_response, :status_expired_email_sent, :send_date, :scheduled_sms_state, :mail_key);";

// delivered_id is fixed at 8, and that is the value by which the counting queries tell incoming
// rows from outgoing ones. The SMS's own number goes into incoming_id, though its parameter is
// called :id; a row with incoming_id NULL is an outgoing one to GetDiscussionThread.
const char* kSaveIncomingSql =
    "INSERT INTO HISTORY (user_id, incoming_id, date_time, text, sender_id, receipient, "
    "sms_count, mail_count_in_sms, auto_journal, delivered_id, is_sent) values (:user_id, :id, "
    ":gateway_time, :sms_text, :sender_number, :receiver_number, :sms_count, 1, 0, 8, :is_sent);";

// The parameters of kSaveIncomingSql but the user.
fb::Params incomingRowParams(const TIncomingSMSInfo& sms, const std::string& cipherText, bool isSent) {
    // The text is written as given, so the caller has to encipher it first: FillSMS deciphers
    // whatever non-empty text it reads. user_id is left for the caller to set, because one SMS is
    // stored once for each of its users with everything else the same.
    return {{"id", int64_t{sms.smsID}},
            {"gateway_time", fb::Timestamp{sms.smsDate}},
            {"sms_text", cipherText},
            {"sender_number", sms.smsSender},
            {"receiver_number", sms.smsReceiver},
            {"sms_count", int64_t{sms.smsCount}},
            {"is_sent", int64_t{isSent ? 1 : 0}}};
}

// The rows of one incoming SMS.
const char* kIncomingIdentity =
    "(incoming_id = :incoming_id) AND (sender_id = :sender_number) AND (date_time = :gateway_time)";

// These are the same three values, converted the same way, that incomingRowParams writes. If one
// of the two changed its conversion alone, a stored SMS would no longer be recognised and a retry
// would find no unsent rows to take up.
fb::Params incomingIdentityParams(const TIncomingSMSInfo& sms) {
    return {{"incoming_id", int64_t{sms.smsID}},
            {"sender_number", sms.smsSender},
            {"gateway_time", fb::Timestamp{sms.smsDate}}};
}

// HISTORY.recipient_name counts bytes (CHARACTER SET NONE). The name only labels
// the row, so a longer one is cut on a character boundary rather than refused.
constexpr size_t kRecipientNameBytes = 100;

// The columns a caller may ask GetHistoryParameter for.
const char* const kHistoryColumns[] = {
    "id", "date_time", "receipient", "user_id", "sms_count", "delivered_id", "is_sent", "remove_in",
    "recipient_name", "recipient_email", "client_sms_id", "mail_count_in_sms", "auto_journal", "client_sms_guid",
    "sender_id", "suppress_response", "status_expired_email_sent", "send_date", "scheduled_sms_state",
    "incoming_id"};

// "%" + the number with its plus and leading zeros cut, wildcards escaped; empty
// when nothing is left to match.
std::string SuffixPattern(const std::string& number) {
    // For "0049123" the pattern is "%49123", which also finds the number stored as "+49123" or
    // "49123". The empty case has to be caught before the percent sign is added, since "%" alone
    // matches any number.
    std::string n = TUtils::PhoneNumberCutFirstPlusAndZeros(number);
    if (n.empty()) return "";
    return "%" + fb::EscapeLike(n);
}

// The columns of a new journal row that do not depend on its recipient.
Params HistoryRowParams(const std::string& text, const std::string& mailSubject, const std::string& userId,
                        int32_t smsClientId, const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount,
                        int32_t smsCount, const std::string& senderID, bool isSent, TDateTime saveToDate,
                        bool withDeliveryReport, int32_t suppressResponse, int32_t StatusExpiredEmailSent,
                        TDateTime SendDate, bool OnHold) {
    // Some columns depend on others. A sent row has no remove_in, while an unsent one carries
    // saveToDate. delivered_id starts at 10 when a delivery report is wanted, the value
    // GetSmsesWithExpiredStatuses looks for, and at NULL otherwise; FillSMS reads any value but
    // NULL as "with delivery". OnHold becomes scheduled_sms_state 1, which FillSMS turns back into
    // the flag.
    return Params{{"text", text},
                  {"original_email_subject", mailSubject},
                  {"user_id", userId},
                  {"client_sms_id", int64_t{smsClientId}},
                  {"client_sms_guid", smsClientGUID},
                  {"auto_journal", int64_t{autoJournal ? 1 : 0}},
                  {"mail_count_in_sms", int64_t{mailsCount}},
                  {"sms_count", int64_t{smsCount}},
                  {"sender_id", senderID},
                  {"remove_in", isSent ? fb::Null() : fb::Value(fb::Timestamp{saveToDate})},
                  {"delivered_id", withDeliveryReport ? fb::Value(int64_t{10}) : fb::Null()},
                  {"is_sent", int64_t{isSent ? 1 : 0}},
                  {"suppress_response", int64_t{suppressResponse}},
                  {"status_expired_email_sent", int64_t{StatusExpiredEmailSent}},
                  {"send_date", fb::Timestamp{SendDate}},
                  {"scheduled_sms_state", int64_t{OnHold ? 1 : 0}}};
}

// The mail key of a row: NULL for rows of no request mail.
fb::Value MailKeyValue(const std::string& key) { return key.empty() ? fb::Null() : fb::Value(key); }

}  // namespace

// ---------------------------------------------------------------- storing

// The e-mail forms look the user up and store as the key forms do. An unknown sender
// gives an empty user id, which the foreign key refuses (a NULL would store an SMS
// that belongs to nobody).
int32_t FBConnection::SaveHistory(const std::string& fromUser, const std::string& receipents, const std::string& text,
                                  bool isSent, TDateTime SendDate, TDateTime saveToDate, bool withDeliveryReport,
                                  const std::string& recipientName, const std::string& mailSubject,
                                  int32_t smsClientId, const std::string& smsClientGUID, bool autoJournal,
                                  int32_t mailsCount, int32_t smsCount, const std::string& senderID,
                                  int32_t suppressResponse, int32_t StatusExpiredEmailSent, bool OnHold) {
    // The looked-up key becomes the row's user_id; the address as given travels along only so that
    // a log line can name the sender in the caller's words.
    return SaveHistory(UserId{GetUserIdByEmail(fromUser), fromUser}, receipents, text, isSent, SendDate, saveToDate,
                       withDeliveryReport, recipientName, mailSubject, smsClientId, smsClientGUID, autoJournal,
                       mailsCount, smsCount, senderID, suppressResponse, StatusExpiredEmailSent, OnHold);
}

int32_t FBConnection::SaveHistory(const std::string& fromUser, const std::vector<TBulkSmsRecipient>& recipients,
                                  const std::string& text, bool isSent, TDateTime SendDate, TDateTime saveToDate,
                                  bool withDeliveryReport, const std::string& mailSubject, int32_t smsClientId,
                                  const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount,
                                  int32_t smsCount, const std::string& senderID, int32_t suppressResponse,
                                  int32_t StatusExpiredEmailSent, bool OnHold) {
    return SaveHistory(UserId{GetUserIdByEmail(fromUser), fromUser}, recipients, text, isSent, SendDate, saveToDate,
                       withDeliveryReport, mailSubject, smsClientId, smsClientGUID, autoJournal, mailsCount, smsCount,
                       senderID, suppressResponse, StatusExpiredEmailSent, OnHold);
}

// Stores one row for the receipents text as it stands, without splitting it. The result is what
// ExecSQL reports for the insert, and 0 means that the row was not stored; the reason is only in
// the log. While a write unit is open the row still depends on that unit's commit.
int32_t FBConnection::SaveHistory(const UserId& user, const std::string& receipents, const std::string& text,
                                  bool isSent, TDateTime SendDate, TDateTime saveToDate, bool withDeliveryReport,
                                  const std::string& recipientName, const std::string& mailSubject,
                                  int32_t smsClientId, const std::string& smsClientGUID, bool autoJournal,
                                  int32_t mailsCount, int32_t smsCount, const std::string& senderID,
                                  int32_t suppressResponse, int32_t StatusExpiredEmailSent, bool OnHold) {
    try {
        // Building the parameters inside the try block makes a failure there end like a failed
        // insert: logged, with 0 returned.
        Params p = HistoryRowParams(text, mailSubject, user.email, smsClientId, smsClientGUID, autoJournal, mailsCount,
                                    smsCount, senderID, isSent, saveToDate, withDeliveryReport, suppressResponse,
                                    StatusExpiredEmailSent, SendDate, OnHold);
        p.Set("receipient", receipents);
        // A name of 99 plain letters followed by a two-byte letter is 101 bytes long and is cut to
        // 99, not 100, so that no half character reaches the column.
        p.Set("recipient_name", fb::CutUtf8(recipientName, kRecipientNameBytes));
        p.Set("mail_key", MailKeyValue(RowsMailKey()));
        // In a request's unit the row commits with the rest of the request.
        return static_cast<int32_t>(ExecSQL(kSaveHistorySql, p));
    } catch (const std::exception& e) {
        LogError("Cannot save message to history from " + SenderForLog(user) + ". " + e.what());
        return 0;
    }
}

// Stores one row per recipient and returns how many were stored, which may be fewer than asked
// for. There are three ways: inside an open write unit, as one transaction for the rows of a
// request mail, and otherwise one transaction per recipient. The second falls back to the third
// when it fails.
int32_t FBConnection::SaveHistory(const UserId& user, const std::vector<TBulkSmsRecipient>& recipients,
                                  const std::string& text, bool isSent, TDateTime SendDate, TDateTime saveToDate,
                                  bool withDeliveryReport, const std::string& mailSubject, int32_t smsClientId,
                                  const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount,
                                  int32_t smsCount, const std::string& senderID, int32_t suppressResponse,
                                  int32_t StatusExpiredEmailSent, bool OnHold) {
    // Kept outside the try block, so that rows already stored are still reported if something
    // throws later on.
    int32_t stored = 0;
    try {
        // The shared columns are filled once. The loops below replace only receipient and
        // recipient_name, so both must be set anew for each recipient, or a row would carry the
        // previous one's.
        Params p = HistoryRowParams(text, mailSubject, user.email, smsClientId, smsClientGUID, autoJournal, mailsCount,
                                    smsCount, senderID, isSent, saveToDate, withDeliveryReport, suppressResponse,
                                    StatusExpiredEmailSent, SendDate, OnHold);
        p.Set("mail_key", MailKeyValue(RowsMailKey()));
        if (WriteUnitOpen()) {
            // In a request's unit a failed row is undone alone; the rest commit with
            // the request.
            fb::Transaction& unit = *WriteUnitTransaction();
            // One prepared statement serves all the recipients. The unit belongs to whoever opened
            // it, so nothing here commits it or rolls it back.
            auto stmt = DB().Prepare(unit, kSaveHistorySql);
            for (const auto& r : recipients) {
                p.Set("receipient", r.phoneNumber);
                p.Set("recipient_name", fb::CutUtf8(r.name, kRecipientNameBytes));
                try {
                    stmt->Execute(unit, p);
                    ++stored;
                } catch (const std::exception& e) {
                    LogError("Cannot save messages to history from " + SenderForLog(user) + ". " + e.what());
                }
            }
            // Leaving here keeps the request's rows out of the code below, which opens and commits
            // transactions of its own and would store them apart from the rest of the request.
            return stored;
        }
        // The statement is prepared in this first transaction but is also executed in the later
        // ones that the last loop opens.
        auto tx = PrepareQuery();
        auto stmt = DB().Prepare(*tx, kSaveHistorySql);
        // The rows of a request mail go together: a crash half-way would otherwise
        // leave the rest of the request unsent, since the mail counts as handled.
        if (!fRequestMailKey.empty() && recipients.size() > 1) {
            // With three recipients of which the second is refused, this attempt leaves no row
            // behind; the loop further down then stores the first and the third and the result is
            // 2. A single recipient skips the attempt, because one row is whole by itself.
            try {
                for (const auto& r : recipients) {
                    p.Set("receipient", r.phoneNumber);
                    p.Set("recipient_name", fb::CutUtf8(r.name, kRecipientNameBytes));
                    stmt->Execute(*tx, p);
                }
                // The commit stands inside the try block, so a failure to commit also leads to the
                // one-by-one way. Past it every recipient has been stored, hence the full size as
                // the result.
                tx->Commit();
                return static_cast<int32_t>(recipients.size());
            } catch (const std::exception& e) {
                // The rows written so far must be gone before each is tried alone, or they would
                // be stored twice. The rollback also ends the transaction, so the loop below opens
                // a fresh one.
                tx->RollbackQuietly();
                LogError("Cannot save messages to history from " + SenderForLog(user) +
                         " together; each is tried alone. " + e.what());
            }
        }
        // Each recipient in its own committed transaction: a failed one loses only itself.
        for (const auto& r : recipients) {
            p.Set("receipient", r.phoneNumber);
            p.Set("recipient_name", fb::CutUtf8(r.name, kRecipientNameBytes));
            try {
                // The first recipient can use the transaction opened for preparing. A commit or a
                // rollback ends it, so the next recipient needs a new one.
                if (!tx->Active()) tx = PrepareQuery();
                stmt->Execute(*tx, p);
                tx->Commit();
                // Counted only after the commit has gone through, so the result covers rows that
                // are really in the journal.
                ++stored;
            } catch (const std::exception& e) {
                tx->RollbackQuietly();
                LogError("Cannot save messages to history from " + SenderForLog(user) + ". " + e.what());
            }
        }
        // With an empty recipient list the loop never runs and the transaction opened for
        // preparing is still active; this ends it.
        tx->RollbackQuietly();
    } catch (const std::exception& e) {
        LogError("Cannot save messages to history from " + SenderForLog(user) + ". " + e.what());
    }
    return stored;
}

// Three answers: true, false, and nullopt when the database could not be asked. A caller must not
// take nullopt for "not handled", or a mail would be processed a second time. A mail counts as
// handled if a journal row carries its key or if handled_mails holds it, the latter covering mails
// that left no row.
std::optional<bool> FBConnection::IsMailHandled(const std::string& mailKey) {
    try {
        // RDB$DATABASE has exactly one row, so the query gives one row when either EXISTS holds
        // and none otherwise. Whether the dataset is empty is therefore the whole answer.
        fb::Dataset ds = QuerySQL(
            "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM HISTORY WHERE mail_key = :k1) "
            "OR EXISTS (SELECT 1 FROM handled_mails WHERE mail_key = :k2)",
            {{"k1", mailKey}, {"k2", mailKey}});
        return !ds.IsEmpty();
    } catch (const std::exception& e) {
        LogError("Cannot tell whether the mail " + mailKey + " was handled. " + e.what());
        return std::nullopt;
    }
}

// Writes the mark in the caller's transaction and leaves committing to the caller, so the mark
// lasts or vanishes together with whatever else that transaction holds. Exceptions pass through to
// the caller.
void FBConnection::RememberHandledMailIn(fb::Transaction& tx, const std::string& mailKey) {
    const TDateTime now = datetime::Now();
    // Forgetting reads the whole table, two weeks of mails (an index on the time would
    // be one more page to write for every mail): once an hour is enough, and a clock
    // set back starts it again.
    constexpr TDateTime kPurgeEvery = 1.0 / 24;
    // If a purge ran at 12:00 the next is due at 13:00. A mail at 12:30 lies within that hour and
    // skips the purge, one at 13:05 runs it. If the clock is set back to 11:50, the time is
    // earlier than 13:00 less one hour and the purge runs too; without the second test it would
    // wait for the clock to catch up.
    if (now >= fHandledMailsPurgeDue || now < fHandledMailsPurgeDue - kPurgeEvery) {
        DB().Execute(tx, "DELETE FROM handled_mails WHERE date_time < :old",
                     {{"old", fb::Timestamp{datetime::IncDay(now, -kHandledMailDays)}}});
        // The due time moves on as soon as the delete has run, without waiting for the commit. If
        // the transaction is rolled back, the old rows simply stay until a later purge.
        fHandledMailsPurgeDue = now + kPurgeEvery;
    }
    // A key that is already there gets the new time instead of a second row, so a mail seen again
    // is remembered for the full period from now on.
    DB().Execute(tx, "UPDATE OR INSERT INTO handled_mails (mail_key, date_time) VALUES (:k, :t) MATCHING (mail_key)",
                 {{"k", mailKey}, {"t", fb::Timestamp{now}}});
}

// The form for a single key outside CommitHandledMail. True means that the mark was written; if a
// write unit is open, it becomes lasting only with that unit's commit. The 0 returned by the
// lambda has no meaning, it only gives the helper a result to pass on.
bool FBConnection::RememberHandledMail(const std::string& mailKey) {
    try {
        InWriteUnit(TxKind::ReadCommittedNoWait, [&](fb::Transaction& tx) {
            RememberHandledMailIn(tx, mailKey);
            return 0;
        });
        return true;
    } catch (const std::exception& e) {
        LogError("Cannot remember the handled mail " + mailKey + ". " + e.what());
        return false;
    }
}

// Ends a request: adds its marks to the unit that already holds its rows, then commits the lot.
// With neither key set there is no request to end, so it returns false and leaves any open unit as
// it was. False otherwise means that the request was not recorded as handled.
bool FBConnection::CommitHandledMail() {
    if (fRequestMailKey.empty() && fRequestContentKey.empty()) return false;
    // Both marks commit together: in the request's unit, or in one of their own.
    if (!WriteUnitOpen()) BeginWriteUnit();
    try {
        // Either key may be empty on its own, so each is tested separately. At least one is set,
        // as checked above.
        for (const std::string* key : {&fRequestMailKey, &fRequestContentKey})
            if (!key->empty()) RememberHandledMailIn(*WriteUnitTransaction(), *key);
    } catch (const std::exception& e) {
        // Nothing of the request is kept: handled again, it earns its replies anew.
        LogError("Cannot remember the handled mail " +
                 (fRequestMailKey.empty() ? fRequestContentKey : fRequestMailKey) + " with its replies. " + e.what());
        // This undoes not only the marks but also what the request wrote earlier in the same unit,
        // such as its journal rows. Keeping those without a mark could let the mail be taken up
        // again beside them.
        RollbackWriteUnit();
        return false;
    }
    return CommitWriteUnit();
}

// Stores the SMS unsent, one row for each user, with the rows in one transaction so that a failure
// for one user leaves none stored. Those rows are what GetIncomingNotSentSMSList later lists.
bool FBConnection::SaveIncomingSMS(const std::vector<std::string>& userEmails, int32_t id, TDateTime gatewayTime,
                                   const std::string& smsText, const std::string& sender_number,
                                   const std::string& receiver_number, int32_t count) {
    if (userEmails.empty()) return false;
    try {
        return WholeInWriteUnit(TxKind::ReadCommittedNoWait, [&](fb::Transaction& tx) {
            auto stmt = DB().Prepare(tx, kSaveIncomingSql);
            Params p = incomingRowParams(
                TIncomingSMSInfo(id, count, gatewayTime, sender_number, receiver_number, "", iisGateway), smsText,
                false);
            // Only the last insert's result is looked at; an insert that throws ends the whole
            // call through the catch below. An empty user list would leave this at 0, the same
            // answer as the early return gives.
            int64_t last = 0;
            for (const auto& email : userEmails) {
                p.Set("user_id", fb::TextOrNull(email));
                last = stmt->Execute(tx, p);
            }
            return last > 0;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot save incoming sms. ") + e.what());
        return false;
    }
}

// Stores an incoming SMS for its users together with the mails that forward it. With retry the SMS
// is already in the journal unsent, and its old rows are replaced by new ones. The result tells
// apart stored, taken up by an earlier retry, and failed; after failed the journal is as it was
// before, so another attempt is possible.
IncomingStoreResult FBConnection::storeIncomingSMS(const std::vector<std::string>& userEmails,
                                                   const TIncomingSMSInfo& sms, const std::string& cipherText,
                                                   bool forwarded, const std::vector<QueuedMail>& mails, bool retry) {
    if (userEmails.empty()) return IncomingStoreResult::failed;
    try {
        // Suppose an SMS was stored unsent for two users, so that two rows are listed. The retry
        // for the first row deletes both and stores two new ones marked forwarded. The retry for
        // the second row then deletes nothing and returns forwardedBefore, before any mail is
        // queued again.
        return WholeInWriteUnit(TxKind::ReadCommittedWait, [&](fb::Transaction& tx) {
            // The unsent rows go first: read again here, so that an SMS stored for
            // several users is taken up once, and not once per row.
            if (retry &&
                DB().Execute(tx, std::string("DELETE FROM HISTORY WHERE ") + kIncomingIdentity + " AND (is_sent = 0);",
                             incomingIdentityParams(sms)) <= 0)
                return IncomingStoreResult::forwardedBefore;
            auto stmt = DB().Prepare(tx, kSaveIncomingSql);
            // forwarded becomes is_sent of the new rows: rows stored with true no longer show up
            // as unsent incoming SMS, rows stored with false stay open to a later retry.
            Params p = incomingRowParams(sms, cipherText, forwarded);
            for (const auto& email : userEmails) {
                p.Set("user_id", fb::TextOrNull(email));
                // Throwing, unlike returning, makes the transaction undo everything, including the
                // delete above. A plain return of failed would let the old rows be lost.
                if (stmt->Execute(tx, p) <= 0) throw fb::EDatabaseError("the row was not stored");
            }
            // The mails are queued in the same transaction as the rows, so a row cannot be marked
            // as forwarded while its mail is missing, nor a mail go out for rows that were not
            // stored.
            for (const QueuedMail& mail : mails)
                if (InsertResponse(tx, mail) <= 0)
                    throw fb::EDatabaseError("the mail to " + mail.to + " was not queued");
            return IncomingStoreResult::stored;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot save incoming sms. ") + e.what());
        return IncomingStoreResult::failed;
    }
}

// Looks for any row of the SMS, sent or unsent and whoever its user is. nullopt means that the
// check itself failed; reading it as "not stored" could store the SMS twice.
std::optional<bool> FBConnection::isIncomingSMSStored(const TIncomingSMSInfo& sms) {
    try {
        fb::Dataset ds = QuerySQL(std::string("SELECT COUNT(id) AS C FROM HISTORY WHERE ") + kIncomingIdentity + ";",
                                  incomingIdentityParams(sms));
        return !ds.IsEmpty() && ds.FieldByName("C").AsInteger() > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot check incoming sms. ") + e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- changing

// Rows the server has just sent are changed in transactions that wait a little for a
// lock: failing at once on a conflict would leave a sent SMS queued to go out again.

void FBConnection::SetSendSMS(int32_t withId, int32_t isSent) {
    // date_time is overwritten with the server's present time, so from now on the row is dated by
    // its sending in the period lists, the counts and the expiry check. Unlike CloseHandedOverRow
    // this puts no condition on the row's state. A failure is only logged.
    try {
        ExecSQL("UPDATE HISTORY SET is_sent = :is_sent, date_time = CAST('NOW' AS TIMESTAMP) WHERE id = :id;",
                {{"is_sent", int64_t{isSent}}, {"id", int64_t{withId}}}, TxKind::ReadCommittedWait);
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetSendSMS:") + e.what());
    }
}

// Records that an outgoing SMS has been handed over, with everything that follows from it. A null
// modemRow means that the gateway took the SMS, otherwise it goes to a modem. The guarded update
// comes first and decides whether the other steps run at all: modem queue, delivery status, owed
// reply and charge.
RowChange FBConnection::CloseHandedOverRow(int32_t withId, int32_t deliveryStatus, int32_t smsCount, bool owesReply,
                                          const std::string& chargedUser, int32_t chargedParts,
                                          const ModemQueueRow* modemRow) {
    // All or nothing: a row marked sent but not charged, not ready for its request's
    // journal or without its owed reply would stay so for good. A row no longer
    // queued (closed already, or deleted) is left as it is: closing it again
    // would charge and answer it twice.
    auto close = [&](fb::Transaction& tx) {
        Params row{{"id", int64_t{withId}}};
        // Only auto_journal 1 moves to 2, as in MarkMessageAsReadyForAutoJournal; a 0, no journal
        // wanted, stays 0. Doing it in this same statement means that a sent row is never seen
        // without being ready for its journal.
        std::string sql = "UPDATE HISTORY SET is_sent = 1, date_time = CAST('NOW' AS TIMESTAMP), "
                          "auto_journal = IIF(auto_journal = 1, 2, auto_journal)";
        // A count of 0 or less means that the caller has no better number, and the stored one
        // stays.
        if (smsCount > 0) {
            sql += ", sms_count = :sms_count";
            row.Set("sms_count", int64_t{smsCount});
        }
        // A modem takes the SMS by this close alone: a row held, rescheduled or
        // deleted meanwhile stays as it is, and shows no modem's number. The gateway
        // has the SMS already: only a row deleted or closed meanwhile stays.
        if (modemRow) {
            sql += ", sender_id = :sender_id";
            row.Set("sender_id", modemRow->senderPhone);
        }
        sql += modemRow ? std::string(" WHERE id = :id AND ") + kSendQueueCondition + ";"
                        : std::string(" WHERE id = :id AND is_sent = 0;");
        // The update is the gate. A first call sets is_sent to 1, so a second call for the same
        // row matches nothing and returns here, before it could queue, answer or charge again.
        // This is why the other steps must stay below it.
        if (DB().Execute(tx, sql, row) == 0) return RowChange::notQueued;
        if (modemRow) {
            fb::Dataset queued;
            // A historyID of 0 or less cannot be looked up; the dataset then stays empty and the
            // SMS is queued for the modem without the check for a duplicate.
            if (modemRow->historyID > 0)
                DB().Query(tx, "SELECT FIRST 1 id FROM modem_smses WHERE history_id = :id",
                           {{"id", int64_t{modemRow->historyID}}}, queued);
            // An entry that already exists for this journal row is left alone, so the modem does
            // not get the same SMS twice.
            if (queued.IsEmpty()) {
                Params insert;
                const std::string sql = AddSMSToModemSMSesSql(*modemRow, insert);
                DB().Execute(tx, sql, insert);
            }
        }
        // 0 means that there is no status to set. The returned row is not needed, but the query
        // still has to run, as the procedure does the storing.
        if (deliveryStatus != 0) {
            fb::Dataset ds;
            DB().Query(tx, kSetDeliveryStatusSql,
                       {{"record_id", int64_t{withId}}, {"delivery_status_id", int64_t{deliveryStatus}}}, ds);
        }
        // The reply is noted as a debt in the same transaction: if the program stops before
        // answering, GetPendingReplies still lists it. MATCHING keeps it to one debt per journal
        // row.
        if (owesReply)
            DB().Execute(tx, "UPDATE OR INSERT INTO pending_replies (history_id) VALUES (:id) MATCHING (history_id);",
                         {{"id", int64_t{withId}}});
        // Unlimited (-1) and unknown users are not charged; the decrement stops at 0.
        if (chargedParts > 0 && !chargedUser.empty())
            DB().Execute(tx,
                         "UPDATE USERS SET limits_left = MAXVALUE(0, limits_left - :parts) "
                         "WHERE lower(email) = :user_email AND limits_left > 0;",
                         {{"parts", int64_t{chargedParts}}, {"user_email", text::AsciiLower(chargedUser)}});
        // The result does not depend on the charge: for a user with 3 left and 5 parts the limit
        // becomes 0, for one at 0 or -1 the update matches no row, and the SMS counts as closed in
        // each case.
        return RowChange::done;
    };
    try {
        // An exception from any step undoes the earlier ones and gives failed, which differs from
        // notQueued: after failed the row may still be in the queue, after notQueued there was
        // nothing to close.
        return WholeInWriteUnit(TxKind::ReadCommittedWait, close);
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetSendSMS:") + e.what());
        return RowChange::failed;
    }
}

// Lists the journal rows whose status reply is owed, as CloseHandedOverRow noted them. A failed
// read is logged and looks to the caller like a list without further debts; since the debts stay
// in the table, a later call can find them.
std::vector<int32_t> FBConnection::GetPendingReplies() {
    std::vector<int32_t> ids;
    try {
        fb::Dataset ds = QuerySQL("SELECT history_id FROM pending_replies ORDER BY history_id");
        for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByIndex(0).AsInteger());
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read the owed status replies: ") + e.what());
    }
    return ids;
}

// Each pair is the journal row's id and the delivery status to report, as
// SetDeliveryStatusForMessage noted them. A failure is treated as in GetPendingReplies.
std::vector<IntPair> FBConnection::GetPendingDeliveryReplies() {
    std::vector<IntPair> owed;
    try {
        fb::Dataset ds = QuerySQL("SELECT history_id, status FROM pending_delivery_replies ORDER BY history_id");
        for (ds.First(); !ds.Eof(); ds.Next())
            owed.emplace_back(ds.FieldByIndex(0).AsInteger(), ds.FieldByIndex(1).AsInteger());
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read the owed delivery replies: ") + e.what());
    }
    return owed;
}

// Picks the table by the kind of debt: the status-expired mail is tested first, then
// deliveryStatus 0 stands for the reply to the sending itself, and any other value for a delivery
// reply. Only the parameters the chosen statement uses are set.
std::string FBConnection::SettleOwedReplySql(const OwedReply& owed, Params& params) {
    params.Set("id", int64_t{owed.historyId});
    if (owed.statusExpiredMail) return "DELETE FROM pending_status_expired_mails WHERE history_id = :id;";
    if (owed.deliveryStatus == 0) return "DELETE FROM pending_replies WHERE history_id = :id;";
    // Only the reply of that status: a later report may have replaced it.
    params.Set("status", int64_t{owed.deliveryStatus});
    // If the reply for status 3 was sent while a new report changed the debt to status 4, this
    // delete matches nothing and the reply for 4 is still owed. Deleting by id alone would drop
    // it.
    return "DELETE FROM pending_delivery_replies WHERE history_id = :id AND status = :status;";
}

// True means that a debt was really removed. False covers both a debt that was no longer there and
// a failed statement; only the latter leaves a log line.
bool FBConnection::RemovePendingReply(const OwedReply& owed) {
    try {
        Params p;
        const std::string sql = SettleOwedReplySql(owed, p);
        // In a write unit the debt goes with the close that owed it.
        return InWriteUnit(TxKind::ReadCommittedNoWait,
                           [&](fb::Transaction& tx) { return DB().Execute(tx, sql, p); }) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot remove the owed status reply: ") + e.what());
        return false;
    }
}

// False means either that no row has this id or that the update failed.
bool FBConnection::SetSmsCount(int32_t forHistoryId, int32_t smsCount) {
    try {
        return ExecSQL("UPDATE HISTORY SET sms_count = :sms_count WHERE id = :id;",
                       {{"sms_count", int64_t{smsCount}}, {"id", int64_t{forHistoryId}}},
                       TxKind::ReadCommittedWait) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetSmsCount:") + e.what());
        return false;
    }
}

// Meant for rows found by their journal id. In an incoming row sender_id is the sender's number
// and part of kIncomingIdentity, so changing it there would keep storeIncomingSMS and
// isIncomingSMSStored from recognising the SMS.
bool FBConnection::UpdateHistorySenderID(int32_t smsID, const std::string& senderID) {
    try {
        return ExecSQL("UPDATE HISTORY SET sender_id = :sender_id WHERE id = :id;",
                       {{"sender_id", senderID}, {"id", int64_t{smsID}}}, TxKind::ReadCommittedWait) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot UpdateHistorySenderID:") + e.what());
        return false;
    }
}

// Stores a delivery report and returns the status text the procedure gives back. The result is
// empty when the procedure returned no row and also when the call failed.
std::string FBConnection::SetDeliveryStatusForMessage(int32_t withId, int32_t statusId, bool owesReply) {
    try {
        return WholeInWriteUnit(TxKind::ReadCommittedWait, [&](fb::Transaction& tx) {
            fb::Dataset ds;
            DB().Query(tx, kSetDeliveryStatusSql,
                       {{"record_id", int64_t{withId}}, {"delivery_status_id", int64_t{statusId}}}, ds);
            std::string stored = ds.IsEmpty() ? std::string() : ds.FieldByName("STATUS").AsString();
            // A reply is owed only if the procedure returned a status. There is one debt per
            // journal row: a newer report replaces the status of an unanswered older one, which is
            // why SettleOwedReplySql compares the status before deleting.
            if (owesReply && !stored.empty())
                DB().Execute(tx,
                             "UPDATE OR INSERT INTO pending_delivery_replies (history_id, status) VALUES (:id, "
                             ":status) MATCHING (history_id);",
                             {{"id", int64_t{withId}}, {"status", int64_t{statusId}}});
            return stored;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetDeliveryStatusForMessage:") + e.what());
        return "";
    }
}

// auto_journal goes through fixed steps: 1 is waiting for the SMS to be sent, 2 is ready for the
// journal, 3 is journal sent, and 0 takes no part. Only the step from 1 to 2 is made here, so a
// repeated call returns false and a finished row is not reopened.
bool FBConnection::MarkMessageAsReadyForAutoJournal(int32_t messageId) {
    try {
        return ExecSQL("UPDATE HISTORY SET auto_journal = 2 WHERE id = :id AND auto_journal = 1;",
                       {{"id", int64_t{messageId}}}, TxKind::ReadCommittedWait) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot MarkMessageAsReadyForAutoJournal: ") + e.what());
        return false;
    }
}

// Builds the statement without running it, so that it can also be put among other statements. Only
// rows sent and ready are moved to 3; a row of the same request that is still waiting keeps its 1
// and can be reported later.
std::string FBConnection::MarkAutoJournalSql(const JournalledSms& sms, const std::string& sender, Params& params) {
    params.Set("user_id", GetUserIdByEmail(sender));
    std::string sql = "UPDATE HISTORY SET auto_journal = 3 WHERE user_id = :user_id AND is_sent = 1 "
                      "AND auto_journal = 2 AND ";
    // The GUID is preferred, and the client's number counts only when there is none.
    // GetMessagesCountAwaitingAutoJournal chooses in the same order; the two must agree, or the
    // rows counted would not be the rows marked.
    if (!sms.guid.empty()) {
        params.Set("guid", sms.guid);
        return sql + "client_sms_guid = :guid;";
    }
    params.Set("client_id", int64_t{sms.clientId});
    return sql + "client_sms_id = :client_id;";
}

bool FBConnection::MarkAutoJournalAsSent(const std::string& clientSMSGuid, int32_t clientSMSId,
                                         const std::string& sender) {
    try {
        Params p;
        const std::string sql = MarkAutoJournalSql({clientSMSGuid, clientSMSId}, sender, p);
        // One request may have many rows, one per recipient; true means that at least one of them
        // was marked.
        return ExecSQL(sql, p) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot MarkAutoJournalAsSent:") + e.what());
        return false;
    }
}

// Sets the mark whatever it was before, so true says only that the row exists.
// OweStatusExpiredMail is the form that also notes the mail as owed and acts only once.
bool FBConnection::SetExpiredStatusEmailSent(int32_t smsID) {
    try {
        return ExecSQL("UPDATE HISTORY SET status_expired_email_sent = 1 WHERE id = :id;",
                       {{"id", int64_t{smsID}}}) > 0;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetExpiredStatusEmailSent:") + e.what());
        return false;
    }
}

// Marks the row and notes its mail as owed in one transaction. A mark without the debt would lose
// the mail, since GetSmsesWithExpiredStatuses lists only unmarked rows; a debt without the mark
// would let the row be listed again.
bool FBConnection::OweStatusExpiredMail(int32_t smsID, int32_t hours) {
    try {
        return WholeInWriteUnit(TxKind::ReadCommittedNoWait, [&](fb::Transaction& tx) {
            const int64_t marked = DB().Execute(
                tx,
                "UPDATE HISTORY SET status_expired_email_sent = 1 WHERE id = :id AND status_expired_email_sent = 0;",
                {{"id", int64_t{smsID}}});
            // The condition on the old value makes the update a gate: a second call finds the mark
            // at 1, changes no row and adds no debt, so the mail is not owed twice. The caller
            // then gets false, as it does after a failure.
            if (marked > 0)
                DB().Execute(tx,
                             "UPDATE OR INSERT INTO pending_status_expired_mails (history_id, hours) VALUES (:id, "
                             ":hours) MATCHING (history_id);",
                             {{"id", int64_t{smsID}}, {"hours", int64_t{hours}}});
            return marked > 0;
        });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetExpiredStatusEmailSent:") + e.what());
        return false;
    }
}

// Each pair is the journal row's id and the hours noted with it. Unlike the other two lists of
// debts this one tells a failed read, nullopt, from a list with no entries.
std::optional<std::vector<IntPair>> FBConnection::GetPendingStatusExpiredMails() {
    try {
        std::vector<IntPair> owed;
        fb::Dataset ds = QuerySQL("SELECT history_id, hours FROM pending_status_expired_mails ORDER BY history_id");
        for (ds.First(); !ds.Eof(); ds.Next())
            owed.emplace_back(ds.FieldByIndex(0).AsInteger(), ds.FieldByIndex(1).AsInteger());
        return owed;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read the owed status-expired mails: ") + e.what());
        return std::nullopt;
    }
}

// Goes by incoming_id alone, so the rows of all users who got the SMS change together. date_time
// is left as it is, unlike in SetSendSMS, because for an incoming row it is the gateway's time and
// part of the SMS's identity.
void FBConnection::SetIncomingSMSSent(int32_t IncomingId, int32_t isSent) {
    try {
        ExecSQL("UPDATE HISTORY SET is_sent = :is_sent WHERE incoming_id = :incoming_id;",
                {{"is_sent", int64_t{isSent}}, {"incoming_id", int64_t{IncomingId}}});
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SetIncomingSMSSent:") + e.what());
    }
}

// Deletes the row whatever its state. If it was still queued, a later CloseHandedOverRow finds
// nothing to close and returns notQueued.
void FBConnection::RemoveSmsFromHistory(int32_t withId) {
    try {
        ExecSQL("DELETE FROM HISTORY WHERE id = :id;", {{"id", int64_t{withId}}});
    } catch (const std::exception& e) {
        LogError(std::string("Cannot RemoveSmsFromHistory:") + e.what());
    }
}

// Deletes sent rows only, so SMS still waiting in the queue survive. Both days count in full: from
// 45000 to 45001 a row of 45001 at 23:00 goes too. An empty user means the rows of all users. A
// given one is compared with user_id directly, without a lookup, so it has to be the stored key.
void FBConnection::ClearHistory(const std::string& forUserEmail, TDateTime fromDate, TDateTime toDate) {
    try {
        Params p{{"from_date", fb::Date{fromDate}}, {"to_date", fb::Date{toDate}}};
        std::string sql =
            "DELETE FROM HISTORY WHERE (is_sent = 1) AND (CAST(date_time AS DATE) BETWEEN :from_date AND :to_date)";
        if (!forUserEmail.empty()) {
            sql += " AND (user_id = :user_id)";
            p.Set("user_id", forUserEmail);
        }
        ExecSQL(sql, p);
    } catch (const std::exception& e) {
        LogError(Format("Cannot clear history for user \"%s\". %s", forUserEmail.c_str(), e.what()));
    }
}

// ---------------------------------------------------------------- reading

std::unique_ptr<TSms> FBConnection::FillSMS(const fb::Dataset& ds) {
    // Turns the dataset's current row into an SMS and therefore needs a dataset with all the
    // columns named below, such as a SELECT * gives. Text and subject are stored enciphered, the
    // other columns are read as they are. An exception from deciphering goes to the caller.
    auto sms = std::make_unique<TSms>();
    std::string pass = PassPhrase();
    // An empty column holds no cipher text: it stays empty.
    auto decipher = [&](const std::string& s) { return s.empty() ? s : TCryptoUtils::DecryptText(s, pass); };
    sms->SetRecipient(ds.FieldByName("receipient").AsString());
    sms->SetRecipientName(ds.FieldByName("recipient_name").AsString());
    sms->SetText(decipher(ds.FieldByName("text").AsString()));
    sms->SetSubject(decipher(ds.FieldByName("original_email_subject").AsString()));
    // Any delivered_id counts, not only the 10 of a report still awaited, so the flag stays set
    // after the report has come in.
    sms->SetWithDelivery(!ds.FieldByName("delivered_id").IsNull());
    sms->SetClientSmsId(ds.FieldByName("client_sms_id").AsInteger());
    sms->SetClientSmsGUID(ds.FieldByName("client_sms_guid").AsString());
    sms->SetMailCountInSms(ds.FieldByName("mail_count_in_sms").AsInteger());
    sms->SetAutoJournal(ds.FieldByName("auto_journal").AsInteger());
    sms->SetSenderEmail(ds.FieldByName("user_id").AsString());
    sms->SetSuppressResponse(ds.FieldByName("suppress_response").AsInteger());
    sms->SetStatusExpiredEmailSent(ds.FieldByName("status_expired_email_sent").AsInteger());
    sms->SetSendDate(ds.FieldByName("send_date").AsDateTime());
    sms->SetOnHold(ds.FieldByName("scheduled_sms_state").AsInteger() == 1);
    return sms;
}

// The short form of smsById: a null pointer stands for a missing row, an unreadable one and a
// failed query alike.
std::unique_ptr<TSms> FBConnection::GetSMSByID(int32_t smsID) {
    std::optional<std::unique_ptr<TSms>> sms = smsById(smsID);
    return sms ? std::move(*sms) : nullptr;
}

// nullopt means that the query failed and may be worth repeating. A result that holds a null
// pointer means that there is no such SMS or that it cannot be deciphered. Callers have to test
// the optional first and the pointer after it.
std::optional<std::unique_ptr<TSms>> FBConnection::smsById(int32_t smsID) {
    auto failed = [&](const std::exception& e) {
        LogError(Format("Can not get sms %d from history. %s: %s", smsID, ExceptionClassName(e).c_str(), e.what()));
    };
    fb::Dataset ds;
    try {
        ds = QuerySQL("SELECT * FROM HISTORY WHERE id = :id;", {{"id", int64_t{smsID}}}, TxKind::ReadOnly);
    } catch (const std::exception& e) {
        failed(e);
        return std::nullopt;
    }
    // This gives an optional that has a value, the null pointer, and not an empty optional.
    // Returning nullopt instead would make a deleted row look like a database failure.
    if (ds.IsEmpty()) return nullptr;
    // A row that cannot be deciphered stays so: it reads as none.
    try {
        return FillSMS(ds);
    } catch (const std::exception& e) {
        failed(e);
        return nullptr;
    }
}

// NULL can mean a NULL column, a missing row, an unknown column name or a failed query. Where a
// failure matters, historyParameter keeps the last two apart as nullopt.
fb::Value FBConnection::GetHistoryParameter(int32_t forSmsId, const std::string& parameter) {
    return historyParameter(forSmsId, parameter).value_or(fb::Null());
}

std::optional<fb::Value> FBConnection::historyParameter(int32_t forSmsId, const std::string& parameter) {
    try {
        // The column name is spliced into the statement, so only known columns pass.
        auto known = std::find_if(std::begin(kHistoryColumns), std::end(kHistoryColumns),
                                  [&](const char* c) { return text::SameText(c, parameter); });
        if (known == std::end(kHistoryColumns))
            throw fb::EDatabaseError("Column unknown " + parameter);
        // What goes into the statement is the list's own spelling of the name and not the caller's
        // text. The name is compared without regard to case, so "Sender_ID" selects sender_id.
        fb::Dataset ds = QuerySQL(Format("select %s from HISTORY where id = :id;", *known),
                                  {{"id", int64_t{forSmsId}}}, TxKind::ReadOnly);
        // A missing row is an answer, a NULL value, while an unknown column or a failed query
        // gives nullopt through the catch below.
        if (ds.IsEmpty()) return fb::Null();
        return ds.FieldByIndex(0).Raw();
    } catch (const std::exception& e) {
        LogError(Format("Cannot get history %s: %s", parameter.c_str(), e.what()));
        return std::nullopt;
    }
}

namespace {

// A row's mark: the first half of the digest is plenty to tell rows apart.
std::string RowMark(const std::string& kind, std::initializer_list<std::string> columns) {
    // The kind comes first, so a journal row and a reply with the same column texts still get
    // different marks. The order of the columns matters as well: changing it, or the separator,
    // changes every mark.
    std::string all = kind;
    for (const std::string& c : columns) all += '\n' + c;
    // 32 hex digits are 128 bits of the digest.
    return Sha256Hex(all).substr(0, 32);
}

}  // namespace

// The dataset must contain user_id, receipient and text. The text enters as stored, without
// deciphering. The send state, status and dates are left out, so a row keeps its mark while it is
// being sent and reported on.
std::string FBConnection::HistoryRowMark(const fb::Dataset& row) {
    return RowMark("history", {row.FieldByName("user_id").AsString(), row.FieldByName("receipient").AsString(),
                               row.FieldByName("text").AsString()});
}

// The time is written with nine decimals of a day, steps of less than a tenth of a millisecond, so
// two replies with the same text to the same address still differ when their times do.
std::string FBConnection::ResponseRowMark(const fb::Dataset& row) {
    return RowMark("reply", {row.FieldByName("to_field").AsString(), row.FieldByName("subject_field").AsString(),
                             Format("%.9f", row.FieldByName("date_time").AsDateTime()),
                             row.FieldByName("mail_text").AsString()});
}

// nullopt is a failed read and a default-made identity is a missing row; only an existing row has
// the first member set to true. The mark lets a caller check that an id still stands for the row
// it saw before.
std::optional<FBConnection::HistoryRowIdentity> FBConnection::historyRowIdentity(int32_t id) {
    try {
        fb::Dataset ds = QuerySQL("SELECT user_id, receipient, text FROM HISTORY WHERE id = :id",
                                  {{"id", int64_t{id}}}, TxKind::ReadOnly);
        if (ds.IsEmpty()) return HistoryRowIdentity{};
        return HistoryRowIdentity{true, ds.FieldByName("user_id").AsString(), HistoryRowMark(ds)};
    } catch (const std::exception& e) {
        LogError(Format("Cannot read the journal row %d: %s", static_cast<int>(id), e.what()));
        return std::nullopt;
    }
}

OpenDatasetPtr FBConnection::GetHistory(const std::string& forUserEmail, TDateTime fromDate, TDateTime toDate) {
    // An empty user means no restriction, and that is expressed by a null list. A list holding one
    // empty text would instead look for rows whose user_id is empty.
    if (forUserEmail.empty()) return GetHistory(fromDate, toDate, nullptr);
    std::vector<std::string> users{forUserEmail};
    return GetHistory(fromDate, toDate, &users);
}

namespace {

// The sent rows of a period, with their status titles, by date; only those of the
// users when a list is given.
// With unsentToo, also the rows not sent, and their is_sent.
std::string HistoryOfPeriodSql(TDateTime fromDate, TDateTime toDate, const std::vector<std::string>* users,
                               Params& p, bool unsentToo = false) {
    // The days of the bounds, times of day dropped, as an open range on the date
    // column, whose index then also gives the order. Nearly every row is sent, so
    // the index of is_sent would only add a pass over the whole journal: "+ 0"
    // keeps it out.
    p.Set("FROM", fb::Timestamp{static_cast<TDateTime>(EngineDay(fromDate).first)});
    // The whole last day belongs to the period: for bounds 45000.6 and 45001.2 the range is
    // [45000, 45002), two full days. This differs from MidnightRange, which for the same bounds
    // would begin at 45001.
    p.Set("TO", fb::Timestamp{static_cast<TDateTime>(EngineDay(toDate).first + 1)});
    std::string userCondition;
    // An empty list acts like no list and gives the rows of all users, not none. A caller whose
    // selection may turn out empty has to deal with that before calling.
    if (users && !users->empty()) {
        // Two users give "AND (h.user_id = :u0 OR h.user_id = :u1) ". The brackets keep the OR
        // from loosening the conditions on date and state, and the names themselves go in only as
        // parameters.
        for (size_t i = 0; i < users->size(); ++i) {
            std::string name = "u" + std::to_string(i);
            userCondition += (i == 0 ? "AND (h.user_id = :" : " OR h.user_id = :") + name;
            p.Set(name, (*users)[i]);
        }
        userCondition += ") ";
    }
    // The LEFT JOIN keeps rows without a delivery status; their title is NULL. Rows for which no
    // report was asked would vanish from the journal with an inner join.
    return std::string("SELECT h.id, h.date_time, h.receipient, h.user_id, h.sms_count, d.title as delivery_status, "
                       "h.sender_id as sender_id, h.delivered_id as delivered_id") +
           (unsentToo ? ", h.is_sent as is_sent" : "") +
           " FROM HISTORY as h LEFT JOIN DELIVERED_STATUS as d ON h.delivered_id = d.id WHERE " +
           (unsentToo ? "" : "(h.is_sent + 0 = 1) and ") + "(h.date_time >= :FROM) AND (h.date_time < :TO) " +
           userCondition + " ORDER by h.date_time asc;";
}

}  // namespace

// Returns an open dataset for the caller to read, null if it could not be opened. A period without
// rows is not a failure and gives a dataset with no rows.
OpenDatasetPtr FBConnection::GetHistory(TDateTime fromDate, TDateTime toDate, const std::vector<std::string>* users) {
    try {
        Params p;
        const std::string sql = HistoryOfPeriodSql(fromDate, toDate, users, p);
        return OpenSQL(sql, p, TxKind::Default);
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get history. ") + e.what());
        return nullptr;
    }
}

// Hands the sent rows of the period to onRow one by one and, if counts is given, counts the
// messages per user in the same pass. False may come after onRow has already seen some rows, so
// the caller must then discard what it has gathered.
bool FBConnection::forEachHistoryRow(TDateTime fromDate, TDateTime toDate, const std::vector<std::string>* users,
                                     const std::function<void(const fb::Dataset&)>& onRow,
                                     std::map<std::string, MessageCounts>* counts) {
    try {
        Params p;
        // The counts include rows that were not sent, so with counts wanted the query reads those
        // too; they are held back from onRow further down.
        const std::string sql = HistoryOfPeriodSql(fromDate, toDate, users, p, counts != nullptr);
        // The same snapshot as GetHistory's: the rows of one moment, however long the
        // reader takes over them.
        auto tx = PrepareQuery(TxKind::Default);
        fb::Dataset ds;
        if (!counts) {
            DB().QueryEach(*tx, sql, p, ds, [&] { onRow(ds); });
        } else {
            // The counted days end where the read ones do, but may start a day later
            // (see MidnightRange).
            const int64_t firstCountedDay = EngineDay(MidnightRange(fromDate, toDate).first.value).first;
            // With fromDate 45000.5 the query reads from 45000 on but counting starts at 45001, so
            // a row of day 45000 reaches onRow without being counted. This keeps the counts equal
            // to those of messagesCountsByUser for the same bounds. They are gathered apart, and
            // the caller's map is touched only when all rows have been read.
            std::unordered_map<std::string, MessageCounts> byUser;
            // The fields are looked up by name once, at the first row, when the dataset has its
            // columns. Later rows are read through the same handles, which spares a search by name
            // for each row of a long journal.
            std::optional<fb::Field> dateTime, user, status, sent;
            // lastUser and last point into the entry of byUser. An unordered_map does not move its
            // elements when it grows, so both stay valid as long as nothing is erased from the
            // map.
            std::string_view lastUser;
            MessageCounts* last = nullptr;
            std::string spare;
            DB().QueryEach(*tx, sql, p, ds, [&] {
                if (!dateTime) {
                    dateTime.emplace(ds.FieldByName("date_time"));
                    user.emplace(ds.FieldByName("user_id"));
                    status.emplace(ds.FieldByName("delivered_id"));
                    sent.emplace(ds.FieldByName("is_sent"));
                }
                // A day as the engine has it: the whole days of the date-time, toward zero.
                if (!user->IsNull() && std::trunc(dateTime->AsDateTime()) >= static_cast<double>(firstCountedDay)) {
                    const fb::Value& v = user->Raw();
                    const std::string* key = std::get_if<std::string>(&v);
                    // A value that is not held as a string is converted into spare, which lives
                    // outside the lambda, so that key still points to living text below.
                    if (!key) key = &(spare = user->AsString());
                    // Rows of one user often come together: the last one's entry first.
                    if (!last || lastUser != *key) {
                        const auto entry = byUser.try_emplace(*key).first;
                        last = &entry->second;
                        lastUser = entry->first;
                    }
                    // A row without a status counts as outgoing, as it does in the SQL of
                    // messagesCountsByUser, where a comparison with NULL falls to the other
                    // branch.
                    if (!status->IsNull() && status->AsInteger() == 8)
                        ++last->incoming;
                    else
                        ++last->outgoing;
                }
                // An unsent row is here only to be counted; readers of the journal see the same
                // rows with or without counts.
                if (sent->AsInteger() == 1) onRow(ds);
            });
            counts->clear();
            for (auto& [key, c] : byUser) counts->emplace(key, c);
        }
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get history. ") + e.what());
        return false;
    }
}

// The sender's address is looked up and the rows come newest first. Null means failure, while an
// unknown GUID gives an open dataset without rows.
OpenDatasetPtr FBConnection::GetHistoryDataByClientGUID(const std::string& forSmsGUID, const std::string& sender) {
    try {
        return OpenSQL("SELECT * FROM HISTORY where user_id = :user_id AND client_sms_guid = :client_sms_guid "
                       "order by date_time desc;",
                       {{"user_id", GetUserIdByEmail(sender)}, {"client_sms_guid", forSmsGUID}});
    } catch (const std::exception& e) {
        LogError(Format("Cannot GetDataForJournal(%s, %s). %s", forSmsGUID.c_str(), sender.c_str(), e.what()));
        return nullptr;
    }
}

// As the GUID form, but by the client's own number, which is unique at most within one sender; the
// condition on the user is therefore needed.
OpenDatasetPtr FBConnection::GetHistoryDataByClientID(int32_t forSmsId, const std::string& sender) {
    try {
        return OpenSQL("SELECT * FROM HISTORY where user_id = :user_id AND client_sms_id = :client_sms_id "
                       "order by date_time desc;",
                       {{"user_id", GetUserIdByEmail(sender)}, {"client_sms_id", int64_t{forSmsId}}});
    } catch (const std::exception& e) {
        LogError(Format("Cannot GetDataForJournal(%d, %s). %s", forSmsId, sender.c_str(), e.what()));
        return nullptr;
    }
}

// Lists both directions of one conversation, oldest first. The other party's number stands in
// receipient for outgoing rows and in sender_id for incoming ones, and incoming_id tells which
// applies. Unlike GetHistory the bounds are used with their time of day, both included. The casts
// give the pattern a length of its own, as it may be longer than the column.
OpenDatasetPtr FBConnection::GetDiscussionThread(const std::string& SenderEmail, const std::string& recipientPhone,
                                              TDateTime fromDate, TDateTime toDate) {
    try {
        std::string pattern = SuffixPattern(recipientPhone);
        // An empty number matches nothing (not every row of the user).
        return OpenSQL(
            std::string("SELECT * FROM HISTORY WHERE (user_id = :user_id) AND (((incoming_id IS NULL) AND (receipient "
                        "LIKE CAST(:pattern AS VARCHAR(200)) ESCAPE '\\')) OR ((incoming_id IS NOT NULL) AND "
                        "(sender_id LIKE CAST(:pattern AS VARCHAR(200)) ESCAPE '\\'))) AND (date_time BETWEEN "
                        ":from_date AND :to_date)") +
                (pattern.empty() ? " AND (1 = 0)" : "") + " ORDER BY date_time ASC;",
            {{"user_id", GetUserIdByEmail(SenderEmail)},
             {"pattern", pattern},
             {"from_date", fb::Timestamp{fromDate}},
             {"to_date", fb::Timestamp{toDate}}});
    } catch (const std::exception& e) {
        LogError(Format("Cannot GetDiscussionThread(%s, %s). %s", recipientPhone.c_str(), SenderEmail.c_str(),
                        e.what()));
        return nullptr;
    }
}

// Counts one user's messages in one direction. Outgoing has to name NULL explicitly, because NULL
// <> 8 is not true in SQL and rows without a delivery report would be left out. -1 means that the
// count failed, 0 that there are no messages.
int32_t FBConnection::GetMessagesCount(const std::string& email, TDateTime beginDate, TDateTime endDate,
                                       bool isIncoming) {
    try {
        // The row's day as its midnight, compared with date-times: a lower bound later
        // than midnight leaves its own day out.
        fb::Dataset ds = QuerySQL(
            std::string("SELECT COUNT(id) AS C FROM HISTORY WHERE (user_id = :user_id) AND "
                        "(CAST(CAST(date_time AS DATE) AS TIMESTAMP) BETWEEN :begin_date AND :end_date) AND ") +
                (isIncoming ? "(delivered_id = 8);" : "((delivered_id IS NULL) OR (delivered_id <> 8));"),
            {{"user_id", GetUserIdByEmail(email)},
             {"begin_date", fb::Timestamp{beginDate}},
             {"end_date", fb::Timestamp{endDate}}},
            TxKind::ReadOnly);
        if (ds.IsEmpty() || ds.FieldByName("C").IsNull()) return -1;
        return ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesCount:") + e.what());
        return -1;
    }
}

// Gives for all users at once what GetMessagesCount gives for one user and direction, over the
// same days. A user without messages in the period has no entry, so a missing entry reads as zero.
// nullopt is a failed query.
std::optional<std::map<std::string, MessageCounts>> FBConnection::messagesCountsByUser(TDateTime beginDate,
                                                                                     TDateTime endDate) {
    try {
        // For a begin at 45000.5 the rows start at 45001, matching the comparison of midnights in
        // GetMessagesCount, but the bare date_time column can be searched by its index.
        const auto [from, to] = MidnightRange(beginDate, endDate);
        fb::Dataset ds = QuerySQL(
            "SELECT user_id, SUM(IIF(delivered_id = 8, 0, 1)) AS outgoing, "
            "SUM(IIF(delivered_id = 8, 1, 0)) AS incoming FROM HISTORY "
            "WHERE (date_time >= :from_time) AND (date_time < :to_time) GROUP BY user_id;",
            {{"from_time", from}, {"to_time", to}}, TxKind::ReadOnly);
        std::map<std::string, MessageCounts> counts;
        for (ds.First(); !ds.Eof(); ds.Next()) {
            if (ds.FieldByName("user_id").IsNull()) continue;  // no user's row
            MessageCounts& c = counts[ds.FieldByName("user_id").AsString()];
            c.outgoing = ds.FieldByName("outgoing").AsInteger();
            c.incoming = ds.FieldByName("incoming").AsInteger();
        }
        return counts;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesCount:") + e.what());
        return std::nullopt;
    }
}

// The number is tested before the user is looked up: one with nothing left after the plus and
// zeros are cut can have no messages, so the lookup is spared.
int32_t FBConnection::GetMessagesSentToOneNumberPerDay(const std::string& email, const std::string& phoneNumber,
                                                       TDateTime currDate) {
    if (TUtils::PhoneNumberCutFirstPlusAndZeros(phoneNumber).empty()) return 0;
    return GetMessagesSentToOneNumberPerDay(UserId{GetUserIdByEmail(email), email}, phoneNumber, currDate);
}

// A failed count also reads as 0 here, as if nothing had been sent. A caller that limits messages
// by this number and must notice a failure needs messagesSentToOneNumberPerDay.
int32_t FBConnection::GetMessagesSentToOneNumberPerDay(const UserId& user, const std::string& phoneNumber,
                                                       TDateTime currDate) {
    return messagesSentToOneNumberPerDay(user, phoneNumber, currDate).value_or(0);
}

std::optional<int32_t> FBConnection::messagesSentToOneNumberPerDay(const UserId& user, const std::string& phoneNumber,
                                                                   TDateTime currDate) {
    try {
        // Numbers are compared by their ending, so "+49123" and "0049123" count as one. Reversed,
        // "49123" becomes "32194", and "ends with" turns into "begins with", which an index can
        // serve.
        std::string number = TUtils::PhoneNumberCutFirstPlusAndZeros(phoneNumber);
        if (number.empty()) return 0;
        // The time of day is dropped: for 45000.7 the rows from 45000 up to and including 45001
        // exactly are counted.
        TDateTime day = datetime::DateOf(currDate);
        // The index on the owner, the day and the reversed number finds the rows of the
        // day that end with the number (the row's day of the range's end too, for rows
        // stored at midnight exactly); the conditions after it keep the count exact.
        // The owner and the time are compared in forms no other index serves: the index
        // of owners would read every row the user ever sent, the date index every row
        // of the day.
        const std::string key = kHistoryUserDayNumberKey;
        // Writes the beginning of the index key for one day: the owner, the day as text and the
        // reversed number, joined without separators. The parts, their order and their casts have
        // to correspond to kHistoryUserDayNumberKey, otherwise the comparison finds no rows.
        auto prefix = [](const char* dayParam) {
            return std::string("(CAST(:user_id AS VARCHAR(400) CHARACTER SET NONE) || CAST(CAST(:") + dayParam +
                   " AS DATE) AS VARCHAR(10) CHARACTER SET NONE) || CAST(:reversed AS VARCHAR(400) CHARACTER SET "
                   "NONE))";
        };
        // Rows with delivered_id NULL or above 9 count, so an SMS still awaiting its report (10)
        // is included and an incoming one (8) is not. Since the key has no separators and may
        // match more than intended, owner, number and time are tested again.
        fb::Dataset ds = QuerySQL(
            "SELECT COUNT(id) AS C FROM HISTORY WHERE (" + key + " STARTING WITH " + prefix("day_begin") + " OR " +
                key + " STARTING WITH " + prefix("day_end") +
                ") AND (CAST(user_id AS VARCHAR(150) CHARACTER SET NONE) = :user_id) AND (receipient LIKE CAST(:pattern AS VARCHAR(200)) ESCAPE '\\') AND "
                "(date_time + 0 BETWEEN :day_begin AND :day_end) AND ((delivered_id IS NULL) OR (delivered_id > 9));",
            {{"user_id", user.email},
             {"reversed", std::string(number.rbegin(), number.rend())},
             {"pattern", "%" + fb::EscapeLike(number)},
             {"day_begin", fb::Timestamp{day}},
             {"day_end", fb::Timestamp{day + 1}}},
            TxKind::ReadOnly);
        return ds.IsEmpty() ? 0 : ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesSentToOneNumberPerDay:") + e.what());
        return std::nullopt;
    }
}

// Counts the rows of a request that are sent and whose journal is due. 0 means that none is ready,
// -1 that the count failed.
int32_t FBConnection::GetMessagesCountReadyForAutoJournal(const std::string& forSmsGUID, const std::string& sender) {
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT COUNT(id) AS C FROM HISTORY WHERE (user_id = :user_id) AND (is_sent = 1) AND (auto_journal = 2) "
            "AND (client_sms_guid = :guid);",
            {{"user_id", GetUserIdByEmail(sender)}, {"guid", forSmsGUID}}, TxKind::ReadOnly);
        if (ds.IsEmpty() || ds.FieldByName("C").IsNull()) return -1;
        return ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesCountReadyForAutoJournal:") + e.what());
        return -1;
    }
}

// The same count by the client's number. The type of the first argument alone chooses between the
// two forms.
int32_t FBConnection::GetMessagesCountReadyForAutoJournal(int32_t forSmsId, const std::string& sender) {
    try {
        fb::Dataset ds = QuerySQL(
            "SELECT COUNT(id) AS C FROM HISTORY WHERE (user_id = :user_id) AND (is_sent = 1) AND (auto_journal = 2) "
            "AND (client_sms_id = :client_id);",
            {{"user_id", GetUserIdByEmail(sender)}, {"client_id", int64_t{forSmsId}}}, TxKind::ReadOnly);
        if (ds.IsEmpty() || ds.FieldByName("C").IsNull()) return -1;
        return ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesCountReadyForAutoJournal:") + e.what());
        return -1;
    }
}

// Also counts rows with auto_journal 1, which are not yet sent. For a request to three recipients
// of whom two have been served, this gives 3 and GetMessagesCountReadyForAutoJournal gives 2; once
// both are equal, no row of the request is still waiting. -1 is a failure and must not be compared
// as a count.
int32_t FBConnection::GetMessagesCountAwaitingAutoJournal(const JournalledSms& request, const std::string& sender) {
    try {
        Params p;
        p.Set("user_id", GetUserIdByEmail(sender));
        std::string sql = "SELECT COUNT(id) AS C FROM HISTORY WHERE (user_id = :user_id) AND (auto_journal IN (1, 2)) AND ";
        if (!request.guid.empty()) {
            p.Set("guid", request.guid);
            sql += "(client_sms_guid = :guid);";
        } else {
            p.Set("client_id", int64_t{request.clientId});
            sql += "(client_sms_id = :client_id);";
        }
        fb::Dataset ds = QuerySQL(sql, p, TxKind::ReadOnly);
        if (ds.IsEmpty() || ds.FieldByName("C").IsNull()) return -1;
        return ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetMessagesCountAwaitingAutoJournal:") + e.what());
        return -1;
    }
}

// Returns the ids in ascending order as a text such as "12,15,18". It is empty when there is
// nothing to ask for and also after a failure. A maxAgeDays of 0 or less is taken as one day, so
// the bound cannot lie in the future. The join gives access to date_time and drops ids without a
// journal row.
std::string FBConnection::GetSmsIdsForDeliveryReportFromGateway(int32_t maxAgeDays) {
    try {
        // Only rows sent within the bound: the list must not grow with every
        // report that goes missing. Older rows keep their status.
        fb::Dataset ds = QuerySQL(
            "SELECT p.id FROM GET_SMS_FOR_DELIVERY('10') p JOIN HISTORY h ON h.id = p.id "
            "WHERE h.date_time >= :since ORDER BY p.id ASC;",
            {{"since", fb::Timestamp{datetime::IncDay(datetime::Now(), -std::max(maxAgeDays, 1))}}});
        std::vector<std::string> ids;
        for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("id").AsString());
        return text::Join(ids, ",");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetSmsIdForDeliveryReport:") + e.what());
        return "";
    }
}

// Lists the SMS whose delivery report has been awaited for longer than the given hours. 0 or less
// gives null without asking the database, the same result as a failure. A row leaves the list when
// its status changes from 10 or when OweStatusExpiredMail marks it.
OpenDatasetPtr FBConnection::GetSmsesWithExpiredStatuses(int32_t expirationHours) {
    if (expirationHours <= 0) return nullptr;
    try {
        // Date-times count in days, so 6 hours are 0.25. The divisor must stay a floating-point
        // number: with whole numbers 6 / 24 would be 0 and every awaited report would count as
        // expired.
        TDateTime expired = datetime::Now() - expirationHours / 24.0;
        return OpenSQL(Format("SELECT * FROM HISTORY WHERE (is_sent = %s) AND (DELIVERED_ID = 10) AND "
                              "(date_time < :DateExpired) AND (status_expired_email_sent = 0);",
                              "1"),
                       {{"DateExpired", fb::Timestamp{expired}}});
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get GetSmsIDsWithExpiredStatuses:") + e.what());
        return nullptr;
    }
}

// Lists the incoming rows not yet forwarded, in the order they were stored. An SMS stored for
// several users appears once per user; storeIncomingSMS with retry takes up all its rows at the
// first and answers forwardedBefore for the others.
OpenDatasetPtr FBConnection::GetIncomingNotSentSMSList() {
    try {
        return OpenSQL("SELECT * FROM HISTORY WHERE (not(incoming_id is null)) and (is_sent = 0) order by id asc;");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetIncomingNotSentSMSList: ") + e.what());
        return nullptr;
    }
}

}  // namespace talvo
