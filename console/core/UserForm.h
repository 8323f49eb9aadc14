#pragma once
// The rules of the user dialogs without the widgets: sender-id length, id lists,
// routing items, OK validation and the edit caption; and what the main window
// hands the dialogs (template names, enabled modems) and the edit it writes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Profile.h"
#include "data/FBConnection.h"

namespace talvo::console {

inline constexpr const char* kSmsServiceRouting = "SMS Service";

// 15 for an empty text or an optional "+" and ASCII digits, else 11.
int SenderIdMaxLength(const std::string& text);
// The text cut to its maximum length (in characters) and the caret put back,
// at most at the end.
struct SenderIdCut {
    std::string text;
    int caret = 0;
};
SenderIdCut CutSenderId(const std::string& text, int caret);

// The entries in order, repeats left out.
std::vector<std::string> UniqueIds(const std::vector<std::string>& ids);

// Whole-number text as the numeric fields accept it; nothing for anything else.
std::optional<int32_t> ParseInteger(const std::string& text);

struct RoutingModem {
    std::string comName;
    std::string phone;
};
// The routing item of a send_with value: 0 default (empty or unknown), 1 "SMS
// Service", 2 + k the modem at position k.
int RoutingIndex(const std::string& sendWith, const std::vector<RoutingModem>& modems);
// The send_with value of a routing item.
std::string RoutingValue(int index, const std::vector<RoutingModem>& modems);
// The enabled modems of the profile in list order.
std::vector<RoutingModem> EnabledModems(IXMLProfileType& profile);
// The names of the delivery (or incoming) templates of <AppDir>Templates/DeliveryTemplates.xml.
std::vector<std::string> TemplateNames(const std::string& applicationPath, bool incoming);

// What the user dialog holds when OK is pressed.
struct UserFormInput {
    std::string email;  // as typed
    bool unlimited = true;
    std::string limitsText;
    std::string daysText;
};

struct FormMessage {
    std::string caption;  // untranslated keys
    std::string text;
};

// The OK checks in their order; the first failing one, or nothing. The taken-test
// runs unless the dialog edits originalEmail and the e-mail equals it ignoring case;
// `taken` answers nothing when the database could not say.
std::optional<FormMessage> ValidateUserForm(const UserFormInput& in, bool editMode, const std::string& originalEmail,
                                            const std::function<std::optional<bool>(const std::string&)>& taken);

// "    (<left> Sms left to <until>)" appended to the edit caption; nothing for an
// unlimited user (left -1).
std::string EditCaptionSuffix(int64_t limitsLeft, const std::string& untilText);

// The dialog's values after OK.
struct UserFormResult {
    std::string email;
    std::string name;
    int32_t limits = -1;
    int32_t days = 0;
    std::string senderId;
    std::string shortName;
    std::string defaultTemplate;
    std::string defaultIncomingTemplate;
    std::string sendWith;
    int32_t limitPerNumber = 0;
    std::vector<std::string> receiverIDs;
    std::vector<std::string> incomingSenderIDs;
};

NewUser ToNewUser(const UserFormResult& r);
UserEdit ToUserEdit(const UserFormResult& r);

// The export file name: ".csv" appended when the file-name part has no ".".
std::string ExportFileName(const std::string& chosen);

// The main window's report texts (translated).
// With users that could not be read, the text says how many are missing from the file.
std::string ExportResultText(int rowsAdded, int notRead = 0);
std::string ImportResultText(int rowsAdded, int alreadyExist, int errors, int skipped, int invalid = 0);
// An export in the code page that could not hold every name: how many users lost
// characters, and the offer of a UTF-8 file.
std::string LostCharactersText(int users, const std::string& codePage);

}  // namespace talvo::console
