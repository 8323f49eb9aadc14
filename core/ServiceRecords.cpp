// The built-in manager's records of the services: what root writes and reads in a
// folder of its own (AppDir/services), and an earlier version's records in the run
// folder until that folder exists.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/BuiltinManagerParts.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

using builtin::HasControlChars;
using builtin::OwnedAlone;

namespace builtin {

bool OwnedAlone(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace builtin

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

std::string UnitRecordText(const std::string& name, const std::string& displayName, const std::string& executable,
                           int startType, bool allowPause, const Variables& environment) {
    std::string text = "[Service]\n"
                       "Name=" + name + "\n"
                       "DisplayName=" + displayName + "\n"
                       "ExecStart=" + executable + "\n"
                       "StartType=" + std::to_string(startType) + "\n"
                       "AllowPause=" + (allowPause ? "1" : "0") + "\n";
    for (const auto& [variable, value] : environment) text += "Environment=" + variable + "=" + value + "\n";
    return text;
}

// A variable's name a record may give a daemon: letters, digits and "_", not first a digit.
bool IsVariableName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

}  // namespace

BuiltinServiceManager::BuiltinServiceManager(std::string runFolder, std::string recordFolder, std::string account)
    : runFolder_(paths::IncludeTrailingPathDelimiter(runFolder)),
      recordFolder_(paths::IncludeTrailingPathDelimiter(recordFolder)),
      account_(std::move(account)) {}

std::string BuiltinServiceManager::PathOf(const std::string& name, const char* ext) const {
    return runFolder_ + name + ext;
}

namespace {

// A unit record read through its folder's descriptor: 1 read, -1 not there, 0
// refused (a record that somebody else could have written, or not a file, or a file
// with another name too, which whoever made that name may have chosen for this one).
int ReadRecordAt(int folder, const std::string& file, std::string& text, std::string& reason) {
    const int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        reason = std::strerror(errno);
        return 0;
    }
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        reason = "not a file";
    else if (st.st_nlink != 1)
        reason = "it has " + std::to_string(st.st_nlink) + " names";
    else if (!OwnedAlone(st))
        reason = "writable by others";
    else if (const int err = paths::ReadToEnd(fd, text); err != 0)
        reason = std::strerror(err);
    else
        result = 1;
    ::close(fd);
    return result;
}

// Writes a unit record through its folder's descriptor: a new file, its mode set on
// the descriptor, then renamed over the name.
bool WriteRecordAt(int folder, const std::string& file, const std::string& text) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary =
            "." + file + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = ::fchmod(fd, 0644) == 0 && paths::WriteAll(fd, text) && ::fsync(fd) == 0;
        int err = errno;
        ::close(fd);
        if (ok && ::renameat(folder, temporary.c_str(), folder, file.c_str()) == 0) return true;
        if (ok) err = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = err;
        return false;
    }
    errno = EEXIST;
    return false;
}

// The values of a record's [Service] section; each Environment line's "NAME=value"
// into environment when given.
std::map<std::string, std::string> RecordValues(const std::string& text, Variables* environment = nullptr) {
    std::map<std::string, std::string> values;
    bool inService = false;
    for (std::string line : text::Split(text, "\n")) {
        line = text::Trim(line);
        if (!line.empty() && line.front() == '[') {
            inService = line == "[Service]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inService || eq == std::string::npos) continue;
        const std::string key = text::Trim(line.substr(0, eq)), value = line.substr(eq + 1);
        if (key == "Environment") {
            const size_t at = value.find('=');
            if (environment && at != std::string::npos && IsVariableName(value.substr(0, at)))
                environment->emplace_back(value.substr(0, at), value.substr(at + 1));
            continue;
        }
        values.emplace(key, value);
    }
    return values;
}

}  // namespace

int BuiltinServiceManager::OpenRecordFolder() const {
    const int fd = ::open(recordFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -1 : -2;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !OwnedAlone(st)) {
        ProgramLogMessage("Service records in " + recordFolder_ + " ignored: writable by others", llError);
        ::close(fd);
        return -2;
    }
    return fd;
}

int BuiltinServiceManager::RecordFolderForWriting(std::string& error) const {
    const std::string folder = paths::ExcludeTrailingPathDelimiter(recordFolder_);
    std::string reason;
    if (::geteuid() == 0 && !paths::OnlyRootMayChange(folder, reason)) {
        error = "root keeps its service records only where nobody else may change them: " + reason;
        return -1;
    }
    const bool made = ::mkdir(folder.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        error = "Cannot create " + folder + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !OwnedAlone(st)) {
        error = fd < 0 ? "Cannot open " + folder + ": " + std::strerror(errno) : folder + " is writable by others";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (made) {
        // The account reads the records whatever the umask was.
        ::fchmod(fd, 0755);
        // From now on only this folder is read: an earlier version's records in the
        // run folder move in, and stay behind unread (the run folder is not root's to write).
        const int run = ::open(runFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* dir = run >= 0 ? ::fdopendir(run) : nullptr) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string file = e->d_name;
                const size_t dot = file.size() > 5 ? file.size() - 5 : 0;
                if (dot == 0 || file.compare(dot, 5, ".unit") != 0 || !IsValidServiceName(file.substr(0, dot)))
                    continue;
                std::string text, ignored;
                if (ReadRecordAt(::dirfd(dir), file, text, ignored) == 1 &&
                    RecordValues(text)["Name"] == file.substr(0, dot))
                    WriteRecordAt(fd, file, text);
            }
            ::closedir(dir);
        } else if (run >= 0) {
            ::close(run);
        }
    }
    return fd;
}

bool BuiltinServiceManager::MayWriteRunFolder() const {
    if (::geteuid() != 0) return true;
    std::string reason;
    return paths::OnlyRootMayChange(paths::ExcludeTrailingPathDelimiter(runFolder_), reason);
}

bool BuiltinServiceManager::ReadUnit(const std::string& name, Unit& unit) const {
    if (!IsValidServiceName(name)) return false;
    const std::string file = name + ".unit";
    // The record names a program that the caller (maybe root) starts: only a
    // record that nobody else could have written counts.
    std::string text, reason, where = recordFolder_ + file;
    int got = -1;
    const int records = OpenRecordFolder();
    if (records >= 0) {
        got = ReadRecordAt(records, file, text, reason);
        ::close(records);
    } else if (records == -1) {
        // An earlier version's record, until the record folder exists.
        where = runFolder_ + file;
        const int run = ::open(runFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (run >= 0) {
            got = ReadRecordAt(run, file, text, reason);
            ::close(run);
        }
    }
    if (got == 0) ProgramLogMessage("Service record " + where + " ignored: " + reason, llError);
    if (got != 1) return false;
    unit.environment.clear();
    auto values = RecordValues(text, &unit.environment);
    // A record under another service's name (renamed by whoever may rename it) is not this service's.
    if (values["Name"] != name) {
        ProgramLogMessage("Service record " + where + " ignored: it names the service " + values["Name"], llError);
        return false;
    }
    unit.name = name;
    unit.displayName = values.count("DisplayName") ? values["DisplayName"] : name;
    unit.executable = values["ExecStart"];
    unit.startType = text::StrToIntDef(values["StartType"], stOnDemand) == stAutomatic ? stAutomatic : stOnDemand;
    unit.allowPause = text::StrToIntDef(values["AllowPause"], 1) != 0;
    return !unit.executable.empty();
}

void BuiltinServiceManager::Install(const ServiceDefinition& d) {
    if (!IsValidServiceName(d.name)) throw EServiceError("Invalid service name: " + d.name);
    if (HasControlChars(d.executable) || HasControlChars(d.displayName) || d.executable.empty() ||
        d.executable.front() != '/')
        throw EServiceError("Invalid executable path: " + d.executable);
    for (const auto& [name, value] : d.environment) {
        if (!IsVariableName(name) || HasControlChars(value) || name == kEnvRunFolder || name == kEnvLockFd)
            throw EServiceError("Invalid environment variable for the service: " + name);
    }
    // The daemons' folder, where nobody else may change what root makes.
    if (MayWriteRunFolder() && !paths::ForceDirectories(runFolder_, 0755))
        throw EServiceError("Cannot create " + runFolder_ + ": " + std::strerror(errno));
    std::string error;
    const int records = RecordFolderForWriting(error);
    if (records < 0) throw EServiceError(error);
    const std::string file = d.name + ".unit";
    const bool ok = WriteRecordAt(
        records, file, UnitRecordText(d.name, d.displayName, d.executable, d.startType, d.allowPause, d.environment));
    const int err = errno;
    ::close(records);
    if (!ok) throw EServiceError("Cannot write " + recordFolder_ + file + ": " + std::strerror(err));
}

void BuiltinServiceManager::Uninstall(const std::string& name) {
    Unit u;
    if (!ReadUnit(name, u)) throw EServiceError("The service " + name + " is not installed");
    std::string error;
    const int records = RecordFolderForWriting(error);
    if (records < 0) throw EServiceError(error);
    const std::string file = name + ".unit";
    const bool removed = ::unlinkat(records, file.c_str(), 0) == 0 || errno == ENOENT;
    const int err = errno;
    ::close(records);
    if (!removed) throw EServiceError("Cannot remove " + recordFolder_ + file + ": " + std::strerror(err));
    // A running copy keeps its pid file: it holds the lock that tells it runs. The
    // files are the daemon's: root leaves them where others may change the folder.
    if (!Held(name) && MayWriteRunFolder()) {
        ::unlink(PathOf(name, ".pid").c_str());
        ::unlink(PathOf(name, ".state").c_str());
    }
}


bool BuiltinServiceManager::SetStartType(const std::string& name, ServiceStartType type) {
    Unit u;
    if (!ReadUnit(name, u)) return false;
    std::string error;
    const int records = RecordFolderForWriting(error);
    if (records < 0) {
        ProgramLogMessage("Cannot set the start type of " + name + ": " + error, llError);
        return false;
    }
    const bool ok = WriteRecordAt(
        records, name + ".unit", UnitRecordText(name, u.displayName, u.executable, type, u.allowPause, u.environment));
    ::close(records);
    return ok;
}

int BuiltinServiceManager::GetStartType(const std::string& name) {
    Unit u;
    return ReadUnit(name, u) ? u.startType : 0;
}

}  // namespace talvo
