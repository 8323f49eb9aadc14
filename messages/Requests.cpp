/*
 * Fills the request objects from XML, from a tagged mail body or from separate values. Each
 * LoadFromXml parses the text, takes the root and reads its children by name; a date, command or
 * list whose child is missing or empty keeps its present value. The SetRequestData methods
 * overwrite all their fields instead. Both ways share the converters at the top, which turn
 * unreadable dates and commands into defaults, whereas malformed XML leaves as an exception.
 */
#include "messages/Requests.h"

#include "core/Text.h"
#include "core/Utils.h"
#include "messages/RequestXml.h"

namespace talvo {

namespace {

using requests::ChildText;

// Empty text is unreadable too, so an omitted date gives the fallback.
TDateTime PeriodDateOr(const std::string& text, TDateTime fallback) {
    TDateTime d;
    return requests::TryReadPeriodDate(text, d) ? d : fallback;
}

// Unreadable gives 0 (no new date); a date already past becomes now.
TDateTime ReadNewSendDate(const std::string& text) {
    TDateTime d;
    if (!requests::TryReadDateTime(text, d)) return 0;
    const TDateTime now = datetime::Now();
    return d < now ? now : d;
}

// Values outside the known commands name none; a byte cast would turn 257 into delete.
TScheduledCommand ToCommand(int32_t value) {
    // The range test relies on the enumerators being consecutive; a new command must extend the
    // upper bound.
    return value >= sscUnknown && value <= sscRelease ? static_cast<TScheduledCommand>(value)
                                                      : sscUnknown;
}

// Both separators work, even mixed: "a;b,c" gives three entries. A semicolon inside quotes is
// turned into a comma as well.
std::vector<std::string> GuidListFromText(const std::string& text) {
    return requests::SplitCommaText(text::ReplaceAll(text, ";", ","));
}

}  // namespace

// ---- e-mail SMS ----

TEmailSMS::TEmailSMS() : fBulkSms(std::make_unique<TBulkSms>()) {
    // The identifier is set at construction, before any mail is read; it is empty if no random
    // bytes were available.
    fBulkSms->SetClientSmsGUID(requests::NewGuidString());
}

void TEmailSMS::SetSubject(const std::string& value) {
    std::string s = value;
    // Only the ends are trimmed afterwards, so "A [sms] B" keeps both inner blanks.
    if (const size_t at = s.find("[sms]"); at != std::string::npos) s.erase(at, 5);
    s = text::Trim(s);
    if (!s.empty()) fBulkSms->SetSubject(s);
}

bool TEmailSMS::ParsingEmail(const std::string& bodyText) {
    // The stored subject goes into the parsing, so SetSubject has to be called first.
    const TTaggedMessage tagged(bodyText, fBulkSms->Subject());
    // Another message type returns before anything is stored, leaving the bulk SMS as it was.
    if (tagged.MessageType() != tmtSMS) return false;
    // Recipients are added to those already in the bulk SMS, not put in their place.
    for (const auto& r : tagged.Recipients()) fBulkSms->Recipients().push_back({r.phoneNumber, ""});
    fBulkSms->SetText(tagged.BodyText());
    fBulkSms->SetMailCountInSms(tagged.MailCountInSms());
    fBulkSms->SetWithDelivery(tagged.WithDelivery());
    fBulkSms->SetAutoJournal(tagged.AutoJournal() ? 1 : 0);
    fBulkSms->SetSuppressResponse(tagged.SuppressResponse());
    // Without a send date the stored one stays. An unreadable date means now, unlike
    // ReadNewSendDate, which gives 0; a past date is kept as it is.
    if (!tagged.SendDate().empty()) {
        TDateTime d;
        fBulkSms->SetSendDate(requests::TryReadDateTime(tagged.SendDate(), d) ? d : datetime::Now());
    }
    fBulkSms->SetOnHold(tagged.ScheduledSmsCommand() == sscPutOnHold);
    // This has to follow SetText, because the message text stands in for a missing subject.
    if (fBulkSms->Subject().empty()) fBulkSms->SetSubject(fBulkSms->Text());
    return true;
}

// ---- journal request ----

TSmsJournalRequset::TSmsJournalRequset(int32_t smsNumber, const std::string& requestIdentifier)
    : fIdList{std::to_string(smsNumber)}, fGUIDList{requestIdentifier} {}

bool TSmsJournalRequset::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    std::string v;
    if (ChildText(root, "Id", v)) fIdList = requests::SplitCommaText(v);
    if (ChildText(root, "Guid", v)) fGUIDList = requests::SplitCommaText(v);
    return true;
}

// ---- discussion thread ----

void InterlocutorList::Add(const std::string& number, const std::string& name) {
    // The test comes before either container changes, so a refused number leaves both in step. The
    // index then records the size before the append, which is the position of the new entry.
    if (ContainsKey(number)) throw EListError("Duplicates not allowed");
    index_.emplace(number, items_.size());
    items_.emplace_back(number, name);
}

// Both must be emptied together, or Find would use positions that no longer exist.
void InterlocutorList::Clear() {
    items_.clear();
    index_.clear();
}

bool InterlocutorList::ContainsKey(const std::string& number) const {
    return index_.count(number) != 0;
}

// The pointer leads into items_, so a later Add or Clear can make it invalid.
const std::string* InterlocutorList::Find(const std::string& number) const {
    const auto it = index_.find(number);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

TDiscussionThreadRequest::TDiscussionThreadRequest() : fToDate(datetime::Now()) {}

bool TDiscussionThreadRequest::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    std::string v;
    if (ChildText(root, "FromDate", v)) fFromDate = PeriodDateOr(v, 0);
    // A date of 17 May is stored as 18 May 0:00, one day on; an unreadable one gives this moment
    // tomorrow.
    if (ChildText(root, "ToDate", v)) fToDate = PeriodDateOr(v, datetime::Now()) + 1;
    fInterlocutors.Clear();
    // A missing list yields a null node in pugixml, whose first child is null as well, so the loop
    // simply does not run.
    for (pugi::xml_node i = root.child("Interlocutors").first_child(); i; i = i.next_sibling()) {
        if (i.type() != pugi::node_element || std::string_view(i.name()) != "I") continue;
        std::string phone, name;
        // ChildText must run first because it fills phone. Entries without an acceptable number
        // are skipped, but a repeated number makes Add raise.
        if (!ChildText(i, "P", phone) || !TUtils::CheckPhoneNumber(phone)) continue;
        ChildText(i, "N", name);
        fInterlocutors.Add(phone, name);
    }
    return true;
}

void TDiscussionThreadRequest::SetRequestData(const std::vector<TTagsRecipient>& phones,
                                              const std::string& fromDate,
                                              const std::string& toDate) {
    fInterlocutors.Clear();
    // As in the XML form, a number listed twice raises EListError.
    for (const auto& p : phones) fInterlocutors.Add(p.phoneNumber, p.name);
    fFromDate = PeriodDateOr(fromDate, 0);
    fToDate = PeriodDateOr(toDate, datetime::Now()) + 1;
}

// ---- scheduled-SMS list ----

TScheduledSmsListRequest::TScheduledSmsListRequest() : fToDate(datetime::Now()) {}

bool TScheduledSmsListRequest::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    std::string v;
    if (ChildText(root, "FromDate", v)) fFromDate = PeriodDateOr(v, 0);
    // DateOf matters for the fallback: a date that was read has no time part, but now has one, so
    // an unreadable date ends at the coming midnight.
    if (ChildText(root, "ToDate", v))
        fToDate = datetime::DateOf(PeriodDateOr(v, datetime::Now())) + 1;
    return true;
}

void TScheduledSmsListRequest::SetRequestData(const std::string& fromDate,
                                              const std::string& toDate) {
    fFromDate = PeriodDateOr(fromDate, 0);
    fToDate = PeriodDateOr(toDate, datetime::Now()) + 1;
}

// ---- scheduled-SMS command ----

bool TScheduledSmsCommand::LoadFromXml(const std::string& xmlAsText) {
    pugi::xml_document doc;
    requests::ParseXml(doc, xmlAsText);
    const pugi::xml_node root = requests::FirstNode(doc);
    std::string v;
    if (ChildText(root, "NewSendDate", v)) fNewSendDate = ReadNewSendDate(v);
    // Text that is no number becomes 0 and thus sscUnknown, as does a number such as 9.
    if (ChildText(root, "Command", v)) fCommand = ToCommand(text::StrToIntDef(v, 0));
    if (ChildText(root, "GuidList", v)) fGUIDList = GuidListFromText(v);
    return true;
}

void TScheduledSmsCommand::SetRequestData(int32_t command, const std::string& identifiers,
                                          const std::string& newSendDate) {
    // An empty date gives 0 and so clears an earlier new send date.
    fNewSendDate = ReadNewSendDate(newSendDate);
    fCommand = ToCommand(command);
    fGUIDList = GuidListFromText(identifiers);
}

}  // namespace talvo
