#pragma once
// A process started as a program of the installation is: it finds the installation's
// engine folder itself, so this test process's engine settings stay out of its
// environment.
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace talvo::test {

inline pid_t SpawnInstallationProgram(const std::vector<std::string>& argv) {
    std::vector<std::string> command = {"/usr/bin/env", "-u", "FIREBIRD", "-u", "FIREBIRD_LOCK"};
    command.insert(command.end(), argv.begin(), argv.end());
    return SpawnChild(command);
}

}  // namespace talvo::test
