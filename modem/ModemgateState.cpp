/*
 * Keeps the modem driver's memory as text values in the sections of one INI file, keyed by port
 * for PINs, periodic days and saved slots, and by modem SMS id for sends. The instance methods
 * reach ini_ only under lock_, and the longer values are parsed after the lock is released. A
 * send's progress is overwritten as it advances, then KeepUnrecorded replaces it by the outcome,
 * which stays until ClearUnrecorded. PINs pass through one pair of helpers that store and compare
 * digests. TakeOver is static and works on the files themselves, without lock_, so it belongs
 * before the state is in use.
 */
#include "modem/ModemgateState.h"

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ModemSettings.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::modem {

namespace {

// These section names are the file's format: a renamed one would hide what an earlier run
// remembered, including refused PINs.
constexpr const char* kWrongPIN = "Wrong PIN";
constexpr const char* kPINSent = "PIN sent";
constexpr const char* kPeriodic = "Periodic SMS";
constexpr const char* kUnrecorded = "Unrecorded sends";
constexpr const char* kUnrecordedFailures = "Unrecorded failures";
constexpr const char* kProgress = "Send progress";
constexpr const char* kSavedInModem = "Saved in modem";
// The first number of a send progress: its flags.
constexpr long long kStarted = 1;
// The flags are bits of one number, so a further flag needs the next free power of two.
constexpr long long kAwaitingAnswer = 2;

// Folds every byte of the parts into a 64-bit number by xor and multiplication. The digests are
// compared with ones read back from the file, so a change to the constants or to the order of the
// parts makes all remembered ones unmatched.
std::string Digest(std::initializer_list<const std::string*> parts) {
    uint64_t h = 1469598103934665603ull;
    for (const std::string* part : parts) {
        for (unsigned char c : *part) {
            h ^= c;
            h *= 1099511628211ull;
        }
        // The end of each part is mixed in as well, so that "ab" with "c" differs from "a" with
        // "bc". The byte 0xff does not occur in UTF-8 text.
        h ^= 0xff;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits and the terminating zero; SavedInModem reads a digest back with the same
    // width.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string Digest(const std::string& port, const std::string& iccid, const std::string& pin) {
    return Digest({&port, &iccid, &pin});
}

// A port's PINs remembered in a section: their digests, separated by commas.
std::vector<std::string> Digests(const std::string& value) {
    // Empty items are skipped, so "a,,b" gives a and b, and an empty value gives an empty list.
    std::vector<std::string> out;
    for (size_t start = 0; start < value.size();) {
        // Without a further comma find gives npos, which min turns into the end of the value, so
        // the last item is taken and the loop ends.
        const size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) out.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Nothing is escaped, so no item may hold a comma. SetSavedInModem joins its slots with it too.
std::string JoinDigests(const std::vector<std::string>& digests) {
    std::string out;
    for (const std::string& d : digests) out += (out.empty() ? "" : ",") + d;
    return out;
}

// A refusal is kept for every PIN refused; the oldest go beyond this many a port.
constexpr size_t kMaxDigests = 8;

// The list runs from oldest to newest. A digest already there keeps its place, and a ninth one
// pushes out the first.
void AddDigest(std::vector<std::string>& digests, const std::string& digest) {
    if (std::find(digests.begin(), digests.end(), digest) != digests.end()) return;
    digests.push_back(digest);
    if (digests.size() > kMaxDigests) digests.erase(digests.begin());
}

}  // namespace

ModemgateState::ModemgateState(const std::string& fileName) : ini_(fileName, TIniFile::Encoding::Utf8, 0600, true) {}

void ModemgateState::TakeOver(const std::string& former, const std::string& fileName) {
    bool ok = false;
    std::string error;
    // The content is not needed here, only whether the file can be read as our own and, if not,
    // the errno left behind.
    paths::ReadOwnFile(fileName, ok, error);
    if (ok) {
        MergeRefusals(former, fileName);
        return;
    }
    // Copied at once, since the logging and the second read below may change errno.
    const int err = errno;
    // Our own file that cannot be read just now is newer than the former one.
    if (err != ENOENT && err != EPERM && err != ELOOP && err != ENXIO) return;
    // A missing file is the ordinary first start and goes unlogged; for the other codes the log
    // tells why the name is passed over.
    if (err != ENOENT)
        ProgramLogMessage(text::Format("%s is not read: %s", fileName.c_str(), error.c_str()), llInfo);
    const std::string content = paths::ReadOwnFile(former, ok, error);
    if (!ok) {
        // No former file either means there is nothing to take over, which is no error.
        if (errno != ENOENT)
            ProgramLogMessage(text::Format("%s is not taken over (%s)", former.c_str(), error.c_str()), llError);
        return;
    }
    if (!WriteFileAtomically(fileName, content, 0600)) {
        ProgramLogMessage(text::Format("%s cannot be taken over into %s: %s", former.c_str(), fileName.c_str(),
                                       std::strerror(errno)),
                          llError);
        return;
    }
    ProgramLogMessage(text::Format("%s taken over into %s", former.c_str(), fileName.c_str()), llInfo);
}

void ModemgateState::MergeRefusals(const std::string& former, const std::string& fileName) {
    bool ok = false;
    std::string error;
    paths::ReadOwnFile(former, ok, error);
    // Without a readable former file there is nothing to add, and the current file stays as it is.
    if (!ok) return;
    // A refusal remembered only there (the run folder's file is of a later run, or
    // came back from a backup) still holds: the SIM's tries are the same.
    const TIniFile from(former, TIniFile::Encoding::Utf8, 0600, true);
    TIniFile into(fileName, TIniFile::Encoding::Utf8, 0600, true);
    int merged = 0;
    try {
        // All additions go into one Update, so the file is not rewritten for each port.
        into.Update([&] {
            for (const char* section : {kWrongPIN, kPINSent}) {
                for (const auto& [port, value] : from.ReadSectionValues(section)) {
                    std::vector<std::string> digests = Digests(into.ReadString(section, port, ""));
                    const size_t before = digests.size();
                    for (const std::string& d : Digests(value)) AddDigest(digests, d);
                    if (digests.size() == before) continue;
                    into.WriteString(section, port, JoinDigests(digests));
                    ++merged;
                }
            }
        });
    } catch (const std::exception& e) {
        // The failure is logged and goes no further, so a failed merge does not keep the caller
        // from going on with the current file.
        ProgramLogMessage(text::Format("The refused PINs of %s cannot be added to %s: %s", former.c_str(),
                                       fileName.c_str(), e.what()),
                          llError);
        return;
    }
    if (merged > 0)
        ProgramLogMessage(text::Format("%d refused PIN(s) of %s added to %s", merged, former.c_str(), fileName.c_str()),
                          llInfo);
}

// With keepOthers the digest joins those of the port; without it, it replaces them. Reading and
// writing happen under one lock, so that two callers cannot lose each other's digest.
void ModemgateState::RememberPIN(const char* section, const std::string& port, const std::string& iccid,
                                 const std::string& pin, bool keepOthers) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> digests;
    if (keepOthers) digests = Digests(ini_.ReadString(section, port, ""));
    AddDigest(digests, Digest(port, iccid, pin));
    ini_.WriteString(section, port, JoinDigests(digests));
}

// Port, SIM and PIN are all in the digest, so a new PIN or another SIM in the same port is not
// taken for the remembered one.
bool ModemgateState::IsRememberedPIN(const char* section, const std::string& port, const std::string& iccid,
                                     const std::string& pin) const {
    std::lock_guard<std::mutex> g(lock_);
    const std::vector<std::string> digests = Digests(ini_.ReadString(section, port, ""));
    return std::find(digests.begin(), digests.end(), Digest(port, iccid, pin)) != digests.end();
}

// Takes no lock itself: RememberPIN does, and lock_ is not recursive, so locking here as well
// would hang.
void ModemgateState::RememberWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin) {
    RememberPIN(kWrongPIN, port, iccid, pin, true);
}

bool ModemgateState::IsWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin) const {
    return IsRememberedPIN(kWrongPIN, port, iccid, pin);
}

// Only the latest PIN sent is kept for a port, since it is the one whose answer is still open.
void ModemgateState::RememberPINSent(const std::string& port, const std::string& iccid, const std::string& pin) {
    RememberPIN(kPINSent, port, iccid, pin, false);
}

bool ModemgateState::IsPINSent(const std::string& port, const std::string& iccid, const std::string& pin) const {
    return IsRememberedPIN(kPINSent, port, iccid, pin);
}

// Drops the port's whole entry, so neither the SIM nor the PIN has to be known. Refusals are in
// another section and stay.
void ModemgateState::ForgetPINSent(const std::string& port) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.DeleteKey(kPINSent, port);
}

std::string ModemgateState::PeriodicDay(const std::string& port) const {
    std::lock_guard<std::mutex> g(lock_);
    return ini_.ReadString(kPeriodic, port, "");
}

void ModemgateState::SetPeriodicDay(const std::string& port, const std::string& day) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kPeriodic, port, day);
}

// An attempt without references is a failure and keeps its part count; otherwise the references
// themselves are kept, under the row's id.
void ModemgateState::KeepUnrecorded(const SendAttempt& attempt) {
    const std::string key = std::to_string(attempt.modemSMSID);
    std::lock_guard<std::mutex> g(lock_);
    // One rewrite: the outcome and the end of the progress are never seen apart.
    ini_.Update([&] {
        if (attempt.references.empty()) {
            ini_.WriteString(kUnrecordedFailures, key, std::to_string(attempt.partsCount));
        } else {
            std::vector<std::string> items;
            for (int32_t r : attempt.references) items.push_back(std::to_string(r));
            ini_.WriteString(kUnrecorded, key, ToCommaText(items));
        }
        ini_.DeleteKey(kProgress, key);
    });
}

// References win over a failure when both sections hold the id, because a row whose parts went out
// must not be closed as failed. With neither there is no result.
std::optional<SendAttempt> ModemgateState::Unrecorded(int32_t modemSMSID) const {
    const std::string key = std::to_string(modemSMSID);
    // Only the two strings are fetched under the lock; the parsing below works on copies.
    std::string sent, failed;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ini_.ValueExists(kUnrecorded, key)) sent = ini_.ReadString(kUnrecorded, key, "");
        if (ini_.ValueExists(kUnrecordedFailures, key)) failed = ini_.ReadString(kUnrecordedFailures, key, "");
    }
    try {
        std::vector<int32_t> refs;
        for (const std::string& item : FromCommaText(sent)) refs.push_back(std::stoi(item));
        if (!refs.empty()) return SendAttempt::Sent(modemSMSID, refs);
        // A failure's part count; a value that cannot be read still closes the row.
        if (!failed.empty()) return SendAttempt::Failed(modemSMSID, std::max(1, std::stoi(failed)), true);
    } catch (const std::exception&) {
        // Reached when a number cannot be parsed. A failure entry still counts, with one part
        // assumed.
        if (!failed.empty()) return SendAttempt::Failed(modemSMSID, 1, true);
    }
    return std::nullopt;
}

// Clears both sections in one rewrite, as either may hold the id.
void ModemgateState::ClearUnrecorded(int32_t modemSMSID) {
    const std::string key = std::to_string(modemSMSID);
    std::lock_guard<std::mutex> g(lock_);
    ini_.Update([&] {
        ini_.DeleteKey(kUnrecorded, key);
        ini_.DeleteKey(kUnrecordedFailures, key);
    });
}

// An id found in both sections is given once, and a key that is no number is passed over.
std::vector<int32_t> ModemgateState::UnrecordedIDs() const {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> g(lock_);
        keys = ini_.ReadSection(kUnrecorded);
        for (const std::string& k : ini_.ReadSection(kUnrecordedFailures)) keys.push_back(k);
    }
    std::vector<int32_t> ids;
    for (const std::string& k : keys) {
        try {
            const auto id = static_cast<int32_t>(std::stol(k));
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        } catch (const std::exception&) {
        }
    }
    return ids;
}

// The value is five numbers and then the references, separated by spaces. Started and awaiting an
// answer, reference 17, one PDU sent, no text mode, no chunks and reference 40 gives "3 17 1 0 0
// 40". SendProgress reads by position, so both change together.
void ModemgateState::SetSendProgress(int32_t modemSMSID, const TSendProgress& p) {
    const long long flags = (p.started ? kStarted : 0) | (p.awaitingAnswer ? kAwaitingAnswer : 0);
    std::string value = text::Format("%lld %d %zu %d %zu", flags, static_cast<int>(p.reference), p.pduSentUpTo,
                                     p.textMode ? 1 : 0, p.textChunksSent);
    for (int r : p.refs) value += " " + std::to_string(r);
    std::lock_guard<std::mutex> g(lock_);
    ini_.WriteString(kProgress, std::to_string(modemSMSID), value);
}

// A value that cannot be read as a whole gives nothing, the same as a row without progress; no
// half-read state is returned.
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
    // The five fixed numbers must be there. The reference has to fit an octet, and a negative
    // count would become a huge size_t in the casts below.
    if (numbers.size() < 5 || numbers[1] < 0 || numbers[1] > 255 || numbers[2] < 0 || numbers[4] < 0)
        return std::nullopt;
    TSendProgress p;
    p.started = (numbers[0] & kStarted) != 0;
    p.awaitingAnswer = (numbers[0] & kAwaitingAnswer) != 0;
    p.reference = static_cast<uint8_t>(numbers[1]);
    p.pduSentUpTo = static_cast<size_t>(numbers[2]);
    p.textMode = numbers[3] != 0;
    p.textChunksSent = static_cast<size_t>(numbers[4]);
    // Whatever follows the fifth number is the list of references, which may be empty.
    for (size_t i = 5; i < numbers.size(); ++i) p.refs.push_back(static_cast<int>(numbers[i]));
    return p;
}

void ModemgateState::ClearSendProgress(int32_t modemSMSID) {
    std::lock_guard<std::mutex> g(lock_);
    ini_.DeleteKey(kProgress, std::to_string(modemSMSID));
}

// The digest covers the PDU alone; storage and index are kept beside it in plain form.
ModemgateState::SavedSlot ModemgateState::SavedSlot::Of(const TEquipmentID& id) {
    return SavedSlot{id.storage, id.index, Digest({&id.PDUData})};
}

void ModemgateState::SetSavedInModem(const std::string& port, const std::vector<SavedSlot>& slots) {
    std::vector<std::string> items;
    // An item is storage, index and digest with a space between, such as "SM 3" and the digest, so
    // the storage name may hold neither space nor comma.
    for (const SavedSlot& s : slots) items.push_back(s.storage + " " + std::to_string(s.index) + " " + s.digest);
    std::lock_guard<std::mutex> g(lock_);
    // Written also when empty: a write that fails says the file cannot be written.
    ini_.WriteString(kSavedInModem, port, JoinDigests(items));
}

std::vector<ModemgateState::SavedSlot> ModemgateState::SavedInModem(const std::string& port) const {
    std::string value;
    {
        std::lock_guard<std::mutex> g(lock_);
        value = ini_.ReadString(kSavedInModem, port, "");
    }
    std::vector<SavedSlot> slots;
    for (const std::string& item : Digests(value)) {
        char storage[16] = {}, digest[17] = {};
        int index = 0;
        // The widths leave room for the terminating zero in both buffers. An item without all
        // three fields is dropped and the others are still used.
        if (std::sscanf(item.c_str(), "%15s %d %16s", storage, &index, digest) == 3)
            slots.push_back(SavedSlot{storage, index, digest});
    }
    return slots;
}

}  // namespace talvo::modem
