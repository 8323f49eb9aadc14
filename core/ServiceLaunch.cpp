// The built-in manager starts a daemon: as the installation's account (root drops to
// it first), detached, with the pid file it holds locked for its whole life; and the
// daemon's own side of it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/BuiltinManagerParts.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"

extern char** environ;

namespace talvo {

using builtin::ControlRefused;
using builtin::LockWholeFile;

namespace builtin {

// The built-in manager's state file: the state's number on one line.
bool WriteStateFileAt(const std::string& file, TServiceState state) {
    return WriteFileAtomically(file, std::to_string(static_cast<int>(state)) + "\n", 0644);
}

namespace {

// The daemon side of the built-in manager: holds the lock of the pid file for the
// daemon's whole life and writes the state file.
class BuiltinReporter : public ServiceStatusReporter {
public:
    BuiltinReporter(std::string stateFile, int lockFd) : stateFile_(std::move(stateFile)), lockFd_(lockFd) {}
    ~BuiltinReporter() override {
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    void Report(TServiceState state) override {
        if (!WriteStateFileAt(stateFile_, state))
            ProgramLogMessage("Cannot write the service state file " + stateFile_ + ": " + std::strerror(errno),
                              llError);
    }

private:
    std::string stateFile_;
    int lockFd_;
};

}  // namespace

std::unique_ptr<ServiceStatusReporter> MakeReporter(std::string stateFile, int lockFd) {
    return std::make_unique<BuiltinReporter>(std::move(stateFile), lockFd);
}

bool LockWholeFile(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace builtin

namespace {

void WritePid(int fd, pid_t pid) {
    const std::string text = std::to_string(pid) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
}


// Opens the pid file for the daemon that is about to run, with system calls only (it
// runs between fork and exec): an existing file is used when it is sound; a name a
// member planted, or a file we may not write that no running daemon holds (left by
// another user), is removed and made anew. The descriptor, or -errno; -EBUSY when
// a running daemon holds a file we may not write.
int OpenPidFile(const char* path, uid_t folderOwner) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::fchmod(fd, 0644) == 0) return fd;
            const int err = errno;
            ::close(fd);
            return -err;
        }
        if (errno != EEXIST) return -errno;
        fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return -err;
            }
            const bool sound = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                               (st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == folderOwner) &&
                               !(st.st_mode & (S_IWGRP | S_IWOTH));
            if (sound) return fd;
            ::close(fd);
        } else if (errno == EACCES) {
            const int ro = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (ro < 0) {
                // Not even readable (a daemon's pid file is): another user's name
                // that goes like any other, unless it is our own file.
                const int err = errno;
                struct stat st {};
                if (err != EACCES || ::lstat(path, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()))
                    return -err;
            } else {
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                const int r = ::fcntl(ro, F_OFD_GETLK, &fl);
                const int err = errno;
                ::close(ro);
                if (r != 0) return -err;
                if (fl.l_type != F_UNLCK) return -EBUSY;
            }
        } else if (errno == ENOENT) {
            continue;
        } else if (errno != ELOOP && errno != ENXIO) {
            return -errno;
        }
        if (::unlink(path) != 0 && errno != ENOENT) return -errno;
    }
    return -EAGAIN;
}

uid_t FolderOwner(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_uid : 0;
}

}  // namespace

bool BuiltinServiceManager::MayControl(std::string& reason) {
    if (account_.empty() || ::geteuid() == 0) return true;
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(account_.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        pw.pw_uid == ::geteuid())
        return true;
    reason = "under the built-in service manager only root or the account " + account_ +
             ", which the services run as, may start or stop them";
    return false;
}

bool BuiltinServiceManager::Start(const std::string& name) {
    builtin::ClearControlError();
    Unit u;
    if (!ReadUnit(name, u)) return false;
    if (RunningPid(name) != 0) return false;  // already running
    const bool mayWriteRunFolder = MayWriteRunFolder();
    if (mayWriteRunFolder && !paths::ForceDirectories(runFolder_, 0755)) return false;

    // Whom the daemon runs as: the installation's account. Root drops to it; the
    // account starts it as it is; anybody else would run it under their own name.
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> identityEnv;
    if (!account_.empty()) {
        passwd pw {};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwnam_r(account_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
            ControlRefused("Cannot start service " + name, "the service account " + account_ + " does not exist");
            return false;
        }
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        if (::geteuid() == 0 && uid != 0) {
            drop = true;
            int n = 64;
            groups.resize(static_cast<size_t>(n));
            while (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
            groups.resize(static_cast<size_t>(n));
            identityEnv = {std::string("HOME=") + pw.pw_dir, std::string("USER=") + pw.pw_name,
                           std::string("LOGNAME=") + pw.pw_name};
        } else if (::geteuid() != uid) {
            ControlRefused("Cannot start service " + name,
                           "it runs as " + account_ + ", so only root or " + account_ + " may start it");
            return false;
        }
    }

    // Root makes nothing in a run folder others may change: only the account does.
    if (!drop && !mayWriteRunFolder) {
        ControlRefused("Cannot start service " + name, "root does not write in " + runFolder_ +
                                                           ", which others may change, and the installation names "
                                                           "no account to run it as");
        return false;
    }

    // Everything the new process needs is prepared here: between fork and exec
    // only system calls are safe.
    const std::string pidFile = PathOf(name, ".pid");
    const std::string stateFile = PathOf(name, ".state");
    const uid_t folderOwner = FolderOwner(runFolder_);
    const std::string exe = u.executable;
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        if (v.rfind("NOTIFY_SOCKET=", 0) == 0 || v.rfind(std::string(kEnvRunFolder) + "=", 0) == 0 ||
            v.rfind(std::string(kEnvLockFd) + "=", 0) == 0)
            continue;
        // Root's own folders are not the account's.
        if (drop && (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 || v.rfind("LOGNAME=", 0) == 0 ||
                     v.rfind("XDG_RUNTIME_DIR=", 0) == 0))
            continue;
        envStore.emplace_back(v);
    }
    for (auto& v : identityEnv) envStore.push_back(v);
    envStore.push_back(std::string(kEnvRunFolder) + "=" + runFolder_);
    envStore.push_back(std::string(kEnvLockFd) + "=3");
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    sigset_t controlSignals;
    process::ControlSignals(&controlSignals);
    static const char kStartPending[] = "2\n";

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;

    const pid_t middle = ::fork();
    if (middle == 0) {
        auto fail = [](int fd, int err) {
            [[maybe_unused]] ssize_t n = ::write(fd, &err, sizeof err);
            ::_exit(127);
        };
        // The account's groups, its group, then the account itself, each checked;
        // root must be gone for good before anything of the daemon's is touched.
        if (drop) {
            if (::setgroups(groups.size(), groups.data()) != 0) fail(status[1], errno);
            if (::setgid(gid) != 0) fail(status[1], errno);
            if (::setuid(uid) != 0) fail(status[1], errno);
            if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid ||
                ::setuid(0) == 0)
                fail(status[1], EPERM);
            // New files in the shared folders are the group's to write, as under systemd.
            ::umask(007);
        }
        const int lockFd = OpenPidFile(pidFile.c_str(), folderOwner);
        if (lockFd < 0) fail(status[1], -lockFd);
        // The state until the daemon reports its own (a name we may not remove stays;
        // the state then reads as pending while the pid file is locked).
        ::unlink(stateFile.c_str());
        const int stateFd =
            ::open(stateFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (stateFd >= 0) {
            ::fchmod(stateFd, 0644);
            [[maybe_unused]] ssize_t n = ::write(stateFd, kStartPending, sizeof kStartPending - 1);
            ::close(stateFd);
        }
        // A session of its own, and a second fork, so that the daemon is nobody's
        // child and has no controlling terminal.
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0) {
            if (daemon < 0) fail(status[1], errno);
            ::_exit(0);
        }
        const int hiLock = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
        const int hiStatus = ::fcntl(status[1], F_DUPFD_CLOEXEC, 10);
        if (hiLock < 0 || hiStatus < 0) fail(status[1], errno);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0) fail(hiStatus, errno);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (::dup2(hiLock, 3) < 0 || ::dup2(hiStatus, 4) < 0) fail(hiStatus, errno);
        ::fcntl(4, F_SETFD, FD_CLOEXEC);
        ::close_range(5, ~0U, 0);
        if (!LockWholeFile(3)) fail(4, errno);
        char digits[16];
        int nd = 0;
        for (pid_t p = ::getpid(); p > 0 && nd < 15; p /= 10) digits[nd++] = static_cast<char>('0' + p % 10);
        char text[18];
        int len = 0;
        while (nd > 0) text[len++] = digits[--nd];
        text[len++] = '\n';
        if (::ftruncate(3, 0) != 0 || ::pwrite(3, text, static_cast<size_t>(len), 0) != len) fail(4, errno);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
        // The daemon finds its control signals waiting for it, never lost.
        ::sigprocmask(SIG_SETMASK, &controlSignals, nullptr);
        if (::chdir("/") != 0) fail(4, errno);
        ::execve(argv[0], argv, envp.data());
        fail(4, errno);
    }
    ::close(status[1]);
    bool ok = middle > 0;
    int err = errno;
    if (ok) {
        process::WaitForExit(middle);
        // The pipe closes at the daemon's exec; an error number comes first otherwise.
        pollfd p{status[0], POLLIN, 0};
        err = 0;
        if (::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(status[0], &err, sizeof err);
            ok = n == 0;
        } else {
            ok = false;
            err = ETIMEDOUT;
        }
    }
    if (!ok) {
        const std::string reason = err == EBUSY ? std::string("another copy holds ") + pidFile : std::strerror(err);
        ControlRefused("Cannot start service " + name + " (" + exe + ")", reason);
    }
    ::close(status[0]);
    return ok;
}

std::unique_ptr<ServiceStatusReporter> BuiltinServiceManager::OpenReporter(const std::string& name,
                                                                           std::string& error) {
    if (!IsValidServiceName(name)) {
        error = "Invalid service name: " + name;
        return nullptr;
    }
    if (!paths::ForceDirectories(runFolder_, 0755)) {
        error = "Cannot create " + runFolder_ + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string pidFile = PathOf(name, ".pid");
    const int fd = OpenPidFile(pidFile.c_str(), FolderOwner(runFolder_));
    if (fd == -EBUSY || (fd >= 0 && !LockWholeFile(fd))) {
        if (fd >= 0) ::close(fd);
        error = "The service " + name + " is already running";
        return nullptr;
    }
    if (fd < 0) {
        error = "Cannot open " + pidFile + ": " + std::strerror(-fd);
        return nullptr;
    }
    WritePid(fd, ::getpid());
    return builtin::MakeReporter(PathOf(name, ".state"), fd);
}

}  // namespace talvo
