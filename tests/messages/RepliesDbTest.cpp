// The thread and scheduled-SMS replies rendered from the journal queries of a
// real database, read with the column names the engine gives them.
#include <gtest/gtest.h>

#include <string>

#include "FixedClock.h"
#include "RepliesSupport.h"
#include "core/Utils.h"
#include "messages/HtmlReply.h"
#include "data/DatasetRowSet.h"
#include "messages/RowSet.h"
#include "messages/ScheduledReplies.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Googletest builds a new fixture object for each test, so each one starts with its own folder and
// connection, holding one user and no journal rows. Tests fill HISTORY through Row, ask the
// connection for a dataset and hand it to a reply through DatasetRowSet.
class RepliesDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here also keeps the test body from running, so no test goes on without a
        // connection.
        ASSERT_TRUE(c.ConnectToDB());
        c.ExecSQL("INSERT INTO USERS (email, name) VALUES (:e, :n)",
                  {{"e", std::string("anna@x.ch")}, {"n", std::string("Anna")}});
    }

    // One journal row; incoming rows carry the sender in sender_id.
    void Row(int id, TDateTime at, const std::string& receipient, const std::string& text, bool incoming,
             const std::string& sender = "", const std::string& guid = "", const std::string& name = "",
             int held = 0, TDateTime sendDate = 0, int sent = 1) {
        // The text is stored enciphered with kPass, the phrase the replies get later. Empty
        // sender, GUID and name go in as NULL, and so does a send date of 0. An incoming row uses
        // its own id as incoming_id, because the replies only ask whether that column is null.
        c.ExecSQL(
            "INSERT INTO HISTORY (id, date_time, receipient, text, user_id, incoming_id, sender_id, "
            "client_sms_guid, recipient_name, scheduled_sms_state, send_date, is_sent) "
            "VALUES (:id, :dt, :r, :t, :u, :inc, :s, :g, :n, :h, :sd, :sent)",
            {{"id", int64_t{id}},
             {"dt", fb::Timestamp{at}},
             {"r", receipient},
             {"t", Sealed(text)},
             {"u", std::string("anna@x.ch")},
             {"inc", incoming ? fb::Value(int64_t{id}) : fb::Null()},
             {"s", fb::TextOrNull(sender)},
             {"g", fb::TextOrNull(guid)},
             {"n", fb::TextOrNull(name)},
             {"h", int64_t{held}},
             {"sd", sendDate > 0 ? fb::Value(fb::Timestamp{sendDate}) : fb::Null()},
             {"sent", int64_t{sent}}});
    }

    // The folder must be declared before the connection: members are built in this order and
    // destroyed in reverse, so the connection gets a valid path and is gone before its folder.
    TempAppDir app;
    TestConnection c{app.path()};
};

}  // namespace

TEST_F(RepliesDatabase, DiscussionThreadFromJournalRows) {
    // Of these four rows only the first two belong to the thread. Row 2 has the same number
    // written with 0041 instead of +41, row 3 lies nine hours after the period ends at midnight on
    // 1 December, and row 4 went to another number.
    Row(1, At(2018, 11, 30, 14, 5, 0), "+41791234567", "Hi Bob", false);
    Row(2, At(2018, 11, 30, 14, 7, 0), "0790000000", "Hi <Anna> \xC3\xA4", true, "0041791234567");
    Row(3, At(2018, 12, 1, 9, 0, 0), "0791234567", "Later", false);
    Row(4, At(2018, 11, 30, 15, 0, 0), "0797654321", "Someone else", false);
    // The thread with one number in its period, outgoing and incoming, oldest first.
    OpenDatasetPtr ds = c.GetDiscussionThread("anna@x.ch", "+41791234567", At(2018, 11, 1), At(2018, 12, 1));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->RecordCount(), 2u);
    ASSERT_TRUE(ds->HasField("DATE_TIME"));
    DatasetRowSet rows(*ds);
    TDiscussionThreadResponse r(SourceFile("templates/DiscussionThread_new.html"), "Bob", rows, kPass);
    const std::string page = r.GetHTML();
    TempDir dir;
    EXPECT_EQ(HtmlCheck(dir, page,
                        {"text:Bob", "text:Hi Bob", "text:Hi <Anna> \xC3\xA4", "text:14:05 30.11.2018",
                         "text:14:07 30.11.2018"}),
              0);
    // Outgoing first, each in its own kind of bubble.
    const size_t out = page.find(html::Encode("Hi Bob"));
    const size_t in = page.find(html::Encode("Hi <Anna> \xC3\xA4"));
    ASSERT_NE(out, std::string::npos);
    ASSERT_NE(in, std::string::npos);
    EXPECT_LT(out, in);
    // Compares which bubble colour stands last before the message. rfind gives npos when a colour
    // does not occur earlier; adding 1 wraps that to 0, so "not found" counts as the smallest
    // position instead of the largest.
    EXPECT_GT(page.rfind("#3d8fd1", out) + 1, page.rfind("#eceff1", out) + 1);
    EXPECT_GT(page.rfind("#eceff1", in), page.rfind("#3d8fd1", in));
    EXPECT_EQ(page.find(html::Encode("Later")), std::string::npos);
    c.CloseAndReleaseDataset(ds);
}

TEST_F(RepliesDatabase, ScheduledListFromJournalRows) {
    // Scheduled means a send date still ahead of the database's clock, or held.
    Row(1, At(2018, 11, 30, 14, 5, 0), "0791234567", "Xmas", false, "", "{A1}", "Bob", 0,
        At(2099, 12, 24, 10, 0, 0), 0);
    // Shares {A1} with row 1 but is held, so this one request has both states. That gives "mixed"
    // in the command reply further down.
    Row(2, At(2018, 11, 30, 14, 5, 0), "0797654321", "Xmas", false, "", "{A1}", "", 1, At(2099, 12, 24, 10, 0, 0), 0);
    Row(3, At(2018, 11, 29, 8, 0, 0), "0790000000", "New <year>", false, "", "{B2}", "", 1, At(2100, 1, 1), 0);
    Row(4, At(2018, 11, 28), "0790000000", "Sent long ago", false, "", "{C3}", "", 0, At(2018, 11, 28), 1);
    // The period applies to the creation date: the send dates in 2099 and 2100 lie far outside it,
    // yet three rows come back. Row 4 was created within the period and drops out only because it
    // is neither held nor still to be sent.
    OpenDatasetPtr ds = c.GetScheduledSMsesByPeriod("anna@x.ch", At(2018, 11, 1), At(2019, 2, 1));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->RecordCount(), 3u);
    DatasetRowSet rows(*ds);
    TScheduledSmsListResponse list(SourceFile("templates/ScheduledSmsList.html"), rows, kPass);
    const std::string page = list.GetHTML();
    TempDir dir;
    EXPECT_EQ(HtmlCheck(dir, page,
                        {"text:Xmas", "text:New <year>", "text:{A1}", "text:{B2}", "text:Bob <0791234567>",
                         "text:0797654321", "text:24.12.2099 10:00:00", "text:01.01.2100", "text:on hold",
                         "text:scheduled", "text:30.11.2018 14:05:00", "count:tbody=2"}),
              0);
    // {B2} was created on 29 November, a day before {A1}, although its send date is later and its
    // row was inserted after.
    EXPECT_LT(page.find("{B2}"), page.find("{A1}")) << "oldest request first";

    // The command reply over the same rows of one request, one of them held.
    OpenDatasetPtr one = c.GetHistoryDataByClientGUID("{A1}", "anna@x.ch");
    ASSERT_NE(one, nullptr);
    DatasetRowSet oneRows(*one);
    TScheduledSmsCommandResponse command(SourceFile("templates/ScheduledSmsCommand.html"), kPass);
    // False because neither row of {A1} has is_sent set. The call also adds the rows to the reply,
    // so the result text below joins an entry that already exists.
    EXPECT_FALSE(command.AddSMSToListAndCheckIsSent(oneRows));
    command.AddResultToList("{A1}", "Release - Done");
    EXPECT_EQ(HtmlCheck(dir, command.GetHTML(),
                        {"text:Xmas", "text:mixed", "text:Release - Done", "text:{A1}"}),
              0);
    OpenDatasetPtr sent = c.GetHistoryDataByClientGUID("{C3}", "anna@x.ch");
    ASSERT_NE(sent, nullptr);
    DatasetRowSet sentRows(*sent);
    // Row 4 was stored with is_sent 1, which is what turns the answer to true.
    EXPECT_TRUE(command.AddSMSToListAndCheckIsSent(sentRows));
    // Loops over addresses so that the call gets the three variables themselves; a list of the
    // pointers by value would hold copies.
    for (OpenDatasetPtr* p : {&ds, &one, &sent}) c.CloseAndReleaseDataset(*p);
}
