// fake_gateway: the gateway stand-in as a program, for demo installations and
// for tests that run the services as processes.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "FakeGateway.h"
#include "core/Paths.h"

namespace {

// Runs a TFakeGateway as a process of its own: the arguments fill its Options, an optional JSON
// script sets its reactions, and it then serves calls until SIGTERM or SIGINT arrives. Arguments
// take effect in order while they are read, so --make-cert writes its files before later options
// are looked at. The signals are blocked before the gateway is constructed and are then collected
// by sigwait. The exit code is 0 after a normal stop or the help text, 1 when starting or running
// throws, and 2 for a usage error.
const char* cUsage =
    "Usage: fake_gateway [options]\n"
    "  --host ADDR          listen address (default 127.0.0.1)\n"
    "  --port N             port (default: any free port)\n"
    "  --namespace URI      XML namespace of the operations (default: the installation's)\n"
    "  --cert FILE --key FILE   serve HTTPS with this certificate\n"
    "  --make-cert DIR      make a self-signed certificate in DIR (cert.pem, key.pem) and serve HTTPS\n"
    "  --script FILE        JSON script:\n"
    "       {\"login\": \"...\", \"password\": \"...\", \"webservicesEnabled\": true,\n"
    "        \"sendAnswer\": \"1|OK\", \"deliveryAfterSend\": 11, \"deliveries\": {\"7\": [11]},\n"
    "        \"incoming\": [{\"ID\": 900, \"Date\": \"01.02.2024 10:00:00\", \"Sender\": \"...\",\n"
    "                      \"Recipient\": \"...\", \"Count\": 1, \"Body\": \"...\", \"afterSends\": 1}],\n"
    "        \"reactions\": {\"GWT_NewSendSMSCrypt\": [{\"answer\": \"0|Busy|1\"}, {\"fault\": \"...\"},\n"
    "                       {\"httpStatus\": 503}, {\"delayMs\": 2000, \"answer\": \"1|OK\"}]},\n"
    "        \"outageFile\": \"/path\", \"outageDelayMs\": 20000}\n"
    "       (a reaction {\"raw\": \"<soap:Env\", \"rawPadding\": 1000000} answers that body as it is)\n"
    "       (while the outage file exists every call gets a fault, HTTP 500 or a time-out in turn)\n"
    "       (a reaction {\"holdUntilFile\": \"/path\", \"answer\": \"1|OK\"} creates /path.holding on the\n"
    "        call and answers once /path exists, after delayMs or 20 s at most)\n"
    "  --log FILE           append one JSON line per call\n"
    "Prints \"listening <url>\" when ready; stops on SIGTERM or SIGINT.\n";

}  // namespace

int main(int argc, char** argv) {
    talvo::test::TFakeGateway::Options options;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the value of the current option and moves i past it, so that the loop does not
        // read the value as an option. With no argument left it ends the process with code 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "fake_gateway: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") options.host = next();
        else if (a == "--port") options.port = std::stoi(next());
        else if (a == "--namespace") options.nameSpace = next();
        else if (a == "--cert") options.certFile = next();
        else if (a == "--key") options.keyFile = next();
        else if (a == "--make-cert") {
            // With both paths set the gateway serves HTTPS, so --cert and --key are not needed as
            // well.
            const std::string dir = talvo::paths::IncludeTrailingPathDelimiter(next());
            options.certFile = dir + "cert.pem";
            options.keyFile = dir + "key.pem";
            talvo::test::MakeSelfSignedCertificate(options.certFile, options.keyFile);
        } else if (a == "--script") script = next();
        else if (a == "--log") options.logFile = next();
        else if (a == "--help" || a == "-h") {
            std::cout << cUsage;
            return 0;
        } else {
            std::cerr << "fake_gateway: unknown option " << a << "\n" << cUsage;
            return 2;
        }
    }

    // New threads inherit the signal mask of their creator, so blocking before the gateway exists
    // covers its threads too. Otherwise a signal could end the process by its default action,
    // without Stop. One that comes early stays pending until sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        talvo::test::TFakeGateway gateway(options);
        if (!script.empty()) {
            bool ok = false;
            const std::string json = talvo::paths::ReadFile(script, &ok);
            if (!ok) throw std::runtime_error("cannot read " + script);
            gateway.LoadScript(json);
        }
        gateway.Start();
        // Printed after Start, so a parent process may connect once it reads the line. std::endl
        // flushes, which a pipe needs because the program now waits.
        std::cout << "listening " << gateway.Url() << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        gateway.Stop();
    } catch (const std::exception& e) {
        std::cerr << "fake_gateway: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
