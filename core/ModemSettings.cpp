/*
 * Reads and writes modem settings through one interface with two stores behind it, an XML profile
 * and an ini file. Both turn stored text into TModemSettings objects and back with the shared
 * helpers for comma lists and times, and both refuse a null modem before they change anything. The
 * XML store keeps no modem objects and goes to the profile on each call, while the ini store works
 * on a list loaded at construction and rewrites all modem sections when that list changes.
 * CopyModemSettings moves the settings from either store to the other through the interface alone.
 */
#include "core/ModemSettings.h"

#include <optional>

#include "core/Paths.h"
#include "core/Text.h"

namespace talvo {

TModemSettings::TModemSettings(std::string COMName_, std::string PINCode_, std::string phoneNumber_,
                               bool enabled_, bool isDefault, std::vector<std::string> prefixes_,
                               uint32_t baudRate_, TModemSendSMSPeriodType sendSMSPeriodType_,
                               std::vector<std::string> sendSMSPeriods_, std::string sendSMSPhone_,
                               std::string sendSMSText_, TDateTime sendSMSTime_)
    : COMName(std::move(COMName_)),
      PINCode(std::move(PINCode_)),
      phoneNumber(std::move(phoneNumber_)),
      enabled(enabled_),
      default_(isDefault),
      prefixes(std::move(prefixes_)),
      baudRate(baudRate_),
      sendSMSPeriodType(sendSMSPeriodType_),
      sendSMSPeriods(std::move(sendSMSPeriods_)),
      sendSMSPhone(std::move(sendSMSPhone_)),
      sendSMSText(std::move(sendSMSText_)),
      sendSMSTime(sendSMSTime_) {}

// ---------------------------------------------------------------------------
// Comma lists and times

namespace {

// Zero is left out on purpose: FromCommaText reads 0 past the end of its text, and its skipping
// loops would never stop if 0 counted as a blank.
bool IsBlankOrControl(unsigned char c) { return c >= 1 && c <= ' '; }

}  // namespace

// The items a, b c and d"e become a,"b c","d""e". FromCommaText takes this form apart again.
std::string ToCommaText(const std::vector<std::string>& items) {
    // Without this case a list of one empty item would give the same empty text as an empty list.
    // Two empty items need no such care, as they give a single comma.
    if (items.size() == 1 && items[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& s = items[i];
        bool quote = false;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there,
        // compare below the blank and force quotes around accented letters.
        for (char c : s)
            if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',') quote = true;
        if (i > 0) out += ',';
        out += quote ? "\"" + text::ReplaceAll(s, "\"", "\"\"") + "\"" : s;
    }
    return out;
}

// Each pass of the main loop takes one item, then the blanks after it and at most one comma. The
// text a b,,c gives four items: a, b, an empty one and c. The empty one arises when a pass starts
// directly on a comma. An empty text gives an empty list.
std::vector<std::string> FromCommaText(std::string_view s) {
    std::vector<std::string> items;
    const size_t n = s.size();
    // Gives 0 beyond the end, so the loops can look at p + 1 without a bounds check of their own.
    auto at = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(s[i]) : 0; };
    size_t p = 0;
    while (IsBlankOrControl(at(p))) ++p;
    while (at(p) != 0) {
        std::string item;
        if (at(p) == '"') {
            ++p;
            // Inside quotes blanks and commas are plain characters, and a doubled quote stands for
            // one. If the closing quote is missing, the item runs to the end of the text.
            while (p < n) {
                if (s[p] == '"') {
                    if (at(p + 1) == '"') {
                        item += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += s[p++];
            }
        } else {
            // A quote that does not open the item is an ordinary character here, so a"b stays as
            // it is.
            const size_t start = p;
            while (at(p) > ' ' && at(p) != ',') ++p;
            item.assign(s.substr(start, p - start));
        }
        items.push_back(std::move(item));
        while (IsBlankOrControl(at(p))) ++p;
        if (at(p) == ',') {
            // The main loop ends once the text is used up, so the empty item after a final comma
            // has to be added here: "a," gives a and an empty item.
            if (at(p + 1) == 0) items.emplace_back();  // a trailing comma ends with an empty item
            do ++p;
            while (IsBlankOrControl(at(p)));
        }
    }
    return items;
}

// Seconds are not written, so a time read as 7:05:30 is stored again as 07:05.
std::string FormatModemTime(TDateTime time) { return datetime::Format("hh:nn", time); }

// Collects up to three numbers of one or two digits separated by colons, with blanks around the
// text trimmed. "7:05" fills the parts with 7 and 5 and leaves the seconds at 0; "7" fails for
// want of minutes, and "123" fails because the third digit stands where a colon must be. Whether
// the numbers form a valid time is left to TryEncodeTime.
bool TryParseModemTime(std::string_view textIn, TDateTime& out) {
    const std::string t = text::Trim(textIn);
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t p = 0;
    while (count < 3) {
        size_t digits = 0;
        int v = 0;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9' && digits < 2) {
            v = v * 10 + (t[p] - '0');
            ++p;
            ++digits;
        }
        if (digits == 0) return false;
        parts[count++] = v;
        if (p == t.size()) break;
        if (t[p] != ':') return false;
        ++p;
    }
    if (p != t.size() || count < 2) return false;
    return datetime::TryEncodeTime(parts[0], parts[1], parts[2], 0, out);
}

TDateTime DefaultModemSMSTime() { return datetime::EncodeTime(15, 0, 0, 0); }

// ---------------------------------------------------------------------------
// TSettingsXML

namespace {

// Called before any change, so a null pointer leaves the stored modems as they were.
void RequireModem(const ModemSettingsPtr& modem) {
    if (!modem) throw EArgumentException("No modem settings given");
}

// The seven connection keys, which AddModem writes alone.
void SetConnectionKeys(IXMLModemType& m, const TModemSettings& modem) {
    m.SetCOMName(modem.COMName);
    m.SetPINCode(modem.PINCode);
    m.SetPhoneNumber(modem.phoneNumber);
    m.SetEnabled(modem.enabled);
    m.SetIsDefault(modem.default_);
    // Stored as one comma text, so the prefixes 20 and 30 become "20,30"; GetModem splits it again
    // with FromCommaText.
    m.SetPrefixes(text::Trim(ToCommaText(modem.prefixes)));
    m.SetBaudRate(modem.baudRate);
}

}  // namespace

// The other methods use the profile without checking it, so a null one has to be refused here.
TSettingsXML::TSettingsXML(std::shared_ptr<IXMLProfileType> profile) : fProfiler(std::move(profile)) {
    if (!fProfiler) throw EArgumentException("No settings profile given");
}

// A new profile is filled with defaults and saved at once, so the file exists after the first use
// even if SaveSettings is never called.
TSettingsXML::TSettingsXML(const std::string& fileName) : fFileName(fileName) {
    if (paths::FileExists(fileName)) {
        fProfiler = Loadprofile(fileName);
    } else {
        fProfiler = Newprofile();
        fProfiler->SetDefault();
        fProfiler->SaveProfile(fileName);
    }
    fProfiler->Set_Path(fileName);
}

void TSettingsXML::SetLogLevel(int32_t value) { fProfiler->Get_Modems()->SetLogLevel(value); }

void TSettingsXML::SetModem(int32_t index, const ModemSettingsPtr& modem) {
    RequireModem(modem);
    auto m = fProfiler->Get_Modems()->Get_ModemList()->GetModem(index);
    SetConnectionKeys(*m, *modem);
    m->SetsendSMSPeriodType(modem->sendSMSPeriodType);
    m->SetsendSMSPeriods(text::Trim(ToCommaText(modem->sendSMSPeriods)));
    m->SetsendSMSPhone(modem->sendSMSPhone);
    m->SetsendSMSText(modem->sendSMSText);
    m->SetsendSMSTime(FormatModemTime(modem->sendSMSTime));
}

void TSettingsXML::SetModemCheckInterval(int32_t value) {
    fProfiler->Get_Modems()->SetModemCheckInterval(value);
}

void TSettingsXML::SetStartMDWithSMSServer(bool value) {
    fProfiler->Get_Modems()->SetStartMDWithSMSServer(value);
}

void TSettingsXML::SetUseDefaultModem(TUseDefaultModemMode value) {
    fProfiler->Get_Modems()->SetUseDefaultModem(value);
}

int32_t TSettingsXML::GetLogLevel() { return fProfiler->Get_Modems()->GetLogLevel(); }

// The values are read into locals first because C++ leaves the order in which function arguments
// are evaluated open; getters called inside make_shared could write their defaults in varying
// order.
ModemSettingsPtr TSettingsXML::GetModem(int32_t index) {
    auto m = fProfiler->Get_Modems()->Get_ModemList()->GetModem(index);
    // One getter after the other: getters write their defaults into the document.
    std::string com = m->GetCOMName();
    std::string pin = m->GetPINCode();
    std::string phone = m->GetPhoneNumber();
    const bool enabled = m->GetEnabled();
    const bool isDefault = m->GetIsDefault();
    std::vector<std::string> prefixes = FromCommaText(m->GetPrefixes());
    const uint32_t baudRate = m->GetBaudRate();
    const auto periodType = static_cast<TModemSendSMSPeriodType>(m->GetsendSMSPeriodType());
    std::vector<std::string> periods = FromCommaText(m->GetsendSMSPeriods());
    std::string smsPhone = m->GetsendSMSPhone();
    std::string smsText = m->GetsendSMSText();
    TDateTime smsTime = 0;
    // A stored time that cannot be read becomes 15:00, so one bad value does not make the whole
    // modem unreadable.
    if (!TryParseModemTime(m->GetsendSMSTime(), smsTime)) smsTime = DefaultModemSMSTime();
    return std::make_shared<TModemSettings>(std::move(com), std::move(pin), std::move(phone), enabled,
                                            isDefault, std::move(prefixes), baudRate, periodType,
                                            std::move(periods), std::move(smsPhone), std::move(smsText),
                                            smsTime);
}

int32_t TSettingsXML::GetModemsCount() { return fProfiler->Get_Modems()->Get_ModemList()->GetModemsCount(); }

int32_t TSettingsXML::GetModemCheckInterval() { return fProfiler->Get_Modems()->GetModemCheckInterval(); }

bool TSettingsXML::GetStartMDWithSMSServer() { return fProfiler->Get_Modems()->GetStartMDWithSMSServer(); }

TUseDefaultModemMode TSettingsXML::GetUseDefaultModem() {
    return static_cast<TUseDefaultModemMode>(fProfiler->Get_Modems()->GetUseDefaultModem());
}

std::string TSettingsXML::GetDefaultLanguage() { return fProfiler->Get_Server()->Get_Default_language(); }

void TSettingsXML::ClearModems() { fProfiler->Get_Modems()->Get_ModemList()->ClearModems(); }

// The list first creates the entry and gives its index, then the entry is fetched by that index
// and filled.
int32_t TSettingsXML::AddModem(const ModemSettingsPtr& modem) {
    RequireModem(modem);
    auto list = fProfiler->Get_Modems()->Get_ModemList();
    const int32_t index = list->AddModem();
    auto m = list->GetModem(index);
    SetConnectionKeys(*m, *modem);
    return index;
}

bool TSettingsXML::SaveSettings() {
    fProfiler->SaveProfile(fFileName);
    return true;
}

// ---------------------------------------------------------------------------
// TSettingsIni

namespace {

constexpr const char* kMain = "Main";
constexpr const char* kModemSection = "Modem#";
constexpr const char* kPrefixKey = "Prefix#";

// Whatever follows the prefix is ignored, so both "Modem#0" and "Modem#12" match "Modem#".
bool BeginsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::SameTextUnicode(s.substr(0, prefix.size()), prefix);
}

using SectionValues = std::vector<std::pair<std::string, std::string>>;

// The first match wins when a key occurs twice. An empty result means the key is absent, which
// differs from a key that is present with an empty value.
std::optional<std::string> ValueOf(const SectionValues& values, const char* key) {
    for (const auto& [k, v] : values)
        if (text::SameTextUnicode(k, key)) return v;
    return std::nullopt;
}

// The default stands in for an absent key only; a key with an empty value gives an empty string.
std::string StringOf(const SectionValues& values, const char* key, const std::string& def) {
    return ValueOf(values, key).value_or(def);
}

int32_t IntegerOf(const SectionValues& values, const char* key, int32_t def) {
    const auto v = ValueOf(values, key);
    return v ? text::StrToIntDef(*v, def) : def;
}

// Booleans are stored as numbers: 0 is false and another number is true, while text that is not a
// number gives the default.
bool BooleanOf(const SectionValues& values, const char* key, bool def) {
    return IntegerOf(values, key, def ? 1 : 0) != 0;
}

// Parsed with 64 bits so that the full unsigned range can be checked before the cast: 4294967295
// is accepted, while -1 and 4294967296 give the default.
uint32_t CardinalOf(const SectionValues& values, const char* key, uint32_t def) {
    const auto v = ValueOf(values, key);
    if (!v) return def;
    const auto n = text::TryStrToInt64(*v);
    return n && *n >= 0 && *n <= 0xFFFFFFFFLL ? static_cast<uint32_t>(*n) : def;
}

}  // namespace

TSettingsIni::TSettingsIni(const std::string& fileName)
    // The file may hold SIM PINs: a new one is readable by the owner and the group only.
    : fIniFile(fileName, TIniFile::Encoding::Ansi, 0640) {
    LoadModemList();
}

// Empties the list in memory and leaves the file alone. Nothing that saves the list may follow,
// since it would write the empty list over the stored modems.
void TSettingsIni::Free() { fModemList.clear(); }

// A modem's index is its place in the order ReadSections gives, not the number in its section
// name: if "Modem#5" comes before "Modem#2", they get the indexes 0 and 1, and the next save
// renames them to match.
void TSettingsIni::LoadModemList() {
    fModemList.clear();
    for (const std::string& section : fIniFile.ReadSections()) {
        if (!BeginsWithNoCase(section, kModemSection)) continue;
        const SectionValues values = fIniFile.ReadSectionValues(section);
        std::vector<std::string> prefixes;
        // Prefixes are taken in the order of their keys in the section; the number after "Prefix#"
        // does not sort them.
        for (const auto& [k, v] : values)
            if (BeginsWithNoCase(k, kPrefixKey)) prefixes.push_back(v);
        TDateTime smsTime = 0;
        const auto timeText = ValueOf(values, "SMSTime");
        if (!timeText || !TryParseModemTime(*timeText, smsTime)) smsTime = DefaultModemSMSTime();
        fModemList.push_back(std::make_shared<TModemSettings>(
            StringOf(values, "COMName", ""), StringOf(values, "PINCode", ""),
            StringOf(values, "PhoneNumber", ""), BooleanOf(values, "Enabled", true),
            BooleanOf(values, "Default", false), std::move(prefixes), CardinalOf(values, "BaudRate", 115200),
            static_cast<TModemSendSMSPeriodType>(IntegerOf(values, "SMSPeriodType", 0)),
            FromCommaText(StringOf(values, "SMSPeriods", "")), StringOf(values, "SMSPhone", ""),
            StringOf(values, "SMSText", ""), smsTime));
    }
}

// Old sections are erased before the list is written. Otherwise going from three modems to two
// would leave "Modem#2" behind to be loaded next time, and a modem that lost a prefix would keep
// the old "Prefix#" key.
void TSettingsIni::SaveModemList() {
    fIniFile.Update([this] {
        for (const std::string& section : fIniFile.ReadSections())
            if (text::FindNoCase(section, kModemSection) != std::string::npos) fIniFile.EraseSection(section);
        for (size_t i = 0; i < fModemList.size(); ++i) {
            const TModemSettings& m = *fModemList[i];
            const std::string section = kModemSection + std::to_string(i);
            fIniFile.WriteString(section, "COMName", m.COMName);
            fIniFile.WriteString(section, "PINCode", m.PINCode);
            fIniFile.WriteString(section, "PhoneNumber", m.phoneNumber);
            fIniFile.WriteBool(section, "Enabled", m.enabled);
            fIniFile.WriteBool(section, "Default", m.default_);
            // Written as decimal text, the form CardinalOf reads back over the whole unsigned
            // range.
            fIniFile.WriteString(section, "BaudRate", std::to_string(m.baudRate));
            for (size_t j = 0; j < m.prefixes.size(); ++j)
                fIniFile.WriteString(section, kPrefixKey + std::to_string(j), m.prefixes[j]);
            fIniFile.WriteInteger(section, "SMSPeriodType", m.sendSMSPeriodType);
            fIniFile.WriteString(section, "SMSPeriods", text::Trim(ToCommaText(m.sendSMSPeriods)));
            fIniFile.WriteString(section, "SMSPhone", m.sendSMSPhone);
            fIniFile.WriteString(section, "SMSText", m.sendSMSText);
            fIniFile.WriteString(section, "SMSTime", FormatModemTime(m.sendSMSTime));
        }
    });
}

void TSettingsIni::SetLogLevel(int32_t value) { fIniFile.WriteInteger(kMain, "LogLevel", value); }

// An index beyond the end appends at the next free place: with two modems, index 9 stores the
// modem at index 2. The list keeps the caller's object itself, so later changes to that object
// show up in the list.
void TSettingsIni::SetModem(int32_t index, const ModemSettingsPtr& modem) {
    RequireModem(modem);
    if (index < 0) throw EListError(text::Format("List index out of bounds (%d)", index));
    if (static_cast<size_t>(index) < fModemList.size())
        fModemList[static_cast<size_t>(index)] = modem;
    else
        fModemList.push_back(modem);
    SaveModemList();
}

void TSettingsIni::SetModemCheckInterval(int32_t value) {
    fIniFile.WriteInteger(kMain, "ModemCheckInterval", value);
}

void TSettingsIni::SetStartMDWithSMSServer(bool value) {
    fIniFile.WriteBool(kMain, "StartMDWithSMSServer", value);
}

void TSettingsIni::SetUseDefaultModem(TUseDefaultModemMode value) {
    fIniFile.WriteInteger(kMain, "UseDefaultModem", value);
}

int32_t TSettingsIni::GetLogLevel() { return fIniFile.ReadInteger(kMain, "LogLevel", 1); }

ModemSettingsPtr TSettingsIni::GetModem(int32_t index) {
    // Tested before the cast below, which would turn a negative index into a huge one and give
    // nullptr instead of the error.
    if (index < 0) throw EListError(text::Format("List index out of bounds (%d)", index));
    if (static_cast<size_t>(index) >= fModemList.size()) return nullptr;
    return fModemList[static_cast<size_t>(index)];
}

int32_t TSettingsIni::GetModemsCount() { return static_cast<int32_t>(fModemList.size()); }

int32_t TSettingsIni::GetModemCheckInterval() { return fIniFile.ReadInteger(kMain, "ModemCheckInterval", 30); }

bool TSettingsIni::GetStartMDWithSMSServer() { return fIniFile.ReadBool(kMain, "StartMDWithSMSServer", false); }

TUseDefaultModemMode TSettingsIni::GetUseDefaultModem() {
    return static_cast<TUseDefaultModemMode>(fIniFile.ReadInteger(kMain, "UseDefaultModem", 0));
}

std::string TSettingsIni::GetDefaultLanguage() { return fIniFile.ReadString(kMain, "DefaultLanguage", "English"); }

// Saving the empty list also removes the modem sections from the file.
void TSettingsIni::ClearModems() {
    fModemList.clear();
    SaveModemList();
}

int32_t TSettingsIni::AddModem(const ModemSettingsPtr& modem) {
    RequireModem(modem);
    fModemList.push_back(modem);
    SaveModemList();
    return static_cast<int32_t>(fModemList.size()) - 1;
}

// Needed after changing an object obtained from GetModem: such a change is already in the list but
// reaches the file only with a save.
bool TSettingsIni::SaveSettings() {
    SaveModemList();
    return true;
}

// ---------------------------------------------------------------------------

void CopyModemSettings(ISettings& source, ISettings& dest) {
    // Source and dest must be separate stores. ClearModems runs before the modems are counted and
    // read, so copying a store onto itself would lose them all.
    dest.SetLogLevel(source.GetLogLevel());
    dest.SetModemCheckInterval(source.GetModemCheckInterval());
    dest.SetStartMDWithSMSServer(source.GetStartMDWithSMSServer());
    dest.SetUseDefaultModem(source.GetUseDefaultModem());
    // AddModem appends, so without this the copied modems would follow those dest already had.
    dest.ClearModems();
    const int32_t count = source.GetModemsCount();
    for (int32_t i = 0; i < count; ++i) dest.AddModem(source.GetModem(i));
}

}  // namespace talvo
