#pragma once
// Static helpers shared by the programs: checks of phone numbers and addresses,
// SMS part counting, text helpers, the installation's registry key, the temporary
// folder, the system proxy, the installed languages and the shared constants.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

struct TProxyData {
    bool proxyEnabled = false;
    std::string proxyServer;
    int32_t proxyPort = 0;
};

class TUtils {
public:
    TUtils() = delete;

    static constexpr const char* SMS_SENT_OK = "TalvoSMSOK";
    static constexpr const char* SMS_SENT_ERROR = "TalvoSMSERR";
    static constexpr const char* SMS_INCOMING = "TalvoSMSINC";
    // Built-in default of the installation pass phrase (UTF-8 here; used as its
    // bytes in the installation's code page).
    static constexpr const char* cCryptoKey = "Talvo\xC2\xA7Relay7";
    static constexpr const char* cTEMPLATE_PHONE_NUMBER = "%phone_number%";
    static constexpr const char* cTEMPLATE_NAME = "%name%";
    static constexpr const char* cTEMPLATE_EMAIL = "%email%";
    static constexpr const char* cTEMPLATE_SMS_TEXT = "%sms_text%";
    static constexpr const char* cTEMPLATE_SMS_STATUS = "%sms_status%";
    static constexpr const char* cTEMPLATE_SMS_GUID = "%sms_guid%";
    static constexpr const char* cTEMPLATE_SENDERID = "%sender_id%";
    static constexpr const char* cTEMPLATE_SMS_TIME = "%sms_time%";
    static constexpr const char* cApplicationRegistryPath = "SOFTWARE\\VARNEL\\Talvodesk";
    static constexpr const char* cRegistryRoot = "HKEY_LOCAL_MACHINE";

    static bool IsEmailValid(std::string_view email);
    static bool CheckPhoneNumber(std::string_view text);
    static std::string PhoneNumberCutFirstPlusAndZeros(std::string_view number);
    static int GetSmsCount(std::string_view text);
    static int GetReceipientsCount(std::string_view list);
    static std::string ConvertReceipients(std::string_view list);
    // One decimal reference per character: "Hi" gives "&#72;&#105;".
    static std::string ConvertTextToHttpSymbolCodes(std::string_view text);
    static std::string GetSubstringBetweenTags(std::string_view source, std::string_view startTag,
                                               std::string_view endTag);

    static std::string ReadRegKey(const std::string& name);
    // Throws ERegistryException "Failed to set data for '<name>'" when it cannot write.
    static void WriteRegKey(const std::string& name, const std::string& value);
    static bool IsFirstClosing();

    static bool IsGroupWiseExist();
    // A folder private to the user (mode 0700): $XDG_RUNTIME_DIR/TalvoSMS/, else one
    // made once per process with mkdtemp in $TMPDIR (default /tmp), "TalvoSMS-XXXXXX".
    // Throws EInOutError when it cannot be made, or the runtime one is not the user's.
    static std::string GetSMSTempPath();
    static TProxyData GetProxyData();
    static std::vector<std::string> GetLanguages(const std::string& folder);

    static std::string ManualDocName();
    static std::string GuideDocName();
    static std::string ConfigGuideDocName();
    static std::string SmsSentOK();
    static std::string SmsSentBlocked();
    static std::string SmsSentWrongData();
};

}  // namespace talvo
