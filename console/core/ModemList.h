#pragma once
// The working copy of the modem list dialog: modems added, removed and edited in
// memory, the default mark, the checks of a modem's fields, and the write into the
// settings on OK. Also the one-time move of "Modemgate.ini" into the profile.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ModemSettings.h"

namespace talvo::console {

inline constexpr uint32_t kDefaultBaudRate = 115200;
inline constexpr uint32_t kBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                                          14400, 19200, 38400, 57600, 115200, 128000, 256000};

// The fields of one modem as the dialog shows them.
struct ModemFields {
    std::string port;
    std::string pin;
    std::string phone;
    bool enabled = false;
    bool isDefault = false;
    uint32_t baudRate = kDefaultBaudRate;
    std::vector<std::string> prefixes;
};

// The rate as the list offers it: a rate not in the list shows as 115200.
uint32_t SelectBaudRate(uint32_t rate);
// The list's texts in order, a text equal (ignoring case) to an earlier one dropped.
std::vector<std::string> DistinctPrefixes(const std::vector<std::string>& prefixes);
// "" when the fields may be stored, else the error text (translated).
std::string ValidateModemFields(const ModemFields& fields);
// The interval text as a whole number of seconds.
bool ParseCheckInterval(const std::string& text, int32_t& seconds);

class ModemListModel {
public:
    ModemListModel() = default;
    // The modems of the settings, each with all its values.
    static ModemListModel Load(ISettings& settings);

    int Count() const { return static_cast<int>(modems_.size()); }
    const TModemSettings& At(int index) const { return *modems_.at(static_cast<size_t>(index)); }
    ModemFields Fields(int index) const;

    // A new modem at the end (not enabled, 115200, no periodic SMS); its index.
    int AddNewModem(TDateTime now);
    void Remove(int index);
    // Writes the fields into the modem; the caller validated them. The prefixes are
    // stored distinct. Its periodic-SMS values stay.
    void Store(int index, const ModemFields& fields);
    // The default check box of a modem: on makes it the only default.
    void SetDefault(int index, bool on);
    // "1", "2*", ... and the last tab "+".
    std::vector<std::string> TabCaptions() const;

    // Replaces the settings' modem list with this one, every value included (the
    // periodic SMS too).
    void WriteTo(ISettings& settings) const;

private:
    std::vector<ModemSettingsPtr> modems_;
};

// Writes the driver values and every modem (all values) of source into dest.
void CopyAllModemSettings(ISettings& source, ISettings& dest);

enum class ModemIniMigration { NoFile, Migrated, Failed };

// Moves "Modemgate.ini" of the folder into the settings: save (which raises on
// failure) writes them to their file first, and only then is the INI renamed to
// "Modemgate.ini.migrated", so that a failure on the way never leaves the modems
// nowhere. error: why it failed.
ModemIniMigration MigrateModemgateIni(const std::string& folder, ISettings& dest, const std::function<void()>& save,
                                      std::string* error = nullptr);

}  // namespace talvo::console
