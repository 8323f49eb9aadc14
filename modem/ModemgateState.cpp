#include "modem/ModemgateState.h"

#include <cstdint>
#include <cstdio>

#include "core/ModemSettings.h"
#include "core/Text.h"

namespace talvo::modem {

namespace {

constexpr const char* kWrongPIN = "Wrong PIN";
constexpr const char* kPeriodic = "Periodic SMS";
constexpr const char* kUnrecorded = "Unrecorded sends";

std::string Digest(const std::string& port, const std::string& iccid, const std::string& pin) {
    uint64_t h = 1469598103934665603ull;
    for (const std::string* part : {&port, &iccid, &pin}) {
        for (unsigned char c : *part) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

ModemgateState::ModemgateState(const std::string& fileName) : ini_(fileName, TIniFile::Encoding::Utf8, 0600) {}

void ModemgateState::RememberWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kWrongPIN, port, Digest(port, iccid, pin));
}

bool ModemgateState::IsWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin) const {
    std::lock_guard<std::mutex> g(lock_);
    return ini_.ReadString(kWrongPIN, port, "") == Digest(port, iccid, pin);
}

std::string ModemgateState::PeriodicDay(const std::string& port) const {
    std::lock_guard<std::mutex> g(lock_);
    return ini_.ReadString(kPeriodic, port, "");
}

void ModemgateState::SetPeriodicDay(const std::string& port, const std::string& day) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kPeriodic, port, day);
}

void ModemgateState::SetUnrecorded(int32_t modemSMSID, const std::vector<int>& references) {
    std::vector<std::string> items;
    for (int r : references) items.push_back(std::to_string(r));
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kUnrecorded, std::to_string(modemSMSID), ToCommaText(items));
}

std::optional<std::vector<int>> ModemgateState::Unrecorded(int32_t modemSMSID) const {
    std::string value;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ini_.ValueExists(kUnrecorded, std::to_string(modemSMSID))) return std::nullopt;
        value = ini_.ReadString(kUnrecorded, std::to_string(modemSMSID), "");
    }
    std::vector<int> refs;
    for (const std::string& item : FromCommaText(value)) {
        try {
            refs.push_back(std::stoi(item));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (refs.empty()) return std::nullopt;
    return refs;
}

void ModemgateState::ClearUnrecorded(int32_t modemSMSID) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.DeleteKey(kUnrecorded, std::to_string(modemSMSID));
}

}  // namespace talvo::modem
