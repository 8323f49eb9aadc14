// talvo-settings-defaults APPDIR: writes the default settings.xml of an installation
// when it has none. scripts/install-appdir runs it, so that a fresh installation's
// settings belong to root and the installation's group before any program runs
// (a program run by a member of the group could not create the file itself).
#include <exception>
#include <iostream>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Profile.h"

int main(int argc, char** argv) {
    using namespace talvo;
    if (argc != 2) {
        std::cerr << "usage: talvo-settings-defaults APPDIR" << std::endl;
        return 2;
    }
    const std::string appDir = paths::IncludeTrailingPathDelimiter(argv[1]);
    const std::string file = appDir + "settings.xml";
    if (paths::FileExists(file)) return 0;
    try {
        // The sealed defaults use the installation's pass phrase and code page.
        Installation(appDir).Apply();
        auto profile = Newprofile();
        profile->SetDefault();
        profile->SaveProfile(file);
    } catch (const std::exception& e) {
        std::cerr << "talvo-settings-defaults: cannot write " << file << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
