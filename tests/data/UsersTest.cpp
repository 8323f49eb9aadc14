// User and limit queries, id lists and the console's user grid.
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "tests/data/InstallationProgram.h"
#include "tests/data/JournalFixture.h"

using namespace talvo;
using namespace talvo::test;

namespace {

class Users : public DataFixture {};

}  // namespace

TEST_F(Users, LookupsIgnoreCase) {
    // The five columns get different values, so a getter that read a neighbouring column would
    // fail below.
    c.ExecSQL("UPDATE USERS SET default_template = 'Short', default_incoming_template = 'In', send_with = 'COM4', "
              "limit_send_to_one_number = 3, sender_id = 'ANNA' WHERE email = 'anna@example.com'");
    for (const char* asked : {"anna@example.com", "ANNA@EXAMPLE.COM", "Anna@Example.Com"}) {
        SCOPED_TRACE(asked);
        // The spelling stored in the table comes back, not the one asked with, so the result can
        // serve as a key where case matters.
        EXPECT_EQ("anna@example.com", c.GetUserIdByEmail(asked));
        EXPECT_EQ(10, c.GetLimmits(asked));
        EXPECT_EQ("ANNA", c.GetUserSenderId(asked));
        EXPECT_EQ("Short", c.GetUserDefaultDeliveryTemplate(asked));
        EXPECT_EQ("In", c.GetUserDefaultIncomingTemplate(asked));
        EXPECT_EQ("COM4", c.GetModemAssociatedWithUser(asked));
        EXPECT_EQ(3, c.GetUserSmsLimitPerNumberPerDay(asked));
    }
    EXPECT_EQ("Bob@Example.com", c.GetUserIdByEmail("bob@example.com"));
    EXPECT_EQ(-1, c.GetLimmits("bob@example.com"));
    // A missing user gives the neutral values without a log line.
    EXPECT_EQ("", c.GetUserIdByEmail("nobody@example.com"));
    // -2 stands for "no limit value", for a missing user as well as for a NULL in limits_left. It
    // must stay apart from 0 (used up) and -1 (unlimited).
    EXPECT_EQ(-2, c.GetLimmits("nobody@example.com"));
    EXPECT_EQ("", c.GetUserSenderId("nobody@example.com"));
    EXPECT_EQ(0, c.GetUserSmsLimitPerNumberPerDay("nobody@example.com"));
    EXPECT_EQ(0.0, c.GetUntilDateLimits("nobody@example.com"));
    c.ExecSQL("UPDATE USERS SET limits_left = NULL WHERE email = 'carl@example.com'");
    EXPECT_EQ(-2, c.GetLimmits("carl@example.com"));
    EXPECT_TRUE(c.errors.empty());

    c.ExecSQL("UPDATE USERS SET period_begin = TIMESTAMP '2024-02-20 08:00:00', period = 10 "
              "WHERE email = 'anna@example.com'");
    // The end is period_begin plus whole days with the time of day kept. 2024 is a leap year, so
    // 20 February plus 10 days is 1 March and not 2 March.
    EXPECT_EQ("01.03.2024 08:00:00", datetime::ToString(c.GetUntilDateLimits("Anna@example.com")));
    EXPECT_EQ(3, c.UsersCount());
}

TEST_F(Users, AddingLimitsIsOneStepAndNeverGoesBelowZero) {
    struct Case {
        const char* before;
        int64_t add;
        int64_t after;
    } cases[] = {
        {"-1", 10, 10},   // unlimited counts as 0
        {"5", -3, 2},
        {"2", -5, 0},     // never below 0, never unlimited
        {"0", -1, 0},
        {"NULL", 4, 4},   // no value counts as 0
        {"7", 0, 7},
    };
    for (const auto& cs : cases) {
        // The value is pasted in as SQL text, which is how the "NULL" case stores a real NULL.
        c.ExecSQL(std::string("UPDATE USERS SET limits_left = ") + cs.before + " WHERE email = 'carl@example.com'");
        EXPECT_TRUE(c.AddLimmits(cs.add, "CARL@example.com")) << cs.before << " " << cs.add;
        // With 2 left, adding -5 gives -3, which is raised to 0. From 0, adding -1 must not store
        // -1 either, as that would turn a user with nothing left into an unlimited one.
        EXPECT_EQ(cs.after, c.GetLimmits("carl@example.com")) << cs.before << " " << cs.add;
    }
    // An unknown user is reported by the return value alone, without an error line.
    EXPECT_FALSE(c.AddLimmits(5, "nobody@example.com"));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Users, PeriodRestoreAfterWholeDays) {
    // Anna's 30 days are just over, Carl is one day short of his 30, and Bob is long past his
    // period but unlimited (-1), so there is nothing to restore for him.
    struct Case {
        const char* email;
        int forPeriod, left, period, daysAgo;
        bool restored;
    } cases[] = {
        {"anna@example.com", 10, 2, 30, 30, true},
        {"carl@example.com", 5, 1, 30, 29, false},
        {"Bob@Example.com", -1, -1, 1, 100, false},
    };
    // The periods begin at 23:30 on purpose. For most of the day Anna's began less than 30 times
    // 24 hours ago, yet 30 calendar days have passed, so a comparison by elapsed hours would miss
    // her.
    for (const auto& cs : cases)
        c.ExecSQL(text::Format("UPDATE USERS SET limits_for_period = %d, limits_left = %d, period = %d, "
                               "period_begin = DATEADD(-%d DAY TO CURRENT_DATE) + TIME '23:30:00' WHERE email = '%s'",
                               cs.forPeriod, cs.left, cs.period, cs.daysAgo, cs.email));
    c.RestoreUsersLimitsForNextPeriod();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.email);
        EXPECT_EQ(cs.restored ? cs.forPeriod : cs.left, c.GetLimmits(cs.email));
        // CURRENT_DATE compares as midnight, so this also proves that a restored period starts at
        // 00:00 today and not at the moment of the restore.
        int64_t beginsToday = c.Scalar("SELECT COUNT(*) FROM USERS WHERE email = :e AND period_begin = CURRENT_DATE",
                                       {{"e", std::string(cs.email)}});
        EXPECT_EQ(cs.restored ? 1 : 0, beginsToday);
    }
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Users, IdListsBothWays) {
    EXPECT_TRUE(c.SaveReceiverIDsForEmail("anna@example.com", {"+4917012345", "0049301234"}));
    EXPECT_TRUE(c.SaveIncomingSenderIDsForEmail("anna@example.com", {"+4955512345"}));
    EXPECT_TRUE(c.SaveReceiverIDsForEmail("carl@example.com", {"17012345", "ab_c"}));
    EXPECT_EQ((std::vector<std::string>{"+4917012345", "0049301234"}), c.GetReceiverIDsByEmail("anna@example.com"));
    EXPECT_EQ((std::vector<std::string>{"+4955512345"}), c.GetIncomingSenderIDsByEmail("anna@example.com"));
    EXPECT_TRUE(c.GetReceiverIDsByEmail("ANNA@example.com").empty());  // the id lists compare exactly

    // A leading "+" and a leading "00" mean the same, and case is ignored. A bare number also
    // finds a longer id that ends in it: "17012345" finds Anna's "+4917012345". It does not work
    // the other way round, so asking for "+4917012345" leaves out Carl's bare "17012345".
    struct Case {
        const char* number;
        std::vector<std::string> receiverOwners;
    } cases[] = {
        {"+4917012345", {"anna@example.com"}},
        {"004917012345", {"anna@example.com"}},
        {"17012345", {"anna@example.com", "carl@example.com"}},
        {"+49301234", {"anna@example.com"}},
        {"AB_C", {"carl@example.com"}},
        {"abxc", {}},  // "_" matches only itself
        {"%", {}},
        {"", {}},
        {"+", {}},
    };
    for (const auto& cs : cases) {
        std::vector<std::string> got = c.GetEmailsByReceiverID(cs.number);
        // Sorted here because the test does not rely on the order in which the owners are
        // returned.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(cs.receiverOwners, got) << cs.number;
    }
    // substr(8) skips "0049555" and the blank, so the number asked for is "12345", the tail of
    // Anna's "+4955512345".
    EXPECT_EQ((std::vector<std::string>{"anna@example.com"}), c.GetEmailsByIncomingSenderID(std::string("0049555 12345").substr(8)));
    EXPECT_EQ((std::vector<std::string>{"anna@example.com"}), c.GetEmailsByIncomingSenderID("+4955512345"));
    EXPECT_TRUE(c.GetEmailsByIncomingSenderID("").empty());

    // Replacing is one step; an empty list removes them all.
    EXPECT_TRUE(c.SaveReceiverIDsForEmail("anna@example.com", {"1"}));
    EXPECT_EQ((std::vector<std::string>{"1"}), c.GetReceiverIDsByEmail("anna@example.com"));
    EXPECT_TRUE(c.SaveReceiverIDsForEmail("anna@example.com", {}));
    EXPECT_TRUE(c.GetReceiverIDsByEmail("anna@example.com").empty());
    // A failing insert leaves the old list in place.
    EXPECT_FALSE(c.SaveReceiverIDsForEmail("carl@example.com", {"2", std::string(60, '9')}));
    EXPECT_EQ((std::vector<std::string>{"17012345", "ab_c"}), c.GetReceiverIDsByEmail("carl@example.com"));
    ASSERT_EQ(1u, c.errors.size());
    // rfind with position 0 tests for a prefix; what follows the colon is left open.
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot SaveReceiverIDsForEmail:", 0));
}

TEST_F(Users, ShortNamesMatchIgnoringCaseButNeverEmpty) {
    EXPECT_EQ((std::vector<std::string>{"anna@example.com"}), c.GetEmailsByShortName("ANNA"));
    EXPECT_EQ((std::vector<std::string>{"anna@example.com"}), c.GetEmailsByShortName("anna"));
    // "%" must be taken literally. As a LIKE pattern "an%" would find Anna.
    EXPECT_TRUE(c.GetEmailsByShortName("an%").empty());
    EXPECT_TRUE(c.GetEmailsByShortName("").empty());  // the users without a short name hold ''
    // SQL pads strings with blanks when it compares them, so ' ' equals ''. A blank name has to be
    // refused as well, or it would find the users without a short name.
    EXPECT_TRUE(c.GetEmailsByShortName(" ").empty());
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Users, GridSnapshotFilterAndEdits) {
    // The apostrophe would break a filter that is pasted unescaped into an expression, and the
    // umlauts need case folding beyond ASCII.
    ASSERT_TRUE(c.AddUser("obrien@example.com", "O'Brien", 3, 7, "", "", "", "", "", 0));
    ASSERT_TRUE(c.AddUser("zoe@example.com", "Ärger Zoë", 3, 7, "", "", "", "", "", 0));
    UsersTable& t = c.GetWhiteList();
    std::vector<std::string> names;
    for (const auto& r : t.Rows()) names.push_back(r.name);
    // Rows are sorted by name, with "Ä" after the ASCII letters rather than next to "A".
    EXPECT_EQ((std::vector<std::string>{"Anna", "Bob", "Carl", "O'Brien", "Ärger Zoë"}), names);
    // A second call must hand out the same table object, not a new one.
    EXPECT_EQ(&t, &c.GetWhiteList());

    struct Case {
        const char* filter;
        std::vector<std::string> emails;
    } cases[] = {
        {"'", {"obrien@example.com"}},
        {"o'b", {"obrien@example.com"}},
        {"EXAMPLE.COM", {"anna@example.com", "Bob@Example.com", "carl@example.com", "obrien@example.com", "zoe@example.com"}},
        {"bob", {"Bob@Example.com"}},
        {"ärger", {"zoe@example.com"}},
        {"nothing", {}},
        {"", {"anna@example.com", "Bob@Example.com", "carl@example.com", "obrien@example.com", "zoe@example.com"}},
    };
    // The filter matches a part of the name or of the e-mail, ignoring case: "o'b" is found in a
    // name, "EXAMPLE.COM" in the addresses. The rows left keep their order by name. The empty
    // filter comes last, so the edits below start with the full list.
    for (const auto& cs : cases) {
        c.FilterUsers(cs.filter);
        std::vector<std::string> got;
        for (const auto& r : c.GetWhiteList().Rows()) got.push_back(r.email);
        EXPECT_EQ(cs.emails, got) << cs.filter;
    }
    EXPECT_TRUE(c.errors.empty());

    // An edit of the grid goes to the database at once, the e-mail change included.
    c.SaveReceiverIDsForEmail("carl@example.com", {"123"});
    // This is a copy, so changing its fields leaves the grid alone until UpdateUser is called.
    // Find gives a null pointer for an unknown address, and the row is there because the filter is
    // empty.
    UserRecord carl = *c.GetWhiteList().Find("carl@example.com");
    EXPECT_EQ(5, carl.limits_left);
    carl.email = "carl.new@example.com";
    carl.limits_left = 9;
    carl.send_with = "";
    carl.default_template = "Long";
    // The first argument is the address the row has now, the record carries the new one. The id
    // list saved under the old address must move along with it.
    ASSERT_TRUE(c.UpdateUser("carl@example.com", carl));
    EXPECT_EQ(9, c.GetLimmits("carl.new@example.com"));
    EXPECT_EQ("Long", c.GetUserDefaultDeliveryTemplate("carl.new@example.com"));
    EXPECT_EQ((std::vector<std::string>{"123"}), c.GetReceiverIDsByEmail("carl.new@example.com"));
    // An empty send_with is stored as NULL, not as ''.
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM USERS WHERE email = 'carl.new@example.com' AND send_with IS NULL"));
    EXPECT_FALSE(c.UpdateUser("nobody@example.com", carl));

    // A user the journal still refers to stays, id lists included.
    Row("carl.new@example.com", "1");
    EXPECT_FALSE(c.DeleteUser("carl.new@example.com"));
    EXPECT_EQ((std::vector<std::string>{"123"}), c.GetReceiverIDsByEmail("carl.new@example.com"));
    c.SaveIncomingSenderIDsForEmail("zoe@example.com", {"5"});
    EXPECT_TRUE(c.DeleteUser("zoe@example.com"));
    // Nothing refers to Zoe in the journal, so she goes, and her id list goes with her.
    EXPECT_TRUE(c.GetIncomingSenderIDsByEmail("zoe@example.com").empty());
    EXPECT_EQ(nullptr, c.GetWhiteList().Find("zoe@example.com"));

    OpenDatasetPtr ds = c.GetUsersForExport();
    ASSERT_NE(nullptr, ds);
    std::vector<std::string> exported;
    for (ds->First(); !ds->Eof(); ds->Next()) exported.push_back(ds->FieldByName("email").AsString());
    c.CloseAndReleaseDataset(ds);
    // The export is sorted by the e-mail's character codes, so "Bob" with its capital comes before
    // "anna", unlike in the grid.
    EXPECT_EQ((std::vector<std::string>{"Bob@Example.com", "anna@example.com", "carl.new@example.com",
                                        "obrien@example.com"}),
              exported);
}

TEST_F(Users, TwoProcessesDecrementOneLimitExactly) {
    // 700 covers both workers: 2 times 250 are taken and 200 must remain. If one process overwrote
    // the other's decrement, more than 200 would be left.
    ASSERT_TRUE(c.AddUser("limits@example.com", "L", 700, 30, "", "", "", "", "", 0));
    // The test's own connection stays closed while the workers run and is opened again for the
    // final count.
    c.Disconnect();
    auto spawn = [&](const std::string& report) {
        // The workers use the installation's own engine folder, as the programs do.
        return SpawnInstallationProgram({TALVO_DATA_WORKER, app.path(), "limits", "250", report});
    };
    // Both are started before either is waited for, so that their decrements can overlap.
    pid_t a = spawn(app / "a.txt"), b = spawn(app / "b.txt");
    for (pid_t p : {a, b}) {
        // WEXITSTATUS has a meaning only after a normal exit, hence WIFEXITED first.
        const int status = Reap(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const char* f : {"a.txt", "b.txt"}) {
        // A report holds one "taken" line per limit taken and a "failures" line. If the file is
        // missing, the loop reads nothing and both checks below fail.
        std::ifstream in(app / f);
        int taken = 0;
        std::string failures;
        for (std::string l; std::getline(in, l);) {
            if (l == "taken") ++taken;
            if (l.rfind("failures ", 0) == 0) failures = l;
        }
        EXPECT_EQ(250, taken) << f;
        EXPECT_EQ("failures 0", failures) << f;
    }
    ASSERT_TRUE(c.ConnectToDB());
    EXPECT_EQ(200, c.GetLimmits("limits@example.com"));
}

TEST_F(Users, LimitsReadAlsoGivesTheStoredKey) {
    c.ExecSQL("UPDATE USERS SET limits_left = NULL WHERE email = 'carl@example.com'");
    struct Case {
        const char* asked;
        int64_t limit;
        const char* key;
    } cases[] = {
        {"ANNA@EXAMPLE.COM", 10, "anna@example.com"},
        {"bob@example.com", -1, "Bob@Example.com"},
        {"carl@example.com", -2, "carl@example.com"},  // a user without a limit value is still a user
        {"nobody@example.com", -2, ""},
    };
    for (const auto& cs : cases) {
        // The key starts with a wrong value to show that the call overwrites it even when no user
        // is found.
        UserId key{"stale"};
        EXPECT_EQ(cs.limit, c.GetLimmits(cs.asked, key)) << cs.asked;
        EXPECT_EQ(cs.key, key.email) << cs.asked;
    }
    EXPECT_TRUE(c.errors.empty());

    c.Disconnect();
    UserId key{"stale"};
    // A failed read gives the same -2 and empty key as a missing user; the error line is what
    // tells them apart.
    EXPECT_EQ(-2, c.GetLimmits("anna@example.com", key));
    EXPECT_EQ("", key.email);
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot get limits for user anna@example.com. ", 0)) << c.errors[0];
}

// The lookups and the period restore run for every request mail: what they read must
// not grow with the user list.
TEST_F(Users, PerRequestUserQueriesReadOnlyTheirOwnRows) {
    // None of these users is due. Where i is a multiple of 10 the period ended long ago but the
    // user is unlimited; the others began at most 28 days ago with a period of 30. A restore that
    // visited the hundred overdue unlimited users would break the bound below.
    c.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 1000) DO BEGIN "
              "INSERT INTO USERS (email, name, limits_for_period, limits_left, period, period_begin) "
              "VALUES ('user' || :i || '@example.com', 'U', IIF(MOD(:i, 10) = 0, -1, 50), 50, 30, "
              "DATEADD(-IIF(MOD(:i, 10) = 0, 400, MOD(:i, 29)) DAY TO CURRENT_DATE)); i = i + 1; END END");
    // A period no calendar can hold must not make a write of the user fail.
    c.ExecSQL("UPDATE USERS SET period = 2147483647, period_begin = TIMESTAMP '2001-01-01 00:00' "
              "WHERE email = 'carl@example.com'");
    // Deals with whatever is due beforehand, so that the counted restore below has nothing to
    // write.
    c.RestoreUsersLimitsForNextPeriod();
    struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"GetUserIdByEmail", [&] { c.GetUserIdByEmail("User500@example.com"); }},
        {"GetLimmits", [&] { c.GetLimmits("User500@example.com"); }},
        {"GetLimmits with the key", [&] { UserId k; c.GetLimmits("User500@example.com", k); }},
        {"GetUserSenderId", [&] { c.GetUserSenderId("User500@example.com"); }},
        {"GetUserSmsLimitPerNumberPerDay", [&] { c.GetUserSmsLimitPerNumberPerDay("User500@example.com"); }},
        {"RestoreUsersLimitsForNextPeriod", [&] { c.RestoreUsersLimitsForNextPeriod(); }},
    };
    // A handful of records (the user's own, and what starting a statement costs),
    // where a scan would read all thousand users.
    for (const auto& cs : cases) EXPECT_LE(RecordsReadBy(cs.run), 10) << cs.name;
    // Carl's period lasts over five million years, so the restores must leave his limits alone
    // without failing on the date.
    EXPECT_EQ(5, c.GetLimmits("carl@example.com"));
    EXPECT_TRUE(c.errors.empty());
}
