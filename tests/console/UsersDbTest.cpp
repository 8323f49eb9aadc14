// The console's user writes on a real database: add with id lists, edit (limits,
// period, e-mail with its lists), remove, and adding limits while the server charges
// the same user from another connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/DateTime.h"
#include "tests/console/ConsoleDbFixture.h"

namespace talvo::console {
namespace {

using Ids = std::vector<std::string>;

// Works with two connections: db is the object under test, while seed prepares rows and reads the
// results back from outside. The base fixture supplies three users: anna with 3 SMS left, bob
// unlimited and carl with 50.
class UsersDb : public test::ConsoleDbFixture {
protected:
    // The id lists are compared after sorting, so the tests do not depend on the order in which
    // the database returns the rows.
    Ids Sorted(Ids v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Reads the stored remainder past the code under test; -1 stands for an unlimited user.
    int64_t Left(const std::string& email) {
        return seed.Scalar("SELECT limits_left FROM USERS WHERE email = :e", {{"e", email}});
    }
    // Adds up the rows of both id tables, so a result of 0 proves that neither holds anything for
    // the address.
    int64_t IdRows(const std::string& email) {
        return seed.Scalar("SELECT COUNT(*) FROM user_receiver_id WHERE user_email = :e", {{"e", email}}) +
               seed.Scalar("SELECT COUNT(*) FROM user_incoming_senderid WHERE user_email = :e", {{"e", email}});
    }
    // Leaves name, texts and id lists at their defaults. An edit made with it therefore also
    // clears them, which the NULL check in EditAppliesTheLimitRules uses.
    UserEdit EditOf(const std::string& email, int32_t limits, int32_t days) {
        UserEdit e;
        e.email = email;
        e.limits = limits;
        e.days = days;
        return e;
    }
};

TEST_F(UsersDb, AddStoresTheUserWithItsLists) {
    NewUser u;
    u.email = "dora@example.com";
    u.name = "Dora Ørsted";
    u.limits = 20;
    u.days = 7;
    u.limit_per_phone = 5;
    u.incomingSenderIDs = {"+41791111111", "+41792222222"};
    u.receiverIDs = {"4000"};
    ASSERT_EQ(db.addUserWithIds(u), UserWriteResult::Done);
    EXPECT_EQ(Sorted(db.GetIncomingSenderIDsByEmail(u.email)), (Ids{"+41791111111", "+41792222222"}));
    EXPECT_EQ(db.GetReceiverIDsByEmail(u.email), Ids{"4000"});
    EXPECT_EQ(Left(u.email), 20);
    EXPECT_EQ(db.GetUserSmsLimitPerNumberPerDay(u.email), 5);
    EXPECT_EQ(seed.ScalarText("SELECT name FROM USERS WHERE email = 'dora@example.com'"), "Dora Ørsted");
}

TEST_F(UsersDb, AddOfAnExistingEmailIsRefusedAndKeepsItsLists) {
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("anna@example.com", {"1111"}));
    // The second spelling differs just in case and must still be recognised as the same user.
    for (const char* email : {"anna@example.com", "ANNA@Example.com"}) {
        NewUser u;
        u.email = email;
        u.receiverIDs = {"9999"};
        EXPECT_EQ(db.addUserWithIds(u), UserWriteResult::Exists) << email;
    }
    // The id 9999 of the refused user must not turn up, whether added to the old list or in place
    // of it.
    EXPECT_EQ(db.GetReceiverIDsByEmail("anna@example.com"), Ids{"1111"});
    EXPECT_EQ(db.UsersCount(), 3);
}

TEST_F(UsersDb, AddThatFailsStoresNoLists) {
    NewUser u;
    // The address has 212 characters. This is a failed insert, which is reported differently from
    // an address that exists.
    u.email = std::string(200, 'x') + "@example.com";  // longer than the column
    u.receiverIDs = {"1"};
    EXPECT_EQ(db.addUserWithIds(u), UserWriteResult::Failed);
    // Counts the whole table, so an id stored under a shortened address would be noticed as well.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM user_receiver_id"), 0);
}

TEST_F(UsersDb, EditAppliesTheLimitRules) {
    // anna: 3 of 3 per 30 days; bob: unlimited; carl: 50.
    seed.ExecSQL("UPDATE USERS SET period_begin = TIMESTAMP '2024-01-01 00:00:00' WHERE email <> ''");
    const TDateTime now = datetime::EncodeDate(2025, 6, 1);

    // Unlimited to limited: a full allowance.
    ASSERT_EQ(db.editUser("bob@example.com", EditOf("bob@example.com", 100, 30), now), UserWriteResult::Done);
    EXPECT_EQ(Left("bob@example.com"), 100);
    EXPECT_EQ(seed.Scalar("SELECT limits_for_period FROM USERS WHERE email = 'bob@example.com'"), 100);

    // The server charged carl after the dialog read the row: that stays.
    seed.ExecSQL("UPDATE USERS SET limits_left = 45 WHERE email = 'carl@example.com'");
    UserEdit carl = EditOf("carl@example.com", 50, 30);
    carl.name = "Carl";
    // The edit carries the limit of 50 and a new name. Writing 50 back as the remainder would give
    // carl the five charged SMS again.
    ASSERT_EQ(db.editUser("carl@example.com", carl, now), UserWriteResult::Done);
    EXPECT_EQ(Left("carl@example.com"), 45);
    EXPECT_EQ(seed.ScalarText("SELECT CAST(period_begin AS DATE) FROM USERS WHERE email = 'carl@example.com'"),
              "01.01.2024");

    // A new period starts now.
    ASSERT_EQ(db.editUser("anna@example.com", EditOf("anna@example.com", 3, 7), now), UserWriteResult::Done);
    EXPECT_EQ(seed.Scalar("SELECT period FROM USERS WHERE email = 'anna@example.com'"), 7);
    EXPECT_EQ(seed.ScalarText("SELECT CAST(period_begin AS DATE) FROM USERS WHERE email = 'anna@example.com'"),
              "01.06.2025");

    // Limited to unlimited.
    ASSERT_EQ(db.editUser("anna@example.com", EditOf("anna@example.com", -1, 0), now), UserWriteResult::Done);
    EXPECT_EQ(Left("anna@example.com"), -1);

    // Empty texts are stored as NULL.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM USERS WHERE email = 'anna@example.com' AND name IS NULL AND "
                          "sender_id IS NULL AND send_with IS NULL"),
              1);
}

TEST_F(UsersDb, EditMovesTheListsWithANewEmail) {
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("anna@example.com", {"1111", "2222"}));
    ASSERT_TRUE(db.SaveIncomingSenderIDsForEmail("anna@example.com", {"+4179"}));
    SentToday("anna@example.com", 2);
    // Address and lists change in one edit: 1111 stays, 2222 goes, 3333 is new, all under the new
    // address.
    UserEdit e = EditOf("anna.new@example.com", 3, 30);
    e.receiverIDs = {"1111", "3333"};
    e.incomingSenderIDs = {"+4179"};
    ASSERT_EQ(db.editUser("anna@example.com", e, datetime::Now()), UserWriteResult::Done);
    EXPECT_EQ(IdRows("anna@example.com"), 0);
    EXPECT_EQ(Sorted(db.GetReceiverIDsByEmail("anna.new@example.com")), (Ids{"1111", "3333"}));
    EXPECT_EQ(db.GetIncomingSenderIDsByEmail("anna.new@example.com"), Ids{"+4179"});
    // The journal follows the user.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM HISTORY WHERE user_id = 'anna.new@example.com'"), 2);
    // A later user with the old address inherits nothing.
    NewUser old;
    // The id rows are tied to a user by the address alone, so rows left behind would belong to
    // whoever gets that address next.
    old.email = "anna@example.com";
    ASSERT_EQ(db.addUserWithIds(old), UserWriteResult::Done);
    EXPECT_EQ(IdRows("anna@example.com"), 0);
}

TEST_F(UsersDb, EditKeepsTheStoredEmailWhenOnlyTheCaseDiffers) {
    // The new address matches the user's own apart from case, so the edit is neither refused nor
    // treated as a move.
    ASSERT_EQ(db.editUser("anna@example.com", EditOf("ANNA@example.com", 3, 30), datetime::Now()),
              UserWriteResult::Done);
    EXPECT_EQ(db.GetUserIdByEmail("anna@example.com"), "anna@example.com");
}

TEST_F(UsersDb, EditToAnotherUsersEmailIsRefused) {
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("anna@example.com", {"1111"}));
    EXPECT_EQ(db.editUser("anna@example.com", EditOf("BOB@example.com", 3, 30), datetime::Now()),
              UserWriteResult::Exists);
    EXPECT_EQ(db.GetReceiverIDsByEmail("anna@example.com"), Ids{"1111"});
    EXPECT_EQ(db.editUser("nobody@example.com", EditOf("nobody@example.com", 3, 30), datetime::Now()),
              UserWriteResult::Missing);
}

TEST_F(UsersDb, RemoveTakesTheListsAlong) {
    ASSERT_TRUE(db.SaveReceiverIDsForEmail("carl@example.com", {"1"}));
    ASSERT_TRUE(db.SaveIncomingSenderIDsForEmail("carl@example.com", {"2"}));
    EXPECT_TRUE(db.DeleteUser("carl@example.com"));
    EXPECT_EQ(IdRows("carl@example.com"), 0);
    // One of the three seeded users is gone.
    EXPECT_EQ(db.UsersCount(), 2);
}

TEST_F(UsersDb, AddLimitsCountsOnlyForLimitedUsers) {
    EXPECT_EQ(db.addLimitsToUser("ANNA@example.com", 10), UserWriteResult::Done);
    EXPECT_EQ(Left("anna@example.com"), 13);
    // Adding 10 to the stored -1 would give 9 and turn an unlimited user into a limited one, so
    // the row is left alone.
    EXPECT_EQ(db.addLimitsToUser("bob@example.com", 10), UserWriteResult::Unlimited);
    EXPECT_EQ(Left("bob@example.com"), -1);
    EXPECT_EQ(db.addLimitsToUser("nobody@example.com", 10), UserWriteResult::Missing);
}

TEST_F(UsersDb, AddLimitsWaitsForTheServersChargeAndKeepsIt) {
    // The server's charge holds the row in an open transaction on its own connection.
    auto tx = seed.PrepareQuery(fb::TxKind::ReadCommittedWait);
    seed.DB().Execute(*tx, "UPDATE USERS SET limits_left = limits_left - 1 WHERE email = 'carl@example.com'");
    // The call blocks on the locked row, so it needs a thread of its own. The explicit launch
    // policy matters: a deferred call would not start until get().
    auto added = std::async(std::launch::async, [this] { return db.addLimitsToUser("carl@example.com", 10); });
    // Still running after 300 ms means that it waits for the row instead of failing or overwriting
    // the open charge.
    EXPECT_EQ(added.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The commit has to come before get(), otherwise the test would wait for a call that waits for
    // this transaction.
    tx->Commit();
    EXPECT_EQ(added.get(), UserWriteResult::Done);
    // 50 less the one charged plus the 10 added is 59. A sum based on the value before the charge
    // would give 60.
    EXPECT_EQ(Left("carl@example.com"), 59);
}

TEST_F(UsersDb, AddLimitsAndChargesAtOnceLoseNothing) {
    // Being a constant expression, it can be used in the thread's lambda without being captured.
    constexpr int kRounds = 40;
    std::thread server([this] {
        for (int i = 0; i < kRounds; ++i) seed.AddLimmits(-1, "carl@example.com");
    });
    int done = 0;
    // Each successful call counts as one, so done reaches 40 if none was turned away by a conflict
    // with the other connection.
    for (int i = 0; i < kRounds; ++i) done += db.addLimitsToUser("carl@example.com", 1) == UserWriteResult::Done;
    server.join();
    EXPECT_EQ(done, kRounds);
    // Forty charges and forty additions of one cancel out, so a lost update on either side would
    // leave something other than 50.
    EXPECT_EQ(Left("carl@example.com"), 50);
}

}  // namespace
}  // namespace talvo::console
