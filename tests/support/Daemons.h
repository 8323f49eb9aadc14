#pragma once
// Ending the daemon a test left running under the built-in service manager.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>

#include "core/Process.h"
#include "core/ServiceManager.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

namespace talvo::test {

// Kills the process that holds the service's pid file and waits until it is gone.
// For a moment while a daemon starts or ends the holder cannot be told (the starter
// and the daemon both hold the lock, or the lock is held and nobody is seen holding
// it): the pid reads -1 then, which kill(2) takes for every process, so it is asked
// again.
inline void KillDaemon(const BuiltinServiceManager& manager, const std::string& name) {
    using namespace std::chrono_literals;
    pid_t pid = -1;
    WaitUntil([&] { return (pid = manager.RunningPid(name)) >= 0; }, 10s, 20ms);
    if (!SignalProcess(pid, SIGKILL)) return;
    WaitUntil([&] { return !process::IsAlive(pid); }, 10s);
}

}  // namespace talvo::test
