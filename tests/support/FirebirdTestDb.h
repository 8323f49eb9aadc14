#pragma once
// A temporary installation directory with its own database file, for tests against
// the real embedded Firebird engine. All test processes of one user share one engine
// folder (Classic mode, one lock folder), as the programs of one installation do.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "data/fb/Firebird.h"
#include "support/TempDir.h"

namespace talvo::test {

// Fixes this process's engine folder; call before the first attachment. The folder
// is made here, and must be this user's own: the engine layer refuses root a folder
// whose first existing parent everyone may write (a fresh /tmp).
inline std::string UseTestEngineFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/talvo-test-engine-" +
                         std::to_string(::getuid());
    struct stat st {};
    if ((::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || ::lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error("the tests' engine folder " + folder + " is not a folder of this user's");
    return fb::UseEngineFolder(folder);
}

// An installation directory whose database lives in a private temporary folder.
class TempAppDir {
public:
    TempAppDir() { UseTestEngineFolder(); }
    const std::string& path() const { return dir_.path(); }
    std::string DatabaseFile() const { return dir_.path() + "/DB/SMSSERVER.FDB"; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
};

}  // namespace talvo::test
