// Send queue, scheduled SMS, reply queue, modem tables, panel messages and the
// release of result sets.
#include "tests/data/JournalFixture.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Runs the connection's queue methods against a real temporary database and compares the rows they
// return or leave behind. Row puts a journal row into HISTORY, with its state given as SQL
// assignments, and returns its id; the tests then call a method of c and compare ids. Whether a
// row is due, scheduled or expired depends on its dates against the database's clock, so test
// dates are set relative to that clock. Result sets keep a transaction open until they are
// released, which is why lists are read through Listed. Failures show up in c.errors.
class Queues : public DataFixture {
protected:
    std::vector<int> Listed(OpenDatasetPtr ds) {
        std::vector<int> ids = Ids(ds.get());
        c.CloseAndReleaseDataset(ds);
        return ids;
    }
    // The monitoring query runs in a transaction of its own and counts it too, hence the minus
    // one. The filter on the current connection leaves other attachments out.
    int64_t OpenTransactions() {
        return c.Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION") - 1;
    }
};

// These are pieces of SQL evaluated by the database when the row is made. The minute on either
// side keeps a row due or not yet due for as long as a test normally runs.
const char* kDue = "send_date = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)";
const char* kFuture = "send_date = DATEADD(1 MINUTE TO CURRENT_TIMESTAMP)";

}  // namespace

TEST_F(Queues, DueRowsOnlyAndTheOneMinuteFlip) {
    int due1 = Row("anna@example.com", "1", kDue);
    int future = Row("anna@example.com", "2", kFuture);
    // Its send date has passed, but state 1 holds it back: it is missing from the send queue and
    // listed as scheduled instead.
    int held = Row("anna@example.com", "3", std::string(kDue) + ", scheduled_sms_state = 1");
    Row("anna@example.com", "4", "send_date = NULL");                             // never due
    Row("anna@example.com", "5", std::string(kDue) + ", is_sent = 1");            // sent
    Row("anna@example.com", "6", std::string(kDue) + ", incoming_id = 3");        // incoming
    // A NULL state counts as not held, just like 0.
    int due2 = Row("carl@example.com", "7", std::string(kDue) + ", scheduled_sms_state = NULL");
    TDateTime today = datetime::DateOf(DbNow());

    EXPECT_EQ((std::vector<int>{due1, due2}), Listed(c.GetSmsQueueForOperate()));
    EXPECT_EQ(2, c.QueueCount());
    EXPECT_EQ((std::vector<int>{future, held}), Listed(c.GetScheduledSMsesByPeriod("anna@example.com", 0, today)));

    // A minute later the future row is due and no longer scheduled.
    c.ExecSQL("UPDATE HISTORY SET send_date = DATEADD(-1 SECOND TO CURRENT_TIMESTAMP) WHERE id = :id",
              {{"id", int64_t{future}}});
    EXPECT_EQ((std::vector<int>{due1, future, due2}), Listed(c.GetSmsQueueForOperate()));
    EXPECT_EQ((std::vector<int>{held}), Listed(c.GetScheduledSMsesByPeriod("anna@example.com", 0, today)));

    // Releasing the held row makes it due as well; clearing takes the due rows of all users.
    EXPECT_TRUE(c.ChangeScheduledSmsState(held, 0));
    // due1, future, held and due2 are now due, across both users.
    EXPECT_EQ(4, c.QueueCount());
    c.ClearSmsQueue();
    EXPECT_EQ(0, c.QueueCount());
    // Seven rows less the four due ones: the row without a send date, the sent one and the
    // incoming one stay.
    EXPECT_EQ(3, c.Scalar("SELECT COUNT(*) FROM HISTORY"));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Queues, QueueCountOfManyRows) {
    // Odd numbers go to anna (12 rows) and even ones to carl (13), so the count must span users.
    for (int i = 0; i < 25; ++i) Row(i % 2 ? "anna@example.com" : "carl@example.com", std::to_string(i), kDue);
    EXPECT_EQ(25, c.QueueCount());
    EXPECT_EQ(0, OpenTransactions());
}

TEST_F(Queues, ExpiredRowsAreClosedUnlessHeld) {
    int held = Row("anna@example.com", "1",
                   std::string(kDue) + ", scheduled_sms_state = 1, remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)");
    // Expiry does not depend on the send date: this row is not due yet but its remove_in has
    // passed, so it is listed. The third row has an hour left and is not.
    int scheduled = Row("anna@example.com", "2",
                        std::string(kFuture) + ", remove_in = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)");
    Row("anna@example.com", "3", std::string(kDue) + ", remove_in = DATEADD(1 HOUR TO CURRENT_TIMESTAMP)");
    EXPECT_EQ((std::vector<int32_t>{scheduled}), c.GetExpiredSmsIDsFromQueue());
    EXPECT_TRUE(c.ChangeScheduledSmsState(held, 0));
    EXPECT_EQ((std::vector<int32_t>{held, scheduled}), c.GetExpiredSmsIDsFromQueue());
    // The row is closed, not deleted: it stays in the journal, marked as sent with delivered_id 9,
    // and so leaves the expired list.
    c.RemoveOldSmsFromQueue(held);
    fb::Dataset ds = c.QuerySQL("SELECT is_sent, delivered_id FROM HISTORY WHERE id = :id", {{"id", int64_t{held}}});
    EXPECT_EQ(1, ds.FieldByName("is_sent").AsInteger());
    EXPECT_EQ(9, ds.FieldByName("delivered_id").AsInteger());
    EXPECT_EQ((std::vector<int32_t>{scheduled}), c.GetExpiredSmsIDsFromQueue());
}

TEST_F(Queues, ScheduledRowsByPeriodAndTheirCommands) {
    TDateTime today = datetime::DateOf(DbNow());
    // Made before the +49A row with the same date_time, so that ordering by id would give b, a and
    // only the order by recipient gives a, b.
    int b = Row("anna@example.com", "+49B", std::string(kFuture) + ", client_sms_guid = 'G1', date_time = CURRENT_DATE + TIME '01:00:00'");
    int a = Row("anna@example.com", "+49A", std::string(kFuture) + ", client_sms_guid = 'G1', date_time = CURRENT_DATE + TIME '01:00:00'");
    // Held with a passed send date, and dated two days back: inside a period that starts at 0,
    // outside one that covers today.
    int heldOld = Row("anna@example.com", "+49C", std::string(kDue) + ", scheduled_sms_state = 1, client_sms_guid = 'G2', "
                                                  "date_time = DATEADD(-2 DAY TO CURRENT_DATE)");
    int due = Row("anna@example.com", "+49D", std::string(kDue) + ", client_sms_guid = 'G1'");
    int sent = Row("anna@example.com", "+49E", std::string(kFuture) + ", is_sent = 1, client_sms_guid = 'G1'");
    int other = Row("carl@example.com", "+49F", std::string(kFuture) + ", client_sms_guid = 'G1'");

    // Ordered by time, then recipient; the day bounds are dates.
    EXPECT_EQ((std::vector<int>{heldOld, a, b}), Listed(c.GetScheduledSMsesByPeriod("ANNA@example.com", 0, today)));
    // Taken as they are, these bounds would start at 0.9 of the day and end at 0.1, an empty
    // period. Cut to whole dates they cover today, which takes in both rows of 01:00 and leaves
    // out heldOld.
    EXPECT_EQ((std::vector<int>{a, b}), Listed(c.GetScheduledSMsesByPeriod("anna@example.com", today + 0.9, today + 0.1)));

    // Commands by GUID touch the user's unsent rows only.
    EXPECT_TRUE(c.ChangeScheduledSmsState("anna@example.com", "G1", 1));
    // The three are a, b and due. The sent row and carl's row share the GUID but must not change.
    EXPECT_EQ(3, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE scheduled_sms_state = 1 AND client_sms_guid = 'G1'"));
    EXPECT_FALSE(c.ChangeScheduledSmsState("anna@example.com", "G-none", 1));
    TDateTime newSend = datetime::EncodeDate(2035, 1, 1), newRemove = datetime::EncodeDate(2035, 1, 2);
    EXPECT_TRUE(c.ChangeSendDate("anna@example.com", "G1", newSend, newRemove));
    EXPECT_EQ(3, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE send_date = TIMESTAMP '2035-01-01 00:00:00' AND "
                          "remove_in = TIMESTAMP '2035-01-02 00:00:00'"));
    // The sent row keeps its own send date, about a minute ahead.
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE id = :id AND send_date < TIMESTAMP '2035-01-01 00:00:00'",
                          {{"id", int64_t{sent}}}));

    // Clearing from date 0 to now takes the user's held and future rows only.
    c.ChangeScheduledSmsState(due, 0);
    c.ExecSQL("UPDATE HISTORY SET send_date = DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP), scheduled_sms_state = 0 WHERE id = :id",
              {{"id", int64_t{due}}});
    // Takes heldOld, a and b. What remains is the due row, the sent one and the other user's.
    c.ClearScheduledSMsesByPeriod("anna@example.com", 0, DbNow());
    fb::Dataset left = c.QuerySQL("SELECT id FROM HISTORY ORDER BY id");
    EXPECT_EQ((std::vector<int>{due, sent, other}), Ids(&left));

    // The first call removes carl's row; the second finds nothing left and says so with false.
    EXPECT_TRUE(c.RemoveSmsByGUID("carl@example.com", "G1"));
    EXPECT_FALSE(c.RemoveSmsByGUID("carl@example.com", "G1"));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Queues, ReplyQueueCutsTheSubjectOnWholeCharacters) {
    TDateTime keep = DbNow() + 1;
    // The subject is cut at 350 bytes, and chars is the number of whole characters that fit. At
    // two bytes each 175 fit exactly; at three bytes 116 take 348, and the two bytes left over
    // cannot hold another.
    struct Case {
        std::string subject;
        size_t chars;
    } cases[] = {
        {std::string(400, 's'), 350},
        {[] { std::string s; for (int i = 0; i < 400; ++i) s += "é"; return s; }(), 175},
        {[] { std::string s; for (int i = 0; i < 400; ++i) s += "€"; return s; }(), 116},
        {"short", 5},
    };
    for (const auto& cs : cases) {
        // Leaves one row per case, so the query below cannot read an earlier case's subject.
        c.ExecSQL("DELETE FROM response_queue");
        ASSERT_TRUE(c.PutToResponseQueue("<p>body</p>", "anna@example.com", cs.subject, "Talvo <sms@example.com>",
                                         "TalvoSMSOK", true, keep));
        fb::Dataset ds = c.QuerySQL("SELECT * FROM response_queue");
        std::string stored = ds.FieldByName("subject_field").AsString();
        EXPECT_LE(stored.size(), 350u);
        EXPECT_TRUE(text::IsValidUtf8(stored));
        EXPECT_EQ(cs.chars, text::Utf8ToUtf32(stored).size());
        // What is stored must be the beginning of the subject, not merely text of the right
        // length.
        EXPECT_EQ(0u, cs.subject.rfind(stored, 0));
        EXPECT_EQ("<p>body</p>", ds.FieldByName("mail_text").AsString());
        EXPECT_TRUE(ds.FieldByName("is_html").AsBoolean());
        EXPECT_EQ("TalvoSMSOK", ds.FieldByName("sms_type").AsString());
        EXPECT_EQ("Talvo <sms@example.com>", ds.FieldByName("from_field").AsString());
    }
    EXPECT_TRUE(c.errors.empty());
    // Unlike the subject, an address that is too long is never cut: the call fails and queues
    // nothing, since a shortened address would be a different one.
    EXPECT_FALSE(c.PutToResponseQueue("x", std::string(160, 'a'), "s", "f", "TalvoSMSERR", false, keep));
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot set response for " + std::string(160, 'a') + " to queue. EDatabaseError: ", 0));
}

// The automatic journal's mail and its rows' mark go together or not at all: a
// mark without the mail loses the journal, a mail without the mark sends it twice.
TEST_F(Queues, AutoJournalMailAndItsRowsMarkGoInOneCommit) {
    // Value 2 marks a row whose journal is still to be mailed and 3 one whose journal is queued.
    // One row is found by its client GUID, the next by its client id.
    const int byGuid = Row("anna@example.com", "1", "is_sent = 1, auto_journal = 2, client_sms_guid = 'G1'");
    const int byId = Row("anna@example.com", "2", "is_sent = 1, auto_journal = 2, client_sms_id = 5");
    const int other = Row("anna@example.com", "3", "is_sent = 1, auto_journal = 2, client_sms_guid = 'G2'");
    auto state = [&](int id) {
        return c.Scalar("SELECT auto_journal FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}});
    };
    // Each mark names its row by one key and leaves the other empty or 0.
    const std::vector<JournalledSms> marks{{"G1", 0}, {"", 5}};

    // An address longer than its column: nothing is queued, nothing marked.
    EXPECT_FALSE(c.PutAutoJournalToResponseQueue("<p>journal</p>", std::string(160, 'a'), "Re: Journal request",
                                                 "TalvoSMSOK", DbNow() + 1, "anna@example.com", marks));
    EXPECT_EQ(0, c.ResponseQueueCount());
    EXPECT_EQ(2, state(byGuid));
    EXPECT_EQ(2, state(byId));

    EXPECT_TRUE(c.PutAutoJournalToResponseQueue("<p>journal</p>", "anna@example.com", "Re: Journal request",
                                                "TalvoSMSOK", DbNow() + 1, "anna@example.com", marks));
    EXPECT_EQ(3, state(byGuid));
    EXPECT_EQ(3, state(byId));
    // A row of the same user that is not among the marks keeps its state, although it waits for a
    // journal too.
    EXPECT_EQ(2, state(other));
    fb::Dataset ds = c.QuerySQL("SELECT * FROM response_queue");
    EXPECT_EQ("<p>journal</p>", ds.FieldByName("mail_text").AsString());
    EXPECT_EQ("", ds.FieldByName("from_field").AsString());
    EXPECT_TRUE(ds.FieldByName("is_html").AsBoolean());
}

TEST_F(Queues, AnOwedStatusReplyIsSettledInTheCommitThatQueuesIt) {
    const int owed = Row("anna@example.com", "1", "is_sent = 0");
    const int other = Row("anna@example.com", "2", "is_sent = 0");
    // The true argument leaves a status reply owed for the row, which GetPendingReplies then
    // lists.
    ASSERT_EQ(RowChange::done, c.CloseHandedOverRow(owed, 0, 0, true, "", 0));
    ASSERT_EQ(RowChange::done, c.CloseHandedOverRow(other, 0, 0, true, "", 0));

    // An address longer than its column: nothing is queued, the debt stays.
    EXPECT_FALSE(c.PutToResponseQueue("x", std::string(160, 'a'), "Stat: s", "f", "TalvoSMSOK", false, DbNow() + 1,
                                      {owed, 0}));
    EXPECT_EQ(0, c.ResponseQueueCount());
    EXPECT_EQ((std::vector<int32_t>{owed, other}), c.GetPendingReplies());

    EXPECT_TRUE(c.PutToResponseQueue("x", "anna@example.com", "Stat: s", "f", "TalvoSMSOK", false, DbNow() + 1,
                                     {owed, 0}));
    EXPECT_EQ(1, c.ResponseQueueCount());
    EXPECT_EQ((std::vector<int32_t>{other}), c.GetPendingReplies());

    // A delivery report's reply is owed with its status, and settled only by the
    // reply to that status: a later report replaces it.
    ASSERT_FALSE(c.SetDeliveryStatusForMessage(owed, 55, true).empty());
    EXPECT_EQ(55, c.Scalar("SELECT delivered_id FROM HISTORY WHERE id = :id", {{"id", int64_t{owed}}}));
    ASSERT_FALSE(c.SetDeliveryStatusForMessage(owed, 11, true).empty());
    EXPECT_EQ((std::vector<IntPair>{{owed, 11}}), c.GetPendingDeliveryReplies());
    // The mail is queued, but it answers status 55 while the row owes a reply for 11, so the debt
    // stays.
    EXPECT_TRUE(c.PutToResponseQueue("x", "anna@example.com", "Deliv: s", "f", "TalvoSMSERR", false, DbNow() + 1,
                                     {owed, 55}));
    EXPECT_EQ((std::vector<IntPair>{{owed, 11}}), c.GetPendingDeliveryReplies());
    // Settles the debt without queuing a mail; the pair has to match what is owed.
    EXPECT_TRUE(c.RemovePendingReply({owed, 11}));
    EXPECT_TRUE(c.GetPendingDeliveryReplies().empty());
    // Delivery replies and plain status replies are listed apart, so the other row's debt is
    // untouched by the steps above.
    EXPECT_EQ((std::vector<int32_t>{other}), c.GetPendingReplies());
}

// Every address a user can have (USERS.email, 150 bytes) can be answered, also in a
// database whose queue was made with a narrower column.
TEST_F(Queues, ARepliesAddressIsAsWideAsAUsersAddress) {
    // 64 + 1 + 56 + 1 + 20 + 8 bytes make 150.
    const std::string longest = std::string(64, 'l') + "@" + std::string(56, 'd') + "." + std::string(20, 'e') + ".example";
    ASSERT_EQ(150u, longest.size());
    for (const bool narrowedFirst : {false, true}) {
        SCOPED_TRACE(narrowedFirst ? "an older database" : "a new database");
        if (narrowedFirst) {
            // Rebuilds the table with a to_field of 100 bytes, too narrow for the address.
            // Connecting again has to widen it, or the insert below fails.
            c.ExecSQL("DROP TABLE response_queue");
            c.ExecSQL("CREATE TABLE response_queue (id INTEGER not null primary key, date_time TIMESTAMP default "
                      "'NOW', mail_text BLOB SUB_TYPE TEXT CHARACTER SET NONE, to_field varchar(100) CHARACTER SET "
                      "NONE, from_field varchar(100) CHARACTER SET NONE, subject_field varchar(350) CHARACTER SET "
                      "NONE, is_html BOOLEAN, sms_type varchar(50) CHARACTER SET NONE, keep_to TIMESTAMP)");
            // Dropping the table dropped its triggers as well, and this one supplies the id when
            // an insert gives none.
            c.ExecSQL("CREATE TRIGGER response_queue_bi FOR response_queue BEFORE INSERT AS BEGIN IF (NEW.id IS NULL) "
                      "THEN NEW.id = GEN_ID(gen_response_queue_id, 1); END");
            c.Disconnect();
            ASSERT_TRUE(c.ConnectToDB());
        }
        ASSERT_TRUE(c.PutToResponseQueue("x", longest, "Stat: s", "f", "TalvoSMSOK", false, DbNow() + 1));
        EXPECT_EQ(longest, c.ScalarText("SELECT to_field FROM response_queue"));
    }
    EXPECT_TRUE(c.errors.empty()) << ::testing::PrintToString(c.errors);
}

TEST_F(Queues, ReplyQueueOrderCountAndRemoval) {
    TDateTime now = DbNow();
    ASSERT_TRUE(c.PutToResponseQueue("1", "a@x", "s1", "f", "TalvoSMSOK", false, now + 1));
    // Dates count in days, so 1.0 / 24 is an hour: this reply's keep time has already passed.
    ASSERT_TRUE(c.PutToResponseQueue("2", "b@x", "s2", "f", "TalvoSMSINC", false, now - 1.0 / 24));
    ASSERT_TRUE(c.PutToResponseQueue("3", "c@x", "s3", "f", "TalvoSMSERR", false, now + 1));
    EXPECT_EQ(3, c.ResponseQueueCount());
    std::vector<int> ids = Listed(c.GetResponseQueue());
    ASSERT_EQ(3u, ids.size());
    // Ids grow with each insert, so rising ids mean the oldest reply comes first.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Removes just the second reply, the one past its keep time; the other two have a day left.
    c.RemoveOldResponsesFromQueue();
    EXPECT_EQ(2, c.ResponseQueueCount());
    c.RemoveResponseFromQueue(ids[0]);
    EXPECT_EQ((std::vector<int>{ids[2]}), Listed(c.GetResponseQueue()));
}

TEST_F(Queues, ModemTables) {
    c.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type, sms_parts_count, date_time) "
              "VALUES ('COM3', '+4911', '+4922', 'Hallo ✓', 1, 2, TIMESTAMP '2024-01-02 03:04:05')");
    // Type 2 must be left out of the incoming list, which leaves the rows from COM3 and COM4 with
    // type 1.
    c.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) VALUES ('COM3', '1', '2', 't', 2)");
    c.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) VALUES ('COM4', '5', '6', 'u', 1)");
    std::vector<TIncomingSMSInfo> in = c.GetIncomingModemSMSList();
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(2, in[0].smsCount);
    EXPECT_EQ("+4911", in[0].smsSender);
    EXPECT_EQ("+4922", in[0].smsReceiver);
    EXPECT_EQ("Hallo ✓", in[0].smsText);
    EXPECT_EQ("02.01.2024 03:04:05", datetime::ToString(in[0].smsDate));
    EXPECT_EQ(iisDB, in[0].source);

    // An empty list is answered with false, not treated as done.
    EXPECT_FALSE(c.SetProcessedIncomingModemSMSList({}));
    EXPECT_TRUE(c.SetProcessedIncomingModemSMSList({in[0].smsID, in[1].smsID}));
    EXPECT_TRUE(c.GetIncomingModemSMSList().empty());
    EXPECT_FALSE(c.SetProcessedIncomingModemSMSList({in[0].smsID, 99999}));  // the last one changed nothing

    // Sent modem SMS whose journal row still waits for a final status.
    int waiting = Row("anna@example.com", "1", "is_sent = 1, delivered_id = 10");
    int modemErr = Row("anna@example.com", "2", "is_sent = 1, delivered_id = 101");
    int noReport = Row("anna@example.com", "3", "is_sent = 1");
    int final = Row("anna@example.com", "4", "is_sent = 1, delivered_id = 11");
    for (int id : {waiting, modemErr, noReport, final})
        ASSERT_TRUE(c.AddSMSToModemSMSes(id, id == waiting ? 3 : 1, "COM3", "+4911", "+4933", "t", DbNow() + 1));
    // Makes the four rows count as sent by the modem. The incoming rows above have no history_id
    // and keep their types.
    c.ExecSQL("UPDATE modem_smses SET sms_type = 4 WHERE history_id IS NOT NULL");
    std::vector<IntPair> pending = c.GetSmsIdsForDeliveryReportFromModem();
    // The check is about which rows are pending, so their order is evened out first.
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ((std::vector<IntPair>{{waiting, 3}, {modemErr, 1}, {noReport, 1}}), pending);

    // Part statuses hang on the modem row's id, while the lookup below is asked with the journal
    // row's id.
    int ms = static_cast<int>(c.Scalar("SELECT id FROM modem_smses WHERE history_id = :h", {{"h", int64_t{waiting}}}));
    // Inserted in the order 3, 1, 2, with no status for part 2: the result must be sorted by part
    // and leave part 2 out.
    for (auto [part, status] : std::vector<std::pair<int, const char*>>{{3, "11"}, {1, "10"}, {2, "NULL"}})
        c.ExecSQL(text::Format("INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference, "
                               "talvosms_status) VALUES (%d, %d, %d, %s)", ms, part, part + 40, status));
    EXPECT_EQ((std::vector<IntPair>{{1, 10}, {3, 11}}), c.GetModemSMSStatusesForSMSID(waiting));
    // This row does have a modem row, but no part statuses were stored for it.
    EXPECT_TRUE(c.GetModemSMSStatusesForSMSID(final).empty());
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Queues, ModemStatesLatestPerPort) {
    int com1[3], com2 = 0;
    for (int i = 0; i < 3; ++i) {
        // The three checks lie 10, 9 and 8 minutes back, so the last row made is the latest for
        // COM1.
        c.ExecSQL(text::Format("INSERT INTO modem_statuses (com_port, equipment_imei, last_check_time) VALUES "
                               "('COM1', 'imei%d', DATEADD(-%d MINUTE TO CURRENT_TIMESTAMP))", i, 10 - i));
        com1[i] = static_cast<int>(c.Scalar("SELECT MAX(id) FROM modem_statuses"));
    }
    c.ExecSQL("INSERT INTO modem_statuses (com_port, last_check_time) VALUES ('COM2', DATEADD(-1 HOUR TO CURRENT_TIMESTAMP))");
    com2 = static_cast<int>(c.Scalar("SELECT MAX(id) FROM modem_statuses"));
    // With true each port gives its latest row, however old: COM2 appears although it was checked
    // an hour ago. With false the rows come by port, newest first.
    EXPECT_EQ((std::vector<int>{com1[2], com2}), Listed(c.GetModemStatuses(true)));
    EXPECT_EQ((std::vector<int>{com1[2], com1[1], com1[0], com2}), Listed(c.GetModemStatuses(false)));
}

TEST_F(Queues, PanelMessagesReadInOrderAndRemoved) {
    c.SendMessageToAdminPanel("first", 1);
    c.SendMessageToAdminPanel("Queue updated", 0);
    c.SendMessageToAdminPanel("third", 1);
    ASSERT_TRUE(c.FlushPanelMessages());
    // The line sent with flag 0 is returned as well: reading the log does not filter on
    // show_in_panel.
    OpenDatasetPtr ds = c.GetMessagesFromLog();
    ASSERT_NE(nullptr, ds);
    std::vector<std::string> texts;
    std::vector<int> ids;
    for (ds->First(); !ds->Eof(); ds->Next()) {
        texts.push_back(ds->FieldByName("text").AsString());
        ids.push_back(ds->FieldByName("id").AsInteger());
    }
    c.CloseAndReleaseDataset(ds);
    EXPECT_EQ((std::vector<std::string>{"first", "Queue updated", "third"}), texts);
    EXPECT_TRUE(c.RemoveMessage(ids[1]));
    // The row is already gone, so the second removal reports false.
    EXPECT_FALSE(c.RemoveMessage(ids[1]));
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM MESSAGES"));
}

TEST_F(Queues, ReleasedResultSetsLeaveNoOpenTransaction) {
    Row("anna@example.com", "1", kDue);
    OpenDatasetPtr none;
    // Releasing an empty pointer is allowed, so callers need not test for null first.
    c.CloseAndReleaseDataset(none);  // nothing to do
    EXPECT_EQ(0, OpenTransactions());

    // Each open result set holds a transaction of its own, so eight must be open until the sets
    // are released.
    OpenDatasetPtr sets[] = {c.GetSmsQueueForOperate(), c.GetResponseQueue(), c.GetModemStatuses(true),
                          c.GetMessagesFromLog(), c.GetUsersForExport(), c.GetIncomingNotSentSMSList(),
                          c.GetScheduledSMsesByPeriod("anna@example.com", 0, DbNow()),
                          c.GetHistory("", 0, DbNow())};
    // A query without rows still gives a result set, as the empty reply queue does here; null is
    // kept for failures.
    for (auto& ds : sets) ASSERT_NE(nullptr, ds);
    EXPECT_EQ(static_cast<int64_t>(std::size(sets)), OpenTransactions());
    for (auto& ds : sets) c.CloseAndReleaseDataset(ds);
    EXPECT_EQ(0, OpenTransactions());

    // A result set whose transaction died with its connection is still freed, silently.
    OpenDatasetPtr orphan = c.GetSmsQueueForOperate();
    ASSERT_NE(nullptr, orphan);
    c.Disconnect();
    // Clears the list so that the last check speaks of the release alone.
    c.errors.clear();
    c.CloseAndReleaseDataset(orphan);
    // Releasing also empties the caller's pointer, so a freed set cannot be used by mistake.
    EXPECT_EQ(nullptr, orphan);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Queues, FailuresLogTheirTextsAndGiveNeutralResults) {
    c.Disconnect();
    c.errors.clear();
    // Without a connection each method returns null, zero, false or an empty list instead of
    // throwing. A caller cannot tell an empty queue from a failed query by these values; the error
    // text makes the difference.
    EXPECT_EQ(nullptr, c.GetSmsQueueForOperate());
    EXPECT_EQ(0, c.QueueCount());
    EXPECT_TRUE(c.GetExpiredSmsIDsFromQueue().empty());
    EXPECT_EQ(nullptr, c.GetScheduledSMsesByPeriod("a", 0, 1));
    EXPECT_FALSE(c.ChangeSendDate("a", "g", 0, 0));
    EXPECT_FALSE(c.PutToResponseQueue("m", "to@x", "s", "f", "t", false, 0));
    EXPECT_EQ(0, c.ResponseQueueCount());
    EXPECT_TRUE(c.GetIncomingModemSMSList().empty());
    EXPECT_EQ(nullptr, c.GetModemStatuses(false));
    EXPECT_EQ(nullptr, c.GetMessagesFromLog());
    // Only the beginnings are compared, because what follows is the text of the underlying error.
    for (const char* prefix : {"Cannot get sms queue: ", "Cannot get expired smses from queue:",
                               "Cannot GetScheduledSMsesByPeriod. ", "Cannot ChangeSendDate:",
                               "Cannot set response for to@x to queue. EDatabaseError: ",
                               "Cannot get response queue count: ", "Cannot GetIncomingModemSMSList:",
                               "Cannot GetModemStatuses: ", "Cannot get log from DB. "}) {
        bool any = false;
        for (const auto& e : c.errors) any |= e.rfind(prefix, 0) == 0;
        EXPECT_TRUE(any) << prefix;
    }
}
