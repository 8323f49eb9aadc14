#pragma once
// Watchgate.ini: the watchdog's few settings, section "Main". Every read goes to
// the file afresh; a missing file, section or key, or a value that is no integer,
// gives the default.
#include <cstdint>
#include <string>

#include "core/IniFile.h"

namespace talvo::watchdog {

class TSettings {
public:
    static constexpr const char* cSection = "Main";
    static constexpr int32_t cDefaultLogLevel = 2;
    static constexpr int32_t cDefaultCheckInterval = 5;
    static constexpr int32_t cDefaultServiceStartingTimeout = 8;
    static constexpr int32_t cDefaultServiceStoppingTimeout = 8;
    static constexpr int32_t cDefaultAreYouAliveTimeout = 8;

    explicit TSettings(const std::string& fileName);

    int32_t LogLevel() const;
    int32_t CheckInterval() const;
    int32_t ServiceStartingTimeout() const;
    int32_t ServiceStoppingTimeout() const;
    int32_t AreYouAliveTimeout() const;

    // Each stores its key at once; throws EIniFileException when the file cannot be written.
    void SetLogLevel(int32_t value);
    void SetCheckInterval(int32_t value);
    void SetServiceStartingTimeout(int32_t value);
    void SetServiceStoppingTimeout(int32_t value);
    void SetAreYouAliveTimeout(int32_t value);

private:
    int32_t ReadValue(const char* key, int32_t def) const;
    void WriteValue(const char* key, int32_t value);

    TIniFile finiFile;
};

}  // namespace talvo::watchdog
