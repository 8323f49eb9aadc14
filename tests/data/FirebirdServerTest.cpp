// The database reached through a Firebird server (host/port:path) instead of the
// embedded engine: Debian's server binary, started here on a loopback port with a
// private configuration, lock folder and user database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "core/Installation.h"
#include "core/Text.h"
#include "support/ChildProcess.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

constexpr const char* kServer = "/usr/sbin/firebird";
constexpr const char* kIsql = "/usr/bin/isql-fb";
constexpr const char* kPassword = "Srv-Secret-42";

// The program with the server's engine folder and lock folder in its environment.
std::vector<std::string> WithEngine(const std::string& root, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock"});
    return argv;
}

// Runs a program to its end; its exit code, or -1 when it did not exit.
int RunToEnd(const std::string& root, const std::vector<std::string>& argv) {
    const int status = Reap(SpawnChild(WithEngine(root, argv)));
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
        if (RunToEnd(root, {kIsql, "-q", "-i", dir_ / "users.sql"}) != 0)
            throw std::runtime_error("cannot create the user database");
        server_ = std::make_unique<TChildProcess>(WithEngine(root, {kServer}), false);
        ready_ = WaitForPort(port_, 15000, server_.get());
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string root() const { return dir_.path() + "/root"; }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<TChildProcess> server_;
    bool ready_ = false;
};

}  // namespace

TEST(FirebirdServer, ConnectionThroughServerPatchesAndWorks) {
    if (::access(kServer, X_OK) != 0) GTEST_SKIP() << "firebird3.0-server is not installed";
    FirebirdServer server;
    ASSERT_TRUE(server.ready());
    TempAppDir app;
    std::string dbFile = app / "DB/SMSSERVER.FDB";
    Installation inst(app.path());
    inst.Set("Database", "Location", text::Format("127.0.0.1/%d:%s", server.port(), dbFile.c_str()));
    inst.Set("Database", "User", "SYSDBA");
    inst.Set("Database", "Password", kPassword);

    // The database file is made on the server host beforehand (a server is not asked to
    // create files at a path it was given).
    ::mkdir((app / "DB").c_str(), 0770);
    WriteAll(app / "create.sql", "create database '127.0.0.1/" + std::to_string(server.port()) + ":" + dbFile +
                                     "' user 'SYSDBA' password '" + kPassword + "';\n");
    ASSERT_EQ(0, RunToEnd(server.root(), {kIsql, "-q", "-i", app / "create.sql"}));

    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB()) << (c.errors.empty() ? "" : c.errors.front());
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    EXPECT_EQ("TCPv4", text::Trim(c.ScalarText("SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS "
                                                "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION")));
    EXPECT_EQ(10, c.Scalar("SELECT COUNT(*) FROM DELIVERED_STATUS"));

    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "via server"));
    CommandList cmds = c.GetCommands(csrRelaygate, csrUnknown);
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
