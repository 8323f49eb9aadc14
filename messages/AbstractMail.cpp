#include "messages/AbstractMail.h"

#include "messages/Requests.h"
#include "messages/Sms.h"

namespace talvo {

TAbstractMail::~TAbstractMail() = default;

bool TAbstractMail::ConvertOldMailFormatToSMS(TSms&) { return false; }

bool TAbstractMail::ConvertToSMS(std::unique_ptr<TSms>& sms) {
    sms = std::make_unique<TSms>();
    return false;
}

bool TAbstractMail::ConvertToBulkSMS(std::unique_ptr<TBulkSms>& bulkSms) {
    bulkSms = std::make_unique<TBulkSms>();
    return false;
}

bool TAbstractMail::ConvertToEmailSMS(std::unique_ptr<TEmailSMS>& emailSms) {
    emailSms = std::make_unique<TEmailSMS>();
    return false;
}

bool TAbstractMail::ConvertToJournalRequest(std::unique_ptr<TSmsJournalRequset>& request) {
    request = std::make_unique<TSmsJournalRequset>();
    return false;
}

bool TAbstractMail::ConvertToDiscussionThreadRequest(
    std::unique_ptr<TDiscussionThreadRequest>& request) {
    request = std::make_unique<TDiscussionThreadRequest>();
    return false;
}

bool TAbstractMail::ConvertToScheduledSmsListRequest(
    std::unique_ptr<TScheduledSmsListRequest>& request) {
    request = std::make_unique<TScheduledSmsListRequest>();
    return false;
}

bool TAbstractMail::ConvertToScheduledSmsCommand(std::unique_ptr<TScheduledSmsCommand>& request) {
    request = std::make_unique<TScheduledSmsCommand>();
    return false;
}

}  // namespace talvo
