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

// What KillDaemon did: the process it killed (0: none ran, -1: it could not tell
// which did), and how often the pid could not be told before.
struct KilledDaemon {
    pid_t pid = 0;
    int unsure = 0;
};

// Kills the process that holds the service's pid file and waits until it is gone.
// For a moment while a daemon starts or ends the holder cannot be told (the process
// that starts it and the daemon both hold the lock, or the lock is held and nobody is
// seen holding it): the pid reads -1 then, which kill(2) takes for every process, so
// it is asked again.
inline KilledDaemon KillDaemon(const BuiltinServiceManager& manager, const std::string& name) {
    using namespace std::chrono_literals;
    KilledDaemon done;
    done.pid = -1;
    WaitUntil(
        [&] {
            if ((done.pid = manager.RunningPid(name)) >= 0) return true;
            ++done.unsure;
            return false;
        },
        10s, 20ms);
    if (!SignalProcess(done.pid, SIGKILL)) return done;
    WaitUntil([&] { return !process::IsAlive(done.pid); }, 10s);
    return done;
}

}  // namespace talvo::test
