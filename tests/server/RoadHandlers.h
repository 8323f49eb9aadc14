#pragma once
// Request handlers that hand the mails to the real steps, for the intake's tests
// on a real database.
#include <string>

#include "messages/Requests.h"
#include "messages/Sms.h"
#include "server/MailIntake.h"
#include "server/QueryRequests.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {

// The SMS formats go to the real acceptance step, the journal and the
// scheduled-SMS commands to the real query step; no other format is in these mails.
class RoadHandlers : public RequestHandlers {
public:
    RoadHandlers(SmsAcceptance& acceptance, QueryRequests& queries) : acceptance_(acceptance), queries_(queries) {}
    void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) override {
        queries_.ProceedJournalRequest(sender, request, automatic);
    }
    void ProceedDiscussionThreadRequest(const std::string&, TDiscussionThreadRequest&) override {}
    void ProceedScheduledSmsListRequest(const std::string&, TScheduledSmsListRequest&) override {}
    void ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& command) override {
        queries_.ProceedScheduledSmsCommand(sender, command);
    }
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk) override {
        acceptance_.ProceedMailAsBulkSMS(sender, bulk);
    }
    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override { acceptance_.ProceedMailAsSMS(sender, sms); }

private:
    SmsAcceptance& acceptance_;
    QueryRequests& queries_;
};

}  // namespace talvo::test
