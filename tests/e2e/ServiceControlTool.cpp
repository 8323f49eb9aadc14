// The built-in service manager's start, stop and state of one service of an
// installation, as a root command runs them:
//   service-control APPDIR start|stop|status SERVICE
// Exit status 0 when the manager accepted the request (status: always), 1 when not,
// 2 for wrong arguments.
#include <iostream>
#include <string>

#include "core/SystemUtils.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: service-control APPDIR start|stop|status SERVICE\n";
        return 2;
    }
    const std::string verb = argv[2], name = argv[3];
    talvo::TSystemUtils::UseInstallation(std::string(argv[1]) + "/");
    if (verb == "start") return talvo::TSystemUtils::StartService(name) ? 0 : 1;
    if (verb == "stop") return talvo::TSystemUtils::StopService(name) ? 0 : 1;
    if (verb == "status") {
        std::cout << name << ": " << static_cast<int>(talvo::TSystemUtils::GetServiceState(name)) << "\n";
        return 0;
    }
    std::cerr << "service-control: unknown verb " << verb << "\n";
    return 2;
}
