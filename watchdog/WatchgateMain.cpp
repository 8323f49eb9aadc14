// watchgate: the watchdog service. Without an option it runs in the foreground
// until SIGTERM or SIGINT; --install and --uninstall register it with the service
// manager. It cannot be paused.
#include <cstdlib>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ServiceHost.h"
#include "core/StartupChecks.h"
#include "core/SystemUtils.h"
#include "data/fb/Firebird.h"
#include "watchdog/DADADaz.h"

int main(int argc, char** argv) {
    using namespace talvo;
    using watchdog::TDADADaz;
    // Before any thread exists, so that every thread leaves the control signals to the host.
    ServiceHost::BlockControlSignals();
    int exitCode = 0;
    {
        // The watchdog works for the installation it lies in.
        const std::string appDir = paths::ExtractFilePath(paths::ExecutablePath());
        EventLoop loop;
        TDADADaz service(loop, appDir);
        ServiceHost host({TSystemUtils::cTalvoWDServiceName, TDADADaz::cDisplayName, "", stAutomatic, false}, loop);
        host.SetAppDir(appDir);
        host.SetHelp("The watchdog of TalvoSMS: starts, restarts and kills relaygate and modemgate.", {});
        // Files it cannot read would leave it running on defaults, unseen.
        host.StartupProblems = [&appDir] {
            std::vector<std::string> problems;
            if (auto p = startup::UnreadableFile(Installation(appDir).FileName())) problems.push_back(*p);
            if (auto p = startup::UnreadableFile(appDir + TDADADaz::cSettingsFileName)) problems.push_back(*p);
            return problems;
        };
        TSystemUtils::UseInstallation(appDir);
        Installation(appDir).Apply();
        service.AttachTo(host);
        exitCode = host.Run(argc, argv);
    }
    // A check left behind inside the engine (a daemon holds its locks) would keep the
    // engine's shutdown, and the exit, waiting.
    if (TDADADaz::ChecksInFlight() > 0) std::_Exit(exitCode);
    fb::ShutdownEngine();
    return exitCode;
}
