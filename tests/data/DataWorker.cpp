// One program's share of the shared database, run as its own process by the
// multi-process test:  data_worker APPDIR ROLE SECONDS REPORT
// Roles: init (create and patch), console, server, modem, watchdog; limits (SECONDS
// is then the number of decrements). The report lists
// what the role stored or removed successfully and how many operations failed; every
// failure is also a line in the role's program log.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "data/FBConnection.h"

using namespace talvo;

namespace {

class WorkerConnection : public FBConnection {
public:
    using FBConnection::FBConnection;
    // Refreshes the state row of one modem port, as the modem driver and the console's
    // view of it do; several programs hit the same row.
    bool TouchModemState(const std::string& port) {
        try {
            return ExecSQL("UPDATE modem_statuses SET last_check_time = 'NOW' WHERE com_port = :p",
                           {{"p", port}}) > 0;
        } catch (const std::exception& e) {
            LogError(std::string("Cannot update ModemStatus: ") + e.what());
            return false;
        }
    }
    bool EnsureModemState(const std::string& port) {
        try {
            ExecSQL("INSERT INTO modem_statuses (com_port) VALUES (:p)", {{"p", port}});
            return true;
        } catch (const std::exception& e) {
            LogError(std::string("Cannot add ModemStatus: ") + e.what());
            return false;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: data_worker APPDIR ROLE SECONDS REPORT\n");
        return 2;
    }
    std::string appDir = argv[1], role = argv[2], reportFile = argv[4];
    double seconds = std::atof(argv[3]);
    ::mkdir((appDir + "/Log").c_str(), 0770);
    SetLogFileName(appDir + "/Log/" + role + ".log");

    std::ofstream report(reportFile, std::ios::trunc);
    WorkerConnection db(appDir);
    if (!db.ConnectToDB()) {
        report << "connect failed\n";
        return 1;
    }
    if (role == "init") {
        report << "ok\n";
        return db.EnsureModemState("COM1") ? 0 : 1;
    }
    // Workers of one run start their rounds together: connecting takes turns on the
    // schema lock, and on a loaded machine the last one would otherwise begin after
    // the first had finished.
    if (const char* barrier = std::getenv("TALVO_WORKER_BARRIER"); barrier && *barrier) {
        const std::string dir = std::string(barrier).substr(0, std::string(barrier).rfind(':'));
        const size_t count = std::stoul(std::string(barrier).substr(std::string(barrier).rfind(':') + 1));
        std::ofstream(dir + "/" + role + ".ready") << "ready\n";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto ready = [&] {
            size_t n = 0;
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().extension() == ".ready") ++n;
            return n >= count;
        };
        while (!ready() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    int failures = 0, n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        ++n;
        if (role == "console") {
            std::string data = "cmd-" + std::to_string(n);
            if (db.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, data)) report << "command " << data << "\n";
            else ++failures;
            if (db.TouchModemState("COM1")) report << "touched\n";
            else ++failures;
        } else if (role == "server") {
            for (const auto& cmd : db.GetCommands(csrRelaygate, csrUnknown)) {
                if (db.SetCommandProcessed(cmd->id)) report << "processed " << cmd->id << "\n";
                else ++failures;
            }
            if (db.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, datetime::Now())) report << "alive\n";
            else ++failures;
            std::string text = "srv-" + std::to_string(n);
            if (db.AddSMSToModemSMSes(n, 1, "COM1", "+4911", "+4922", text, datetime::Now() + 1)) report << "modemsms " << text << "\n";
            else ++failures;
        } else if (role == "modem") {
            if (db.AddWDMessage(wdmtImAlive, wdmsrModemService, wdmsrWatchdog, datetime::Now())) report << "alive\n";
            else ++failures;
            if (db.TouchModemState("COM1")) report << "touched\n";
            else ++failures;
        } else if (role == "watchdog") {
            for (const auto& m : db.GetWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrWatchdog)) {
                if (db.RemoveWDMessage(m->id)) report << "removed " << m->id << "\n";
                else ++failures;
            }
            if (db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now())) report << "asked\n";
            else ++failures;
            if (db.TouchModemState("COM1")) report << "touched\n";
            else ++failures;
        } else if (role == "limits") {
            // Takes one SMS off a user's allowance per round, a fixed number of times.
            if (n > static_cast<int>(seconds)) break;
            if (db.AddLimmits(-1, "limits@example.com")) report << "taken\n";
            else ++failures;
        } else {
            std::fprintf(stderr, "unknown role %s\n", role.c_str());
            return 2;
        }
    }
    report << "failures " << failures << "\n";
    report << "rounds " << n << "\n";
    db.Disconnect();
    return 0;
}
