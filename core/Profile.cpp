#include "core/Profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "core/XmlNames.h"

namespace talvo {

const char* const kDefaultAllGateways =
    "https://sms1.talvosms.example/TalvoRelaygate.asmx,https://sms2.talvosms.example/TalvoRelaygate.asmx";

namespace {

// The document shared by the profile and every element interface taken from it.
struct ProfileDocument {
    pugi::xml_document doc;
    std::string fileName;           // the file the document was loaded from
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    std::string declaredEncoding;   // an 8-bit encoding converted through iconv, else empty
    std::optional<std::string> passPhrase;
    // Elements that only reading made or filled with a default, never a setter: they
    // are no change of this program's when the file is merged.
    std::set<pugi::xml_node> defaulted;

    std::string PassPhraseBytes() const {
        return codepage::ToAnsi(passPhrase ? *passPhrase : InstallationPassPhrase());
    }
};
using DocumentPtr = std::shared_ptr<ProfileDocument>;
using xml::TextOf;

// An element whose only child is one text node.
bool IsTextElement(pugi::xml_node n) {
    const pugi::xml_node c = n.first_child();
    return c && !c.next_sibling() && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata);
}

bool HasElementChildren(pugi::xml_node n) {
    return static_cast<bool>(n.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; }));
}

bool IsBlankText(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// XML 1.0 cannot carry control characters other than tab and line breaks, and a
// file holding them could not be read back by other XML tools.
std::string XmlText(std::string_view value) {
    std::string s = text::SanitizeUtf8(value);
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') c = ' ';
    }
    return s;
}

void SetTextOf(pugi::xml_node n, std::string_view value) {
    while (pugi::xml_node c = n.first_child()) n.remove_child(c);
    if (!value.empty()) n.append_child(pugi::node_pcdata).set_value(XmlText(value).c_str());
}

// A marked sealed value: the element carries encrypted="1" and the value encrypted.
void SealElement(pugi::xml_node k, std::string_view plain, const ProfileDocument& doc) {
    if (!k.attribute("encrypted")) k.append_attribute("encrypted").set_value("1");
    SetTextOf(k, EncryptWithRijndaelBase64(codepage::ToAnsi(plain), doc.PassPhraseBytes()));
}

int32_t ToInteger(const char* name, const std::string& value) {
    if (auto v = text::TryStrToInt(text::Trim(value))) return *v;
    throw EConvertError(text::Format("'%s' is not a valid integer value for \"%s\"", value.c_str(), name));
}

uint32_t ToCardinal(const char* name, const std::string& value) {
    auto v = text::TryStrToInt64(text::Trim(value));
    if (v && *v >= 0 && *v <= 0xFFFFFFFFLL) return static_cast<uint32_t>(*v);
    throw EConvertError(text::Format("'%s' is not a valid integer value for \"%s\"", value.c_str(), name));
}

bool ToBoolean(const char* name, const std::string& value) {
    const std::string t = text::Trim(value);
    if (text::SameText(t, "true")) return true;
    if (text::SameText(t, "false")) return false;
    if (auto v = text::TryStrToInt(t)) return *v != 0;
    if (!t.empty()) {
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (end && *end == '\0' && t.find_first_of("0123456789") != std::string::npos) return d != 0;
    }
    throw EConvertError(text::Format("'%s' is not a valid Boolean value for \"%s\"", value.c_str(), name));
}

// The common rules of every element interface: keys are child elements found by
// name and created when missing.
class XmlNodeBinding {
public:
    XmlNodeBinding(DocumentPtr doc, pugi::xml_node node) : doc_(std::move(doc)), node_(node) {}

protected:
    pugi::xml_node Key(const char* name) {
        pugi::xml_node n = node_.child(name);
        if (!n) doc_->defaulted.insert(n = node_.append_child(name));
        return n;
    }
    void Written(pugi::xml_node n) { doc_->defaulted.erase(n); }

    std::string Text(const char* name) { return TextOf(Key(name)); }
    void SetText(const char* name, std::string_view value) {
        pugi::xml_node k = Key(name);
        SetTextOf(k, value);
        Written(k);
    }
    // The getter default rule: a key that is no text element gets the default first.
    // Blanks and line breaks alone, as a hand edit leaves them, count as empty too,
    // except in free text (a message, a tag) where they may be meant.
    std::string TextDef(const char* name, std::string_view def, bool freeText = false) {
        pugi::xml_node k = Key(name);
        if (!IsTextElement(k) || (!freeText && IsBlankText(TextOf(k)))) {
            SetTextOf(k, def);
            doc_->defaulted.insert(k);
        }
        return TextOf(k);
    }

    int32_t Integer(const char* name) { return ToInteger(name, Text(name)); }
    int32_t IntegerDef(const char* name, int32_t def) {
        return ToInteger(name, TextDef(name, std::to_string(def)));
    }
    void SetInteger(const char* name, int64_t value) { SetText(name, std::to_string(value)); }
    bool BooleanDef(const char* name, bool def) {
        return ToBoolean(name, TextDef(name, def ? "true" : "false"));
    }
    void SetBoolean(const char* name, bool value) { SetText(name, value ? "true" : "false"); }

    // Sealed and marked: a value found without the attribute is plain text, which
    // is stored again encrypted and marked before it is read.
    std::string Sealed(const char* name) {
        pugi::xml_node k = Key(name);
        if (!k.attribute("encrypted")) Seal(k, TextOf(k));
        return Decrypt(TextOf(k));
    }
    void SetSealed(const char* name, std::string_view value) {
        pugi::xml_node k = Key(name);
        Seal(k, value);
        Written(k);
    }
    void Seal(pugi::xml_node k, std::string_view value) { SealElement(k, value, *doc_); }
    // Sealed without the attribute; the default is the encryption of the empty text.
    std::string SealedUnmarked(const char* name) { return Decrypt(TextDef(name, Encrypt(""))); }
    void SetSealedUnmarked(const char* name, std::string_view value) { SetText(name, Encrypt(value)); }

    std::string Encrypt(std::string_view plain) const {
        return EncryptWithRijndaelBase64(codepage::ToAnsi(plain), doc_->PassPhraseBytes());
    }
    std::string Decrypt(std::string_view stored) const {
        return codepage::FromAnsi(DecryptWithRijndaelBase64(text::Trim(stored), doc_->PassPhraseBytes()));
    }

    DocumentPtr doc_;
    pugi::xml_node node_;
};

class TXMLServerType : public IXMLServerType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;

    int32_t Get_Sms_live_time_in_server() override { return Integer("sms_live_time_in_server"); }
    std::string Get_Service_login() override { return Sealed("service_login"); }
    std::string Get_Service_password() override { return Sealed("service_password"); }
    std::string Get_Default_language() override { return TextDef("language", "English"); }
    int32_t Get_Start_with_Windows() override { return IntegerDef("start_with_windows", 0); }
    std::string Get_Sms_GateWay() override { return TextDef("sms_gateway", ""); }
    std::string Get_All_GateWays() override { return TextDef("all_gateways", kDefaultAllGateways); }
    int32_t Get_Scanner_Time() override {
        const int32_t v = IntegerDef("scanner_time", 15);
        if (v >= 1) return v;
        SetInteger("scanner_time", 15);
        return 15;
    }
    std::string Get_Global_Sender_Id() override { return TextDef("global_sender_id", ""); }
    std::string Get_Proxy_Address() override { return TextDef("proxy_address", ""); }
    std::string Get_Proxy_Login() override { return TextDef("proxy_login", ""); }
    std::string Get_Proxy_Password() override {
        const pugi::xml_node k = Key("proxy_password");
        if (!IsTextElement(k)) return "";
        // Only a value this profile could have written decrypts; anything else reads empty.
        const std::string stored = text::Trim(TextOf(k));
        std::string once, raw;
        if (!base64::DecodeStrict(stored, once) || !base64::DecodeStrict(once, raw)) return "";
        try {
            return Decrypt(stored);
        } catch (const std::exception&) {
            return "";
        }
    }
    int32_t Get_Proxy_Port() override { return IntegerDef("proxy_port", 80); }
    int32_t Get_Use_Proxy() override { return IntegerDef("use_proxy", 0); }
    int32_t Get_Mail_Connection_Type() override { return IntegerDef("mail_connection_type", 2); }
    int32_t Get_IsNeedDeleteSMS() override { return IntegerDef("delete_sms", 0); }
    std::string Get_SmsFolder() override { return TextDef("sms_folder", "SMS"); }
    bool Get_IsNotifyByEmail() override { return BooleanDef("notify_by_email", false); }
    bool Get_IsNotifyBySMS() override { return BooleanDef("notify_by_sms", false); }
    std::string Get_NotifyEmailAddress() override { return SealedUnmarked("notify_email_address"); }
    std::string Get_NotifySMSPhone() override { return SealedUnmarked("notify_sms_phone"); }
    std::string Get_DefaultIncomingAddress() override { return SealedUnmarked("default_incoming_address"); }
    // The two short-name tags are stored crosswise; profiles written so are read so.
    std::string GetShortNameStartTag() override { return TextDef("short_name_end_tag", "", true); }
    std::string GetShortNameEndTag() override { return TextDef("short_name_start_tag", "", true); }
    int32_t GetLogLevel() override { return IntegerDef("log_level", 2); }
    int32_t Get_ProcessNonSmsMails() override { return IntegerDef("process_non-sms_mails", 1); }
    int32_t GetSmsStatusExpirationPeriod() override { return IntegerDef("sms_status_expiration_period", 0); }

    void Set_Sms_GateWay(const std::string& v) override { SetText("sms_gateway", v); }
    void Set_Sms_live_time_in_server(int32_t v) override { SetInteger("sms_live_time_in_server", v); }
    void Set_Service_login(const std::string& v) override { SetSealed("service_login", v); }
    void Set_Service_password(const std::string& v) override { SetSealed("service_password", v); }
    void Set_Default_language(const std::string& v) override { SetText("language", v); }
    void Set_Start_with_Windows(int32_t v) override { SetInteger("start_with_windows", v); }
    void Set_All_GateWays(const std::string& v) override { SetText("all_gateways", v); }
    void Set_Scanner_Time(int32_t v) override { SetInteger("scanner_time", v); }
    void Set_Global_Sender_Id(const std::string& v) override { SetText("global_sender_id", v); }
    void Set_Proxy_Address(const std::string& v) override { SetText("proxy_address", v); }
    void Set_Proxy_Login(const std::string& v) override { SetText("proxy_login", v); }
    void Set_Proxy_Password(const std::string& v) override { SetSealedUnmarked("proxy_password", v); }
    void Set_Proxy_Port(int32_t v) override { SetInteger("proxy_port", v > 0 ? v : 80); }
    void Set_Use_Proxy(int32_t v) override { SetInteger("use_proxy", v); }
    void Set_Mail_Connection_Type(int32_t v) override { SetInteger("mail_connection_type", v); }
    void Set_IsNeedDeleteSMS(int32_t v) override { SetInteger("delete_sms", v); }
    void Set_SmsFolder(const std::string& v) override { SetText("sms_folder", v); }
    void Set_IsNotifyByEmail(bool v) override { SetBoolean("notify_by_email", v); }
    void Set_IsNotifyBySMS(bool v) override { SetBoolean("notify_by_sms", v); }
    void Set_NotifyEmailAddress(const std::string& v) override { SetSealedUnmarked("notify_email_address", v); }
    void Set_NotifySMSPhone(const std::string& v) override { SetSealedUnmarked("notify_sms_phone", v); }
    void Set_DefaultIncomingAddress(const std::string& v) override {
        SetSealedUnmarked("default_incoming_address", v);
    }
    void SetShortNameStartTag(const std::string& v) override { SetText("short_name_end_tag", v); }
    void SetShortNameEndTag(const std::string& v) override { SetText("short_name_start_tag", v); }
    void SetLogLevel(int32_t v) override { SetInteger("log_level", v); }
    void Set_ProcessNonSmsMails(int32_t v) override { SetInteger("process_non-sms_mails", v); }
    void SetSmsStatusExpirationPeriod(int32_t v) override { SetInteger("sms_status_expiration_period", v); }
};

class TXMLGW_connectionType : public IXMLGW_connectionType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string Get_Login() override { return Sealed("login"); }
    std::string Get_Password() override { return Sealed("password"); }
    int32_t Get_Port() override { return Integer("port"); }
    std::string Get_Domain() override { return Text("domain"); }
    void Set_Login(const std::string& v) override { SetSealed("login", v); }
    void Set_Password(const std::string& v) override { SetSealed("password", v); }
    void Set_Port(int32_t v) override { SetInteger("port", v); }
    void Set_Domain(const std::string& v) override { SetText("domain", v); }
};

class TXMLGMail_connectionType : public IXMLGMail_connectionType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string Get_Login() override { return Sealed("login"); }
    std::string Get_Password() override { return Sealed("password"); }
    void Set_Login(const std::string& v) override { SetSealed("login", v); }
    void Set_Password(const std::string& v) override { SetSealed("password", v); }
    std::string GetRefreshToken() override { return Sealed("refresh_token"); }
    void SetRefreshToken(const std::string& v) override { SetSealed("refresh_token", v); }
};

class TXMLIMAP_connectionType : public IXMLIMAP_connectionType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string Get_IMAPLogin() override { return Sealed("imaplogin"); }
    std::string Get_IMAPPassword() override { return Sealed("imappassword"); }
    int32_t Get_IMAPPort() override { return IntegerDef("imapport", 143); }
    std::string Get_IMAPDomain() override { return Text("imapdomain"); }
    bool Get_IMAPUseSSL() override { return BooleanDef("imapusessl", false); }
    void Set_IMAPLogin(const std::string& v) override { SetSealed("imaplogin", v); }
    void Set_IMAPPassword(const std::string& v) override { SetSealed("imappassword", v); }
    void Set_IMAPPort(int32_t v) override { SetInteger("imapport", v); }
    void Set_IMAPDomain(const std::string& v) override { SetText("imapdomain", v); }
    void Set_IMAPUseSSL(bool v) override { SetBoolean("imapusessl", v); }
    std::string Get_SMTPLogin() override { return Sealed("smtplogin"); }
    std::string Get_SMTPPassword() override { return Sealed("smtppassword"); }
    int32_t Get_SMTPPort() override { return IntegerDef("smtpport", 25); }
    std::string Get_SMTPDomain() override { return Text("smtpdomain"); }
    bool Get_SMTPUseSSL() override { return BooleanDef("smtpusessl", false); }
    void Set_SMTPLogin(const std::string& v) override { SetSealed("smtplogin", v); }
    void Set_SMTPPassword(const std::string& v) override { SetSealed("smtppassword", v); }
    void Set_SMTPPort(int32_t v) override { SetInteger("smtpport", v); }
    void Set_SMTPDomain(const std::string& v) override { SetText("smtpdomain", v); }
    void Set_SMTPUseSSL(bool v) override { SetBoolean("smtpusessl", v); }
};

class TXMLExchange_connectionType : public IXMLExchange_connectionType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string Get_ProfileName() override { return Text("exchange_profile_name"); }
    void Set_ProfileName(const std::string& v) override { SetText("exchange_profile_name", v); }
    std::string Get_Password() override { return Sealed("password"); }
    void Set_Password(const std::string& v) override { SetSealed("password", v); }
};

class TXMLExchangeEWS_connectionType : public IXMLExchangeEWS_connectionType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string Get_Login() override { return Sealed("login"); }
    void Set_Login(const std::string& v) override { SetSealed("login", v); }
    std::string Get_Password() override { return Sealed("password"); }
    void Set_Password(const std::string& v) override { SetSealed("password", v); }
    std::string Get_Url() override { return Text("Url"); }
    void Set_Url(const std::string& v) override { SetText("Url", v); }
};

class TXMLModemType : public IXMLModemType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    void SetCOMName(const std::string& v) override { SetText("COM_name", v); }
    void SetPINCode(const std::string& v) override { SetText("PIN_code", v); }
    void SetPhoneNumber(const std::string& v) override { SetText("phone_number", v); }
    void SetEnabled(bool v) override { SetBoolean("enabled", v); }
    void SetIsDefault(bool v) override { SetBoolean("default", v); }
    void SetPrefixes(const std::string& v) override { SetText("prefixes", v); }
    void SetBaudRate(uint32_t v) override { SetInteger("BaudRate", v); }
    void SetsendSMSPeriodType(uint8_t v) override { SetInteger("smsPeriodType", v); }
    void SetsendSMSPeriods(const std::string& v) override { SetText("smsPeriods", v); }
    void SetsendSMSPhone(const std::string& v) override { SetText("smsPhone", v); }
    void SetsendSMSText(const std::string& v) override { SetText("smsText", v); }
    void SetsendSMSTime(const std::string& v) override { SetText("smsTime", v); }
    std::string GetCOMName() override { return TextDef("COM_name", ""); }
    std::string GetPINCode() override { return TextDef("PIN_code", ""); }
    std::string GetPhoneNumber() override { return TextDef("phone_number", ""); }
    bool GetEnabled() override { return BooleanDef("enabled", false); }
    bool GetIsDefault() override { return BooleanDef("default", false); }
    std::string GetPrefixes() override { return TextDef("prefixes", ""); }
    uint32_t GetBaudRate() override { return ToCardinal("BaudRate", TextDef("BaudRate", "115200")); }
    uint8_t GetsendSMSPeriodType() override {
        return static_cast<uint8_t>(IntegerDef("smsPeriodType", 0));
    }
    std::string GetsendSMSPeriods() override { return TextDef("smsPeriods", ""); }
    std::string GetsendSMSPhone() override { return TextDef("smsPhone", ""); }
    std::string GetsendSMSText() override { return TextDef("smsText", "", true); }
    std::string GetsendSMSTime() override { return TextDef("smsTime", "15:00"); }
};

class TXMLModemListType : public IXMLModemListType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    // Only elements are modems: line breaks, blanks or a comment of a hand edit are not.
    int32_t GetModemsCount() override {
        int32_t n = 0;
        for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) ++n;
        return n;
    }
    std::shared_ptr<IXMLModemType> GetModem(int32_t index) override {
        pugi::xml_node c = node_.first_child();
        for (int32_t i = 0; c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            if (i++ == index) break;
        }
        if (index < 0 || !c) throw EListError(text::Format("List index out of bounds (%d)", index));
        return std::make_shared<TXMLModemType>(doc_, c);
    }
    void ClearModems() override {
        while (pugi::xml_node c = node_.first_child()) node_.remove_child(c);
    }
    int32_t AddModem() override {
        node_.append_child("modem");
        return GetModemsCount() - 1;
    }
};

class TXMLModemsType : public IXMLModemsType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    void SetStartMDWithSMSServer(bool v) override { SetBoolean("start_md_with_sms_server", v); }
    void SetUseDefaultModem(int32_t v) override { SetInteger("use_default_modem", v); }
    void SetLogLevel(int32_t v) override { SetInteger("log_level", v); }
    void SetModemCheckInterval(int32_t v) override { SetInteger("modem_check_interval", v); }
    bool GetStartMDWithSMSServer() override { return BooleanDef("start_md_with_sms_server", false); }
    int32_t GetUseDefaultModem() override { return IntegerDef("use_default_modem", 0); }
    int32_t GetLogLevel() override { return IntegerDef("log_level", 2); }
    int32_t GetModemCheckInterval() override { return IntegerDef("modem_check_interval", 30); }
    std::shared_ptr<IXMLModemListType> Get_ModemList() override {
        return std::make_shared<TXMLModemListType>(doc_, Key("modem_list"));
    }
};

class TXMLReportsType : public IXMLReportsType, XmlNodeBinding {
public:
    using XmlNodeBinding::XmlNodeBinding;
    std::string GetReportEmail() override { return TextDef("report_email", ""); }
    void SetReportEmail(const std::string& v) override { SetText("report_email", v); }
    int32_t GetReportPeriodType() override { return IntegerDef("period_type", 0); }
    void SetReportPeriodType(int32_t v) override { SetInteger("period_type", v); }
    std::string GetUsersForReport() override { return TextDef("users_for_report", ""); }
    void SetUsersForReport(const std::string& v) override { SetText("users_for_report", v); }
    bool GetUseUserFilter() override { return BooleanDef("use_user_filter", false); }
    void SetUseUserFilter(bool v) override { SetBoolean("use_user_filter", v); }
};

class StringWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string out;
};

// False for the Unicode encodings, which the document library reads itself.
bool IsEightBitEncoding(const std::string& name) {
    const std::string upper = text::AsciiUpper(name);
    return !(name.empty() || upper == "UTF-8" || upper == "UTF8" || upper.rfind("UTF-16", 0) == 0 ||
             upper.rfind("UTF-32", 0) == 0 || upper.rfind("UCS", 0) == 0 || upper.rfind("ISO-10646", 0) == 0);
}

std::string CharacterReference(char32_t cp) { return "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";"; }
std::string Underscore(char32_t) { return "_"; }

// The text as the encoding can hold it: each character it cannot hold becomes "_"
// (a name character, so a name stays a name). Unchanged when the encoding is unknown.
std::string HeldBy(const std::string& encoding, const std::string& utf8) {
    std::string bytes, back;
    if (!codepage::FromUtf8(utf8, encoding, bytes, Underscore) || !codepage::ToUtf8(bytes, encoding, back))
        return utf8;
    return back;
}

std::string LineFeedsOnly(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') out += s[i];
        else if (i + 1 >= s.size() || s[i + 1] != '\n') out += '\n';
    }
    return out;
}

// Character references are only understood in character data and attribute
// values. Before a save, everything else is brought into a form the file can carry
// literally, so that what is saved loads again with the same content: names,
// comments and processing instructions lose what the encoding cannot hold (see
// HeldBy) and keep LF for CR LF (as every reader would see them); a CDATA section
// that holds a CR or such a character becomes character data.
// The loader keeps a text of blanks and line feeds only as its element's single
// child. Beside other nodes it would be gone after a reload, and with it the
// layout the writer chose for its siblings (a mixed element is not indented), so a
// second save would differ from the first: such a text is left out of the file.
bool LostOnReload(pugi::xml_node n) {
    if (n.type() != pugi::node_pcdata || (!n.previous_sibling() && !n.next_sibling())) return false;
    if (n.previous_sibling().type() == pugi::node_pcdata || n.next_sibling().type() == pugi::node_pcdata)
        return false;  // written together with its neighbour as one text
    for (const char* c = n.value(); *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n') return false;  // a CR is written as a reference
    return true;
}

void PrepareForWriting(pugi::xml_node node, const std::string& encoding) {
    auto held = [&](const char* v) { return encoding.empty() ? std::string(v) : HeldBy(encoding, v); };
    for (pugi::xml_node n = node.first_child(); n;) {
        pugi::xml_node next = n.next_sibling();
        if (LostOnReload(n)) {
            node.remove_child(n);
            n = next;
            continue;
        }
        switch (n.type()) {
            case pugi::node_element:
            case pugi::node_declaration:
                if (held(n.name()) != n.name()) n.set_name(held(n.name()).c_str());
                for (pugi::xml_attribute a : n.attributes()) {
                    if (held(a.name()) != a.name()) a.set_name(held(a.name()).c_str());
                    if (n.type() == pugi::node_declaration && held(a.value()) != a.value())
                        a.set_value(held(a.value()).c_str());
                }
                // A declaration that was not the document's own (not at the start)
                // must not name a code page the text is not written in.
                // Every such attribute: a declaration may hold the name twice.
                if (n.type() == pugi::node_declaration && encoding.empty()) {
                    for (pugi::xml_attribute a = n.first_attribute(); a;) {
                        const pugi::xml_attribute following = a.next_attribute();
                        if (std::strcmp(a.name(), "encoding") == 0 && IsEightBitEncoding(a.value()))
                            n.remove_attribute(a);
                        a = following;
                    }
                }
                PrepareForWriting(n, encoding);
                break;
            case pugi::node_comment:
            case pugi::node_pi:
                if (held(n.name()) != n.name()) n.set_name(held(n.name()).c_str());
                n.set_value(LineFeedsOnly(held(n.value())).c_str());
                break;
            case pugi::node_cdata: {
                const std::string v = n.value();
                if (v.find('\r') != std::string::npos || held(v.c_str()) != v) {
                    node.insert_child_before(pugi::node_pcdata, n).set_value(v.c_str());
                    node.remove_child(n);
                }
                break;
            }
            default:
                break;
        }
        n = next;
    }
}

// The UTF encodings the document library detects, by their iconv names, with the
// byte-order mark they are saved with.
struct UnicodeForm {
    pugi::xml_encoding encoding;
    const char* name;
    const char* bom;
    size_t bomSize;
};
constexpr UnicodeForm kUnicodeForms[] = {
    {pugi::encoding_utf16_le, "UTF-16LE", "\xFF\xFE", 2},
    {pugi::encoding_utf16_be, "UTF-16BE", "\xFE\xFF", 2},
    {pugi::encoding_utf32_le, "UTF-32LE", "\xFF\xFE\0\0", 4},
    {pugi::encoding_utf32_be, "UTF-32BE", "\0\0\xFE\xFF", 4},
};

class TXMLProfileType : public IXMLProfileType {
public:
    explicit TXMLProfileType(DocumentPtr doc) : doc_(std::move(doc)) {}
    const DocumentPtr& Document() const { return doc_; }

    std::shared_ptr<IXMLGW_connectionType> Get_GW_connection() override {
        return std::make_shared<TXMLGW_connectionType>(doc_, Group("GW_connection"));
    }
    std::shared_ptr<IXMLGMail_connectionType> Get_GMail_connection() override {
        return std::make_shared<TXMLGMail_connectionType>(doc_, Group("GMail_connection"));
    }
    std::shared_ptr<IXMLIMAP_connectionType> Get_IMAP_connection() override {
        return std::make_shared<TXMLIMAP_connectionType>(doc_, Group("IMAP_connection"));
    }
    std::shared_ptr<IXMLExchange_connectionType> Get_Exchange_connection() override {
        return std::make_shared<TXMLExchange_connectionType>(doc_, Group("Exchange_connection"));
    }
    std::shared_ptr<IXMLExchangeEWS_connectionType> Get_ExchangeEWS_connection() override {
        return std::make_shared<TXMLExchangeEWS_connectionType>(doc_, Group("ExchangeEWS_connection"));
    }
    std::shared_ptr<IXMLServerType> Get_Server() override {
        return std::make_shared<TXMLServerType>(doc_, Group("server"));
    }
    std::string Get_Path() override { return profilePath; }
    std::shared_ptr<IXMLModemsType> Get_Modems() override {
        return std::make_shared<TXMLModemsType>(doc_, Group("modems"));
    }
    std::shared_ptr<IXMLReportsType> Get_Reports() override {
        return std::make_shared<TXMLReportsType>(doc_, Group("reports"));
    }
    void Set_Path(const std::string& value) override { profilePath = value; }

    void SaveProfile(const std::string& fileName) override {
        const std::string target = fileName.empty() ? doc_->fileName : fileName;
        if (target.empty()) throw EXMLDocError("No file name to save the profile to");
        const ProfileFileLock lock(target, ProfileFileLock::Exclusive);
        if (lock.TimedOut())
            throw EInOutError(text::Format("Cannot write %s: another program has been saving it for more than %d s",
                                           target.c_str(), static_cast<int>(ProfileFileLock::kWait.count())));
        SealMarkedValues();
        const std::string bytes = Serialize();
        // The file holds every account password under a phrase that ships with the
        // program: nobody but the owner and the group may read it.
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && (st.st_mode & 0137) != 0)
            ::chmod(target.c_str(), st.st_mode & 0640);
        if (!WriteFileAtomically(target, bytes, 0640))
            throw EInOutError("Cannot write " + target + ": " + std::strerror(errno));
    }

    void SetDefaultForSettings() override {
        Get_GW_connection()->Set_Port(1677);
        auto imap = Get_IMAP_connection();
        imap->Set_IMAPPort(143);
        imap->Set_SMTPPort(25);
        auto server = Get_Server();
        server->Set_IsNeedDeleteSMS(0);
        server->Set_SmsFolder("SMS");
        server->Set_Sms_live_time_in_server(12);
        server->Set_Start_with_Windows(0);
        server->Set_Sms_GateWay("");
        server->Set_Scanner_Time(15);
        server->Set_Use_Proxy(0);
        server->Set_Proxy_Port(80);
        server->Set_Mail_Connection_Type(TUtils::IsGroupWiseExist() ? 1 : 2);
    }

    void SetDefault() override {
        SetDefaultForSettings();
        auto gw = Get_GW_connection();
        gw->Set_Login("");
        gw->Set_Password("");
        gw->Set_Domain("");
        auto gmail = Get_GMail_connection();
        gmail->Set_Login("");
        gmail->Set_Password("");
        auto server = Get_Server();
        server->Set_Service_login("");
        server->Set_Service_password("");
    }

private:
    // What a getter of a marked sealed key does to a value it finds unmarked, done
    // to every such value before a save: a password written plain by hand (or taken
    // into this profile from the file as it stood) never goes back to the file plain.
    void SealMarkedValues() {
        struct Group {
            const char* name;
            std::vector<const char*> keys;
        };
        static const Group kMarked[] = {
            {"server", {"service_login", "service_password"}},
            {"GW_connection", {"login", "password"}},
            {"GMail_connection", {"login", "password", "refresh_token"}},
            {"IMAP_connection", {"imaplogin", "imappassword", "smtplogin", "smtppassword"}},
            {"Exchange_connection", {"password"}},
            {"ExchangeEWS_connection", {"login", "password"}},
        };
        const pugi::xml_node root = doc_->doc.document_element();
        for (const Group& g : kMarked)
            for (pugi::xml_node group = root.child(g.name); group; group = group.next_sibling(g.name))
                for (const char* key : g.keys)
                    for (pugi::xml_node k = group.child(key); k; k = k.next_sibling(key))
                        if (!k.attribute("encrypted") && !HasElementChildren(k)) SealElement(k, TextOf(k), *doc_);
    }

    pugi::xml_node Group(const char* name) {
        pugi::xml_node root = doc_->doc.document_element();
        pugi::xml_node n = root.child(name);
        if (!n) doc_->defaulted.insert(n = root.append_child(name));
        return n;
    }

    std::string Serialize() const {
        PrepareForWriting(doc_->doc, doc_->declaredEncoding);
        StringWriter w;
        doc_->doc.save(w, "  ", pugi::format_default, pugi::encoding_utf8);
        // After PrepareForWriting only character data holds a CR.
        const std::string utf8 = xml::ReferenceCarriageReturns(w.out);
        std::string out;
        if (!doc_->declaredEncoding.empty()) {
            if (!codepage::FromUtf8(utf8, doc_->declaredEncoding, out, CharacterReference))
                throw EXMLDocError("Unsupported encoding " + doc_->declaredEncoding);
            return out;
        }
        for (const UnicodeForm& f : kUnicodeForms) {
            if (f.encoding != doc_->encoding) continue;
            if (!codepage::FromUtf8(utf8, f.name, out, CharacterReference))
                throw EXMLDocError(std::string("Unsupported encoding ") + f.name);
            return std::string(f.bom, f.bomSize) + out;
        }
        return utf8;
    }

    DocumentPtr doc_;
    std::string profilePath;
};

// The encoding an 8-bit document names in its XML declaration, when it is one that
// the document library does not read itself; empty otherwise. Only a real
// declaration counts: "<?xml" and white space at the very start of the file, then
// its pseudo-attributes up to "?>".
std::string DeclaredEightBitEncoding(const std::string& raw) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (raw.compare(0, 5, "<?xml") != 0 || raw.size() < 6 || !isSpace(raw[5])) return "";
    const size_t end = raw.find("?>");
    if (end == std::string::npos) return "";
    const std::string_view decl = std::string_view(raw).substr(0, end);
    std::string name;
    for (size_t p = 5;;) {
        while (p < decl.size() && isSpace(decl[p])) ++p;
        if (p >= decl.size()) break;
        const size_t nameStart = p;
        while (p < decl.size() && !isSpace(decl[p]) && decl[p] != '=') ++p;
        const std::string_view attr = decl.substr(nameStart, p - nameStart);
        while (p < decl.size() && isSpace(decl[p])) ++p;
        if (p >= decl.size() || decl[p] != '=') return "";
        ++p;
        while (p < decl.size() && isSpace(decl[p])) ++p;
        if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return "";
        const size_t close = decl.find(decl[p], p + 1);
        if (close == std::string::npos) return "";
        if (attr == "encoding") {
            name = text::Trim(decl.substr(p + 1, close - p - 1));
            break;
        }
        p = close + 1;
    }
    // The converter would pass over odd characters that the saved declaration could
    // not carry back: only a clean name is taken, and saved as it was loaded.
    const bool clean = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
    if (!clean) throw EXMLDocError("Unsupported encoding: the declared name holds characters other than letters, "
                                   "digits, \".\", \"_\", \":\" and \"-\"");
    return IsEightBitEncoding(name) ? name : "";
}

std::string ReadWholeFile(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EXMLDocError("Cannot open " + fileName + ": " + std::strerror(errno));
    std::string out;
    const int err = paths::ReadToEnd(fd, out);
    ::close(fd);
    if (err != 0) throw EXMLDocError("Cannot read " + fileName + ": " + std::strerror(err));
    return out;
}

// Line and column of a byte offset, for error messages.
std::pair<int, int> LineAndColumn(const std::string& s, ptrdiff_t offset) {
    int line = 1, column = 1;
    for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(s.size()); ++i) {
        if (s[static_cast<size_t>(i)] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The parsed document of a profile file's bytes.
std::shared_ptr<IXMLProfileType> ParseProfile(std::string raw, const std::string& fileName,
                                              std::optional<std::string> passPhrase) {
    auto doc = std::make_shared<ProfileDocument>();
    doc->passPhrase = std::move(passPhrase);
    doc->fileName = fileName;
    pugi::xml_encoding encoding = pugi::encoding_auto;
    try {
        doc->declaredEncoding = DeclaredEightBitEncoding(raw);
    } catch (const EXMLDocError& e) {
        throw EXMLDocError(std::string(e.what()) + " in " + fileName);
    }
    if (!doc->declaredEncoding.empty()) {
        std::string utf8;
        if (!codepage::ToUtf8(raw, doc->declaredEncoding, utf8))
            throw EXMLDocError("Unsupported encoding " + doc->declaredEncoding + " in " + fileName);
        raw = std::move(utf8);
        encoding = pugi::encoding_utf8;
    }
    const pugi::xml_parse_result r =
        // A value of blanks only is a value: the single text child of an element stays.
        doc->doc.load_buffer(raw.data(), raw.size(),
                             pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single, encoding);
    if (!r) {
        // The offset counts in the parsed buffer, which equals the file for UTF-8.
        const auto [line, column] = LineAndColumn(raw, r.offset);
        throw EXMLDocError(text::Format("%s: %s at line %d, column %d", fileName.c_str(), r.description(),
                                        line, column));
    }
    doc->encoding = doc->declaredEncoding.empty() ? r.encoding : pugi::encoding_utf8;
    const pugi::xml_node decl = doc->doc.first_child();
    if (!doc->declaredEncoding.empty() && decl.type() == pugi::node_declaration)
        decl.attribute("encoding").set_value(doc->declaredEncoding.c_str());
    const pugi::xml_node root = doc->doc.document_element();
    if (std::strcmp(root.name(), "profile") != 0)
        throw EXMLDocError(text::Format("%s: the root element is \"%s\", not \"profile\"", fileName.c_str(),
                                        root.name()));
    return std::make_shared<TXMLProfileType>(doc);
}


// The profile locks this thread holds, so that a save's own read and write do not
// wait for its lock.
struct HeldProfileLock {
    std::string fileName;
    ProfileFileLock::Kind kind;
};
thread_local std::vector<HeldProfileLock> tHeldProfileLocks;

}  // namespace

ProfileFileLock::ProfileFileLock(const std::string& fileName, Kind kind, std::chrono::milliseconds wait)
    : fileName_(fileName) {
    for (const HeldProfileLock& h : tHeldProfileLocks)
        if (h.fileName == fileName && (h.kind == Exclusive || kind == Shared)) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const int operation = (kind == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        // O_NONBLOCK: a FIFO under the name must not hold the opening.
        int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        const bool folder = fd < 0 && errno == ENOENT;
        if (folder) {
            const std::string dir = paths::ExtractFilePath(fileName);
            fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) return;
        bool locked;
        while (!(locked = ::flock(fd, operation) == 0) && (errno == EWOULDBLOCK || errno == EINTR) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(step);
            step = std::min(step * 2, std::chrono::milliseconds(5));
        }
        if (!locked) {
            timedOut_ = errno == EWOULDBLOCK || errno == EINTR;
            ::close(fd);
            return;
        }
        // While this waited, a save may have renamed a new file over the one locked,
        // or made the missing file: then the name's file is the one to lock.
        struct stat held {}, named {};
        const bool same = folder ? ::lstat(fileName.c_str(), &named) != 0 && errno == ENOENT
                                 : ::fstat(fd, &held) == 0 && ::stat(fileName.c_str(), &named) == 0 &&
                                       held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        if (same) {
            fd_ = fd;
            tHeldProfileLocks.push_back({fileName, kind});
            return;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut_ = true;
            return;
        }
    }
}

ProfileFileLock::~ProfileFileLock() {
    if (fd_ < 0) return;
    for (auto it = tHeldProfileLocks.rbegin(); it != tHeldProfileLocks.rend(); ++it)
        if (it->fileName == fileName_) {
            tHeldProfileLocks.erase(std::next(it).base());
            break;
        }
    ::close(fd_);  // which ends the lock
}

std::shared_ptr<IXMLProfileType> Loadprofile(const std::string& fileName,
                                             std::optional<std::string> passPhrase) {
    const ProfileFileLock lock(fileName, ProfileFileLock::Shared);
    if (lock.TimedOut())
        ProgramLogMessage(text::Format("%s is read without waiting longer: another program has been saving it for "
                                       "more than %d s",
                                       fileName.c_str(), static_cast<int>(ProfileFileLock::kWait.count())),
                          llError);
    std::string raw = ReadWholeFile(fileName);
    // A writer that does not take the lock (an editor writing in place) can leave
    // half a file for a moment: a file that does not parse is read again until its
    // bytes stayed the same for 200 ms, for a second at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int unchanged = 0;;) {
        try {
            return ParseProfile(raw, fileName, passPhrase);
        } catch (const EXMLDocError&) {
            if (unchanged >= 4 || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = ReadWholeFile(fileName);
        unchanged = again == raw ? unchanged + 1 : 0;
        raw = std::move(again);
    }
}


std::shared_ptr<IXMLProfileType> Newprofile(std::optional<std::string> passPhrase) {
    auto doc = std::make_shared<ProfileDocument>();
    doc->passPhrase = std::move(passPhrase);
    pugi::xml_node decl = doc->doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    doc->doc.append_child("profile");
    return std::make_shared<TXMLProfileType>(doc);
}

// ---------------------------------------------------------------- merge

namespace {

ProfileDocument& DocumentOf(IXMLProfileType& profile) {
    auto* p = dynamic_cast<TXMLProfileType*>(&profile);
    if (!p) throw EXMLDocError("Not a settings profile document");
    return *p->Document();
}


// An element's value as the programs read it: a marked sealed value by its plain
// text (a hand edit writes it plain, a program seals it again), anything else by
// its other attributes and its text; an element holding elements by theirs.
// Nothing for a missing element.
std::optional<std::string> Meaning(pugi::xml_node n, const ProfileDocument& doc) {
    if (!n) return std::nullopt;
    std::string out;
    if (HasElementChildren(n)) {
        out = "{";
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) out += std::string(c.name()) + "=" + *Meaning(c, doc) + ";";
        return out + "}";
    }
    std::vector<std::string> attributes;
    bool sealed = false;
    for (pugi::xml_attribute a : n.attributes()) {
        if (std::strcmp(a.name(), "encrypted") == 0) sealed = true;
        else attributes.push_back(std::string(a.name()) + "=" + a.value());
    }
    std::sort(attributes.begin(), attributes.end());
    for (const auto& a : attributes) out += a + " ";
    std::string value = TextOf(n);
    if (sealed) {
        try {
            value = codepage::FromAnsi(DecryptWithRijndaelBase64(text::Trim(value), doc.PassPhraseBytes()));
        } catch (const std::exception&) {
            value = "\x01" + value;  // what no value decrypts to
        }
    }
    return out + "|" + value;
}

// The element children of a node, each with its name and its place among the
// siblings of that name (the modems of a list are told apart by their order).
std::vector<std::pair<std::string, pugi::xml_node>> KeyedChildren(pugi::xml_node n) {
    std::vector<std::pair<std::string, pugi::xml_node>> out;
    std::map<std::string, int> seen;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const int i = seen[c.name()]++;
        out.emplace_back(i == 0 ? c.name() : std::string(c.name()) + "[" + std::to_string(i + 1) + "]", c);
    }
    return out;
}

// Made or filled only by reading, down to its last element.
bool Untouched(pugi::xml_node n, const ProfileDocument& doc) {
    if (!n || !doc.defaulted.count(n)) return false;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && !Untouched(c, doc)) return false;
    return true;
}

bool IsEmptyElement(pugi::xml_node n) { return n && !n.first_child() && !n.first_attribute(); }

struct ProfileChange {
    pugi::xml_node parent, mine, theirs;  // mine missing: added; theirs missing: removed
};

void PlanMerge(pugi::xml_node mine, pugi::xml_node base, pugi::xml_node theirs, const ProfileDocument& mineDoc,
               const ProfileDocument& baseDoc, const ProfileDocument& theirsDoc, const std::string& path,
               std::vector<ProfileChange>& changes, std::vector<std::string>& conflicts) {
    const auto m = KeyedChildren(mine), b = base ? KeyedChildren(base) : decltype(m){},
               t = theirs ? KeyedChildren(theirs) : decltype(m){};
    auto find = [](const auto& list, const std::string& key) {
        for (const auto& [k, node] : list)
            if (k == key) return node;
        return pugi::xml_node();
    };
    std::vector<std::string> keys;
    for (const auto* list : {&m, &t})
        for (const auto& [k, node] : *list)
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    for (const std::string& key : keys) {
        const pugi::xml_node mn = find(m, key), bn = find(b, key), tn = find(t, key);
        const auto mm = Meaning(mn, mineDoc), bm = Meaning(bn, baseDoc), tm = Meaning(tn, theirsDoc);
        // A default that reading wrote gives way to a value the file got meanwhile.
        if (mm == bm || (tm != bm && Untouched(mn, mineDoc))) {
            if (tm != bm) changes.push_back({mine, mn, tn});
        } else if (tm != bm && tm != mm) {
            // Groups both changed merge element by element; an empty one (a list one
            // side emptied) is a group without elements, on either side.
            auto holdsElements = [](pugi::xml_node n) { return HasElementChildren(n) || IsEmptyElement(n); };
            if (mn && tn && holdsElements(mn) && holdsElements(tn) && (!bn || holdsElements(bn)))
                PlanMerge(mn, bn, tn, mineDoc, baseDoc, theirsDoc, path + key + "/", changes, conflicts);
            else
                conflicts.push_back(path + key);
        }
    }
}

void Forget(pugi::xml_node n, ProfileDocument& doc) {
    doc.defaulted.erase(n);
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) Forget(c, doc);
}

// `to` holds what `from` holds (attributes and children), keeping its own node.
void CopyContent(pugi::xml_node to, pugi::xml_node from) {
    while (pugi::xml_attribute a = to.first_attribute()) to.remove_attribute(a);
    while (pugi::xml_node c = to.first_child()) to.remove_child(c);
    for (pugi::xml_attribute a : from.attributes()) to.append_attribute(a.name()).set_value(a.value());
    for (pugi::xml_node c = from.first_child(); c; c = c.next_sibling()) to.append_copy(c);
}

}  // namespace

std::shared_ptr<IXMLProfileType> CopyProfile(IXMLProfileType& profile) {
    const ProfileDocument& from = DocumentOf(profile);
    auto doc = std::make_shared<ProfileDocument>();
    doc->doc.reset(from.doc);
    doc->fileName = from.fileName;
    doc->encoding = from.encoding;
    doc->declaredEncoding = from.declaredEncoding;
    doc->passPhrase = from.passPhrase;
    auto copy = std::make_shared<TXMLProfileType>(doc);
    copy->Set_Path(profile.Get_Path());
    return copy;
}

std::vector<std::string> MergeProfileChanges(IXMLProfileType& mine, IXMLProfileType& base, IXMLProfileType& theirs) {
    ProfileDocument &m = DocumentOf(mine), &b = DocumentOf(base), &t = DocumentOf(theirs);
    std::vector<ProfileChange> changes;
    std::vector<std::string> conflicts;
    PlanMerge(m.doc.document_element(), b.doc.document_element(), t.doc.document_element(), m, b, t, "", changes,
              conflicts);
    if (!conflicts.empty()) return conflicts;
    for (ProfileChange& c : changes) {
        // What the file holds is no default any more (and a removed node is gone).
        if (c.mine) Forget(c.mine, m);
        if (!c.theirs) c.parent.remove_child(c.mine);
        else if (!c.mine) c.parent.append_copy(c.theirs);
        else CopyContent(c.mine, c.theirs);
    }
    return conflicts;
}

bool SameProfileSettings(IXMLProfileType& a, IXMLProfileType& b) {
    ProfileDocument &x = DocumentOf(a), &y = DocumentOf(b);
    return Meaning(x.doc.document_element(), x) == Meaning(y.doc.document_element(), y);
}

void ReplaceProfileSettings(IXMLProfileType& mine, IXMLProfileType& source) {
    ProfileDocument &m = DocumentOf(mine), &s = DocumentOf(source);
    m.defaulted.clear();
    CopyContent(m.doc.document_element(), s.doc.document_element());
}

}  // namespace talvo
