/*
 * Maps each watchdog setting to an integer key in one ini section. The getters share ReadValue,
 * which turns a failed read into the setting's default, and the setters share WriteValue. No value
 * is cached here, so a getter called after a setter goes back to the file.
 */
#include "watchdog/WatchdogSettings.h"

namespace talvo::watchdog {

TSettings::TSettings(const std::string& fileName) : finiFile(fileName) {}

int32_t TSettings::ReadValue(const char* key, int32_t def) const {
    // Settings never fail: an unreadable file reads as a missing one.
    try {
        return finiFile.ReadInteger(cSection, key, def);
    } catch (const std::exception&) {
        // The caller cannot tell this from a missing key: LogLevel gives 2 either way.
        return def;
    }
}

// Catches nothing, unlike ReadValue, so the caller learns that a save failed.
void TSettings::WriteValue(const char* key, int32_t value) { finiFile.WriteInteger(cSection, key, value); }

int32_t TSettings::LogLevel() const { return ReadValue("LogLevel", cDefaultLogLevel); }
int32_t TSettings::CheckInterval() const { return ReadValue("CheckInterval", cDefaultCheckInterval); }
int32_t TSettings::ServiceStartingTimeout() const {
    return ReadValue("ServiceStartingTimeout", cDefaultServiceStartingTimeout);
}
int32_t TSettings::ServiceStoppingTimeout() const {
    return ReadValue("ServiceStoppingTimeout", cDefaultServiceStoppingTimeout);
}
int32_t TSettings::AreYouAliveTimeout() const { return ReadValue("AreYouAliveTimeout", cDefaultAreYouAliveTimeout); }

// The key must match the getter's spelling, or the stored value would not be read back.
void TSettings::SetLogLevel(int32_t value) { WriteValue("LogLevel", value); }
void TSettings::SetCheckInterval(int32_t value) { WriteValue("CheckInterval", value); }
void TSettings::SetServiceStartingTimeout(int32_t value) { WriteValue("ServiceStartingTimeout", value); }
void TSettings::SetServiceStoppingTimeout(int32_t value) { WriteValue("ServiceStoppingTimeout", value); }
void TSettings::SetAreYouAliveTimeout(int32_t value) { WriteValue("AreYouAliveTimeout", value); }

}  // namespace talvo::watchdog
