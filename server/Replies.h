#pragma once
// Every answer of the server to a user is a mail that first goes into table
// response_queue and is sent from there by a later read-mail tick while the mail
// provider is connected: status replies rendered from the user's delivery
// template, the automatic journal, the limits footer, HTML replies as an
// attachment, and the mails for SMS whose delivery status never came.
//
// Main thread, inside the ticks. Only the provider's send holds the e-mail lock.
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "data/FBConnection.h"
#include "messages/Templates.h"

namespace talvo {

class PendingCloses;
class ServerHost;
class TSms;
class TSmsJournalRequset;

// The journal request of the query step; the automatic journal runs it.
class JournalRequests {
public:
    virtual ~JournalRequests() = default;
    virtual void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request,
                                       bool automatic) = 0;
};

// The reply type of an answer to a query or a command.
inline constexpr const char* kReplyTypeOk = "TalvoSMSOK";

// One status reply for one SMS: the five template parameters and where it goes.
struct StatusReply {
    std::string phone;       // tpPhone
    std::string name;        // tpName
    std::string text;        // tpText
    std::string guid;        // tpGUID
    TSmsStatusType status = tpUnknown;
    std::string subject;     // the whole subject, prefix included
    std::string fromTitle;   // the reply sender title shown to the user
    std::string replyType;   // "TalvoSMSOK", "TalvoSMSERR", "TalvoSMSINC"
    OwedReply settles;       // the owed reply this is, if any
};

class Replies {
public:
    // pending: where the replies sent whose removal failed are kept across a
    // restart (none: in memory only); those it holds are removed, not sent again.
    explicit Replies(ServerHost& host, PendingCloses* pending = nullptr);
    virtual ~Replies() = default;

    // The query step that answers the automatic journal; without one the
    // automatic journal is not sent (the status reply is not sent either).
    void SetJournalRequests(JournalRequests* journal) { journal_ = journal; }

    // The user's own template of the kind when the provider holds one of that
    // name, else the provider's default of the kind.
    TemplatePtr GetDefaultDeliveryTemplate(const std::string& user);
    TemplatePtr GetDefaultIncomingTemplate(const std::string& user);

    // The user's delivery template rendered with the reply's parameters.
    std::string RenderStatusReply(const std::string& user, const StatusReply& reply);
    // Renders and queues one status reply to the user as plain text; the result
    // of PutToResponseQueue. Virtual: the steps' tests record the replies.
    virtual bool QueueStatusReply(const std::string& user, const StatusReply& reply);

    // A status reply for a queued SMS ("%s: %s" with the prefix and its subject,
    // its FromTitleInEmail), or the automatic journal when the SMS asks for it. With
    // `settles`, the status reply removes that owed reply in the write that queues
    // it. Returns the owed reply so settled: `settles` when a status reply carrying it
    // was queued, none (historyId 0) otherwise. Virtual: the steps' tests record the
    // replies.
    virtual OwedReply SendJournalToUser(const std::string& user, const TSms& sms, TSmsStatusType status,
                                        const std::string& replyType, const std::string& subjectPrefix,
                                        const OwedReply& settles = {});
    // The automatic journal of the user's request once every row of it that still
    // exists is sent and ready, at most `mailCount` of them.
    void SendAutoJournalWhenDue(const std::string& user, const JournalledSms& request, int32_t mailCount);
    // SendJournalToUser for an owed reply, and the debt settled also where no status
    // reply went (the automatic journal, an invalid address).
    void SendOwedReply(const std::string& user, const TSms& sms, TSmsStatusType status,
                       const std::string& replyType, const std::string& subjectPrefix, const OwedReply& owed);

    // For the answer of a request mail that could not be queued: raises
    // EDatabaseUnavailable when the database is gone, so that the mail waits for it
    // instead of being handled without its answer.
    void RaiseWhenDatabaseGone(const std::string& to);
    // Queues a reply; false for an invalid address or a failed insert. With
    // `settles`, as FBConnection::PutToResponseQueue.
    virtual bool PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                                    const std::string& fromTitle, const std::string& replyType, bool isHtml,
                                    const OwedReply& settles = {});
    // An automatic journal's HTML mail to the sender `to`, queued in one commit with
    // its rows marked as journalled, so that a failure between the two cannot send it
    // again; false as PutToResponseQueue. Virtual: the steps' tests record it.
    virtual bool QueueAutoJournal(const std::string& html, const std::string& to, const std::string& subject,
                                  const std::string& replyType, const std::vector<JournalledSms>& journalled);
    // The keep_to of a reply queued now.
    TDateTime KeepTo();
    // The lines of a reply queued, or one that could not be.
    void LogQueued(const std::string& to, bool queued);
    // Sends one reply through the mail provider, with the limits footer or the
    // HTML attachment ("Text.htm", written to a private file removed after the
    // send); true only when the provider took it. Raises EDatabaseUnavailable, before
    // sending, when the recipient's limits cannot be read.
    bool SendMessage(const std::string& text, const std::string& to, const std::string& subject,
                     const std::string& fromTitle, const std::string& replyType, bool isHtml);
    // Sends the queued replies in id order; a reply the provider does not take
    // stays for a later tick until its keep_to passes; one whose removal failed is
    // not sent again. Nothing while the mail provider is not connected; the pass
    // ends when the database is gone.
    void OperateResponseQueue();
    // Queues one mail for each sent SMS whose delivery status did not come within
    // sms_status_expiration_period hours. Nothing while the mail provider is not
    // connected.
    void OperateExpiredStatuses();

private:
    // The status-expired mails owed from before (a failed queue, a crash).
    void SendOwedStatusExpiredMails();
    // Queues the status-expired mail of row `id`, settling its debt in the same commit.
    void QueueStatusExpiredMail(int32_t id, const TSms& sms, int32_t hours);
    // A failed send reported once until a send succeeds again: while the mail
    // server refuses, every queued reply fails on every tick.
    void ReportSendFailure(const std::string& line);
    // The address check, the keep-to time and the log lines around one insert.
    bool Queue(const std::string& to, const std::function<bool(TDateTime keepTo)>& insert);

    ServerHost& host_;
    JournalRequests* journal_ = nullptr;
    bool sendFailing_ = false;
    PendingCloses* pending_;
    // Queued replies the provider took whose removal from the queue failed, with
    // what their rows were (also kept in pending_).
    std::map<int32_t, std::string> sentNotRemoved_;
    // The generation of pending_ whose kept replies sentNotRemoved_ holds.
    uint64_t adopted_ = UINT64_MAX;
};

}  // namespace talvo
