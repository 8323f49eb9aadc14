// Acceptance of single and bulk SMS into the journal on the real database: the
// stored row, the number and identifier checks, the period and per-number limits,
// the replies by suppress-response value, and a store that fails.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "server/Replies.h"
#include "server/RoadRig.h"
#include "server/SmsAcceptance.h"
#include "support/TempDir.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Records the status replies instead of rendering and queueing them.
class RecordingReplies : public Replies {
public:
    using Replies::Replies;
    // Keeps the addressee next to the reply, because a reply alone does not show to whom it was
    // sent.
    struct Queued {
        std::string user;
        StatusReply reply;
    };

    // Throws before recording when failQueue is set, so a failed reply leaves no entry in queued.
    // Otherwise it keeps a copy and reports success.
    bool QueueStatusReply(const std::string& user, const StatusReply& reply) override {
        if (failQueue) throw std::runtime_error("reply queue gone");
        queued.push_back({user, reply});
        return true;
    }
    // Acceptance is expected to use QueueStatusReply only. A call that lands here marks the
    // running test as failed but does not stop it, as ADD_FAILURE does not throw or return.
    bool PutToResponseQueue(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, bool, const OwedReply&) override {
        ADD_FAILURE() << "acceptance queues status replies only";
        return false;
    }

    std::vector<Queued> queued;
    // Makes QueueStatusReply throw; AReplyThatCannotBeQueuedStillBlocks uses it to see what a
    // check does when its reply fails.
    bool failQueue = false;
};

const std::string kSubject = "Order 7";
// Exactly 38 characters, braces included, which is still accepted. The tests append one "X" to get
// an identifier of 39 that is refused as wrong data.
const std::string kGuid38 = "{12345678-1234-1234-1234-123456789012}";

// Repeats a whole string, which the fill constructor of std::string cannot do for a UTF-8
// character of several bytes.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Runs SmsAcceptance against the rig's database and watches three outputs: the HISTORY rows, the
// recorded replies and the panel lines. GoogleTest builds a new fixture, and with it a new rig,
// for each test. Within a test these outputs pile up, so loops over cases must clear what they
// count.
class AcceptanceFixture : public ::testing::Test {
protected:
    // The 48 hours and "GLOBAL" come back in StoresEveryColumn as remove_in and sender_id. Anna
    // has a limit of 10 and a sender id of her own; Bob has -1, which means no limit, and no
    // sender id, so his rows get the global one. Errors logged during the setup are dropped,
    // because tests expect the list to be empty or count its entries.
    void SetUp() override {
        Server()->Set_Sms_live_time_in_server(48);
        Server()->Set_Global_Sender_Id("GLOBAL");
        AddUser("anna@example.com", 10, 0, "ANNA");
        AddUser("bob@example.com", -1, 0, "");
        rig.db.errors.clear();
    }

    std::shared_ptr<IXMLServerType> Server() { return rig.Profile().Get_Server(); }

    // A limit of -1 stands for no period limit and a perNumber of 0 for no daily limit per number.
    // ASSERT_TRUE leaves only this helper on failure; the calling test goes on.
    void AddUser(const std::string& email, int limit, int perNumber, const std::string& senderId = "") {
        ASSERT_TRUE(rig.db.AddUser(email, "User", limit, 30, senderId, "", "", "", "", perNumber));
    }

    // With a valid recipient this message passes the data checks, so a test changes just the
    // property it is about.
    static TSms Sms(const std::string& recipient, const std::string& name = "Eva",
                    const std::string& text = "Hallo") {
        TSms sms;
        sms.SetRecipient(recipient);
        sms.SetRecipientName(name);
        sms.SetText(text);
        sms.SetSubject(kSubject);
        sms.SetClientSmsGUID("{G-1}");
        return sms;
    }
    // The mail count is taken from the full list, duplicates and wrong numbers included. That lets
    // a test see whether acceptance lowers it to the recipients that are left.
    static TBulkSms Bulk(const std::vector<TBulkSmsRecipient>& recipients, const std::string& text = "Hallo") {
        TBulkSms bulk;
        bulk.Recipients() = recipients;
        bulk.SetMailCountInSms(static_cast<int32_t>(recipients.size()));
        bulk.SetText(text);
        bulk.SetSubject(kSubject);
        bulk.SetClientSmsGUID("{B-1}");
        return bulk;
    }

    // The order by id is needed because tests compare rows by position, and SQL promises no order
    // without it.
    fb::Dataset Rows() { return rig.db.QuerySQL("SELECT * FROM HISTORY ORDER BY id"); }
    int64_t RowCount() { return rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"); }
    // Returns the numbers as they are stored, without bringing them to one form, so "+41..." and
    // "0041..." count as different here.
    std::vector<std::string> StoredNumbers() {
        std::vector<std::string> out;
        fb::Dataset ds = Rows();
        for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("receipient").AsString());
        return out;
    }
    // A row of the user to the number stored now, with the given delivery status
    // (-1 for NULL).
    void StoredToday(const std::string& user, const std::string& number, int delivered) {
        // Takes a fresh id from the generator, so repeated calls do not collide on the key.
        // RDB$DATABASE is the Firebird system table with a single row, which makes the SELECT
        // return one value.
        const int64_t id = rig.db.Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
        rig.db.ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, date_time, delivered_id) "
                       "VALUES (:id, :u, :r, :t, :d)",
                       {{"id", id},
                        {"u", user},
                        {"r", number},
                        {"t", fb::Timestamp{datetime::Now()}},
                        {"d", delivered < 0 ? fb::Null() : fb::Value(int64_t{delivered})}});
    }
    // Uses the rig's pass phrase, the same one under which acceptance must have enciphered the
    // column for the comparison to succeed.
    std::string Decipher(const std::string& cipher) { return TCryptoUtils::DecryptText(cipher, rig.PassPhrase()); }

    // Matches the exact text and both flags. A line with the same text but other flags is not
    // found, so a negative check holds only for the flags asked for. "Queue updated" goes to
    // neither the panel nor the log and is looked up with false, false.
    bool HasLine(const std::string& text, bool toPanel = true, bool toLog = true) const {
        for (const auto& l : rig.panel)
            if (l.text == text && l.toPanel == toPanel && l.toLog == toLog) return true;
        return false;
    }
    // Meant to be streamed into an expectation. GoogleTest evaluates the streamed part only on
    // failure, so a passing check does not build the dump.
    std::string PanelDump() const {
        std::string out;
        for (const auto& l : rig.panel) out += "\n  " + l.text;
        return out;
    }

    // The order of these three members matters: C++ constructs them as declared, replies needs
    // rig, and acceptance needs both. They are destroyed in reverse order.
    RoadRig rig;
    RecordingReplies replies{rig};
    SmsAcceptance acceptance{rig, replies};
};

using AcceptanceJournalRow = AcceptanceFixture;
using AcceptanceWrongData = AcceptanceFixture;
using AcceptanceBulk = AcceptanceFixture;
using AcceptanceLimits = AcceptanceFixture;
using AcceptancePerNumber = AcceptanceFixture;
using AcceptanceReplies = AcceptanceFixture;
using AcceptanceStore = AcceptanceFixture;

}  // namespace

TEST_F(AcceptanceJournalRow, StoresEveryColumn) {
    const TDateTime send = datetime::EncodeDate(2031, 3, 4) + datetime::EncodeTime(5, 6, 7, 0);
    struct Case {
        const char* sender;
        const char* userId;
        std::string recipient, name, text, guid;
        bool withDelivery;
        int autoJournal;
        bool onHold;
        int suppress;
        int expirationHours;
        // expected
        const char* senderId;
        int smsCount, storedAutoJournal, statusExpired;
    } cases[] = {
        {"Anna@Example.com", "anna@example.com", "+41791234567", "Eva", std::string(200, 'x'), kGuid38, true, 1,
         true, 1, 24, "ANNA", 2, 1, 0},
        {"bob@example.com", "bob@example.com", "0041791234567", "", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", "",
         false, 2, false, 0, 0, "GLOBAL", 1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        // The period decides the start value of status_expired_email_sent: 24 hours gives 0, and a
        // period of 0 gives 2.
        Server()->SetSmsStatusExpirationPeriod(c.expirationHours);
        TSms sms = Sms(c.recipient, c.name, c.text);
        sms.SetClientSmsGUID(c.guid);
        sms.SetClientSmsId(77);
        sms.SetMailCountInSms(3);
        sms.SetWithDelivery(c.withDelivery);
        sms.SetAutoJournal(c.autoJournal);
        sms.SetOnHold(c.onHold);
        sms.SetSuppressResponse(c.suppress);
        sms.SetSendDate(send);

        acceptance.ProceedMailAsSMS(c.sender, sms);

        fb::Dataset ds = Rows();
        ASSERT_EQ(1u, ds.RecordCount());
        // The number is stored as the sender wrote it: 0041791234567 does not become +41791234567.
        EXPECT_EQ(c.recipient, ds.FieldByName("receipient").AsString());
        EXPECT_EQ(c.name, ds.FieldByName("recipient_name").AsString());
        // The column must not hold the plain text, and deciphering must give it back unchanged,
        // including the non-ASCII characters of the second case.
        EXPECT_NE(c.text, ds.FieldByName("text").AsString());
        EXPECT_EQ(c.text, Decipher(ds.FieldByName("text").AsString()));
        EXPECT_EQ(kSubject, Decipher(ds.FieldByName("original_email_subject").AsString()));
        EXPECT_EQ(c.userId, ds.FieldByName("user_id").AsString());
        EXPECT_EQ(77, ds.FieldByName("client_sms_id").AsInteger());
        EXPECT_EQ(c.guid, ds.FieldByName("client_sms_guid").AsString());
        // The column does not simply copy the setting: 1 is stored as 1, but 2 is stored as 0.
        EXPECT_EQ(c.storedAutoJournal, ds.FieldByName("auto_journal").AsInteger());
        EXPECT_EQ(3, ds.FieldByName("mail_count_in_sms").AsInteger());
        // Counted from the text, not from the mail count of 3: 200 plain characters need two
        // parts, the seven characters of the second case one.
        EXPECT_EQ(c.smsCount, ds.FieldByName("sms_count").AsInteger());
        EXPECT_EQ(c.senderId, ds.FieldByName("sender_id").AsString());
        EXPECT_EQ(c.suppress, ds.FieldByName("suppress_response").AsInteger());
        EXPECT_EQ(c.statusExpired, ds.FieldByName("status_expired_email_sent").AsInteger());
        EXPECT_EQ(datetime::ToString(send), datetime::ToString(ds.FieldByName("send_date").AsDateTime()));
        // The 48 hours count from the send date, not from now: a message for 4 March 2031 05:06:07
        // gets 6 March 2031 05:06:07.
        EXPECT_EQ(datetime::ToString(datetime::IncHour(send, 48)),
                  datetime::ToString(ds.FieldByName("remove_in").AsDateTime()));
        // With delivery wanted the row starts at status 10. Without it the column stays NULL,
        // which IsNull tells apart from a stored 0.
        if (c.withDelivery) EXPECT_EQ(10, ds.FieldByName("delivered_id").AsInteger());
        else EXPECT_TRUE(ds.FieldByName("delivered_id").IsNull());
        EXPECT_EQ(0, ds.FieldByName("is_sent").AsInteger());
        EXPECT_EQ(c.onHold ? 1 : 0, ds.FieldByName("scheduled_sms_state").AsInteger());

        EXPECT_TRUE(HasLine(std::string("Message from ") + c.sender + ". Message was enqueued.")) << PanelDump();
        EXPECT_TRUE(HasLine("Queue updated", false, false)) << PanelDump();
    }
    EXPECT_TRUE(replies.queued.empty());
    EXPECT_TRUE(rig.db.errors.empty());
}

TEST_F(AcceptanceJournalRow, LongNonAsciiNameIsCutAndSubjectKept) {
    // 400 characters: a two-byte one, then three-byte ones; 100 bytes end inside the 34th.
    const std::string name = "\xC3\x84" + Repeat("\xE2\x82\xAC", 399);
    // The cut must not split a UTF-8 character. The first takes 2 bytes and 32 more take 96, which
    // makes 98; one more would end at byte 101, past the limit of 100. So 33 whole characters
    // remain.
    const std::string cutName = "\xC3\x84" + Repeat("\xE2\x82\xAC", 32);
    // 400 characters in 792 bytes. Unlike the name it must come back whole, from the single and
    // from the bulk path.
    const std::string subject = "Betreff \xE2\x9C\x93 " + Repeat("\xC3\xBC", 390);

    TSms sms = Sms("+41791234567", name);
    sms.SetSubject(subject);
    acceptance.ProceedMailAsSMS("anna@example.com", sms);
    TBulkSms bulk = Bulk({{"+41791234568", name}, {"+41791234569", "Kurz"}});
    bulk.SetSubject(subject);
    acceptance.ProceedMailAsBulkSMS("anna@example.com", bulk);

    fb::Dataset ds = Rows();
    ASSERT_EQ(3u, ds.RecordCount());
    std::vector<std::string> names;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        names.push_back(ds.FieldByName("recipient_name").AsString());
        EXPECT_EQ(subject, Decipher(ds.FieldByName("original_email_subject").AsString()));
    }
    EXPECT_EQ((std::vector<std::string>{cutName, cutName, "Kurz"}), names);
    EXPECT_TRUE(rig.db.errors.empty());
}

// Each wrong recipient or identifier must lead to one reply, one panel line and no row. The last
// two cases are accepted: one sits exactly on both length limits, the other is a number written
// with 00.
TEST_F(AcceptanceWrongData, SingleSmsIsAnsweredAndNotStored) {
    // 50 characters with the plus sign, which is still accepted; one more digit makes 51 and is
    // refused.
    const std::string fifty = "+" + std::string(49, '1');
    struct Case {
        std::string recipient, guid;
        bool wrong;
    } cases[] = {
        {"abc", "", true},
        {"", "", true},
        // Nothing left once "+" and the zeros are cut.
        {"0", "", true},
        {"+", "", true},
        {"+0", "", true},
        {"000", "", true},
        {"<41791234567>", "", true},
        {fifty + "1", "", true},
        {"+41791234567", kGuid38 + "X", true},
        {fifty, kGuid38, false},
        {"0041791234567", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.recipient + "' guid '" + c.guid + "'");
        // The cases share one rig, so rows, replies and lines of the case before must go, or the
        // counts below would include them.
        rig.db.ExecSQL("DELETE FROM HISTORY");
        replies.queued.clear();
        rig.panel.clear();
        TSms sms = Sms(c.recipient, "");
        sms.SetClientSmsGUID(c.guid);

        acceptance.ProceedMailAsSMS("anna@example.com", sms);

        if (!c.wrong) {
            EXPECT_EQ(1, RowCount());
            EXPECT_TRUE(replies.queued.empty());
            continue;
        }
        EXPECT_EQ(0, RowCount());
        ASSERT_EQ(1u, replies.queued.size());
        const auto& q = replies.queued[0];
        EXPECT_EQ("anna@example.com", q.user);
        EXPECT_EQ(tpWrongData, q.reply.status);
        EXPECT_EQ(c.recipient, q.reply.phone);
        EXPECT_EQ("", q.reply.name);
        EXPECT_EQ("Hallo", q.reply.text);
        // The refused identifier comes back uncut, all 39 characters of it, so the sender can
        // still match the reply to the message.
        EXPECT_EQ(c.guid, q.reply.guid);
        EXPECT_EQ("Stat: " + kSubject, q.reply.subject);
        EXPECT_EQ(c.recipient, q.reply.fromTitle);  // no name: the number
        EXPECT_EQ("TalvoSMSERR", q.reply.replyType);
        EXPECT_TRUE(HasLine("Message from anna@example.com. Wrong data. Message blocked.")) << PanelDump();
    }
    EXPECT_TRUE(rig.db.errors.empty());
}

// The identifier belongs to the bulk message as a whole, so both recipients are refused although
// their numbers are valid. One reply speaks for all: the phone field holds the count, the name is
// empty and the title is "Sms Server" in place of a recipient.
TEST_F(AcceptanceWrongData, BulkSmsWithTooLongGuid) {
    TBulkSms bulk = Bulk({{"+41791234567", "Eva"}, {"+41791234568", ""}});
    bulk.SetClientSmsGUID(kGuid38 + "X");
    acceptance.ProceedMailAsBulkSMS("anna@example.com", bulk);

    EXPECT_EQ(0, RowCount());
    ASSERT_EQ(1u, replies.queued.size());
    const auto& r = replies.queued[0].reply;
    EXPECT_EQ(tpWrongData, r.status);
    EXPECT_EQ("2 phone number(s)", r.phone);
    EXPECT_EQ("", r.name);
    EXPECT_EQ("Sms Server", r.fromTitle);
    EXPECT_EQ(kGuid38 + "X", r.guid);
    EXPECT_EQ("Stat: " + kSubject, r.subject);
    EXPECT_EQ("TalvoSMSERR", r.replyType);
    EXPECT_TRUE(HasLine("Message(s) from anna@example.com. Wrong data. Message blocked.")) << PanelDump();
    EXPECT_TRUE(rig.db.errors.empty());
}

// Recipients are compared by number, not by spelling: 0041791234567 is the same as +41791234567.
// The first entry wins and keeps its name and its written form. Duplicates go before the period
// limit is checked.
TEST_F(AcceptanceBulk, DuplicateRecipientIsCountedAndStoredOnce) {
    // Limit 2: counting the duplicate would need 3.
    AddUser("carl@example.com", 2, 0);
    TBulkSms bulk = Bulk({{"+41791234567", "First"}, {"+41790000001", ""}, {"0041791234567", "Again"}});
    acceptance.ProceedMailAsBulkSMS("carl@example.com", bulk);

    EXPECT_EQ((std::vector<std::string>{"+41791234567", "+41790000001"}), StoredNumbers());
    EXPECT_EQ("First", rig.db.ScalarText("SELECT recipient_name FROM HISTORY WHERE receipient = '+41791234567'"));
    // The leading figure is the count after the removal: three recipients less one duplicate.
    EXPECT_TRUE(HasLine("2 message(s) from carl@example.com. 1 duplicate recipient(s) was(were) removed."))
        << PanelDump();
    EXPECT_TRUE(HasLine("2 message(s) from carl@example.com. 2 message(s) was (were) enqueued.")) << PanelDump();
    EXPECT_TRUE(HasLine("Queue updated", false, false));
    EXPECT_TRUE(replies.queued.empty());
}

TEST_F(AcceptanceBulk, AllWrongNumbersStoreNothingAndAnswerEachOnce) {
    // A per-number limit the wrong numbers would fail: they still get the wrong-number reply only.
    AddUser("dora@example.com", -1, 1);
    // This row uses up the daily limit of 1 for "12a". If the per-number check also ran for
    // refused numbers, "12a" would get a tpLimitReached reply.
    StoredToday("dora@example.com", "12a", -1);
    // "0", "+" and "+0" are one empty number: the later two go as duplicates.
    TBulkSms bulk = Bulk({{"0", "Null"}, {"+", ""}, {"+0", ""}, {"abc", ""}, {"12a", "Twelve"}, {"41-79", ""}});
    acceptance.ProceedMailAsBulkSMS("dora@example.com", bulk);

    EXPECT_TRUE(HasLine("4 message(s) from dora@example.com. 2 duplicate recipient(s) was(were) removed."))
        << PanelDump();
    // The one row is the one put in by StoredToday; the bulk message adds none.
    EXPECT_EQ(1, RowCount());
    ASSERT_EQ(4u, replies.queued.size());
    std::vector<std::string> titles;
    for (const auto& q : replies.queued) {
        EXPECT_EQ(tpWrongData, q.reply.status);
        EXPECT_EQ("Stat: " + kSubject, q.reply.subject);
        EXPECT_EQ("TalvoSMSERR", q.reply.replyType);
        EXPECT_EQ("{B-1}", q.reply.guid);
        titles.push_back(q.reply.fromTitle);
    }
    // Replies follow the order of the recipients. The title is the name where there is one and the
    // number otherwise, as for "abc" and "41-79".
    EXPECT_EQ((std::vector<std::string>{"Null", "abc", "Twelve", "41-79"}), titles);
    EXPECT_TRUE(HasLine("4 message(s) from dora@example.com. Wrong phone numbers. 4 message(s) blocked."))
        << PanelDump();
    // The line announces new rows, so it must not appear when nothing was stored.
    EXPECT_FALSE(HasLine("Queue updated", false, false));
}

// Each recipient meets a different end: "One" is stored, "Zero" has a wrong number, and "Two" has
// used up the daily limit. Its earlier row is written +41790000002 and the new recipient
// 0041790000002, so the check must see both as one number. Wrong numbers are sorted out first,
// which fixes the order of the replies.
TEST_F(AcceptanceBulk, WrongAndBlockedRecipientsLeaveTheRestStored) {
    AddUser("dora@example.com", -1, 1);
    StoredToday("dora@example.com", "+41790000002", -1);
    TBulkSms bulk = Bulk({{"+41790000001", "One"}, {"0", "Zero"}, {"0041790000002", "Two"}});
    acceptance.ProceedMailAsBulkSMS("dora@example.com", bulk);

    // The first number is the row from StoredToday, the second the only one this message adds.
    EXPECT_EQ((std::vector<std::string>{"+41790000002", "+41790000001"}), StoredNumbers());
    // Bulk set the count to 3; the row must show the one recipient that is left.
    EXPECT_EQ(1, rig.db.Scalar("SELECT mail_count_in_sms FROM HISTORY WHERE receipient = '+41790000001'"));
    // Acceptance works on the caller's object: refused recipients are taken out of the list that
    // was passed in, so it shrinks from three to one.
    ASSERT_EQ(1u, bulk.Recipients().size());
    ASSERT_EQ(2u, replies.queued.size());
    EXPECT_EQ(tpWrongData, replies.queued[0].reply.status);
    EXPECT_EQ("Zero", replies.queued[0].reply.fromTitle);
    EXPECT_EQ(tpLimitReached, replies.queued[1].reply.status);
    // The reply quotes the number in the form the sender used, not in the form it was compared by.
    EXPECT_EQ("0041790000002", replies.queued[1].reply.phone);
    EXPECT_EQ("Two", replies.queued[1].reply.name);
    EXPECT_EQ("Two", replies.queued[1].reply.fromTitle);
    EXPECT_TRUE(HasLine("3 message(s) from dora@example.com. Wrong phone numbers. 1 message(s) blocked."))
        << PanelDump();
    EXPECT_TRUE(HasLine("Message from dora@example.com. No daily \"per phone number\" limits left for number "
                        "\"0041790000002\". Message blocked."))
        << PanelDump();
    EXPECT_TRUE(HasLine("1 message(s) from dora@example.com. 1 message(s) was (were) enqueued.")) << PanelDump();
    EXPECT_TRUE(HasLine("Queue updated", false, false));
}

// The need is parts times recipients, and it passes when it does not exceed the limit: two parts
// to two numbers need 4, which a limit of 3 blocks and a limit of 4 lets through. A shortage
// blocks the whole bulk message with a single reply; it is not stored up to the limit.
TEST_F(AcceptanceLimits, NeedAgainstLimit) {
    const std::string twoParts(200, 'x');    // 2 parts
    const std::string threeParts(400, 'x');  // 3 parts
    // Joined GSM messages carry 153 characters a part, so three parts hold 459 and 460 characters
    // need a fourth.
    const std::string fourParts(460, 'x');   // 4 parts
    struct Case {
        const char* name;
        bool bulk;
        int limit;
        std::string text;
        bool blocked;
    } cases[] = {
        {"bulk: need 4 against 3", true, 3, twoParts, true},
        {"bulk: need 4 against 4", true, 4, twoParts, false},
        {"single: need 4 against 3", false, 3, fourParts, true},
        {"single: need 3 against 3", false, 3, threeParts, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a user of its own, since the limit is set when the user is added.
        const std::string user = "limit" + std::to_string(++n) + "@example.com";
        AddUser(user, c.limit, 0);
        replies.queued.clear();
        rig.db.ExecSQL("DELETE FROM HISTORY");
        if (c.bulk) {
            TBulkSms bulk = Bulk({{"+41790000001", "One"}, {"+41790000002", "Two"}}, c.text);
            acceptance.ProceedMailAsBulkSMS(user, bulk);
        } else {
            TSms sms = Sms("+41790000001", "One", c.text);
            acceptance.ProceedMailAsSMS(user, sms);
        }
        const std::string line =
            "Message(s) from " + user + ". Not enough limits to send message(s). Message(s) blocked.";
        if (!c.blocked) {
            EXPECT_EQ(c.bulk ? 2 : 1, RowCount());
            EXPECT_FALSE(HasLine(line));
            EXPECT_TRUE(replies.queued.empty());
            // Acceptance does not spend the limit; the send result does.
            EXPECT_EQ(c.limit, rig.db.GetLimmits(user));
            continue;
        }
        EXPECT_EQ(0, RowCount());
        EXPECT_TRUE(HasLine(line)) << PanelDump();
        ASSERT_EQ(1u, replies.queued.size());
        const auto& r = replies.queued[0].reply;
        EXPECT_EQ(tpLimitReached, r.status);
        EXPECT_EQ(c.bulk ? "2 phone number(s)" : "+41790000001", r.phone);
        EXPECT_EQ(c.bulk ? "" : "One", r.name);
        EXPECT_EQ(c.bulk ? "Sms Server" : "One", r.fromTitle);
        EXPECT_EQ(c.text, r.text);
        EXPECT_EQ("Stat: " + kSubject, r.subject);
        EXPECT_EQ("TalvoSMSERR", r.replyType);
    }
}

// A limit of -1 lets a long text to several numbers through. A sender without a row in USERS gets
// no reply at all, unlike a known user whose limit is spent; only the panel shows the block.
TEST_F(AcceptanceLimits, UnlimitedUserPassesAndStrangerIsBlockedSilently) {
    TBulkSms big = Bulk({{"+41790000001", ""}, {"+41790000002", ""}, {"+41790000003", ""}}, std::string(1000, 'x'));
    acceptance.ProceedMailAsBulkSMS("bob@example.com", big);
    EXPECT_EQ(3, RowCount());

    rig.db.ExecSQL("DELETE FROM HISTORY");
    TSms sms = Sms("+41790000001");
    acceptance.ProceedMailAsSMS("eve@example.com", sms);
    TBulkSms bulk = Bulk({{"+41790000001", ""}});
    acceptance.ProceedMailAsBulkSMS("eve@example.com", bulk);
    EXPECT_EQ(0, RowCount());
    EXPECT_TRUE(replies.queued.empty());
    // Counted rather than looked up with HasLine, which could not tell one line from two: the
    // single and the bulk message must each leave one.
    int lines = 0;
    for (const auto& l : rig.panel)
        lines += l.text == "Message(s) from eve@example.com. User is not in white list. Message(s) blocked.";
    EXPECT_EQ(2, lines) << PanelDump();
}

// A sender is listed when USERS has the address, in any letter case, with a limit that is not
// NULL. A limit of 0 still counts as listed, so such a user is told that the limit is reached
// instead of being ignored.
TEST_F(AcceptanceLimits, WhiteList) {
    AddUser("nolimit@example.com", 5, 0);
    // AddUser takes an int, so the NULL has to be set afterwards by SQL.
    rig.db.ExecSQL("UPDATE USERS SET limits_left = NULL WHERE email = 'nolimit@example.com'");
    AddUser("empty@example.com", 0, 0);
    struct Case {
        const char* sender;
        bool listed;
    } cases[] = {{"anna@example.com", true},      {"ANNA@EXAMPLE.COM", true},  {"bob@example.com", true},
                 {"empty@example.com", true},     {"eve@example.com", false},  {"nolimit@example.com", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(c.listed, acceptance.CheckUserInWhiteList(c.sender)) << c.sender;
}

// With limits_left at 0 the message would be blocked. As the period began 31 days ago and has
// ended, the check must first restore the limit to 5. It still reads 5 afterwards, because
// acceptance itself spends nothing.
TEST_F(AcceptanceLimits, EndedPeriodIsRenewedBeforeTheCheck) {
    AddUser("frank@example.com", 5, 0);
    rig.db.ExecSQL("UPDATE USERS SET limits_left = 0, period_begin = DATEADD(-31 DAY TO CURRENT_TIMESTAMP) "
                   "WHERE email = 'frank@example.com'");
    TSms sms = Sms("+41790000001");
    acceptance.ProceedMailAsSMS("frank@example.com", sms);
    EXPECT_EQ(1, RowCount());
    EXPECT_EQ(5, rig.db.GetLimmits("frank@example.com"));
}

// Rows with status 8 or 9 are left out of the daily count, the other statuses used here are in it.
// Against the limit of 2, {-1, 22, 9} counts two and blocks, {-1, 9, 9} counts one and passes, and
// {8, 8} counts none.
TEST_F(AcceptancePerNumber, DailyLimitTwoDoesNotCountExpiredRows) {
    struct Case {
        const char* name;
        std::vector<int> earlierStatuses;  // -1: NULL
        bool blocked;
    } cases[] = {
        {"queued and failed at the gateway count", {-1, 22, 9}, true},
        {"sent, waiting for its report, counts", {10, 11}, true},
        {"expired rows do not count", {-1, 9, 9}, false},
        {"incoming rows do not count", {8, 8}, false},
    };
    AddUser("gina@example.com", -1, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        replies.queued.clear();
        rig.panel.clear();
        // The same number in its three written forms.
        const char* forms[] = {"+41791234567", "0041791234567", "41791234567"};
        int i = 0;
        // Each earlier row takes the next written form. {10, 11} is stored as +41791234567 and
        // 0041791234567, and only if both count for the same number is the limit of 2 reached.
        for (int s : c.earlierStatuses) StoredToday("gina@example.com", forms[i++ % 3], s);
        // Taken after the earlier rows are in, so any difference later comes from the message
        // under test.
        const int64_t before = RowCount();

        TSms sms = Sms("+41791234567", "Eva");
        sms.SetClientSmsGUID("{P-1}");
        acceptance.ProceedMailAsSMS("gina@example.com", sms);

        if (!c.blocked) {
            EXPECT_EQ(before + 1, RowCount());
            EXPECT_TRUE(replies.queued.empty());
            continue;
        }
        EXPECT_EQ(before, RowCount());
        EXPECT_TRUE(HasLine("Message from gina@example.com. No daily \"per phone number\" limits left for number "
                            "\"+41791234567\". Message blocked."))
            << PanelDump();
        ASSERT_EQ(1u, replies.queued.size());
        const auto& r = replies.queued[0].reply;
        EXPECT_EQ(tpLimitReached, r.status);
        EXPECT_EQ("+41791234567", r.phone);
        EXPECT_EQ("Eva", r.name);
        EXPECT_EQ("Hallo", r.text);
        EXPECT_EQ("{P-1}", r.guid);
        EXPECT_EQ("Stat: " + kSubject, r.subject);
        EXPECT_EQ("Eva", r.fromTitle);
        EXPECT_EQ("TalvoSMSERR", r.replyType);
    }
}

// Here the counted rows are those acceptance stored itself, not rows put in by the test. The first
// two messages, in two spellings, fill the limit of 2, and the third finds it used up.
TEST_F(AcceptancePerNumber, TheThirdSmsOfTheDayIsBlocked) {
    AddUser("gina@example.com", -1, 2);
    for (int i = 0; i < 3; ++i) {
        TSms sms = Sms(i == 1 ? "0041791234567" : "+41791234567");
        acceptance.ProceedMailAsSMS("gina@example.com", sms);
    }
    EXPECT_EQ(2, RowCount());
    ASSERT_EQ(1u, replies.queued.size());
    EXPECT_EQ(tpLimitReached, replies.queued[0].reply.status);
}

// A read the checks decide by fails: the mail waits (EDatabaseUnavailable) instead
// of being stored past the per-number limit or under the global sender id.
TEST_F(AcceptancePerNumber, AFailedReadDefersTheMailInsteadOfDeciding) {
    AddUser("gina@example.com", -1, 1, "GINA");
    for (const char* column : {"limit_send_to_one_number", "sender_id"}) {
        SCOPED_TRACE(column);
        // Dropping the column makes the read fail in the real database, so the error takes the
        // same path as it would in operation.
        rig.db.ExecSQL(std::string("ALTER TABLE USERS DROP ") + column);
        TSms sms = Sms("+41791234567");
        EXPECT_THROW(acceptance.ProceedMailAsSMS("gina@example.com", sms), EDatabaseUnavailable);
        TBulkSms bulk = Bulk({{"+41791234567", "Eva"}});
        EXPECT_THROW(acceptance.ProceedMailAsBulkSMS("gina@example.com", bulk), EDatabaseUnavailable);
        // Neither a row nor a reply: the decision is still open, so the sender must not be told of
        // a refusal.
        EXPECT_EQ(0, RowCount());
        EXPECT_TRUE(replies.queued.empty());
    }
}

// Runs all eight cases with each of the three values. A refusal is answered for 0 and 1 and stays
// silent for 2, whichever check refused and whether the message is single or bulk. An accepted
// message gets no status reply for any value.
TEST_F(AcceptanceReplies, BySuppressResponseValue) {
    AddUser("spent@example.com", 0, 0);
    AddUser("daily@example.com", -1, 1);
    enum Event { kWrongNumber, kPeriodLimit, kPerNumberLimit, kAccepted };
    struct Case {
        const char* name;
        Event event;
        bool bulk;
    } cases[] = {
        {"single, wrong number", kWrongNumber, false},   {"bulk, wrong number", kWrongNumber, true},
        {"single, period limit", kPeriodLimit, false},   {"bulk, period limit", kPeriodLimit, true},
        {"single, per-number limit", kPerNumberLimit, false}, {"bulk, per-number limit", kPerNumberLimit, true},
        {"single, accepted", kAccepted, false},          {"bulk, accepted", kAccepted, true},
    };
    for (int suppress : {0, 1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", suppress " + std::to_string(suppress));
            rig.db.ExecSQL("DELETE FROM HISTORY");
            replies.queued.clear();
            std::string sender = "anna@example.com";
            std::string number = "+41790000001";
            // Fits both kinds of limit; only the wrong number changes it below. For an accepted
            // message it is not looked at.
            TSmsStatusType status = tpLimitReached;
            // The comma operator puts both assignments under the one if.
            if (c.event == kWrongNumber) number = "0", status = tpWrongData;
            if (c.event == kPeriodLimit) sender = "spent@example.com";
            if (c.event == kPerNumberLimit) {
                sender = "daily@example.com";
                // Uses up this user's daily limit of 1 for the number before the message arrives.
                StoredToday(sender, number, -1);
            }
            if (c.bulk) {
                TBulkSms bulk = Bulk({{number, "One"}});
                bulk.SetSuppressResponse(suppress);
                acceptance.ProceedMailAsBulkSMS(sender, bulk);
            } else {
                TSms sms = Sms(number, "One");
                sms.SetSuppressResponse(suppress);
                acceptance.ProceedMailAsSMS(sender, sms);
            }
            const bool replied = c.event != kAccepted && suppress < 2;
            ASSERT_EQ(replied ? 1u : 0u, replies.queued.size());
            if (replied) {
                EXPECT_EQ(status, replies.queued[0].reply.status);
                EXPECT_EQ(sender, replies.queued[0].user);
                EXPECT_EQ("TalvoSMSERR", replies.queued[0].reply.replyType);
            }
            // One row is expected for two different reasons: an accepted message stored its own,
            // while for kPerNumberLimit it is the row StoredToday put in.
            EXPECT_EQ(c.event == kAccepted ? 1 : (c.event == kPerNumberLimit ? 1 : 0), RowCount());
        }
    }
}

// The exception from the reply queue is caught and logged inside the check that refused the
// message. It must not reach the caller, nor may it turn the refusal into an acceptance.
TEST_F(AcceptanceReplies, AReplyThatCannotBeQueuedStillBlocks) {
    const std::string log = rig.app / "relaygate.log";
    SetLogFileName(log);
    // Two users, so that each check meets the failing queue: the first has no period limit left,
    // the second passes that check with -1 and is stopped by the daily limit of 1.
    AddUser("spent@example.com", 0, 0);
    AddUser("daily@example.com", -1, 1);
    StoredToday("daily@example.com", "+41790000001", -1);
    replies.failQueue = true;

    TSms spent = Sms("+41790000001");
    acceptance.ProceedMailAsSMS("spent@example.com", spent);
    TSms daily = Sms("+41790000001");
    acceptance.ProceedMailAsSMS("daily@example.com", daily);
    // The log name is set through a free function and outlives the fixture, so it is changed back
    // before later tests run.
    SetLogFileName("");

    // Only the row from StoredToday; neither of the two messages was stored.
    EXPECT_EQ(1, RowCount());
    const std::string written = ReadAll(log);
    EXPECT_NE(std::string::npos, written.find("CheckUserLimits: unhandled error: reply queue gone")) << written;
    EXPECT_NE(std::string::npos, written.find("CheckUserLimitsPerNumberPerDay: unhandled error: reply queue gone"))
        << written;
}

TEST_F(AcceptanceStore, FailedStoreRaisesAndLeavesNothingBehind) {
    rig.db.ExecSQL("CREATE EXCEPTION refused 'refused for the test'");
    // The trigger refuses by the end of the number, so one bulk message can hold a row that fails
    // and a row that is stored.
    rig.db.ExecSQL("CREATE TRIGGER test_refuse FOR HISTORY BEFORE INSERT POSITION 5 AS BEGIN "
                   "IF (NEW.receipient LIKE '%999') THEN EXCEPTION refused; END");

    TSms sms = Sms("+41790000999");
    // Written as try and catch because the class name of the exception is checked too, which
    // EXPECT_THROW cannot do.
    try {
        acceptance.ProceedMailAsSMS("anna@example.com", sms);
        ADD_FAILURE() << "no EJournalStoreError";
    } catch (const EJournalStoreError& e) {
        EXPECT_STREQ("EJournalStoreError", e.ClassName());
    }
    // When no row at all could be stored, the bulk path raises just like the single one, so the
    // caller learns that nothing was taken.
    TBulkSms allFail = Bulk({{"+41790000999", ""}, {"+41790001999", ""}});
    EXPECT_THROW(acceptance.ProceedMailAsBulkSMS("anna@example.com", allFail), EJournalStoreError);
    EXPECT_EQ(0, RowCount());
    EXPECT_FALSE(HasLine("Message from anna@example.com. Message was enqueued."));
    EXPECT_FALSE(HasLine("Queue updated", false, false));
    ASSERT_EQ(3u, rig.db.errors.size());
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text. The rest of the line is left open.
    EXPECT_EQ(0u, rig.db.errors[0].rfind("Cannot save message to history from anna@example.com. ", 0));
    EXPECT_EQ(0u, rig.db.errors[1].rfind("Cannot save messages to history from anna@example.com. ", 0));

    // Rows stored in part stay, and the count shows them: the mail is not offered again.
    TBulkSms partly = Bulk({{"+41790000001", ""}, {"+41790000999", ""}});
    // One stored row is enough for the call to return normally. If it raised, the mail could be
    // offered again and +41790000001 stored a second time.
    EXPECT_NO_THROW(acceptance.ProceedMailAsBulkSMS("anna@example.com", partly));
    EXPECT_EQ((std::vector<std::string>{"+41790000001"}), StoredNumbers());
    EXPECT_TRUE(HasLine("2 message(s) from anna@example.com. 1 message(s) was (were) enqueued.")) << PanelDump();
}
