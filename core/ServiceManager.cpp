#include "core/ServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "core/IniFile.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"

extern char** environ;

namespace talvo {

const char* ServiceStatusText(TServiceState state) {
    switch (state) {
    case ssStopped: return "Stopped";
    case ssStartPending: return "Start pending";
    case ssStopPending: return "Stop pending";
    case ssRunning: return "Running";
    case ssContinuePending: return "Continue pending";
    case ssPausePending: return "Pause pending";
    case ssPaused: return "Paused";
    default: return "Not found";
    }
}

bool IsValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

namespace {

thread_local std::string tLastControlError;

// A refused control: logged for the daemons' sake, its reason kept for the command line.
void ControlRefused(const std::string& what, const std::string& reason) {
    tLastControlError = reason;
    ProgramLogMessage(what + ": " + reason, llError);
}

bool HasControlChars(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string LastServiceControlError() { return tLastControlError; }

namespace {

class NullReporter : public ServiceStatusReporter {
public:
    void Report(TServiceState) override {}
};

// systemd's notification protocol: one datagram of "KEY=value" lines to the
// socket named by NOTIFY_SOCKET ("@" for the abstract namespace).
class NotifyReporter : public ServiceStatusReporter {
public:
    explicit NotifyReporter(std::string socketName) : socket_(std::move(socketName)) {}

    void Report(TServiceState state) override {
        std::string msg;
        if (state == ssRunning) msg = "READY=1\n";
        if (state == ssStopPending) msg = "STOPPING=1\n";
        msg += std::string("STATUS=") + ServiceStatusText(state) + "\n";
        Send(msg);
    }

private:
    void Send(const std::string& msg) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, socket_.data(), socket_.size());
        if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
            ProgramLogMessage(std::string("Service notification failed: ") + std::strerror(errno), llError);
        ::close(fd);
    }

    std::string socket_;
};

// The built-in manager's state file: the state's number on one line.
bool WriteStateFileAt(const std::string& file, TServiceState state) {
    return WriteFileAtomically(file, std::to_string(static_cast<int>(state)) + "\n", 0644);
}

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

// Through the system calls: the C library's declarations of these lack C linkage
// in some versions.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool LockWholeFile(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void WritePid(int fd, pid_t pid) {
    const std::string text = std::to_string(pid) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// systemd

struct SystemdServiceManager::Result {
    bool ok = false;
    std::string out, err;
};

SystemdServiceManager::SystemdServiceManager(std::string systemctl, std::string unitFolder,
                                             std::chrono::milliseconds timeout)
    : systemctl_(std::move(systemctl)),
      unitFolder_(paths::IncludeTrailingPathDelimiter(unitFolder)),
      timeout_(timeout) {}

SystemdServiceManager::Result SystemdServiceManager::Systemctl(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{systemctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    const process::CommandResult r = process::RunCommand(argv, timeout_);
    Result res;
    res.ok = r.started && !r.timedOut && r.exitCode == 0;
    res.out = r.out;
    res.err = r.err;
    if (!r.started)
        res.err = "cannot run " + systemctl_;
    else if (r.timedOut)
        res.err = systemctl_ + " did not answer in time";
    return res;
}

std::map<std::string, std::string> SystemdServiceManager::Show(const std::string& name,
                                                              const std::string& properties) {
    std::map<std::string, std::string> props;
    const Result r = Systemctl({"show", "-p", properties, name + ".service"});
    if (!r.ok) return props;
    for (const std::string& line : text::Split(r.out, "\n")) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        props[line.substr(0, eq)] = text::TrimRight(line.substr(eq + 1));
    }
    return props;
}

TServiceState SystemdServiceManager::StateFromProperties(const std::map<std::string, std::string>& props) {
    auto get = [&](const char* key) {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    const std::string load = get("LoadState");
    const std::string active = get("ActiveState");
    if (load.empty() || load == "not-found") return ssNotFound;
    if (active == "inactive" || active == "failed") return ssStopped;
    if (active == "activating") return ssStartPending;
    if (active == "deactivating") return ssStopPending;
    if (active == "active" || active == "reloading" || active == "refreshing") {
        const std::string status = get("StatusText");
        if (status == ServiceStatusText(ssPaused)) return ssPaused;
        if (status == ServiceStatusText(ssPausePending)) return ssPausePending;
        if (status == ServiceStatusText(ssContinuePending)) return ssContinuePending;
        return ssRunning;
    }
    return ssNotFound;
}

TServiceState SystemdServiceManager::GetState(const std::string& name) {
    if (!IsValidServiceName(name)) return ssNotFound;
    return StateFromProperties(Show(name, "LoadState,ActiveState,StatusText"));
}

bool SystemdServiceManager::Start(const std::string& name) {
    tLastControlError.clear();
    if (!IsValidServiceName(name)) return false;
    const Result r = Systemctl({"start", "--no-block", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

bool SystemdServiceManager::Stop(const std::string& name) {
    tLastControlError.clear();
    const TServiceState s = GetState(name);
    if (s == ssNotFound || s == ssStopped) return false;  // nothing that could accept a stop
    const Result r = Systemctl({"stop", "--no-block", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

bool SystemdServiceManager::Pause(const std::string& name) {
    if (GetState(name) != ssRunning) return false;
    return Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR1", name + ".service"}).ok;
}

bool SystemdServiceManager::Continue(const std::string& name) {
    tLastControlError.clear();
    if (GetState(name) != ssPaused) return false;
    const Result r = Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR2", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

bool SystemdServiceManager::SetStartType(const std::string& name, ServiceStartType type) {
    if (!IsValidServiceName(name)) return false;
    return Systemctl({type == stAutomatic ? "enable" : "disable", name + ".service"}).ok;
}

int SystemdServiceManager::GetStartType(const std::string& name) {
    if (!IsValidServiceName(name)) return 0;
    const auto props = Show(name, "LoadState,UnitFileState");
    auto load = props.find("LoadState");
    if (load == props.end() || load->second == "not-found") return 0;
    auto state = props.find("UnitFileState");
    const bool enabled = state != props.end() && (state->second == "enabled" || state->second == "enabled-runtime");
    return enabled ? stAutomatic : stOnDemand;
}

std::string SystemdServiceManager::UnitFileText(const ServiceDefinition& d) {
    if (HasControlChars(d.executable) || HasControlChars(d.displayName))
        throw EServiceError("The service's path or name holds control characters");
    // Quoted values take C-style escapes; "%" starts a specifier (and "$" a variable
    // in ExecStart) in every position, so those are doubled.
    auto quote = [](const std::string& value, const char* doubled) {
        std::string quoted;
        for (char c : value) {
            if (c == '\\' || c == '"') quoted += '\\';
            if (c != '\0' && std::strchr(doubled, c)) quoted += c;
            quoted += c;
        }
        return quoted;
    };
    const std::string exec = quote(d.executable, "%$");
    std::string description = text::ReplaceAll(d.displayName.empty() ? d.name : d.displayName, "%", "%%");
    while (!description.empty() && description.back() == '\\') description.pop_back();
    // Environment= takes one quoted assignment with C-style escapes; "%" is a specifier.
    std::string environment;
    for (const auto& [name, value] : d.environment) {
        if (name.empty() || HasControlChars(name) || HasControlChars(value) || name.find_first_of("= \"\\%") != std::string::npos)
            throw EServiceError("Invalid environment variable for the service: " + name);
        environment += "Environment=\"" + name + "=" + quote(value, "%") + "\"\n";
    }
    // The account and its groups: names only, as the user database spells them.
    std::string identity;
    auto plainName = [](const std::string& n) {
        if (n.empty() || n.size() > 64 || n[0] == '-') return false;
        for (unsigned char c : n)
            if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
        return true;
    };
    if (!d.account.empty()) {
        if (!plainName(d.account)) throw EServiceError("Invalid service account: " + d.account);
        identity += "User=" + d.account + "\n";
    }
    if (!d.group.empty()) {
        if (!plainName(d.group)) throw EServiceError("Invalid service group: " + d.group);
        identity += "Group=" + d.group + "\n";
    }
    if (!d.supplementaryGroups.empty()) {
        identity += "SupplementaryGroups=";
        for (size_t i = 0; i < d.supplementaryGroups.size(); ++i) {
            if (!plainName(d.supplementaryGroups[i]))
                throw EServiceError("Invalid service group: " + d.supplementaryGroups[i]);
            identity += (i ? " " : "") + d.supplementaryGroups[i];
        }
        identity += "\n";
    }
    // The rest of the system is read-only to the daemon; what it writes stays
    // writable ("-": a path that does not exist is left out).
    std::string writable;
    for (const std::string& path : d.writablePaths) {
        if (path.empty() || path.front() != '/' || HasControlChars(path))
            throw EServiceError("Invalid writable path for the service: " + path);
        writable += "ReadWritePaths=\"-" + quote(path, "%") + "\"\n";
    }
    return "[Unit]\n"
           "Description=" + description + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n" +
           identity +
           environment +
           "ExecStart=\"" + exec + "\"\n"
           "Restart=no\n" +
           (d.stopTimeoutSeconds > 0 ? "TimeoutStopSec=" + std::to_string(d.stopTimeoutSeconds) + "\n" : "") +
           // Files the daemon makes in the group's folders are the group's too.
           "UMask=0007\n"
           "NoNewPrivileges=yes\n"
           "PrivateTmp=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=read-only\n" +
           writable +
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectControlGroups=yes\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictRealtime=yes\n"
           "LockPersonality=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void SystemdServiceManager::Install(const ServiceDefinition& d) {
    if (!IsValidServiceName(d.name)) throw EServiceError("Invalid service name: " + d.name);
    const std::string file = unitFolder_ + d.name + ".service";
    const std::string text = UnitFileText(d);
    bool existed = false;
    const std::string previous = paths::ReadFile(file, &existed);
    if (!WriteFileAtomically(file, text, 0644))
        throw EServiceError("Cannot write " + file + ": " + std::strerror(errno));
    // A failed install leaves the unit folder as it found it.
    auto undo = [&](bool reload) {
        if (existed)
            WriteFileAtomically(file, previous, 0644);
        else
            ::unlink(file.c_str());
        if (reload) Systemctl({"daemon-reload"});
    };
    Result r = Systemctl({"daemon-reload"});
    if (!r.ok) {
        undo(false);
        throw EServiceError("systemctl daemon-reload failed: " + text::Trim(r.err));
    }
    r = Systemctl({d.startType == stAutomatic ? "enable" : "disable", d.name + ".service"});
    if (!r.ok) {
        undo(true);
        throw EServiceError("Cannot set the start type of " + d.name + ": " + text::Trim(r.err));
    }
}

void SystemdServiceManager::Uninstall(const std::string& name) {
    if (!IsValidServiceName(name)) throw EServiceError("Invalid service name: " + name);
    const std::string file = unitFolder_ + name + ".service";
    if (!paths::FileExists(file)) throw EServiceError("The service " + name + " is not installed");
    Systemctl({"disable", name + ".service"});
    if (::unlink(file.c_str()) != 0) throw EServiceError("Cannot remove " + file + ": " + std::strerror(errno));
    Systemctl({"daemon-reload"});
}

std::unique_ptr<ServiceStatusReporter> SystemdServiceManager::OpenReporter(const std::string&, std::string&) {
    return std::make_unique<NullReporter>();  // started by hand: systemd does not know it
}

bool SystemdServiceManager::IsSystemShuttingDown() {
    const Result r = Systemctl({"is-system-running"});
    return text::Trim(r.out) == "stopping";
}

// ---------------------------------------------------------------------------
// built-in

struct BuiltinServiceManager::Unit {
    std::string name, displayName, executable;
    int startType = stOnDemand;
    bool allowPause = true;
};

namespace {

std::string UnitRecordText(const std::string& name, const std::string& displayName,
                           const std::string& executable, int startType, bool allowPause) {
    return "[Service]\n"
           "Name=" + name + "\n"
           "DisplayName=" + displayName + "\n"
           "ExecStart=" + executable + "\n"
           "StartType=" + std::to_string(startType) + "\n"
           "AllowPause=" + (allowPause ? "1" : "0") + "\n";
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

// Nobody else could have written it: root's or ours, and writable by nobody else.
bool OwnedAlone(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// A unit record read through its folder's descriptor: 1 read, -1 not there, 0
// refused (a record that somebody else could have written, or not a file).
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

// The values of a record's [Service] section.
std::map<std::string, std::string> RecordValues(const std::string& text) {
    std::map<std::string, std::string> values;
    bool inService = false;
    for (std::string line : text::Split(text, "\n")) {
        line = text::Trim(line);
        if (!line.empty() && line.front() == '[') {
            inService = line == "[Service]";
            continue;
        }
        const size_t eq = line.find('=');
        if (inService && eq != std::string::npos) values.emplace(text::Trim(line.substr(0, eq)), line.substr(eq + 1));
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
        const int run = ::open(runFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (run >= 0) {
            got = ReadRecordAt(run, file, text, reason);
            ::close(run);
        }
    }
    if (got == 0) ProgramLogMessage("Service record " + where + " ignored: " + reason, llError);
    if (got != 1) return false;
    auto values = RecordValues(text);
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
    // The daemons' folder, where nobody else may change what root makes.
    if (MayWriteRunFolder() && !paths::ForceDirectories(runFolder_, 0755))
        throw EServiceError("Cannot create " + runFolder_ + ": " + std::strerror(errno));
    std::string error;
    const int records = RecordFolderForWriting(error);
    if (records < 0) throw EServiceError(error);
    const std::string file = d.name + ".unit";
    const bool ok =
        WriteRecordAt(records, file, UnitRecordText(d.name, d.displayName, d.executable, d.startType, d.allowPause));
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
    if (RunningPid(name) == 0 && MayWriteRunFolder()) {
        ::unlink(PathOf(name, ".pid").c_str());
        ::unlink(PathOf(name, ".state").c_str());
    }
}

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
    WriteStateFileAt(PathOf(name, ".state"), state);
}

TServiceState BuiltinServiceManager::GetState(const std::string& name) {
    Unit u;
    if (!ReadUnit(name, u)) return ssNotFound;
    if (RunningPid(name) == 0) return ssStopped;
    const int s = ReadStateFile(name);
    return s >= ssStopped && s <= ssPaused ? static_cast<TServiceState>(s) : ssStartPending;
}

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
    tLastControlError.clear();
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
    tLastControlError.clear();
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
    tLastControlError.clear();
    Unit u;
    if (!ReadUnit(name, u) || RunningPid(name) <= 0) return false;
    if (ReadStateFile(name) != ssPaused) return false;
    return Signal(name, SIGUSR2, ssContinuePending);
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
    const bool ok =
        WriteRecordAt(records, name + ".unit", UnitRecordText(name, u.displayName, u.executable, type, u.allowPause));
    ::close(records);
    return ok;
}

int BuiltinServiceManager::GetStartType(const std::string& name) {
    Unit u;
    return ReadUnit(name, u) ? u.startType : 0;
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
    return std::make_unique<BuiltinReporter>(PathOf(name, ".state"), fd);
}

// ---------------------------------------------------------------------------

bool SystemdRuns() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<ServiceManagerBackend> MakeServiceManager(const Installation& installation) {
    const std::string kind = text::AsciiLower(text::Trim(installation.ServiceManager()));
    const bool systemd = kind == "systemd" || (kind != "builtin" && SystemdRuns());
    if (systemd)
        return std::make_shared<SystemdServiceManager>(installation.SystemctlPath(),
                                                       installation.SystemdUnitFolder());
    return std::make_shared<BuiltinServiceManager>(installation.ServiceRunFolder(), installation.ServiceRecordFolder(),
                                                   ServiceAccount(installation));
}

std::string ServiceAccount(const Installation& installation) {
    return text::Trim(installation.Get("Service", "Account", std::string()));
}

void AddInstallationIdentity(ServiceDefinition& d, const Installation& installation) {
    const std::string appDir = installation.AppDir();
    std::vector<std::string> paths;
    auto add = [&](const std::string& path) {
        const std::string p = paths::ExcludeTrailingPathDelimiter(path);
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    };
    const std::string db = installation.DatabaseLocation();
    // host:path reaches a database server; a path is the embedded engine's file.
    if (!db.empty() && (db[0] == '/' || db.find(':') == std::string::npos)) add(paths::ExtractFilePath(db));
    add(appDir + "firebird/lock");
    add(appDir + "firebird/firebird.log");
    add(appDir + "Log");
    add(installation.ServiceRunFolder());
    add(appDir + "Templates");
    add(appDir + "settings.xml");
    d.writablePaths = paths;
    // modemgate's stop waits for the answer to an SMS a modem already holds: ended
    // sooner, a delivered SMS would be reported as failed.
    if (d.name == TSystemUtils::cTalvoModemgateName)
        d.stopTimeoutSeconds = std::max(90, installation.ModemSubmitAnswerSeconds() + 60);

    d.account = ServiceAccount(installation);
    if (d.account.empty()) return;
    passwd pw {};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(d.account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        throw EServiceError("The service account " + d.account + " does not exist");
    auto groupName = [](gid_t gid) {
        group gr {};
        group* got = nullptr;
        std::vector<char> gbuf(65536);
        return ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &got) == 0 && got ? std::string(gr.gr_name)
                                                                                  : std::to_string(gid);
    };
    d.group = groupName(pw.pw_gid);
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(n));
    d.supplementaryGroups.clear();
    for (gid_t g : groups)
        if (g != pw.pw_gid) d.supplementaryGroups.push_back(groupName(g));
}

std::unique_ptr<ServiceStatusReporter> OpenStatusReporter(const std::string& name, ServiceManagerBackend& manager,
                                                           std::string& error) {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify && *notify) return std::make_unique<NotifyReporter>(notify);
    const char* runFolder = std::getenv(kEnvRunFolder);
    const char* lockFd = std::getenv(kEnvLockFd);
    if (runFolder && *runFolder && lockFd && *lockFd) {
        // Started by the built-in manager, which locked the pid file for us.
        const int fd = text::StrToIntDef(lockFd, -1);
        std::string folder = paths::IncludeTrailingPathDelimiter(runFolder);
        ::unsetenv(kEnvRunFolder);
        ::unsetenv(kEnvLockFd);
        if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
            return std::make_unique<BuiltinReporter>(folder + name + ".state", fd);
        error = "The lock handed over by the service manager is missing";
        return nullptr;
    }
    return manager.OpenReporter(name, error);
}

}  // namespace talvo
