#pragma once
// The cells of the modem states grid that carry a meaning in colour: last success,
// SIM card and network registration.
#include <cstdint>
#include <optional>
#include <string>

#include "console/core/Styles.h"
#include "core/DateTime.h"

namespace talvo::console {

inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kYellow{255, 255, 0};
inline constexpr Rgb kLightRed{240, 128, 128};

enum ModemStatusColumn : int {
    mscComPort = 0,
    mscVendor,
    mscModel,
    mscImei,
    mscLastCheck,
    mscLastSuccess,
    mscIccid,
    mscNetwork,
    kModemStatusColumnCount
};

struct ModemStatusCell {
    bool custom = false;          // false: drawn the default way
    std::string text;             // when custom (translated)
    std::optional<Rgb> colour;    // the cell's colour when custom
};

struct ModemStatusCells {
    static const char* Field(int column);  // "COM_PORT", ...
    static const char* Title(int column);  // "COM #", ...
    // Green when the last success lies within one minute of the last check.
    static ModemStatusCell LastSuccess(std::optional<TDateTime> success, std::optional<TDateTime> check,
                                       const std::string& successText);
    static ModemStatusCell Iccid(const std::optional<std::string>& iccid);
    static ModemStatusCell Network(std::optional<int32_t> status);
};

}  // namespace talvo::console
