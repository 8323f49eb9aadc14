// The modem driver's writes to the modem tables, on a real database, and how the SMS
// server's own queries read them back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "modem/ModemTables.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;
using talvo::modem::SendAttempt;
using talvo::modem::TDBConnection;

namespace {

// The driver's connection, with its error lines kept for the test.
class ModemConnection : public TDBConnection {
public:
    using TDBConnection::TDBConnection;
    // The connection reports its failures through this call, so each test can check how many lines
    // a failing operation leaves and how they begin.
    void LogError(const std::string& text) override { errors.push_back(text); }
    // Nothing clears this list, so an index counts from the start of the test: errors[0] is the
    // first failure since the fixture was built.
    std::vector<std::string> errors;
};

// One row of sent_sms_statuses as Parts() reads it. The two -1 values differ: in status it
// replaces a NULL, while in reference it is the value stored for a part that has no message
// reference.
struct PartRow {
    int part;
    int reference;
    int status;  // -1 for NULL
    // Compares all three fields, which lets EXPECT_EQ compare whole vectors and so catch surplus
    // or missing rows as well as wrong values.
    bool operator==(const PartRow&) const = default;
};

// GoogleTest finds this operator by the type of its argument and uses it to print the rows when a
// comparison fails; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const PartRow& r) {
    return os << "{part " << r.part << ", ref " << r.reference << ", status " << r.status << "}";
}

// Two connections share one temporary database: db is the driver's side and makes the writes under
// test, check queues rows and reads the results as the SMS server would. What check sees is
// therefore what db has committed, not what db holds in an open transaction.
class ModemTablesTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can assume that both
    // connections are open.
    void SetUp() override {
        ASSERT_TRUE(db.ConnectToDB());
        ASSERT_TRUE(check.ConnectToDB());
    }

    // A row as the SMS server queues it for COM3.
    int32_t Queue(const std::string& receiver, const std::string& text, int parts,
                  std::optional<TDateTime> expiry = datetime::Now() + 1, int32_t historyId = 77) {
        // Port COM3, sender +4911 and sms_type 3 are fixed because GetSMSListForSend selects on
        // them. The default history_id of 77 is shared by many rows; a test that looks rows up by
        // history_id passes its own.
        check.ExecSQL(
            "INSERT INTO modem_smses (history_id, com_port, sender_phone, receiver_phone, text, sms_type, "
            "sms_parts_count, expired_in) VALUES (:h, 'COM3', '+4911', :r, :t, 3, :n, :e)",
            {{"h", int64_t{historyId}},
             {"r", receiver},
             {"t", text},
             {"n", int64_t{parts}},
             {"e", expiry ? fb::Value(fb::Timestamp{*expiry}) : fb::Null()}});
        // The new row is taken to be the one with the highest id. That holds as long as nothing
        // else inserts into modem_smses between the two statements.
        return static_cast<int32_t>(check.Scalar("SELECT MAX(id) FROM modem_smses"));
    }

    // The order by part number makes the result comparable with a literal list. A row without
    // recorded parts gives an empty vector.
    std::vector<PartRow> Parts(int32_t modemSmsId) {
        fb::Dataset ds = check.QuerySQL(
            "SELECT part_number, message_reference, COALESCE(talvosms_status, -1) AS s FROM sent_sms_statuses "
            "WHERE modem_sms_id = :id ORDER BY part_number",
            {{"id", int64_t{modemSmsId}}});
        std::vector<PartRow> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back({ds.FieldByIndex(0).AsInteger(), ds.FieldByIndex(1).AsInteger(), ds.FieldByIndex(2).AsInteger()});
        return out;
    }

    int SmsType(int32_t id) {
        return static_cast<int>(check.Scalar("SELECT sms_type FROM modem_smses WHERE id = :id", {{"id", int64_t{id}}}));
    }

    // talvosms_status of the part, -1 for NULL, -2 when there is no such row.
    int PartStatus(int32_t modemSmsId, int part) {
        // Two different negative values keep "part recorded, no status yet" apart from "part never
        // recorded", which a plain scalar query could blur.
        fb::Dataset ds = check.QuerySQL(
            "SELECT COALESCE(talvosms_status, -1) FROM sent_sms_statuses WHERE modem_sms_id = :id AND part_number = :p",
            {{"id", int64_t{modemSmsId}}, {"p", int64_t{part}}});
        return ds.IsEmpty() ? -2 : ds.FieldByIndex(0).AsInteger();
    }

    // Makes every sms_type 4 update of the queue fail, as a lost connection or a lock
    // would in the middle of the recording.
    void RefuseMarkingAsSent() {
        // The trigger sits on modem_smses alone, so writes to sent_sms_statuses still succeed. A
        // recording that did not put both tables in one transaction would leave its part rows
        // behind, and the tests would see them.
        check.ExecSQL("CREATE EXCEPTION e_test_refused 'refused by the test'");
        check.ExecSQL(
            "CREATE TRIGGER t_test_refuse FOR modem_smses BEFORE UPDATE AS "
            "BEGIN IF (NEW.sms_type = 4) THEN EXCEPTION e_test_refused; END");
    }
    // The exception stays in the database, so RefuseMarkingAsSent() can run once per test: a
    // second CREATE EXCEPTION of the same name would fail.
    void AllowMarkingAsSent() { check.ExecSQL("DROP TRIGGER t_test_refuse"); }

    // Declared first because both connections take its path when they are built. Members are
    // destroyed in reverse order, so the connections close before the folder goes.
    TempAppDir app;
    ModemConnection db{app.path()};
    TestConnection check{app.path()};
};

}  // namespace

TEST_F(ModemTablesTest, QueuedRowsOfThePortAndNumberAreListedWithTheirExpiry) {
    const TDateTime expiry = datetime::EncodeDate(2031, 5, 6);
    const int32_t id = Queue("+491701", "Hello", 1, expiry);
    const int32_t noExpiry = Queue("+491702", "No expiry", 1, std::nullopt);
    // Each of the next three rows differs from a listed one in a single respect: the port, the
    // sender, then the sms_type. A dropped condition in the query would add exactly that row to
    // the list.
    check.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) "
                  "VALUES ('COM4', '+4911', '+49', 'other port', 3)");
    check.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) "
                  "VALUES ('COM3', '+4999', '+49', 'other sender', 3)");
    check.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) "
                  "VALUES ('COM3', '+4911', '+49', 'done', 4)");
    // A port name is a name, not a pattern.
    check.ExecSQL("INSERT INTO modem_smses (com_port, sender_phone, receiver_phone, text, sms_type) "
                  "VALUES ('COM3', '+4911', '+49', 'pattern', 3)");
    // With LIKE in place of equality, "COM%" would return the COM3 rows that are queued by now.
    EXPECT_TRUE(db.GetSMSListForSend("COM%", "+4911").empty());

    auto list = db.GetSMSListForSend("COM3", "+4911");
    // The three are the two rows from Queue() and the one with the text "pattern".
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(id, list[0]->id);
    EXPECT_EQ("+491701", list[0]->receiverPhone);
    EXPECT_EQ("Hello", list[0]->text);
    // Dates count in days, so 1e-8 is a little under a millisecond: enough for the rounding of a
    // database timestamp. The +1 and -1 below are whole days.
    EXPECT_NEAR(expiry, list[0]->expiredIn, 1e-8);
    EXPECT_FALSE(list[0]->IsExpired(expiry - 1));
    EXPECT_TRUE(list[0]->IsExpired(expiry + 1));
    EXPECT_EQ(noExpiry, list[1]->id);
    // A NULL expired_in arrives as 0, a date far in the past, which is why the next check finds
    // the row expired.
    EXPECT_EQ(0, list[1]->expiredIn);
    EXPECT_TRUE(list[1]->IsExpired(datetime::Now()));
    EXPECT_TRUE(db.errors.empty());
}

TEST_F(ModemTablesTest, ThreePartSmsGoesFromModemErrorToSentAtTheSecondTry) {
    // At 153 characters for each part of a joined SMS, 400 characters need three (2 x 153 = 306, 3
    // x 153 = 459). The history id 4242 belongs to this row alone and is used for the journal
    // lookup at the end.
    const int32_t id = Queue("+491701", std::string(400, 'a'), 3, datetime::Now() + 1, 4242);

    const auto firstTry = SendAttempt::Failed(id, 3, false);
    ASSERT_TRUE(db.RecordSendAttempt(firstTry));
    // A failed try writes a row for every part, though none has a reference: -1 with status 101.
    // The sms_type stays 3, which keeps the row in the send list.
    EXPECT_EQ((std::vector<PartRow>{{1, -1, 101}, {2, -1, 101}, {3, -1, 101}}), Parts(id));
    EXPECT_EQ(3, SmsType(id));
    EXPECT_EQ(1u, db.GetSMSListForSend("COM3", "+4911").size()) << "the row is tried again";

    const auto secondTry = SendAttempt::Sent(id, {17, 18, 19});
    ASSERT_TRUE(db.RecordSendAttempt(secondTry));
    // Three rows, not six: the second try replaces those of the first. References go to the parts
    // in list order, so 17 belongs to part 1 and 19 to part 3.
    EXPECT_EQ((std::vector<PartRow>{{1, 17, 10}, {2, 18, 10}, {3, 19, 10}}), Parts(id));
    EXPECT_EQ(4, SmsType(id));
    EXPECT_TRUE(db.GetSMSListForSend("COM3", "+4911").empty());

    // What the SMS server's delivery-report step reads for the journal row.
    EXPECT_EQ((std::vector<IntPair>{{1, 10}, {2, 10}, {3, 10}}), check.GetModemSMSStatusesForSMSID(4242));
    EXPECT_TRUE(db.errors.empty());
}

TEST_F(ModemTablesTest, AttemptsThatSendNothingWriteOneRowPerPartWithoutReference) {
    struct Case {
        const char* name;
        bool expired;
        bool permanent;
        int status;
        int smsType;
    };
    // Status 101 is the one outcome here that leaves sms_type at 3 and so the row in the queue; 9
    // and 55 both close it with 4. The last case sets both flags and must give 9, not 55.
    const Case cases[] = {
        {"expired", true, false, 9, 4},
        {"permanent failure", false, true, 55, 4},
        {"temporary failure", false, false, 101, 3},
        // An expired row is not sent, whatever the modem would have said.
        {"expired before a permanent failure", true, true, 9, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh row for each case, so that no part rows of an earlier case can be mistaken for
        // this one's.
        const int32_t id = Queue("+491701", "Hi", 2);
        SendAttempt attempt = SendAttempt::Failed(id, 2, c.permanent);
        // Set by hand because Failed() takes only the permanent flag, and the last case needs both
        // at once.
        attempt.expired = c.expired;
        ASSERT_TRUE(db.RecordSendAttempt(attempt));
        EXPECT_EQ((std::vector<PartRow>{{1, -1, c.status}, {2, -1, c.status}}), Parts(id));
        EXPECT_EQ(c.smsType, SmsType(id));
    }
    // The part count of an empty text is still one row.
    const int32_t empty = Queue("+491701", "", 1);
    // A part count of 0 must not mean zero rows, or the failure would leave no status to read.
    ASSERT_TRUE(db.RecordSendAttempt(SendAttempt::Failed(empty, 0, true)));
    EXPECT_EQ((std::vector<PartRow>{{1, -1, 55}}), Parts(empty));
    // "Sent" without a single reference sent nothing: the row stays queued.
    const int32_t noReference = Queue("+491701", "Hi", 1);
    ASSERT_TRUE(db.RecordSendAttempt(SendAttempt::Sent(noReference, {})));
    // The same outcome as a temporary failure: one row, no reference, status 101.
    EXPECT_EQ((std::vector<PartRow>{{1, -1, 101}}), Parts(noReference));
    EXPECT_EQ(3, SmsType(noReference));
}

TEST_F(ModemTablesTest, RowWithoutExpiryIsMarkedExpiredAtItsFirstAttempt) {
    Queue("+491701", "Never sent", 1, std::nullopt);
    auto list = db.GetSMSListForSend("COM3", "+4911");
    ASSERT_EQ(1u, list.size());
    // This refers into list, which must stay alive until the last use of sms.
    const auto& sms = *list[0];
    // The NULL expiry was read as 0, so the driver's own check calls the row expired, and the
    // attempt recorded next is Expired rather than a send.
    ASSERT_TRUE(sms.IsExpired(datetime::Now()));
    ASSERT_TRUE(db.RecordSendAttempt(SendAttempt::Expired(sms.id, 1)));
    EXPECT_EQ((std::vector<PartRow>{{1, -1, 9}}), Parts(sms.id));
    EXPECT_EQ(4, SmsType(sms.id));
}

TEST_F(ModemTablesTest, FailedRecordingLeavesNothingHalfWrittenAndCanBeRecordedAgain) {
    const int32_t id = Queue("+491701", "Hi", 2);
    // These rows give the refused recording something to destroy: if it removed them before
    // failing and did not roll back, Parts() would come back empty or changed.
    ASSERT_TRUE(db.RecordSendAttempt(SendAttempt::Failed(id, 2, false)));  // a 101 attempt before

    RefuseMarkingAsSent();
    const auto sent = SendAttempt::Sent(id, {5, 6});
    EXPECT_FALSE(db.RecordSendAttempt(sent));
    // The earlier attempt's rows are still there and the row still queued: neither the
    // new references nor sms_type 4 were written on their own.
    EXPECT_EQ((std::vector<PartRow>{{1, -1, 101}, {2, -1, 101}}), Parts(id));
    EXPECT_EQ(3, SmsType(id));
    // One refused recording logs one line. The count is taken here because the second refusal
    // below adds another.
    ASSERT_EQ(1u, db.errors.size());
    EXPECT_NE(std::string::npos, db.errors[0].find("Cannot record the send attempt of modem SMS #")) << db.errors[0];
    ASSERT_EQ(1u, db.GetSMSListForSend("COM3", "+4911").size());
    EXPECT_FALSE(db.RecordSendAttempt(sent)) << "still refused";

    AllowMarkingAsSent();
    // The same attempt object serves all three calls, so a failed recording can be repeated with
    // the references the modem gave, without a new send.
    EXPECT_TRUE(db.RecordSendAttempt(sent));
    EXPECT_EQ((std::vector<PartRow>{{1, 5, 10}, {2, 6, 10}}), Parts(id));
    EXPECT_EQ(4, SmsType(id));
    EXPECT_TRUE(db.GetSMSListForSend("COM3", "+4911").empty());
}

TEST_F(ModemTablesTest, RecordingForARowThatIsGoneWritesNothing) {
    // No row has this id. Both kinds of attempt are tried, since one carries references and the
    // other only a part count.
    EXPECT_FALSE(db.RecordSendAttempt(SendAttempt::Sent(999999, {1, 2})));
    EXPECT_FALSE(db.RecordSendAttempt(SendAttempt::Expired(999999, 1)));
    // The whole table is counted, because this test queues no rows and part rows under any id
    // would be wrong.
    EXPECT_EQ(0, check.Scalar("SELECT COUNT(*) FROM sent_sms_statuses"));
    EXPECT_EQ(2u, db.errors.size());
}

TEST_F(ModemTablesTest, PartOperations) {
    const int32_t id = Queue("+491701", "Hi", 2);
    // An empty list and a removal that finds nothing both return false, yet neither is an error
    // and neither is logged.
    EXPECT_FALSE(db.AddMessageReferencesForStatus(id, {})) << "an empty list";
    EXPECT_TRUE(Parts(id).empty());
    EXPECT_TRUE(db.errors.empty());
    EXPECT_FALSE(db.RemoveTemporarySentSMSStatuses(id)) << "nothing to remove";

    ASSERT_TRUE(db.AddMessageReferencesForStatus(id, {200, 201}));
    // Parts are numbered from 1 in list order, and the status stays NULL until a report comes.
    EXPECT_EQ((std::vector<PartRow>{{1, 200, -1}, {2, 201, -1}}), Parts(id));
    // A report by part; -1 and 0 are stored as NULL.
    const TDateTime t = datetime::EncodeDate(2030, 1, 2);
    // The values after the part number are the original status, the talvosms status, the time the
    // report came in and the delivery time. The 0 at the end is stored as NULL.
    ASSERT_TRUE(db.SetSentSMSStatus(id, 2, 0x40, 22, t, 0));
    fb::Dataset ds = check.QuerySQL(
        "SELECT original_status, talvosms_status, status_incoming_time, sms_delivery_time FROM sent_sms_statuses "
        "WHERE modem_sms_id = :id AND part_number = 2",
        {{"id", int64_t{id}}});
    EXPECT_EQ(0x40, ds.FieldByIndex(0).AsInteger());
    EXPECT_EQ(22, ds.FieldByIndex(1).AsInteger());
    EXPECT_NEAR(t, ds.FieldByIndex(2).AsDateTime(), 1e-8);
    EXPECT_TRUE(ds.FieldByIndex(3).IsNull());
    // A later report overwrites the earlier one entirely: -1 turns the 0x40 stored above back into
    // NULL.
    ASSERT_TRUE(db.SetSentSMSStatus(id, 2, -1, 11, 0, t));
    EXPECT_TRUE(check.QuerySQL("SELECT original_status FROM sent_sms_statuses WHERE modem_sms_id = :id AND "
                               "part_number = 2", {{"id", int64_t{id}}}).FieldByIndex(0).IsNull());
    EXPECT_FALSE(db.SetSentSMSStatus(id, 3, -1, 11, 0, 0)) << "no such part";

    EXPECT_TRUE(db.MarkOutgoingAsSent(id));
    EXPECT_EQ(4, SmsType(id));
    EXPECT_FALSE(db.MarkOutgoingAsSent(999999));
    // Despite the name, status does not matter: part 1, which has none, and part 2, which has 11,
    // both go.
    EXPECT_TRUE(db.RemoveTemporarySentSMSStatuses(id));
    EXPECT_TRUE(Parts(id).empty());

    // References for a row that does not exist: all or nothing, logged.
    EXPECT_FALSE(db.AddMessageReferencesForStatus(999999, {1, 2}));
    EXPECT_EQ(0, check.Scalar("SELECT COUNT(*) FROM sent_sms_statuses"));
    // A single line for the whole test, so the calls above that returned false for a missing part,
    // a missing row or nothing to remove logged nothing.
    ASSERT_EQ(1u, db.errors.size());
    EXPECT_EQ(0u, db.errors[0].find("Cannot AddMessageReferencesForStatus. ")) << db.errors[0];
}

TEST_F(ModemTablesTest, StatusReportMatchesTheNewestPartByPortReferenceAndNumberSuffix) {
    const int32_t older = Queue("0049170123456", "older", 1);
    const int32_t newer = Queue("0049170123456", "newer", 1);
    const int32_t otherNumber = Queue("+4917099", "other", 1);
    // Puts a full day between the two rows with the same number, so which one is newest does not
    // hang on rows queued within the same instant.
    check.ExecSQL("UPDATE modem_smses SET date_time = :d WHERE id = :id",
                  {{"d", fb::Timestamp{datetime::Now() - 1}}, {"id", int64_t{older}}});
    // All three share reference 42, so the reference alone cannot pick the row; the number and the
    // date have to.
    for (int32_t id : {older, newer, otherNumber}) ASSERT_TRUE(db.AddMessageReferencesForStatus(id, {42}));

    using Result = TDBConnection::ReportResult;
    struct Case {
        const char* port;
        const char* number;
        int reference;
        Result expected;
    };
    // Order matters: the cases that must not match come first and the only match last, so the
    // statuses checked after the loop come from that one report. It matches because 0049170123456
    // ends in 49170123456, the digits after the plus sign.
    const Case cases[] = {
        {"COM3", "", 42, Result::NoMatch},
        {"COM3", "+", 42, Result::NoMatch},
        {"COM3", "000", 42, Result::NoMatch},
        {"COM3", "%", 42, Result::NoMatch},    // would match every row as a pattern
        {"COM3", "4917012345_", 42, Result::NoMatch},
        {"COM3", "+49170123456", 41, Result::NoMatch},
        {"COM4", "+49170123456", 42, Result::NoMatch},
        {"COM3", "+49170123456", 42, Result::Stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " \"" + c.number + "\" " + std::to_string(c.reference));
        EXPECT_EQ(c.expected, db.ApplyStatusReport(c.port, c.number, c.reference, 0, 11, datetime::Now(), 0));
    }
    EXPECT_EQ(11, PartStatus(newer, 1));
    EXPECT_EQ(-1, PartStatus(older, 1));
    EXPECT_EQ(-1, PartStatus(otherNumber, 1));
    // A national form of the same number ends the same way.
    EXPECT_TRUE(db.SetSentSMSStatus("COM3", "0170123456", 42, 0x46, 53, datetime::Now(), 0));
    // Without its leading zero the number is 170123456, still an ending of the stored one. The new
    // status 53 replaces the 11 written before.
    EXPECT_EQ(53, PartStatus(newer, 1));
    EXPECT_TRUE(db.errors.empty());
}

TEST_F(ModemTablesTest, StatusReportMatchesWhicheverNumberIsTheLonger) {
    // A national row ("0..." kept as written) gets its report in international form,
    // and the other way round.
    const int32_t national = Queue("07123456789", "national", 1);
    const int32_t international = Queue("4917012345", "international", 1);
    // Without its zeros nothing is left of this number, and an empty ending would fit any number,
    // so no report may reach this row.
    const int32_t zeros = Queue("000", "no digits but zeros", 1);
    for (int32_t id : {national, international, zeros}) ASSERT_TRUE(db.AddMessageReferencesForStatus(id, {5}));
    // Either number may be the ending of the other. +447123456789 ends in 7123456789, which is the
    // national row without its 0; 017012345 without its 0 is an ending of 4917012345. +4417012345
    // shares the last digits but neither contains the other, so it matches nothing.
    const struct {
        const char* number;
        int32_t row;     // the row stored, 0 for none
    } cases[] = {
        {"+447123456789", national},
        {"00447123456789", national},
        {"07123456789", national},
        {"017012345", international},
        {"+4917012345", international},
        {"+4417012345", 0},
        {"+0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // Clears what the previous case stored; otherwise an old 11 would pass for a match or
        // count as a wrong one.
        check.ExecSQL("UPDATE sent_sms_statuses SET talvosms_status = NULL");
        const auto result = db.ApplyStatusReport("COM3", c.number, 5, 0, 11, datetime::Now(), 0);
        EXPECT_EQ(result, c.row ? TDBConnection::ReportResult::Stored : TDBConnection::ReportResult::NoMatch);
        // Checks all three rows, so a report that reached the right row and another one as well
        // also fails.
        for (int32_t id : {national, international, zeros}) EXPECT_EQ(PartStatus(id, 1), id == c.row ? 11 : -1) << id;
    }
    EXPECT_TRUE(db.errors.empty());
}

TEST_F(ModemTablesTest, StatusReportForAnAlphanumericReceiverWithWildcardCharacters) {
    const int32_t id = Queue("Info_100%", "to a short name", 1);
    // Chosen to fit "Info_100%" as a LIKE pattern: the underscore would take the X and the percent
    // sign the final 0. Both rows carry reference 7, so only a literal comparison keeps them
    // apart.
    const int32_t other = Queue("InfoX1000", "another", 1);
    for (int32_t row : {id, other}) ASSERT_TRUE(db.AddMessageReferencesForStatus(row, {7}));
    EXPECT_FALSE(db.SetSentSMSStatus("COM3", "Info%", 7, 0, 11, datetime::Now(), 0)) << "not a pattern";
    EXPECT_EQ(-1, PartStatus(id, 1));
    EXPECT_TRUE(db.SetSentSMSStatus("COM3", "Info_100%", 7, 0, 11, datetime::Now(), 0));
    EXPECT_EQ(11, PartStatus(id, 1));
    EXPECT_EQ(-1, PartStatus(other, 1));
    // The wildcard characters also match literally at the end of the receiver.
    EXPECT_TRUE(db.SetSentSMSStatus("COM3", "_100%", 7, 0, 22, datetime::Now(), 0));
    EXPECT_EQ(22, PartStatus(id, 1));
    EXPECT_EQ(-1, PartStatus(other, 1));
}

TEST_F(ModemTablesTest, StatusReportOnADatabaseErrorIsToldFromNoMatch) {
    const int32_t id = Queue("+491701", "Hi", 1);
    ASSERT_TRUE(db.AddMessageReferencesForStatus(id, {9}));
    // The reference is stored before the connection goes, so the report would have matched; the
    // failure can come only from the database.
    db.Disconnect();
    // The caller keeps the report for later only in this case.
    EXPECT_EQ(TDBConnection::ReportResult::Failed,
              db.ApplyStatusReport("COM3", "+491701", 9, 0, 11, datetime::Now(), 0));
    ASSERT_EQ(1u, db.errors.size());
    EXPECT_EQ(0u, db.errors[0].find("Can not get SentSMSStatusID: ")) << db.errors[0];
    // An empty number is no match without asking the database.
    EXPECT_EQ(TDBConnection::ReportResult::NoMatch, db.ApplyStatusReport("COM3", "+0", 9, 0, 11, datetime::Now(), 0));
    // Still one line: a query on the closed connection would have logged a second.
    EXPECT_EQ(1u, db.errors.size());
}

TEST_F(ModemTablesTest, IncomingSmsIsStoredAsTypeOneForTheServer) {
    const TDateTime received = datetime::EncodeDate(2026, 3, 4) + 0.5;
    // The umlauts and the quotes must come back unchanged, which covers both the character set and
    // the passing of the text as a parameter.
    ASSERT_TRUE(db.SaveIncomingModemSMS("COM3", "+491709", "+4911", "Grüße, 'quoted'", 2, received));
    auto rows = check.GetIncomingModemSMSList();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("+491709", rows[0].smsSender);
    EXPECT_EQ("+4911", rows[0].smsReceiver);
    EXPECT_EQ("Grüße, 'quoted'", rows[0].smsText);
    EXPECT_EQ(2, rows[0].smsCount);
    EXPECT_NEAR(received, rows[0].smsDate, 1e-8);
    // An incoming row has no journal entry and no expiry, unlike the rows queued for sending.
    EXPECT_EQ(1, check.Scalar("SELECT COUNT(*) FROM modem_smses WHERE com_port = 'COM3' AND history_id IS NULL "
                              "AND expired_in IS NULL AND sms_type = 1"));

    // A value the table cannot hold is refused and logged.
    EXPECT_FALSE(db.SaveIncomingModemSMS("COM3", std::string(40, '1'), "+4911", "x", 1, received));
    ASSERT_EQ(1u, db.errors.size());
    EXPECT_EQ(0u, db.errors[0].find("Cannot save incoming modem SMS: ")) << db.errors[0];
}

TEST_F(ModemTablesTest, ModemStateRowsFollowTheModemAndSimOnThePort) {
    auto rowCount = [&] { return check.Scalar("SELECT COUNT(*) FROM modem_statuses WHERE com_port = 'COM3'"); };
    // The id settles ties, since two writes in quick succession can carry the same
    // last_check_time. The column name is pasted into the SQL, so pass only literals.
    auto newest = [&](const std::string& column) {
        return check.ScalarText("SELECT FIRST 1 " + column +
                                " FROM modem_statuses WHERE com_port = 'COM3' ORDER BY last_check_time DESC, id DESC");
    };

    // A check that failed on a port never seen adds a row with the port only.
    ASSERT_TRUE(db.SetModemStatusFailed("COM3"));
    EXPECT_EQ(1, rowCount());
    // ScalarText gives an empty string here for a column that was never filled.
    EXPECT_EQ("", newest("equipment_imei"));
    EXPECT_EQ("", newest("last_success_time"));

    // The first successful check fills that row; the IMEI keeps only its digits.
    ASSERT_TRUE(db.SetModemStatus("COM3", "+CGSN: \"350000000000001\"", "Acme", "M1", "8949000000000000001", true));
    EXPECT_EQ(1, rowCount());
    EXPECT_EQ("350000000000001", newest("equipment_imei"));
    EXPECT_EQ("Acme", newest("vendor_name"));
    EXPECT_EQ("M1", newest("equipment_name"));
    EXPECT_EQ("8949000000000000001", newest("iccid"));
    EXPECT_NE("", newest("last_success_time"));
    // The lowest id is the first row, kept with its success time so that later checks can show
    // that new rows leave it alone.
    const int64_t firstId = check.Scalar("SELECT MIN(id) FROM modem_statuses");
    const std::string firstSuccess =
        check.ScalarText("SELECT last_success_time FROM modem_statuses WHERE id = :id", {{"id", firstId}});

    // A new modem on the port starts a new row; the old one keeps its times.
    ASSERT_TRUE(db.SetModemStatus("COM3", "350000000000002", "Acme", "M2", "8949000000000000001", true));
    EXPECT_EQ(2, rowCount());
    EXPECT_EQ("350000000000002", newest("equipment_imei"));
    EXPECT_EQ(firstSuccess,
              check.ScalarText("SELECT last_success_time FROM modem_statuses WHERE id = :id", {{"id", firstId}}));
    // So does a new SIM in it.
    ASSERT_TRUE(db.SetModemStatus("COM3", "350000000000002", "Acme", "M2", "8949000000000000002", true));
    EXPECT_EQ(3, rowCount());
    // The same modem and SIM again refresh their row.
    ASSERT_TRUE(db.SetModemStatus("COM3", "350000000000002", "Acme", "M2", "8949000000000000002", true));
    EXPECT_EQ(3, rowCount());

    // A failed check only refreshes the newest row's check time.
    const int64_t newestId = check.Scalar(
        "SELECT FIRST 1 id FROM modem_statuses WHERE com_port = 'COM3' ORDER BY last_check_time DESC, id DESC");
    ASSERT_TRUE(db.SetModemStatusFailed("COM3"));
    EXPECT_EQ(3, rowCount());
    EXPECT_EQ(newestId, check.Scalar("SELECT FIRST 1 id FROM modem_statuses WHERE com_port = 'COM3' "
                                     "ORDER BY last_check_time DESC, id DESC"));
    // The failed check knows no identity, and it must not blank the one already stored.
    EXPECT_EQ("350000000000002", newest("equipment_imei"));

    // Registration status of the newest row; a port never seen gets a row of its own.
    ASSERT_TRUE(db.SetModemNetworkStatus("COM3", 5));
    EXPECT_EQ("5", newest("network_status"));
    // One row in the whole table: the two older COM3 rows did not get the registration status.
    EXPECT_EQ(1, check.Scalar("SELECT COUNT(*) FROM modem_statuses WHERE network_status IS NOT NULL"));
    ASSERT_TRUE(db.SetModemNetworkStatus("COM9", 6));
    EXPECT_EQ(1, check.Scalar("SELECT COUNT(*) FROM modem_statuses WHERE com_port = 'COM9' AND network_status = 6"));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(db.errors.empty()) << db.errors.front();
}

TEST_F(ModemTablesTest, ModemAnswersLongerThanTheirColumnsAreCutRatherThanFailEveryCheck) {
    // Every value is longer than its column: 16 digits are cut to 15, the two names from 150 to
    // 100 characters and the ICCID from 40 to 30.
    ASSERT_TRUE(db.SetModemStatus("COM3", "3500000000000019", std::string(150, 'v'), std::string(150, 'n'),
                                  std::string(40, '8'), true));
    EXPECT_EQ("350000000000001", check.ScalarText("SELECT equipment_imei FROM modem_statuses"));
    EXPECT_EQ(100u, check.ScalarText("SELECT vendor_name FROM modem_statuses").size());
    EXPECT_EQ(100u, check.ScalarText("SELECT equipment_name FROM modem_statuses").size());
    EXPECT_EQ(30u, check.ScalarText("SELECT iccid FROM modem_statuses").size());
    EXPECT_TRUE(db.errors.empty()) << db.errors.front();
}

TEST_F(ModemTablesTest, ModemAnswersThatAreNotUtf8AreWrittenRatherThanLoseTheIdentity) {
    // The second literal is split on purpose: in one piece, the F of FM-1 would be read as another
    // hex digit of the escape before it.
    ASSERT_TRUE(db.SetModemStatus("COM3", "351234567890123", "Fake\xfe\xff", "\xff\xfe\xfd" "FM-1", "8949", true));
    EXPECT_EQ("351234567890123", check.ScalarText("SELECT equipment_imei FROM modem_statuses"));
    // Each byte that is not valid UTF-8 becomes one question mark, so the two bad bytes give two
    // and the three in the next value give three.
    EXPECT_EQ("Fake??", check.ScalarText("SELECT vendor_name FROM modem_statuses"));
    EXPECT_EQ("???FM-1", check.ScalarText("SELECT equipment_name FROM modem_statuses"));
    EXPECT_TRUE(db.errors.empty()) << db.errors.front();
}

TEST_F(ModemTablesTest, OperationsWithoutAConnectionLogAndReturnTheNeutralResult) {
    db.Disconnect();
    EXPECT_TRUE(db.GetSMSListForSend("COM3", "+4911").empty());
    EXPECT_FALSE(db.RecordSendAttempt(SendAttempt::Failed(1, 1, false)));
    EXPECT_FALSE(db.SetModemStatus("COM3", "1", "", "", "", true));
    EXPECT_FALSE(db.SetSentSMSStatus("COM3", "+491", 1, 0, 11, 0, 0));
    // One line for each of the four calls, in call order, so errors[1] belongs to
    // RecordSendAttempt. SetModemStatus and SetSentSMSStatus fail at the lookup of their row, as
    // their messages show.
    ASSERT_EQ(4u, db.errors.size());
    EXPECT_EQ(0u, db.errors[0].find("Cannot GetSMSListForSend: ")) << db.errors[0];
    EXPECT_EQ(0u, db.errors[2].find("Can not get ModemID: ")) << db.errors[2];
    EXPECT_EQ(0u, db.errors[3].find("Can not get SentSMSStatusID: ")) << db.errors[3];
}
