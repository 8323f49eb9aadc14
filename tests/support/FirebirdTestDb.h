#pragma once
// A temporary installation directory with its own database file, for tests against
// the real embedded Firebird engine. All test processes of one user share one engine
// folder (Classic mode, one lock folder), as the programs of one installation do.
#include <unistd.h>

#include <string>

#include "data/fb/Firebird.h"
#include "support/TempDir.h"

namespace talvo::test {

// Fixes this process's engine folder; call before the first attachment.
inline std::string UseTestEngineFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/talvo-test-engine-" +
                         std::to_string(::getuid());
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
