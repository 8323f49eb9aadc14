// Where the writes of the data layer go: into the write unit open on their thread,
// whatever the operation; on their own inside an OwnCommits scope (the named way
// out) or with no unit open; and a write that bypasses an open unit is reported.
#include "tests/data/JournalFixture.h"

#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

class WriteUnit : public DataFixture {
protected:
    int64_t Count(const std::string& table) { return c.Scalar("SELECT COUNT(*) FROM " + table); }
    int64_t State(int id) {
        return c.Scalar("SELECT scheduled_sms_state FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}});
    }
};

}  // namespace

// Every write of the layer joins the unit: rolled back, none of them is left; the
// same writes without a unit commit each on its own.
TEST_F(WriteUnit, EveryWriteJoinsTheUnitOpenOnItsThread) {
    const int sms = Row("anna@example.com", "+491", "send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP), "
                                                    "client_sms_guid = 'G1', is_sent = 0");
    auto writes = [&] {
        c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (1, 1, 2)");
        EXPECT_TRUE(c.ChangeScheduledSmsState("anna@example.com", "G1", 1));
        EXPECT_TRUE(c.PutToResponseQueue("Hi", "anna@example.com", "S", "", "TalvoSMSOK", false, DbNow() + 1));
        EXPECT_TRUE(c.RememberHandledMail("k1"));
        EXPECT_TRUE(c.SaveIncomingSMS({"anna@example.com"}, 7, DbNow(), "x", "+499", "+491", 1));
    };
    c.BeginWriteUnit();
    writes();
    // Another thread's write is not the unit's.
    std::thread([&] { c.RemoveMessage(0); }).join();
    c.RollbackWriteUnit();
    EXPECT_EQ(Count("commands"), 0);
    EXPECT_EQ(State(sms), 0);
    EXPECT_EQ(Count("response_queue"), 0);
    EXPECT_EQ(Count("handled_mails"), 0);
    EXPECT_EQ(Count("HISTORY WHERE incoming_id = 7"), 0);

    writes();
    EXPECT_EQ(Count("commands"), 1);
    EXPECT_EQ(State(sms), 1);
    EXPECT_EQ(Count("response_queue"), 1);
    EXPECT_EQ(Count("handled_mails"), 1);
    EXPECT_EQ(Count("HISTORY WHERE incoming_id = 7"), 1);
    EXPECT_TRUE(c.errors.empty()) << ::testing::PrintToString(c.errors);
}

// The way out: inside an OwnCommits scope the thread's unit is set aside, so what is
// written there commits on its own (or in a unit of its own) and the unit, back as it
// was after the scope, neither sees nor undoes it. The watchdog's answer and the
// panel lines, and the automatic journal's mail, go that way whatever is open.
TEST_F(WriteUnit, OwnCommitsSetsTheUnitAsideUntilItEnds) {
    c.BeginWriteUnit();
    c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (1, 1, 2)");
    {
        TDBRootConnection::OwnCommits own(c);
        EXPECT_FALSE(c.WriteUnitOpen());
        c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (2, 1, 2)");
        c.BeginWriteUnit();
        c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (3, 1, 2)");
        EXPECT_TRUE(c.CommitWriteUnit());
        c.BeginWriteUnit();
        c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (4, 1, 2)");
        // Left open: rolled back when the scope ends.
    }
    EXPECT_TRUE(c.WriteUnitOpen());
    EXPECT_TRUE(c.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, DbNow()));
    c.SendMessageToAdminPanel("a line", 1);
    EXPECT_TRUE(c.FlushPanelMessages());
    EXPECT_TRUE(c.PutAutoJournalToResponseQueue("<p>journal</p>", "anna@example.com", "Re: Journal request",
                                                "TalvoSMSOK", DbNow() + 1, "anna@example.com", {{"G1", 0}}));
    c.RollbackWriteUnit();

    EXPECT_EQ(c.ScalarText("SELECT LIST(t) FROM (SELECT command_type AS t FROM commands ORDER BY 1)"), "2,3");
    EXPECT_EQ(Count("watchdog_messages"), 1);
    EXPECT_EQ(Count("MESSAGES"), 1);
    EXPECT_EQ(Count("response_queue"), 1);
    EXPECT_TRUE(c.errors.empty()) << ::testing::PrintToString(c.errors);
}

// A write in a transaction of its own while a unit is open on the thread bypasses
// the unit: a programming error, logged, and a debug build stops there.
TEST_F(WriteUnit, AWriteBesideTheOpenUnitIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    c.BeginWriteUnit();
    auto bypass = [&] {
        auto tx = c.PrepareQuery();
        c.DB().Execute(*tx, "INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (1, 1, 2)");
        tx->Commit();
    };
    EXPECT_DEBUG_DEATH(bypass(), "");
    c.RollbackWriteUnit();
#ifdef NDEBUG
    // Run here rather than in a child that dies: logged, and the write went its way.
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].rfind("A write outside the write unit open on its thread", 0), 0u) << c.errors[0];
#endif

    // Without an open unit, or set aside, the same write is in order.
    c.errors.clear();
    bypass();
    c.BeginWriteUnit();
    {
        TDBRootConnection::OwnCommits own(c);
        bypass();
    }
    c.RollbackWriteUnit();
    EXPECT_TRUE(c.errors.empty()) << ::testing::PrintToString(c.errors);
}

// Each thread has a unit of its own: one begun on a second thread while the first
// thread's is open holds that thread's writes, and its rollback leaves none of
// them; the first thread's unit is neither taken nor hindered.
TEST_F(WriteUnit, EachThreadHasAUnitOfItsOwn) {
    auto insert = [&](int type) {
        c.ExecSQL("INSERT INTO commands (command_type, sender_id, receiver_id) VALUES (:t, 1, 2)",
                  {{"t", int64_t{type}}});
    };
    c.BeginWriteUnit();
    insert(1);
    std::thread([&] {
        EXPECT_FALSE(c.WriteUnitOpen());
        c.BeginWriteUnit();
        EXPECT_TRUE(c.WriteUnitOpen());
        insert(2);
        insert(3);
        c.RollbackWriteUnit();
        EXPECT_FALSE(c.WriteUnitOpen());
        c.BeginWriteUnit();
        insert(4);
        EXPECT_TRUE(c.CommitWriteUnit());
    }).join();
    EXPECT_TRUE(c.WriteUnitOpen());
    EXPECT_TRUE(c.CommitWriteUnit());
    EXPECT_EQ(c.ScalarText("SELECT LIST(t) FROM (SELECT command_type AS t FROM commands ORDER BY 1)"), "1,4");
    EXPECT_TRUE(c.errors.empty()) << ::testing::PrintToString(c.errors);
}
