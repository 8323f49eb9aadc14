/*
 * Controls services through systemd, chooses between that and the built-in manager, and gives a
 * running daemon its channel for reporting states. Queries and commands go through Systemctl(),
 * which runs one systemctl command and gathers its output. States make a round trip: the daemon
 * sends its state text to systemd, and StateFromProperties() reads it back from the unit's
 * StatusText, which is how a paused service is told from a running one. For an installation,
 * MakeServiceManager() picks the manager, AddInstallationIdentity() completes the definition, and
 * Install() turns that into a unit file. Start, Stop and Continue leave their failure reason in a
 * per-thread string.
 */
#include "core/ServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/BuiltinManagerParts.h"
#include "core/IniFile.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "core/Text.h"

namespace talvo {

// These texts are also a wire format: NotifyReporter sends them as STATUS= and StateFromProperties
// compares systemd's StatusText with them. If a daemon and the program that queries it had
// different texts for "Paused", the paused service would read as running.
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

// The name becomes part of file paths and systemctl arguments. A letter or digit in front keeps it
// from reading as an option or a hidden file, and "/" is refused, so it cannot leave its folder.
// At the limit of 200, ".service" makes a file name of 208 bytes, below the usual limit of 255.
bool IsValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

namespace {
// One reason per thread: it must be read on the thread that made the failed call, before that
// thread's next call clears it.
thread_local std::string tLastControlError;
}  // namespace

std::string LastServiceControlError() { return tLastControlError; }

namespace builtin {

void ClearControlError() { tLastControlError.clear(); }
void SetControlError(const std::string& reason) { tLastControlError = reason; }

// Only the bare reason is kept for LastServiceControlError(); the log line also gets what was
// attempted.
void ControlRefused(const std::string& what, const std::string& reason) {
    tLastControlError = reason;
    ProgramLogMessage(what + ": " + reason, llError);
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted. In a unit file a line feed would end the
// setting and begin another one.
bool HasControlChars(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace builtin

using builtin::HasControlChars;

namespace {

// Stands in where no service manager listens, so that a caller can report without testing for
// null.
class NullReporter : public ServiceStatusReporter {
public:
    void Report(TServiceState) override {}
};

// systemd's notification protocol: one datagram of "KEY=value" lines to the
// socket named by NOTIFY_SOCKET ("@" for the abstract namespace).
class NotifyReporter : public ServiceStatusReporter {
public:
    explicit NotifyReporter(std::string socketName) : socket_(std::move(socketName)) {}

    // Running sends "READY=1\nSTATUS=Running\n"; Paused sends only "STATUS=Paused\n", so the unit
    // stays active for systemd and the text alone shows the pause. With Type=notify the unit
    // counts as activating until READY=1 arrives.
    void Report(TServiceState state) override {
        std::string msg;
        if (state == ssRunning) msg = "READY=1\n";
        if (state == ssStopPending) msg = "STOPPING=1\n";
        msg += std::string("STATUS=") + ServiceStatusText(state) + "\n";
        Send(msg);
    }

private:
    // Delivery is best effort: a failure here never stops the daemon, it only leaves systemd
    // without the message.
    void Send(const std::string& msg) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A name that fills sun_path is refused too, so that at least one zero byte of the cleared
        // address remains as the terminator.
        if (socket_.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, socket_.data(), socket_.size());
        if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
        // The length covers exactly the name. In the abstract namespace every byte counts, so
        // passing the size of the whole structure would address a socket with trailing zeros in
        // its name.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
            ProgramLogMessage(std::string("Service notification failed: ") + std::strerror(errno), llError);
        ::close(fd);
    }

    std::string socket_;
};


}  // namespace

// ---------------------------------------------------------------------------
// systemd

struct SystemdServiceManager::Result {
    bool ok = false;
    // After a failed start or a timeout, err holds our own explanation in place of what systemctl
    // printed.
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
    // A non-zero exit code clears ok but leaves out filled; IsSystemShuttingDown depends on that.
    res.ok = r.started && !r.timedOut && r.exitCode == 0;
    res.out = r.out;
    res.err = r.err;
    if (!r.started)
        res.err = "cannot run " + systemctl_;
    else if (r.timedOut)
        res.err = systemctl_ + " did not answer in time";
    return res;
}

// Returns an empty map when systemctl fails, which the callers then treat like a service that is
// not installed.
std::map<std::string, std::string> SystemdServiceManager::Show(const std::string& name,
                                                              const std::string& properties) {
    std::map<std::string, std::string> props;
    const Result r = Systemctl({"show", "-p", properties, name + ".service"});
    if (!r.ok) return props;
    for (const std::string& line : text::Split(r.out, "\n")) {
        // Splits at the first "=" only, so a value may hold more of them: "StatusText=a=b" gives
        // "a=b".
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
    // An empty LoadState means that systemctl gave no answer, so a failed or timed-out query also
    // reads as not found.
    if (load.empty() || load == "not-found") return ssNotFound;
    if (active == "inactive" || active == "failed") return ssStopped;
    if (active == "activating") return ssStartPending;
    if (active == "deactivating") return ssStopPending;
    if (active == "active" || active == "reloading" || active == "refreshing") {
        // systemd has no paused state of its own: the unit is active throughout, and only the
        // daemon's last status text tells these cases apart. Any other text counts as running.
        const std::string status = get("StatusText");
        if (status == ServiceStatusText(ssPaused)) return ssPaused;
        if (status == ServiceStatusText(ssPausePending)) return ssPausePending;
        if (status == ServiceStatusText(ssContinuePending)) return ssContinuePending;
        return ssRunning;
    }
    // An ActiveState not handled above ends here, and Stop, Pause and Continue then refuse to act.
    return ssNotFound;
}

TServiceState SystemdServiceManager::GetState(const std::string& name) {
    if (!IsValidServiceName(name)) return ssNotFound;
    return StateFromProperties(Show(name, "LoadState,ActiveState,StatusText"));
}

// With --no-block systemctl returns once the job is queued, so true means that the start was
// accepted, not that the service runs. The outcome has to be read with GetState().
bool SystemdServiceManager::Start(const std::string& name) {
    tLastControlError.clear();
    if (!IsValidServiceName(name)) return false;
    const Result r = Systemctl({"start", "--no-block", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

// The state query also checks the name, since GetState() answers ssNotFound for an invalid one. As
// in Start, true only means that the stop is queued.
bool SystemdServiceManager::Stop(const std::string& name) {
    tLastControlError.clear();
    const TServiceState s = GetState(name);
    if (s == ssNotFound || s == ssStopped) return false;  // nothing that could accept a stop
    const Result r = Systemctl({"stop", "--no-block", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

// SIGUSR1 ends a process that neither handles nor blocks it, so it goes only to a service that
// reads as running, and only to its main process. True means that the signal was sent; the
// daemon's pause handler may still refuse.
bool SystemdServiceManager::Pause(const std::string& name) {
    if (GetState(name) != ssRunning) return false;
    return Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR1", name + ".service"}).ok;
}

// SIGUSR2 is the counterpart of Pause's SIGUSR1, with the same limits on whom it reaches and what
// true means.
bool SystemdServiceManager::Continue(const std::string& name) {
    tLastControlError.clear();
    if (GetState(name) != ssPaused) return false;
    const Result r = Systemctl({"kill", "--kill-who=main", "--signal=SIGUSR2", name + ".service"});
    if (!r.ok) tLastControlError = r.err;
    return r.ok;
}

// Any type other than stAutomatic disables the unit. This governs the start at boot and neither
// starts nor stops the service now.
bool SystemdServiceManager::SetStartType(const std::string& name, ServiceStartType type) {
    if (!IsValidServiceName(name)) return false;
    return Systemctl({type == stAutomatic ? "enable" : "disable", name + ".service"}).ok;
}

// Returns 0 for an invalid name, a service that is not installed or a failed query. Any
// UnitFileState besides the two enabled ones, such as "disabled" or "static", counts as on demand.
int SystemdServiceManager::GetStartType(const std::string& name) {
    if (!IsValidServiceName(name)) return 0;
    const auto props = Show(name, "LoadState,UnitFileState");
    auto load = props.find("LoadState");
    if (load == props.end() || load->second == "not-found") return 0;
    auto state = props.find("UnitFileState");
    const bool enabled = state != props.end() && (state->second == "enabled" || state->second == "enabled-runtime");
    return enabled ? stAutomatic : stOnDemand;
}

// Only builds the text and throws on a value that cannot be written as one setting. Install()
// calls it before touching the disk, so a bad definition changes nothing.
std::string SystemdServiceManager::UnitFileText(const ServiceDefinition& d) {
    if (HasControlChars(d.executable) || HasControlChars(d.displayName))
        throw EServiceError("The service's path or name holds control characters");
    // Quoted values take C-style escapes; "%" starts a specifier (and "$" a variable
    // in ExecStart) in every position, so those are doubled.
    auto quote = [](const std::string& value, const char* doubled) {
        std::string quoted;
        // With "%$" as the doubled set, /opt/a%b$c becomes /opt/a%%b$$c, and a quote or backslash
        // gets one backslash in front.
        for (char c : value) {
            if (c == '\\' || c == '"') quoted += '\\';
            // strchr also finds the terminating zero of its string, so without the first test a
            // zero byte would be doubled.
            if (c != '\0' && std::strchr(doubled, c)) quoted += c;
            quoted += c;
        }
        return quoted;
    };
    const std::string exec = quote(d.executable, "%$");
    // Description= is not quoted, so only "%" needs doubling. Trailing backslashes are dropped
    // because one at the end of a line would join the next line, Wants=, to the description.
    std::string description = text::ReplaceAll(d.displayName.empty() ? d.name : d.displayName, "%", "%%");
    while (!description.empty() && description.back() == '\\') description.pop_back();
    // Environment= takes one quoted assignment with C-style escapes; "%" is a specifier.
    std::string environment;
    for (const auto& [name, value] : d.environment) {
        // The name is written without quote(), so characters that would need escaping are refused,
        // as is "=", which would move the split between name and value.
        if (name.empty() || HasControlChars(name) || HasControlChars(value) || name.find_first_of("= \"\\%") != std::string::npos)
            throw EServiceError("Invalid environment variable for the service: " + name);
        // The variable A with the value 50% becomes Environment="A=50%%".
        environment += "Environment=\"" + name + "=" + quote(value, "%") + "\"\n";
    }
    // The account and its groups: names only, as the user database spells them.
    std::string identity;
    // Spaces must be refused because SupplementaryGroups= separates its entries with them. A
    // purely numeric name passes, which lets through the group numbers that
    // AddInstallationIdentity falls back to.
    auto plainName = [](const std::string& n) {
        if (n.empty() || n.size() > 64 || n[0] == '-') return false;
        for (unsigned char c : n)
            if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
        return true;
    };
    // Without an account no User= is written, and systemd then runs the service as root.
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
    // The quotes keep a path with spaces in one piece: /srv/a b becomes "-/srv/a b".
    // ReadWritePaths= takes absolute paths only.
    for (const std::string& path : d.writablePaths) {
        if (path.empty() || path.front() != '/' || HasControlChars(path))
            throw EServiceError("Invalid writable path for the service: " + path);
        writable += "ReadWritePaths=\"-" + quote(path, "%") + "\"\n";
    }
    // Type=notify relies on the daemon reporting through NotifyReporter, and NotifyAccess=main
    // makes systemd accept those messages from the main process only. ExecStart= passes no
    // arguments, which is how ServiceHost is told to run the service. A stop timeout of 0 leaves
    // the line out, so systemd's default applies.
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

// Writes or replaces the unit and sets its start type, but does not start the service. Each
// failure is thrown as EServiceError.
void SystemdServiceManager::Install(const ServiceDefinition& d) {
    if (!IsValidServiceName(d.name)) throw EServiceError("Invalid service name: " + d.name);
    const std::string file = unitFolder_ + d.name + ".service";
    const std::string text = UnitFileText(d);
    bool existed = false;
    // Kept for undo; existed tells an empty unit file, which is written back, from an absent one,
    // which is removed again.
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
    // systemd works from its loaded copy of a unit, so the new file takes effect only after a
    // reload.
    Result r = Systemctl({"daemon-reload"});
    if (!r.ok) {
        // The reload has just failed, so undo restores the file without trying another. After a
        // failed enable or disable the new unit is already loaded, and undo must reload to get rid
        // of it.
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
    // Done while the unit file still exists, so that the links made by enable go first. Its result
    // is ignored: a failed disable does not keep the unit from being removed. A running service is
    // not stopped.
    Systemctl({"disable", name + ".service"});
    if (::unlink(file.c_str()) != 0) throw EServiceError("Cannot remove " + file + ": " + std::strerror(errno));
    Systemctl({"daemon-reload"});
}

std::unique_ptr<ServiceStatusReporter> SystemdServiceManager::OpenReporter(const std::string&, std::string&) {
    return std::make_unique<NullReporter>();  // started by hand: systemd does not know it
}

std::string SystemdServiceManager::WhoMayControl() const {
    return "with systemd root may start or stop them, and the members of the installation's group where the "
           "installer's polkit rule lets them";
}

bool SystemdServiceManager::IsSystemShuttingDown() {
    const Result r = Systemctl({"is-system-running"});
    // The output is judged and not ok, because is-system-running exits with a non-zero code for
    // states other than "running", including "stopping".
    return text::Trim(r.out) == "stopping";
}

// ---------------------------------------------------------------------------

bool SystemdRuns() {
    // systemd makes this folder when it runs as the init system, so having its package installed
    // is not enough.
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<ServiceManagerBackend> MakeServiceManager(const Installation& installation) {
    // Case and outer spaces do not matter. "systemd" and "builtin" force a manager; any other
    // value, an empty one included, leaves the choice to SystemdRuns().
    const std::string kind = text::AsciiLower(text::Trim(installation.ServiceManager()));
    const bool systemd = kind == "systemd" || (kind != "builtin" && SystemdRuns());
    if (systemd)
        return std::make_shared<SystemdServiceManager>(installation.SystemctlPath(),
                                                       installation.SystemdUnitFolder());
    return std::make_shared<BuiltinServiceManager>(installation.ServiceRunFolder(), installation.ServiceRecordFolder(),
                                                   ServiceAccount(installation));
}

// Empty when no account is configured; the built-in manager then runs a daemon as whoever starts
// it.
std::string ServiceAccount(const Installation& installation) {
    return text::Trim(installation.Get("Service", "Account", std::string()));
}

// Replaces the definition's writable paths and account. Without an account the groups stay as the
// caller set them; an account missing from the user database throws.
void AddInstallationIdentity(ServiceDefinition& d, const Installation& installation) {
    const std::string appDir = installation.AppDir();
    std::vector<std::string> paths;
    auto add = [&](const std::string& path) {
        // Compared without the trailing delimiter, so "/a/" and "/a" give one entry.
        const std::string p = paths::ExcludeTrailingPathDelimiter(path);
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    };
    // For /srv/db/x.fdb the folder /srv/db is added, not just the file. server:/data/x.fdb adds
    // nothing, as its files are not opened here.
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
    // pw's strings point into this buffer, so it has to live until the getgrouplist call below has
    // used pw_name.
    std::vector<char> buf(16384);
    if (::getpwnam_r(d.account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        throw EServiceError("The service account " + d.account + " does not exist");
    auto groupName = [](gid_t gid) {
        group gr {};
        group* got = nullptr;
        // The buffer must hold the group's whole member list. If the lookup fails or finds no
        // entry, the number itself serves as the name.
        std::vector<char> gbuf(65536);
        return ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &got) == 0 && got ? std::string(gr.gr_name)
                                                                                  : std::to_string(gid);
    };
    d.group = groupName(pw.pw_gid);
    // When the array is too small, getgrouplist returns -1 and sets n to the size needed. With 70
    // groups the first call fails with n at 70, and the second fits; the resize after the loop
    // cuts the array to the real count.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(n));
    // Cleared so that a second call on the same definition does not list the groups twice.
    d.supplementaryGroups.clear();
    // The list includes the primary group, which Group= names already.
    for (gid_t g : groups)
        if (g != pw.pw_gid) d.supplementaryGroups.push_back(groupName(g));
}

// What the starter left in the environment decides first, and the given manager is asked only when
// there is nothing. Null means that error holds the reason.
std::unique_ptr<ServiceStatusReporter> OpenStatusReporter(const std::string& name, ServiceManagerBackend& manager,
                                                           std::string& error) {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify && *notify) return std::make_unique<NotifyReporter>(notify);
    const char* runFolder = std::getenv(kEnvRunFolder);
    const char* lockFd = std::getenv(kEnvLockFd);
    // Both variables are needed; with one alone the daemon counts as started by hand.
    if (runFolder && *runFolder && lockFd && *lockFd) {
        // Started by the built-in manager, which locked the pid file for us.
        const int fd = text::StrToIntDef(lockFd, -1);
        // Copied before the variables are removed, since runFolder points into the environment.
        // They are removed so that programs the daemon starts do not take the lock for their own.
        std::string folder = paths::IncludeTrailingPathDelimiter(runFolder);
        ::unsetenv(kEnvRunFolder);
        ::unsetenv(kEnvLockFd);
        // The call does two things: it fails if the descriptor is not open, and it keeps child
        // programs from inheriting it. A child with a copy would hold the pid file's lock after
        // the daemon has ended. The reporter takes over the descriptor and closes it.
        if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
            return builtin::MakeReporter(folder + name + ".state", fd);
        error = "The lock handed over by the service manager is missing";
        return nullptr;
    }
    return manager.OpenReporter(name, error);
}

}  // namespace talvo
