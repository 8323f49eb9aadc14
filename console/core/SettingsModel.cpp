/*
 * Moves settings between a profile and plain values that a dialog can edit, checks those values,
 * and adds helpers for gateways, the Exchange address, the proxy and profile files. ReadSettings
 * fills a SettingsValues with some of the numbers as text, Validate looks for the first bad entry,
 * and WriteSettings puts the values back; it relies on Validate having passed, because its number
 * conversions throw. MailAccountCache keeps the accounts of four mail kinds side by side while one
 * kind at a time is copied to or from a panel.
 */
#include "console/core/SettingsModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo::console {

namespace {

// Has no leading slash, because ExchangeUrlHelper appends it to text that already ends in one.
constexpr const char* kEwsPath = "EWS/Exchange.asmx";

std::string Trimmed(const std::string& s) { return text::Trim(s); }

// A getter that raises for a missing element shows an empty field.
template <class F>
std::string IntText(F&& getter) {
    // The empty text then fails IsInteger, so Validate asks for a number before the settings can
    // be written.
    try {
        return std::to_string(getter());
    } catch (const std::exception&) {
        return std::string();
    }
}

// Accepts surrounding blanks and throws on anything that is not a 32-bit integer. IsInteger makes
// the same test without throwing, so text it accepted converts here.
int32_t ToInt(const std::string& s) {
    const std::optional<int32_t> v = text::TryStrToInt(text::Trim(s));
    if (!v) throw EConvertError("'" + s + "' is not a valid integer value");
    return *v;
}

bool IsInteger(const std::string& s) { return text::TryStrToInt(text::Trim(s)).has_value(); }

// The field name is used twice: translated inside the message, and untranslated as the last
// member, by which the caller can tell the field.
SettingsError FieldError(const char* field) {
    return {_("input invalid"), text::ReplaceAll(_("Please provide valid input for field \"%s\""), "%s", _(field)),
            field};
}

}  // namespace

// ---------------------------------------------------------------- account cache

AccountPanel MailAccountCache::Panel(int kind) const {
    const MailAccounts& a = accounts_;
    // Fields that a kind does not have keep the panel's defaults, and an unknown kind returns the
    // panel untouched.
    AccountPanel p;
    switch (kind) {
        case kGroupWiseKind:
            p.login = a.gwLogin;
            p.password = a.gwPassword;
            p.domain = a.gwDomain;
            p.port = a.gwPort;
            break;
        case kGmailKind:
            p.login = a.gmailLogin;
            p.refreshToken = a.gmailRefreshToken;
            break;
        case kImapKind:
            p.login = a.imapLogin;
            p.password = a.imapPassword;
            p.domain = a.imapDomain;
            p.port = a.imapPort;
            p.useSsl = a.imapUseSSL;
            p.smtpLogin = a.imapSMTPLogin;
            p.smtpPassword = a.imapSMTPPassword;
            p.smtpDomain = a.imapSMTPDomain;
            p.smtpPort = a.imapSMTPPort;
            p.smtpUseSsl = a.imapSMTPUseSSL;
            break;
        case kExchangeKind:
            p.login = a.exchangeEWSLogin;
            p.password = a.exchangeEWSPassword;
            p.url = a.exchangeEWSUrl;
            break;
        default: break;
    }
    return p;
}

// The counterpart of Panel: a field added to one has to be added to the other, or what the user
// typed is lost when the panel changes. Only the given kind's fields are written, so the other
// accounts keep their values, and an unknown kind changes nothing.
void MailAccountCache::Store(int kind, const AccountPanel& p) {
    MailAccounts& a = accounts_;
    switch (kind) {
        case kGroupWiseKind:
            a.gwLogin = p.login;
            a.gwPassword = p.password;
            a.gwDomain = p.domain;
            a.gwPort = p.port;
            break;
        case kGmailKind:
            // The token comes only from a sign-in; the panel shows no field for it.
            a.gmailLogin = p.login;
            break;
        case kImapKind:
            a.imapLogin = p.login;
            a.imapPassword = p.password;
            a.imapDomain = p.domain;
            a.imapPort = p.port;
            a.imapUseSSL = p.useSsl;
            a.imapSMTPLogin = p.smtpLogin;
            a.imapSMTPPassword = p.smtpPassword;
            a.imapSMTPDomain = p.smtpDomain;
            a.imapSMTPPort = p.smtpPort;
            a.imapSMTPUseSSL = p.smtpUseSsl;
            break;
        case kExchangeKind:
            a.exchangeEWSLogin = p.login;
            a.exchangeEWSPassword = p.password;
            a.exchangeEWSUrl = p.url;
            break;
        default: break;
    }
}

// Store leaves the token alone, so the result of a sign-in comes in here, with login and token
// replaced together.
void MailAccountCache::SetGmail(const std::string& login, const std::string& refreshToken) {
    accounts_.gmailLogin = login;
    accounts_.gmailRefreshToken = refreshToken;
}

// ---------------------------------------------------------------- profile

SettingsValues ReadSettings(IXMLProfileType& profile, const std::vector<std::string>& allUsers) {
    SettingsValues v;
    auto server = profile.Get_Server();
    // The getter is passed as a lambda so that it runs, and may throw, inside IntText's try block.
    v.queueHours = IntText([&] { return server->Get_Sms_live_time_in_server(); });
    v.statusExpiryHours = IntText([&] { return server->GetSmsStatusExpirationPeriod(); });
    // The list counts from 0 and the stored level from 1: level 3 is shown as item 2, and
    // WriteSettings adds the 1 again.
    v.logLevelItem = server->GetLogLevel() - 1;
    v.language = Trimmed(server->Get_Default_language());
    v.startWithWindows = server->Get_Start_with_Windows() != 0;
    v.serviceLogin = server->Get_Service_login();
    v.servicePassword = server->Get_Service_password();
    v.globalSenderId = server->Get_Global_Sender_Id();
    v.allGateways = server->Get_All_GateWays();
    v.defaultGateway = server->Get_Sms_GateWay();
    v.useProxy = server->Get_Use_Proxy() != 0;
    v.proxyAddress = server->Get_Proxy_Address();
    v.proxyPort = IntText([&] { return server->Get_Proxy_Port(); });
    v.proxyLogin = server->Get_Proxy_Login();
    v.proxyPassword = server->Get_Proxy_Password();
    v.scannerTime = server->Get_Scanner_Time();
    v.isNeedDeleteSms = server->Get_IsNeedDeleteSMS();
    v.smsFolder = server->Get_SmsFolder();
    v.processNonSmsMails = server->Get_ProcessNonSmsMails();
    v.notifyByEmail = server->Get_IsNotifyByEmail();
    v.notifyEmail = server->Get_NotifyEmailAddress();
    v.notifyBySms = server->Get_IsNotifyBySMS();
    v.notifyPhone = server->Get_NotifySMSPhone();
    v.defaultIncomingAddress = server->Get_DefaultIncomingAddress();
    v.shortNameStartTag = server->GetShortNameStartTag();
    v.shortNameEndTag = server->GetShortNameEndTag();

    MailAccounts& a = v.accounts;
    auto gw = profile.Get_GW_connection();
    a.gwLogin = gw->Get_Login();
    a.gwPassword = gw->Get_Password();
    a.gwDomain = gw->Get_Domain();
    a.gwPort = IntText([&] { return gw->Get_Port(); });
    auto gmail = profile.Get_GMail_connection();
    a.gmailLogin = gmail->Get_Login();
    a.gmailRefreshToken = gmail->GetRefreshToken();
    auto imap = profile.Get_IMAP_connection();
    a.imapLogin = imap->Get_IMAPLogin();
    a.imapPassword = imap->Get_IMAPPassword();
    a.imapDomain = imap->Get_IMAPDomain();
    a.imapPort = IntText([&] { return imap->Get_IMAPPort(); });
    a.imapUseSSL = imap->Get_IMAPUseSSL();
    a.imapSMTPLogin = imap->Get_SMTPLogin();
    a.imapSMTPPassword = imap->Get_SMTPPassword();
    a.imapSMTPDomain = imap->Get_SMTPDomain();
    a.imapSMTPPort = IntText([&] { return imap->Get_SMTPPort(); });
    a.imapSMTPUseSSL = imap->Get_SMTPUseSSL();
    auto ews = profile.Get_ExchangeEWS_connection();
    a.exchangeEWSLogin = ews->Get_Login();
    a.exchangeEWSPassword = ews->Get_Password();
    a.exchangeEWSUrl = ews->Get_Url();
    // Shifted by one like the log level: connection type 1 is item 0.
    v.providerItem = server->Get_Mail_Connection_Type() - 1;
    v.groupWiseEditable = TUtils::IsGroupWiseExist();

    auto reports = profile.Get_Reports();
    v.reportEmail = reports->GetReportEmail();
    v.reportPeriodType = reports->GetReportPeriodType();
    v.useUserFilter = reports->GetUseUserFilter();
    // The names are stored as one text joined with ";". Only names in allUsers get an entry: with
    // "ann;bob" stored and the users bob and eve, bob is on, eve is off, and the next
    // WriteSettings stores "bob".
    const std::vector<std::string> checked = text::Split(reports->GetUsersForReport(), ";");
    for (const std::string& user : allUsers) {
        bool on = false;
        for (const std::string& c : checked)
            if (c == user) on = true;
        v.reportUsers.emplace_back(user, on);
    }
    return v;
}

// Stops at the first bad entry, in the order of the tests. An empty result means that the
// conversions in WriteSettings will not throw.
std::optional<SettingsError> Validate(const SettingsValues& v) {
    // The port must be a number even with the proxy switched off, because WriteSettings converts
    // it either way.
    if (!IsInteger(v.proxyPort)) return FieldError("Proxy port");
    if (!IsInteger(v.queueHours)) return FieldError("Save sms in queue for");
    if (!IsInteger(v.statusExpiryHours)) return FieldError("SMS status expire in");
    // The address is checked only while the notice is on, so an old entry does not block a dialog
    // that no longer uses it. The phone number below is treated the same way.
    if (v.notifyByEmail && !TUtils::IsEmailValid(v.notifyEmail)) return FieldError("Administrator's e-mail address");
    if (v.notifyBySms && !TUtils::CheckPhoneNumber(v.notifyPhone)) return FieldError("Administrator's phone number");
    if (!v.defaultIncomingAddress.empty() && !TUtils::IsEmailValid(v.defaultIncomingAddress))
        return FieldError("Default email address for incoming messages");
    // The tags go in pairs, both or neither. With a start tag "[" and a blank end tag, hasStart is
    // true and the message names the end tag, the one still to be filled in.
    const bool hasStart = !Trimmed(v.shortNameStartTag).empty(), hasEnd = !Trimmed(v.shortNameEndTag).empty();
    if (hasStart != hasEnd) return FieldError(hasStart ? "Short Name end tag" : "Short Name start tag");
    // Period type 0 needs no address; with any other type an empty address is an error as well.
    if (v.reportPeriodType != 0 && (v.reportEmail.empty() || !TUtils::IsEmailValid(v.reportEmail)))
        return FieldError("Email for Administrator's Report");
    if (v.useUserFilter) {
        bool any = false;
        for (const auto& u : v.reportUsers) any = any || u.second;
        // A filter with nobody ticked is refused. The error names no field, since it concerns the
        // whole list of users.
        if (!any)
            return SettingsError{_("input invalid"), _("Please choose some user(s) in \"Report for Administrator\""),
                                 ""};
    }
    // The GroupWise fields can only be typed into where its client exists; a port
    // the user cannot reach must not keep the dialog from closing.
    if (v.groupWiseEditable && !IsInteger(v.accounts.gwPort)) return FieldError("GroupWise port");
    // Both ports are required whichever provider is chosen, because WriteSettings converts them
    // without a test of its own.
    if (!IsInteger(v.accounts.imapPort)) return FieldError("IMAP port");
    if (!IsInteger(v.accounts.imapSMTPPort)) return FieldError("SMTP port");
    return std::nullopt;
}

// Changes only the profile in memory; saving it is a separate step. The setters run one after
// another, so a conversion that throws halfway would leave the earlier values already set, which
// is why Validate has to come first.
void WriteSettings(const SettingsValues& v, IXMLProfileType& profile) {
    const MailAccounts& a = v.accounts;
    auto gw = profile.Get_GW_connection();
    // Validate lets a port that is no number pass where the GroupWise fields cannot be edited; the
    // profile then keeps the port it had.
    if (IsInteger(a.gwPort)) gw->Set_Port(ToInt(a.gwPort));
    gw->Set_Login(Trimmed(a.gwLogin));
    gw->Set_Password(Trimmed(a.gwPassword));
    gw->Set_Domain(Trimmed(a.gwDomain));
    auto gmail = profile.Get_GMail_connection();
    gmail->Set_Login(Trimmed(a.gmailLogin));
    // The token goes in exactly as it came from the sign-in, without trimming, since nobody types
    // it.
    gmail->SetRefreshToken(a.gmailRefreshToken);
    auto imap = profile.Get_IMAP_connection();
    imap->Set_IMAPPort(ToInt(a.imapPort));
    imap->Set_IMAPLogin(Trimmed(a.imapLogin));
    imap->Set_IMAPPassword(Trimmed(a.imapPassword));
    imap->Set_IMAPDomain(Trimmed(a.imapDomain));
    imap->Set_IMAPUseSSL(a.imapUseSSL);
    imap->Set_SMTPPort(ToInt(a.imapSMTPPort));
    imap->Set_SMTPLogin(Trimmed(a.imapSMTPLogin));
    imap->Set_SMTPPassword(Trimmed(a.imapSMTPPassword));
    imap->Set_SMTPDomain(Trimmed(a.imapSMTPDomain));
    imap->Set_SMTPUseSSL(a.imapSMTPUseSSL);

    auto server = profile.Get_Server();
    server->Set_Sms_live_time_in_server(ToInt(v.queueHours));
    server->SetSmsStatusExpirationPeriod(ToInt(v.statusExpiryHours));
    server->SetLogLevel(v.logLevelItem + 1);
    server->Set_Start_with_Windows(v.startWithWindows ? 1 : 0);
    server->Set_Service_login(Trimmed(v.serviceLogin));
    server->Set_Service_password(Trimmed(v.servicePassword));
    server->Set_Global_Sender_Id(Trimmed(v.globalSenderId));
    // Only the chosen gateway is written. The list read into allGateways is not put back by this
    // function.
    server->Set_Sms_GateWay(v.defaultGateway);
    server->Set_Use_Proxy(v.useProxy ? 1 : 0);
    server->Set_Proxy_Address(Trimmed(v.proxyAddress));
    server->Set_Proxy_Login(Trimmed(v.proxyLogin));
    server->Set_Proxy_Password(Trimmed(v.proxyPassword));
    server->Set_Proxy_Port(ToInt(v.proxyPort));
    server->Set_Scanner_Time(v.scannerTime);
    server->Set_IsNeedDeleteSMS(v.isNeedDeleteSms);
    server->Set_SmsFolder(Trimmed(v.smsFolder));
    server->Set_ProcessNonSmsMails(v.processNonSmsMails);
    server->Set_Mail_Connection_Type(v.providerItem + 1);
    auto ews = profile.Get_ExchangeEWS_connection();
    ews->Set_Login(a.exchangeEWSLogin);
    ews->Set_Password(a.exchangeEWSPassword);
    ews->Set_Url(a.exchangeEWSUrl);
    server->Set_IsNotifyByEmail(v.notifyByEmail);
    server->Set_NotifyEmailAddress(Trimmed(v.notifyEmail));
    server->Set_IsNotifyBySMS(v.notifyBySms);
    server->Set_NotifySMSPhone(Trimmed(v.notifyPhone));
    server->Set_DefaultIncomingAddress(Trimmed(v.defaultIncomingAddress));
    server->SetShortNameStartTag(Trimmed(v.shortNameStartTag));
    server->SetShortNameEndTag(Trimmed(v.shortNameEndTag));

    auto reports = profile.Get_Reports();
    reports->SetReportEmail(v.reportEmail);
    reports->SetReportPeriodType(v.reportPeriodType);
    reports->SetUseUserFilter(v.useUserFilter);
    // Rebuilds the ";" list that ReadSettings splits, with the ticked users in the order of
    // reportUsers.
    std::vector<std::string> checked;
    for (const auto& u : v.reportUsers)
        if (u.second) checked.push_back(u.first);
    reports->SetUsersForReport(text::Join(checked, ";"));
    // The stored language is touched only after an actual change, so saving other settings leaves
    // it exactly as it was.
    if (v.languageChanged) server->Set_Default_language(Trimmed(v.language));
}

// ---------------------------------------------------------------- gateways

std::vector<std::string> SplitGateways(const std::string& allGateways) {
    std::vector<std::string> out;
    // Blank text means no gateways, so it gives an empty list. Otherwise "gw1, gw2" gives "gw1"
    // and "gw2", each entry being trimmed after the split.
    if (Trimmed(allGateways).empty()) return out;
    for (const std::string& entry : text::Split(allGateways, ",")) out.push_back(Trimmed(entry));
    return out;
}

// The first two positions have names of their own and later ones carry their index, so before
// translation index 2 gives "User defined2".
std::string GetGatewayName(const std::vector<std::string>& gateways, int index, const std::string& defaultGateway) {
    std::string name;
    if (index == 0)
        name = _("Primary");
    else if (index == 1)
        name = _("Secondary");
    else
        name = _("User defined") + std::to_string(index);
    // Without a stored default the first gateway counts as the default. With the gateways "a" and
    // "b" and the default "b", index 1 gives "Secondary [Default]". The sign is tested before the
    // cast, because a negative int would become a huge size_t.
    const bool isDefault = (index >= 0 && static_cast<size_t>(index) < gateways.size() &&
                            gateways[static_cast<size_t>(index)] == defaultGateway) ||
                           (index == 0 && defaultGateway.empty());
    if (isDefault) name += " [" + _("Default") + "]";
    return name;
}

std::string GatewayItemText(const std::string& name, const std::string& status) { return name + " - " + status; }

// ---------------------------------------------------------------- Exchange address

ExchangeUrlEdit ExchangeUrlHelper(const std::string& input, int caret) {
    // Starts as the input unchanged with the caret where it was; the early returns below hand back
    // just that, with changed false.
    ExchangeUrlEdit r{input, caret, 0, false};
    // Scheme, host and path; no scheme is "http", no path is "/".
    std::string scheme = "http", rest = input;
    if (const size_t p = input.find("://"); p != std::string::npos) {
        scheme = input.substr(0, p);
        rest = input.substr(p + 3);
    } else {
        // A scheme still being typed ("http:", "https:/") has no host yet.
        const size_t colon = input.find(':');
        if (colon != std::string::npos && colon > 0) {
            bool letters = true;
            for (size_t i = 0; i < colon; ++i) letters = letters && std::isalpha(static_cast<unsigned char>(input[i]));
            const std::string after = input.substr(colon + 1);
            // "https:/" stops here, but "host:8080" goes on, because what follows its colon is
            // neither empty nor a slash.
            if (letters && (after.empty() || after == "/")) return r;
        }
    }
    const size_t slash = rest.find('/');
    // Without a slash find gives npos, and substr then takes the whole rest as the host.
    const std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    // An address that already has a path is left as the user wrote it. A host reading "http" or
    // "https" is a scheme of which the colon has not been typed yet.
    if (host.empty() || path != "/" || text::SameText(host, "http") || text::SameText(host, "https")) return r;

    std::string t = input;
    // The dot is the sign that a real host name is being typed: "mail" alone gets no scheme. Text
    // that contains "http" anywhere is not given another one.
    if (host.find('.') != std::string::npos && text::SameText(scheme, "http") && !text::ContainsNoCase(t, "http"))
        t = "https://" + t;
    // Counts UTF-16 units and not bytes: a letter such as "ü" takes two bytes in UTF-8 but is one
    // unit here.
    const auto len = [](const std::string& s) { return static_cast<int>(text::Utf16Length(s)); };
    // A closing slash asks for the service path, which is returned as the selection so that
    // further typing can replace it. "a.b/" first gets the eight characters of the scheme, making
    // 12, so the selection starts at 12 and is 17 long.
    if (!t.empty() && t.back() == '/' && !text::SameText(t, "http://") && !text::SameText(t, "https://")) {
        r.selectionStart = len(t);
        t += kEwsPath;
        r.selectionLength = len(kEwsPath);
    } else {
        r.selectionStart = len(t);
    }
    r.changed = t != input;
    r.text = t;
    return r;
}

CheckProxy GatewayCheckProxy(bool useProxy, const std::string& address, const std::string& port,
                             const std::string& login, const std::string& password) {
    CheckProxy p;
    // With the proxy off the other arguments are ignored and the default CheckProxy is returned.
    if (!useProxy) return p;
    p.host = Trimmed(address);
    // A port that is empty or no number becomes 80 instead of raising an error, unlike in
    // WriteSettings.
    p.port = text::StrToIntDef(Trimmed(port), 80);
    p.login = Trimmed(login);
    p.password = Trimmed(password);
    return p;
}

void ExportProfile(IXMLProfileType& profile, const std::string& fileName) {
    // The profile's writer keeps the mode of a file that exists: make it one of
    // the owner's alone before writing.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail if the name itself is a symbolic link, so the export does not
    // write through it to another file.
    if (fd < 0) throw EInOutError("Cannot write " + fileName + ": " + std::strerror(errno));
    // The mode given to open applies only to a file it creates, so one that was there with 0644
    // needs this call to become 0600. If it fails, the export ends before any setting is written.
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!ok) throw EInOutError("Cannot write " + fileName + ": " + std::strerror(errno));
    profile.SaveProfile(fileName);
}

std::shared_ptr<IXMLProfileType> ImportProfile(const std::string& fileName, const std::string& path) {
    std::shared_ptr<IXMLProfileType> imported = Loadprofile(fileName);
    // From here on the profile belongs to the given path, so a later save goes there and not into
    // the file it was imported from. Nothing is written yet.
    imported->Set_Path(path);
    return imported;
}

// The lowest result is 15: "10", an empty field and "abc" all give 15, while "20" gives 20.
int ScannerTimeOnExit(const std::string& s) {
    const std::optional<int32_t> v = text::TryStrToInt(Trimmed(s));
    return !v || *v < 15 ? 15 : *v;
}

}  // namespace talvo::console
