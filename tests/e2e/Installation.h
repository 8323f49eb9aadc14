#pragma once
// A real installation for the whole-program tests that need root: made by
// scripts/install-appdir, with a member of its group who is not root.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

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

// The owners and modes the installer gives what it makes (for the service account
// named account), the installation's folder first.
struct LayoutEntry {
    const char* name;  // below the installation's folder; "" for the folder itself
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
inline std::vector<LayoutEntry> InstalledLayout(const char* account) {
    const gid_t group = ::getgrnam(kGroup)->gr_gid;
    const uid_t owner = ::getpwnam(account)->pw_uid;
    return {
        {"", 0, 0, 0755},
        {"relaygate", 0, 0, 0755},
        {"installation.ini", 0, group, 0640},
        {"settings.xml", 0, group, 0660},
        {"Templates", 0, group, 02770},
        {"firebird", 0, 0, 0755},
        {"firebird/firebird.conf", 0, 0, 0644},
        {"firebird/firebird.log", owner, group, 0660},
        {"firebird/lock", owner, group, 02770},
        {"DB", owner, group, 02770},
        {"DB/SMSSERVER.FDB.schema.lock", owner, group, 0660},
        {"Log", owner, group, 03770},
        {"run", owner, group, 03770},
    };
}

}  // namespace talvo::test
