/*
 * Turns the body and subject of one mail into one of several request objects, leaving the access
 * to the mail itself to virtual methods. The public conversions differ only in their markers and
 * in the small lambda that fills the request. SMS kinds go through ConvertSmsForm, which hands
 * both texts to the lambda. Query kinds go through ConvertQuery, which tries an XML stretch in the
 * body first and falls back on a TTaggedMessage. No state is kept between calls, so each
 * conversion reads the mail again.
 */
#include "messages/AbstractMail.h"

#include <initializer_list>
#include <string_view>

#include "core/Text.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "messages/TaggedMessage.h"

namespace talvo {

namespace {

// A plain, case-sensitive search: order and nesting are not checked, and an opening tag with
// attributes, such as <Journal a="1">, does not match <Journal>.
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
    // For "x<SMS>a</SMS>" a is 1, c is 7 and end is 13, so 12 characters are cut, both tags
    // included. For "</SMS><SMS>" end and a are both 6, which gives the empty string.
    return end > a ? text.substr(a, end - a) : std::string();
}

// The XML form of a query request: true when its stretch loads.
template <class Request>
bool LoadQueryXml(Request& request, const std::string& body, std::string_view open,
                  std::string_view close) {
    if (!HoldsAll(body, {open, close})) return false;
    try {
        // A load that returns false and one that raises come to the same for ConvertQuery: it goes
        // on to the tags with the same request object.
        return request.LoadFromXml(CutOut(body, open, close));
    } catch (...) {
        return false;  // the tag form gets its turn
    }
}

// The SMS forms: a new request object, then body and subject handed to the form's
// reader; whatever fails or raises on the way gives false.
template <class Request, class Read>
bool ConvertSmsForm(TAbstractMail& mail, std::unique_ptr<Request>& request, Read read) {
    // Replaces whatever the caller's pointer held, so the earlier object is destroyed even when
    // the mail turns out to be of another kind.
    request = std::make_unique<Request>();
    try {
        if (mail.GetRemoved()) return false;
        const std::string body = mail.GetText();
        const std::string subject = mail.GetSubject();
        return read(body, subject, *request);
    } catch (...) {
        return false;
    }
}

// The query requests: a new request object, its XML form in the body, else the
// tag form of body and subject. A body that cannot be had gives false; what
// reading the subject or the tags raises, or what fromTags raises, escapes.
template <class Request, class FromTags>
bool ConvertQuery(TAbstractMail& mail, std::unique_ptr<Request>& request, std::string_view open,
                  std::string_view close, FromTags fromTags) {
    request = std::make_unique<Request>();
    std::string body;
    try {
        if (mail.GetRemoved()) return false;
        body = mail.GetText();
    } catch (...) {
        return false;
    }
    if (LoadQueryXml(*request, body, open, close)) return true;
    // The subject is read only here, so a request that loads from XML never needs it.
    const TTaggedMessage tagged(body, mail.GetSubject());
    return fromTags(tagged, *request);
}

}  // namespace

TAbstractMail::~TAbstractMail() = default;

// Without an override, a mail that lacks the markers in both body and subject is not an SMS.
bool TAbstractMail::ConvertOldMailFormatToSMS(TSms&) { return false; }

bool TAbstractMail::ConvertToSMS(std::unique_ptr<TSms>& sms) {
    return ConvertSmsForm(*this, sms, [this](const std::string& body, const std::string& subject, TSms& r) {
        if (HoldsAll(body, {"<SMS>", "</SMS>", "<PhoneNumber>", "</PhoneNumber>"})) {
            // If this raises, ConvertSmsForm's catch ends the conversion with false; the subject
            // form and the old format are not tried.
            r.LoadFromXml(CutOut(body, "<SMS>", "</SMS>"));
            // The mail's subject is only a fallback and must not overwrite one given in the XML.
            if (r.Subject().empty()) r.SetSubject(subject);
            return true;
        }
        if (HoldsAll(subject, {"<SMS>", "</SMS>", "<PhoneNumber>", "</PhoneNumber>"})) {
            r.LoadFromXml(CutOut(subject, "<SMS>", "</SMS>"));
            // With the XML in the subject, the two texts swap roles: the body, cut with a limit of
            // 160, replaces even a subject that the XML supplied.
            r.SetSubject(text::Utf16Left(body, 160));
            return true;
        }
        return ConvertOldMailFormatToSMS(r);
    });
}

bool TAbstractMail::ConvertToBulkSMS(std::unique_ptr<TBulkSms>& bulkSms) {
    return ConvertSmsForm(*this, bulkSms, [](const std::string& body, const std::string& subject,
                                             TBulkSms& r) {
        // These markers do not contain "<SMS>" or "</SMS>", so a bulk body does not pass
        // ConvertToSMS's test by its outer tags alone.
        if (!HoldsAll(body, {"<BulkSMS>", "</BulkSMS>", "<Recipients>", "</Recipients>"})) return false;
        r.LoadFromXml(CutOut(body, "<BulkSMS>", "</BulkSMS>"));
        if (r.Subject().empty()) r.SetSubject(subject);
        return true;
    });
}

bool TAbstractMail::ConvertToEmailSMS(std::unique_ptr<TEmailSMS>& emailSms) {
    return ConvertSmsForm(*this, emailSms, [](const std::string& body, const std::string& subject,
                                              TEmailSMS& r) {
        // Upper-casing first lets "[sms]" and "[Sms]" match too, anywhere in the subject.
        if (text::UnicodeUpper(subject).find("[SMS]") == std::string::npos) return false;
        r.SetSubject(subject);
        // The recipients are looked at only after parsing succeeds; a parsed mail that names none
        // is refused.
        return r.ParsingEmail(body) && !r.BulkSms().Recipients().empty();
    });
}

bool TAbstractMail::ConvertToJournalRequest(std::unique_ptr<TSmsJournalRequset>& request) {
    return ConvertQuery(*this, request, "<Journal>", "</Journal>",
                        [](const TTaggedMessage& tagged, TSmsJournalRequset& r) {
                            if (tagged.MessageType() != tmtJournalRequest || tagged.GUID().empty())
                                return false;
                            // The tag form adds a single GUID to the list.
                            r.ListOfRequestedGUIDs().push_back(tagged.GUID());
                            return true;
                        });
}

bool TAbstractMail::ConvertToDiscussionThreadRequest(
    std::unique_ptr<TDiscussionThreadRequest>& request) {
    return ConvertQuery(*this, request, "<DiscussionThreadRequest>", "</DiscussionThreadRequest>",
                        [](const TTaggedMessage& tagged, TDiscussionThreadRequest& r) {
                            // Phones are required, while the dates are passed on unchecked.
                            if (tagged.MessageType() != tmtDiscussionThredRequest ||
                                tagged.DiscussionThreadRequestPhones().empty())
                                return false;
                            r.SetRequestData(tagged.DiscussionThreadRequestPhones(), tagged.FromDate(),
                                             tagged.ToDate());
                            return true;
                        });
}

bool TAbstractMail::ConvertToScheduledSmsListRequest(
    std::unique_ptr<TScheduledSmsListRequest>& request) {
    return ConvertQuery(*this, request, "<ScheduledSmsListRequest>", "</ScheduledSmsListRequest>",
                        [](const TTaggedMessage& tagged, TScheduledSmsListRequest& r) {
                            // The message type alone decides here, as no tag value is mandatory.
                            if (tagged.MessageType() != tmtScheduledSmsListRequest) return false;
                            r.SetRequestData(tagged.FromDate(), tagged.ToDate());
                            return true;
                        });
}

bool TAbstractMail::ConvertToScheduledSmsCommand(std::unique_ptr<TScheduledSmsCommand>& request) {
    return ConvertQuery(*this, request, "<ScheduledSmsCommand>", "</ScheduledSmsCommand>",
                        [](const TTaggedMessage& tagged, TScheduledSmsCommand& r) {
                            // A command without a GUID is refused; the command value and the new
                            // send date go on as parsed.
                            if (tagged.MessageType() != tmtScheduledSmsCommand ||
                                tagged.ScheduledSmsCommandGuid().empty())
                                return false;
                            r.SetRequestData(tagged.ScheduledSmsCommand(), tagged.ScheduledSmsCommandGuid(),
                                             tagged.NewSendDate());
                            return true;
                        });
}

}  // namespace talvo
