#include "messages/Sms.h"

#include <unordered_map>
#include <unordered_set>

#include "core/Text.h"
#include "core/Utils.h"
#include "messages/RequestXml.h"

namespace talvo {

namespace {

using requests::ChildText;

// "0" and unreadable texts mean now; otherwise year-month-day with an optional time.
TDateTime ReadSendDate(const std::string& value) {
    if (value == "0") return datetime::Now();
    TDateTime d;
    return requests::TryReadDateTime(value, d) ? d : datetime::Now();
}

bool IsIntegerOne(const std::string& value) { return text::TryStrToInt(value) == 1; }

// The elements both forms carry with the same rules, from "Text" to
// "SuppressResponse" and then the schedule; each form reads its own in between.
template <class Request>
void ReadTextAndOptions(const pugi::xml_node& root, Request& r) {
    std::string v;
    if (ChildText(root, "Text", v)) r.SetText(v);
    if (ChildText(root, "Subject", v)) r.SetSubject(v);
    if (ChildText(root, "Id", v)) r.SetClientSmsId(text::StrToIntDef(v, -1));
    if (ChildText(root, "Guid", v)) r.SetClientSmsGUID(v);
    if (ChildText(root, "AutoJournal", v)) r.SetAutoJournal(text::StrToIntDef(v, 0));
    if (ChildText(root, "SuppressResponse", v)) r.SetSuppressResponse(text::StrToIntDef(v, 0));
}

template <class Request>
void ReadSchedule(const pugi::xml_node& root, Request& r) {
    std::string v;
    if (ChildText(root, "SendDate", v)) r.SetSendDate(ReadSendDate(v));
    if (ChildText(root, "OnHold", v)) r.SetOnHold(IsIntegerOne(v));
}

}  // namespace

TSms::TSms() : fSendDate(datetime::Now()) {}

bool TSms::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    std::string v;
    if (ChildText(root, "PhoneNumber", v)) fRecipient = v;
    if (ChildText(root, "IsDelivery", v)) fWithDelivery = v == "1";
    if (ChildText(root, "NameRecipient", v)) fRecipientName = v;
    ReadTextAndOptions(root, *this);
    if (ChildText(root, "Count", v)) fMailCountInSms = text::StrToIntDef(v, 0);
    ReadSchedule(root, *this);
    return true;
}

std::string TSms::GetFromTitleInEmail() const {
    return fRecipientName.empty() ? fRecipient : fRecipientName;
}

TBulkSms::TBulkSms() : fSendDate(datetime::Now()) {}

bool TBulkSms::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    fRecipients.clear();
    for (pugi::xml_node r = root.child("Recipients").first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || std::string_view(r.name()) != "R") continue;
        std::string phone, name;
        if (!ChildText(r, "P", phone)) continue;
        if (!TUtils::CheckPhoneNumber(phone)) continue;
        ChildText(r, "N", name);
        fRecipients.push_back({phone, name});
    }
    std::string v;
    if (ChildText(root, "IsDelivery", v)) fWithDelivery = v == "1";
    ReadTextAndOptions(root, *this);
    fMailCountInSms = static_cast<int32_t>(fRecipients.size());
    ReadSchedule(root, *this);
    return true;
}

int TBulkSms::RemoveDuplicateRecipients() {
    // An entry goes when an earlier one has the same number: walking forward with
    // the numbers seen so far gives that in one pass.
    std::unordered_set<std::string> seen;
    std::vector<TBulkSmsRecipient> kept;
    kept.reserve(fRecipients.size());
    for (auto& r : fRecipients) {
        if (seen.insert(text::AsciiLower(TUtils::PhoneNumberCutFirstPlusAndZeros(r.phoneNumber))).second)
            kept.push_back(std::move(r));
    }
    const int removed = static_cast<int>(fRecipients.size() - kept.size());
    fRecipients = std::move(kept);
    return removed;
}

// Each wrong recipient removes the first entry equal to it that is still there: one
// pass that counts what is owed per recipient keeps large lists linear.
bool TBulkSms::DeleteWrongRecipients(const std::vector<TBulkSmsRecipient>& wrongRecipients) {
    std::unordered_map<std::string, size_t> owed;
    const auto key = [](const TBulkSmsRecipient& r) {
        return std::to_string(r.phoneNumber.size()) + ':' + r.phoneNumber + r.name;
    };
    for (const auto& wrong : wrongRecipients) ++owed[key(wrong)];
    size_t removed = 0;
    std::erase_if(fRecipients, [&](const TBulkSmsRecipient& r) {
        if (owed.empty()) return false;
        const auto it = owed.find(key(r));
        if (it == owed.end() || it->second == 0) return false;
        --it->second;
        ++removed;
        return true;
    });
    fMailCountInSms = static_cast<int32_t>(fRecipients.size());
    return removed == wrongRecipients.size();
}

}  // namespace talvo
