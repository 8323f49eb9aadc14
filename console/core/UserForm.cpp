/*
 * Implements the rules behind the user dialogs as free functions that keep no state between calls,
 * so each result depends on the arguments and on what they give access to. Text from the input
 * controls is cut, parsed and checked here. A form that passes the checks is described by a
 * UserFormResult, which is copied into the record for the database code. The routing functions
 * translate between a stored send_with value and a list position, so both directions need the same
 * modem list. The last functions build the export file name and the translated report texts.
 */
#include "console/core/UserForm.h"

#include <algorithm>
#include <set>

#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "messages/TemplateProvider.h"

namespace talvo::console {

// One character outside the digits lowers the limit for the whole text: "+4912345" gives 15, "+49
// 12" gives 11 because of the space.
int SenderIdMaxLength(const std::string& text) {
    size_t i = 0;
    if (!text.empty() && text[0] == '+') i = 1;
    if (text.empty()) return 15;
    if (i == text.size()) return 11;  // "+" alone is not "+digits"
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return 11;
    return 15;
}

// The limit is taken from the uncut text. "12345678901A" has 12 characters and a letter, so it is
// cut to 11 and becomes "12345678901", although digits alone could have 15. Cutting works on code
// points, so a multi-byte UTF-8 character is never split. A caret of 12 ends up at 11 here, a
// negative one at 0.
SenderIdCut CutSenderId(const std::string& text, int caret) {
    const size_t max = static_cast<size_t>(SenderIdMaxLength(text));
    std::u32string chars = text::Utf8ToUtf32(text);
    if (chars.size() > max) chars.resize(max);
    SenderIdCut out;
    out.text = text::Utf32ToUtf8(chars);
    out.caret = std::clamp(caret, 0, static_cast<int>(chars.size()));
    return out;
}

// The set only remembers what was seen, while the vector keeps the order of first appearance.
// Comparison is exact, so "A1" and "a1" both stay: {"b", "a", "b"} gives {"b", "a"}.
std::vector<std::string> UniqueIds(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

std::optional<int32_t> ParseInteger(const std::string& textIn) { return text::TryStrToInt(textIn); }

// Inverse of RoutingValue for the same list. The fixed service name is tested before the modems,
// so it wins over a modem with that name, and of two modems with equal names the first is chosen.
int RoutingIndex(const std::string& sendWith, const std::vector<RoutingModem>& modems) {
    if (sendWith.empty()) return 0;
    if (sendWith == kSmsServiceRouting) return 1;
    for (size_t k = 0; k < modems.size(); ++k)
        if (modems[k].comName == sendWith) return static_cast<int>(k) + 2;
    return 0;
}

// With two modems, index 3 gives modems[1], while index 4 and negative ones give the empty
// default. The test for 2 comes before the subtraction, which keeps the cast to size_t from
// wrapping.
std::string RoutingValue(int index, const std::vector<RoutingModem>& modems) {
    if (index == 1) return kSmsServiceRouting;
    if (index >= 2 && static_cast<size_t>(index - 2) < modems.size()) return modems[static_cast<size_t>(index - 2)].comName;
    return "";
}

// Positions in the result count enabled modems only, so they can differ from those in the profile.
// The try block spans the whole walk: if reading a later modem throws, the ones already collected
// are still returned.
std::vector<RoutingModem> EnabledModems(IXMLProfileType& profile) {
    std::vector<RoutingModem> out;
    try {
        auto list = profile.Get_Modems()->Get_ModemList();
        const int32_t n = list->GetModemsCount();
        for (int32_t i = 0; i < n; ++i) {
            auto m = list->GetModem(i);
            if (m->GetEnabled()) out.push_back({m->GetCOMName(), m->GetPhoneNumber()});
        }
    } catch (const std::exception&) {
        // A profile without a modem list offers no modems.
    }
    return out;
}

// The path is joined without adding a separator, so applicationPath must end with one.
std::vector<std::string> TemplateNames(const std::string& applicationPath, bool incoming) {
    TTemplateProvider provider;
    provider.LoadFromXmlFile(applicationPath + "Templates/DeliveryTemplates.xml", incoming ? tltIncoming : tltDelivery,
                             false);
    std::vector<std::string> out;
    for (const auto& t : provider.Templates()) out.push_back(t->GetTemplateName());
    return out;
}

// The order matters: the address is known to be non-empty and valid before the database is asked,
// and the number checks build on each other. The caption and text returned are untranslated keys.
std::optional<FormMessage> ValidateUserForm(const UserFormInput& in, bool editMode, const std::string& originalEmail,
                                            const std::function<std::optional<bool>(const std::string&)>& taken) {
    const std::string e = text::Trim(in.email);
    if (e.empty()) return FormMessage{"Not enough data", "Please enter user's email address"};
    if (!TUtils::IsEmailValid(e)) return FormMessage{"Email address not valid", "Please provide valid email address"};
    // Without this exception a user being edited would collide with their own stored address, even
    // if only its letter case was changed.
    if (!(editMode && text::AsciiLower(e) == text::AsciiLower(originalEmail))) {
        // A read that fails lets the address pass; the insert itself refuses a taken one.
        if (taken && taken(e).value_or(false)) return FormMessage{"Add user", "This email address already exists"};
    }
    // Both texts are ignored for an unlimited user. Getting past this check guarantees that both
    // parse, which the dereferences in the next check depend on. Zero is accepted in either field.
    if (!in.unlimited && (!ParseInteger(in.limitsText) || !ParseInteger(in.daysText)))
        return FormMessage{"Not enough data", "Please fill limits and period fields"};
    // A pasted "-5" passes the digit filter; -1 SMS would read as "unlimited".
    if (!in.unlimited && (*ParseInteger(in.limitsText) < 0 || *ParseInteger(in.daysText) < 0))
        return FormMessage{"input invalid", "Limits and period cannot be negative"};
    return std::nullopt;
}

// The date goes in as an argument, not as part of the format, so a percent sign in it is harmless.
// With 12 left and "01.05.2030" the untranslated result is "    (12 Sms left to 01.05.2030)".
std::string EditCaptionSuffix(int64_t limitsLeft, const std::string& untilText) {
    if (limitsLeft == -1) return "";
    return text::Format("    (%lld%s%s)", static_cast<long long>(limitsLeft), _(" Sms left to ").c_str(),
                        untilText.c_str());
}

// A plain field-by-field copy: a value newly added to UserFormResult goes no further until it is
// copied here as well.
NewUser ToNewUser(const UserFormResult& r) {
    NewUser u;
    u.email = r.email;
    u.name = r.name;
    u.limits = r.limits;
    u.days = r.days;
    u.sender_id = r.senderId;
    u.short_name = r.shortName;
    u.default_template = r.defaultTemplate;
    u.default_incoming_template = r.defaultIncomingTemplate;
    u.send_with = r.sendWith;
    u.limit_per_phone = r.limitPerNumber;
    u.receiverIDs = r.receiverIDs;
    u.incomingSenderIDs = r.incomingSenderIDs;
    return u;
}

UserEdit ToUserEdit(const UserFormResult& r) { return ToNewUser(r); }

// The dot is looked for after the last slash only, so one in a directory name does not count:
// "/data/v1.2/users" becomes "/data/v1.2/users.csv", while "users.txt" stays as chosen.
std::string ExportFileName(const std::string& chosen) {
    const size_t slash = chosen.find_last_of('/');
    const std::string name = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
    return name.find('.') == std::string::npos ? chosen + ".csv" : chosen;
}

// rowsAdded is one higher than the number of users reported: 5 gives "4 user(s)".
std::string ExportResultText(int rowsAdded, int notRead) {
    std::string s = text::IntToStr(rowsAdded - 1) + _(" user(s) successfuly exported.");
    if (notRead != 0)
        s += "\r\n" + text::IntToStr(notRead) + _(" user(s) could not be read from the database and were not exported.");
    return s;
}

// As in the export text, one is taken off rowsAdded, and the last branch writes a plain 0 where no
// row was added. The remaining counts each add a line of their own when not zero: 4 rows and 2
// errors give "3 user(s)" followed by "2 error(s)".
std::string ImportResultText(int rowsAdded, int alreadyExist, int errors, int skipped, int invalid) {
    std::string s;
    if (alreadyExist != 0)
        s = text::IntToStr(rowsAdded - 1) + _(" user(s) successfuly added.") + "\r\n" + text::IntToStr(alreadyExist) +
            _(" users already exist.");
    else if (rowsAdded != 0)
        s = text::IntToStr(rowsAdded - 1) + _(" user(s) successfuly added.");
    else
        s = "0" + _(" user(s) successfuly added.");
    if (errors != 0) s += "\r\n" + text::IntToStr(errors) + _(" error(s) during import.");
    if (skipped != 0) s += "\r\n" + text::IntToStr(skipped) + _(" line(s) skipped: not a valid e-mail address.");
    if (invalid != 0) s += "\r\n" + text::IntToStr(invalid) + _(" line(s) skipped: negative limits or period.");
    return s;
}

// The format takes the code page first and the count second, the reverse of the parameters. A
// translation must keep both placeholders in that order, since their types differ.
std::string LostCharactersText(int users, const std::string& codePage) {
    return text::Format(_("The code page %s cannot hold every character of %d user(s): they were written with \"?\" "
                          "in their place. Export again as UTF-8, which this console reads (older installations "
                          "read only the code page)?")
                            .c_str(),
                        codePage.c_str(), users);
}

}  // namespace talvo::console
