#include "messages/Sms.h"

namespace talvo {

TSms::TSms() : fSendDate(datetime::Now()) {}

bool TSms::LoadFromXml(const std::string&) { return true; }

std::string TSms::GetFromTitleInEmail() const {
    return fRecipientName.empty() ? fRecipient : fRecipientName;
}

TBulkSms::TBulkSms() : fSendDate(datetime::Now()) {}

bool TBulkSms::LoadFromXml(const std::string&) { return true; }

int TBulkSms::RemoveDuplicateRecipients() { return 0; }

bool TBulkSms::DeleteWrongRecipients(const std::vector<TBulkSmsRecipient>&) { return false; }

}  // namespace talvo
