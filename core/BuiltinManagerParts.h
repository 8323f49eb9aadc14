#pragma once
// What the built-in service manager's three files share: ServiceRecords.cpp (root's
// own records of the services), ServiceLaunch.cpp (a daemon started as the account,
// and its pid file) and ServiceSignals.cpp (what root believes of the account's run
// folder: the pid file's lock, the state, and whom it signals). Nothing else includes it.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ServiceManager.h"

namespace talvo {

struct BuiltinServiceManager::Unit {
    std::string name, displayName, executable;
    int startType = stOnDemand;
    bool allowPause = true;
    // Variables the daemon gets (Environment=NAME=value), as a systemd unit's.
    std::vector<std::pair<std::string, std::string>> environment;
};

namespace builtin {

// The reason of the last refused start, stop or continue on this thread
// (LastServiceControlError).
void ClearControlError();
void SetControlError(const std::string& reason);
// A refused control: logged for the daemons' sake, its reason kept for the command line.
void ControlRefused(const std::string& what, const std::string& reason);
bool HasControlChars(const std::string& s);

// Nobody else could have written it: root's or ours, and writable by nobody else.
bool OwnedAlone(const struct stat& st);
// The whole file's write lock, held by the open file description.
bool LockWholeFile(int fd);
// The built-in manager's state file: the state's number on one line.
bool WriteStateFileAt(const std::string& file, TServiceState state);
// The daemon side: holds the pid file's lock for the daemon's whole life and writes
// the state file.
std::unique_ptr<ServiceStatusReporter> MakeReporter(std::string stateFile, int lockFd);

}  // namespace builtin
}  // namespace talvo
