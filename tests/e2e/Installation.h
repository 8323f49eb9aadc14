#pragma once
// A real installation for the whole-program tests that need root: made by
// scripts/install-appdir, with a member of its group who is not root.
#include <pwd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Process.h"

namespace talvo::test {

inline constexpr const char* kMember = "talvosms-operator";
inline constexpr const char* kGroup = "firebird";

// Makes the member (a system account of the group, no home, no shell) unless it
// exists; true when it does afterwards, the reason in error otherwise.
inline bool EnsureMember(std::string& error) {
    if (::getpwnam(kMember)) return true;
    const auto r = process::RunCommand({"/usr/sbin/useradd", "--system", "--gid", kGroup, "--no-create-home",
                                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", kMember},
                                       std::chrono::seconds(30));
    error = r.err;
    return ::getpwnam(kMember) != nullptr;
}

// install-appdir into appDir with the build of this tree, a registry file of the
// test's and, when given, a polkit rules file of the test's; its result.
inline process::CommandResult InstallAppDir(const std::string& appDir, const std::string& registry,
                                            const std::string& polkitRules = "") {
    return process::RunCommand(
        {"/bin/sh", "-c",
         "TALVOSMS_REGISTRY=\"$2\" TALVOSMS_POLKIT_RULES=\"$4\" \"$0/scripts/install-appdir\" \"$1\" \"$3\"",
         TALVO_SOURCE_DIR, appDir, registry, TALVO_BUILD_DIR, polkitRules},
        std::chrono::seconds(180));
}

// argv run as the member, with its group.
inline std::vector<std::string> AsMember(std::vector<std::string> argv) {
    std::vector<std::string> out = {"/usr/bin/setpriv", std::string("--reuid=") + kMember,
                                    std::string("--regid=") + kGroup, "--init-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace talvo::test
