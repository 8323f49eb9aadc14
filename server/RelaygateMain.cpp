// relaygate: the SMS server service. Without an option it runs in the foreground
// until SIGTERM or SIGINT (SIGUSR1 pauses, SIGUSR2 continues); --install and
// --uninstall register it with the service manager.
#include "core/Installation.h"
#include "core/ServiceHost.h"
#include "core/SystemUtils.h"
#include "data/fb/Firebird.h"
#include "mail/net/Socket.h"
#include "gateway/TalvoRelaygate.h"
#include "server/TalvoService.h"

int main(int argc, char** argv) {
    using namespace talvo;
    // Before any thread exists, so that every thread leaves the control signals to the host.
    ServiceHost::BlockControlSignals();
    int exitCode = 0;
    {
        EventLoop loop;
        tTalvoService service(loop);
        ServiceHost host({TSystemUtils::cTalvoRelaygateName, tTalvoService::cDisplayName, "", stOnDemand, true},
                         loop);
        const std::string appDir = tTalvoService::FindApplicationPath();
        host.SetAppDir(appDir);
        TSystemUtils::UseInstallation(appDir);
        // The gateway's namespace, built-in endpoint and CA bundle, and the mail
        // transport's trusted CA file and time-out, once for the process.
        const TInstallation installation(appDir);
        RegisterTalvoRelaygateSoap(installation);
        mail::ApplyMailTransportSettings(installation);
        service.AttachTo(host);
        exitCode = host.Run(argc, argv);
    }
    fb::ShutdownEngine();
    return exitCode;
}
