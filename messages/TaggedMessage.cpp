/*
 * Turns a text with "@@token value@@" tags into the fields of a request. Parsing walks from marker
 * to marker, GetTokenEntry splits each tag into its kind and value, and Apply stores the value and
 * may name the message type. Text outside the tags serves as the body when no tag has supplied
 * one. Parsing clears no field from an earlier run, so each message needs its own object. The
 * constructor stores the resulting type; a direct call of Parsing just returns it.
 */
#include "messages/TaggedMessage.h"

#include "core/Text.h"

namespace talvo {

namespace {

struct TokenName {
    const char* longName;
    const char* shortName;
    TTagType kind;
};

// Names must consist of ASCII letters alone: GetTokenFromText stops at the first other character,
// so a name with a digit or hyphen would not be found.
constexpr TokenName kTokens[] = {
    {"Recipients", "rc", TTagType::ttRecipients},
    {"Delivery", "dn", TTagType::ttDelivery},
    {"Journal", "jr", TTagType::ttJournal},
    {"DiscussionThreadRequest", "dtr", TTagType::ttDiscussionThreadRequest},
    {"FromDate", "fd", TTagType::ttFromDate},
    {"ToDate", "td", TTagType::ttToDate},
    {"Text", "tx", TTagType::ttText},
    {"SubjectAsText", "sbj", TTagType::ttSubjectAsText},
    {"NoSuccessResponse", "nosr", TTagType::ttNoSuccessResponse},
    {"NoResponse", "nor", TTagType::ttNoResponse},
    {"SendDate", "sd", TTagType::ttSendDate},
    {"ScheduledSmsListRequest", "sslr", TTagType::ttScheduledSmsListRequest},
    {"ScheduledSmsCommand", "ssc", TTagType::ttScheduledSmsCommand},
    {"NewSendDate", "nsd", TTagType::ttNewSendDate},
    {"Delete", "del", TTagType::ttDelete},
    {"PutOnHold", "hld", TTagType::ttPutOnHold},
    {"Release", "rls", TTagType::ttRelease},
};

// Compares ranges directly, so the result does not depend on the locale and bytes of non-ASCII
// characters are not letters.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

constexpr std::string_view kMarker = "@@";

}  // namespace

TTaggedMessage::TTaggedMessage(const std::string& text, const std::string& subject) {
    // Must come before Parsing, which reads the subject when it meets the subject-as-text tag.
    fSubject = subject;
    fMessageType = Parsing(text);
}

TTaggedMessageType TTaggedMessage::Parsing(const std::string& text) {
    if (text.empty()) return tmtUnknown;
    fOriginalText = text;
    TTaggedMessageType type = tmtUnknown;
    // Removing a tag never joins two "@" into a new marker (the character before a
    // first marker is no "@"), and trimming only touches the ends, so the text
    // outside the tags can be collected in one pass from left to right.
    std::string outside;
    // With "Hi @@rc 123@@ you", a is 3 and b is 11, the tag text is "rc 123" and p moves on to 13.
    // The outside text becomes "Hi  you", with both blanks kept.
    size_t p = 0;
    while (true) {
        const size_t a = text.find(kMarker, p);
        if (a == std::string::npos) {
            outside.append(text, p, std::string::npos);
            break;
        }
        outside.append(text, p, a - p);
        // Searching behind the opening marker makes "@@@@" an empty tag, which is ignored, and
        // leaves "@@@" unterminated.
        const size_t b = text.find(kMarker, a + kMarker.size());
        if (b == std::string::npos) break;  // an unterminated tag drops the rest
        const size_t innerStart = a + kMarker.size();
        const std::string inner = text::Trim(std::string_view(text).substr(innerStart, b - innerStart));
        const TTaggedMessageType set = Apply(GetTokenEntry(inner));
        // The last tag that names a type wins, and tags returning tmtUnknown leave it alone. A
        // recipients tag followed by a journal tag gives tmtJournalRequest, but the recipients
        // stay stored.
        if (set != tmtUnknown) type = set;
        p = b + kMarker.size();
    }
    // A body set by a tag takes precedence. If that tag had an empty value, the outside text is
    // used after all.
    if (fBodyText.empty()) fBodyText = text::Trim(outside);
    return type;
}

TTaggedMessageType TTaggedMessage::Apply(const TTokenEntry& entry) {
    switch (entry.tagType) {
        case TTagType::ttRecipients:
            fRecipients = GetRecipients(entry.data);
            // One recipient switches the automatic journal off; none or several switch it on. A
            // repeated tag replaces the earlier list, and the count follows it.
            fAutoJournal = fRecipients.size() != 1;
            fMailCountInSms = static_cast<int32_t>(fRecipients.size());
            return tmtSMS;
        case TTagType::ttDelivery:
            // A tag without a value counts as yes. An unrecognised value gives -1 and so turns
            // delivery off, just like no.
            fWithDelivery = IsYesNoValue(entry.data) == 1;
            return tmtUnknown;
        case TTagType::ttJournal:
            fGUID = entry.data;
            return tmtJournalRequest;
        case TTagType::ttDiscussionThreadRequest:
            fDiscussionThreadRequestPhones = GetRecipients(entry.data);
            return tmtDiscussionThredRequest;
        case TTagType::ttFromDate:
            fFromDate = entry.data;
            return tmtUnknown;
        case TTagType::ttToDate:
            fToDate = entry.data;
            return tmtUnknown;
        case TTagType::ttText:
            fBodyText = entry.data;
            return tmtUnknown;
        case TTagType::ttSubjectAsText:
            // Shares the body field with the text tag, so the later of the two decides.
            fBodyText = text::Trim(fSubject);
            return tmtUnknown;
        case TTagType::ttNoSuccessResponse:
            // Raises the level from 0 to 1 but does not lower a 2, so the stronger no-response tag
            // holds in whichever order the two appear.
            if (fSuppressResponse == 0) fSuppressResponse = 1;
            return tmtUnknown;
        case TTagType::ttNoResponse:
            fSuppressResponse = 2;
            return tmtUnknown;
        case TTagType::ttSendDate:
            fSendDate = entry.data;
            return tmtUnknown;
        case TTagType::ttScheduledSmsListRequest:
            return tmtScheduledSmsListRequest;
        case TTagType::ttScheduledSmsCommand:
            fScheduledSmsCommandGuid = entry.data;
            return tmtScheduledSmsCommand;
        case TTagType::ttNewSendDate:
            fNewSendDate = entry.data;
            return tmtUnknown;
        case TTagType::ttDelete:
            // The three command tags set 1, 2 or 3 and the last one wins. They name no message
            // type, so a scheduled command also needs its own tag with the GUID.
            fScheduledSmsCommand = 1;
            return tmtUnknown;
        case TTagType::ttPutOnHold:
            fScheduledSmsCommand = 2;
            return tmtUnknown;
        case TTagType::ttRelease:
            fScheduledSmsCommand = 3;
            return tmtUnknown;
        case TTagType::ttUnknown:
            break;
    }
    return tmtUnknown;
}

size_t TTaggedMessage::GetTagPosition(std::string_view text, size_t offset, size_t& tagLength) {
    // Converts the 1-based offset, treating 0 like 1. For "ab@@" and offset 1 the search starts at
    // index 0, finds index 2 and returns 3.
    const size_t from = offset > 0 ? offset - 1 : 0;
    const size_t at = from <= text.size() ? text.find(kMarker, from) : std::string_view::npos;
    if (at == std::string_view::npos) {
        tagLength = 0;
        return 0;
    }
    tagLength = kMarker.size();
    return at + 1;
}

// Expects text without leading blanks, as Parsing passes it; a blank in front gives an empty token
// and the unknown kind.
TTokenEntry TTaggedMessage::GetTokenEntry(std::string_view tagText) {
    TTokenEntry entry;
    const std::string token = GetTokenFromText(tagText);
    entry.tagType = GetTokenID(token);
    // The token is a prefix of the tag text, so its length marks where the value starts. No blank
    // is needed between them: "rc123" gives "rc" and "123", whereas "rcabc" is one unknown token.
    if (entry.tagType != TTagType::ttUnknown) entry.data = text::Trim(tagText.substr(token.size()));
    return entry;
}

std::string TTaggedMessage::GetTokenFromText(std::string_view tagText) {
    size_t n = 0;
    while (n < tagText.size() && IsAsciiLetter(tagText[n])) ++n;
    return std::string(tagText.substr(0, n));
}

TTagType TTaggedMessage::GetTokenID(std::string_view token) {
    for (const auto& t : kTokens)
        if (text::SameText(token, t.longName) || text::SameText(token, t.shortName)) return t.kind;
    return TTagType::ttUnknown;
}

int TTaggedMessage::IsYesNoValue(std::string_view value) {
    const std::string v = text::Trim(value);
    for (const char* no : {"Nein", "No", "-"})
        if (text::SameText(v, no)) return 0;
    // The empty string is listed as a yes so that a bare tag works as a switch.
    for (const char* yes : {"Ja", "Yes", "+", ""})
        if (text::SameText(v, yes)) return 1;
    return -1;
}

size_t TTaggedMessage::GetRecipientDelimiterPosition(std::string_view value) {
    // A comma wins even behind a semicolon: "1;2,3" returns 4.
    size_t at = value.find(',');
    if (at == std::string_view::npos) at = value.find(';');
    return at == std::string_view::npos ? 0 : at + 1;
}

std::vector<TTagsRecipient> TTaggedMessage::GetRecipients(std::string_view value) {
    // The rest only ever loses its front, so the next "," and ";" found once stay
    // valid until passed; that keeps long lists linear.
    std::vector<TTagsRecipient> out;
    const std::string v = text::Trim(value);
    // A view into v, so v has to live as long as the loop runs.
    const std::string_view all(v);
    size_t p = 0;
    size_t nextComma = all.find(',');
    size_t nextSemicolon = all.find(';');
    while (p < all.size()) {
        if (nextComma != std::string_view::npos && nextComma < p) nextComma = all.find(',', p);
        if (nextSemicolon != std::string_view::npos && nextSemicolon < p)
            nextSemicolon = all.find(';', p);
        // Semicolons separate entries once no comma is left ahead. "1;2,3;4" therefore gives
        // "1;2", "3" and "4".
        const size_t delim = nextComma != std::string_view::npos ? nextComma : nextSemicolon;
        if (delim == std::string_view::npos) {
            out.push_back({std::string(all.substr(p)), ""});
            break;
        }
        // Blanks before the delimiter stay in the entry, those after it are skipped. "1,,2" yields
        // an empty entry in the middle, while a trailing delimiter adds none because p has reached
        // the end.
        out.push_back({std::string(all.substr(p, delim - p)), ""});
        p = delim + 1;
        while (p < all.size() && IsBlank(all[p])) ++p;
    }
    return out;
}

}  // namespace talvo
