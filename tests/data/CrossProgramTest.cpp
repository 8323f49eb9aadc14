// The rows by which the programs tell each other something.
#include <gtest/gtest.h>

#include "core/DateTime.h"
#include "core/Text.h"
#include "data/WatchdogHandshake.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// GoogleTest builds a new fixture for each test, so none sees the rows or errors of another. The
// member order matters: c is built from the path of app, so app must be declared first, and it is
// then also destroyed last. The ASSERT in SetUp keeps a test body from running without a
// connection.
class CrossProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(c.ConnectToDB()); }
    TempAppDir app;
    TestConnection c{app.path()};
};

// Returns the data texts, not the row ids; the filter test stores "1", "2" and "3" there to tell
// its commands apart.
std::vector<std::string> Ids(const CommandList& l) {
    std::vector<std::string> out;
    for (const auto& x : l) out.push_back(x->commandData);
    return out;
}

}  // namespace

TEST_F(CrossProgram, CommandStoredReadBackAndProcessedOnce) {
    // Taken before the insert, as the command's time is not passed in but set while it is stored.
    TDateTime before = datetime::Now();
    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate,
                             "boss@x.com;01.01.2024;31.01.2024;a@x.com"));
    // csrUnknown in a filter stands for any party, here any sender.
    CommandList cmds = c.GetCommands(csrRelaygate, csrUnknown);
    ASSERT_EQ(1u, cmds.size());
    const TCommand& cmd = *cmds[0];
    EXPECT_EQ(ctAdminReportRequest, cmd.commandType);
    EXPECT_EQ(csrAdminPanel, cmd.sender);
    EXPECT_EQ(csrRelaygate, cmd.receiver);
    EXPECT_EQ("boss@x.com;01.01.2024;31.01.2024;a@x.com", cmd.commandData);
    EXPECT_FALSE(cmd.isProcessed);
    // A TDateTime counts days, so 5.0 / 86400 is a tolerance of five seconds.
    EXPECT_NEAR(before, cmd.commandTime, 5.0 / 86400);

    // A processed command no longer comes back from either filter, but its row stays in the table,
    // as the count of 1 shows.
    EXPECT_TRUE(c.SetCommandProcessed(cmd.id));
    EXPECT_TRUE(c.GetCommands(csrRelaygate, csrUnknown).empty());
    EXPECT_TRUE(c.GetCommands(csrUnknown, csrUnknown).empty());
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM commands WHERE is_processed = TRUE"));
    // An id that matches no row gives false without an error being logged, which the last check of
    // the test relies on.
    EXPECT_FALSE(c.SetCommandProcessed(cmd.id + 1000));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(CrossProgram, CommandsFilteredByParty) {
    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "1"));
    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrModemService, csrRelaygate, "2"));
    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrModemService, "3"));
    // Receiver and sender are filtered together. For Relaygate as receiver and the admin panel as
    // sender only "1" is left: "2" has another sender and "3" another receiver. The last case is
    // empty because the panel sent two commands but none is addressed to it.
    struct Case {
        TCommandSenderReceiver receiver, sender;
        std::vector<std::string> expected;
    } cases[] = {
        {csrRelaygate, csrUnknown, {"1", "2"}},
        {csrUnknown, csrUnknown, {"1", "2", "3"}},
        {csrRelaygate, csrAdminPanel, {"1"}},
        {csrUnknown, csrAdminPanel, {"1", "3"}},
        {csrAdminPanel, csrUnknown, {}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(text::Format("receiver %d sender %d", cs.receiver, cs.sender));
        EXPECT_EQ(cs.expected, Ids(c.GetCommands(cs.receiver, cs.sender)));
    }
}

TEST_F(CrossProgram, CommandDataKeepsTextAsIs) {
    // Both kinds of quotes, letters outside ASCII and more than 5000 bytes in one value show that
    // the text is neither altered by quoting or encoding nor cut.
    std::string data = "Grüße 'quoted' \"x\"; ünïcödé " + std::string(5000, 'z');
    ASSERT_TRUE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, data));
    CommandList cmds = c.GetCommands(csrUnknown, csrUnknown);
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(data, cmds[0]->commandData);
}

TEST_F(CrossProgram, WatchdogMessagesByTypeAndParty) {
    TDateTime t = datetime::EncodeDate(2024, 3, 5) + datetime::EncodeTime(6, 7, 8, 0);
    // The four rows differ from each other in type or party, so each filter below picks a known
    // subset.
    ASSERT_TRUE(c.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, t));
    ASSERT_TRUE(c.AddWDMessage(wdmtImAlive, wdmsrModemService, wdmsrWatchdog, t));
    ASSERT_TRUE(c.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, t));
    ASSERT_TRUE(c.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrModemService, t));

    // Takes the first two rows: the third has another type and the fourth another receiver. The
    // checks by index also expect them in the order in which they were added.
    WDMessageList alive = c.GetWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrWatchdog);
    ASSERT_EQ(2u, alive.size());
    EXPECT_EQ(wdmsrRelaygate, alive[0]->sender);
    EXPECT_EQ(wdmsrModemService, alive[1]->sender);
    EXPECT_EQ(wdmsrWatchdog, alive[0]->receiver);
    EXPECT_EQ(wdmtImAlive, alive[0]->messageType);
    // Compared as text down to the second, because the fraction of a day need not come back from
    // the database bit for bit.
    EXPECT_EQ(datetime::ToString(t), datetime::ToString(alive[0]->messageTime));

    EXPECT_EQ(1u, c.GetWDMessages(wdmtImAlive, wdmsrModemService, wdmsrUnknown).size() - 0);
    // With both parties unknown only the type filters, which leaves three of the four rows.
    EXPECT_EQ(3u, c.GetWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrUnknown).size());
    EXPECT_EQ(1u, c.GetWDMessages(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate).size());
    EXPECT_TRUE(c.GetWDMessages(wdmtRestartMe, wdmsrUnknown, wdmsrUnknown).empty());

    EXPECT_TRUE(c.RemoveWDMessage(alive[0]->id));
    EXPECT_FALSE(c.RemoveWDMessage(alive[0]->id));  // already gone: false, not logged
    // The row left is the modem service's; the second removal of the same id took nothing else
    // with it.
    EXPECT_EQ(1u, c.GetWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrWatchdog).size());
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(CrossProgram, PanelMessagesWithTheirFlag) {
    c.SendMessageToAdminPanel("Queue updated", 0);
    c.SendMessageToAdminPanel("Sms service: Available — ok", 1);
    // Panel messages are only queued when sent, so they must be flushed before the query can find
    // them.
    ASSERT_TRUE(c.FlushPanelMessages());
    fb::Dataset ds = c.QuerySQL("SELECT id, text, show_in_panel, date_time FROM MESSAGES ORDER BY id");
    ASSERT_EQ(2u, ds.RecordCount());
    EXPECT_EQ("Queue updated", ds.FieldByName("text").AsString());
    EXPECT_FALSE(ds.FieldByName("show_in_panel").AsBoolean());
    EXPECT_FALSE(ds.FieldByName("date_time").IsNull());
    ds.Next();
    EXPECT_EQ("Sms service: Available — ok", ds.FieldByName("text").AsString());
    EXPECT_TRUE(ds.FieldByName("show_in_panel").AsBoolean());
}

TEST_F(CrossProgram, ModemQueueRow) {
    TDateTime expires = datetime::EncodeDate(2030, 1, 2) + datetime::EncodeTime(3, 4, 5, 0);
    // The number after the history id is the count of parts, read back below as sms_parts_count.
    ASSERT_TRUE(c.AddSMSToModemSMSes(4711, 2, "COM3", "+491111", "+492222", "Hallo Welt ✓", expires));
    ASSERT_TRUE(c.AddSMSToModemSMSes(0, 1, "COM3", "+491111", "+493333", "periodic", expires));
    fb::Dataset ds = c.QuerySQL("SELECT * FROM modem_smses ORDER BY id");
    ASSERT_EQ(2u, ds.RecordCount());
    EXPECT_EQ(4711, ds.FieldByName("history_id").AsInteger());
    EXPECT_EQ("COM3", ds.FieldByName("com_port").AsString());
    EXPECT_EQ("+491111", ds.FieldByName("sender_phone").AsString());
    EXPECT_EQ("+492222", ds.FieldByName("receiver_phone").AsString());
    EXPECT_EQ("Hallo Welt ✓", ds.FieldByName("text").AsString());
    // The type is not among the arguments, yet the row holds 3.
    EXPECT_EQ(3, ds.FieldByName("sms_type").AsInteger());
    EXPECT_EQ(2, ds.FieldByName("sms_parts_count").AsInteger());
    EXPECT_EQ(datetime::ToString(expires), datetime::ToString(ds.FieldByName("expired_in").AsDateTime()));
    EXPECT_FALSE(ds.FieldByName("date_time").IsNull());
    ds.Next();
    EXPECT_EQ(0, ds.FieldByName("history_id").AsInteger());

    // A port name longer than its column fails, logs and stores nothing.
    EXPECT_FALSE(c.AddSMSToModemSMSes(1, 1, "COM12345678901", "1", "2", "t", expires));
    ASSERT_EQ(1u, c.errors.size());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // database's own text after the prefix is left unchecked.
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot AddSMSToModemSMSes for message #1 to queue. EDatabaseError: ", 0))
        << c.errors[0];
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM modem_smses"));
}

TEST_F(CrossProgram, UsersAddedAndFoundIgnoringCase) {
    // The period limit is also the starting value of limits_left: -1 here, 25 for the second user.
    // Empty template names are stored as NULL, not as empty text.
    ASSERT_TRUE(c.AddUser("anna@example.com", "Anna Ärger", -1, 30, "ANNA", "anna", "", "", "", 3));
    fb::Dataset ds = c.QuerySQL("SELECT * FROM USERS");
    ASSERT_EQ(1u, ds.RecordCount());
    EXPECT_EQ("Anna Ärger", ds.FieldByName("name").AsString());
    EXPECT_EQ(-1, ds.FieldByName("limits_for_period").AsInteger());
    EXPECT_EQ(-1, ds.FieldByName("limits_left").AsInteger());
    EXPECT_EQ(30, ds.FieldByName("period").AsInteger());
    EXPECT_TRUE(ds.FieldByName("default_template").IsNull());
    EXPECT_TRUE(ds.FieldByName("default_incoming_template").IsNull());
    EXPECT_EQ("anna", ds.FieldByName("short_name").AsString());
    EXPECT_EQ(3, ds.FieldByName("limit_send_to_one_number").AsInteger());
    EXPECT_FALSE(ds.FieldByName("period_begin").IsNull());

    ASSERT_TRUE(c.AddUser("Bob@Example.com", "Bob", 25, 7, "", "", "Short", "Incoming", "COM2", 0));
    EXPECT_EQ("Short", c.ScalarText("SELECT default_template FROM USERS WHERE email = 'Bob@Example.com'"));
    EXPECT_EQ(25, c.Scalar("SELECT limits_left FROM USERS WHERE email = 'Bob@Example.com'"));

    // The lookup ignores case and returns the address as it was stored. "%" finds nobody, so the
    // address asked for is not used as a LIKE pattern.
    struct Case {
        const char* asked;
        bool found;
        const char* real;
    } cases[] = {
        {"ANNA@example.COM", true, "anna@example.com"},
        {"bob@example.com", true, "Bob@Example.com"},
        {"nobody@example.com", false, ""},
        {"", false, ""},
        {"%", false, ""},
    };
    for (const auto& cs : cases) {
        // Set anew for each case, to show that a lookup without a match clears the text instead of
        // leaving the old one.
        std::string real = "stale";
        EXPECT_EQ(cs.found, c.IsUserExist(cs.asked, real)) << cs.asked;
        EXPECT_EQ(cs.real, real) << cs.asked;
    }
    EXPECT_TRUE(c.errors.empty());

    // The e-mail is the key: a second row with it fails and names the user.
    EXPECT_FALSE(c.AddUser("anna@example.com", "Anna Two", 1, 1, "", "", "", "", "", 0));
    ASSERT_EQ(1u, c.errors.size());
    // The log names the user by display name, not by address.
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot add user \"Anna Two\". ", 0)) << c.errors[0];
}

// The reads that decide a write tell "none" from "failed".
TEST_F(CrossProgram, DecidingReadsTellNoneFromFailed) {
    std::string real = "stale";
    // An optional with an empty list means that nothing waits; one without a value means that the
    // read failed. GetWDMessages gives an empty list for both, so it cannot decide whether a row
    // still has to be written.
    const auto noMessages = c.ReadWDMessages(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog);
    ASSERT_TRUE(noMessages.has_value());
    EXPECT_TRUE(noMessages->empty());
    // Compared with an optional holding false, since testing the optional itself would only ask
    // whether it has a value.
    EXPECT_EQ(std::optional<bool>(false), c.UserExists("nobody@example.com", real));
    EXPECT_EQ("", real);
    ASSERT_TRUE(c.AddUser("Anna@Example.com", "Anna", 1, 1, "", "", "", "", "", 0));
    EXPECT_EQ(std::optional<bool>(true), c.UserExists("anna@example.com", real));
    EXPECT_EQ("Anna@Example.com", real);
    EXPECT_TRUE(c.errors.empty());

    c.Disconnect();
    EXPECT_FALSE(c.ReadWDMessages(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog).has_value());
    EXPECT_FALSE(c.UserExists("anna@example.com", real).has_value());
    // The address found before the disconnect is cleared by a failed read too.
    EXPECT_EQ("", real);
    ASSERT_EQ(2u, c.errors.size());
    // The log texts name GetWDMessages and IsUserExist although the other two readers were called;
    // 7 is the number of wdmtWatchByMe.
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot GetWDMessages for message type 7. EDatabaseError: ", 0)) << c.errors[0];
    EXPECT_EQ(0u, c.errors[1].rfind("Cannot get IsUserExist. ", 0)) << c.errors[1];
}

// A watch-me request that could not be written is not taken as sent: the program
// tries again on its next tick, and the watchdog then watches it.
TEST_F(CrossProgram, WatchMeIsSentOnlyWhenItsRowWaits) {
    const auto waiting = [&] {
        return c.Scalar("SELECT COUNT(*) FROM watchdog_messages WHERE message_type = " +
                        std::to_string(int(wdmtWatchByMe)));
    };
    c.Disconnect();
    EXPECT_FALSE(watchdog::SendWatchByMe(c, wdmsrModemService));
    ASSERT_TRUE(c.ConnectToDB());
    // Still no row after reconnecting: the failed request is not kept for later, unlike a panel
    // message, so the caller has to send it again.
    EXPECT_EQ(0, waiting());
    EXPECT_TRUE(watchdog::SendWatchByMe(c, wdmsrModemService));
    // Returns true without adding a row, as the count of 1 shows; true means that a request waits,
    // not that this call wrote it.
    EXPECT_TRUE(watchdog::SendWatchByMe(c, wdmsrModemService));  // already waiting
    EXPECT_EQ(1, waiting());
}

TEST_F(CrossProgram, FailuresAreLoggedWithTheirTextsAndNeverRaised) {
    c.Disconnect();
    // Emptied so that the log holds just the errors of the calls below, in their order.
    c.errors.clear();
    TDateTime t = datetime::EncodeDate(2024, 3, 5) + datetime::EncodeTime(6, 7, 8, 0);
    EXPECT_FALSE(c.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, "d"));
    EXPECT_TRUE(c.GetCommands(csrUnknown, csrUnknown).empty());
    EXPECT_FALSE(c.SetCommandProcessed(3));
    EXPECT_FALSE(c.AddWDMessage(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog, t));
    EXPECT_TRUE(c.GetWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrUnknown).empty());
    EXPECT_FALSE(c.RemoveWDMessage(4));
    // Logs nothing when it fails, so ten calls leave nine errors and the prefixes skip from
    // RemoveWDMessage to AddSMSToModemSMSes.
    c.SendMessageToAdminPanel("x", 1);
    EXPECT_FALSE(c.AddSMSToModemSMSes(5, 1, "COM1", "1", "2", "t", t));
    EXPECT_FALSE(c.AddUser("u@x", "U", 1, 1, "", "", "", "", "", 0));
    std::string real;
    EXPECT_FALSE(c.IsUserExist("u@x", real));
    // In call order, as they are compared by index. Enum values appear as numbers: "params(1, 1,
    // 2, d)" is the command type, the sender, the receiver and the data.
    const char* prefixes[] = {
        "Cannot AddCommand with params(1, 1, 2, d). EDatabaseError: ",
        "Cannot GetCommands. EDatabaseError: ",
        "Cannot SetCommandProcessed for message 3. EDatabaseError: ",
        "Cannot AddWDMessage with params(2, 2, 1, 05.03.2024 06:07:08). EDatabaseError: ",
        "Cannot GetWDMessages for message type 2. EDatabaseError: ",
        "Cannot RemoveWDMessage for message 4. EDatabaseError: ",
        "Cannot AddSMSToModemSMSes for message #5 to queue. EDatabaseError: ",
        "Cannot add user \"U\". ",
        "Cannot get IsUserExist. ",
    };
    // Must stop the test on a mismatch, because the loop below indexes the errors by the number of
    // prefixes.
    ASSERT_EQ(std::size(prefixes), c.errors.size());
    for (size_t i = 0; i < std::size(prefixes); ++i)
        EXPECT_EQ(0u, c.errors[i].rfind(prefixes[i], 0)) << c.errors[i];
    // A panel line is held, not lost: it is written once the connection is back.
    ASSERT_TRUE(c.ConnectToDB());
    ASSERT_TRUE(c.FlushPanelMessages());
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM MESSAGES WHERE CAST(text AS VARCHAR(10)) = 'x'"));
}
