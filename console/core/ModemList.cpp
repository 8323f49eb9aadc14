/*
 * Edits a private copy of the modem list and writes it back to the settings as a whole. Load
 * clones the modems, Fields and Store translate between a modem and the dialog's values, and
 * nothing reaches the settings until WriteTo. Store does not check the fields, so
 * ValidateModemFields has to run before it. The migration uses the same Load and WriteTo pair to
 * carry an INI file's modems into other settings, and moves the file out of the way only once
 * those are saved.
 */
#include "console/core/ModemList.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

namespace fs = std::filesystem;

uint32_t SelectBaudRate(uint32_t rate) {
    for (uint32_t r : kBaudRates)
        if (r == rate) return rate;
    return kDefaultBaudRate;
}

std::vector<std::string> DistinctPrefixes(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& p : prefixes) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return text::SameText(o, p); });
        if (!seen) out.push_back(p);
    }
    return out;
}

namespace {

bool IsWholeNumber(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A sign alone is refused. At most ten digits are let through, which keeps std::stoll from
    // overflowing.
    if (i == text.size() || text.size() - i > 10) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    value = std::stoll(text);
    return true;
}

}  // namespace

std::string ValidateModemFields(const ModemFields& fields) {
    int64_t number = 0;
    // The prefix must stand at the very start and in capitals: "COM3" leaves "3" and passes, while
    // "com3" and a bare "COM" are refused.
    if (fields.port.rfind("COM", 0) != 0 || !IsWholeNumber(fields.port.substr(3), number))
        return _("Please fill the COM port (\"COMxx\", where \"xx\" - port number).");
    if (fields.phone.empty()) return _("Please fill the modem phone number.");
    return "";
}

bool ParseCheckInterval(const std::string& text, int32_t& seconds) {
    int64_t value = 0;
    // Ten digits can still exceed 32 bits: "3000000000" is a whole number but above 2147483647, so
    // it is refused and seconds keeps its old value.
    if (!IsWholeNumber(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
    seconds = static_cast<int32_t>(value);
    return true;
}

ModemListModel ModemListModel::Load(ISettings& settings) {
    ModemListModel m;
    const int32_t count = settings.GetModemsCount();
    // Each modem is cloned, so edits here do not change the settings' own objects. Null entries
    // are skipped, and an index in this list can then differ from the one in the settings.
    for (int32_t i = 0; i < count; ++i)
        if (ModemSettingsPtr modem = settings.GetModem(i)) m.modems_.push_back(std::make_shared<TModemSettings>(*modem));
    return m;
}

ModemFields ModemListModel::Fields(int index) const {
    const TModemSettings& m = At(index);
    ModemFields f;
    f.port = m.COMName;
    f.pin = m.PINCode;
    f.phone = m.phoneNumber;
    f.enabled = m.enabled;
    f.isDefault = m.default_;
    // A stored rate outside the list, say 100000, is shown as 115200, and storing these fields
    // again makes that the modem's rate.
    f.baudRate = SelectBaudRate(m.baudRate);
    f.prefixes = m.prefixes;
    return f;
}

int ModemListModel::AddNewModem(TDateTime now) {
    modems_.push_back(std::make_shared<TModemSettings>("", "", "", false, false, std::vector<std::string>{},
                                                       kDefaultBaudRate, smsptDontSend, std::vector<std::string>{},
                                                       "", "", now));
    return Count() - 1;
}

void ModemListModel::Remove(int index) {
    if (index < 0 || index >= Count()) return;
    modems_.erase(modems_.begin() + index);
}

void ModemListModel::Store(int index, const ModemFields& fields) {
    // An index out of range raises std::out_of_range here, whereas Remove and SetDefault ignore
    // it.
    TModemSettings& m = *modems_.at(static_cast<size_t>(index));
    m.COMName = fields.port;
    m.PINCode = fields.pin;
    m.phoneNumber = fields.phone;
    m.enabled = fields.enabled;
    // default_ must still hold the old value here, because the comparison decides whether the
    // other modems are touched. Taking the mark off leaves the list without a default.
    if (fields.isDefault != m.default_) SetDefault(index, fields.isDefault);
    m.baudRate = SelectBaudRate(fields.baudRate);
    m.prefixes = DistinctPrefixes(fields.prefixes);
}

void ModemListModel::SetDefault(int index, bool on) {
    if (index < 0 || index >= Count()) return;
    if (on)
        for (auto& m : modems_) m->default_ = false;
    modems_[static_cast<size_t>(index)]->default_ = on;
}

std::vector<std::string> ModemListModel::TabCaptions() const {
    std::vector<std::string> tabs;
    // Captions count from 1 while indexes count from 0. Three modems with the second as default
    // give "1", "2*", "3" and then "+".
    for (int i = 0; i < Count(); ++i) tabs.push_back(std::to_string(i + 1) + (At(i).default_ ? "*" : ""));
    tabs.push_back("+");
    return tabs;
}

void ModemListModel::WriteTo(ISettings& settings) const {
    // Without this the modems would be added behind the ones already stored.
    settings.ClearModems();
    for (const auto& m : modems_) {
        // AddModem writes only the connection values; SetModem adds the periodic SMS.
        const int32_t index = settings.AddModem(m);
        settings.SetModem(index, m);
    }
}

void CopyAllModemSettings(ISettings& source, ISettings& dest) {
    dest.SetLogLevel(source.GetLogLevel());
    dest.SetModemCheckInterval(source.GetModemCheckInterval());
    dest.SetStartMDWithSMSServer(source.GetStartMDWithSMSServer());
    dest.SetUseDefaultModem(source.GetUseDefaultModem());
    // Load reads the whole source list before WriteTo clears the list of dest.
    ModemListModel::Load(source).WriteTo(dest);
}

ModemIniMigration MigrateModemgateIni(const std::string& folder, ISettings& dest, const std::function<void()>& save,
                                      std::string* error) {
    const fs::path ini = fs::path(folder) / TSettingsIni::cFileName;
    std::error_code ec;
    // With the error code overload a path that cannot be examined also counts as no file, and
    // nothing is raised.
    if (!fs::is_regular_file(ini, ec)) return ModemIniMigration::NoFile;
    std::string why;
    try {
        {
            // The inner block ends the reader's life before the file it reads is renamed or
            // removed.
            TSettingsIni source(ini.string());
            CopyAllModemSettings(source, dest);
            source.Free();
        }
        // If this raises, the rename below is skipped and the INI stays in place, so a later call
        // can try again.
        save();
    } catch (const std::exception& e) {
        why = "(" + ExceptionClassName(e) + ") " + e.what();
    }
    // An empty text means success so far; the handler's text starts with "(" and so is never
    // empty.
    if (why.empty()) {
        fs::path done = ini;
        done += ".migrated";
        fs::rename(ini, done, ec);
        // The modems are in the saved profile now: a file left behind would be moved
        // in again over later edits, so it goes in any case, and for good (a power cut
        // must not bring it back).
        if (ec && !fs::remove(ini, ec)) {
            // By now ec holds what the removal reported, not the error of the rename.
            why = "the file could not be renamed: " + ec.message();
        } else {
            // A failed sync is only logged, and the migration still counts as done.
            if (!paths::SyncFolderOf(ini.string()))
                ProgramLogMessage("Cannot sync the folder of " + ini.string() + ": " + std::strerror(errno) +
                                      "; a power cut now could bring the file back.",
                                  llError);
            return ModemIniMigration::Migrated;
        }
    }
    // After a failed save dest already holds the copied modems in memory, though they were not
    // written to its file.
    ProgramLogMessage("Cannot migrate " + ini.string() + ": " + why, llError);
    if (error) *error = why;
    return ModemIniMigration::Failed;
}

}  // namespace talvo::console
