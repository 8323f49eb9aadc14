// The built-in manager starts a daemon: as the installation's account (root drops to
// it first), detached, with the pid file it holds locked for its whole life; and the
// daemon's own side of it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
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

// Makes the daemon's pid file afresh and locks it, with system calls only (it runs
// between fork and exec). Whatever had the name goes: a name somebody else planted,
// or the last run's file, which a member may hold a reader's lock on; the run folder
// is the account's, which may remove any name in it. Only a file of ours that a
// running daemon holds (a write lock, which only we can take) stays: -EBUSY. A file
// is given only once it is locked and still has the name, so that of two starts at
// once one runs. The descriptor, or -errno.
int MakePidFile(const char* path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
                if (LockWholeFile(fd)) {
                    // The last run's: it goes while we hold it, so that no start takes it meanwhile.
                    const int gone = ::unlink(path) == 0 || errno == ENOENT ? 0 : errno;
                    ::close(fd);
                    if (gone) return -gone;
                    continue;
                }
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_WRLCK) {
                    ::close(fd);
                    return -EBUSY;
                }
            }
            ::close(fd);
        } else if (errno == ENOENT) {
            fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return -errno;
            }
            struct stat made {}, named {};
            if (::fchmod(fd, 0640) == 0 && LockWholeFile(fd) && ::fstat(fd, &made) == 0 &&
                ::lstat(path, &named) == 0 && made.st_dev == named.st_dev && made.st_ino == named.st_ino)
                return fd;
            ::close(fd);
            continue;
        } else if (errno != EACCES && errno != ELOOP && errno != ENXIO) {
            return -errno;
        }
        if (::unlink(path) != 0 && errno != ENOENT) return -errno;
    }
    return -EAGAIN;
}

// The PATH a daemon gets, systemd's.
constexpr const char* kDaemonPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool PlainValue(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// A daemon's environment, made from nothing as systemd makes a unit's: a fixed PATH,
// the starter's locale and time zone, the registry the record names (else the
// starter's), the record's other variables, and the HOME, USER and LOGNAME of the
// account it runs as. Nothing else of the starter's (root's shell, the watchdog's)
// reaches it.
std::vector<std::string> DaemonEnvironment(const std::vector<std::pair<std::string, std::string>>& record,
                                           const passwd& account) {
    std::map<std::string, std::string> env;
    env["PATH"] = kDaemonPath;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        const bool locale = name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
        if ((locale || name == "TZ") && PlainValue(value)) env[name] = value;
        if (name == "TALVOSMS_REGISTRY" && !value.empty() && PlainValue(value))
            env[name] = std::filesystem::absolute(value).lexically_normal().string();
    }
    for (const auto& [name, value] : record) env[name] = value;
    env["HOME"] = account.pw_dir;
    env["USER"] = account.pw_name;
    env["LOGNAME"] = account.pw_name;
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

std::string BuiltinServiceManager::WhoMayControl() const {
    return account_.empty() ? "under the built-in service manager root or the user that runs the services may start "
                              "or stop them"
                            : "under the built-in service manager only root or the account " + account_ +
                                  ", which the services run as, may start or stop them";
}

bool BuiltinServiceManager::MayControl(std::string& reason) {
    if (account_.empty() || ::geteuid() == 0) return true;
    uid_t uid = 0;
    if (AccountUid(uid) && uid == ::geteuid()) return true;
    reason = WhoMayControl();
    return false;
}

bool BuiltinServiceManager::Start(const std::string& name) {
    builtin::ClearControlError();
    Unit u;
    if (!ReadUnit(name, u)) return false;
    const std::string pidFile = PathOf(name, ".pid");
    if (Held(name)) {
        builtin::SetControlError("it runs already: " + pidFile + " is held");
        return false;
    }
    const bool mayWriteRunFolder = MayWriteRunFolder();
    if (mayWriteRunFolder && !paths::ForceDirectories(runFolder_, 0755)) return false;

    // Whom the daemon runs as: the installation's account. Root drops to it; the
    // account starts it as it is; anybody else would run it under their own name.
    // Without an account it runs as its starter.
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int looked = account_.empty() ? ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)
                                        : ::getpwnam_r(account_.c_str(), &pw, buf.data(), buf.size(), &found);
    if (looked != 0 || !found) {
        ControlRefused("Cannot start service " + name,
                       account_.empty() ? "this user is not in the user database"
                                        : "the service account " + account_ + " does not exist");
        return false;
    }
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;
    const bool drop = ::geteuid() == 0 && uid != 0;
    std::vector<gid_t> groups;
    if (drop) {
        int n = 64;
        groups.resize(static_cast<size_t>(n));
        while (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
        groups.resize(static_cast<size_t>(n));
    } else if (::geteuid() != uid) {
        ControlRefused("Cannot start service " + name,
                       "it runs as " + account_ + ", so only root or " + account_ + " may start it");
        return false;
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
    const std::string stateFile = PathOf(name, ".state");
    const std::string exe = u.executable;
    std::vector<std::string> envStore = DaemonEnvironment(u.environment, pw);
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
        // Nothing the daemon executes gains privileges, as the systemd unit's
        // NoNewPrivileges= says.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(status[1], errno);
        const int lockFd = MakePidFile(pidFile.c_str());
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
    // Run by hand, the daemon is the service's one copy only as the account (or as root
    // in an installation of root's alone): only its pid file keeps the service out, and
    // the service's start removes anybody else's.
    uid_t account = 0;
    if (!account_.empty() && ::geteuid() != 0 && (!AccountUid(account) || account != ::geteuid())) {
        error = "it runs as the account " + account_ + " here; run it as that account (sudo -u " + account_ + " " +
                paths::ExecutablePath() + "), with the service stopped";
        return nullptr;
    }
    if (!paths::ForceDirectories(runFolder_, 0755)) {
        error = "Cannot create " + runFolder_ + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string pidFile = PathOf(name, ".pid");
    const int fd = MakePidFile(pidFile.c_str());
    if (fd == -EBUSY) {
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
