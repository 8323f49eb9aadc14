// Journal queries: storing, changing and reading HISTORY rows.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/data/JournalFixture.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Each test gets its own new database with the users anna, Bob and carl from DataFixture and an
// empty error list.
class Journal : public DataFixture {};

// Stores one message and returns the number of rows stored, 1 or 0. Callers vary the sender, the
// flags and the dates; the other values are fixed, and SingleSaveMapsEveryColumn expects exactly
// these, so a change here must be made there too.
int Save(TestConnection& c, const std::string& from, bool isSent, bool withReport, bool autoJournal, bool onHold,
         TDateTime sendDate = 0, TDateTime saveTo = 0) {
    return c.SaveHistory(from, "+4917012345", "CIPHER", isSent, sendDate, saveTo, withReport, "Name", "SUBJ", 77,
                         "{GUID-1}", autoJournal, 3, 2, "SENDER", 1, 0, onHold);
}

}  // namespace

// The two cases set each flag once to true and once to false, so the columns that depend on a flag
// are seen in both states.
TEST_F(Journal, SingleSaveMapsEveryColumn) {
    TDateTime send = datetime::EncodeDate(2030, 5, 6) + datetime::EncodeTime(7, 8, 9, 0);
    TDateTime until = send + 2;
    struct Case {
        bool isSent, withReport, autoJournal, onHold;
    } cases[] = {{false, true, true, false}, {true, false, false, true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.isSent);
        // Leaves the table empty for the next case, as the checks below expect exactly one row.
        c.ExecSQL("DELETE FROM HISTORY");
        ASSERT_EQ(1, Save(c, "ANNA@example.com", cs.isSent, cs.withReport, cs.autoJournal, cs.onHold, send, until));
        fb::Dataset ds = c.QuerySQL("SELECT * FROM HISTORY");
        ASSERT_EQ(1u, ds.RecordCount());
        EXPECT_EQ("anna@example.com", ds.FieldByName("user_id").AsString());
        EXPECT_EQ("+4917012345", ds.FieldByName("receipient").AsString());
        EXPECT_EQ("Name", ds.FieldByName("recipient_name").AsString());
        EXPECT_EQ("CIPHER", ds.FieldByName("text").AsString());
        EXPECT_EQ("SUBJ", ds.FieldByName("original_email_subject").AsString());
        EXPECT_EQ(77, ds.FieldByName("client_sms_id").AsInteger());
        EXPECT_EQ("{GUID-1}", ds.FieldByName("client_sms_guid").AsString());
        EXPECT_EQ(3, ds.FieldByName("mail_count_in_sms").AsInteger());
        EXPECT_EQ(2, ds.FieldByName("sms_count").AsInteger());
        EXPECT_EQ("SENDER", ds.FieldByName("sender_id").AsString());
        EXPECT_EQ(1, ds.FieldByName("suppress_response").AsInteger());
        EXPECT_EQ(0, ds.FieldByName("status_expired_email_sent").AsInteger());
        // Dates are compared as text to the second, so rounding in the floating-point day value
        // does not matter.
        EXPECT_EQ(datetime::ToString(send), datetime::ToString(ds.FieldByName("send_date").AsDateTime()));
        EXPECT_FALSE(ds.FieldByName("date_time").IsNull());
        EXPECT_TRUE(ds.FieldByName("incoming_id").IsNull());
        EXPECT_EQ(cs.isSent ? 1 : 0, ds.FieldByName("is_sent").AsInteger());
        // The date until which a message is kept applies to unsent rows. A row stored as sent has
        // NULL here although the call passed a date.
        if (cs.isSent) EXPECT_TRUE(ds.FieldByName("remove_in").IsNull());
        else EXPECT_EQ(datetime::ToString(until), datetime::ToString(ds.FieldByName("remove_in").AsDateTime()));
        // A requested report starts the row at status 10, the value
        // GetSmsIdsForDeliveryReportFromGateway looks for. Without a request the status stays
        // NULL.
        if (cs.withReport) EXPECT_EQ(10, ds.FieldByName("delivered_id").AsInteger());
        else EXPECT_TRUE(ds.FieldByName("delivered_id").IsNull());
        EXPECT_EQ(cs.autoJournal ? 1 : 0, ds.FieldByName("auto_journal").AsInteger());
        EXPECT_EQ(cs.onHold ? 1 : 0, ds.FieldByName("scheduled_sms_state").AsInteger());
    }
    EXPECT_TRUE(c.errors.empty());
}

// A sender who is not in the users table gives a result of 0 and a log line, not an exception, in
// both the single and the bulk form.
TEST_F(Journal, UnknownSenderStoresNothing) {
    EXPECT_EQ(0, Save(c, "stranger@example.com", false, false, false, false));
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM HISTORY"));
    ASSERT_EQ(1u, c.errors.size());
    // rfind with start position 0 returns 0 only if the text begins with the prefix. The rest of
    // the message comes from the error itself and is not compared.
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot save message to history from stranger@example.com. ", 0)) << c.errors[0];

    std::vector<TBulkSmsRecipient> recipients{{"+491", "A"}, {"+492", "B"}};
    c.errors.clear();
    EXPECT_EQ(0, c.SaveHistory("stranger@example.com", recipients, "T", false, 0, 0, false, "S", 1, "G", false, 2, 1,
                               "", 0, 2, false));
    // Without a mail key each recipient is tried separately, so two refused recipients leave two
    // log lines.
    EXPECT_EQ(2u, c.errors.size());
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM HISTORY"));
}

TEST_F(Journal, BulkSaveWhoseSecondInsertFailsStoresTheOthersAndLogsOnce) {
    c.ExecSQL("CREATE EXCEPTION refused 'refused for the test'");
    // The trigger refuses one chosen number inside the engine, so the failure arises in the insert
    // itself, between two recipients that are accepted.
    c.ExecSQL("CREATE TRIGGER test_refuse FOR HISTORY BEFORE INSERT POSITION 5 AS BEGIN "
              "IF (NEW.receipient = 'FAIL') THEN EXCEPTION refused; END");
    std::vector<TBulkSmsRecipient> recipients{{"+491", "One"}, {"FAIL", "Two"}, {"+493", "Three"}};
    // The result counts stored rows, not recipients: three are given, FAIL is refused, and 2 comes
    // back.
    EXPECT_EQ(2, c.SaveHistory("anna@example.com", recipients, "T", false, 0, 1, true, "S", 5, "{G}", true, 3, 1,
                               "SID", 0, 2, false));
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot save messages to history from anna@example.com. ", 0)) << c.errors[0];
    fb::Dataset ds = c.QuerySQL("SELECT receipient, recipient_name, client_sms_guid, delivered_id FROM HISTORY ORDER BY id");
    ASSERT_EQ(2u, ds.RecordCount());
    EXPECT_EQ("+491", ds.FieldByName("receipient").AsString());
    EXPECT_EQ("One", ds.FieldByName("recipient_name").AsString());
    ds.Next();
    // The row after the refused one must carry its own number and name together with the shared
    // GUID and status; nothing of the failed recipient may remain in it.
    EXPECT_EQ("+493", ds.FieldByName("receipient").AsString());
    EXPECT_EQ("Three", ds.FieldByName("recipient_name").AsString());
    EXPECT_EQ("{G}", ds.FieldByName("client_sms_guid").AsString());
    EXPECT_EQ(10, ds.FieldByName("delivered_id").AsInteger());
    // Nothing stays open after the loop.
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"));
}

// The rows of a request mail carry its key and go in one commit; when that fails,
// each is tried alone as without a key.
TEST_F(Journal, BulkSaveOfARequestMailGoesTogetherWithItsKey) {
    std::vector<TBulkSmsRecipient> recipients{{"+491", "One"}, {"+492", "Two"}};
    // The key is a setting of the connection, not an argument of the save. It applies to the saves
    // that follow until it is set again, so it must be set before SaveHistory.
    c.SetRequestMailKey("k1");
    EXPECT_EQ(2, c.SaveHistory("anna@example.com", recipients, "T", false, 0, 1, false, "S", 5, "", false, 1, 1, "", 0,
                               2, false));
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key = 'k1'"));
    // Storing the rows is enough to make k1 count as handled; RememberHandledMail has not been
    // called for it. That call is for a key without journal rows, as k2 shows.
    EXPECT_EQ(c.IsMailHandled("k1"), true);
    EXPECT_EQ(c.IsMailHandled("k2"), false);
    EXPECT_TRUE(c.RememberHandledMail("k2"));
    // Remembering the same key again is a success, not a duplicate error, so a caller may repeat
    // it.
    EXPECT_TRUE(c.RememberHandledMail("k2"));
    EXPECT_EQ(c.IsMailHandled("k2"), true);

    c.ExecSQL("CREATE EXCEPTION refused 'refused for the test'");
    c.ExecSQL("CREATE TRIGGER test_refuse FOR HISTORY BEFORE INSERT POSITION 5 AS BEGIN "
              "IF (NEW.receipient = 'FAIL') THEN EXCEPTION refused; END");
    c.SetRequestMailKey("k3");
    recipients = {{"+493", "Three"}, {"FAIL", "Four"}, {"+495", "Five"}};
    // The joint commit fails because of FAIL, then the three are tried one by one. Three and Five
    // are stored, still with the key k3, and FAIL fails a second time. This explains two rows and
    // two log lines.
    EXPECT_EQ(2, c.SaveHistory("anna@example.com", recipients, "T", false, 0, 1, false, "S", 5, "", false, 1, 1, "", 0,
                               2, false));
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key = 'k3'"));
    EXPECT_EQ(2u, c.errors.size());
    // An empty key ends the marking. The row saved next has NULL in mail_key, not an empty string.
    c.SetRequestMailKey("");
    EXPECT_EQ(1, c.SaveHistory("anna@example.com", "+496", "T", false, 0, 1, false, "", "S", 1, "", false, 1, 1, "",
                               0, 2, false));
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key IS NULL"));
}

// A remembered mail is forgotten after some days. The old marks are looked for once
// an hour, not for every mail: the table holds two weeks of mails.
TEST_F(Journal, HandledMailsAreForgottenAfterTheirDays) {
    TDateTime now = datetime::Now();
    // The clock reads now by reference, so adding to now below moves the program's time without
    // waiting. The engine's own clock is not affected.
    datetime::SetClock([&] { return datetime::ToTimePoint(now); });
    // The replaced clock would outlive this test and refer to a local variable that is gone. The
    // destructor puts the normal clock back even if the test leaves early.
    struct RestoreClock {
        ~RestoreClock() { datetime::SetClock({}); }
    } restore;
    // Writes a mark directly with a date 15 days back, one day past the two weeks, because
    // RememberHandledMail would give it the present time.
    const auto addOld = [&](const char* key) {
        c.ExecSQL(std::string("INSERT INTO handled_mails (mail_key, date_time) VALUES ('") + key +
                  "', DATEADD(-15 DAY TO CURRENT_TIMESTAMP))");
    };
    addOld("old");
    // An old mark counts as long as its row exists; the lookup does not judge its age. It is
    // removed by the next RememberHandledMail that does the cleaning.
    EXPECT_EQ(c.IsMailHandled("old"), true);
    EXPECT_TRUE(c.RememberHandledMail("new"));
    EXPECT_EQ(c.IsMailHandled("old"), false);
    EXPECT_EQ(c.IsMailHandled("new"), true);

    addOld("old2");
    // Times are in days, so this is half an hour after the cleaning above. The call below stores
    // its own mark but leaves old2 alone.
    now += 0.5 / 24;
    EXPECT_TRUE(c.RememberHandledMail("within the hour"));
    EXPECT_EQ(c.IsMailHandled("old2"), true);
    // Together with the half hour before, 1.1 hours have passed since the last cleaning, so this
    // call cleans again. It removes old2 and keeps the recent marks.
    now += 0.6 / 24;
    EXPECT_TRUE(c.RememberHandledMail("an hour later"));
    EXPECT_EQ(c.IsMailHandled("old2"), false);
    EXPECT_EQ(c.IsMailHandled("within the hour"), true);
}

TEST_F(Journal, LongRecipientNameIsCutOnACharacterBoundary) {
    // The column holds 100 bytes: 99 letters and a two-byte letter do not fit.
    const std::string longName = std::string(99, 'a') + "\xC3\xA9" + "tc";
    // 98 letters and one two-byte letter are exactly 100 bytes, so this name must come back whole.
    const std::string fits = std::string(98, 'a') + "\xC3\xA9";
    EXPECT_EQ(1, c.SaveHistory("anna@example.com", "+491", "T", false, 0, 1, false, longName, "S", 1, "", false, 1, 1,
                               "", 0, 2, false));
    // The bulk form has to cut names as the single form does. Too long a name must not cost the
    // message: nothing is logged, and the cut result is 99 letters, without half of the two-byte
    // letter.
    std::vector<TBulkSmsRecipient> recipients{{"+492", longName}, {"+493", fits}};
    EXPECT_EQ(2, c.SaveHistory("anna@example.com", recipients, "T", false, 0, 1, false, "S", 1, "", false, 2, 1, "", 0,
                               2, false));
    fb::Dataset ds = c.QuerySQL("SELECT recipient_name FROM HISTORY ORDER BY id");
    std::vector<std::string> names;
    for (ds.First(); !ds.Eof(); ds.Next()) names.push_back(ds.FieldByName("recipient_name").AsString());
    EXPECT_EQ((std::vector<std::string>{std::string(99, 'a'), std::string(99, 'a'), fits}), names);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, IncomingSmsOneRowPerAddressedUser) {
    TDateTime received = datetime::EncodeDate(2024, 2, 29) + datetime::EncodeTime(23, 0, 0, 0);
    // The empty address stands for a message without a user and becomes a row whose user_id is
    // NULL. The list therefore gives three rows, not two.
    EXPECT_TRUE(c.SaveIncomingSMS({"anna@example.com", "", "carl@example.com"}, 4711, received, "CIPHER", "+4955",
                                  "+4966", 2));
    fb::Dataset ds = c.QuerySQL("SELECT * FROM HISTORY ORDER BY id");
    ASSERT_EQ(3u, ds.RecordCount());
    std::vector<std::string> users;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        users.push_back(ds.FieldByName("user_id").IsNull() ? "NULL" : ds.FieldByName("user_id").AsString());
        EXPECT_EQ(4711, ds.FieldByName("incoming_id").AsInteger());
        // Incoming rows are stored with status 8, the value by which the message counts tell
        // incoming from outgoing.
        EXPECT_EQ(8, ds.FieldByName("delivered_id").AsInteger());
        EXPECT_EQ(0, ds.FieldByName("is_sent").AsInteger());
        EXPECT_EQ(1, ds.FieldByName("mail_count_in_sms").AsInteger());
        EXPECT_EQ(0, ds.FieldByName("auto_journal").AsInteger());
        EXPECT_EQ(2, ds.FieldByName("sms_count").AsInteger());
        // For an incoming message sender_id holds the phone that wrote and receipient the number
        // that was written to. GetDiscussionThread relies on this to find the other side.
        EXPECT_EQ("+4955", ds.FieldByName("sender_id").AsString());
        EXPECT_EQ("+4966", ds.FieldByName("receipient").AsString());
        EXPECT_EQ(datetime::ToString(received), datetime::ToString(ds.FieldByName("date_time").AsDateTime()));
    }
    EXPECT_EQ((std::vector<std::string>{"anna@example.com", "NULL", "carl@example.com"}), users);

    // An empty list stores nothing and returns false without a log line; the single error counted
    // below belongs to the call with the unknown user.
    EXPECT_FALSE(c.SaveIncomingSMS({}, 1, received, "X", "1", "2", 1));
    // One unknown user refuses the whole incoming SMS: nothing of it is stored.
    EXPECT_FALSE(c.SaveIncomingSMS({"anna@example.com", "nobody@x"}, 99, received, "X", "1", "2", 1));
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE incoming_id = 99"));
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot save incoming sms. ", 0));

    // The change goes by the incoming id, not by a row id, so the rows of the three addressees
    // become sent together.
    c.SetIncomingSMSSent(4711, 1);
    EXPECT_EQ(3, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE incoming_id = 4711 AND is_sent = 1"));
}

TEST_F(Journal, RowChangesReportWhetherARowChanged) {
    int a = Row("anna@example.com", "1", "is_sent = 0, date_time = DATEADD(-3 DAY TO CURRENT_TIMESTAMP)");
    // Taken from the engine, since the value is compared with a time that SetSendSMS stores.
    TDateTime before = DbNow();
    c.SetSendSMS(a, 1);
    EXPECT_EQ(1, c.Scalar("SELECT is_sent FROM HISTORY WHERE id = :id", {{"id", int64_t{a}}}));
    fb::Dataset t = c.QuerySQL("SELECT date_time FROM HISTORY WHERE id = :id", {{"id", int64_t{a}}});
    // SetSendSMS also moves date_time from three days ago to the time of sending. Five seconds,
    // written as a fraction of a day, are allowed for the run.
    EXPECT_NEAR(before, t.FieldByName("date_time").AsDateTime(), 5.0 / 86400);

    EXPECT_TRUE(c.SetSmsCount(a, 4));
    // An id without a row gives false and no log line. False alone is thus no sign of a database
    // error.
    EXPECT_FALSE(c.SetSmsCount(a + 1000, 4));
    EXPECT_EQ(4, c.Scalar("SELECT sms_count FROM HISTORY WHERE id = :id", {{"id", int64_t{a}}}));
    EXPECT_TRUE(c.UpdateHistorySenderID(a, "NEWSENDER"));
    EXPECT_FALSE(c.UpdateHistorySenderID(a + 1000, "X"));
    // Success is the text OK; on a failed connection the same method returns an empty string.
    EXPECT_EQ("OK", c.SetDeliveryStatusForMessage(a, 11));
    EXPECT_EQ(11, c.Scalar("SELECT delivered_id FROM HISTORY WHERE id = :id", {{"id", int64_t{a}}}));
    EXPECT_TRUE(c.SetExpiredStatusEmailSent(a));
    EXPECT_EQ(1, c.Scalar("SELECT status_expired_email_sent FROM HISTORY WHERE id = :id", {{"id", int64_t{a}}}));
    c.RemoveSmsFromHistory(a);
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM HISTORY"));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, AutoJournalStatesMoveOnlyForward) {
    // The states go 1 to 2 when a message is ready and 2 to 3 when its journal mail is sent.
    // MarkMessageAsReadyForAutoJournal changes a row in state 1 only, so a second call on the same
    // row returns false and 0 remains 0.
    struct Case {
        int from;
        bool changed;
        int to;
    } cases[] = {{0, false, 0}, {1, true, 2}, {2, false, 2}, {3, false, 3}};
    for (const auto& cs : cases) {
        int id = Row("anna@example.com", "1", "auto_journal = " + std::to_string(cs.from));
        EXPECT_EQ(cs.changed, c.MarkMessageAsReadyForAutoJournal(id)) << cs.from;
        EXPECT_EQ(cs.to, c.Scalar("SELECT auto_journal FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}}));
    }
    c.ExecSQL("DELETE FROM HISTORY");
    // The rows after the first two each miss a condition for G1 and anna: the third is not sent,
    // the fourth belongs to carl, the fifth has another GUID and id. This leaves 2 for G1 and 1
    // for id 8.
    Row("anna@example.com", "1", "auto_journal = 2, is_sent = 1, client_sms_guid = 'G1', client_sms_id = 7");
    Row("anna@example.com", "2", "auto_journal = 2, is_sent = 1, client_sms_guid = 'G1', client_sms_id = 7");
    Row("anna@example.com", "3", "auto_journal = 2, is_sent = 0, client_sms_guid = 'G1', client_sms_id = 7");
    Row("carl@example.com", "4", "auto_journal = 2, is_sent = 1, client_sms_guid = 'G1', client_sms_id = 7");
    Row("anna@example.com", "5", "auto_journal = 2, is_sent = 1, client_sms_guid = 'G2', client_sms_id = 8");
    EXPECT_EQ(2, c.GetMessagesCountReadyForAutoJournal("G1", "ANNA@example.com"));
    EXPECT_EQ(1, c.GetMessagesCountReadyForAutoJournal(8, "anna@example.com"));
    EXPECT_EQ(0, c.GetMessagesCountReadyForAutoJournal("G1", "nobody@x"));
    // Moves the two rows just counted from 2 to 3. The unsent row and carl's row share the GUID
    // but keep their state.
    EXPECT_TRUE(c.MarkAutoJournalAsSent("G1", 0, "Anna@Example.com"));
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE auto_journal = 3"));
    EXPECT_FALSE(c.MarkAutoJournalAsSent("G1", 0, "anna@example.com"));  // already 3
    // With an empty GUID the client id selects the rows, here the fifth one. The total in state 3
    // rises from 2 to 3.
    EXPECT_TRUE(c.MarkAutoJournalAsSent("", 8, "anna@example.com"));
    EXPECT_EQ(3, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE auto_journal = 3"));
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE auto_journal = 3 AND receipient = '5'"));
}

TEST_F(Journal, ClearHistoryHonoursDayBoundsAndUser) {
    // The day comes from the engine, because the rows below are placed relative to its
    // CURRENT_DATE.
    TDateTime today = datetime::DateOf(DbNow());
    int keepUnsent = Row("anna@example.com", "1", "is_sent = 0, date_time = CURRENT_DATE");
    int old = Row("anna@example.com", "2", "is_sent = 1, date_time = DATEADD(-5 DAY TO CURRENT_DATE)");
    // One second before today's midnight. This row is deleted only if the lower bound, given as
    // 0.9 of yesterday, is taken back to the start of that day.
    int lateYesterday = Row("anna@example.com", "3", "is_sent = 1, date_time = DATEADD(-1 SECOND TO CURRENT_DATE)");
    int todayRow = Row("anna@example.com", "4", "is_sent = 1, date_time = DATEADD(1 HOUR TO CURRENT_DATE)");
    int other = Row("carl@example.com", "5", "is_sent = 1, date_time = DATEADD(1 HOUR TO CURRENT_DATE)");
    // Bounds are days: the time of day of the arguments does not matter.
    c.ClearHistory("anna@example.com", today - 1 + 0.9, today + 0.1);
    auto remaining = [&] {
        fb::Dataset ds = c.QuerySQL("SELECT id FROM HISTORY ORDER BY id");
        return Ids(&ds);
    };
    // Deleted are anna's sent rows of yesterday and today. The unsent row is kept although its day
    // fits, the old one lies before the period, and the last belongs to carl.
    EXPECT_EQ((std::vector<int>{keepUnsent, old, other}), remaining());
    // An empty user means the rows of every user. The wider period now takes the old row and
    // carl's row, while the unsent one still stays.
    c.ClearHistory("", today - 10, today);
    EXPECT_EQ((std::vector<int>{keepUnsent}), remaining());
    (void)lateYesterday;
    (void)todayRow;
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, FillSmsDeciphersAndMapsNulls) {
    std::string pass = Pass();
    int full = Row("anna@example.com", "+4917012345",
                   "recipient_name = 'Name', client_sms_id = 12, client_sms_guid = 'G', mail_count_in_sms = 2, "
                   "auto_journal = 1, suppress_response = 2, status_expired_email_sent = 0, "
                   "send_date = TIMESTAMP '2031-01-02 03:04:05', scheduled_sms_state = 1, delivered_id = 10");
    // Text and subject are stored enciphered with the installation's pass phrase, and GetSMSByID
    // must decipher them with the same one. They are passed as parameters so that the cipher text
    // never becomes part of the SQL.
    c.ExecSQL("UPDATE HISTORY SET text = :t, original_email_subject = :s WHERE id = :id",
              {{"t", TCryptoUtils::EncryptText("Hallo ✓ Welt", pass)},
               {"s", TCryptoUtils::EncryptText("Betreff", pass)},
               {"id", int64_t{full}}});
    std::unique_ptr<TSms> sms = c.GetSMSByID(full);
    ASSERT_NE(nullptr, sms);
    EXPECT_EQ("+4917012345", sms->Recipient());
    EXPECT_EQ("Name", sms->RecipientName());
    EXPECT_EQ("Hallo ✓ Welt", sms->Text());
    EXPECT_EQ("Betreff", sms->Subject());
    // WithDelivery follows from delivered_id, which is 10 in this row. The bare row below has NULL
    // there and gives false.
    EXPECT_TRUE(sms->WithDelivery());
    EXPECT_EQ(12, sms->ClientSmsId());
    EXPECT_EQ("G", sms->ClientSmsGUID());
    EXPECT_EQ(2, sms->MailCountInSms());
    EXPECT_EQ(1, sms->AutoJournal());
    EXPECT_EQ("anna@example.com", sms->SenderEmail());
    EXPECT_EQ(2, sms->SuppressResponse());
    EXPECT_EQ(0, sms->StatusExpiredEmailSent());
    EXPECT_EQ("02.01.2031 03:04:05", datetime::ToString(sms->SendDate()));
    EXPECT_TRUE(sms->OnHold());

    // NULL columns must turn into empty text, zero or false. The text and the subject are NULL
    // here as well, so deciphering has to cope with a missing value.
    int bare = Row("anna@example.com", "1",
                   "client_sms_id = NULL, mail_count_in_sms = NULL, auto_journal = NULL, suppress_response = NULL, "
                   "status_expired_email_sent = NULL, scheduled_sms_state = NULL");
    sms = c.GetSMSByID(bare);
    ASSERT_NE(nullptr, sms);
    EXPECT_EQ("", sms->Text());
    EXPECT_EQ("", sms->Subject());
    EXPECT_EQ("", sms->RecipientName());
    EXPECT_FALSE(sms->WithDelivery());
    EXPECT_EQ(0, sms->ClientSmsId());
    EXPECT_EQ(0, sms->MailCountInSms());
    EXPECT_EQ(0.0, sms->SendDate());
    EXPECT_FALSE(sms->OnHold());
    EXPECT_TRUE(c.errors.empty());

    EXPECT_EQ(nullptr, c.GetSMSByID(bare + 1000));
    EXPECT_TRUE(c.errors.empty()) << "a missing row is not a failure";

    c.ExecSQL("UPDATE HISTORY SET text = 'not cipher text' WHERE id = :id", {{"id", int64_t{bare}}});
    // Text that cannot be deciphered gives a null pointer just as a missing row does. The log line
    // tells the two apart: there is one here and none for the missing id.
    EXPECT_EQ(nullptr, c.GetSMSByID(bare));
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind(text::Format("Can not get sms %d from history. Exception: ", bare), 0))
        << c.errors[0];
}

TEST_F(Journal, HistoryParameterOnlyForJournalColumns) {
    int a = Row("anna@example.com", "1", "delivered_id = 11");
    int b = Row("anna@example.com", "1");
    EXPECT_EQ(11, std::get<int64_t>(c.GetHistoryParameter(a, "delivered_id")));
    // A NULL column comes back as monostate, so it can be told from a status of 0.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.GetHistoryParameter(b, "delivered_id")));
    EXPECT_TRUE(c.errors.empty());
    // A column name cannot be bound as a parameter and would have to stand in the SQL itself, so
    // text that is not a journal column is refused. The result is monostate as for NULL, but with
    // a log line.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.GetHistoryParameter(a, "id from USERS; --")));
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot get history id from USERS; --: ", 0)) << c.errors[0];
}

TEST_F(Journal, HistoryListsSentRowsOfTheGivenUsers) {
    int a1 = Row("anna@example.com", "1", "is_sent = 1, delivered_id = 11, date_time = DATEADD(-2 HOUR TO CURRENT_TIMESTAMP)");
    int a2 = Row("anna@example.com", "2", "is_sent = 1, date_time = DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)");
    Row("anna@example.com", "3", "is_sent = 0");                                   // queued
    Row("anna@example.com", "4", "is_sent = 0, incoming_id = 5, delivered_id = 8");  // incoming, not forwarded
    int b1 = Row("Bob@Example.com", "5", "is_sent = 1, date_time = DATEADD(-30 MINUTE TO CURRENT_TIMESTAMP)");
    int c1 = Row("carl@example.com", "6", "is_sent = 1, date_time = DATEADD(-10 MINUTE TO CURRENT_TIMESTAMP)");
    Row("carl@example.com", "7", "is_sent = 1, date_time = DATEADD(-3 DAY TO CURRENT_TIMESTAMP)");
    TDateTime today = datetime::DateOf(DbNow());

    // If the times counted, the lower bound would lie after the upper one and no row could match.
    // As days, both mean today.
    OpenDatasetPtr ds = c.GetHistory("", today + 0.99, today + 0.01);  // times of day are dropped
    ASSERT_NE(nullptr, ds);
    // Rows of the first hours of today only: -2h may fall on yesterday, so compare by day.
    std::vector<int> all = Ids(ds.get());
    c.CloseAndReleaseDataset(ds);
    std::vector<int> expectedAll;
    fb::Dataset today_rows = c.QuerySQL("SELECT id FROM HISTORY WHERE is_sent = 1 AND CAST(date_time AS DATE) = "
                                        "CURRENT_DATE ORDER BY date_time");
    // The expected ids are read from the table, not written down, because shortly after midnight
    // the rows placed one or two hours back belong to yesterday.
    EXPECT_EQ(Ids(&today_rows), all);

    ds = c.GetHistory("anna@example.com", today - 1, today);
    ASSERT_NE(nullptr, ds);
    // Rows come oldest first: a1 was sent two hours ago, a2 one hour ago. Starting the period
    // yesterday keeps both inside it even just after midnight.
    EXPECT_EQ((std::vector<int>{a1, a2}), Ids(ds.get()));
    ds->First();
    // The status text belongs to delivered_id 11. A row without a status must still be listed,
    // with NULL in this column.
    EXPECT_EQ("Delivered to phone", ds->FieldByName("delivery_status").AsString());
    ds->Next();
    EXPECT_TRUE(ds->FieldByName("delivery_status").IsNull());
    EXPECT_TRUE(ds->HasField("sender_id"));
    EXPECT_TRUE(ds->HasField("delivered_id"));
    c.CloseAndReleaseDataset(ds);
    // CloseAndReleaseDataset also empties the caller's pointer, so ds can take the next result.
    EXPECT_EQ(nullptr, ds);

    std::vector<std::string> users{"Bob@Example.com", "carl@example.com"};
    ds = c.GetHistory(today - 1, today, &users);
    // Carl's row of three days ago lies before the period, which leaves one row for each of the
    // two users.
    EXPECT_EQ((std::vector<int>{b1, c1}), Ids(ds.get()));
    c.CloseAndReleaseDataset(ds);
    // A user name with quotes must be treated as a value. If it became part of the condition,
    // every user's rows would be returned; here the result is an empty data set, not an error.
    std::vector<std::string> quoted{"x' OR '1'='1"};
    ds = c.GetHistory(today - 1, today, &quoted);
    ASSERT_NE(nullptr, ds);
    EXPECT_TRUE(ds->IsEmpty());
    c.CloseAndReleaseDataset(ds);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, HistoryRowsOneAtATimeAreGetHistorysRows) {
    Row("anna@example.com", "1", "is_sent = 1, delivered_id = 11, sender_id = 'ACME', date_time = DATEADD(-2 HOUR TO CURRENT_TIMESTAMP)");
    Row("anna@example.com", "2", "is_sent = 1, date_time = DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)");
    Row("anna@example.com", "3", "is_sent = 0");
    Row("Bob@Example.com", "4", "is_sent = 1, delivered_id = 8, date_time = DATEADD(-30 MINUTE TO CURRENT_TIMESTAMP)");
    Row("carl@example.com", "5", "is_sent = 1, date_time = DATEADD(-3 DAY TO CURRENT_TIMESTAMP)");
    const TDateTime today = datetime::DateOf(DbNow());
    // Every column of every row, as text.
    auto rowText = [](const fb::Dataset& ds) {
        std::string text;
        // The bar after each value keeps neighbouring columns apart, so "ab" and "c" do not look
        // like "a" and "bc".
        for (size_t col = 0; col < ds.Columns().size(); ++col) text += ds.FieldByIndex(col).AsString() + "|";
        return text;
    };
    const std::vector<std::string> bobAndCarl{"Bob@Example.com", "carl@example.com"};
    // A null pointer means no restriction to certain users. The cast is needed because the
    // elements of a braced list in a for loop must have one type, and nullptr has its own.
    for (const std::vector<std::string>* users : {static_cast<const std::vector<std::string>*>(nullptr), &bobAndCarl}) {
        SCOPED_TRACE(users ? "two users" : "every user");
        std::vector<std::string> expected;
        OpenDatasetPtr ds = c.GetHistory(today - 5, today, users);
        ASSERT_NE(nullptr, ds);
        for (ds->First(); !ds->Eof(); ds->Next()) expected.push_back(rowText(*ds));
        c.CloseAndReleaseDataset(ds);
        std::vector<std::string> streamed;
        EXPECT_TRUE(c.forEachHistoryRow(today - 5, today, users,
                                        [&](const fb::Dataset& row) { streamed.push_back(rowText(row)); }));
        EXPECT_EQ(streamed, expected);
        // Two empty lists would also be equal, so the comparison above proves something only if
        // there were rows.
        EXPECT_FALSE(expected.empty());

        // The same rows with the users' counts from that read, for a period that starts
        // at midnight and for one that does not (its first day's rows are not counted).
        for (TDateTime from : {today - 5, today - 5 + 0.5, today}) {
            std::vector<std::string> withCounts;
            // The map starts with an entry that does not belong there. The size comparison below
            // fails unless the call replaces the old content.
            std::map<std::string, MessageCounts> counts{{"stale@example.com", {}}};
            EXPECT_TRUE(c.forEachHistoryRow(
                from, today, users, [&](const fb::Dataset& row) { withCounts.push_back(rowText(row)); }, &counts));
            std::vector<std::string> sentRows;
            OpenDatasetPtr sent = c.GetHistory(from, today, users);
            ASSERT_NE(nullptr, sent);
            // When counts are wanted, the rows handed over have one more column at the end, with
            // the value 1. The expected text gets the same ending before the lists are compared.
            for (sent->First(); !sent->Eof(); sent->Next()) sentRows.push_back(rowText(*sent) + "1|");
            c.CloseAndReleaseDataset(sent);
            EXPECT_EQ(withCounts, sentRows);
            auto all = c.messagesCountsByUser(from, today);
            ASSERT_TRUE(all.has_value());
            // messagesCountsByUser knows no user list, so its result is reduced to the two users
            // before it serves as the expected value.
            if (users)
                std::erase_if(*all, [](const auto& kv) { return kv.first != "Bob@Example.com" && kv.first != "carl@example.com"; });
            ASSERT_EQ(counts.size(), all->size());
            for (const auto& [user, count] : *all) {
                SCOPED_TRACE(user);
                // Must come before the lines that use counts[user], since the index operator would
                // add a missing user with zeros and hide the gap.
                ASSERT_TRUE(counts.count(user));
                EXPECT_EQ(counts[user].outgoing, count.outgoing);
                EXPECT_EQ(counts[user].incoming, count.incoming);
            }
        }
    }

    // What the reader raises ends the rows; the rows handed over stay handed over.
    int handed = 0;
    // An exception from the reader does not reach the caller. It stops the reading at the second
    // row, makes the result false and leaves its text in the log.
    EXPECT_FALSE(c.forEachHistoryRow(today - 5, today, nullptr, [&](const fb::Dataset&) {
        if (++handed == 2) throw std::runtime_error("reader failed");
    }));
    EXPECT_EQ(handed, 2);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], "Cannot get history. reader failed");
}

TEST_F(Journal, NumberSuffixMatching) {
    // The first four are spellings of one number with ever less of a prefix. The last two repeat
    // the first and are given a status below that takes them out of the count.
    const char* stored[] = {"+4917012345", "004917012345", "4917012345", "17012345", "+4917012345", "+4917012345"};
    for (const char* s : stored) Row("anna@example.com", s, "is_sent = 1");
    // Delivered to e-mail (8) and expired in the queue (9) do not count.
    c.ExecSQL("UPDATE HISTORY SET delivered_id = 8 WHERE id = (SELECT MAX(id) FROM HISTORY)");
    // Relies on Row drawing consecutive ids: the highest was set to 8 just before, and the one
    // below it is the fifth stored number.
    c.ExecSQL("UPDATE HISTORY SET delivered_id = 9 WHERE id = (SELECT MAX(id) - 1 FROM HISTORY)");
    Row("anna@example.com", "49%", "is_sent = 1");
    Row("carl@example.com", "+4917012345", "is_sent = 1");
    TDateTime now = DbNow();
    struct Case {
        const char* number;
        int count;
    } cases[] = {
        {"+4917012345", 3}, {"004917012345", 3}, {"4917012345", 3}, {"17012345", 4},
        {"%", 1},            // a wildcard matches only itself
        {"_917012345", 0},
        {"", 0}, {"+", 0}, {"000", 0},
    };
    // Leading plus signs and zeros are dropped, and stored numbers ending in the rest are counted.
    // "+4917012345" becomes 4917012345 and fits the first three rows; "17012345" fits the fourth
    // as well. If nothing remains, as with "+" or "000", the count is 0 and not the whole table.
    for (const auto& cs : cases) {
        EXPECT_EQ(cs.count, c.GetMessagesSentToOneNumberPerDay("ANNA@example.com", cs.number, now)) << cs.number;
        // The form with a UserId takes the key as stored, while the one above accepts the address
        // in another case. Both must agree.
        EXPECT_EQ(cs.count, c.GetMessagesSentToOneNumberPerDay(UserId{"anna@example.com"}, cs.number, now))
            << cs.number;
    }
    // The last argument selects the day. The rows were stored today, so yesterday has none.
    EXPECT_EQ(0, c.GetMessagesSentToOneNumberPerDay("anna@example.com", "+4917012345", now - 1));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, DailyCountTakesBothMidnightsAndReadsOnlyTheNumbersRows) {
    TDateTime day = datetime::EncodeDate(2030, 5, 6);
    for (const char* at : {"2030-05-05 23:59:59", "2030-05-06 00:00:00", "2030-05-06 12:00:00", "2030-05-07 00:00:00",
                           "2030-05-07 00:00:01"})
        Row("anna@example.com", "+4917012345", std::string("date_time = TIMESTAMP '") + at + "'");
    // The day's other rows: the user's to other numbers, another user's to this one.
    c.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 400) DO BEGIN "
              "INSERT INTO HISTORY (user_id, receipient, date_time) VALUES ('anna@example.com', '+4916' || :i, "
              "DATEADD(:i SECOND TO TIMESTAMP '2030-05-06 08:00:00')); "
              "INSERT INTO HISTORY (user_id, receipient, date_time) VALUES ('carl@example.com', '+4917012345', "
              "DATEADD(:i SECOND TO TIMESTAMP '2030-05-06 08:00:00')); i = i + 1; END END");
    // A day runs from its midnight to the next, both included. For 6 May that is 00:00, 12:00 and
    // 00:00 of the 7th, so 3. The row at midnight of the 7th counts again for the 7th, together
    // with the one a second later, so 2.
    struct Case {
        TDateTime when;
        int count;
    } cases[] = {{day - 1 + 0.5, 2}, {day + 0.75, 3}, {day + 1, 2}, {day + 2, 0}};
    for (const auto& cs : cases)
        EXPECT_EQ(cs.count, c.GetMessagesSentToOneNumberPerDay(UserId{"anna@example.com"}, "004917012345", cs.when))
            << datetime::ToString(cs.when);
    // A handful of records (the matching rows, and what starting a statement costs),
    // where reading the day's rows would take the eight hundred others too.
    EXPECT_LE(RecordsReadBy([&] { c.GetMessagesSentToOneNumberPerDay(UserId{"anna@example.com"}, "+4917012345", day); }),
              20);
    // An empty key matches no user. The result is 0 and nothing is logged.
    EXPECT_EQ(0, c.GetMessagesSentToOneNumberPerDay(UserId{}, "+4917012345", day));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, SaveWithTheUsersKeyStoresTheSameRowsInOneTransactionEach) {
    // The id and date_time are left out on purpose: they differ between two saves of the same
    // message and would make the comparison below fail.
    const char* kColumns =
        "receipient, recipient_name, text, original_email_subject, user_id, client_sms_id, client_sms_guid, "
        "auto_journal, mail_count_in_sms, sms_count, sender_id, remove_in, delivered_id, is_sent, suppress_response, "
        "status_expired_email_sent, send_date, scheduled_sms_state, incoming_id";
    auto rowText = [&](int id) {
        fb::Dataset ds = c.QuerySQL(std::string("SELECT ") + kColumns + " FROM HISTORY WHERE id = :id", {{"id", int64_t{id}}});
        std::string out;
        for (size_t i = 0; i < ds.Columns().size(); ++i) out += ds.FieldByIndex(i).AsString() + "|";
        return out;
    };
    const UserId anna{"anna@example.com"};
    TDateTime send = datetime::EncodeDate(2030, 5, 6) + 0.25;
    // The row stored through the e-mail address is the model. The call with the key below passes
    // the same values that Save fills in, so the two rows must agree in the listed columns.
    ASSERT_EQ(1, Save(c, "ANNA@example.com", false, true, true, true, send, send + 1));
    int byEmail = static_cast<int>(c.Scalar("SELECT MAX(id) FROM HISTORY"));
    // Read after the query for byEmail, whose own transaction would otherwise be counted with the
    // save.
    uint64_t tx = fb::StartedTransactionCount();
    ASSERT_EQ(1, c.SaveHistory(anna, "+4917012345", "CIPHER", false, send, send + 1, true, "Name", "SUBJ", 77,
                               "{GUID-1}", true, 3, 2, "SENDER", 1, 0, true));
    // With the key at hand no further transaction is needed to look up the user; the insert is the
    // only one.
    EXPECT_EQ(1u, fb::StartedTransactionCount() - tx);
    EXPECT_EQ(rowText(byEmail), rowText(static_cast<int>(c.Scalar("SELECT MAX(id) FROM HISTORY"))));

    std::vector<TBulkSmsRecipient> recipients{{"+491", "A"}, {"+492", "B"}};
    tx = fb::StartedTransactionCount();
    EXPECT_EQ(2, c.SaveHistory(anna, recipients, "T", false, send, send + 1, false, "S", 1, "G", false, 2, 1, "", 0, 2,
                               false));
    // One for each recipient, so that a refused one does not undo the other.
    EXPECT_EQ(2u, fb::StartedTransactionCount() - tx);
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE user_id = 'anna@example.com' AND client_sms_guid = 'G'"));
    EXPECT_TRUE(c.errors.empty());

    // No key: the foreign key refuses the rows, each failure is logged.
    EXPECT_EQ(0, c.SaveHistory(UserId{}, "+491", "T", false, send, send, false, "", "", 0, "", false, 1, 1, "", 0, 2,
                               false));
    EXPECT_EQ(0, c.SaveHistory(UserId{}, recipients, "T", false, send, send, false, "", 0, "", false, 1, 1, "", 0, 2,
                               false));
    // One line from the single save and one for each of the two recipients. The prefix ends in
    // "from . " because the empty key is printed where the sender would stand.
    ASSERT_EQ(3u, c.errors.size());
    EXPECT_EQ(0u, c.errors[0].rfind("Cannot save message to history from . ", 0)) << c.errors[0];
    EXPECT_EQ(0u, c.errors[1].rfind("Cannot save messages to history from . ", 0)) << c.errors[1];
}

TEST_F(Journal, DiscussionThreadBothDirections) {
    // Stored with 00 and searched with a plus sign: the thread compares numbers by their ending,
    // as the daily count does.
    int out1 = Row("anna@example.com", "004917012345", "date_time = DATEADD(-50 MINUTE TO CURRENT_TIMESTAMP)");
    int in1 = Row("anna@example.com", "+4999", "incoming_id = 3, sender_id = '+4917012345', "
                                               "date_time = DATEADD(-40 MINUTE TO CURRENT_TIMESTAMP)");
    // The searched number is the receipient here, but for an incoming row the sender decides. This
    // one came from +111 and so belongs to another thread.
    Row("anna@example.com", "+4917012345", "incoming_id = 4, sender_id = '+111', date_time = DATEADD(-30 MINUTE TO CURRENT_TIMESTAMP)");
    Row("anna@example.com", "+4917012345", "date_time = DATEADD(-3 DAY TO CURRENT_TIMESTAMP)");  // too old
    Row("carl@example.com", "+4917012345", "date_time = DATEADD(-20 MINUTE TO CURRENT_TIMESTAMP)");
    TDateTime now = DbNow();
    OpenDatasetPtr ds = c.GetDiscussionThread("anna@example.com", "+4917012345", now - 1.0 / 24, now);
    ASSERT_NE(nullptr, ds);
    // Both directions come in one list, oldest first: the message sent 50 minutes ago, then the
    // answer of 40 minutes ago.
    EXPECT_EQ((std::vector<int>{out1, in1}), Ids(ds.get()));
    c.CloseAndReleaseDataset(ds);
    // An empty number would be the ending of every stored one. It must give an empty data set,
    // which is neither null nor a failure.
    ds = c.GetDiscussionThread("anna@example.com", "", now - 10, now);
    ASSERT_NE(nullptr, ds);
    EXPECT_TRUE(ds->IsEmpty());
    c.CloseAndReleaseDataset(ds);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, MessageCountDayBoundaries) {
    TDateTime d = datetime::EncodeDate(2024, 6, 10);
    // The status is passed as SQL text so that NULL can be written as well as a number.
    auto at = [&](TDateTime t, const char* delivered) {
        int id = Row("anna@example.com", "1", std::string("delivered_id = ") + delivered);
        c.ExecSQL("UPDATE HISTORY SET date_time = :t WHERE id = :id", {{"t", fb::Timestamp{t}}, {"id", int64_t{id}}});
    };
    at(d + 10.0 / 24, "NULL");
    at(d + 1 + 10.0 / 24, "11");
    at(d + 2 + 23.0 / 24, "NULL");
    at(d + 1 + 1.0 / 24, "8");
    // A row counts by the midnight of its day, which must lie between the two bounds. With d + 9
    // hours as the lower bound, the row at 10:00 on day d is left out although it is later, and 3
    // becomes 2. The row at 23:00 on day d + 2 counts with d + 2 as the upper bound.
    struct Case {
        TDateTime begin, end;
        bool incoming;
        int count;
    } cases[] = {
        {d, d + 2, false, 3},            // whole days
        {d + 9.0 / 24, d + 2, false, 2},  // a lower bound after midnight leaves its own day out
        {d, d + 1, false, 2},
        {d, d + 1.5, false, 2},           // the upper day's midnight is inside
        {d, d + 3, true, 1},
        {d + 3, d + 4, false, 0},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(cs.count, c.GetMessagesCount("anna@example.com", cs.begin, cs.end, cs.incoming))
            << datetime::ToString(cs.begin) << " " << datetime::ToString(cs.end);
    // An unknown user has 0 messages; -1 is kept for a failed query.
    EXPECT_EQ(0, c.GetMessagesCount("nobody@x", d, d + 3, false));
}

TEST_F(Journal, MessageCountsOfAllUsersMatchEachUsersCount) {
    TDateTime d = datetime::EncodeDate(2024, 6, 10);
    auto at = [&](const char* user, TDateTime t, const char* delivered) {
        int id = Row(user, "1", std::string("delivered_id = ") + delivered);
        c.ExecSQL("UPDATE HISTORY SET date_time = :t WHERE id = :id", {{"t", fb::Timestamp{t}}, {"id", int64_t{id}}});
    };
    // One millisecond as a fraction of a day, used to place rows and bounds directly beside a
    // midnight.
    const TDateTime ms = 1.0 / 86400000;
    at("anna@example.com", d, "NULL");                   // the first day's midnight
    at("anna@example.com", d - ms, "11");                 // the last moment of the day before
    at("anna@example.com", d + 1 + 10.0 / 24, "8");
    at("anna@example.com", d + 2 - ms, "8");
    at("Bob@Example.com", d + 2, "11");                   // the last day's midnight
    at("Bob@Example.com", d + 3 - ms, "NULL");
    at("Bob@Example.com", d + 3, "51");
    Row("Bob@Example.com", "1", "date_time = NULL");    // no day: never counted
    // carl has no rows at all.
    const std::vector<std::string> users{"anna@example.com", "Bob@Example.com", "carl@example.com"};
    // For each period the single query and the query over all users must agree, including those
    // where one bound is not a midnight and one whose end lies before its start.
    const std::pair<TDateTime, TDateTime> ranges[] = {
        {d, d + 2},
        {d - 1, d + 3},
        {d + 9.0 / 24, d + 2},        // a lower bound after midnight leaves its own day out
        {d - ms, d + 2 + 0.5},        // ... even by a millisecond; the upper day counts whole
        {d + 1, d + 1},
        {d + 3, d + 2},               // an empty period
        {0, d + 10},
    };
    for (const auto& [begin, end] : ranges) {
        const auto counts = c.messagesCountsByUser(begin, end);
        ASSERT_TRUE(counts.has_value());
        for (const std::string& user : users) {
            const auto found = counts->find(user);
            // A user without rows in the period is missing from the map, which stands for two
            // zeros.
            const MessageCounts got = found == counts->end() ? MessageCounts{} : found->second;
            const std::string where = user + " " + datetime::ToString(begin) + " " + datetime::ToString(end);
            EXPECT_EQ(c.GetMessagesCount(user, begin, end, false), got.outgoing) << where;
            EXPECT_EQ(c.GetMessagesCount(user, begin, end, true), got.incoming) << where;
        }
        // Only stored keys, and only users with rows in the period.
        for (const auto& [key, n] : *counts) {
            EXPECT_NE(users.end(), std::find(users.begin(), users.end(), key)) << key;
            EXPECT_GT(n.outgoing + n.incoming, 0) << key;
        }
    }
    // Fixed numbers, in case both methods are wrong in the same way. For anna the row at d is
    // outgoing and the two with status 8 are incoming, while the one a millisecond before d is
    // outside.
    const auto whole = c.messagesCountsByUser(d, d + 2);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(1, whole->at("anna@example.com").outgoing);
    EXPECT_EQ(2, whole->at("anna@example.com").incoming);
    EXPECT_EQ(2, whole->at("Bob@Example.com").outgoing);  // both on the last day
    EXPECT_EQ(0, whole->count("carl@example.com"));
    EXPECT_TRUE(c.errors.empty());

    c.Disconnect();
    // A failed read gives no value at all, so it cannot be mistaken for an empty map, which means
    // that nobody had messages.
    EXPECT_FALSE(c.messagesCountsByUser(d, d + 2).has_value());
}

TEST_F(Journal, GatewayReportIdsExpiredStatusesAndIncomingList) {
    EXPECT_EQ("", c.GetSmsIdsForDeliveryReportFromGateway());
    // The ids are stored out of order, and the result must be sorted by number: as text, 12 would
    // come before 5.
    for (int id : {12, 5, 7}) {
        c.ExecSQL("INSERT INTO HISTORY (id, user_id, is_sent, delivered_id) VALUES (:id, 'anna@example.com', 1, 10)",
                  {{"id", int64_t{id}}});
    }
    EXPECT_EQ("5,7,12", c.GetSmsIdsForDeliveryReportFromGateway());

    // A limit of zero or less gives a null pointer without a log line. Null here means that
    // nothing was asked for, unlike the failure case, which is logged.
    EXPECT_EQ(nullptr, c.GetSmsesWithExpiredStatuses(0));
    EXPECT_EQ(nullptr, c.GetSmsesWithExpiredStatuses(-3));
    EXPECT_TRUE(c.errors.empty());
    c.ExecSQL("UPDATE HISTORY SET status_expired_email_sent = 0, date_time = DATEADD(-3 HOUR TO CURRENT_TIMESTAMP)");
    c.ExecSQL("UPDATE HISTORY SET date_time = DATEADD(-1 HOUR TO CURRENT_TIMESTAMP) WHERE id = 7");
    c.ExecSQL("UPDATE HISTORY SET status_expired_email_sent = 1 WHERE id = 12");
    // Of the three rows only 5 is both older than two hours and not yet reported by mail. Row 7 is
    // one hour old, and row 12 already has its mark.
    OpenDatasetPtr ds = c.GetSmsesWithExpiredStatuses(2);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ((std::vector<int>{5}), Ids(ds.get()));
    c.CloseAndReleaseDataset(ds);

    int in1 = Row("anna@example.com", "1", "incoming_id = 9, is_sent = 0");
    Row("anna@example.com", "1", "incoming_id = 9, is_sent = 1");
    int in2 = Row("carl@example.com", "1", "incoming_id = 10, is_sent = 0");
    ds = c.GetIncomingNotSentSMSList();
    // The incoming row that is already sent is left out. The list is not tied to one user: it
    // holds a row of anna and one of carl.
    EXPECT_EQ((std::vector<int>{in1, in2}), Ids(ds.get()));
    c.CloseAndReleaseDataset(ds);
}

TEST_F(Journal, GatewayReportIdsOnlyOfRowsSentWithinTheBound) {
    // Sent 1 hour, 6 days, 8 days and 400 days ago, each waiting for its report.
    const std::pair<int, int> rows[] = {{21, 1}, {22, 6 * 24}, {23, 8 * 24}, {24, 400 * 24}};
    for (const auto& [id, hoursAgo] : rows)
        c.ExecSQL("INSERT INTO HISTORY (id, user_id, is_sent, delivered_id, date_time) VALUES (:id, "
                  "'anna@example.com', 1, 10, DATEADD(:h HOUR TO CURRENT_TIMESTAMP))",
                  {{"id", int64_t{id}}, {"h", int64_t{-hoursAgo}}});
    EXPECT_EQ("21,22", c.GetSmsIdsForDeliveryReportFromGateway());
    // The call without an argument uses this constant. The results place it between six and eight
    // days, as row 22 is inside and row 23 is not.
    EXPECT_EQ("21,22", c.GetSmsIdsForDeliveryReportFromGateway(FBConnection::kDeliveryReportDays));
    EXPECT_EQ("21", c.GetSmsIdsForDeliveryReportFromGateway(1));
    // Zero is raised to one day, so the row sent an hour ago is still found.
    EXPECT_EQ("21", c.GetSmsIdsForDeliveryReportFromGateway(0));  // at least one day
    EXPECT_EQ("21,22,23", c.GetSmsIdsForDeliveryReportFromGateway(30));
    EXPECT_EQ("21,22,23,24", c.GetSmsIdsForDeliveryReportFromGateway(1000));
    // The rows left out keep their status.
    EXPECT_EQ(4, c.Scalar("SELECT COUNT(*) FROM HISTORY WHERE delivered_id = 10"));
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Journal, DataByClientGuidAndId) {
    int a = Row("anna@example.com", "1", "client_sms_guid = 'G', client_sms_id = 3, date_time = DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)");
    int b = Row("anna@example.com", "2", "client_sms_guid = 'G', client_sms_id = 3");
    Row("carl@example.com", "3", "client_sms_guid = 'G', client_sms_id = 3");
    // The user is found whatever the case of the address, and carl's row with the same GUID and id
    // stays out. A client's ids are therefore looked up only together with their user.
    OpenDatasetPtr ds = c.GetHistoryDataByClientGUID("G", "ANNA@EXAMPLE.COM");
    EXPECT_EQ((std::vector<int>{b, a}), Ids(ds.get()));  // newest first
    c.CloseAndReleaseDataset(ds);
    ds = c.GetHistoryDataByClientID(3, "anna@example.com");
    EXPECT_EQ((std::vector<int>{b, a}), Ids(ds.get()));
    c.CloseAndReleaseDataset(ds);
}

TEST_F(Journal, FailuresLogTheirTextsAndGiveNeutralResults) {
    c.Disconnect();
    // Drops what was logged up to here, so that the prefixes searched for below can only come from
    // the calls that follow.
    c.errors.clear();
    EXPECT_EQ(0, Save(c, "anna@example.com", false, false, false, false));
    // The plain count and the count for the auto journal report a failure as -1. The count for one
    // number gives 0 instead, so there only the log shows that the query failed.
    EXPECT_EQ(-1, c.GetMessagesCount("a", 0, 1, false));
    EXPECT_EQ(0, c.GetMessagesSentToOneNumberPerDay("a", "+491", 0));
    EXPECT_EQ(-1, c.GetMessagesCountReadyForAutoJournal("G", "a"));
    EXPECT_EQ("", c.GetSmsIdsForDeliveryReportFromGateway());
    EXPECT_EQ("", c.SetDeliveryStatusForMessage(1, 11));
    EXPECT_EQ(nullptr, c.GetHistory("", 0, 1));
    EXPECT_EQ(nullptr, c.GetSmsesWithExpiredStatuses(1));
    // There is no return value here, so the log line is the one sign of failure. It names the user
    // in quotes, which is checked separately below.
    c.ClearHistory("a@x", 0, 1);
    bool found = false;
    for (const auto& e : c.errors) found |= e.rfind("Cannot clear history for user \"a@x\". ", 0) == 0;
    EXPECT_TRUE(found);
    // Each text must begin at least one line. The order and the number of lines are left open,
    // because other calls above log as well.
    for (const char* prefix : {"Cannot GetMessagesCount:", "Cannot GetMessagesSentToOneNumberPerDay:",
                               "Cannot GetSmsIdForDeliveryReport:", "Cannot SetDeliveryStatusForMessage:",
                               "Cannot get history. ", "Cannot get GetSmsIDsWithExpiredStatuses:"}) {
        bool any = false;
        for (const auto& e : c.errors) any |= e.rfind(prefix, 0) == 0;
        EXPECT_TRUE(any) << prefix;
    }
}
