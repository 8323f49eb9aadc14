// Connecting creates the database and brings its schema up to date.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Text.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Blank lines are skipped, so a trailing newline in the golden file makes no difference. A file
// that cannot be opened gives an empty list, and the comparison then reports each actual line as
// unexpected instead of passing.
std::vector<std::string> ReadGolden() {
    std::ifstream in(TALVO_SCHEMA_GOLDEN);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Columns added to an existing table go to its end, so a database patched in steps
// is compared without column positions.
std::vector<std::string> WithoutPositions(std::vector<std::string> lines) {
    // Works on its own copy of the list. Lines that do not start with "COLUMN " pass through
    // unchanged.
    for (auto& l : lines)
        if (l.rfind("COLUMN ", 0) == 0) {
            // "COLUMN " is 7 characters long, so the search finds the space behind the word that
            // follows it. The erase takes that space and the next two characters, so "COLUMN T 07
            // X" becomes "COLUMN T X". This relies on positions being exactly two characters wide;
            // a line without that space would make erase throw.
            size_t a = l.find(' ', 7);
            l.erase(a, 3);
        }
    // Cutting the positions out changes how lines compare, so the order has to be made anew before
    // set_difference can walk the two lists.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// With positions, both lists are used in the order they arrive, so the dump and the golden file
// must already be sorted alike. Without positions both go through WithoutPositions, which sorts
// them.
void CompareWithGolden(std::vector<std::string> actual, bool withPositions = true) {
    // Setting the variable, to whatever value, rewrites the golden file from this dump before it
    // is read back, so that run compares the dump with itself. The comparison without positions
    // never writes, because a database patched in steps has its columns in another order than a
    // new one.
    if (withPositions && std::getenv("TALVO_UPDATE_GOLDEN")) {
        std::ofstream out(TALVO_SCHEMA_GOLDEN, std::ios::trunc);
        for (const auto& l : actual) out << l << "\n";
    }
    std::vector<std::string> golden = ReadGolden();
    if (!withPositions) {
        golden = WithoutPositions(golden);
        actual = WithoutPositions(actual);
    }
    // Each direction of the difference is collected separately. Duplicates count: a line that is
    // twice in the golden file and once in the dump is reported missing once. ADD_FAILURE does not
    // stop the test, so one run lists all differences.
    std::vector<std::string> missing, extra;
    std::set_difference(golden.begin(), golden.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), golden.begin(), golden.end(), std::back_inserter(extra));
    for (const auto& m : missing) ADD_FAILURE() << "missing: " << m;
    for (const auto& x : extra) ADD_FAILURE() << "unexpected: " << x;
}

// Date values count days, so the difference times 86400 gives seconds: 1.5 days become 129600.
// Rounding down yields whole seconds that can be compared with the generator value.
int64_t SecondsSince2012() {
    return static_cast<int64_t>(std::floor((datetime::Now() - datetime::EncodeDate(2012, 1, 1)) * 86400.0));
}

}  // namespace

TEST(SchemaConnect, NewDatabaseGetsTheWholeCatalogueAndASecondConnectChangesNothing) {
    TempAppDir app;
    {
        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(c.errors.empty()) << c.errors.front();
        CompareWithGolden(DumpCatalogue(c));
    }
    struct stat sb;
    ASSERT_EQ(0, ::stat(app.DatabaseFile().c_str(), &sb));
    // The mask 0007 picks the read, write and execute bits of users outside owner and group. Mode
    // 0660 gives 0 and passes, while 0664 gives 4 and fails.
    EXPECT_EQ(0u, sb.st_mode & 0007) << "the database file must not be world-accessible";

    TestConnection again(app.path());
    ASSERT_TRUE(again.ConnectToDB());
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
    // Compared with positions again, so a second connect that dropped a column and added it back
    // at the end of its table would fail here.
    CompareWithGolden(DumpCatalogue(again));
}

TEST(SchemaConnect, AlreadyOpenConnectionDoesNotPatchAgain) {
    TempAppDir app;
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    // The dropped column serves as a marker: if the second ConnectToDB patched the schema, the
    // column would be back and the count would be 1.
    c.ExecSQL("ALTER TABLE history DROP send_date");
    ASSERT_TRUE(c.ConnectToDB());
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'HISTORY' "
                          "AND RDB$FIELD_NAME = 'SEND_DATE'"));
}

TEST(SchemaConnect, MissingLaterObjectsAreAddedExactly) {
    TempAppDir app;
    {
        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        // The block takes away objects of different kinds: columns, a foreign key, rows and a
        // table. It ends before the next connect, because a connection that is still open would
        // not patch again.
        c.ExecSQL("ALTER TABLE history DROP send_date");
        c.ExecSQL("ALTER TABLE modem_statuses DROP network_status");
        c.ExecSQL("ALTER TABLE user_incoming_senderid DROP CONSTRAINT fk_user_incoming_senderid");
        c.ExecSQL("DELETE FROM DELIVERED_STATUS WHERE id IN (9, 101)");
        c.ExecSQL("DROP TABLE database_identity");
    }
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    EXPECT_TRUE(c.errors.empty()) << c.errors.front();
    // send_date and network_status come back at the end of their tables, so their positions can
    // differ from those of a new database.
    CompareWithGolden(DumpCatalogue(c), false);
}

// A database is known by one identity for its life, given at its first connect
// (also to a database of an earlier version); another database has its own.
TEST(SchemaConnect, ADatabaseKeepsOneIdentityAndAnotherHasItsOwn) {
    TempAppDir app, other;
    std::string first;
    {
        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        // Kept outside the block so that it outlives this connection and can be compared with what
        // a later one reads from the same file.
        first = c.DatabaseIdentity();
        EXPECT_EQ(first.size(), 32u);
    }
    TestConnection again(app.path());
    ASSERT_TRUE(again.ConnectToDB());
    EXPECT_EQ(again.DatabaseIdentity(), first);
    TestConnection elsewhere(other.path());
    ASSERT_TRUE(elsewhere.ConnectToDB());
    EXPECT_FALSE(elsewhere.DatabaseIdentity().empty());
    EXPECT_NE(elsewhere.DatabaseIdentity(), first);
    EXPECT_TRUE(again.errors.empty() && elsewhere.errors.empty());
}

TEST(SchemaConnect, DeliveryStatusesHoldingSomeRowsGetOnlyTheMissingOnes) {
    TempAppDir app;
    {
        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        c.ExecSQL("DELETE FROM DELIVERED_STATUS WHERE id IN (9, 101)");
        // The changed titles show whether existing rows are left alone. Filling the whole table
        // anew would either collide with ids 8 and 55 or put their standard titles back.
        c.ExecSQL("UPDATE DELIVERED_STATUS SET title = 'kept' WHERE id IN (8, 55)");
    }
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    fb::Dataset ds = c.QuerySQL("SELECT id, title FROM DELIVERED_STATUS WHERE id IN (8, 9, 55, 101) ORDER BY id");
    std::vector<std::string> rows;
    for (ds.First(); !ds.Eof(); ds.Next()) rows.push_back(ds.FieldByName("id").AsString() + " " + ds.FieldByName("title").AsString());
    EXPECT_EQ((std::vector<std::string>{"8 kept", "9 SMS lifetime expired in queue", "55 kept",
                                        "101 Modem error. Trying to resend"}),
              rows);
}

TEST(SchemaConnect, WatchdogConnectionLeavesOutTheSchedulingColumns) {
    TempAppDir app;
    TestWatchdogConnection wd(app.path());
    ASSERT_TRUE(wd.ConnectToDB());
    EXPECT_TRUE(wd.errors.empty()) << wd.errors.front();
    // Looks the column up in the system table. Firebird stores unquoted names in upper case, so
    // the field must be passed in upper case too.
    auto has = [&](const char* field) {
        return wd.Scalar("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'HISTORY' "
                         "AND RDB$FIELD_NAME = :f", {{"f", std::string(field)}}) > 0;
    };
    EXPECT_FALSE(has("SEND_DATE"));
    EXPECT_FALSE(has("SCHEDULED_SMS_STATE"));
    EXPECT_FALSE(has("STATUS_EXPIRED_EMAIL_SENT"));
    // Without a column that must exist, the three checks above would also pass if the table were
    // missing altogether.
    EXPECT_TRUE(has("INCOMING_ID"));
    EXPECT_TRUE(wd.AddWDMessage(wdmtImAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    wd.Disconnect();

    // The server connects to the database that the watchdog created and has to add the columns
    // left out there. They land at the end of HISTORY, hence the comparison without positions.
    TestConnection server(app.path());
    ASSERT_TRUE(server.ConnectToDB());
    EXPECT_TRUE(server.errors.empty()) << server.errors.front();
    CompareWithGolden(DumpCatalogue(server), false);
}

TEST(SchemaHistoryGenerator, EmptyJournalIsSeededWithSecondsSince2012AndNeverLowered) {
    TempAppDir app;
    TestConnection c(app.path());
    // Read before the connect, while the upper bound is read after it, so the seed must lie
    // between the two however long the connect takes.
    int64_t before = SecondsSince2012();
    ASSERT_TRUE(c.ConnectToDB());
    // GEN_ID with a step of 0 reads the generator without advancing it.
    int64_t seeded = c.Scalar("SELECT GEN_ID(gen_history_id, 0) FROM RDB$DATABASE");
    EXPECT_GE(seeded, before);
    EXPECT_LE(seeded, SecondsSince2012());

    // A clock set back does not lower the generator of an empty journal.
    datetime::SetClock([] { return std::chrono::system_clock::now() - std::chrono::hours(24 * 400); });
    // The connection must be closed first, since ConnectToDB on an open one does not go through
    // the schema again.
    c.Disconnect();
    ASSERT_TRUE(c.ConnectToDB());
    datetime::SetClock({});
    // Seeding from the clock set back 400 days would have given a value about 34,560,000 lower.
    EXPECT_EQ(seeded, c.Scalar("SELECT GEN_ID(gen_history_id, 0) FROM RDB$DATABASE"));

    // A journal with rows keeps its generator whatever the time.
    c.ExecSQL("INSERT INTO USERS (email, name) VALUES ('a@x', 'A')");
    // The user is inserted first because the foreign key on user_id refuses a journal row without
    // one. No id is given, so the row takes the next generator value, which is seeded + 1.
    c.ExecSQL("INSERT INTO HISTORY (user_id, receipient) VALUES ('a@x', '1')");
    int64_t id = c.Scalar("SELECT MAX(id) FROM HISTORY");
    EXPECT_EQ(seeded + 1, id);
    // 5 lies far below both the row's id and the seconds since 2012, so a reseed from either would
    // show.
    c.ExecSQL("SET GENERATOR gen_history_id TO 5");
    datetime::SetClock([] { return std::chrono::system_clock::now() + std::chrono::hours(24); });
    c.Disconnect();
    ASSERT_TRUE(c.ConnectToDB());
    datetime::SetClock({});
    EXPECT_EQ(5, c.Scalar("SELECT GEN_ID(gen_history_id, 0) FROM RDB$DATABASE"));
}

namespace {
// Stands for a journal whose row count could not be read: nullopt means unknown, which is
// different from a count of zero.
class UncountableJournal : public TestConnection {
public:
    using TestConnection::TestConnection;

protected:
    std::optional<int64_t> HistoryRowCount() override { return std::nullopt; }
};
}  // namespace

TEST(SchemaHistoryGenerator, FailedCountDoesNotReseed) {
    TempAppDir app;
    {
        TestConnection c(app.path());
        ASSERT_TRUE(c.ConnectToDB());
        // The journal is empty here, so taking the failed count for zero rows would replace 7 with
        // the seconds since 2012.
        c.ExecSQL("SET GENERATOR gen_history_id TO 7");
    }
    UncountableJournal c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    EXPECT_EQ(7, c.Scalar("SELECT GEN_ID(gen_history_id, 0) FROM RDB$DATABASE"));
}

TEST(SchemaTables, InsertWithoutIdTakesTheGeneratorStartingAtOne) {
    TempAppDir app;
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    struct Case {
        const char* table;
        const char* insert;
    } cases[] = {
        {"messages", "INSERT INTO messages (text) VALUES ('t')"},
        {"response_queue", "INSERT INTO response_queue (to_field) VALUES ('t')"},
        {"modem_smses", "INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, sms_type) VALUES ('COM1', '1', '2', 3)"},
        {"modem_statuses", "INSERT INTO modem_statuses (com_port) VALUES ('COM1')"},
        {"watchdog_messages", "INSERT INTO watchdog_messages (message_type, sender_id, receiver_id) VALUES (1, 1, 2)"},
        {"commands", "INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (1, 1, 2)"},
    };
    // Each insert runs twice without an id, so the rows must be numbered 1 and 2. SCOPED_TRACE
    // adds the table name to a failure, which would otherwise look the same for all cases.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.table);
        c.ExecSQL(cs.insert);
        c.ExecSQL(std::string(cs.insert) + "");
        fb::Dataset ds = c.QuerySQL(std::string("SELECT id FROM ") + cs.table + " ORDER BY id");
        // Fatal on purpose, as the lines below step to a second row.
        ASSERT_EQ(2u, ds.RecordCount());
        EXPECT_EQ(1, ds.FieldByName("id").AsInteger());
        ds.Next();
        EXPECT_EQ(2, ds.FieldByName("id").AsInteger());
    }
    c.ExecSQL("INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference) VALUES (1, 1, 5)");
    EXPECT_EQ(1, c.Scalar("SELECT id FROM sent_sms_statuses"));
    // Defaults that the queries rely on.
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM messages WHERE show_in_panel = TRUE AND date_time IS NOT NULL"));
    // The inserts in the loop name neither of these columns, so both rows match only through the
    // defaults.
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM commands WHERE is_processed = FALSE AND command_time IS NOT NULL"));
}

TEST(SchemaTables, EmailChangeCascadesAndReferencedUserCannotBeDeleted) {
    TempAppDir app;
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    ASSERT_TRUE(c.AddUser("Anna@Example.com", "Anna", 10, 30, "", "", "", "", "", 0));
    c.ExecSQL("INSERT INTO HISTORY (user_id, receipient) VALUES ('Anna@Example.com', '49170')");
    c.ExecSQL("INSERT INTO user_receiver_id (user_email, receiver_id) VALUES ('Anna@Example.com', '111')");
    c.ExecSQL("INSERT INTO user_incoming_senderid (user_email, sender_id) VALUES ('Anna@Example.com', '222')");
    // Only USERS is updated. The counts of 1 below therefore show that the database itself carried
    // the new key into the three referencing tables.
    c.ExecSQL("UPDATE USERS SET email = 'anna.new@example.com' WHERE email = 'Anna@Example.com'");
    for (const char* q : {"SELECT COUNT(*) FROM HISTORY WHERE user_id = 'anna.new@example.com'",
                          "SELECT COUNT(*) FROM user_receiver_id WHERE user_email = 'anna.new@example.com'",
                          "SELECT COUNT(*) FROM user_incoming_senderid WHERE user_email = 'anna.new@example.com'"})
        EXPECT_EQ(1, c.Scalar(q)) << q;
    // Updates cascade but deletes do not: the three rows still refer to this user, so the delete
    // is refused.
    EXPECT_THROW(c.ExecSQL("DELETE FROM USERS WHERE email = 'anna.new@example.com'"), fb::EDatabaseError);
    // A journal row of an unknown user is refused by the key (the id is an empty text).
    EXPECT_THROW(c.ExecSQL("INSERT INTO HISTORY (user_id, receipient) VALUES ('', '1')"), fb::EDatabaseError);
}

TEST(SchemaProcedures, DeliveryProceduresSetStatusAndListGatewaySms) {
    TempAppDir app;
    TestConnection c(app.path());
    ASSERT_TRUE(c.ConnectToDB());
    ASSERT_TRUE(c.AddUser("a@x", "A", -1, 30, "", "", "", "", "", 0));
    // The delivered and incoming values go into the SQL text as they are, which lets a caller pass
    // NULL as well as a number. Ids are given explicitly so that the expected list can name them.
    auto add = [&](int id, int sent, const char* delivered, const char* incoming) {
        c.ExecSQL(text::Format("INSERT INTO HISTORY (id, user_id, is_sent, delivered_id, incoming_id) VALUES "
                               "(%d, 'a@x', %d, %s, %s)", id, sent, delivered, incoming));
    };
    add(5, 1, "10", "NULL");
    add(7, 1, "10", "NULL");
    add(12, 1, "10", "NULL");
    add(13, 0, "10", "NULL");   // not sent yet
    add(14, 1, "11", "NULL");   // final status
    add(15, 1, "10", "99");     // incoming
    add(16, 1, "10", "NULL");   // went through a modem
    c.ExecSQL("INSERT INTO modem_smses (history_id, com_port, sender_phone, receiver_phone, sms_type) "
              "VALUES (16, 'COM1', '1', '2', 4)");
    // Only 5, 7 and 12 are sent, have status 10, have no incoming id and have no row in
    // modem_smses. Rows 13 to 16 each break exactly one of these conditions.
    fb::Dataset ids = c.QuerySQL("SELECT id FROM GET_SMS_FOR_DELIVERY('10') ORDER BY id");
    std::vector<int> got;
    for (ids.First(); !ids.Eof(); ids.Next()) got.push_back(ids.FieldByName("id").AsInteger());
    EXPECT_EQ((std::vector<int>{5, 7, 12}), got);

    // The procedure is run through a SELECT and changes the row as a side effect. An unknown id is
    // answered with a status text, not with an exception.
    EXPECT_EQ("OK", c.ScalarText("SELECT STATUS FROM SET_SMS_DELIVERY_STATUS(7, 11)"));
    EXPECT_EQ(11, c.Scalar("SELECT delivered_id FROM HISTORY WHERE id = 7"));
    EXPECT_EQ("NOT FOUND", c.ScalarText("SELECT STATUS FROM SET_SMS_DELIVERY_STATUS(999, 11)"));
}

TEST(SchemaConnect, ApplicationPathWithOrWithoutTrailingSlashNamesTheSameFile) {
    TempAppDir app;
    TestConnection a(app.path());
    TestConnection b(app.path() + "/");
    // Neither connection is opened: the name is worked out from the path alone, and the extra
    // slash must not appear doubled in it.
    EXPECT_EQ(a.Get_DB_Name(), b.Get_DB_Name());
    EXPECT_EQ(app.path() + "/DB/SMSSERVER.FDB", a.Get_DB_Name());
}

TEST(SchemaConnect, LocationFromInstallationSettings) {
    TempAppDir app;
    Installation inst(app.path());
    // Stored before the connection is constructed, so the location is in place whenever the
    // connection reads it.
    inst.Set("Database", "Location", app / "elsewhere/OTHER.FDB");
    TestConnection c(app.path());
    EXPECT_EQ(app / "elsewhere/OTHER.FDB", c.Get_DB_Name());
    ASSERT_TRUE(c.ConnectToDB());
    struct stat sb;
    EXPECT_EQ(0, ::stat((app / "elsewhere/OTHER.FDB").c_str(), &sb));
}

TEST(SchemaConnect, UnreachableDatabaseLogsAndStaysUsable) {
    TempAppDir app;
    Installation inst(app.path());
    // Firebird reads this as host/port:path. Port 1 on the local machine normally has no listener,
    // so the attempt is refused without needing a network.
    inst.Set("Database", "Location", "127.0.0.1/1:/nowhere/x.fdb");
    TestConnection c(app.path());
    EXPECT_FALSE(c.ConnectToDB());
    ASSERT_EQ(1u, c.errors.size());
    // rfind with start 0 can match only at the beginning, so a result of 0 means the message
    // starts with this text. What follows it is left open.
    EXPECT_EQ(0u, c.errors[0].rfind("Unable to connect to DB. ", 0)) << c.errors[0];
    EXPECT_FALSE(c.IsConnected());
    // Operations on a connection that is not open fail and log; nothing is raised.
    EXPECT_FALSE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "x"));
    // One message comes from the failed connect and one from AddCommand.
    EXPECT_EQ(2u, c.errors.size());
    EXPECT_EQ(0, c.GetWholeHistoryCount());
}
