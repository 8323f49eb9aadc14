#pragma once
// The step that decides whether a sender may send the SMS a mail carries, and
// stores each accepted SMS in the journal (HISTORY), where the send queue picks it
// up: the recipients' numbers, the user list, the period limit and the per-number
// daily limit, with a status reply for what it blocks and a panel message for
// what happened. The user-list check also serves the query requests, the limit
// check the send queue.
//
// Main thread, inside the read-mail tick (the limit check also inside the
// send-queue tick).
#include <cstdint>
#include <string>

#include "data/FBConnection.h"
#include "server/ServerHost.h"

namespace talvo {

class ServerHost;
class Replies;
class TSms;
class TBulkSms;

class SmsAcceptance {
public:
    SmsAcceptance(ServerHost& host, Replies& replies);

    // One single SMS. Raises EJournalStoreError when the accepted SMS could not
    // be stored, EDatabaseUnavailable when the database failed meanwhile (also
    // from the checks below).
    void ProceedMailAsSMS(const std::string& sender, TSms& sms);
    // A bulk SMS or the bulk SMS of an e-mail SMS; the blocked recipients are
    // removed from it. Raises EJournalStoreError when recipients were accepted but
    // none of them could be stored (a retry would send the stored ones twice).
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk);

    // Membership and the period limit, with the reply for an exhausted limit.
    bool CheckUserLimits(const std::string& sender, const TSms& sms);
    bool CheckUserLimits(const std::string& sender, const TBulkSms& bulk);
    // The user's daily limit of SMS to one number, with its reply.
    bool CheckUserLimitsPerNumberPerDay(const std::string& sender, const std::string& phone, const std::string& name,
                                        const std::string& text, const std::string& guid, const std::string& subject,
                                        const std::string& fromTitle, int32_t suppressResponse);
    // True when the sender is a user (limited or not).
    bool CheckUserInWhiteList(const std::string& sender);

private:
    // The period limit once the need is known; the reply's fields come from the caller.
    bool CheckPeriodLimit(const std::string& sender, int64_t need, int32_t suppressResponse,
                          const std::string& phone, const std::string& name, const std::string& text,
                          const std::string& guid, const std::string& subject, const std::string& fromTitle);
    // The user's sender id, else the installation's global one.
    std::string SenderIdFor(const std::string& sender);

    // The key of the sender whose limits were read last, else a lookup.
    UserId KeyOf(const std::string& sender);

    ServerHost& host_;
    Replies& replies_;
    // Set by the period-limit read of the request being accepted.
    UserId user_;
};

}  // namespace talvo
