#pragma once
// The connection of the SMS server and the console: the shared connection with the
// queries of the journal, the users and limits, the queues and the modem tables.
//
// A query that returns rows hands over a data set with its still-open transaction;
// the caller gives it back to CloseAndReleaseDataset. Every failure is one line to
// LogError and the operation's neutral result; nothing is raised. Every write joins
// the write unit open on the calling thread, as TDBRootConnection's rules say; the
// operations that commit on their own whatever is open say so.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/DBRootConnection.h"
#include "messages/Sms.h"

namespace talvo {

using OpenDatasetPtr = std::unique_ptr<fb::OpenDataset>;
using IntPair = std::pair<int32_t, int32_t>;

// One USERS row as the console's user grid shows and edits it.
struct UserRecord {
    std::string email;
    std::string name;
    std::optional<int32_t> limits_for_period;
    std::optional<int32_t> limits_left;
    std::optional<int32_t> period;
    TDateTime period_begin = 0;  // 0 when NULL
    std::string sender_id;
    std::string default_template;
    std::string default_incoming_template;
    std::string short_name;
    std::string send_with;
    std::optional<int32_t> limit_send_to_one_number;
};

// The users the console's grid shows: a snapshot ordered by name, then e-mail, taken
// with the filter in force. Changes go through FBConnection and commit at once.
class UsersTable {
public:
    const std::vector<UserRecord>& Rows() const { return rows_; }
    size_t RecordCount() const { return rows_.size(); }
    bool IsEmpty() const { return rows_.empty(); }
    const std::string& Filter() const { return filter_; }
    bool Active() const { return active_; }
    // The row of an e-mail (exact), or nullptr.
    const UserRecord* Find(const std::string& email) const;

private:
    friend class FBConnection;
    std::vector<UserRecord> rows_;
    std::string filter_;
    bool active_ = false;
};

// A user the console adds, with the numbers that route incoming SMS to the user.
struct NewUser {
    std::string email;
    std::string name;
    int32_t limits = -1;  // SMS per period, also the first allowance; -1 unlimited
    int32_t days = 0;     // period in days
    std::string sender_id;
    std::string short_name;
    std::string default_template;
    std::string default_incoming_template;
    std::string send_with;
    int32_t limit_per_phone = 0;  // SMS per day to one number; 0 unlimited
    std::vector<std::string> receiverIDs;
    std::vector<std::string> incomingSenderIDs;
};

// A user's edit from the user dialog: `email` is the new address (written only when it
// differs ignoring case), empty fields are stored as NULL; limits_left and the period
// follow the rules of editUser, applied by the database to the row as it is then.
using UserEdit = NewUser;

enum class UserWriteResult {
    Done,
    Exists,     // another user has that e-mail (any case); nothing written
    Missing,    // no such user; nothing written
    Unlimited,  // limits: the user is unlimited; nothing written
    Failed,     // the database refused (logged); nothing written
};

// One client SMS of a sender, by its GUID or (without one) its client id.
struct JournalledSms {
    std::string guid;
    int32_t clientId = 0;
};

// A reply still owed for a journal row, stored with what made it owed so that a
// crash before it is queued does not lose it: the hand-over's or the expiry's
// status reply (deliveryStatus 0, pending_replies), the reply to a delivery report
// of that status (pending_delivery_replies), or the mail about a delivery status
// that never came (statusExpiredMail, pending_status_expired_mails). historyId 0: none.
struct OwedReply {
    int32_t historyId = 0;
    int32_t deliveryStatus = 0;
    bool statusExpiredMail = false;
    bool operator==(const OwedReply&) const = default;
};

// What a change of a queued row did: done, nothing (the row was no longer queued:
// sent, deleted, held or rescheduled meanwhile), or failed (logged).
enum class RowChange { done, notQueued, failed };

// Where a reply went: nowhere (logged), into the write unit open on this thread (it
// commits with the unit; a failed insert was undone alone, the unit goes on), or
// into a commit of its own. False only when not queued.
enum ReplyQueued { replyNotQueued = 0, replyInWriteUnit, replyCommitted };

// A reply mail queued in the commit of another write.
struct QueuedMail {
    std::string text, to, subject, fromTitle, replyType;
    bool isHtml = false;
    TDateTime keepTo = 0;
};

enum class IncomingStoreResult { stored, forwardedBefore, failed };

// What a queued reply settles in the commit that queues it, so that a failure
// between the two cannot queue it again.
struct SettledByReply {
    std::string sender;                     // whose rows `journalled` are
    std::vector<JournalledSms> journalled;  // marked as journalled
    OwedReply owed;                         // the owed reply this is
};

// A user's key as USERS.email holds it, which is what HISTORY.user_id stores. A caller
// that has it passes it on instead of the e-mail, saving the lookup by e-mail.
struct UserId {
    UserId() = default;
    explicit UserId(std::string key, std::string sender = {}) : email(std::move(key)), address(std::move(sender)) {}

    std::string email;    // empty: no such user
    std::string address;  // the sender as the caller named it, for the error lines
};

// A user's journal rows of a period, as GetMessagesCount counts them.
struct MessageCounts {
    int32_t outgoing = 0;  // delivered_id NULL or not 8
    int32_t incoming = 0;  // delivered_id 8
};

class FBConnection : public TDBRootConnection {
public:
    explicit FBConnection(const std::string& applicationPath);
    ~FBConnection() override;

    // Writes the line to the program log at level error.
    void LogError(const std::string& text) override;
    void Disconnect() override;

    // ------------------------------------------------------------ journal: storing
    int32_t SaveHistory(const std::string& fromUser, const std::string& receipents, const std::string& text,
                        bool isSent, TDateTime SendDate, TDateTime saveToDate, bool withDeliveryReport,
                        const std::string& recipientName, const std::string& mailSubject, int32_t smsClientId,
                        const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount, int32_t smsCount,
                        const std::string& senderID, int32_t suppressResponse, int32_t StatusExpiredEmailSent,
                        bool OnHold);
    int32_t SaveHistory(const std::string& fromUser, const std::vector<TBulkSmsRecipient>& recipients,
                        const std::string& text, bool isSent, TDateTime SendDate, TDateTime saveToDate,
                        bool withDeliveryReport, const std::string& mailSubject, int32_t smsClientId,
                        const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount, int32_t smsCount,
                        const std::string& senderID, int32_t suppressResponse, int32_t StatusExpiredEmailSent,
                        bool OnHold);
    // The same two forms for a user whose key the caller already has; an empty key
    // stores nothing (the foreign key refuses it) and logs with the key.
    int32_t SaveHistory(const UserId& user, const std::string& receipents, const std::string& text, bool isSent,
                        TDateTime SendDate, TDateTime saveToDate, bool withDeliveryReport,
                        const std::string& recipientName, const std::string& mailSubject, int32_t smsClientId,
                        const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount, int32_t smsCount,
                        const std::string& senderID, int32_t suppressResponse, int32_t StatusExpiredEmailSent,
                        bool OnHold);
    int32_t SaveHistory(const UserId& user, const std::vector<TBulkSmsRecipient>& recipients,
                        const std::string& text, bool isSent, TDateTime SendDate, TDateTime saveToDate,
                        bool withDeliveryReport, const std::string& mailSubject, int32_t smsClientId,
                        const std::string& smsClientGUID, bool autoJournal, int32_t mailsCount, int32_t smsCount,
                        const std::string& senderID, int32_t suppressResponse, int32_t StatusExpiredEmailSent,
                        bool OnHold);
    // The key of the request mail being handled (empty: none): the rows SaveHistory
    // stores meanwhile carry it (unless onRows is false: the key is then kept only in
    // the handled mails, which forget it after kHandledMailDays days), and a bulk
    // SMS's rows go in one transaction. The mail's replies go into its write unit like its rows.
    // contentKey: a second mark the handled mail is remembered by (a mail without a
    // Message-ID is also known by its content once it has left its place), or the
    // only one (such a mail whose place the mailbox does not tell).
    void SetRequestMailKey(const std::string& key, bool onRows = true, const std::string& contentKey = {}) {
        fRequestMailKey = key;
        fRequestMailKeyOnRows = onRows;
        fRequestContentKey = contentKey;
    }
    const std::string& RequestMailKey() const { return fRequestMailKey; }
    // Remembers the mail of the current key as handled (as RememberHandledMail). In a
    // request's write unit (BeginWriteUnit) the mark joins it and the unit, with the
    // rows and replies of the request, is committed; when that fails the whole unit is
    // rolled back. False (after logging) when no mark was written.
    bool CommitHandledMail();
    // Whether the mail of this key was handled already: journal rows carry the key, or
    // it was remembered. Nothing (after logging) when it cannot be told.
    std::optional<bool> IsMailHandled(const std::string& mailKey);
    // Remembers a handled mail for kHandledMailDays days; false (after logging) on failure.
    bool RememberHandledMail(const std::string& mailKey);
    static constexpr int kHandledMailDays = 14;

    bool SaveIncomingSMS(const std::vector<std::string>& userEmails, int32_t id, TDateTime gatewayTime,
                         const std::string& smsText, const std::string& sender_number,
                         const std::string& receiver_number, int32_t count);

    // ------------------------------------------------------------ journal: changing
    void SetSendSMS(int32_t withId, int32_t isSent);
    // Closes a row the gateway or a modem took, whole or not at all: sent, its
    // delivery status (unless 0), its part count (when above 0), ready for its
    // request's automatic journal, its status reply owed (owesReply) and chargedUser's
    // limit lowered by chargedParts (when limited). With modemRow, the SMS is queued
    // for the modem driver in the same write (unless a modem row of that journal row
    // exists already) and the row shows the modem's number as its sender id, so a kill
    // or a failed close never leaves it queued for a second hand-over. A row no longer
    // unsent (a modem's: no longer queued, not held, due) is left as it is: notQueued.
    RowChange CloseHandedOverRow(int32_t withId, int32_t deliveryStatus, int32_t smsCount, bool owesReply,
                                 const std::string& chargedUser, int32_t chargedParts,
                                 const ModemQueueRow* modemRow = nullptr);
    // The rows whose status reply is owed, oldest first; empty (after logging) on failure.
    std::vector<int32_t> GetPendingReplies();
    // The rows whose delivery report's reply is owed (id, status), oldest first;
    // empty (after logging) on failure.
    std::vector<IntPair> GetPendingDeliveryReplies();
    // In a write unit open on this thread the removal joins it.
    bool RemovePendingReply(const OwedReply& owed);
    bool SetSmsCount(int32_t forHistoryId, int32_t smsCount);
    bool UpdateHistorySenderID(int32_t smsID, const std::string& senderID);
    // With owesReply, the reply to the status is owed (OwedReply{withId, statusId})
    // in the same commit.
    std::string SetDeliveryStatusForMessage(int32_t withId, int32_t statusId, bool owesReply = false);
    bool MarkMessageAsReadyForAutoJournal(int32_t messageId);
    bool MarkAutoJournalAsSent(const std::string& clientSMSGuid, int32_t clientSMSId, const std::string& sender);
    bool SetExpiredStatusEmailSent(int32_t smsID);  // true when a row changed
    // SetExpiredStatusEmailSent for a row still due its mail, with that mail owed
    // (OwedReply{smsID, 0, true}, naming `hours`) in the same commit. True when owed.
    bool OweStatusExpiredMail(int32_t smsID, int32_t hours);
    // The owed mails about lost delivery statuses (id, hours), oldest first; nothing
    // (after logging) when they cannot be read.
    std::optional<std::vector<IntPair>> GetPendingStatusExpiredMails();
    void SetIncomingSMSSent(int32_t IncomingId, int32_t isSent);
    void RemoveSmsFromHistory(int32_t withId);
    void ClearHistory(const std::string& forUserEmail, TDateTime fromDate, TDateTime toDate);

    // ------------------------------------------------------------ journal: reading
    // The current row as an SMS, text and subject deciphered. Raises on failure.
    std::unique_ptr<TSms> FillSMS(const fb::Dataset& ds);
    std::unique_ptr<TSms> GetSMSByID(int32_t smsID);  // nullptr when missing or on failure
    // The same read for the callers that decide by it: nothing (after logging) when the
    // row could not be read; nullptr when there is no such row, or it cannot be
    // deciphered (logged).
    std::optional<std::unique_ptr<TSms>> smsById(int32_t smsID);
    // A column of one row: its value, Null when NULL or on failure. Only journal
    // columns can be asked for.
    fb::Value GetHistoryParameter(int32_t forSmsId, const std::string& parameter);
    OpenDatasetPtr GetHistory(const std::string& forUserEmail, TDateTime fromDate, TDateTime toDate);
    OpenDatasetPtr GetHistory(TDateTime fromDate, TDateTime toDate, const std::vector<std::string>* users);
    // The rows of that GetHistory handed to onRow one at a time, as the current and
    // only row of the data set, none kept. False, logged, when they cannot be read,
    // also after some rows were handed over. What onRow raises is logged the same way.
    // With counts, the same read also gives messagesCountsByUser(fromDate, toDate) of
    // the users (of every user without a list), rather than a second pass.
    bool forEachHistoryRow(TDateTime fromDate, TDateTime toDate, const std::vector<std::string>* users,
                           const std::function<void(const fb::Dataset&)>& onRow,
                           std::map<std::string, MessageCounts>* counts = nullptr);
    OpenDatasetPtr GetHistoryDataByClientGUID(const std::string& forSmsGUID, const std::string& sender);
    OpenDatasetPtr GetHistoryDataByClientID(int32_t forSmsId, const std::string& sender);
    OpenDatasetPtr GetDiscussionThread(const std::string& SenderEmail, const std::string& recipientPhone,
                                    TDateTime fromDate, TDateTime toDate);
    int32_t GetMessagesCount(const std::string& email, TDateTime beginDate, TDateTime endDate, bool isIncoming);
    // GetMessagesCount of every user at once, by the user's key as USERS.email holds
    // it; a user without rows in the period is missing. Nothing when it cannot be read.
    std::optional<std::map<std::string, MessageCounts>> messagesCountsByUser(TDateTime beginDate, TDateTime endDate);
    int32_t GetMessagesSentToOneNumberPerDay(const std::string& email, const std::string& phoneNumber,
                                             TDateTime currDate);
    int32_t GetMessagesSentToOneNumberPerDay(const UserId& user, const std::string& phoneNumber, TDateTime currDate);
    // The same count for the limit check that decides by it: nothing (after logging)
    // when it failed, so a failure never reads as "none sent".
    std::optional<int32_t> messagesSentToOneNumberPerDay(const UserId& user, const std::string& phoneNumber,
                                                         TDateTime currDate);
    int32_t GetMessagesCountReadyForAutoJournal(const std::string& forSmsGUID, const std::string& sender);
    int32_t GetMessagesCountReadyForAutoJournal(int32_t forSmsId, const std::string& sender);
    // The sender's rows of the request (by its GUID when it has one, else by its
    // client id) that still wait for their automatic journal, sent or not; -1
    // (after logging) when the count failed.
    int32_t GetMessagesCountAwaitingAutoJournal(const JournalledSms& request, const std::string& sender);
    // The rows sent within the last maxAgeDays days (at least 1) that wait for the
    // gateway's report, joined by ",".
    static constexpr int32_t kDeliveryReportDays = 7;
    std::string GetSmsIdsForDeliveryReportFromGateway(int32_t maxAgeDays = kDeliveryReportDays);
    OpenDatasetPtr GetSmsesWithExpiredStatuses(int32_t expirationHours);
    OpenDatasetPtr GetIncomingNotSentSMSList();

    // ------------------------------------------------------------ journal: incoming SMS by identity
    // An incoming SMS is known by its incoming id, sender number and date: gateway
    // ids and modem_smses ids share the incoming_id column.
    // Whether rows of the SMS are stored; nothing when that cannot be read.
    std::optional<bool> isIncomingSMSStored(const TIncomingSMSInfo& sms);
    // Stores the SMS (text already enciphered), one row per address (NULL user for
    // an empty one) with is_sent `forwarded`, and queues its mails, in one commit: a
    // kill or a failure in between leaves neither, so the SMS is taken up again
    // whole. With `retry`, the SMS's rows still unsent are replaced; when none is
    // left (it was forwarded meanwhile) nothing is written.
    IncomingStoreResult storeIncomingSMS(const std::vector<std::string>& userEmails, const TIncomingSMSInfo& sms,
                                         const std::string& cipherText, bool forwarded,
                                         const std::vector<QueuedMail>& mails, bool retry);
    // A column of one row (Null when NULL or no such row); nothing when it cannot
    // be read.
    std::optional<fb::Value> historyParameter(int32_t forSmsId, const std::string& parameter);

    // What a row was when something about it was kept outside the database
    // (relaygate's pending closes): a digest of columns that no close changes, so
    // that another row under the same id (a database restored from a backup, its
    // generators wound back) is told from it. A journal row by its sender, number and
    // enciphered text (whose random nonce no other row shares), from the current row
    // of a "SELECT *" of HISTORY; a reply by its address, subject, time and text.
    static std::string HistoryRowMark(const fb::Dataset& row);
    static std::string ResponseRowMark(const fb::Dataset& row);
    // A journal row's sender and mark (not `exists` when there is no such row);
    // nothing (after logging) when it cannot be read.
    struct HistoryRowIdentity {
        bool exists = false;
        std::string user, mark;
    };
    std::optional<HistoryRowIdentity> historyRowIdentity(int32_t id);

    // ------------------------------------------------------------ users and limits
    std::string GetUserIdByEmail(const std::string& email);
    int64_t GetLimmits(const std::string& forUserEmail);
    // The same read, also giving the user's key (empty when there is no such user or
    // the read failed).
    int64_t GetLimmits(const std::string& forUserEmail, UserId& user);
    // The same read for callers that decide a request by it: nothing (after logging)
    // when it failed, so a failure never reads as "no such user" (-2).
    std::optional<int64_t> limitsLeft(const std::string& forUserEmail, UserId& user);
    TDateTime GetUntilDateLimits(const std::string& forUser);
    std::string GetUserSenderId(const std::string& forUserEmail);
    std::string GetUserDefaultDeliveryTemplate(const std::string& userEmail);
    std::string GetUserDefaultIncomingTemplate(const std::string& userEmail);
    std::string GetModemAssociatedWithUser(const std::string& userEmail);
    // The same read for the routing that decides by it: nothing (after logging) when
    // it failed, so a failure never reads as "no modem".
    std::optional<std::string> modemAssociatedWithUser(const std::string& userEmail);
    int32_t GetUserSmsLimitPerNumberPerDay(const std::string& email);
    // Failing forms of the two reads above for the steps that decide by them:
    // nothing (after logging) when the read failed.
    std::optional<int32_t> limitPerNumberPerDay(const std::string& email);
    std::optional<std::string> userSenderId(const std::string& forUserEmail);
    bool AddLimmits(int64_t numberOfLimmits, const std::string& forUserEmail);
    void RestoreUsersLimitsForNextPeriod();
    int32_t UsersCount();
    OpenDatasetPtr GetUsersForExport();

    // The console's user grid.
    UsersTable& GetWhiteList();
    void FilterUsers(const std::string& filter);
    // Writes the grid's edit of one user (found by the e-mail it had) at once.
    bool UpdateUser(const std::string& originalEmail, const UserRecord& user);
    // Deletes a user with its id lists in one transaction; a user that journal rows
    // still refer to stays, lists included.
    bool DeleteUser(const std::string& email);

    // Adds the user and then its id lists, in one transaction; a user whose e-mail
    // exists in any case is refused, and its lists stay as they are.
    UserWriteResult addUserWithIds(const NewUser& user);
    // Writes the dialog's edit of the user stored under originalEmail (exact) and
    // replaces its id lists, in one transaction. Unlimited (-1) sets limits_left -1;
    // otherwise a changed period starts now (periodBegin) and a user that was
    // unlimited gets the full allowance, while limits_left is kept as the server
    // left it. The lists move with a changed e-mail; none stay on the old one.
    UserWriteResult editUser(const std::string& originalEmail, const UserEdit& edit, TDateTime periodBegin);
    // Adds n to a limited user's limits_left in one statement, so that SMS the server
    // charges meanwhile still count.
    UserWriteResult addLimitsToUser(const std::string& email, int64_t n);

    std::vector<std::string> GetReceiverIDsByEmail(const std::string& email);
    // The id lists, or nothing (after logging) when they cannot be read, so that a
    // caller tells "no ids" from "not read".
    std::optional<std::vector<std::string>> receiverIDsByEmail(const std::string& email);
    std::optional<std::vector<std::string>> incomingSenderIDsByEmail(const std::string& email);
    bool SaveReceiverIDsForEmail(const std::string& email, const std::vector<std::string>& receiverIDs);
    std::vector<std::string> GetIncomingSenderIDsByEmail(const std::string& email);
    bool SaveIncomingSenderIDsForEmail(const std::string& email, const std::vector<std::string>& senderIDs);
    std::vector<std::string> GetEmailsByReceiverID(const std::string& receiverID);
    std::vector<std::string> GetEmailsByIncomingSenderID(const std::string& senderID);
    std::vector<std::string> GetEmailsByShortName(const std::string& shortName);

    // ------------------------------------------------------------ send queue
    OpenDatasetPtr GetSmsQueueForOperate();
    // Whether the row is still one GetSmsQueueForOperate returns (another program may
    // have deleted, held or rescheduled it); nothing (after logging) when it cannot be
    // told.
    std::optional<bool> stillQueued(int32_t smsID);
    // Deletes the row if it is still queued.
    RowChange removeQueuedSms(int32_t smsID);
    int32_t QueueCount();
    void ClearSmsQueue();
    std::vector<int32_t> GetExpiredSmsIDsFromQueue();
    // Closes a still queued row as expired (status 9, ready for its request's
    // journal), with its status reply owed in the same commit when its sender wants
    // one. True when the row was closed here.
    bool RemoveOldSmsFromQueue(int32_t smsID);

    // ------------------------------------------------------------ scheduled SMS
    OpenDatasetPtr GetScheduledSMsesByPeriod(const std::string& SenderEmail, TDateTime fromDate, TDateTime toDate);
    void ClearScheduledSMsesByPeriod(const std::string& SenderEmail, TDateTime fromDate, TDateTime toDate);
    bool ChangeScheduledSmsState(const std::string& senderEmail, const std::string& guid, int32_t smsState);
    bool ChangeScheduledSmsState(int32_t smsID, int32_t smsState);
    bool ChangeSendDate(const std::string& senderEmail, const std::string& guid, TDateTime sendDate,
                        TDateTime removeInDate);
    bool RemoveSmsByGUID(const std::string& senderEmail, const std::string& guid);

    // ------------------------------------------------------------ reply mails
    // Queues a reply in the write unit open on this thread, else in a commit of its
    // own (the result says which). With `settles`, that owed reply is removed in the
    // same write, together or not at all.
    ReplyQueued PutToResponseQueue(const std::string& mailText, const std::string& toRecipient,
                                   const std::string& subject, const std::string& fromSender,
                                   const std::string& smsType, bool inHtmlFormat, TDateTime keepToDateTime,
                                   const OwedReply& settles = {});
    // An automatic journal's HTML mail (no sender title), queued in a commit of its
    // own whatever is open (OwnCommits), with its rows marked as journalled
    // (MarkAutoJournalAsSent for each of `journalled`): a failure between the two
    // would send it again.
    ReplyQueued PutAutoJournalToResponseQueue(const std::string& mailText, const std::string& toRecipient,
                                              const std::string& subject, const std::string& smsType,
                                              TDateTime keepToDateTime, const std::string& sender,
                                              const std::vector<JournalledSms>& journalled);
    OpenDatasetPtr GetResponseQueue();
    int32_t ResponseQueueCount();
    void RemoveOldResponsesFromQueue();
    bool RemoveResponseFromQueue(int32_t responseID);  // false (after logging) on failure

    // ------------------------------------------------------------ modem tables
    std::vector<TIncomingSMSInfo> GetIncomingModemSMSList();
    bool SetProcessedIncomingModemSMSList(const std::vector<int32_t>& idList);
    std::vector<IntPair> GetSmsIdsForDeliveryReportFromModem();
    std::vector<IntPair> GetModemSMSStatusesForSMSID(int32_t smsID);
    OpenDatasetPtr GetModemStatuses(bool showLastChecks);

    // ------------------------------------------------------------ panel messages
    OpenDatasetPtr GetMessagesFromLog();
    bool RemoveMessage(int32_t messageId);

    // Commits and frees a data set of this class; nothing for nullptr; never fails.
    void CloseAndReleaseDataset(OpenDatasetPtr& ds);

protected:
    // The pass phrase under which the journal's text and subject are enciphered.
    std::string PassPhrase() const;
    // The condition of a row in the send queue (GetSmsQueueForOperate).
    static const char* const kSendQueueCondition;

private:
    void LoadUsers();
    // Inserts one response_queue row in tx; the rows inserted.
    int64_t InsertResponse(fb::Transaction& tx, const QueuedMail& mail);
    // One reply mail queued, with what it settles in the same write.
    ReplyQueued QueueResponse(const QueuedMail& reply, const SettledByReply& settled);
    // The mail key the rows stored now carry.
    const std::string& RowsMailKey() const {
        static const std::string kNone;
        return fRequestMailKeyOnRows ? fRequestMailKey : kNone;
    }
    // The handled mark of mailKey written in tx, and the old marks forgotten once an hour.
    void RememberHandledMailIn(fb::Transaction& tx, const std::string& mailKey);
    // MarkAutoJournalAsSent's statement and its parameters.
    std::string MarkAutoJournalSql(const JournalledSms& sms, const std::string& sender, fb::Params& params);
    // The statement that removes an owed reply, and its parameters.
    static std::string SettleOwedReplySql(const OwedReply& owed, fb::Params& params);
    UsersTable fUsersTable;
    std::string fRequestMailKey;
    bool fRequestMailKeyOnRows = true;
    std::string fRequestContentKey;
    // When the marks older than kHandledMailDays are next forgotten.
    TDateTime fHandledMailsPurgeDue = 0;
};

// Hands a data set of the connection back to it (commit and free) on every way out.
class ReleasedDataset {
public:
    ReleasedDataset(FBConnection& db, OpenDatasetPtr ds) : db_(db), ds_(std::move(ds)) {}
    ~ReleasedDataset() { db_.CloseAndReleaseDataset(ds_); }
    ReleasedDataset(const ReleasedDataset&) = delete;
    ReleasedDataset& operator=(const ReleasedDataset&) = delete;

    fb::OpenDataset* get() const { return ds_.get(); }
    fb::OpenDataset* operator->() const { return ds_.get(); }
    explicit operator bool() const { return ds_ != nullptr; }

private:
    FBConnection& db_;
    OpenDatasetPtr ds_;
};

}  // namespace talvo
