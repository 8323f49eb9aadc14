#pragma once
// The service manager that starts, stops and reports the system's services by name:
// systemd (through systemctl) where it runs, otherwise a built-in manager that
// keeps unit records and pid/state files in a run folder and starts a service as
// a detached process. The daemon side reports its state through a status reporter.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Exceptions.h"

namespace talvo {

class Installation;

// The service states, numbered as Windows numbers them; 0 when the
// service is unknown or cannot be asked.
enum TServiceState : int {
    ssNotFound = 0,
    ssStopped = 1,
    ssStartPending = 2,
    ssStopPending = 3,
    ssRunning = 4,
    ssContinuePending = 5,
    ssPausePending = 6,
    ssPaused = 7,
};

// Start types by their Windows numbers: 2 starts with the system, 3 on demand.
enum ServiceStartType : int {
    stAutomatic = 2,
    stOnDemand = 3,
};

TALVO_EXCEPTION(EServiceError, Exception);

struct ServiceDefinition {
    std::string name;         // "TalvoService"
    std::string displayName;  // "TalvoRelaygate"
    std::string executable;   // full path
    ServiceStartType startType = stOnDemand;
    bool allowPause = true;
    // Variables the service's process gets (name, value), e.g. the registry file
    // that names its installation.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // The account the service runs as, its group and further groups (empty: the
    // manager's own), and the paths it writes, which stay writable where the rest of
    // the system is read-only to it (a missing one is left out).
    std::string account = {};
    std::string group = {};
    std::vector<std::string> supplementaryGroups = {};
    std::vector<std::string> writablePaths = {};
    // How long the manager lets a stop take before it ends the process (0: its default).
    int stopTimeoutSeconds = 0;
};

// Fills in the account of the installation's services (installation.ini [Service]
// Account) with its groups from the user database, and the installation's paths its
// daemons write. Throws EServiceError when the account is named but does not exist.
void AddInstallationIdentity(ServiceDefinition& definition, const Installation& installation);

// The status line a daemon gives systemd for each state ("Paused", ...), which the
// systemd backend reads back, since systemd itself knows no paused state.
const char* ServiceStatusText(TServiceState state);

// A service name usable as a file or unit name: letters, digits, "_", "-", ".".
bool IsValidServiceName(const std::string& name);

// How a running daemon tells the manager its state.
class ServiceStatusReporter {
public:
    virtual ~ServiceStatusReporter() = default;
    virtual void Report(TServiceState state) = 0;
};

class ServiceManagerBackend {
public:
    virtual ~ServiceManagerBackend() = default;
    virtual std::string Kind() const = 0;  // "systemd" or "builtin"

    // Register and remove a service; throw EServiceError with the reason.
    virtual void Install(const ServiceDefinition& definition) = 0;
    virtual void Uninstall(const std::string& name) = 0;

    // Controls: true when the manager accepted the request. None waits for the
    // service to reach the new state, and none throws.
    virtual bool Start(const std::string& name) = 0;
    virtual bool Stop(const std::string& name) = 0;
    virtual bool Pause(const std::string& name) = 0;
    virtual bool Continue(const std::string& name) = 0;
    virtual bool SetStartType(const std::string& name, ServiceStartType type) = 0;
    // 0 when the service is unknown.
    virtual int GetStartType(const std::string& name) = 0;
    virtual TServiceState GetState(const std::string& name) = 0;

    // The daemon side. Returns nullptr with the reason in error when the service
    // cannot run now (the built-in manager: another copy runs).
    virtual std::unique_ptr<ServiceStatusReporter> OpenReporter(const std::string& name,
                                                                 std::string& error) = 0;
    // True when a stop request is part of the system's shutdown.
    virtual bool IsSystemShuttingDown() = 0;
    // Whether this process may start and stop the services at all; the reason when
    // not. Where the manager decides per request (systemd and polkit), true.
    virtual bool MayControl(std::string& reason) {
        (void)reason;
        return true;
    }
    // Who may start and stop the services under this manager, for a refusal's message.
    virtual std::string WhoMayControl() const { return ""; }
};

// Why the last start, stop or continue asked on this thread was refused, as the
// manager said it; empty when it said nothing.
std::string LastServiceControlError();

// systemd through systemctl: fixed argument vectors, never a shell; each call has
// a time-out. Units are "<name>.service" in the unit folder.
class SystemdServiceManager : public ServiceManagerBackend {
public:
    SystemdServiceManager(std::string systemctl, std::string unitFolder,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
    std::string Kind() const override { return "systemd"; }
    void Install(const ServiceDefinition& definition) override;
    void Uninstall(const std::string& name) override;
    bool Start(const std::string& name) override;
    bool Stop(const std::string& name) override;
    bool Pause(const std::string& name) override;
    bool Continue(const std::string& name) override;
    bool SetStartType(const std::string& name, ServiceStartType type) override;
    int GetStartType(const std::string& name) override;
    TServiceState GetState(const std::string& name) override;
    std::unique_ptr<ServiceStatusReporter> OpenReporter(const std::string& name,
                                                         std::string& error) override;
    bool IsSystemShuttingDown() override;
    std::string WhoMayControl() const override;

    // The unit file written by Install.
    static std::string UnitFileText(const ServiceDefinition& definition);
    // The state from the properties of "systemctl show" (LoadState, ActiveState, StatusText).
    static TServiceState StateFromProperties(const std::map<std::string, std::string>& props);

private:
    struct Result;
    Result Systemctl(std::initializer_list<std::string> args);
    std::map<std::string, std::string> Show(const std::string& name, const std::string& properties);

    std::string systemctl_, unitFolder_;
    std::chrono::milliseconds timeout_;
};

// The built-in manager. Per service, in the record folder, which only root (or the
// owner of a private installation) may change: "<name>.unit", the unit record
// (executable, display name, start type, pause allowed, the variables its daemon
// gets). In the run folder, the daemons' own: "<name>.pid" (made afresh by each
// daemon, mode 0640, write-locked by it for its whole life) and "<name>.state" (the
// state the daemon reports). A service runs while its pid file, the account's and
// written by nobody else, is write-locked; a reader's lock says nothing. Root writes
// nothing by name in a run folder others may change, and signals only the account's
// process that the kernel says holds that lock and that runs the unit's program,
// whatever the pid file's text says.
// An earlier version kept the records in the run folder: they are read while the
// record folder does not exist (only root's with one link count), and the first
// write there moves them in.
// With an account, its daemons run as that account: root drops to it (groups, group,
// user) before it executes a daemon, the account itself starts them as they are, and
// nobody else may start them or run them in the foreground. A daemon gets an
// environment made from nothing and cannot gain privileges.
class BuiltinServiceManager : public ServiceManagerBackend {
public:
    BuiltinServiceManager(std::string runFolder, std::string recordFolder, std::string account = "");
    std::string Kind() const override { return "builtin"; }

    void Install(const ServiceDefinition& definition) override;
    void Uninstall(const std::string& name) override;
    bool Start(const std::string& name) override;
    bool Stop(const std::string& name) override;
    bool Pause(const std::string& name) override;
    bool Continue(const std::string& name) override;
    bool SetStartType(const std::string& name, ServiceStartType type) override;
    int GetStartType(const std::string& name) override;
    TServiceState GetState(const std::string& name) override;
    std::unique_ptr<ServiceStatusReporter> OpenReporter(const std::string& name,
                                                         std::string& error) override;
    bool IsSystemShuttingDown() override { return false; }
    // Root, or the account itself: nobody else can act as the account.
    bool MayControl(std::string& reason) override;
    std::string WhoMayControl() const override;

    // The process of the pid file's owner (the account) that holds the file's write
    // lock, as the kernel tells: 0 when none does, -1 when this user may not tell (the
    // pid file or the process that holds it is another user's to look at).
    pid_t RunningPid(const std::string& name) const;

private:
    struct Unit;
    bool ReadUnit(const std::string& name, Unit& unit) const;
    // The record folder's descriptor; -1 when it does not exist, -2 when it cannot be
    // opened or others may write it.
    int OpenRecordFolder() const;
    // The record folder's descriptor for a write, the folder made (and an earlier
    // version's records moved in) when missing; -1 with the reason when a root caller
    // finds it where others may change it, or it cannot be made.
    int RecordFolderForWriting(std::string& error) const;
    // False for root where others may change the run folder.
    bool MayWriteRunFolder() const;
    std::string PathOf(const std::string& name, const char* ext) const;
    // The account's uid; false when the installation names none that exists.
    bool AccountUid(uid_t& uid) const;
    // The service's pid file opened for reading where it counts (a regular file with
    // one link that nobody else may write, the account's or root's), its owner and
    // inode in st; -1 otherwise.
    int OpenPidFile(const std::string& name, struct stat& st) const;
    // Whether a daemon holds the pid file: a write lock on a file that counts.
    bool Held(const std::string& name) const;
    int ReadStateFile(const std::string& name) const;
    void WriteStateFile(const std::string& name, TServiceState state) const;
    // A descriptor of the process to signal, -1 (the reason said) when none may be.
    int OpenServiceProcess(const std::string& name, const Unit& unit, pid_t& pid);
    bool Signal(const std::string& name, const Unit& unit, int signal, TServiceState pending);

    std::string runFolder_;
    std::string recordFolder_;
    std::string account_;
};

// The manager the installation's settings choose: "systemd", "builtin", or "auto"
// (systemd when it runs on this host).
std::shared_ptr<ServiceManagerBackend> MakeServiceManager(const Installation& installation);
bool SystemdRuns();

// The reporter of a daemon: systemd's notification socket when NOTIFY_SOCKET is
// set; the run folder named by the built-in manager that started it; otherwise the
// reporter of the given manager.
std::unique_ptr<ServiceStatusReporter> OpenStatusReporter(const std::string& name,
                                                           ServiceManagerBackend& manager,
                                                           std::string& error);

// The account an installation's daemons run as (installation.ini [Service] Account);
// empty when it names none.
std::string ServiceAccount(const Installation& installation);

// Environment handed to a daemon by the built-in manager.
inline constexpr const char* kEnvRunFolder = "TALVOSMS_SERVICE_RUNDIR";
inline constexpr const char* kEnvLockFd = "TALVOSMS_SERVICE_LOCKFD";

}  // namespace talvo
