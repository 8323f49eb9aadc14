#include "core/ProgramLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/Text.h"

namespace talvo {

std::atomic<int> gLogLevel{llDebug};
std::recursive_mutex gLogLock;

namespace {

// Guarded by gLogLock. Never destroyed: a thread that still runs while the process
// exits (a check the watchdog left behind, a console task being cut off) may log, and
// must not find the file name freed.
struct LogState {
    std::string fileName;
    std::string refusal;  // the last reason told on standard error
    std::string rootAskedFor;
    bool rootKeepsOut = false;
};
LogState& State() {
    static LogState* const state = new LogState;
    return *state;
}

// Moves the old file aside without ever replacing an existing archive.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    return ::unlink(from.c_str()) == 0;
}

void RenameOldLogFile(const std::string& file, const DateParts& now) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    const DateParts written = datetime::Decode(datetime::FromTimeT(st.st_mtime));
    if (written.month == now.month) return;
    const std::string archive = paths::ExtractFilePath(file) +
                                datetime::Format("yyyy-mm", datetime::FromTimeT(st.st_mtime)) + "-" +
                                paths::ExtractFileName(file);
    RenameNoReplace(file, archive);  // a failed rename is ignored
}

// Opens the file for appending, creating it when missing. In a folder shared by
// the installation's group (set-group-id) a new file is the group's to write too,
// whoever's program created it. Log/ is the group's to write, so an existing name is
// taken only as our own regular file; a link, a FIFO or another user's file planted
// under the name is removed and the log starts a file of its own in its place.
int OpenForAppend(const std::string& file, std::string& error) {
    struct stat folder {};
    const std::string dir = paths::ExtractFilePath(file);
    const bool shared = ::stat(dir.empty() ? "." : dir.c_str(), &folder) == 0 && (folder.st_mode & S_ISGID);
    return paths::OpenOrReplaceOwnFile(file, O_WRONLY | O_APPEND, shared ? 0660 : 0640, false, error);
}

// A process running as root writes nothing where anyone else may change the folder
// (an installation's Log/ is its group's): its lines go to standard error instead.
// Asked once per log file.
bool RootKeepsOut(const std::string& file) {
    if (::geteuid() != 0) return false;
    LogState& st = State();
    if (st.rootAskedFor != file) {
        const std::string dir = paths::ExcludeTrailingPathDelimiter(paths::ExtractFilePath(file));
        std::string reason;
        st.rootKeepsOut = !paths::OnlyRootMayChange(dir.empty() ? "." : dir, reason);
        st.rootAskedFor = file;
    }
    return st.rootKeepsOut;
}

// A log that cannot be written is told once on standard error, not on every line.
void TellRefusal(const std::string& file, const std::string& error) {
    if (error == State().refusal) return;
    State().refusal = error;
    const std::string line = "Cannot write the program log " + file + ": " + error + "; its lines are dropped\n";
    paths::WriteAll(STDERR_FILENO, line);
}

// Opens the file for appending, writing the day header when due; -1 on failure.
int OpenLogFile(const std::string& file, TDateTime now) {
    const DateParts today = datetime::Decode(now);
    RenameOldLogFile(file, today);
    bool headerDue = true;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
        const DateParts written = datetime::Decode(datetime::FromTimeT(st.st_mtime));
        headerDue = !(written.year == today.year && written.month == today.month &&
                      written.day == today.day);
    }
    std::string error;
    const int fd = OpenForAppend(file, error);
    if (fd < 0) {
        TellRefusal(file, error);
        return -1;
    }
    State().refusal.clear();
    if (headerDue) {
        const std::string dashes(40, '-');
        const std::string header =
            "\r\n" + dashes + "\r\n" + datetime::ToString(now) + "\r\n" + dashes + "\r\n\r\n";
        if (!paths::WriteAll(fd, header)) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

std::string GetLogLevelAsString(TLogLevel level) {
    switch (level) {
        case llFullCOMTraffic: return "[FULL]";
        case llDebug: return "[DEBUG]";
        case llInfo: return "[INFO]";
        case llError: return "[ERROR]";
        default: return "";
    }
}

std::string ShiftText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
            out.append(10, ' ');
        } else {
            out += c;
        }
    }
    return out;
}

std::string MakeLogFileName(const std::string& executablePath) {
    const std::string folder = paths::ExtractFilePath(executablePath) + "Log";
    const std::string name = paths::ChangeFileExt(paths::ExtractFileName(executablePath), ".log");
    if (paths::ForceDirectories(folder, 0755)) return folder + "/" + name;
    return paths::ChangeFileExt(executablePath, ".log");
}

std::string LogFileName() {
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    if (State().fileName.empty()) State().fileName = MakeLogFileName(paths::ExecutablePath());
    return State().fileName;
}

std::string ExpectedLogFileName() {
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    if (!State().fileName.empty()) return State().fileName;
    const std::string exe = paths::ExecutablePath();
    return paths::ExtractFilePath(exe) + "Log/" + paths::ChangeFileExt(paths::ExtractFileName(exe), ".log");
}

bool CheckLogFile(std::string& error) {
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    if (RootKeepsOut(LogFileName())) return true;
    const int fd = OpenForAppend(LogFileName(), error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void SetLogFileName(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    State().fileName = fileName;
}

void ProgramLogMessage(const std::string& text, TLogLevel level) {
    if (static_cast<int>(level) < gLogLevel.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    const std::string file = LogFileName();
    const TDateTime now = datetime::Now();
    const std::string line = datetime::Format("dd.mm.yyyy hh:nn:ss:zzz", now) + "  " +
                             GetLogLevelAsString(level) + "  " + ShiftText(text) + "\r\n";
    if (RootKeepsOut(file)) {
        paths::WriteAll(STDERR_FILENO, line);
        return;
    }
    const int fd = OpenLogFile(file, now);
    if (fd < 0) return;  // the message is lost; the caller is not disturbed
    paths::WriteAll(fd, line);
    ::close(fd);
}

void TLogWriter::LogException(const std::string& senderClassName, const std::exception& e) {
    ProgramLogMessage(text::Format("Exception Class:%s. Message:%s. Sender:%s.",
                                   ExceptionClassName(e).c_str(), text::Trim(e.what()).c_str(),
                                   senderClassName.c_str()),
                      llError);
}

}  // namespace talvo
