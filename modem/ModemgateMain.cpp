// modemgate: the modem driver service. Without an option it runs in the foreground
// until SIGTERM or SIGINT; --install and --uninstall register it with the service
// manager.
#include "core/Installation.h"
#include "core/ServiceHost.h"
#include "core/StartupChecks.h"
#include "core/SystemUtils.h"
#include "data/fb/Firebird.h"
#include "modem/TalvoModemgate.h"

int main(int argc, char** argv) {
    using namespace talvo;
    // Before any thread exists, so that every thread leaves the control signals to the host.
    ServiceHost::BlockControlSignals();
    int exitCode = 0;
    {
        EventLoop loop;
        modem::TTalvoModemgate service(loop);
        ServiceHost host({TSystemUtils::cTalvoModemgateName, modem::TTalvoModemgate::cDisplayName, "", stOnDemand,
                          true},
                         loop);
        const std::string appDir = modem::TTalvoModemgate::FindApplicationPath();
        host.SetAppDir(appDir);
        host.SetHelp("The modem driver of TalvoSMS: sends and receives SMS through the GSM modems of the settings. "
                     "The serial devices COM1, COM2, ... are found in installation.ini [Modem] DeviceFolder "
                     "(default /dev).",
                     {});
        host.StartupProblems = [&appDir] {
            std::vector<std::string> problems = startup::RegistryProblems();
            if (!problems.empty()) return problems;
            if (auto p = startup::UnreadableFile(Installation(appDir).FileName())) problems.push_back(*p);
            if (auto p = startup::UnreadableFile(appDir + "settings.xml")) problems.push_back(*p);
            return problems;
        };
        TSystemUtils::UseInstallation(appDir);
        service.SetDeviceFolder(Installation(appDir).ModemDeviceFolder());
        service.SetApplicationPath(appDir);
        service.AttachTo(host);
        exitCode = host.Run(argc, argv);
    }
    fb::ShutdownEngine();
    return exitCode;
}
