#pragma once
// settings.xml: the settings profile of an installation, read and written through
// typed element interfaces. Getters are not const: a getter with a default writes
// that default into a missing or non-text element, and the getter of a sealed key
// encrypts and marks a value that it finds unmarked. Such changes stay in memory
// until the profile is saved.
//
// A profile and its element interfaces are used by one thread at a time. Element
// interfaces keep the document alive; a modem element removed by ClearModems must
// not be used any more.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace talvo {

// "server"
class IXMLServerType {
public:
    virtual ~IXMLServerType() = default;
    virtual int32_t Get_Sms_live_time_in_server() = 0;  // no default: raises when missing
    virtual std::string Get_Service_login() = 0;
    virtual std::string Get_Service_password() = 0;
    virtual std::string Get_Default_language() = 0;
    virtual int32_t Get_Start_with_Windows() = 0;
    virtual std::string Get_Sms_GateWay() = 0;
    virtual std::string Get_All_GateWays() = 0;
    virtual int32_t Get_Scanner_Time() = 0;
    virtual std::string Get_Global_Sender_Id() = 0;
    virtual std::string Get_Proxy_Address() = 0;
    virtual std::string Get_Proxy_Login() = 0;
    virtual std::string Get_Proxy_Password() = 0;
    virtual int32_t Get_Proxy_Port() = 0;
    virtual int32_t Get_Use_Proxy() = 0;
    virtual int32_t Get_Mail_Connection_Type() = 0;
    virtual int32_t Get_IsNeedDeleteSMS() = 0;
    virtual std::string Get_SmsFolder() = 0;
    virtual bool Get_IsNotifyByEmail() = 0;
    virtual bool Get_IsNotifyBySMS() = 0;
    virtual std::string Get_NotifyEmailAddress() = 0;
    virtual std::string Get_NotifySMSPhone() = 0;
    virtual std::string Get_DefaultIncomingAddress() = 0;
    virtual std::string GetShortNameStartTag() = 0;
    virtual std::string GetShortNameEndTag() = 0;
    virtual int32_t GetLogLevel() = 0;
    virtual int32_t Get_ProcessNonSmsMails() = 0;
    virtual int32_t GetSmsStatusExpirationPeriod() = 0;
    virtual void Set_Sms_GateWay(const std::string& value) = 0;
    virtual void Set_Sms_live_time_in_server(int32_t value) = 0;
    virtual void Set_Service_login(const std::string& value) = 0;
    virtual void Set_Service_password(const std::string& value) = 0;
    virtual void Set_Default_language(const std::string& value) = 0;
    virtual void Set_Start_with_Windows(int32_t value) = 0;
    virtual void Set_All_GateWays(const std::string& value) = 0;
    virtual void Set_Scanner_Time(int32_t value) = 0;
    virtual void Set_Global_Sender_Id(const std::string& value) = 0;
    virtual void Set_Proxy_Address(const std::string& value) = 0;
    virtual void Set_Proxy_Login(const std::string& value) = 0;
    virtual void Set_Proxy_Password(const std::string& value) = 0;
    virtual void Set_Proxy_Port(int32_t value) = 0;  // 0 or below stores 80
    virtual void Set_Use_Proxy(int32_t value) = 0;
    virtual void Set_Mail_Connection_Type(int32_t value) = 0;
    virtual void Set_IsNeedDeleteSMS(int32_t value) = 0;
    virtual void Set_SmsFolder(const std::string& value) = 0;
    virtual void Set_IsNotifyByEmail(bool value) = 0;
    virtual void Set_IsNotifyBySMS(bool value) = 0;
    virtual void Set_NotifyEmailAddress(const std::string& value) = 0;
    virtual void Set_NotifySMSPhone(const std::string& value) = 0;
    virtual void Set_DefaultIncomingAddress(const std::string& value) = 0;
    virtual void SetShortNameStartTag(const std::string& value) = 0;
    virtual void SetShortNameEndTag(const std::string& value) = 0;
    virtual void SetLogLevel(int32_t value) = 0;
    virtual void Set_ProcessNonSmsMails(int32_t value) = 0;
    virtual void SetSmsStatusExpirationPeriod(int32_t value) = 0;
};

// "GW_connection"
class IXMLGW_connectionType {
public:
    virtual ~IXMLGW_connectionType() = default;
    virtual std::string Get_Login() = 0;
    virtual std::string Get_Password() = 0;
    virtual int32_t Get_Port() = 0;  // no default: raises when missing
    virtual std::string Get_Domain() = 0;
    virtual void Set_Login(const std::string& value) = 0;
    virtual void Set_Password(const std::string& value) = 0;
    virtual void Set_Port(int32_t value) = 0;
    virtual void Set_Domain(const std::string& value) = 0;
};

// "GMail_connection"
class IXMLGMail_connectionType {
public:
    virtual ~IXMLGMail_connectionType() = default;
    virtual std::string Get_Login() = 0;
    virtual std::string Get_Password() = 0;
    virtual void Set_Login(const std::string& value) = 0;
    virtual void Set_Password(const std::string& value) = 0;
    virtual std::string GetRefreshToken() = 0;
    virtual void SetRefreshToken(const std::string& value) = 0;
};

// "IMAP_connection"
class IXMLIMAP_connectionType {
public:
    virtual ~IXMLIMAP_connectionType() = default;
    virtual std::string Get_IMAPLogin() = 0;
    virtual std::string Get_IMAPPassword() = 0;
    virtual int32_t Get_IMAPPort() = 0;
    virtual std::string Get_IMAPDomain() = 0;
    virtual bool Get_IMAPUseSSL() = 0;
    virtual void Set_IMAPLogin(const std::string& value) = 0;
    virtual void Set_IMAPPassword(const std::string& value) = 0;
    virtual void Set_IMAPPort(int32_t value) = 0;
    virtual void Set_IMAPDomain(const std::string& value) = 0;
    virtual void Set_IMAPUseSSL(bool value) = 0;
    virtual std::string Get_SMTPLogin() = 0;
    virtual std::string Get_SMTPPassword() = 0;
    virtual int32_t Get_SMTPPort() = 0;
    virtual std::string Get_SMTPDomain() = 0;
    virtual bool Get_SMTPUseSSL() = 0;
    virtual void Set_SMTPLogin(const std::string& value) = 0;
    virtual void Set_SMTPPassword(const std::string& value) = 0;
    virtual void Set_SMTPPort(int32_t value) = 0;
    virtual void Set_SMTPDomain(const std::string& value) = 0;
    virtual void Set_SMTPUseSSL(bool value) = 0;
};

// "Exchange_connection" (kept in the file; no program fills or reads it)
class IXMLExchange_connectionType {
public:
    virtual ~IXMLExchange_connectionType() = default;
    virtual std::string Get_ProfileName() = 0;
    virtual void Set_ProfileName(const std::string& value) = 0;
    virtual std::string Get_Password() = 0;
    virtual void Set_Password(const std::string& value) = 0;
};

// "ExchangeEWS_connection"
class IXMLExchangeEWS_connectionType {
public:
    virtual ~IXMLExchangeEWS_connectionType() = default;
    virtual std::string Get_Login() = 0;
    virtual void Set_Login(const std::string& value) = 0;
    virtual std::string Get_Password() = 0;
    virtual void Set_Password(const std::string& value) = 0;
    virtual std::string Get_Url() = 0;
    virtual void Set_Url(const std::string& value) = 0;
};

// One "modem" of "modem_list".
class IXMLModemType {
public:
    virtual ~IXMLModemType() = default;
    virtual void SetCOMName(const std::string& value) = 0;
    virtual void SetPINCode(const std::string& value) = 0;
    virtual void SetPhoneNumber(const std::string& value) = 0;
    virtual void SetEnabled(bool value) = 0;
    virtual void SetIsDefault(bool value) = 0;
    virtual void SetPrefixes(const std::string& value) = 0;
    virtual void SetBaudRate(uint32_t value) = 0;
    virtual void SetsendSMSPeriodType(uint8_t value) = 0;
    virtual void SetsendSMSPeriods(const std::string& value) = 0;
    virtual void SetsendSMSPhone(const std::string& value) = 0;
    virtual void SetsendSMSText(const std::string& value) = 0;
    virtual void SetsendSMSTime(const std::string& value) = 0;
    virtual std::string GetCOMName() = 0;
    virtual std::string GetPINCode() = 0;
    virtual std::string GetPhoneNumber() = 0;
    virtual bool GetEnabled() = 0;
    virtual bool GetIsDefault() = 0;
    virtual std::string GetPrefixes() = 0;
    virtual uint32_t GetBaudRate() = 0;
    virtual uint8_t GetsendSMSPeriodType() = 0;
    virtual std::string GetsendSMSPeriods() = 0;
    virtual std::string GetsendSMSPhone() = 0;
    virtual std::string GetsendSMSText() = 0;
    virtual std::string GetsendSMSTime() = 0;
};

// "modem_list"
class IXMLModemListType {
public:
    virtual ~IXMLModemListType() = default;
    virtual int32_t GetModemsCount() = 0;  // child nodes of "modem_list"
    // Raises EListError for an index outside 0 to count - 1.
    virtual std::shared_ptr<IXMLModemType> GetModem(int32_t index) = 0;
    virtual void ClearModems() = 0;
    virtual int32_t AddModem() = 0;  // the new modem's index
};

// "modems"
class IXMLModemsType {
public:
    virtual ~IXMLModemsType() = default;
    virtual void SetStartMDWithSMSServer(bool value) = 0;
    virtual void SetUseDefaultModem(int32_t value) = 0;
    virtual void SetLogLevel(int32_t value) = 0;
    virtual void SetModemCheckInterval(int32_t value) = 0;
    virtual bool GetStartMDWithSMSServer() = 0;
    virtual int32_t GetUseDefaultModem() = 0;
    virtual int32_t GetLogLevel() = 0;
    virtual int32_t GetModemCheckInterval() = 0;
    virtual std::shared_ptr<IXMLModemListType> Get_ModemList() = 0;
};

// "reports"
class IXMLReportsType {
public:
    virtual ~IXMLReportsType() = default;
    virtual std::string GetReportEmail() = 0;
    virtual void SetReportEmail(const std::string& value) = 0;
    virtual int32_t GetReportPeriodType() = 0;
    virtual void SetReportPeriodType(int32_t value) = 0;
    virtual std::string GetUsersForReport() = 0;
    virtual void SetUsersForReport(const std::string& value) = 0;
    virtual bool GetUseUserFilter() = 0;
    virtual void SetUseUserFilter(bool value) = 0;
};

// The document: root element "profile".
class IXMLProfileType {
public:
    virtual ~IXMLProfileType() = default;
    virtual std::shared_ptr<IXMLGW_connectionType> Get_GW_connection() = 0;
    virtual std::shared_ptr<IXMLGMail_connectionType> Get_GMail_connection() = 0;
    virtual std::shared_ptr<IXMLIMAP_connectionType> Get_IMAP_connection() = 0;
    virtual std::shared_ptr<IXMLExchange_connectionType> Get_Exchange_connection() = 0;
    virtual std::shared_ptr<IXMLExchangeEWS_connectionType> Get_ExchangeEWS_connection() = 0;
    virtual std::shared_ptr<IXMLServerType> Get_Server() = 0;
    // A path kept for the caller; never stored in the file.
    virtual std::string Get_Path() = 0;
    virtual std::shared_ptr<IXMLModemsType> Get_Modems() = 0;
    virtual std::shared_ptr<IXMLReportsType> Get_Reports() = 0;
    virtual void Set_Path(const std::string& value) = 0;
    // Writes the whole document (mode 0640 at most, through a temporary file and a
    // rename, or in place where the folder takes no new file) under the file's
    // exclusive lock; an empty name writes to the file the profile was loaded from.
    // Every marked sealed value is sealed first, also one written plain by hand.
    // Raises EXMLDocError or EInOutError when it cannot.
    virtual void SaveProfile(const std::string& fileName) = 0;
    // SetDefaultForSettings, then empty account names and passwords.
    virtual void SetDefault() = 0;
    // Resets the technical settings and keeps every account name and password.
    virtual void SetDefaultForSettings() = 0;
};

// Orders the programs' reads and saves of one settings file: a save holds it
// exclusively around its read, merge and write, a read shares it, so that no reader
// meets half a file written in place and no two saves merge from the same file. It
// is a flock of the file itself, which every program that may read the file may
// take (the installation's folder is root's: no member could make a lock file beside
// it); a missing file is stood for by its folder until it exists. Taken again by a
// thread that holds it, it is held already. Waits at most `wait`.
class ProfileFileLock {
public:
    enum Kind { Shared, Exclusive };
    static constexpr std::chrono::seconds kWait{10};

    ProfileFileLock(const std::string& fileName, Kind kind, std::chrono::milliseconds wait = kWait);
    ~ProfileFileLock();
    ProfileFileLock(const ProfileFileLock&) = delete;
    ProfileFileLock& operator=(const ProfileFileLock&) = delete;

    // Another program held the file for the whole wait. (Neither the file nor its
    // folder could be opened: not held, and not timed out; what the caller does with
    // the file then fails or not on its own.)
    bool TimedOut() const { return timedOut_; }

private:
    std::string fileName_;
    int fd_ = -1;
    bool timedOut_ = false;
};

// Loads settings.xml or an exported profile. Raises EXMLDocError when the file
// cannot be read or parsed, or holds no "profile" document. It waits for a save in
// progress (ProfileFileLock), and reads again a file that does not parse while its
// bytes keep changing (a hand edit written in place meanwhile).
// passPhrase: the pass phrase of the sealed values (UTF-8); without it the
// installation's pass phrase in force at each access (InstallationPassPhrase()).
std::shared_ptr<IXMLProfileType> Loadprofile(const std::string& fileName,
                                             std::optional<std::string> passPhrase = std::nullopt);
// A new empty document: declaration version "1.0", root element "profile".
std::shared_ptr<IXMLProfileType> Newprofile(std::optional<std::string> passPhrase = std::nullopt);

// A profile of its own with the same document, path and pass phrase.
std::shared_ptr<IXMLProfileType> CopyProfile(IXMLProfileType& profile);
// Two programs (or a program and a hand edit) that change one file: `base` is the
// file as `mine` was read from it, `theirs` the file as it is now. Every setting
// that mine left as in base takes its value in theirs (added, changed or removed);
// settings mine changed stay. Values compare by what they mean: a sealed value
// written plain by hand equals the same value sealed. Returns the settings that
// both changed to different values ("group/name"); then mine is left unchanged.
// Element interfaces of mine stay usable, except those of elements replaced or
// removed here.
std::vector<std::string> MergeProfileChanges(IXMLProfileType& mine, IXMLProfileType& base, IXMLProfileType& theirs);
// Whether two profiles hold the same settings by that comparison.
bool SameProfileSettings(IXMLProfileType& a, IXMLProfileType& b);
// mine's settings become those of `source`, in place (its path stays).
void ReplaceProfileSettings(IXMLProfileType& mine, IXMLProfileType& source);

// The endpoints of the gateway service that "all_gateways" holds by default.
extern const char* const kDefaultAllGateways;

}  // namespace talvo
