// Delivery reports and incoming SMS on a real database against the fake gateway:
// statuses from the gateway and from the modem driver's part statuses written
// into the journal with their replies, incoming SMS addressed, stored, queued as
// mails and acknowledged, and the ones nobody took tried again later.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "RoadRig.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "server/DeliveryReports.h"
#include "server/Replies.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

// The fixture registers kAnna and kCarl for each test; kDora becomes a user in the addressing test
// alone. kAnna is added with the short name anna, kCarl with an empty one, so a text starting with
// [anna] can address the first but not the second.
const std::string kAnna = "anna@example.com";
const std::string kCarl = "carl@example.com";
const std::string kDora = "dora@example.com";

using ReportsRig = GatewayAccountRig;

// One row of response_queue, read as plain strings. The tests compare type with the reply kinds
// TalvoSMSOK, TalvoSMSERR and TalvoSMSINC.
struct QueuedMail {
    std::string to, subject, from, type, text;
};

// A HISTORY row that has an incoming_id, with its text already decrypted so that tests can compare
// it with what the sender wrote.
struct IncomingRow {
    int32_t id = 0;
    std::string user;  // "(null)" for NULL
    int incomingId = 0, isSent = 0, deliveredId = 0, smsCount = 0;
    std::string sender, receiver, text;
    TDateTime date = 0;
};

// Gives each test a database with two users, a running fake gateway and the reports object under
// test. The helpers write rows as the sender or the modem driver would and read the results back
// through SQL, so the checks rest on what was stored and not on what the methods claim.
class ReportsFixture : public ::testing::Test {
protected:
    // The account is set and the fake started before its Url() is handed to the SOAP client. The
    // checks here are EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the
    // function, which a constructor does not allow.
    ReportsFixture() {
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        rig.gateway.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
        EXPECT_TRUE(rig.db.AddUser(kAnna, "Anna", 100, 30, "", "anna", "", "", "", 0));
        EXPECT_TRUE(rig.db.AddUser(kCarl, "Carl", 100, 30, "", "", "", "", "", 0));
        // With these tags a text such as "[anna] Thanks" carries the short name anna. The tests of
        // incoming SMS rely on them, and one changes them for a while to make a known short name
        // unreadable.
        server()->SetShortNameStartTag("[");
        server()->SetShortNameEndTag("]");
    }

    std::shared_ptr<IXMLServerType> server() { return rig.profile->Get_Server(); }

    // A row handed over: sent, with status 10 when a report was wished, else NULL.
    int32_t SentRow(const std::string& user, bool withDelivery, int suppressResponse = 0) {
        // Text and subject are stored encrypted with the rig's pass phrase. The reply subject
        // "Deliv: Dinner" can appear later only if the code under test decrypts the subject with
        // the same phrase.
        const std::string pass = rig.PassPhrase();
        const TDateTime now = datetime::Now();
        EXPECT_EQ(rig.db.SaveHistory(user, "+41791234567", TCryptoUtils::EncryptText("Hello Bob", pass), true, now,
                                     now, withDelivery, "Bob", TCryptoUtils::EncryptText("Dinner", pass), 7, "G-1",
                                     false, 1, 1, "ACME", suppressResponse, 0, false),
                  1);
        // Takes the highest id as the row just saved, which holds as long as ids grow and nothing
        // else writes to HISTORY in between.
        return static_cast<int32_t>(rig.db.Scalar("SELECT MAX(id) FROM HISTORY"));
    }
    // A modem row the driver has sent (type 4) for the journal row, and its part statuses.
    void ModemSent(int32_t historyId, int parts, const std::vector<std::pair<int, std::optional<int>>>& statuses) {
        // The id is drawn from the generator before the insert, because the part statuses below
        // must name the same modem row.
        const int64_t modemId = rig.db.Scalar("SELECT GEN_ID(gen_modem_smses_id, 1) FROM RDB$DATABASE");
        rig.db.ExecSQL(
            "INSERT INTO modem_smses (id, history_id, com_port, sender_phone, receiver_phone, text, sms_type, "
            "sms_parts_count) VALUES (:id, :h, 'COM1', '+4911', '+41791234567', 'Hello', 4, :parts)",
            {{"id", modemId}, {"h", int64_t{historyId}}, {"parts", int64_t{parts}}});
        // References count in the order of the list, not of the parts: for statuses listed as
        // parts 3, 1, 2 the references 1, 2, 3 go to those parts in turn. A result that follows
        // part order therefore cannot come from the insertion order.
        int reference = 1;
        // A pair without a status still writes a row, with NULL in talvosms_status. That differs
        // from a part that has no row at all, and the combining test covers both.
        for (const auto& [part, status] : statuses)
            rig.db.ExecSQL(
                "INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference, talvosms_status) "
                "VALUES (:m, :p, :r, :s)",
                {{"m", modemId},
                 {"p", int64_t{part}},
                 {"r", int64_t{reference++}},
                 {"s", status ? fb::Value(int64_t{*status}) : fb::Null()}});
    }
    // An incoming row as the modem driver writes it (type 1).
    int32_t ModemIncoming(const std::string& sender, const std::string& text, TDateTime date, int64_t id = 0) {
        // An id of 0 draws a fresh one from the generator. A caller passes its own id to make a
        // modem row collide with the id of a gateway message.
        if (id == 0) id = rig.db.Scalar("SELECT GEN_ID(gen_modem_smses_id, 1) FROM RDB$DATABASE");
        rig.db.ExecSQL(
            "INSERT INTO modem_smses (id, com_port, sender_phone, receiver_phone, text, sms_type, date_time, "
            "sms_parts_count) VALUES (:id, 'COM1', :s, '+4911', :t, 1, :d, 1)",
            {{"id", id}, {"s", sender}, {"t", text}, {"d", fb::Timestamp{date}}});
        return static_cast<int32_t>(id);
    }
    // The incoming tests see 1 while a modem row waits and 2 once it has been taken over into the
    // journal.
    int ModemSmsType(int32_t id) {
        return static_cast<int>(rig.db.Scalar("SELECT sms_type FROM modem_smses WHERE id = :id", {{"id", int64_t{id}}}));
    }

    // delivered_id, -1 for NULL.
    int Status(int32_t id) {
        return static_cast<int>(
            rig.db.Scalar("SELECT COALESCE(delivered_id, -1) FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}}));
    }
    // Writes the status straight into the row, past the code under test, so a case can start from
    // a chosen status without a reply becoming owed for it.
    void SetStatus(int32_t id, std::optional<int> status) {
        rig.db.ExecSQL("UPDATE HISTORY SET delivered_id = :s WHERE id = :id",
                       {{"s", status ? fb::Value(int64_t{*status}) : fb::Null()}, {"id", int64_t{id}}});
    }

    std::vector<QueuedMail> Mails() {
        // Ordering by id gives the mails in the order they were queued, which tests rely on when
        // they look at mails[0] and mails[1].
        fb::Dataset ds = rig.db.QuerySQL("SELECT * FROM response_queue ORDER BY id");
        std::vector<QueuedMail> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back({ds.FieldByName("to_field").AsString(), ds.FieldByName("subject_field").AsString(),
                           ds.FieldByName("from_field").AsString(), ds.FieldByName("sms_type").AsString(),
                           ds.FieldByName("mail_text").AsString()});
        return out;
    }
    // Empties the queue alone; journal rows and replies still owed stay as they are.
    void ClearMails() { rig.db.ExecSQL("DELETE FROM response_queue"); }

    std::vector<IncomingRow> IncomingRows() {
        // The filter on incoming_id leaves out journal rows that do not stem from an incoming SMS.
        // Ordering by id lets tests address rows by the order in which they were stored.
        fb::Dataset ds = rig.db.QuerySQL("SELECT * FROM HISTORY WHERE incoming_id IS NOT NULL ORDER BY id");
        std::vector<IncomingRow> out;
        const std::string pass = rig.PassPhrase();
        for (ds.First(); !ds.Eof(); ds.Next()) {
            IncomingRow r;
            r.id = ds.FieldByName("id").AsInteger();
            // NULL means that no user was found for the SMS. It gets its own marker so that it
            // cannot be mistaken for an empty user id.
            r.user = ds.FieldByName("user_id").IsNull() ? "(null)" : ds.FieldByName("user_id").AsString();
            r.incomingId = ds.FieldByName("incoming_id").AsInteger();
            r.isSent = ds.FieldByName("is_sent").AsInteger();
            r.deliveredId = ds.FieldByName("delivered_id").AsInteger();
            r.smsCount = ds.FieldByName("sms_count").AsInteger();
            r.sender = ds.FieldByName("sender_id").AsString();
            r.receiver = ds.FieldByName("receipient").AsString();
            // Decrypting with the rig's pass phrase also checks the storing side: text saved in
            // the clear or under another phrase would not come back as the original.
            r.text = TCryptoUtils::DecryptText(ds.FieldByName("text").AsString(), pass);
            r.date = ds.FieldByName("date_time").AsDateTime();
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> Users(const std::vector<IncomingRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.user);
        return out;
    }
    std::vector<std::string> Recipients(const std::vector<QueuedMail>& mails) {
        std::vector<std::string> out;
        for (const auto& m : mails) out.push_back(m.to);
        return out;
    }
    // Works on its own copy, so the caller's list keeps its order. Used where one SMS reaches
    // several users and the order among them does not matter.
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // The whole line must match, and the same entry must have gone to both the panel and the log;
    // one entry for each would not count.
    bool PanelHas(const std::string& text) const {
        for (const auto& l : rig.panel)
            if (l.text == text && l.toPanel && l.toLog) return true;
        return false;
    }
    // A trigger that makes the journal's inserts or updates that meet the
    // condition fail, as a full disk or a lost connection would.
    void Refuse(const std::string& event, const std::string& condition) {
        // The exception has to exist before a trigger can name it. Both names are fixed, so
        // StopRefusing must run before Refuse can be called again in the same test.
        rig.db.ExecSQL("CREATE EXCEPTION e_test_refused 'refused by the test'");
        // The condition is pasted into the trigger body and may use NEW and, for updates, OLD. A
        // condition that yields NULL does not raise, so comparisons that can meet NULL need IS
        // DISTINCT FROM.
        rig.db.ExecSQL("CREATE TRIGGER test_refuse FOR HISTORY ACTIVE BEFORE " + event +
                       " POSITION 5 AS BEGIN IF (" + condition + ") THEN EXCEPTION e_test_refused; END");
    }
    void StopRefusing() {
        // The trigger goes first, because Firebird refuses to drop an exception that a trigger
        // still depends on.
        rig.db.ExecSQL("DROP TRIGGER test_refuse");
        rig.db.ExecSQL("DROP EXCEPTION e_test_refused");
    }

    // Times on the fixed day 17 May 2024, the same day that the gateway messages carry as text, so
    // parsed dates can be compared exactly.
    static TDateTime At(int h, int n, int s) { return datetime::EncodeDate(2024, 5, 17) + datetime::EncodeTime(h, n, s, 0); }

    // The order of these members matters: they are built from top to bottom, and replies takes rig
    // while reports takes both rig and replies.
    ReportsRig rig;
    TFakeGateway fake;
    Replies replies{rig};
    DeliveryReports reports{rig, replies};
};

// These three classes add nothing to the fixture; they give the tests separate suite names, so
// each group can be run by itself.
class ReportsDelivery : public ReportsFixture {};
class ReportsIncoming : public ReportsFixture {};
class ReportsUnsentIncoming : public ReportsFixture {};

// ---------------------------------------------------------------- delivery reports

TEST_F(ReportsDelivery, GatewayDuplicateIdKeepsItsFirstStatus) {
    // The first two rows wait with status 10, the third holds NULL because no report was wished.
    // The gateway then reports 11 and after it 55 for the first row, and 55 for the second.
    const int32_t a = SentRow(kAnna, true);
    const int32_t b = SentRow(kAnna, true);
    const int32_t notAsked = SentRow(kAnna, false);
    fake.AddDelivery(a, 11);
    fake.AddDelivery(a, 55);
    fake.AddDelivery(b, 55);

    reports.OperateDeliveryReports();

    const auto calls = fake.Calls("SMS_ResultDelivery");
    ASSERT_EQ(calls.size(), 1u);
    // Both waiting ids travel in one request, joined by a comma. The row without a wished report
    // is not in the list.
    EXPECT_EQ(calls[0].Param("ListUserID"), std::to_string(a) + "," + std::to_string(b));
    EXPECT_TRUE(calls[0].credentialsOk);
    EXPECT_TRUE(fake.ProtocolErrors().empty());
    // Of the two reports for this row the first one, 11, is stored and the later 55 is dropped, so
    // a single success mail goes out and no failure mail follows it.
    EXPECT_EQ(Status(a), 11);
    EXPECT_EQ(Status(b), 55);
    EXPECT_EQ(Status(notAsked), -1);
    const auto mails = Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].subject, "Deliv: Dinner");
    EXPECT_EQ(mails[0].type, "TalvoSMSOK");
    EXPECT_NE(mails[0].text.find("Delivered to mobile"), std::string::npos);
    EXPECT_EQ(mails[1].type, "TalvoSMSERR");
    EXPECT_NE(mails[1].text.find("Delivery to phone failed"), std::string::npos);

    // Nothing waits any more: the gateway is not asked again.
    fake.ClearCalls();
    // Both rows have left status 10 for 11 and 55, so no id is left to ask about and the request
    // is not sent at all, not even with an empty list.
    reports.OperateDeliveryReports();
    EXPECT_EQ(fake.CallCount("SMS_ResultDelivery"), 0u);
    EXPECT_EQ(Mails().size(), 2u);
}

TEST_F(ReportsDelivery, OnlyRowsSentWithinTheBoundAreAskedFor) {
    const int32_t fresh = SentRow(kAnna, true);
    const int32_t old = SentRow(kAnna, true);
    // Eight days back falls outside the bound that holds until SetDeliveryReportDays is called.
    // The status stays 10, so age alone keeps the row from being asked for.
    rig.db.ExecSQL("UPDATE HISTORY SET date_time = DATEADD(-8 DAY TO CURRENT_TIMESTAMP) WHERE id = :id",
                   {{"id", int64_t{old}}});
    fake.AddDelivery(fresh, 11);
    fake.AddDelivery(old, 11);

    reports.OperateDeliveryReports();
    auto calls = fake.Calls("SMS_ResultDelivery");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Param("ListUserID"), std::to_string(fresh));
    EXPECT_EQ(Status(fresh), 11);
    EXPECT_EQ(Status(old), 10);  // keeps its status

    // A wider bound asks for it again.
    fake.ClearCalls();
    // Thirty days cover the row that is eight days old. The fresh row is missing from this request
    // because it already got its 11 in the first pass.
    reports.SetDeliveryReportDays(30);
    reports.OperateDeliveryReports();
    calls = fake.Calls("SMS_ResultDelivery");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Param("ListUserID"), std::to_string(old));
    EXPECT_EQ(Status(old), 11);
}

TEST_F(ReportsDelivery, GatewayAnswerIsReadEntryByEntry) {
    LogCapture log;
    const int32_t a = SentRow(kAnna, true);
    const int32_t b = SentRow(kAnna, true);
    const int32_t other = SentRow(kCarl, false);
    // Another wrapping than the fake's own, an entry that cannot be read, and one
    // for a row that was not asked about.
    fake.Queue("SMS_ResultDelivery",
               {"<r:Reports xmlns:r=\"urn:x\"><r:Group>"
                "<Item><SMSDelivery>x</SMSDelivery><UserMessageID>" + std::to_string(a) + "</UserMessageID></Item>"
                "<Item><SMSDelivery>53</SMSDelivery><UserMessageID>" + std::to_string(a) + "</UserMessageID></Item>"
                "<Item><SMSDelivery>11</SMSDelivery><UserMessageID>" + std::to_string(other) + "</UserMessageID></Item>"
                "</r:Group><Item><SMSDelivery>22</SMSDelivery><UserMessageID>" + std::to_string(b) +
                    "</UserMessageID></Item></r:Reports>",
                std::nullopt, 0, 0});

    reports.OperateDeliveryReports();

    // The unreadable x is logged and passed over without using up the row's turn, so the next
    // entry for the same id supplies 53. One bad entry thus costs neither its row nor the entries
    // after it.
    EXPECT_EQ(Status(a), 53);
    EXPECT_EQ(Status(b), 22);
    // A status of 11 came for this row, but its id was not in the request, so it keeps NULL and
    // its owner gets no mail.
    EXPECT_EQ(Status(other), -1);
    EXPECT_TRUE(log.Has("Cannot parse response from service: "));
    EXPECT_EQ(Recipients(Mails()), (std::vector<std::string>{kAnna, kAnna}));
}

TEST_F(ReportsDelivery, GatewayFailureIsNotifiedAndChangesNothing) {
    LogCapture log;
    const int32_t a = SentRow(kAnna, true);
    fake.AddDelivery(a, 11);
    // The prepared fault answers one call. The report added above stays at the fake and is what
    // the second pass receives.
    fake.Queue("SMS_ResultDelivery", {std::nullopt, std::string("Server busy"), 0, 0});

    reports.OperateDeliveryReports();

    EXPECT_EQ(Status(a), 10);
    EXPECT_TRUE(Mails().empty());
    EXPECT_TRUE(log.Has("Unable to send request to gateway: Server busy"));
    ASSERT_EQ(rig.notifications.size(), 1u);
    // The notification names the exception class before the message, while the log line checked
    // above has the message alone. It is flagged for mail and not for SMS.
    EXPECT_EQ(rig.notifications[0].text, "Unable to send request to gateway: (ERemotableException) Server busy");
    EXPECT_TRUE(rig.notifications[0].byEmail);
    EXPECT_FALSE(rig.notifications[0].bySMS);

    // The report is fetched again on the next tick.
    reports.OperateDeliveryReports();
    EXPECT_EQ(Status(a), 11);
}

TEST_F(ReportsDelivery, ModemPartStatusesCombine) {
    // A message with several parts has one row in the journal, so the statuses of its parts must
    // be reduced to one. The field combined is that result, where 0 stands for no decision yet.
    struct Case {
        const char* name;
        int parts;
        std::vector<std::pair<int, std::optional<int>>> statuses;  // as the driver wrote them
        int combined;
    };
    // Parts are judged by part number. Rows written as part 3 with 55, part 1 with 11 and part 2
    // with 22 read as 11, 22, 55, and the first failure is 22. In the case with parts 1 and 3
    // reported for a two-part message there are two rows, yet part 2 is open, so counting rows
    // would wrongly give 11.
    const Case cases[] = {
        {"one part delivered", 1, {{1, 11}}, 11},
        {"all parts delivered", 2, {{1, 11}, {2, 11}}, 11},
        {"second part failed", 2, {{1, 11}, {2, 55}}, 55},
        {"first failure in part order wins", 3, {{3, 55}, {1, 11}, {2, 22}}, 22},
        {"a failure then a delivery", 2, {{1, 53}, {2, 11}}, 53},
        {"only part 1 reported", 2, {{1, 11}}, 0},
        {"part 2 has no status yet", 2, {{1, 11}, {2, std::nullopt}}, 0},
        {"part 2 missing, part 3 reported", 2, {{1, 11}, {3, 11}}, 0},
        {"a modem error, sending again", 1, {{1, 101}}, 101},
        {"nothing reported", 1, {}, 0},
    };
    // The cases are all written first and then combined in one call, so statuses leaking from one
    // message into another would show up as well.
    std::vector<std::pair<int32_t, const Case*>> rows;
    for (const Case& c : cases) {
        const int32_t id = SentRow(kAnna, true);
        ModemSent(id, c.parts, c.statuses);
        rows.emplace_back(id, &c);
    }

    const std::vector<DeliveryStatus> combined = reports.OperateDeliveryReportsFromModem();
    for (const auto& [id, c] : rows) {
        SCOPED_TRACE(c->name);
        // Starts at a value that no case expects, so a row missing from the result fails the check
        // instead of passing for one combined to 0.
        int got = -1;
        for (const auto& [rowId, status] : combined)
            if (rowId == id) got = status;
        EXPECT_EQ(got, c->combined);
    }

    // Applied: 0 leaves the row waiting, the others are stored.
    reports.OperateDeliveryReports();
    for (const auto& [id, c] : rows) {
        SCOPED_TRACE(c->name);
        // A message combined to 0 keeps its 10 and stays open for a later pass. The value 101 is
        // stored like a final one, although a delivery may still replace it, as the status change
        // test shows.
        EXPECT_EQ(Status(id), c->combined == 0 ? 10 : c->combined);
    }
    EXPECT_EQ(fake.CallCount("SMS_ResultDelivery"), 0u);  // modem rows are not asked of the gateway
}

TEST_F(ReportsDelivery, StatusChangesAndTheirReplies) {
    // One step from a stored status to a reported one. Both type and wording are null where no
    // mail may go out.
    struct Case {
        const char* name;
        std::optional<int> stored;
        int report;
        int suppressResponse;
        int after;                // -1: NULL
        const char* type;         // the reply's type, nullptr: no reply
        const char* wording;
    };
    // A stored NULL means no report was wished, so the status is kept but nobody is told. With
    // suppressResponse 1 a success stays silent while a failure is still mailed; with 2 both stay
    // silent. Reports of 0 and reports equal to the stored status change nothing, and a report of
    // 10 does not turn NULL into a waiting row.
    const Case cases[] = {
        {"NULL then 11: stored without a mail", std::nullopt, 11, 0, 11, nullptr, nullptr},
        {"NULL then 10: nothing", std::nullopt, 10, 0, -1, nullptr, nullptr},
        {"NULL then 55: stored without a mail", std::nullopt, 55, 0, 55, nullptr, nullptr},
        {"10 then 11", 10, 11, 0, 11, "TalvoSMSOK", "Delivered to mobile"},
        {"10 then 11, no success replies", 10, 11, 1, 11, nullptr, nullptr},
        {"10 then 55, no success replies", 10, 55, 1, 55, "TalvoSMSERR", "Delivery to phone failed"},
        {"10 then 55, no replies", 10, 55, 2, 55, nullptr, nullptr},
        {"10 then 9", 10, 9, 0, 9, "TalvoSMSERR", "Blocked by server (expired in queue)"},
        {"10 then 10: unchanged", 10, 10, 0, 10, nullptr, nullptr},
        {"10 then 0: skipped", 10, 0, 0, 10, nullptr, nullptr},
        {"101 then 11", 101, 11, 0, 11, "TalvoSMSOK", "Delivered to mobile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMails();
        const int32_t id = SentRow(kAnna, false, c.suppressResponse);
        // Overrides the status SentRow left behind, since the cases need starting points such as
        // 101 that a newly saved row does not have.
        SetStatus(id, c.stored);

        // Feeds the status in directly, without gateway or modem, so a failing case points at the
        // rules for applying it.
        reports.ApplyDeliveryStatuses({{id, c.report}});

        EXPECT_EQ(Status(id), c.after);
        // Holds for each case: a reply is either queued and settled or was never owed. An entry
        // left over here would be mailed on a later pass.
        EXPECT_TRUE(rig.db.GetPendingDeliveryReplies().empty());
        const auto mails = Mails();
        if (!c.type) {
            EXPECT_TRUE(mails.empty());
            continue;
        }
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].to, kAnna);
        EXPECT_EQ(mails[0].subject, "Deliv: Dinner");
        EXPECT_EQ(mails[0].type, c.type);
        // The mail names the recipient with name and number before the wording, so this also
        // checks that the reply was built from the right journal row.
        EXPECT_NE(mails[0].text.find(std::string("SMS to Bob<+41791234567> ") + c.wording), std::string::npos)
            << mails[0].text;
    }
}

TEST_F(ReportsDelivery, AStatusThatCannotBeStoredIsNotAnswered) {
    const int32_t a = SentRow(kAnna, true);
    fake.AddDelivery(a, 11);

    // Refuses just those updates that change the status, so other writes to the journal still
    // work. IS DISTINCT FROM also catches a change from or to NULL, which a plain comparison would
    // miss.
    Refuse("UPDATE", "NEW.delivered_id IS DISTINCT FROM OLD.delivered_id");
    reports.OperateDeliveryReports();
    StopRefusing();
    EXPECT_EQ(Status(a), 10);
    EXPECT_TRUE(Mails().empty());

    // Still waiting: asked again, stored and answered once.
    reports.OperateDeliveryReports();
    EXPECT_EQ(fake.CallCount("SMS_ResultDelivery"), 2u);
    EXPECT_EQ(Status(a), 11);
    // Comparing the whole list proves that the failed attempt left no mail behind that would now
    // stand next to the second one.
    EXPECT_EQ(Recipients(Mails()), std::vector<std::string>{kAnna});
}

// The row that the reply is made of cannot be read (the rest of the journal can): a
// read that failed decides nothing. The status is not stored without the reply it
// owes, and a reply owed from before is not given up; both wait for the next pass.
TEST_F(ReportsDelivery, AStatusWhoseRowCannotBeReadWaitsWithItsReply) {
    const int32_t reported = SentRow(kAnna, true);
    fake.AddDelivery(reported, 11);
    const int32_t owed = SentRow(kAnna, true);
    // Stores 55 and records the reply as owed, without queueing a mail. The row is then in the
    // state between the two steps, while the other row still waits for its status.
    ASSERT_FALSE(rig.db.SetDeliveryStatusForMessage(owed, 55, true).empty());
    // The computed column divides by zero for these two ids, so a query that reads the column
    // fails on them, while queries that leave it out keep working. This breaks the reading of
    // single rows without breaking the connection or the table.
    rig.db.ExecSQL("ALTER TABLE HISTORY ADD unreadable COMPUTED BY (IIF(id IN (" + std::to_string(reported) + ", " +
                   std::to_string(owed) + "), 1 / 0, 0))");

    reports.OperateDeliveryReports();
    // The gateway did report 11, but the reply could not be built, so the status is held back as
    // well. Storing it alone would end the waiting and the sender would hear nothing.
    EXPECT_EQ(Status(reported), 10);
    EXPECT_EQ(rig.db.GetPendingDeliveryReplies(), (std::vector<IntPair>{{owed, 55}}));
    EXPECT_TRUE(Mails().empty());

    rig.db.ExecSQL("ALTER TABLE HISTORY DROP unreadable");
    // The second pass is there to expose a reply queued twice: exactly two mails must exist
    // afterwards, one for each row.
    reports.OperateDeliveryReports();
    reports.OperateDeliveryReports();
    EXPECT_EQ(Status(reported), 11);
    EXPECT_TRUE(rig.db.GetPendingDeliveryReplies().empty());
    EXPECT_EQ(Recipients(Mails()), (std::vector<std::string>{kAnna, kAnna}));
}

// A status stored whose reply was not queued when the service was killed (or the
// database lost): the next pass queues the reply, once.
TEST_F(ReportsDelivery, AReplyOwedFromBeforeARestartIsQueuedOnce) {
    struct Case {
        const char* name;
        int status;
        bool rowDeleted;
        const char* type;  // nullptr: no reply
    };
    const Case cases[] = {
        {"delivered", 11, false, "TalvoSMSOK"},
        {"failed", 55, false, "TalvoSMSERR"},
        {"row gone", 11, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMails();
        const int32_t id = SentRow(kAnna, true);
        // Stores the status and the owed reply but queues no mail, which is the state a kill
        // between the two steps leaves in the database.
        ASSERT_FALSE(rig.db.SetDeliveryStatusForMessage(id, c.status, true).empty());
        // With the journal row gone there is nothing to build a mail from. The owed entry must be
        // dropped then, or each later pass would try it again.
        if (c.rowDeleted) rig.db.ExecSQL("DELETE FROM HISTORY");

        // Two passes in a row: the first settles what is owed, the second must find nothing more
        // to do.
        reports.OperateDeliveryReports();
        reports.OperateDeliveryReports();

        const auto mails = Mails();
        EXPECT_TRUE(rig.db.GetPendingDeliveryReplies().empty());
        if (!c.type) {
            EXPECT_TRUE(mails.empty());
            continue;
        }
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].subject, "Deliv: Dinner");
        EXPECT_EQ(mails[0].type, c.type);
        // Removes the row of this case, so that later passes deal with the next case's row alone.
        rig.db.ExecSQL("DELETE FROM HISTORY");
    }
}

// The reply is owed in the commit that stores the status, and settled in the
// commit that queues it: no moment where a kill loses it or queues it twice.
TEST_F(ReportsDelivery, TheReplyIsOwedWithItsStatusAndSettledWithItsQueueing) {
    // Stands in for Replies and looks at the owed list right around the real queueing. The end
    // state alone could not show the order, since it is the same when the reply is recorded late
    // or settled late.
    struct Watching : Replies {
        using Replies::Replies;
        bool PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                                const std::string& fromTitle, const std::string& replyType, bool isHtml,
                                const OwedReply& settles) override {
            owedBefore = db->GetPendingDeliveryReplies();
            // The real method does the work and gets settles passed on unchanged. Without that
            // argument it would not know which owed reply this mail fulfils.
            const bool queued = Replies::PutToResponseQueue(text, to, subject, fromTitle, replyType, isHtml, settles);
            owedAfter = db->GetPendingDeliveryReplies();
            return queued;
        }
        // Set after construction, because the inherited constructors take the arguments of Replies
        // and know nothing of this member.
        FBConnection* db = nullptr;
        std::vector<IntPair> owedBefore, owedAfter;
    };
    Watching watching{rig};
    watching.db = &rig.db;
    // A second reports object is needed because the fixture's own one is bound to the plain
    // replies member and would bypass the override.
    DeliveryReports watched{rig, watching};
    const int32_t id = SentRow(kAnna, true);

    watched.ApplyDeliveryStatuses({{id, 11}});

    // Before the call the pair of row id and status 11 is already owed, so a kill there loses
    // nothing. Afterwards the list is empty, so a kill there repeats nothing.
    EXPECT_EQ(watching.owedBefore, (std::vector<IntPair>{{id, 11}}));
    EXPECT_TRUE(watching.owedAfter.empty());
    EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(ReportsDelivery, AnUnknownRowLeavesTheOthersApplied) {
    const int32_t a = SentRow(kAnna, true);
    // The id 1000 above the real one has no journal row. It comes first on purpose: if it ended
    // the loop, the valid status behind it would not be applied.
    reports.ApplyDeliveryStatuses({{a + 1000, 11}, {a, 11}});
    EXPECT_EQ(Status(a), 11);
    EXPECT_EQ(Recipients(Mails()), std::vector<std::string>{kAnna});
}

// ---------------------------------------------------------------- incoming SMS

TEST_F(ReportsIncoming, AddressingCascade) {
    // Has the short name ANNA in capitals, so one tag matches two users and both must get the SMS.
    ASSERT_TRUE(rig.db.AddUser("anna2@example.com", "Anna Two", 100, 30, "", "ANNA", "", "", "", 0));
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kCarl, {"+41790000001"}));
    ASSERT_TRUE(rig.db.AddUser(kDora, "Dora", 100, 30, "", "", "", "", "", 0));
    ASSERT_TRUE(rig.db.SaveReceiverIDsForEmail(kDora, {"41795550000"}));
    // The receivers of one SMS appear twice, as owners of journal rows and as mail addresses. The
    // two lists differ when the default address steps in, because it gets a mail while the row's
    // user stays NULL.
    struct Case {
        const char* name;
        std::string sender, receiver, text, defaultAddress;
        std::vector<std::string> rowUsers;
        std::vector<std::string> mailedTo;
        int isSent;
        const char* panel;
    };
    // The first match ends the search: short name, then sender id, then receiver id, then the
    // default address. The first case would also match kCarl by sender and kDora by receiver, yet
    // only the short name counts. In the second the unknown short name falls through to the
    // sender, where a leading 00 equals the plus sign. Ids stored without a plus match as well.
    const Case cases[] = {
        {"short name between the tags, any letter case", "+41790000001", "+41795550000", "[ Anna ] Thanks", "",
         {"anna2@example.com", kAnna}, {"anna2@example.com", kAnna}, 1, nullptr},
        {"unknown short name: the sender id", "0041790000001", "+41795550000", "[bob] Thanks", "", {kCarl}, {kCarl},
         1, nullptr},
        {"no tags: the receiver id", "+41799999999", "+41795550000", "Thanks", "", {kDora}, {kDora}, 1, nullptr},
        {"nobody: the default address", "+41799999999", "+41790000000", "Thanks", "desk@example.com", {"(null)"},
         {"desk@example.com"}, 1, "Incoming SMS without recipients will be sent to default recipient."},
        {"nobody and no default address: unsent", "+41799999999", "+41790000000", "Thanks", "", {"(null)"}, {}, 0,
         "Default incoming address was not set. Please check settings."},
    };
    // Each case gets its own SMS id, so none can be taken for a repeat of the one before.
    int32_t nextId = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        ClearMails();
        rig.panel.clear();
        // Set for each case, also to an empty string, because the value stays in the server
        // settings and would otherwise carry over from the case before.
        server()->Set_DefaultIncomingAddress(c.defaultAddress);
        const TIncomingSMSInfo sms(nextId++, 1, At(9, 30, 5), c.sender, c.receiver, c.text, iisGateway);

        // True even when nobody is found: the result says that the SMS was stored, not that it
        // reached someone. The last case returns true with is_sent 0 and no mail.
        EXPECT_TRUE(reports.ProcessIncomingSMS(sms));

        const auto rows = IncomingRows();
        // The rows are sorted but the expected lists are not, so they must be written in sorted
        // order. The address with the digit comes first because '2' sorts before '@'.
        EXPECT_EQ(Sorted(Users(rows)), c.rowUsers);
        for (const auto& r : rows) {
            EXPECT_EQ(r.incomingId, sms.smsID);
            EXPECT_EQ(r.deliveredId, 8);
            EXPECT_EQ(r.isSent, c.isSent);
            EXPECT_EQ(r.sender, c.sender);
            EXPECT_EQ(r.receiver, c.receiver);
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.date, sms.smsDate);
        }
        const auto mails = Mails();
        EXPECT_EQ(Sorted(Recipients(mails)), c.mailedTo);
        for (const auto& m : mails) {
            EXPECT_EQ(m.subject, "You received an SMS from " + c.sender);
            EXPECT_EQ(m.from, "TalvoSMS server");
            EXPECT_EQ(m.type, "TalvoSMSINC");
            EXPECT_EQ(m.text, "SMS from " + c.sender + "\r\n\r\nSMS to: " + c.receiver + "\r\n\r\nSMS text: " + c.text +
                                  "\r\n\r\nSMS incoming time: 17.05.2024 09:30:05");
            EXPECT_TRUE(PanelHas("Incoming SMS was sent to " + m.to + "."));
        }
        if (c.panel) {
            EXPECT_TRUE(PanelHas(c.panel));
        }
    }
}

TEST_F(ReportsUnsentIncoming, ForwardedOnceSomeoneMatches) {
    const TIncomingSMSInfo sms(700, 2, At(10, 0, 0), "+41798887766", "+4911", "Call me", iisGateway);
    ASSERT_TRUE(reports.ProcessIncomingSMS(sms));
    ASSERT_EQ(IncomingRows().size(), 1u);
    // The row id is kept to tell later whether the row was left alone or replaced by a new one.
    const int32_t unsentRow = IncomingRows()[0].id;

    // Still nobody: the row stays as it is.
    reports.OperateUnSentIncomingSMSes();
    ASSERT_EQ(IncomingRows().size(), 1u);
    EXPECT_EQ(IncomingRows()[0].id, unsentRow);
    EXPECT_EQ(IncomingRows()[0].isSent, 0);
    EXPECT_TRUE(Mails().empty());

    // A user now has the number as incoming sender id: the SMS goes to her.
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kCarl, {"41798887766"}));
    reports.OperateUnSentIncomingSMSes();
    auto rows = IncomingRows();
    ASSERT_EQ(rows.size(), 1u);
    // Forwarding stores a new row for the user and removes the one without a user, so the count
    // stays at one. The gateway id, date, number of parts and text must survive the move.
    EXPECT_NE(rows[0].id, unsentRow);
    EXPECT_EQ(rows[0].user, kCarl);
    EXPECT_EQ(rows[0].incomingId, 700);
    EXPECT_EQ(rows[0].smsCount, 2);
    EXPECT_EQ(rows[0].date, sms.smsDate);
    EXPECT_EQ(rows[0].text, "Call me");
    EXPECT_EQ(rows[0].isSent, 1);
    EXPECT_EQ(Recipients(Mails()), std::vector<std::string>{kCarl});

    // Forwarded once only.
    reports.OperateUnSentIncomingSMSes();
    EXPECT_EQ(IncomingRows().size(), 1u);
    EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(ReportsUnsentIncoming, FailingStoreKeepsTheIncomingSms) {
    LogCapture log;
    // Re-addressing: the unsent row survives a store that fails.
    const TIncomingSMSInfo stored(701, 1, At(11, 0, 0), "+41798887766", "+4911", "[anna] Hi", iisGateway);
    // With other tags "[anna]" is ordinary text and nobody matches, which leaves an unsent row.
    // Putting the square tags back makes the same text match kAnna, so the next pass will try to
    // store a new row.
    server()->SetShortNameStartTag("<");
    server()->SetShortNameEndTag(">");
    ASSERT_TRUE(reports.ProcessIncomingSMS(stored));
    ASSERT_EQ(Users(IncomingRows()), std::vector<std::string>{"(null)"});
    server()->SetShortNameStartTag("[");
    server()->SetShortNameEndTag("]");
    // A fresh message at the gateway fails the same way.
    fake.AddIncoming({902, "17.05.2024 11:05:00", "+41791112233", "+4911", 1, "[anna] Hello", 0});

    // The condition hits inserts of incoming rows and leaves updates and deletes working. A pass
    // that deleted the unsent row before its replacement was stored would therefore lose the SMS
    // here.
    Refuse("INSERT", "NEW.incoming_id IS NOT NULL");
    reports.OperateUnSentIncomingSMSes();
    reports.OperateIncomingSMSes();
    StopRefusing();

    auto rows = IncomingRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].user, "(null)");
    EXPECT_EQ(rows[0].isSent, 0);
    EXPECT_TRUE(Mails().empty());
    EXPECT_TRUE(log.Has("Cannot save incoming SMS from +41798887766 to +4911"));
    EXPECT_TRUE(log.Has("Cannot save incoming SMS from +41791112233 to +4911"));
    // An acknowledged message is not delivered again, so none may be sent for an SMS that could
    // not be stored. Here not even the request goes out.
    EXPECT_EQ(fake.CallCount("UpdateIncomingMessagesStatus"), 0u);
    EXPECT_TRUE(fake.Acknowledged().empty());

    // Both go through on the next tick.
    reports.OperateIncomingSMSes();
    reports.OperateUnSentIncomingSMSes();
    rows = IncomingRows();
    // The row without a user is gone and two rows for kAnna exist, one from the readdressed SMS
    // and one fetched afresh from the gateway.
    EXPECT_EQ(Users(rows), (std::vector<std::string>{kAnna, kAnna}));
    EXPECT_EQ(fake.Acknowledged(), std::vector<int>{902});
    EXPECT_EQ(Recipients(Mails()), (std::vector<std::string>{kAnna, kAnna}));
}

TEST_F(ReportsUnsentIncoming, AnSmsLeftUnsentForSeveralUsersReachesEachOnce) {
    // Rows of one SMS for two users left unsent, as a kill before the mark left
    // them with the store and mark of earlier versions.
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kAnna, {"41798887766"}));
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kCarl, {"41798887766"}));
    const TIncomingSMSInfo sms(710, 1, At(10, 30, 0), "+41798887766", "+4911", "Both of you", iisGateway);
    // Writes the rows directly, without queueing mails or marking them sent. Both carry the same
    // SMS id, as rows of one message do.
    ASSERT_TRUE(rig.db.SaveIncomingSMS({kAnna, kCarl}, sms.smsID, sms.smsDate,
                                       TCryptoUtils::EncryptText(sms.smsText, rig.PassPhrase()), sms.smsSender,
                                       sms.smsReceiver, sms.smsCount));
    ASSERT_EQ(IncomingRows().size(), 2u);

    // The two rows belong to one SMS, and handling each row by itself could address both users
    // twice. The first tick must give two rows and two mails, and the second must add none.
    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(tick);
        reports.OperateUnSentIncomingSMSes();
        const auto rows = IncomingRows();
        EXPECT_EQ(Sorted(Users(rows)), Sorted({kAnna, kCarl}));
        for (const auto& r : rows) EXPECT_EQ(r.isSent, 1);
        EXPECT_EQ(Sorted(Recipients(Mails())), Sorted({kAnna, kCarl}));
    }
}

TEST_F(ReportsIncoming, AMailThatCannotBeQueuedLeavesTheWholeSmsForTheNextTick) {
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kAnna, {"41791112233"}));
    ASSERT_TRUE(rig.db.SaveIncomingSenderIDsForEmail(kCarl, {"41791112233"}));
    fake.AddIncoming({904, "17.05.2024 11:10:00", "+41791112233", "+4911", 1, "For both", 0});
    // Carl's mail cannot be queued, as when the database goes between the store
    // of the rows and the queueing of the mails.
    rig.db.ExecSQL("CREATE EXCEPTION e_test_refused 'refused by the test'");
    // The trigger refuses kCarl's mail only, so the one for kAnna could be queued. The test needs
    // this uneven failure to show that the two recipients stand or fall together.
    rig.db.ExecSQL(
        "CREATE TRIGGER test_refuse_mail FOR response_queue ACTIVE BEFORE INSERT POSITION 5 AS BEGIN "
        "IF (NEW.to_field = '" + kCarl + "') THEN EXCEPTION e_test_refused; END");

    reports.OperateIncomingSMSes();
    reports.OperateUnSentIncomingSMSes();
    // Rows, mails and acknowledgement are one unit. If kAnna's part had been kept, the next tick
    // would either repeat it or take the SMS as done and leave kCarl out.
    EXPECT_TRUE(IncomingRows().empty());
    EXPECT_TRUE(Mails().empty());
    EXPECT_TRUE(fake.Acknowledged().empty());

    rig.db.ExecSQL("DROP TRIGGER test_refuse_mail");
    rig.db.ExecSQL("DROP EXCEPTION e_test_refused");
    for (int tick = 0; tick < 2; ++tick) {
        reports.OperateIncomingSMSes();
        reports.OperateUnSentIncomingSMSes();
    }
    const auto rows = IncomingRows();
    EXPECT_EQ(Sorted(Users(rows)), Sorted({kAnna, kCarl}));
    for (const auto& r : rows) EXPECT_EQ(r.isSent, 1);
    EXPECT_EQ(Sorted(Recipients(Mails())), Sorted({kAnna, kCarl}));
    // One acknowledgement over two ticks shows that the second tick found nothing left to store or
    // confirm.
    EXPECT_EQ(fake.Acknowledged(), std::vector<int>{904});
}

TEST_F(ReportsIncoming, AcknowledgementsAreJoinedWithSemicolons) {
    LogCapture log;
    // The first message is well formed. The second has a time without seconds and spaces around
    // sender and text, the third a date that does not exist, 31 February.
    fake.AddIncoming({900, "17.05.2024 12:00:00", "+41791234567", "+4911", 1, "[anna] Thanks", 0});
    fake.AddIncoming({901, "17.05.2024 12:01", " +41790000009 ", "+4911", 2, "  [anna] Two parts  ", 0});
    fake.AddIncoming({903, "31.02.2024 12:00:00", "+41790000009", "+4911", 1, "[anna] Bad date", 0});
    const int32_t modemRow = ModemIncoming("+41795550001", "[anna] From the modem", At(12, 2, 0));

    reports.OperateIncomingSMSes();

    const auto acks = fake.Calls("UpdateIncomingMessagesStatus");
    ASSERT_EQ(acks.size(), 1u);
    // The message with the bad date is missing, so the gateway is not told that it was received.
    // The modem row is missing too, as it is confirmed by its sms_type in the database instead.
    EXPECT_EQ(acks[0].Param("messageIdentifiers"), "900;901");
    EXPECT_TRUE(acks[0].credentialsOk);
    EXPECT_TRUE(fake.ProtocolErrors().empty());
    EXPECT_EQ(ModemSmsType(modemRow), 2);
    EXPECT_TRUE(log.Has("Cannot parse incoming SMSes: "));

    const auto rows = IncomingRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].incomingId, 900);
    EXPECT_EQ(rows[1].incomingId, 901);
    EXPECT_EQ(rows[1].sender, "+41790000009");
    EXPECT_EQ(rows[1].text, "[anna] Two parts");
    EXPECT_EQ(rows[1].smsCount, 2);
    // Missing seconds count as 0, so "12:01" becomes 12:01:00.
    EXPECT_EQ(rows[1].date, At(12, 1, 0));
    EXPECT_EQ(rows[2].incomingId, modemRow);
    EXPECT_EQ(rows[2].text, "[anna] From the modem");
    EXPECT_EQ(Mails().size(), 3u);

    // Acknowledged and marked: nothing comes again.
    fake.ClearCalls();
    reports.OperateIncomingSMSes();
    // Without a newly stored or repeated message to confirm, no request is made instead of one
    // with an empty list.
    EXPECT_EQ(fake.CallCount("UpdateIncomingMessagesStatus"), 0u);
    EXPECT_EQ(IncomingRows().size(), 3u);
}

TEST_F(ReportsIncoming, RepeatedUncollectedMessageCreatesNoDuplicate) {
    fake.AddIncoming({900, "17.05.2024 12:00:00", "+41791234567", "+4911", 1, "[anna] Thanks", 0});
    fake.AddIncoming({55, "17.05.2024 12:00:00", "+41790000009", "+4911", 1, "[anna] Other", 0});
    const int32_t modemRow = ModemIncoming("+41795550001", "[anna] From the modem", At(12, 2, 0));
    // The acknowledgement is lost once.
    fake.Queue("UpdateIncomingMessagesStatus", {std::nullopt, std::string("timeout"), 0, 0});

    reports.OperateIncomingSMSes();
    ASSERT_EQ(IncomingRows().size(), 3u);
    ASSERT_EQ(Mails().size(), 3u);
    EXPECT_TRUE(fake.Acknowledged().empty());
    // The modem row's mark is lost too, as in a crash right after the store; and a
    // new modem row meets the gateway's id 55: another SMS all the same.
    rig.db.ExecSQL("UPDATE modem_smses SET sms_type = 1 WHERE id = :id", {{"id", int64_t{modemRow}}});
    ModemIncoming("+41795550002", "[anna] Same id", At(12, 3, 0), 55);

    reports.OperateIncomingSMSes();
    const auto rows = IncomingRows();
    // Five messages came in on this pass or stayed open, counting repeats by source: the repeats
    // add no row, and only the new modem SMS does. The id alone cannot decide this, because 55
    // also belongs to a gateway message with another sender, text and time.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].incomingId, 55);
    EXPECT_EQ(rows[3].text, "[anna] Same id");
    EXPECT_EQ(Mails().size(), 4u);
    const auto acks = fake.Calls("UpdateIncomingMessagesStatus");
    ASSERT_EQ(acks.size(), 2u);
    // Repeats are not stored again but are still acknowledged; otherwise the gateway would offer
    // them on each tick without end.
    EXPECT_EQ(acks[1].Param("messageIdentifiers"), "900;55");
    EXPECT_EQ(fake.Acknowledged(), (std::vector<int>{900, 55}));
    // The same holds for the modem: the repeated row is marked 2 although nothing was stored for
    // it this time.
    EXPECT_EQ(ModemSmsType(modemRow), 2);
    EXPECT_EQ(ModemSmsType(55), 2);
}

}  // namespace
}  // namespace talvo::test
