#pragma once
// The settings dialog without its widgets: the values its controls hold, the OK
// checks, the reading and writing of the profile, the gateway list's item names,
// the Exchange address helper and the per-provider mail account cache.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Profile.h"

namespace talvo::console {

// Mail_Connection_Type values; the provider list's item is the value - 1.
enum MailProviderKind : int32_t {
    kGroupWiseKind = 1,
    kGmailKind = 2,
    kImapKind = 3,
    kExchangeKind = 4,
};

// The accounts of every provider, as the dialog holds them (ports as typed text).
struct MailAccounts {
    std::string gwLogin, gwPassword, gwDomain, gwPort;
    std::string gmailLogin, gmailRefreshToken;
    std::string imapLogin, imapPassword, imapDomain, imapPort;
    bool imapUseSSL = false;
    std::string imapSMTPLogin, imapSMTPPassword, imapSMTPDomain, imapSMTPPort;
    bool imapSMTPUseSSL = false;
    std::string exchangeEWSLogin, exchangeEWSPassword, exchangeEWSUrl;
    bool operator==(const MailAccounts&) const = default;
};

// What one provider's panel shows. Fields a provider does not have stay empty.
struct AccountPanel {
    std::string login, password, domain, port;
    bool useSsl = false;
    std::string smtpLogin, smtpPassword, smtpDomain, smtpPort;
    bool smtpUseSsl = false;
    std::string url;             // Exchange
    std::string refreshToken;    // Gmail (not shown)
    bool operator==(const AccountPanel&) const = default;
};

// One set of account values per provider, so that switching the provider keeps
// what was typed for each.
class MailAccountCache {
public:
    MailAccountCache() = default;
    explicit MailAccountCache(MailAccounts accounts) : accounts_(std::move(accounts)) {}

    // The panel of a provider filled from the cache; an unknown kind gives an empty one.
    AccountPanel Panel(int kind) const;
    // Copies the fields of the provider's panel into the cache.
    void Store(int kind, const AccountPanel& panel);
    // The Gmail sign-in's result.
    void SetGmail(const std::string& login, const std::string& refreshToken);

    const MailAccounts& Accounts() const { return accounts_; }

private:
    MailAccounts accounts_;
};

// Every value the dialog edits, in the form its controls hold it.
struct SettingsValues {
    // Server
    std::string queueHours;        // "Save SMS in queue for"
    std::string statusExpiryHours; // "SMS status expire in"
    int logLevelItem = 0;          // GetLogLevel - 1
    std::string language;
    bool languageChanged = false;
    bool startWithWindows = false;
    std::string serviceLogin, servicePassword;
    std::string globalSenderId;
    std::string allGateways;       // kept; the list itself is never written
    std::string defaultGateway;    // the chosen gateway's address
    // Proxy
    bool useProxy = false;
    std::string proxyAddress, proxyPort, proxyLogin, proxyPassword;
    // E-mail
    int scannerTime = 15;
    int isNeedDeleteSms = 0;  // 0 move to folder, 1 remove
    std::string smsFolder;
    int processNonSmsMails = 0;
    int providerItem = -1;    // Mail_Connection_Type - 1
    MailAccounts accounts;
    bool groupWiseEditable = false;  // the GroupWise client is installed
    // Admin Notifications
    bool notifyByEmail = false;
    std::string notifyEmail;
    bool notifyBySms = false;
    std::string notifyPhone;
    std::string reportEmail;
    int reportPeriodType = 0;  // 0 = "no report"
    bool useUserFilter = true;
    std::vector<std::pair<std::string, bool>> reportUsers;  // e-mail, checked; in list order
    // Incoming Messages
    std::string defaultIncomingAddress;
    std::string shortNameStartTag, shortNameEndTag;

    bool operator==(const SettingsValues&) const = default;
};

// The values as the profile holds them (FillControls). Users for the report list
// come from the caller (the database's order); those named in the profile are checked.
SettingsValues ReadSettings(IXMLProfileType& profile, const std::vector<std::string>& allUsers);

// The first failing OK check; nothing means every check passed.
struct SettingsError {
    std::string caption;  // "input invalid"
    std::string text;     // the box's text, translated
    std::string field;    // the field named, untranslated ("" for the report users check)
};
std::optional<SettingsError> Validate(const SettingsValues& values);

// Writes the values into the profile in the dialog's order. Call only after
// Validate passed; raises EConvertError on a value the checks would have refused.
void WriteSettings(const SettingsValues& values, IXMLProfileType& profile);

// The gateway endpoints of "all_gateways", split at commas, each trimmed; empty
// entries keep their place.
std::vector<std::string> SplitGateways(const std::string& allGateways);

// "Primary", "Secondary", "User defined<n>", with " [Default]" for the default
// entry (the first one when no default is set). Translated.
std::string GetGatewayName(const std::vector<std::string>& gateways, int index, const std::string& defaultGateway);
// "<name> - <status>".
std::string GatewayItemText(const std::string& name, const std::string& status);

// The Exchange address helper, applied to each change of "URL:".
struct ExchangeUrlEdit {
    std::string text;
    int selectionStart = 0;   // the caret when selectionLength is 0
    int selectionLength = 0;
    bool changed = false;     // the text differs from the input
};
// caret: the caret's position in the input (kept when nothing changes).
ExchangeUrlEdit ExchangeUrlHelper(const std::string& text, int caret);

// The proxy of the gateway check: the fields only while "Use proxy" is checked.
struct CheckProxy {
    std::string host;
    int port = 0;
    std::string login, password;
};
CheckProxy GatewayCheckProxy(bool useProxy, const std::string& address, const std::string& port,
                             const std::string& login, const std::string& password);

// Writes the profile as it stands to an export file that only the owner may
// read (it holds every account password). Raises on failure.
void ExportProfile(IXMLProfileType& profile, const std::string& fileName);
// Loads an exported profile that takes over the given path. Raises the
// profile's loading error.
std::shared_ptr<IXMLProfileType> ImportProfile(const std::string& fileName, const std::string& path);

// A scanner time as left by the user: below 15 or no number gives 15.
int ScannerTimeOnExit(const std::string& text);

}  // namespace talvo::console
