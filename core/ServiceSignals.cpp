// What root believes of the account's run folder: the pid file's lock and the state
// file the daemon writes, and the process it signals to stop, pause or continue a
// service.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "core/BuiltinManagerParts.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"

namespace talvo {

using builtin::ControlRefused;

namespace {

// Through the system calls: the C library's declarations of these lack C linkage
// in some versions.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

// run/ is the group's to write: a pid or state file counts only when root, we or the
// folder's owner (the service account) own it, it has one link and no one else may
// write it. A refused one is logged once until it changes.
namespace {

Mutex gToldLock;
std::set<std::string> gTold GUARDED_BY(gToldLock);

void TellOnce(const std::string& file, const std::string& reason) {
    LockGuard<Mutex> g(gToldLock);
    if (reason.empty())
        gTold.erase(file);
    else if (gTold.insert(file).second)
        ProgramLogMessage("Ignoring the service file " + file + ": " + reason, llError);
}

// The descriptor, or -1 with errno as the open left it.
int OpenRunFile(const std::string& file, int flags) {
    std::string reason;
    const int fd = paths::OpenOwnFile(file, flags, 0644, true, reason);
    const int err = errno;
    if (fd >= 0 || err == ENOENT) reason.clear();
    TellOnce(file, reason);
    errno = err;
    return fd;
}

// The whole file's lock as the kernel has it: F_WRLCK, F_RDLCK or F_UNLCK.
int LockOn(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 ? fl.l_type : F_UNLCK;
}

// The lines of a file of /proc, read whole ("" when it cannot be read).
std::string ProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    paths::ReadToEnd(fd, text);
    ::close(fd);
    return text;
}

// A number of /proc/<pid>/status ("PPid:\t1"), -1 when missing.
long StatusNumber(const std::string& status, const char* key) {
    const size_t at = status.find(std::string("\n") + key + ":");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(key) + 2, nullptr, 10);
}

// Whether the process runs with uid as its real, effective, saved and file-system user.
bool RunsAs(const std::string& status, uid_t uid) {
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = status.c_str() + at + 5;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(p, &end, 10);
        if (end == p || id != uid) return false;
        p = end;
    }
    return true;
}

// Whether the process has the file (by device and inode) open through a descriptor
// that holds a write lock on it, as /proc/<pid>/fdinfo tells.
bool HoldsWriteLock(pid_t pid, const struct stat& file) {
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    DIR* fds = ::opendir((base + "fd").c_str());
    if (!fds) return false;
    bool holds = false;
    while (const dirent* e = ::readdir(fds)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        struct stat st {};
        if (::fstatat(::dirfd(fds), e->d_name, &st, 0) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        for (const std::string& line : text::Split(ProcFile(base + "fdinfo/" + e->d_name), "\n")) {
            if (line.rfind("lock:", 0) == 0 && line.find(" WRITE ") != std::string::npos) {
                holds = true;
                break;
            }
        }
        if (holds) break;
    }
    ::closedir(fds);
    return holds;
}

// The processes of uid that hold a write lock on the file through a descriptor of
// theirs: the kernel's answer, whatever the file says. Seeing them takes the right to
// look at them (root, or uid itself).
std::vector<pid_t> WriteLockHolders(const struct stat& file, uid_t uid) {
    std::vector<pid_t> holders;
    DIR* proc = ::opendir("/proc");
    if (!proc) return holders;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat owner {};
        const std::string base = std::string("/proc/") + e->d_name;
        if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        if (RunsAs(ProcFile(base + "/status"), uid) && HoldsWriteLock(static_cast<pid_t>(pid), file))
            holders.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return holders;
}

std::string UserName(uid_t uid) {
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found ? std::string(pw.pw_name)
                                                                               : "uid " + std::to_string(uid);
}

// The holder among several that share the lock's descriptor (a daemon's child between
// its fork and exec): the one whose parent is none of them; 0 when there is not one.
pid_t FirstHolder(const std::vector<pid_t>& holders) {
    pid_t first = 0;
    for (const pid_t pid : holders) {
        const long parent = StatusNumber(ProcFile("/proc/" + std::to_string(pid) + "/status"), "PPid");
        if (std::find(holders.begin(), holders.end(), static_cast<pid_t>(parent)) != holders.end()) continue;
        if (first) return 0;
        first = pid;
    }
    return first;
}

}  // namespace

bool BuiltinServiceManager::AccountUid(uid_t& uid) const {
    if (account_.empty()) return false;
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(account_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    uid = pw.pw_uid;
    return true;
}

int BuiltinServiceManager::OpenPidFile(const std::string& name, struct stat& st) const {
    if (!IsValidServiceName(name)) return -1;
    const std::string file = PathOf(name, ".pid");
    const int fd = OpenRunFile(file, O_RDONLY);
    if (fd < 0) return -1;
    // With an account, its daemons' files are its own (root's only in an installation of
    // root's alone, where root may run a daemon itself).
    uid_t account = 0;
    if (::fstat(fd, &st) != 0 || (AccountUid(account) && st.st_uid != account && st.st_uid != 0)) {
        TellOnce(file, "it is not the account " + account_ + "'s");
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool BuiltinServiceManager::Held(const std::string& name) const {
    struct stat st {};
    const int fd = OpenPidFile(name, st);
    if (fd < 0) return false;
    // A write lock, which only a process that may write the file can hold: its owner's.
    // A reader's lock (a member may read the file) says nothing.
    const bool held = LockOn(fd) == F_WRLCK;
    ::close(fd);
    return held;
}

pid_t BuiltinServiceManager::RunningPid(const std::string& name) const {
    struct stat st {};
    const int fd = OpenPidFile(name, st);
    if (fd < 0) return errno == EACCES ? -1 : 0;  // another user's daemon may hold it
    const bool held = LockOn(fd) == F_WRLCK;
    ::close(fd);
    if (!held) return 0;
    const pid_t pid = FirstHolder(WriteLockHolders(st, st.st_uid));
    return pid > 0 ? pid : -1;
}

int BuiltinServiceManager::ReadStateFile(const std::string& name) const {
    const int fd = OpenRunFile(PathOf(name, ".state"), O_RDONLY);
    if (fd < 0) return 0;
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return n > 0 ? text::StrToIntDef(text::Trim(std::string(buf, static_cast<size_t>(n))), 0) : 0;
}

void BuiltinServiceManager::WriteStateFile(const std::string& name, TServiceState state) const {
    builtin::WriteStateFileAt(PathOf(name, ".state"), state);
}

TServiceState BuiltinServiceManager::GetState(const std::string& name) {
    Unit u;
    if (!ReadUnit(name, u)) return ssNotFound;
    if (!Held(name)) return ssStopped;
    const int s = ReadStateFile(name);
    return s >= ssStopped && s <= ssPaused ? static_cast<TServiceState>(s) : ssStartPending;
}

int BuiltinServiceManager::OpenServiceProcess(const std::string& name, const Unit& u, pid_t& pid) {
    pid = 0;
    struct stat file {};
    const int fd = OpenPidFile(name, file);
    if (fd < 0) return -1;
    const bool held = LockOn(fd) == F_WRLCK;
    ::close(fd);
    if (!held) return -1;  // not running
    const std::string pidFile = PathOf(name, ".pid");
    const std::string what = "Service " + name;
    const std::vector<pid_t> holders = WriteLockHolders(file, file.st_uid);
    pid = FirstHolder(holders);
    if (pid <= 0) {
        ControlRefused(what, "Not signalling: the lock of " + pidFile + " is held, but by " +
                                 (holders.empty() ? "no process of " + UserName(file.st_uid) + " that this user may look at"
                                                  : std::string("several processes")));
        return -1;
    }
    const std::string refused = "Not signalling process " + std::to_string(pid) + ", which holds " + pidFile;
    // Held from here on: the checks below and the signal concern one process, even
    // if it ends and its number is given to another (the signal then finds it gone).
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0 && errno != ENOSYS) {
        ControlRefused(what, refused + ": " + std::strerror(errno));
        return -1;
    }
    auto refuse = [&](const std::string& why) {
        ControlRefused(what, refused + ": " + why);
        if (pidfd >= 0) ::close(pidfd);
        return -1;
    };
    // Still the account's, and still holding the lock, now that the descriptor holds it.
    if (!RunsAs(ProcFile("/proc/" + std::to_string(pid) + "/status"), file.st_uid) || !HoldsWriteLock(pid, file))
        return refuse("it no longer holds the lock");
    // Its running image must be the unit's program: the same file (device and inode),
    // or, after an upgrade replaced the file, the removed file that had its path.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char real[PATH_MAX + 1] = {};
    const std::string expected = ::realpath(u.executable.c_str(), real) ? std::string(real) : u.executable;
    struct stat running {}, program {};
    if (::stat(link.c_str(), &running) != 0) return refuse(std::strerror(errno));
    bool same = false;
    if (::stat(expected.c_str(), &program) == 0 && running.st_dev == program.st_dev &&
        running.st_ino == program.st_ino)
        same = true;
    else if (running.st_nlink == 0)
        same = process::ExecutableOf(pid) == expected;
    if (!same) return refuse("it does not run " + expected);
    return pidfd >= 0 ? pidfd : -2;  // -2: no pidfd on this kernel, the pid stands
}

// Only the account's process that holds the pid file's lock and runs the unit's
// executable is signalled, whatever the pid file says.
bool BuiltinServiceManager::Signal(const std::string& name, const Unit& u, int signal, TServiceState pending) {
    pid_t pid = 0;
    const int pidfd = OpenServiceProcess(name, u, pid);
    if (pidfd == -1) return false;
    // The state file is the daemon's: root writes none where others may change the
    // folder (the daemon reports the pending state itself).
    if (pending != ssNotFound && MayWriteRunFolder()) WriteStateFile(name, pending);
    const bool ok = pidfd >= 0 ? PidfdSendSignal(pidfd, signal) == 0 : ::kill(pid, signal) == 0;
    if (pidfd >= 0) ::close(pidfd);
    return ok;
}

bool BuiltinServiceManager::Stop(const std::string& name) {
    builtin::ClearControlError();
    Unit u;
    if (!ReadUnit(name, u) || !Held(name)) return false;
    const int s = ReadStateFile(name);
    return Signal(name, u, SIGTERM, s == ssRunning || s == ssPaused ? ssStopPending : ssNotFound);
}

bool BuiltinServiceManager::Pause(const std::string& name) {
    Unit u;
    if (!ReadUnit(name, u) || !u.allowPause || !Held(name)) return false;
    if (ReadStateFile(name) != ssRunning) return false;
    return Signal(name, u, SIGUSR1, ssPausePending);
}

bool BuiltinServiceManager::Continue(const std::string& name) {
    builtin::ClearControlError();
    Unit u;
    if (!ReadUnit(name, u) || !Held(name)) return false;
    if (ReadStateFile(name) != ssPaused) return false;
    return Signal(name, u, SIGUSR2, ssContinuePending);
}

}  // namespace talvo
