// What root believes of the account's run folder: the pid file's lock and the state
// file the daemon writes, and the process it signals to stop, pause or continue a
// service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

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
// folder's owner (the service account) own it and no one else may write it. A refused
// one is logged once until it changes.
namespace {

Mutex gToldLock;
std::set<std::string> gTold GUARDED_BY(gToldLock);

int OpenRunFile(const std::string& file, int flags) {
    std::string reason;
    const int fd = paths::OpenOwnFile(file, flags, 0644, true, reason);
    LockGuard<Mutex> g(gToldLock);
    if (fd >= 0 || errno == ENOENT) {
        gTold.erase(file);
    } else if (gTold.insert(file).second) {
        ProgramLogMessage("Ignoring the service file " + file + ": " + reason, llError);
    }
    return fd;
}

}  // namespace

pid_t BuiltinServiceManager::RunningPid(const std::string& name) const {
    if (!IsValidServiceName(name)) return 0;
    const int fd = OpenRunFile(PathOf(name, ".pid"), O_RDONLY);
    if (fd < 0) return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    pid_t pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        pid = n > 0 ? static_cast<pid_t>(text::StrToIntDef(text::Trim(std::string(buf, static_cast<size_t>(n))), -1))
                    : -1;
        if (pid == 0) pid = -1;  // locked, pid not written yet
    }
    ::close(fd);
    return pid;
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
    if (RunningPid(name) == 0) return ssStopped;
    const int s = ReadStateFile(name);
    return s >= ssStopped && s <= ssPaused ? static_cast<TServiceState>(s) : ssStartPending;
}

int BuiltinServiceManager::OpenServiceProcess(const std::string& name, pid_t& pid) {
    Unit u;
    pid = RunningPid(name);
    if (pid <= 0 || !ReadUnit(name, u)) return -1;
    // Held from here on: the checks below and the signal concern one process, even
    // if it ends and its number is given to another.
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0 && errno != ENOSYS) return -1;
    // Its running image must be the unit's program: the same file (device and inode),
    // or, after an upgrade replaced the file, the removed file that had its path.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char real[PATH_MAX + 1] = {};
    const std::string expected = ::realpath(u.executable.c_str(), real) ? std::string(real) : u.executable;
    struct stat running {}, program {};
    bool same = false;
    if (::stat(link.c_str(), &running) != 0) {
        // Another user's process, or one that has ended.
        ControlRefused("Not signalling process " + std::to_string(pid) + " named by " + PathOf(name, ".pid"),
                       std::strerror(errno));
        if (pidfd >= 0) ::close(pidfd);
        return -1;
    }
    if (::stat(expected.c_str(), &program) == 0 && running.st_dev == program.st_dev &&
        running.st_ino == program.st_ino)
        same = true;
    else if (running.st_nlink == 0)
        same = process::ExecutableOf(pid) == expected;
    if (!same) {
        ControlRefused("Not signalling process " + std::to_string(pid) + " named by " + PathOf(name, ".pid"),
                       "it does not run " + expected);
        if (pidfd >= 0) ::close(pidfd);
        return -1;
    }
    return pidfd >= 0 ? pidfd : -2;  // -2: no pidfd on this kernel, the pid stands
}

// Only a process that runs the unit's executable is signalled, whatever a pid file says.
bool BuiltinServiceManager::Signal(const std::string& name, int signal, TServiceState pending) {
    pid_t pid = 0;
    const int pidfd = OpenServiceProcess(name, pid);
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
    if (!ReadUnit(name, u) || RunningPid(name) <= 0) return false;
    const int s = ReadStateFile(name);
    return Signal(name, SIGTERM, s == ssRunning || s == ssPaused ? ssStopPending : ssNotFound);
}

bool BuiltinServiceManager::Pause(const std::string& name) {
    Unit u;
    if (!ReadUnit(name, u) || !u.allowPause || RunningPid(name) <= 0) return false;
    if (ReadStateFile(name) != ssRunning) return false;
    return Signal(name, SIGUSR1, ssPausePending);
}

bool BuiltinServiceManager::Continue(const std::string& name) {
    builtin::ClearControlError();
    Unit u;
    if (!ReadUnit(name, u) || RunningPid(name) <= 0) return false;
    if (ReadStateFile(name) != ssPaused) return false;
    return Signal(name, SIGUSR2, ssContinuePending);
}

}  // namespace talvo
