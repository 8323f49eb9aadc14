// A request mail met by a database that fails in the middle of the read-mail tick:
// the mail and the ones after it stay unread, nothing is blocked or answered in
// its name, and the tick after the reconnect handles it with its reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadRig.h"
#include "server/MailIntake.h"
#include "server/Replies.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {
namespace {

// The SMS handlers of the road over the rig's real database; `before` runs first.
class AcceptanceHandlers : public RecordingHandlers {
public:
    // The acceptance shares the rig and the reply queue with the test, so what a handler stores
    // can be counted through `rig.db`.
    AcceptanceHandlers(RoadRig& rig, Replies& replies) : acceptance_(rig, replies) {}

    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override {
        // An empty std::function throws when called, hence the check. The hook runs once the
        // intake has handed the mail over, so the failure falls inside the tick and not before it.
        if (before) before();
        acceptance_.ProceedMailAsSMS(sender, sms);
    }
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk) override {
        if (before) before();
        acceptance_.ProceedMailAsBulkSMS(sender, bulk);
    }

    std::function<void()> before;

private:
    SmsAcceptance acceptance_;
};

// One request and the state expected after the reconnect; `rows` and `replies` are totals over the
// whole database, not differences.
struct OutageCase {
    const char* name;
    std::string body;
    const char* panelLine;  // what the tick after the reconnect writes
    int64_t rows;           // journal rows then
    int64_t replies;        // queued replies then
};

class DatabaseOutage : public ::testing::TestWithParam<OutageCase> {
protected:
    // The folder name set here comes back in the expected "move Done". If the user cannot be
    // added, the fatal assertion keeps the test body from running.
    void SetUp() override {
        rig.Profile().Get_Server()->Set_SmsFolder("Done");
        ASSERT_TRUE(rig.db.AddUser("anna@example.com", "Anna", 10, 30, "", "", "", "", "", 0));
    }

    // The inbox owns the mail, while the record is shared, so the test can still read its calls
    // when the mail is gone.
    std::shared_ptr<MailRecord> Put(const std::string& body) {
        auto record = std::make_shared<MailRecord>();
        rig.provider->inbox.push_back(std::make_unique<RecordingMail>("Order", body, record));
        return record;
    }
    bool PanelHas(const std::string& text) const {
        for (const std::string& line : rig.PanelTexts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Members are built in this order and destroyed in reverse: the replies need the rig, the
    // handlers need both, and the intake needs the rig and the handlers.
    IntakeLogCapture log;
    RoadRig rig;
    Replies replies{rig};
    AcceptanceHandlers handlers{rig, replies};
    MailIntake intake{rig, handlers};
};

TEST_P(DatabaseOutage, TheMailWaitsForTheTickAfterTheReconnect) {
    const OutageCase& c = GetParam();
    auto first = Put(c.body);
    auto second = Put(c.body);
    handlers.before = [&] { rig.db.Disconnect(); };
    intake.ProcessNewMails();

    // The whole list is compared, so a move or a "read" beside the "unread" fails too.
    EXPECT_EQ(first->calls, std::vector<std::string>{"unread"});
    EXPECT_TRUE(second->calls.empty()) << "the mails after it are left for the next tick";
    EXPECT_FALSE(PanelHas("User is not in white list"));
    EXPECT_FALSE(PanelHas("Message blocked"));
    EXPECT_EQ(intake.StoreFailuresRemembered(), 0u) << "an outage is not the mail's fault";

    // With the hook left in place, the next mail handed over would close the database again.
    handlers.before = nullptr;
    ASSERT_TRUE(rig.db.ConnectToDB());
    // LimitsRead expects one journal row although Put has by then run three times, so the totals
    // cover this copy alone.
    auto again = Put(c.body);
    intake.ProcessNewMails();

    EXPECT_EQ(again->calls, (std::vector<std::string>{"move Done", "read"}));
    EXPECT_TRUE(PanelHas(c.panelLine));
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), c.rows);
    EXPECT_EQ(rig.db.ResponseQueueCount(), c.replies);
}

const std::string kLongGuid(39, 'G');

// The case name becomes part of the test name, where gtest takes only letters, digits and
// underscores, and it must be unique:
// Requests/DatabaseOutage.TheMailWaitsForTheTickAfterTheReconnect/LimitsRead.
INSTANTIATE_TEST_SUITE_P(
    Requests, DatabaseOutage,
    ::testing::Values(
        OutageCase{"LimitsRead", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>",
                   "Message was enqueued", 1, 0},
        OutageCase{"BulkLimitsRead",
                   "<BulkSMS><Recipients><R><P>0791234567</P></R></Recipients><Text>Hi</Text></BulkSMS>",
                   "message(s) was (were) enqueued", 1, 0},
        OutageCase{"WrongDataReply",
                   "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text><Guid>" + kLongGuid + "</Guid></SMS>",
                   "Wrong data. Message blocked", 0, 1}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

TEST(DatabaseConnection, StillAttachedTellsALiveConnectionFromAClosedOne) {
    RoadRig rig;
    EXPECT_TRUE(rig.db.StillAttached());
    rig.db.Disconnect();
    EXPECT_FALSE(rig.db.StillAttached());
    EXPECT_FALSE(rig.db.IsConnected());
}

}  // namespace
}  // namespace talvo::test
