// The database reached through a Firebird server (host/port:path) instead of the
// embedded engine: Debian's server binary, started here on a loopback port with a
// private configuration, lock folder and user database.
#include <gtest/gtest.h>

#include "core/Installation.h"
#include "core/Text.h"
#include "support/FirebirdServer.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;


TEST(FirebirdServer, ConnectionThroughServerPatchesAndWorks) {
    if (!FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    FirebirdServer server;
    ASSERT_TRUE(server.ready());
    TempAppDir app;
    std::string dbFile = app / "DB/SMSSERVER.FDB";
    server.UseFor(app.path(), dbFile);

    // The database file is made on the server host beforehand (a server is not asked to
    // create files at a path it was given).
    ASSERT_TRUE(server.CreateDatabase(dbFile));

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
    Installation(app.path()).Set("Database", "Password", "wrong");
    TestConnection refused(app.path());
    EXPECT_FALSE(refused.ConnectToDB());
    ASSERT_EQ(1u, refused.errors.size());
    EXPECT_EQ(0u, refused.errors[0].rfind("Unable to connect to DB. ", 0)) << refused.errors[0];
}
