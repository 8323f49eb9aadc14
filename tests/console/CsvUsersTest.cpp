// Export and import of the users file on a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "console/core/CsvUsers.h"
#include "core/CodePage.h"
#include "tests/console/ConsoleDbFixture.h"

namespace talvo::console {
namespace {

// These tests run the users file's export and import against a real database, checking both the
// result counts and the stored rows. A test puts rows in through seed or db, or writes the file's
// raw bytes itself, runs WriteUsersFile or ReadUsersFile on db, then reads back the file or
// queries through seed. The fixture starts with three users, anna, bob and carl, so the expected
// totals build on 3. In both directions rowsAdded counts the header as a row. The code page is
// shared state: a test that sets WINDOWS-1251 sets WINDOWS-1252 back for the tests after it.
class CsvUsers : public test::ConsoleDbFixture {
protected:
    std::string File() { return app.path() + "/users.csv"; }
    void Write(const std::string& bytes) { std::ofstream(File(), std::ios::binary) << bytes; }
    std::string Read() {
        std::ifstream in(File(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    CsvRunResult Import(const CsvImportOffer& offer = {}) { return ReadUsersFile(db, File(), offer); }
    std::string Header() { return std::string(kUsersCsvHeader) + "\r\n"; }
    std::string Text(const std::string& sql) { return seed.ScalarText(sql); }
};

TEST_F(CsvUsers, ExportWritesEveryUserWithItsLists) {
    // The name holds the separator and send_with holds a blank, so both fields must come out in
    // quotes. AB holds neither and stays bare.
    seed.ExecSQL("UPDATE USERS SET name = 'Smith; John', send_with = 'SMS Service', short_name = 'AB' "
                 "WHERE email = 'anna@example.com'");
    ASSERT_TRUE(db.SaveIncomingSenderIDsForEmail("anna@example.com", {"111", "222"}));
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("bob@example.com", {"4000"}));
    const CsvRunResult r = WriteUsersFile(db, File());
    ASSERT_TRUE(r.success) << r.workingResult;
    // Three users and the header line.
    EXPECT_EQ(r.rowsAdded, 4);
    const std::string file = Read();
    EXPECT_EQ(file.substr(0, Header().size()), Header());
    // The line breaks at both ends pin the whole record, so an extra or missing field fails the
    // test as well as a wrong value.
    EXPECT_NE(file.find("\r\nanna@example.com;\"Smith; John\";3;30;ANNA;AB;;;\"SMS Service\";0;111|222;\r\n"),
              std::string::npos)
        << file;
    // Sender ids come before receiver ids in the last two fields: bob has receivers alone, so the
    // field before 4000 is empty.
    EXPECT_NE(file.find("\r\nbob@example.com;Bob;-1;30;BOB;;;;;0;;4000\r\n"), std::string::npos) << file;
}

// A user whose email is already in the table counts in alreadyExist and makes no second row, so
// importing a file twice is harmless to the count.
TEST_F(CsvUsers, ImportOfTheExportFindsEveryUser) {
    ASSERT_TRUE(WriteUsersFile(db, File()).success);
    const CsvRunResult r = Import();
    ASSERT_TRUE(r.success) << r.workingResult;
    // The header alone: no user was new.
    EXPECT_EQ(r.rowsAdded, 1);
    EXPECT_EQ(r.alreadyExist, 3);
    EXPECT_EQ(db.UsersCount(), 3);
}

// An empty table is a success, not an error, and its file can be imported again. The 1 in
// rowsAdded is the header in both directions.
TEST_F(CsvUsers, NoUsersGivesTheHeaderOnly) {
    seed.ExecSQL("DELETE FROM USERS");
    const CsvRunResult r = WriteUsersFile(db, File());
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.rowsAdded, 1);
    EXPECT_EQ(Read(), Header());
    const CsvRunResult back = Import();
    EXPECT_TRUE(back.success);
    EXPECT_EQ(back.rowsAdded, 1);
    EXPECT_EQ(back.alreadyExist, 0);
}

TEST_F(CsvUsers, NamesRoundTripInTheInstallationsCodePage) {
    codepage::SetCodePage("WINDOWS-1251");
    seed.ExecSQL("UPDATE USERS SET name = 'Иван Петров' WHERE email = 'carl@example.com'");
    // Ids that need quoting inside the list: unquoted, "12 34" would come back as the two ids 12
    // and 34, since a list also splits at blanks.
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("carl@example.com", {"12 34", "5\"6"}));
    // The result is kept and asserted after the code page is set back, because a failing
    // ASSERT_TRUE leaves the test at once.
    const bool written = WriteUsersFile(db, File()).success;
    const std::string file = Read();
    // With carl gone, what the queries below find must have come from the file.
    ASSERT_TRUE(db.DeleteUser("carl@example.com"));
    const CsvRunResult r = Import();
    codepage::SetCodePage("WINDOWS-1252");
    ASSERT_TRUE(written);
    EXPECT_NE(file.find(";\"\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2\";"), std::string::npos) << file;
    ASSERT_TRUE(r.success) << r.workingResult;
    // The header and carl; anna and bob are the two that already exist.
    EXPECT_EQ(r.rowsAdded, 2);
    EXPECT_EQ(r.alreadyExist, 2);
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'carl@example.com'"), "Иван Петров");
    auto ids = db.GetReceiverIDsByEmail("carl@example.com");
    // Sorted because the order in which the ids come back is not part of what is tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"12 34", "5\"6"}));
    EXPECT_EQ(Text("SELECT limits_for_period FROM USERS WHERE email = 'carl@example.com'"), "50");
}

TEST_F(CsvUsers, AFileInAnotherCodePageImportsByTheInstallations) {
    codepage::SetCodePage("WINDOWS-1251");
    // These bytes are not valid UTF-8 (0xC8 opens a two-byte sequence, but 0xE2 cannot continue
    // it), so the text is taken as the code page.
    Write("email;name\r\nivan@example.com;\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2\r\n");
    const CsvRunResult r = Import();
    codepage::SetCodePage("WINDOWS-1252");
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'ivan@example.com'"), "Иван Петров");
}

TEST_F(CsvUsers, OldFilesInWindows1252StillImport) {
    // 0xEB followed by a blank is not valid UTF-8 either, so the default code page decides: 0xEB
    // is ë and 0xFC is ü.
    Write("email;name\r\nzoe@example.com;Zo\xEB M\xFCller\r\n");
    const CsvRunResult r = Import();
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'zoe@example.com'"), "Zoë Müller");
}

// The default code page holds "Zoë Müller" but not "Ольга Смирнова": the code-page
// file older installations read counts the user it could not write whole; the
// UTF-8 file (with its byte-order mark) holds both and reads back.
TEST_F(CsvUsers, AnExportCountsTheUsersTheCodePageCannotHoldOrWritesUtf8) {
    seed.ExecSQL("UPDATE USERS SET name = 'Ольга Смирнова' WHERE email = 'carl@example.com'");
    seed.ExecSQL("UPDATE USERS SET name = 'Zoë Müller' WHERE email = 'bob@example.com'");
    CsvRunResult r = WriteUsersFile(db, File());
    ASSERT_TRUE(r.success) << r.workingResult;
    // Counts users, not characters: the one name loses 13 letters, each written as a question
    // mark.
    EXPECT_EQ(r.lostCharacters, 1);
    EXPECT_NE(Read().find(";\"????? ????????\";"), std::string::npos) << Read();
    EXPECT_NE(Read().find(";\"Zo\xEB M\xFCller\";"), std::string::npos) << Read();
    // The last argument asks for UTF-8. The empty progress and the null stop flag before it leave
    // both features unused.
    r = WriteUsersFile(db, File(), {}, nullptr, true);
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(r.lostCharacters, 0);
    // rfind with position 0 tests the start of the text: the mark must come first, directly
    // followed by the header.
    EXPECT_EQ(Read().rfind(std::string(kUtf8Bom) + kUsersCsvHeader, 0), 0u);
    // Both users are removed so that the names checked below come from the file and not from the
    // updates above.
    seed.ExecSQL("DELETE FROM USERS WHERE email IN ('bob@example.com', 'carl@example.com')");
    ASSERT_TRUE(Import().success);
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'carl@example.com'"), "Ольга Смирнова");
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'bob@example.com'"), "Zoë Müller");
}

// A file saved as UTF-8 without a byte-order mark (as most editors do) is read as
// UTF-8; plain ASCII and code-page files read as before.
TEST_F(CsvUsers, AUtf8FileWithoutAMarkImportsAsUtf8) {
    Write("email;name\r\nzoe@example.com;Zoë Müller\r\nolga@example.com;Ольга Смирнова\r\n");
    const CsvRunResult r = Import();
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'zoe@example.com'"), "Zoë Müller");
    EXPECT_EQ(Text("SELECT name FROM USERS WHERE email = 'olga@example.com'"), "Ольга Смирнова");
}

// A UTF-8 file with a line that is not (one pasted from a code-page file): taken as
// the code page every other name would be mojibake, taken as UTF-8 that line's
// would be lost. Nothing is imported, and the text names the line of the file.
TEST_F(CsvUsers, AUtf8FileWithALineThatIsNotIsRefusedNamingTheLine) {
    const std::string bom = kUtf8Bom;
    const struct Case {
        const char* what;
        std::string bytes;
        int line;
    } cases[] = {
        {"a code-page line after UTF-8 ones",
         "email;name\r\nmaria@example.com;Мария Иванова\r\nzoe@example.com;Zo\xEB M\xFCller\r\n", 3},
        {"a code-page line before UTF-8 ones", "email;name\r\nzoe@example.com;Zo\xEB\r\nmaria@example.com;Мария\r\n", 2},
        {"a file marked UTF-8", bom + "email;name\r\nzoe@example.com;Zo\xEB\r\n", 2},
        {"after a name on two lines", "email;name\nann@example.com;\"Ann\nLee\"\nmaria@example.com;Мария\nzoe@example.com;Zo\xEB\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.bytes);
        const CsvRunResult r = Import();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.workingResult, "Error reading file. The file is UTF-8 except for line " + std::to_string(c.line) +
                                       ", which is not: nothing was imported. Save the whole file as UTF-8 and import "
                                       "it again.");
        // Not even the good rows before the bad line are added, unlike a line with too few fields,
        // which keeps the earlier ones. The check has to precede the first insert.
        EXPECT_EQ(db.UsersCount(), 3);
    }
}

TEST_F(CsvUsers, HeaderIsMatchedIgnoringCase) {
    // Columns are found by their names in the header, so a file may carry just some of them.
    // Without limits_for_period, the 25 under limits becomes limits_left.
    Write("EMAIL;NAME;LIMITS;PERIOD\r\ndora@example.com;Dora;25;7\r\n");
    const CsvRunResult r = Import();
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(r.rowsAdded, 2);
    EXPECT_EQ(Text("SELECT limits_left || '/' || period FROM USERS WHERE email = 'dora@example.com'"), "25/7");
}

TEST_F(CsvUsers, WrongHeaderAddsNothing) {
    // The email column is what is missing here: "mail" is not accepted for it, and the import ends
    // before any row is added.
    Write("mail;name\r\ndora@example.com;Dora\r\n");
    const CsvRunResult r = Import();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.workingResult, "Wrong file format.");
    EXPECT_EQ(db.UsersCount(), 3);
}

TEST_F(CsvUsers, MissingFileIsAReadError) {
    const CsvRunResult r = ReadUsersFile(db, app.path() + "/none.csv", {});
    EXPECT_FALSE(r.success);
    // Just the start of the text is compared; the reason that follows it is left open.
    EXPECT_EQ(r.workingResult.rfind("Error reading file. ", 0), 0u) << r.workingResult;
}

// A line with too few fields stops the import; the text says where and what the
// lines before it added. Blank lines, the last ones too, are no users.
TEST_F(CsvUsers, ShortLineStopsAfterTheEarlierRowsAndBlankLinesAreSkipped) {
    struct Case {
        const char* bad;
        const char* end;
        bool success;
    } cases[] = {{"", "", true}, {" \t", "\r\n\r\n", true}, {"Eve", "", false}, {"Eve", "\r\n", false}};
    // The bad line stands between Ok2 and Ok3. "Eve" has one field, while the header puts email
    // second, at index 1, which is the index the error names.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.bad + "\"");
        // The cases share one database: rows left by the case before would count as already
        // existing and upset the totals.
        seed.ExecSQL("DELETE FROM USERS WHERE email LIKE 'ok%'");
        Write(std::string("name;email\r\nOk1;ok1@example.com\r\nOk2;ok2@example.com\r\n") + c.bad +
              "\r\nOk3;ok3@example.com\r\n" + c.end);
        const CsvRunResult r = Import();
        EXPECT_EQ(r.success, c.success) << r.workingResult;
        if (c.success) {
            // The header and three users; the blank lines add nothing to the count.
            EXPECT_EQ(r.rowsAdded, 4);
            EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM USERS WHERE email LIKE 'ok%'"), 3);
        } else {
            EXPECT_EQ(r.workingResult, "Users import error: [EListError] List index out of bounds (1) (line 4; 2 "
                                       "user(s) added before it)");
            EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM USERS WHERE email LIKE 'ok%'"), 2);
        }
    }
}

// The error names the line of the file, which a name on two lines puts after the
// record's number.
TEST_F(CsvUsers, AnImportErrorNamesTheLineOfTheFile) {
    Write("name;email\r\n\"Ann\r\nLee\";ann@example.com\r\nEve\r\n");
    const CsvRunResult r = Import();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.workingResult, "Users import error: [EListError] List index out of bounds (1) (line 4; 1 "
                               "user(s) added before it)");
}

// -1 SMS is "unlimited"; other negative counts and periods are no values.
TEST_F(CsvUsers, NegativeLimitsAndPeriodsAreNotStored) {
    // n2 fails on its limit, n3 on its period and n4 on its limit per phone. Each is left out as a
    // whole row, and the import still succeeds: rowsAdded is the header, n1 and n5.
    Write("email;limits;period;limit_per_phone\r\nn1@example.com;-1;0;0\r\nn2@example.com;-5;30;0\r\n"
          "n3@example.com;5;-30;0\r\nn4@example.com;5;30;-2\r\nn5@example.com;5;30;2\r\n");
    const CsvRunResult r = Import();
    ASSERT_TRUE(r.success) << r.workingResult;
    EXPECT_EQ(r.rowsAdded, 3);
    EXPECT_EQ(r.invalid, 3);
    // LIST joins the rows in the order they reach it, so the sorting is done in the inner query.
    EXPECT_EQ(Text("SELECT LIST(email, ',') FROM (SELECT email FROM USERS WHERE email STARTING 'n' ORDER BY email)"),
              "n1@example.com,n5@example.com");
}

TEST_F(CsvUsers, ImportRules) {
    // The twelve fields follow the export's order. The id list of u1 is quoted and mixes a blank
    // with a bar, both of which separate ids.
    Write(Header() + "u1@example.com;;-1;0;;;Short;In;COM7;0;\"111 222|333\";\r\n" +
          // limits_for_period absent: "limits" counts; an unknown template and modem are dropped
          "u2@example.com;Two;5;x;;;Nope;in;com3;abc;;\r\n" +
          "not an address;Bad;1;1;;;;;;;;\r\n" +
          ";Empty;1;1;;;;;;;;\r\n" +
          "U3@Example.com;Three;0;30;;;;;sms service;2;;\r\n");
    CsvImportOffer offer;
    // The names a user may refer to. "IN" against the file's "In" and "in" shows that matching
    // ignores case. "SMS Service" is not offered here, yet u3's "sms service" is kept.
    offer.templates = {"Short"};
    offer.incomingTemplates = {"IN"};
    offer.modems = {"COM7"};
    const CsvRunResult r = Import(offer);
    ASSERT_TRUE(r.success) << r.workingResult;
    // The header, u1, u2 and U3. The text that is no address and the empty email are the two
    // skipped, which count neither as errors nor as a reason to stop.
    EXPECT_EQ(r.rowsAdded, 4);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(r.errors, 0);
    // The incoming template is stored as the file spells it, "In", not as the offer does.
    EXPECT_EQ(Text("SELECT limits_left || ';' || period || ';' || default_template || ';' || "
                   "default_incoming_template || ';' || send_with FROM USERS WHERE email = 'u1@example.com'"),
              "-1;0;Short;In;COM7");
    auto ids = db.GetIncomingSenderIDsByEmail("u1@example.com");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"111", "222", "333"}));
    // In SQL a NULL makes the whole joined text NULL, hence COALESCE on the fields that may be
    // dropped. The unreadable numbers "x" and "abc" are stored as 0, and the row is still added.
    EXPECT_EQ(Text("SELECT limits_left || ';' || period || ';' || COALESCE(default_template, 'NULL') || ';' || "
                   "default_incoming_template || ';' || COALESCE(send_with, '') || ';' || limit_send_to_one_number "
                   "FROM USERS WHERE email = 'u2@example.com'"),
              "5;0;NULL;in;;0");
    // The email keeps the capitals of the file.
    EXPECT_EQ(Text("SELECT send_with || ';' || limit_send_to_one_number FROM USERS WHERE email = 'U3@Example.com'"),
              "sms service;2");
    EXPECT_EQ(db.UsersCount(), 6);
}

TEST_F(CsvUsers, AnExplicitZeroFallsBackToLimits) {
    // A zero in limits_for_period gives way to limits, but -1 does not: -1 and 7 give -1, 0 and 7
    // give 7, 0 and 0 give 0.
    Write("email;limits_for_period;limits\r\na1@example.com;-1;7\r\na2@example.com;0;7\r\na3@example.com;0;0\r\n");
    ASSERT_TRUE(Import().success);
    // anna comes with the fixture and also starts with "a", so she is left out of the list.
    EXPECT_EQ(Text("SELECT LIST(limits_for_period, ',') FROM (SELECT limits_for_period FROM USERS WHERE email "
                   "STARTING 'a' AND email <> 'anna@example.com' ORDER BY email)"),
              "-1,7,0");
}

TEST_F(CsvUsers, ProgressReachesTheEnd) {
    std::string file = Header();
    for (int i = 0; i < 250; ++i) file += "p" + std::to_string(i) + "@example.com;P;10;30;;;;;;0;;\r\n";
    Write(file);
    int calls = 0, lastDone = 0, lastTotal = 0;
    const CsvRunResult r = ReadUsersFile(db, File(), {}, [&](int done, int total) {
        ++calls;
        // The count may repeat but must not go back.
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.rowsAdded, 251);
    // Without any call, lastDone and lastTotal would both still be 0 and the comparison below
    // would pass for nothing.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(lastDone, lastTotal);
}

TEST_F(CsvUsers, JobWithoutADatabaseFails) {
    CsvJob job;
    job.filePath = File();
    job.saveMode = true;
    // The opener returns a null connection. The job must report that as a failed result with a
    // text, without using the pointer.
    const CsvRunResult r = RunCsvJob(job, [](const std::string&) { return std::unique_ptr<FBConnection>(); });
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.workingResult.empty());
}

// The connection of the export cut off by the server half-way (the engine's
// "connection shutdown"): no user loses its id lists. The export connects again and
// goes on; a database that cannot be reached again fails the export, and a stopped
// export, too, leaves the file it would replace as it was.
class CutOffConnection : public ConsoleConnection {
public:
    using ConsoleConnection::ConsoleConnection;
    // While set, each attempt to connect fails without reaching the server. It starts false so
    // that the test's own first connection succeeds.
    bool refuse = false;
    bool ConnectToDB() override { return !refuse && ConsoleConnection::ConnectToDB(); }
};

TEST_F(CsvUsers, AnExportThatLosesItsConnectionLosesNoIds) {
    // Forty users u00 to u39, each with one receiver id made of 41 and its unpadded number, such
    // as 417 for u07. An id that is lost or lands on another user therefore shows.
    seed.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 40) DO BEGIN "
                 "INSERT INTO USERS (email, limits_for_period, limits_left, period, limit_send_to_one_number) "
                 "VALUES ('u' || LPAD(:i, 2, '0') || '@example.com', 5, 5, 30, 0); "
                 "INSERT INTO user_receiver_id (user_email, receiver_id) "
                 "VALUES ('u' || LPAD(:i, 2, '0') || '@example.com', '41' || :i); i = i + 1; END END");
    struct Case {
        const char* name;
        bool reconnects;
        bool stop;
    } cases[] = {{"connects again", true, false}, {"database gone", false, false}, {"stopped", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier content is what a failed or stopped export must leave in place.
        Write("the file before\r\n");
        CutOffConnection exporter(app.path());
        ASSERT_TRUE(exporter.ConnectToDB());
        std::atomic<bool> stop{false};
        auto cutOff = [&](int done, int) {
            // The cut comes at user count 10, with part of the export done and the rest still to
            // read. It depends on the progress reporting exactly 10.
            if (done != 10) return;
            // Both flags are set before the cut, so the export already finds them when it notices
            // the lost connection.
            exporter.refuse = !c.reconnects;
            stop = c.stop;
            // Deleting a row of MON$ATTACHMENTS makes Firebird close that connection. The
            // condition spares seed itself and the engine's own attachments, but the fixture's db
            // is cut as well as the exporter.
            seed.ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                         "AND MON$SYSTEM_FLAG = 0");
        };
        const CsvRunResult r = WriteUsersFile(exporter, File(), cutOff, &stop);
        if (!c.reconnects || c.stop) {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(Read(), "the file before\r\n");
            // A stop is reported apart from a failure: success is false in both, and stopped tells
            // them apart.
            EXPECT_EQ(r.stopped, c.stop);
            if (!c.stop) {
                EXPECT_EQ(r.workingResult, "Cannot read the users from the database.");
            }
        } else {
            ASSERT_TRUE(r.success) << r.workingResult;
            // The header, the fixture's three users and the forty added here: the reconnect
            // neither skips nor repeats a user.
            EXPECT_EQ(r.rowsAdded, 44);
            EXPECT_EQ(r.errors, 0);
            const std::string file = Read();
            for (int i = 0; i < 40; ++i) {
                char line[64];
                // Each user is looked up with its own id. An export that went on without the id
                // lists would have the right number of rows and still fail here.
                std::snprintf(line, sizeof line, "\r\nu%02d@example.com;;5;30;;;;;;0;;41%d\r\n", i, i);
                EXPECT_NE(file.find(line), std::string::npos) << line;
            }
        }
        // The next case makes its cut through seed, so seed has to be connected before the loop
        // goes on.
        ASSERT_TRUE(seed.StillAttached() || seed.ConnectToDB());
    }
}

}  // namespace
}  // namespace talvo::console
