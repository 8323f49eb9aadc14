#include "messages/Requests.h"

namespace talvo {

TEmailSMS::TEmailSMS() : fBulkSms(std::make_unique<TBulkSms>()) {}
void TEmailSMS::SetSubject(const std::string&) {}
bool TEmailSMS::ParsingEmail(const std::string&) { return false; }

TSmsJournalRequset::TSmsJournalRequset(int32_t smsNumber, const std::string& requestIdentifier)
    : fIdList{std::to_string(smsNumber)}, fGUIDList{requestIdentifier} {}
bool TSmsJournalRequset::LoadFromXml(const std::string&) { return true; }

TDiscussionThreadRequest::TDiscussionThreadRequest() : fToDate(datetime::Now()) {}
bool TDiscussionThreadRequest::LoadFromXml(const std::string&) { return true; }
void TDiscussionThreadRequest::SetRequestData(const std::vector<TTagsRecipient>&,
                                              const std::string&, const std::string&) {}

TScheduledSmsListRequest::TScheduledSmsListRequest() : fToDate(datetime::Now()) {}
bool TScheduledSmsListRequest::LoadFromXml(const std::string&) { return true; }
void TScheduledSmsListRequest::SetRequestData(const std::string&, const std::string&) {}

bool TScheduledSmsCommand::LoadFromXml(const std::string&) { return true; }
void TScheduledSmsCommand::SetRequestData(int32_t, const std::string&, const std::string&) {}

}  // namespace talvo

namespace talvo {

void TInterlocutors::Add(const std::string& number, const std::string& name) {
    if (ContainsKey(number)) throw EListError("Duplicates not allowed");
    fItems.emplace_back(number, name);
}

bool TInterlocutors::ContainsKey(const std::string& number) const { return Find(number) != nullptr; }

const std::string* TInterlocutors::Find(const std::string& number) const {
    for (const auto& item : fItems)
        if (item.first == number) return &item.second;
    return nullptr;
}

}  // namespace talvo
