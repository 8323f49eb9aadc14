#pragma once
// Service and process control by name: start, stop, pause, continue and start type
// of the system's services, their states, processes by image name, starting a
// process and the file version of an executable. Nothing here raises.
#include <memory>
#include <string>

#include "core/ServiceManager.h"

namespace talvo {

class TSystemUtils {
public:
    TSystemUtils() = delete;

    static constexpr const char* cTalvoRelaygateName = "TalvoService";
    static constexpr const char* cTalvoModemgateName = "TalvoModemgate";
    static constexpr const char* cTalvoWDServiceName = "DADADaz";
    // The database server's service as the programs ask for it. It maps to the
    // installation's FirebirdService setting; without one (embedded database or a
    // server on another host) it counts as a service that always runs.
    static constexpr const char* cFirebirdServiceName = "FirebirdServerTalvoSmsInstance";

    // Asks the manager to start the service; returns at once.
    static bool StartService(const std::string& serviceName);
    // Sends the stop request; when it was accepted, sleeps 500 ms. Does not wait
    // for the stopped state.
    static bool StopService(const std::string& serviceName);
    static bool PauseService(const std::string& serviceName);
    static bool ResumeService(const std::string& serviceName);
    // Start type 2 (with the system) when automatic, else 3 (on demand); nothing else changes.
    static bool SetLoadType(bool automatic, const std::string& serviceName);

    static bool IsServiceActive(const std::string& serviceName);   // running (4)
    static bool IsServiceStopped(const std::string& serviceName);  // stopped (1)
    static bool IsServicePaused(const std::string& serviceName);   // paused (7)
    static bool IsServiceStoppedOrPaused(const std::string& serviceName);
    static TServiceState GetServiceState(const std::string& serviceName);

    // Processes by image name: the file name of the executable, or its full path;
    // IsProcessExist ignores letter case by Unicode rules, StopProcess folds only
    // A-Z. Only processes whose executable lies in the installation directory
    // count: a name alone would also hit any user's unrelated program.
    static bool IsProcessExist(const std::string& imageName);
    // Ends every matching process at once; the result of the last attempt, false
    // when none matched. Processes it may not end are skipped.
    static bool StopProcess(const std::string& imageName);

    // Splits the command line into arguments (no shell) and starts the program in a
    // process group of its own; with wait, returns once it has ended. True when
    // the process was started.
    static bool RunProcess(const std::string& commandLine, bool wait);

    // The version compiled into one of our executables, "" for any other file or
    // one that cannot be read. A name without a folder is looked for in the folder
    // of the running executable first, then in the current folder.
    static std::string GetFileVersion(const std::string& fileName);

    // Which installation these operations act on: its service manager and its
    // directory for the process operations. By default the installation in the
    // folder of the running executable.
    static void UseInstallation(const std::string& appDir);
    static std::string InstallationDir();  // with trailing "/"
    static std::shared_ptr<ServiceManagerBackend> ServiceManager();
};

// The version of the running program, as compiled into it.
const char* ProgramVersion();

}  // namespace talvo
