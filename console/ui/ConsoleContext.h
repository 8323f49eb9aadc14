#pragma once
// What the console window runs on: the installation, its profile, the service
// manager and the database connection. The program fills it from the installation;
// tests give a fake service manager and a temporary installation.
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "console/core/ConsoleConnection.h"
#include "console/core/MailConnectionCheck.h"
#include "console/core/ServiceMonitor.h"
#include "core/Profile.h"

namespace talvo::console {

struct ConsoleContext {
    std::function<std::string()> applicationPath = [] { return std::string(); };
    std::shared_ptr<IXMLProfileType> profile;
    ServiceControl* services = nullptr;
    std::function<std::unique_ptr<ConsoleConnection>(const std::string& appPath)> makeConnection =
        [](const std::string& appPath) { return std::make_unique<ConsoleConnection>(appPath); };
    MailProviderFactory mailProviders = MakeMailProvider;
    SteadyClock clock;                   // the restart timer's clock; default steady_clock
    std::string programPath;             // the console's own file (autostart entry)
    bool quietBoxes = false;             // tests: message boxes are recorded, not shown
    // Whether the desktop has a notification area to keep the console in.
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
};

}  // namespace talvo::console
