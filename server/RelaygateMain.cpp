// relaygate: the SMS server service. Without an option it runs in the foreground
// until SIGTERM or SIGINT (SIGUSR1 pauses, SIGUSR2 continues, SIGHUP reads the
// settings again); --install and --uninstall register it with the service manager.
#include "core/Installation.h"
#include "core/ServiceHost.h"
#include "core/StartupChecks.h"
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
        host.SetHelp("The SMS server of TalvoSMS: reads the company mailbox, sends SMS, mails the replies.", {});
        // Files it cannot read would leave it running on defaults, unseen.
        host.StartupProblems = [&appDir] {
            std::vector<std::string> problems = startup::RegistryProblems();
            if (!problems.empty()) return problems;
            if (auto p = startup::UnreadableFile(Installation(appDir).FileName())) problems.push_back(*p);
            const std::string settings = appDir + "settings.xml";
            if (auto p = startup::UnreadableFile(settings)) problems.push_back(*p);
            if (auto p = startup::UncreatableFile(settings)) problems.push_back(*p);
            return problems;
        };
        TSystemUtils::UseInstallation(appDir);
        // The gateway's namespace, built-in endpoint and CA bundle, and the mail
        // transport's trusted CA file and time-out, once for the process.
        const Installation installation(appDir);
        RegisterTalvoRelaygateSoap(installation);
        mail::ApplyMailTransportSettings(installation);
        service.AttachTo(host);
        exitCode = host.Run(argc, argv);
    }
    fb::ShutdownEngine();
    return exitCode;
}
