/*
 * Supplies the field name and title for each grid column, and turns three modem values into cells
 * with their own text and colour. Field and Title read one constant table and answer a column
 * outside it with an empty string. LastSuccess, Iccid and Network build a fresh cell from their
 * arguments alone, so they share no state and can be called in any order.
 */
#include "console/core/ModemStatusCells.h"

#include <cstdlib>

#include "core/Translate.h"

namespace talvo::console {

namespace {
struct ColumnInfo {
    const char* field;
    const char* title;
};
// The rows must stay in the order of ModemStatusColumn, because the enum value is the index:
// mscIccid is 6 and picks the ICCID row.
constexpr ColumnInfo kColumns[kModemStatusColumnCount] = {
    {"COM_PORT", "COM #"},          {"VENDOR_NAME", "Vendor name"},         {"EQUIPMENT_NAME", "Modem name"},
    {"EQUIPMENT_IMEI", "Modem IMEI"}, {"LAST_CHECK_TIME", "Last check"},      {"LAST_SUCCESS_TIME", "Last success"},
    {"ICCID", "SIM card ICCID"},    {"NETWORK_STATUS", "Network status"},
};
constexpr int64_t kOneMinuteMs = 60 * 1000;
}  // namespace

const char* ModemStatusCells::Field(int column) {
    return column >= 0 && column < kModemStatusColumnCount ? kColumns[column].field : "";
}

const char* ModemStatusCells::Title(int column) {
    return column >= 0 && column < kModemStatusColumnCount ? kColumns[column].title : "";
}

// If either time is missing the cell is light red. A gap of 60000 ms is green and 60001 ms is
// light red, whichever time is the later.
ModemStatusCell ModemStatusCells::LastSuccess(std::optional<TDateTime> success, std::optional<TDateTime> check,
                                              const std::string& successText) {
    ModemStatusCell c;
    c.custom = true;
    c.text = successText;
    // Whole milliseconds, so that exactly one minute still counts as in time.
    const bool recent = success && check && std::llabs(datetime::MillisecondsBetween(*check, *success)) <= kOneMinuteMs;
    c.colour = recent ? kGreen : kLightRed;
    return c;
}

ModemStatusCell ModemStatusCells::Iccid(const std::optional<std::string>& iccid) {
    ModemStatusCell c;
    // A known card number leaves custom false, so the grid draws that cell the default way.
    if (iccid && !iccid->empty()) return c;
    c.custom = true;
    c.text = _("No SIM card");
    c.colour = kRed;
    return c;
}

ModemStatusCell ModemStatusCells::Network(std::optional<int32_t> status) {
    ModemStatusCell c;
    c.custom = true;
    // No status at all reads as a missing card, while an unlisted number such as 0 goes to the
    // default case as an error.
    if (!status) {
        c.text = _("No SIM card");
        c.colour = kRed;
        return c;
    }
    switch (*status) {
        case 1: c.text = _("Home network"); c.colour = kGreen; break;
        case 5: c.text = _("Roaming"); c.colour = kGreen; break;
        case 2: c.text = _("Searching..."); c.colour = kYellow; break;
        case 3: c.text = _("Denied"); c.colour = kLightRed; break;
        default: c.text = _("Error"); c.colour = kLightRed; break;
    }
    return c;
}

}  // namespace talvo::console
