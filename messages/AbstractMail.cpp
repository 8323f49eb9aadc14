#include "messages/AbstractMail.h"

#include <initializer_list>
#include <string_view>

#include "core/Text.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "messages/TaggedMessage.h"

namespace talvo {

namespace {

bool HoldsAll(const std::string& text, std::initializer_list<std::string_view> markers) {
    for (auto m : markers)
        if (text.find(m) == std::string::npos) return false;
    return true;
}

// From the first opening tag to the end of the first closing tag; empty when the
// closing tag stands before the opening one.
std::string CutOut(const std::string& text, std::string_view open, std::string_view close) {
    const size_t a = text.find(open);
    const size_t c = text.find(close);
    if (a == std::string::npos || c == std::string::npos) return "";
    const size_t end = c + close.size();
    return end > a ? text.substr(a, end - a) : std::string();
}

// The XML form of a query request: true when its stretch loads.
template <class Request>
bool LoadQueryXml(Request& request, const std::string& body, std::string_view open,
                  std::string_view close) {
    if (!HoldsAll(body, {open, close})) return false;
    try {
        return request.LoadFromXml(CutOut(body, open, close));
    } catch (...) {
        return false;  // the tag form gets its turn
    }
}

}  // namespace

TAbstractMail::~TAbstractMail() = default;

bool TAbstractMail::ConvertOldMailFormatToSMS(TSms&) { return false; }

bool TAbstractMail::ConvertToSMS(std::unique_ptr<TSms>& sms) {
    sms = std::make_unique<TSms>();
    try {
        if (GetRemoved()) return false;
        const std::string body = GetText();
        const std::string subject = GetSubject();
        if (HoldsAll(body, {"<SMS>", "</SMS>", "<PhoneNumber>", "</PhoneNumber>"})) {
            sms->LoadFromXml(CutOut(body, "<SMS>", "</SMS>"));
            if (sms->Subject().empty()) sms->SetSubject(subject);
            return true;
        }
        if (HoldsAll(subject, {"<SMS>", "</SMS>", "<PhoneNumber>", "</PhoneNumber>"})) {
            sms->LoadFromXml(CutOut(subject, "<SMS>", "</SMS>"));
            sms->SetSubject(text::Utf16Left(body, 160));
            return true;
        }
        return ConvertOldMailFormatToSMS(*sms);
    } catch (...) {
        return false;
    }
}

bool TAbstractMail::ConvertToBulkSMS(std::unique_ptr<TBulkSms>& bulkSms) {
    bulkSms = std::make_unique<TBulkSms>();
    try {
        if (GetRemoved()) return false;
        const std::string body = GetText();
        const std::string subject = GetSubject();
        if (!HoldsAll(body, {"<BulkSMS>", "</BulkSMS>", "<Recipients>", "</Recipients>"}))
            return false;
        bulkSms->LoadFromXml(CutOut(body, "<BulkSMS>", "</BulkSMS>"));
        if (bulkSms->Subject().empty()) bulkSms->SetSubject(subject);
        return true;
    } catch (...) {
        return false;
    }
}

bool TAbstractMail::ConvertToEmailSMS(std::unique_ptr<TEmailSMS>& emailSms) {
    emailSms = std::make_unique<TEmailSMS>();
    try {
        if (GetRemoved()) return false;
        const std::string body = GetText();
        const std::string subject = GetSubject();
        if (text::UnicodeUpper(subject).find("[SMS]") == std::string::npos) return false;
        emailSms->SetSubject(subject);
        return emailSms->ParsingEmail(body) && !emailSms->BulkSms().Recipients().empty();
    } catch (...) {
        return false;
    }
}

bool TAbstractMail::ConvertToJournalRequest(std::unique_ptr<TSmsJournalRequset>& request) {
    request = std::make_unique<TSmsJournalRequset>();
    std::string body;
    try {
        if (GetRemoved()) return false;
        body = GetText();
    } catch (...) {
        return false;
    }
    if (LoadQueryXml(*request, body, "<Journal>", "</Journal>")) return true;
    const TTaggedMessage tagged(body, GetSubject());
    if (tagged.MessageType() != tmtJournalRequest || tagged.GUID().empty()) return false;
    request->ListOfRequestedGUIDs().push_back(tagged.GUID());
    return true;
}

bool TAbstractMail::ConvertToDiscussionThreadRequest(
    std::unique_ptr<TDiscussionThreadRequest>& request) {
    request = std::make_unique<TDiscussionThreadRequest>();
    std::string body;
    try {
        if (GetRemoved()) return false;
        body = GetText();
    } catch (...) {
        return false;
    }
    if (LoadQueryXml(*request, body, "<DiscussionThreadRequest>", "</DiscussionThreadRequest>"))
        return true;
    const TTaggedMessage tagged(body, GetSubject());
    if (tagged.MessageType() != tmtDiscussionThredRequest ||
        tagged.DiscussionThreadRequestPhones().empty())
        return false;
    request->SetRequestData(tagged.DiscussionThreadRequestPhones(), tagged.FromDate(),
                            tagged.ToDate());
    return true;
}

bool TAbstractMail::ConvertToScheduledSmsListRequest(
    std::unique_ptr<TScheduledSmsListRequest>& request) {
    request = std::make_unique<TScheduledSmsListRequest>();
    std::string body;
    try {
        if (GetRemoved()) return false;
        body = GetText();
    } catch (...) {
        return false;
    }
    if (LoadQueryXml(*request, body, "<ScheduledSmsListRequest>", "</ScheduledSmsListRequest>"))
        return true;
    const TTaggedMessage tagged(body, GetSubject());
    if (tagged.MessageType() != tmtScheduledSmsListRequest) return false;
    request->SetRequestData(tagged.FromDate(), tagged.ToDate());
    return true;
}

bool TAbstractMail::ConvertToScheduledSmsCommand(std::unique_ptr<TScheduledSmsCommand>& request) {
    request = std::make_unique<TScheduledSmsCommand>();
    std::string body;
    try {
        if (GetRemoved()) return false;
        body = GetText();
    } catch (...) {
        return false;
    }
    if (LoadQueryXml(*request, body, "<ScheduledSmsCommand>", "</ScheduledSmsCommand>"))
        return true;
    const TTaggedMessage tagged(body, GetSubject());
    if (tagged.MessageType() != tmtScheduledSmsCommand || tagged.ScheduledSmsCommandGuid().empty())
        return false;
    request->SetRequestData(tagged.ScheduledSmsCommand(), tagged.ScheduledSmsCommandGuid(),
                            tagged.NewSendDate());
    return true;
}

}  // namespace talvo
