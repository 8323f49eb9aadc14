// The database reached through a Firebird server (host/port:path) instead of the
// embedded engine: Debian's server binary, started here on a loopback port with a
// private configuration, lock folder and user database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Installation.h"
#include "core/Text.h"
#include "support/ChildProcess.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

extern char** environ;

using namespace talvo;
using namespace talvo::test;

namespace {

constexpr const char* kServer = "/usr/sbin/firebird";
constexpr const char* kIsql = "/usr/bin/isql-fb";
constexpr const char* kPassword = "Srv-Secret-42";

bool PortOpen(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

std::vector<char*> EnvWith(std::vector<std::string>& storage, const std::string& root) {
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("FIREBIRD=", 0) == 0 || s.rfind("FIREBIRD_LOCK=", 0) == 0) continue;
        storage.push_back(s);
    }
    storage.push_back("FIREBIRD=" + root);
    storage.push_back("FIREBIRD_LOCK=" + root + "/lock");
    std::vector<char*> envp;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    return envp;
}

pid_t RunProgram(const std::vector<std::string>& args, const std::string& root, const std::string& input = "") {
    std::vector<std::string> storage;
    std::vector<char*> envp = EnvWith(storage, root);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FirebirdServer {
public:
    FirebirdServer() {
        std::string root = dir_.path() + "/root";
        std::string error;
        if (!fb::PrepareEngineFolder(root, error)) throw std::runtime_error(error);
        port_ = FreePort();
        WriteAll(root + "/firebird.conf",
                 text::Format("ServerMode = SuperClassic\nRemoteServicePort = %d\nRemoteBindAddress = 127.0.0.1\n"
                              "SecurityDatabase = %s/security3.fdb\n",
                              port_, dir_.path().c_str()));
        // The server's own user database with the account the programs use.
        WriteAll(dir_ / "users.sql",
                 "create database '" + dir_.path() + "/security3.fdb' user 'SYSDBA';\n"
                 "create user SYSDBA password '" + kPassword + "' using plugin Srp;\ncommit;\n");
        if (Wait(RunProgram({kIsql, "-q", "-i", dir_ / "users.sql"}, root)) != 0)
            throw std::runtime_error("cannot create the user database");
        pid_ = RunProgram({kServer}, root);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!PortOpen(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready_ = PortOpen(port_);
    }
    ~FirebirdServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait(pid_);
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string root() const { return dir_.path() + "/root"; }

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

TEST(FirebirdServer, ConnectionThroughServerPatchesAndWorks) {
    if (::access(kServer, X_OK) != 0) GTEST_SKIP() << "firebird3.0-server is not installed";
    FirebirdServer server;
    ASSERT_TRUE(server.ready());
    TempAppDir app;
    std::string dbFile = app / "DB/SMSSERVER.FDB";
    TInstallation inst(app.path());
    inst.Set("Database", "Location", text::Format("127.0.0.1/%d:%s", server.port(), dbFile.c_str()));
    inst.Set("Database", "User", "SYSDBA");
    inst.Set("Database", "Password", kPassword);

    // The database file is made on the server host beforehand (a server is not asked to
    // create files at a path it was given).
    ::mkdir((app / "DB").c_str(), 0770);
    WriteAll(app / "create.sql", "create database '127.0.0.1/" + std::to_string(server.port()) + ":" + dbFile +
                                     "' user 'SYSDBA' password '" + kPassword + "';\n");
    ASSERT_EQ(0, Wait(RunProgram({kIsql, "-q", "-i", app / "create.sql"}, server.root())));

    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB()) << (c.errors.empty() ? "" : c.errors.front());
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    EXPECT_EQ("TCPv4", text::Trim(c.ScalarText("SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS "
                                                "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION")));
    EXPECT_EQ(10, c.Scalar("SELECT COUNT(*) FROM DELIVERED_STATUS"));

    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "via server"));
    TCommandList cmds = c.GetCommands(csrRelaygate, csrUnknown);
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ("via server", cmds[0]->commandData);
    EXPECT_TRUE(c.SetCommandProcessed(cmds[0]->id));
    ASSERT_TRUE(c.AddUser("a@x", "A", 5, 30, "", "", "", "", "", 0));
    std::string real;
    EXPECT_TRUE(c.IsUserExist("A@X", real));

    // A wrong password is refused and logged.
    inst.Set("Database", "Password", "wrong");
    TestConnection refused(app.path());
    EXPECT_FALSE(refused.ConnectToDB());
    ASSERT_EQ(1u, refused.errors.size());
    EXPECT_EQ(0u, refused.errors[0].rfind("Unable to connect to DB. ", 0)) << refused.errors[0];
}
