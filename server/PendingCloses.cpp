/*
 * Holds the closes a database outage left unwritten in two maps, one by SMS id and one by reply
 * id, and mirrors them to a small text file that outlives the process. The constructor loads that
 * file; from then on the Keep and Forget methods change a map and call Save, which rewrites the
 * whole file or removes it once both maps are empty. ForDatabase ties the entries to one database
 * identity and has to return true before they are applied. A failed write leaves the maps intact
 * and sets saveFailed_, so the next Keep call writes again even if it brings nothing new.
 */
#include "server/PendingCloses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/Crypto.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

namespace {

// Load skips lines that begin with '#', so this text must keep that first character, and its
// closing newline keeps it apart from the first entry.
constexpr const char* kHeader =
    "# relaygate: closes that could not be written to the database; applied before the next send.\n";

// Reads through a wider type so that a number outside 32 bits is refused instead of cut:
// 2147483648 fails here, while negative values in range pass. On failure value keeps what it had.
bool ReadInt(std::istringstream& in, int32_t& value) {
    long long v = 0;
    if (!(in >> v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Accepts exactly 0 or 1; a 2 makes the whole line unreadable rather than counting as true.
bool ReadFlag(std::istringstream& in, bool& value) {
    int32_t v = 0;
    if (!ReadInt(in, v) || (v != 0 && v != 1)) return false;
    value = v == 1;
    return true;
}

// A row's mark as FBConnection makes it: 32 hexadecimal digits; none in a line of
// an earlier version's file.
bool ReadMark(std::istringstream& in, std::string& mark) {
    mark.clear();
    // A missing mark still counts as read, with mark left empty; Load then sets that entry aside
    // by its id instead of reporting a malformed line.
    if (!(in >> mark)) return true;
    return mark.size() == 32 && mark.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

PendingCloses::PendingCloses(std::string fileName) : fileName_(std::move(fileName)) { Load(); }

// Fills the maps in two passes: first every readable line is taken in, then the entries that
// cannot be matched to a database or a row are set aside. A bad line costs only itself.
void PendingCloses::Load() {
    if (fileName_.empty()) return;
    // A planted name holds no closes of ours.
    if (ClearPlantedName()) return;
    bool ok = false;
    std::string error;
    // The run folder is the group's: only a file of our own, never through a link.
    const std::string content = paths::ReadOwnFile(fileName_, ok, error);
    if (!ok) {
        // A file that does not exist is the normal start with nothing pending and stays silent.
        // The test relies on errno as ReadOwnFile left it, so no other call may come between.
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
        bool read = false;
        if (kind == "database") {
            read = static_cast<bool>(in >> database_);
        } else {
            int32_t id = 0;
            // Both kinds of entry start with their row id, which must be positive; the kind is
            // looked at only after that.
            read = ReadInt(in, id) && id > 0;
            if (read && kind == "handover") {
                HandOver h;
                // The order of the fields must match what Save writes: "handover 42 1 0 2 1
                // <mark>" is SMS 42, successful, no delivery status to write, 2 parts charged, a
                // reply owed. Reading into a local keeps a half-read line out of the map.
                read = ReadFlag(in, h.successful) && ReadInt(in, h.deliveryStatus) && ReadInt(in, h.smsCount) &&
                       ReadFlag(in, h.owesReply) && ReadMark(in, h.row);
                if (read) handOvers_[id] = h;
            } else if (read && kind == "reply") {
                std::string mark;
                read = ReadMark(in, mark);
                if (read) repliesSent_[id] = mark;
            } else {
                read = false;
            }
        }
        if (!read)
            ProgramLogMessage("Set aside a line of " + fileName_ + " that is no pending close of a known row: " + line,
                              llError);
    }
    // A file with nothing but its header or a database line needs no check and no log entry.
    if (handOvers_.empty() && repliesSent_.empty()) return;
    if (database_.empty()) {
        SetAsideAll({});
        return;
    }
    // A line that does not say what its row was cannot be told from another row.
    std::set<int32_t> unmarked;
    // The ids are collected first because SetAsideHandOver erases from handOvers_, which would
    // invalidate the iterator of a loop running over it.
    for (const auto& [id, h] : handOvers_)
        if (h.row.empty()) unmarked.insert(id);
    for (int32_t id : unmarked) SetAsideHandOver(id);
    unmarked.clear();
    for (const auto& [id, row] : repliesSent_)
        if (row.empty()) unmarked.insert(id);
    for (int32_t id : unmarked) SetAsideReplySent(id);
    ProgramLogMessage(text::Format("%d SMS handed over and %d replies sent before the restart wait for their "
                                   "close in the database.",
                                   static_cast<int>(handOvers_.size()), static_cast<int>(repliesSent_.size())),
                      llInfo);
}

bool PendingCloses::ForDatabase(const std::string& identity) {
    const bool kept = !handOvers_.empty() || !repliesSent_.empty();
    if (identity.empty()) {
        // waitTold_ keeps this to one message per wait, however often the call is repeated; it is
        // cleared once an identity is known or nothing is kept.
        if (kept && !waitTold_)
            ProgramLogMessage("The database's identity cannot be read: the pending closes of " + fileName_ +
                                  " cannot be told its own, and nothing is sent until they can.",
                              llError);
        waitTold_ = kept;
        return !kept;
    }
    waitTold_ = false;
    // Must come before the assignment below, since SetAsideAll names the old database_ in its
    // message. No Save is needed afterwards: the identity only changes when no entry is left to be
    // written under it.
    if (kept && database_ != identity) SetAsideAll(identity);
    database_ = identity;
    return true;
}

void PendingCloses::SetAsideAll(const std::string& otherDatabase) {
    // The name is fixed, so a file set aside earlier is replaced by the newer one.
    const std::string aside = fileName_ + ".set-aside";
    // Kept for whoever looks into it; our own file, moved within our own folder.
    const bool moved = !fileName_.empty() && ::rename(fileName_.c_str(), aside.c_str()) == 0;
    // Taken at once, before later calls can change errno; it is used only when the move failed.
    const std::string why = std::strerror(errno);
    // If the file cannot be moved it is deleted, since the next start would otherwise load the
    // same closes again.
    if (!moved && !fileName_.empty()) ::unlink(fileName_.c_str());
    const int handOvers = static_cast<int>(handOvers_.size()), replies = static_cast<int>(repliesSent_.size());
    const std::string where = moved ? aside : "no file (it could not be moved: " + why + ")";
    if (otherDatabase.empty())
        ProgramLogMessage(text::Format("The pending closes of %s (%d SMS handed over, %d replies sent) name no "
                                       "database; they are set aside in %s and never applied: those SMS and replies "
                                       "go as any other.",
                                       fileName_.c_str(), handOvers, replies, where.c_str()),
                          llError);
    else
        ProgramLogMessage(text::Format("The pending closes of %s (%d SMS handed over, %d replies sent) were written "
                                       "for another database (%s; this one is %s); they are set aside in %s and never "
                                       "applied: those SMS and replies go as any other.",
                                       fileName_.c_str(), handOvers, replies, database_.c_str(),
                                       otherDatabase.c_str(), where.c_str()),
                          llError);
    handOvers_.clear();
    repliesSent_.clear();
    // With both maps empty there is nothing left that a failed write could still owe the file.
    saveFailed_ = false;
    ++generation_;
}

void PendingCloses::KeepHandOver(int32_t id, const HandOver& handOver) {
    auto it = handOvers_.find(id);
    // An unchanged close costs no write, unless the last write failed: then the same call serves
    // as the retry.
    if (it != handOvers_.end() && it->second == handOver && !saveFailed_) return;
    handOvers_[id] = handOver;
    Save();
}

void PendingCloses::ForgetHandOver(int32_t id) {
    // An id that is not kept leaves the file untouched; erasing the last entry makes Save remove
    // it.
    if (handOvers_.erase(id)) Save();
}

void PendingCloses::SetAsideHandOver(int32_t id) {
    if (!handOvers_.count(id)) return;
    ProgramLogMessage(text::Format("The pending close of SMS %d in %s is set aside and never applied: its row is not "
                                   "the one it was written for (a database restored or made anew gave its id to "
                                   "another); that SMS goes as any other.",
                                   static_cast<int>(id), fileName_.c_str()),
                      llError);
    ForgetHandOver(id);
}

void PendingCloses::KeepReplySent(int32_t id, const std::string& row) {
    auto it = repliesSent_.find(id);
    if (it != repliesSent_.end() && it->second == row && !saveFailed_) return;
    repliesSent_[id] = row;
    Save();
}

void PendingCloses::ForgetRepliesSent(const std::set<int32_t>& ids) {
    size_t forgotten = 0;
    // Counts what was really erased so that a batch costs one write at most: for ids 3, 5 and 9
    // with only 5 and 9 kept, forgotten is 2 and Save runs once.
    for (int32_t id : ids) forgotten += repliesSent_.erase(id);
    if (forgotten) Save();
}

void PendingCloses::SetAsideReplySent(int32_t id) {
    if (!repliesSent_.count(id)) return;
    ProgramLogMessage(text::Format("The pending removal of reply %d in %s is set aside and never applied: its row is "
                                   "not the one it was written for (a database restored or made anew gave its id to "
                                   "another); that reply goes as any other.",
                                   static_cast<int>(id), fileName_.c_str()),
                      llError);
    ForgetRepliesSent({id});
}

bool PendingCloses::ClearPlantedName() {
    struct stat st {};
    // lstat looks at the name itself, not at what a link points to; a name that is free needs no
    // clearing.
    if (::lstat(fileName_.c_str(), &st) != 0) return false;
    // The link count must be 1 because a second hard link would let the same content be reached
    // and changed under another name.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) return false;
    const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISLNK(st.st_mode)  ? "a link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISREG(st.st_mode)  ? "a file of another user, or with another link"
                                              : "not a regular file";
    // Our folder: whatever stands under our name goes, never followed. A folder with
    // something in it is moved aside whole, under a name nobody else holds.
    std::string outcome;
    // rmdir takes only an empty folder, and unlink removes a link itself, leaving its target
    // alone.
    if ((S_ISDIR(st.st_mode) ? ::rmdir(fileName_.c_str()) : ::unlink(fileName_.c_str())) == 0) {
        outcome = "it was removed";
    } else {
        const std::string folder = paths::ExtractFilePath(fileName_);
        // RENAME_NOREPLACE refuses a name already in use with EEXIST, and only then is another
        // random suffix tried, three attempts in all; any other error would just repeat and ends
        // the loop.
        for (int attempt = 0; attempt < 3 && outcome.empty(); ++attempt) {
            const std::string aside = folder + "." + paths::ExtractFileName(fileName_) + ".planted-" + RandomHex(4);
            if (::renameat2(AT_FDCWD, fileName_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
                outcome = "it was moved aside to " + aside;
            else if (errno != EEXIST)
                break;
        }
    }
    if (outcome.empty()) {
        ProgramLogMessage(text::Format("%s is not relaygate's own file (%s) and cannot be cleared: %s", fileName_.c_str(),
                                       what, std::strerror(errno)),
                          llError);
        return false;
    }
    ProgramLogMessage(text::Format("%s was not relaygate's own file (%s); %s.", fileName_.c_str(), what,
                                   outcome.c_str()),
                      llError);
    // True tells Load that there is nothing of its own to read, and Save that a second write is
    // worth trying.
    return true;
}

void PendingCloses::Save() {
    if (fileName_.empty()) return;
    if (handOvers_.empty() && repliesSent_.empty()) {
        // Nothing pending: our own file goes; a planted name is no business of ours here.
        struct stat st {};
        if (::lstat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(fileName_.c_str());
        saveFailed_ = false;
        return;
    }
    std::string out = kHeader;
    // Without this line the next Load would set every entry aside as belonging to no known
    // database.
    if (!database_.empty()) out += "database " + database_ + "\n";
    for (const auto& [id, h] : handOvers_)
        out += text::Format("handover %d %d %d %d %d %s\n", static_cast<int>(id), h.successful ? 1 : 0,
                            static_cast<int>(h.deliveryStatus), static_cast<int>(h.smsCount), h.owesReply ? 1 : 0,
                            h.row.c_str());
    for (const auto& [id, row] : repliesSent_) out += text::Format("reply %d %s\n", static_cast<int>(id), row.c_str());
    // A private installation may have no run folder yet; in a shared one it is there.
    paths::ForceDirectories(paths::ExtractFilePath(fileName_), 0755);
    // A new file under the name, synced with its folder: a planted name is replaced,
    // never written through; one that a rename cannot replace (a folder) is cleared first.
    bool saved = WriteFileAtomically(fileName_, out, 0600);
    // Tried again only when something was actually cleared out of the way; any other failure, such
    // as a full disk, would meet the second attempt too.
    if (!saved && ClearPlantedName()) saved = WriteFileAtomically(fileName_, out, 0600);
    if (!saved && !saveFailed_)
        ProgramLogMessage("Cannot keep the pending closes in " + fileName_ + ": " + std::strerror(errno) +
                              "; they are kept in memory only.",
                          llError);
    // Set after the log check above, which needs the previous result to report a run of failures
    // once.
    saveFailed_ = !saved;
}

}  // namespace talvo
