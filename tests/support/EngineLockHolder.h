#pragma once
// A program that is not watched (a console stopped in a terminal) holding the
// engine locks of an installation's embedded database: isql, on the engine folder
// this process uses, stops itself inside a write that it has not committed.
#include <sys/types.h>

#include <string>

#include "core/Installation.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

// Starts isql with a script written to scriptFile; returns its pid (it stops itself
// soon after: wait for its state 'T').
inline pid_t StartEngineLockHolder(const std::string& appDir, const std::string& scriptFile) {
    WriteAll(scriptFile,
             "SET AUTODDL OFF;\n"
             "INSERT INTO watchdog_messages (message_type, sender_id, receiver_id, message_time) "
             "VALUES (9, 9, 9, CURRENT_TIMESTAMP);\n"
             "SHELL kill -STOP $PPID;\n");
    const Installation installation(appDir);
    return SpawnChild({"/usr/bin/isql-fb", "-q", "-u", "SYSDBA", "-p", installation.DatabasePassword(), "-i",
                       scriptFile, installation.DatabaseLocation()});
}

}  // namespace talvo::test
