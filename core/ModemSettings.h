#pragma once
// The modem configuration as the modem driver, the SMS server's choice of modem and
// the console's modem dialog see it: ISettings over the settings profile
// (TSettingsXML) or over the older file "Modemgate.ini" (TSettingsIni).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"
#include "core/IniFile.h"
#include "core/Profile.h"

namespace talvo {

enum TUseDefaultModemMode : int32_t {
    udmNever = 0,
    udmIfNoGateway = 1,
    udmAlways = 2,
};

enum TModemSendSMSPeriodType : uint8_t {
    smsptDontSend = 0,
    smsptEveryDay = 1,
    smsptDayOfWeek = 2,
    smsDayOfMonth = 3,
    smsptDayOfYear = 4,
};

// One modem.
class TModemSettings {
public:
    TModemSettings(std::string COMName, std::string PINCode, std::string phoneNumber, bool enabled,
                   bool isDefault, std::vector<std::string> prefixes, uint32_t baudRate,
                   TModemSendSMSPeriodType sendSMSPeriodType, std::vector<std::string> sendSMSPeriods,
                   std::string sendSMSPhone, std::string sendSMSText, TDateTime sendSMSTime);

    std::string COMName;
    std::string PINCode;
    std::string phoneNumber;
    bool enabled;
    bool default_;  // the default modem for sending
    std::vector<std::string> prefixes;
    uint32_t baudRate;
    TModemSendSMSPeriodType sendSMSPeriodType;
    std::vector<std::string> sendSMSPeriods;
    std::string sendSMSPhone;
    std::string sendSMSText;
    TDateTime sendSMSTime;  // only the time of day counts
};

using ModemSettingsPtr = std::shared_ptr<TModemSettings>;

// The text form of a list: items separated by ","; an item holding a blank, a
// control character, a double quote or a comma is quoted with its quotes doubled;
// one empty item is written as two double quotes.
std::string ToCommaText(const std::vector<std::string>& items);
// Splits at commas and, outside double quotes, at blanks and control characters;
// two adjacent commas give an empty item.
std::vector<std::string> FromCommaText(std::string_view text);

// "hh:nn", and its reading: H:MM or H:MM:SS; false for anything else.
std::string FormatModemTime(TDateTime time);
bool TryParseModemTime(std::string_view text, TDateTime& out);
// 15:00, the time of a periodic SMS whose time cannot be read.
TDateTime DefaultModemSMSTime();

class ISettings {
public:
    virtual ~ISettings() = default;
    // Ends the use of the settings; the object lives until its last reference goes.
    virtual void Free() = 0;
    virtual void SetLogLevel(int32_t value) = 0;
    virtual void SetModem(int32_t index, const ModemSettingsPtr& modem) = 0;
    virtual void SetModemCheckInterval(int32_t value) = 0;
    virtual void SetStartMDWithSMSServer(bool value) = 0;
    virtual void SetUseDefaultModem(TUseDefaultModemMode value) = 0;
    virtual int32_t GetLogLevel() = 0;
    virtual ModemSettingsPtr GetModem(int32_t index) = 0;
    virtual int32_t GetModemsCount() = 0;
    virtual int32_t GetModemCheckInterval() = 0;
    virtual bool GetStartMDWithSMSServer() = 0;
    virtual TUseDefaultModemMode GetUseDefaultModem() = 0;
    virtual std::string GetDefaultLanguage() = 0;
    virtual void ClearModems() = 0;
    virtual int32_t AddModem(const ModemSettingsPtr& modem) = 0;
    virtual bool SaveSettings() = 0;
};

// Over the profile. Modems travel by value: GetModem builds a new object, AddModem
// and SetModem copy the values of the one given. Setters change the profile in
// memory only; SaveSettings writes it.
class TSettingsXML : public ISettings {
public:
    // Over a profile the caller holds; SaveSettings writes it to the file it was loaded from.
    explicit TSettingsXML(std::shared_ptr<IXMLProfileType> profile);
    // Over a file: loaded when it exists, else made with the defaults and saved
    // under that name. Raises when the file can neither be loaded nor made.
    explicit TSettingsXML(const std::string& fileName);

    void Free() override {}
    void SetLogLevel(int32_t value) override;
    // Writes all twelve keys of an existing modem; EListError outside the list.
    void SetModem(int32_t index, const ModemSettingsPtr& modem) override;
    void SetModemCheckInterval(int32_t value) override;
    void SetStartMDWithSMSServer(bool value) override;
    void SetUseDefaultModem(TUseDefaultModemMode value) override;
    int32_t GetLogLevel() override;
    // EListError outside the list.
    ModemSettingsPtr GetModem(int32_t index) override;
    int32_t GetModemsCount() override;
    int32_t GetModemCheckInterval() override;
    bool GetStartMDWithSMSServer() override;
    TUseDefaultModemMode GetUseDefaultModem() override;
    std::string GetDefaultLanguage() override;
    void ClearModems() override;
    // Writes only the seven connection keys; the periodic SMS keeps its defaults.
    int32_t AddModem(const ModemSettingsPtr& modem) override;
    bool SaveSettings() override;

    const std::shared_ptr<IXMLProfileType>& Profile() const { return fProfiler; }

private:
    std::shared_ptr<IXMLProfileType> fProfiler;
    std::string fFileName;
};

// Over "Modemgate.ini". The modems are read once at creation and kept in a list
// (GetModem hands out the list's own objects); the "Main" values are read from the
// file at every call; every change reaches the file at once.
class TSettingsIni : public ISettings {
public:
    static constexpr const char* cFileName = "Modemgate.ini";

    // The file need not exist; it is created by the first write.
    explicit TSettingsIni(const std::string& fileName);

    void Free() override;
    void SetLogLevel(int32_t value) override;
    // Replaces the modem at index, or appends it when index is beyond the list.
    void SetModem(int32_t index, const ModemSettingsPtr& modem) override;
    void SetModemCheckInterval(int32_t value) override;
    void SetStartMDWithSMSServer(bool value) override;
    void SetUseDefaultModem(TUseDefaultModemMode value) override;
    int32_t GetLogLevel() override;
    // nullptr at or beyond the end of the list.
    ModemSettingsPtr GetModem(int32_t index) override;
    int32_t GetModemsCount() override;
    int32_t GetModemCheckInterval() override;
    bool GetStartMDWithSMSServer() override;
    TUseDefaultModemMode GetUseDefaultModem() override;
    std::string GetDefaultLanguage() override;
    void ClearModems() override;
    int32_t AddModem(const ModemSettingsPtr& modem) override;
    bool SaveSettings() override;

private:
    void LoadModemList();
    void SaveModemList();

    TIniFile fIniFile;
    std::vector<ModemSettingsPtr> fModemList;
};

// Copies the driver settings and the modems of source into dest (not the language).
void CopyModemSettings(ISettings& source, ISettings& dest);

}  // namespace talvo
