#include "modem/ModemgateState.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>

#include "core/ModemSettings.h"
#include "core/Text.h"

namespace talvo::modem {

namespace {

constexpr const char* kWrongPIN = "Wrong PIN";
constexpr const char* kPeriodic = "Periodic SMS";
constexpr const char* kUnrecorded = "Unrecorded sends";
constexpr const char* kProgress = "Send progress";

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

std::vector<int32_t> ModemgateState::UnrecordedIDs() const {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> g(lock_);
        keys = ini_.ReadSection(kUnrecorded);
    }
    std::vector<int32_t> ids;
    for (const std::string& k : keys) {
        try {
            ids.push_back(static_cast<int32_t>(std::stol(k)));
        } catch (const std::exception&) {
        }
    }
    return ids;
}

void ModemgateState::SetSendProgress(int32_t modemSMSID, const TSendProgress& p) {
    std::string value = text::Format("%d %d %zu %d %zu", p.started ? 1 : 0, static_cast<int>(p.reference),
                                     p.pduSentUpTo, p.textMode ? 1 : 0, p.textChunksSent);
    for (int r : p.refs) value += " " + std::to_string(r);
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kProgress, std::to_string(modemSMSID), value);
}

std::optional<TSendProgress> ModemgateState::SendProgress(int32_t modemSMSID) const {
    std::string value;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!ini_.ValueExists(kProgress, std::to_string(modemSMSID))) return std::nullopt;
        value = ini_.ReadString(kProgress, std::to_string(modemSMSID), "");
    }
    std::vector<long long> numbers;
    size_t pos = 0;
    while (pos < value.size()) {
        const size_t end = std::min(value.find(' ', pos), value.size());
        if (end > pos) {
            try {
                numbers.push_back(std::stoll(value.substr(pos, end - pos)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        pos = end + 1;
    }
    if (numbers.size() < 5 || numbers[1] < 0 || numbers[1] > 255 || numbers[2] < 0 || numbers[4] < 0)
        return std::nullopt;
    TSendProgress p;
    p.started = numbers[0] != 0;
    p.reference = static_cast<uint8_t>(numbers[1]);
    p.pduSentUpTo = static_cast<size_t>(numbers[2]);
    p.textMode = numbers[3] != 0;
    p.textChunksSent = static_cast<size_t>(numbers[4]);
    for (size_t i = 5; i < numbers.size(); ++i) p.refs.push_back(static_cast<int>(numbers[i]));
    return p;
}

void ModemgateState::ClearSendProgress(int32_t modemSMSID) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.DeleteKey(kProgress, std::to_string(modemSMSID));
}

}  // namespace talvo::modem
