#pragma once
// The requests by which a user asks about his own SMS: the journal of given SMS
// (by client id or client GUID), the discussion thread with given numbers, the
// list of his scheduled SMS, and commands on them (delete, put on hold, release,
// new send date). Every answer is an HTML page from the installation's templates,
// queued as a reply to the sender. Only users in the user list are answered.
//
// Main thread, inside the read-mail tick; the automatic journal also inside the
// send-queue tick.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "server/Replies.h"

namespace talvo {

class ServerHost;
class TDiscussionThreadRequest;
class TScheduledSmsListRequest;
class TScheduledSmsCommand;

class QueryRequests : public JournalRequests {
public:
    // Whether a sender is in the user list (the acceptance step's check).
    using WhiteListCheck = std::function<bool(const std::string& sender)>;

    // applicationPath: the installation directory, whose folder "Templates" holds
    // the pages of the answers.
    QueryRequests(ServerHost& host, Replies& replies, WhiteListCheck checkUserInWhiteList,
                  std::string applicationPath);

    // One journal block per requested GUID or id that has rows, all in one mail.
    // In automatic mode the rows shown are marked as journalled once the mail is queued.
    void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request,
                               bool automatic) override;
    // One mail per interlocutor.
    void ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest& request);
    void ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest& request);
    // Acts only on the sender's own SMS that are not sent yet.
    void ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& request);
    // Closes the SMS the send queue handed over but could not mark yet; the journal
    // ids of those left open. The commands run it first, so that they see such an SMS
    // as sent; a command on an SMS left open waits for a later tick.
    using HandOverCloser = std::function<std::set<int32_t>()>;
    void SetHandOverCloser(HandOverCloser closePending) { closePending_ = std::move(closePending); }

private:
    bool CheckUserInWhiteList(const std::string& sender, const char* blockedLine);
    std::string TemplateFile(const char* name) const;
    bool QueueHtmlReply(const std::string& html, const std::string& sender, const std::string& subject);

    ServerHost& host_;
    Replies& replies_;
    WhiteListCheck inWhiteList_;
    std::string applicationPath_;
    HandOverCloser closePending_;
};

}  // namespace talvo
