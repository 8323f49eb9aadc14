#include "server/PendingCloses.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

namespace {

constexpr const char* kHeader =
    "# relaygate: closes that could not be written to the database; applied before the next send.\n";

bool ReadInt(std::istringstream& in, int32_t& value) {
    long long v = 0;
    if (!(in >> v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool ReadFlag(std::istringstream& in, bool& value) {
    int32_t v = 0;
    if (!ReadInt(in, v) || (v != 0 && v != 1)) return false;
    value = v == 1;
    return true;
}

}  // namespace

PendingCloses::PendingCloses(std::string fileName) : fileName_(std::move(fileName)) { Load(); }

void PendingCloses::Load() {
    if (fileName_.empty()) return;
    bool ok = false;
    std::string error;
    // The run folder is the group's: only a file of our own, never through a link.
    const std::string content = paths::ReadOwnFile(fileName_, ok, error);
    if (!ok) {
        if (errno != ENOENT)
            ProgramLogMessage("Cannot read the pending closes from " + fileName_ + ": " + error +
                                  "; they are not applied.",
                              llError);
        return;
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        int32_t id = 0;
        bool read = ReadInt(in, id) && id > 0;
        if (read && kind == "handover") {
            HandOver h;
            read = ReadFlag(in, h.successful) && ReadInt(in, h.deliveryStatus) && ReadInt(in, h.smsCount) &&
                   ReadFlag(in, h.owesReply);
            if (read) handOvers_[id] = h;
        } else if (read && kind == "reply") {
            repliesSent_.insert(id);
        } else {
            read = false;
        }
        if (!read) ProgramLogMessage("Ignored a line of " + fileName_ + " that is not a pending close: " + line, llError);
    }
    if (!handOvers_.empty() || !repliesSent_.empty())
        ProgramLogMessage(text::Format("%d SMS handed over and %d replies sent before the restart wait for their "
                                       "close in the database.",
                                       static_cast<int>(handOvers_.size()), static_cast<int>(repliesSent_.size())),
                          llInfo);
}

void PendingCloses::KeepHandOver(int32_t id, const HandOver& handOver) {
    auto it = handOvers_.find(id);
    if (it != handOvers_.end() && it->second == handOver && !saveFailed_) return;
    handOvers_[id] = handOver;
    Save();
}

void PendingCloses::ForgetHandOver(int32_t id) {
    if (handOvers_.erase(id)) Save();
}

void PendingCloses::KeepReplySent(int32_t id) {
    if (repliesSent_.insert(id).second || saveFailed_) Save();
}

void PendingCloses::ForgetRepliesSent(const std::set<int32_t>& ids) {
    size_t forgotten = 0;
    for (int32_t id : ids) forgotten += repliesSent_.erase(id);
    if (forgotten) Save();
}

void PendingCloses::Save() {
    if (fileName_.empty()) return;
    std::string out = kHeader;
    for (const auto& [id, h] : handOvers_)
        out += text::Format("handover %d %d %d %d %d\n", static_cast<int>(id), h.successful ? 1 : 0,
                            static_cast<int>(h.deliveryStatus), static_cast<int>(h.smsCount), h.owesReply ? 1 : 0);
    for (int32_t id : repliesSent_) out += text::Format("reply %d\n", static_cast<int>(id));
    // A private installation may have no run folder yet; in a shared one it is there.
    paths::ForceDirectories(paths::ExtractFilePath(fileName_), 0755);
    // A new file under the name, synced with its folder: a planted name is replaced,
    // never written through.
    const bool saved = WriteFileAtomically(fileName_, out, 0600);
    if (!saved && !saveFailed_)
        ProgramLogMessage("Cannot keep the pending closes in " + fileName_ + ": " + std::strerror(errno) +
                              "; they are kept in memory only.",
                          llError);
    saveFailed_ = !saved;
}

}  // namespace talvo
