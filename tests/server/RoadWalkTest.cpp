// Values at the longest the server accepts, walked through the whole road on the
// real database: request mail → journal → gateway hand-over → delivery report →
// the replies in response_queue. Each arrives whole, or is refused once with a
// reason; none is cut on the way or retried on every tick.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "IntakeSupport.h"
#include "RoadRig.h"
#include "core/Crypto.h"
#include "core/ModemSettings.h"
#include "core/Utils.h"
#include "server/DeliveryReports.h"
#include "server/MailIntake.h"
#include "server/Replies.h"
#include "server/SendQueue.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {
namespace {

// An address of exactly `bytes` bytes.
std::string Address(size_t bytes) {
    // The domain takes 12 bytes, so Address(150) is 138 letters and the domain. With fewer than 12
    // the unsigned subtraction would wrap and the string constructor throw.
    const std::string domain = "@example.com";
    return std::string(bytes - domain.size(), 'a') + domain;
}

// Filled by position: a case that sets modem has to spell out refused as well, as ModemNumber does
// with "false, true".
struct WalkCase {
    const char* name;
    std::string sender;     // the user's address (USERS.email)
    std::string number;     // the recipient as written in the request
    std::string recipient;  // the recipient's name
    std::string subject;
    std::string guid;
    bool refused = false;   // refused once, with one failure reply
    bool modem = false;     // the user sends through a modem
};
// googletest finds this by argument-dependent lookup; without it a failure would dump the raw
// bytes of the struct instead of the case's name.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// A reply row as queued.
struct Reply {
    // Replies() fills these by position, and since all four are strings, a changed order would
    // still compile.
    std::string text, to, from, subject;
};

// The fixture is itself the handler the intake calls, and passes each SMS to the acceptance step.
// From there the steps meet through the rows in the rig's database.
class RoadWalk : public ::testing::TestWithParam<WalkCase>, public RequestHandlers {
protected:
    RoadWalk() {
        // The account must be the one GatewayAccountRig gives as its settings. The fake is started
        // before its address is asked for.
        fake.SetAccount("acme", "s3cret");
        fake.SetDeliveryAfterSend(11);
        fake.Start();
        rig.gateway.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
        rig.gateway.ShowGatewayAccessible(true);
    }

    // RequestHandlers: only SMS come.
    void ProceedJournalRequest(const std::string&, TSmsJournalRequset&, bool) override { ADD_FAILURE(); }
    void ProceedDiscussionThreadRequest(const std::string&, TDiscussionThreadRequest&) override { ADD_FAILURE(); }
    void ProceedScheduledSmsListRequest(const std::string&, TScheduledSmsListRequest&) override { ADD_FAILURE(); }
    void ProceedScheduledSmsCommand(const std::string&, TScheduledSmsCommand&) override { ADD_FAILURE(); }
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk) override {
        acceptance.ProceedMailAsBulkSMS(sender, bulk);
    }
    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override { acceptance.ProceedMailAsSMS(sender, sms); }

    // The request mail of the case in the mailbox.
    void Mail(const WalkCase& c) {
        // The values go into the XML unescaped, so a case must not use "&" or "<". IsDelivery asks
        // for the delivery report, from which the second reply comes.
        const std::string body = "<SMS><PhoneNumber>" + c.number + "</PhoneNumber><NameRecipient>" + c.recipient +
                                 "</NameRecipient><IsDelivery>1</IsDelivery><Text>Hi</Text><Subject>" + c.subject +
                                 "</Subject><Guid>" + c.guid + "</Guid></SMS>";
        rig.provider->inbox.push_back(
            std::make_unique<RecordingMail>("x", body, std::make_shared<MailRecord>(), c.sender));
    }

    // One pass of every step of the road; the modem driver sends what the queue
    // gave it and has its single part delivered.
    void Tick() {
        // The order follows the road, so that a step can find in the same pass what the one before
        // it stored.
        intake.ProcessNewMails();
        queue.OperateQueue();
        // The ids are gathered first because the loop below changes the very column this query
        // selects by. In the gateway cases it finds nothing.
        fb::Dataset ds = rig.db.QuerySQL("SELECT id FROM modem_smses WHERE sms_type = 3");
        std::vector<int64_t> given;
        for (ds.First(); !ds.Eof(); ds.Next()) given.push_back(ds.FieldByName("id").AsInteger());
        for (int64_t id : given) {
            // Type 4 takes the row out of the query above, so a later tick does not report the
            // same SMS again. Status 11 is also what the fake gateway is set to answer, so both
            // routes end in the same delivered_id.
            rig.db.ExecSQL("UPDATE modem_smses SET sms_type = 4 WHERE id = :id", {{"id", id}});
            rig.db.ExecSQL("INSERT INTO sent_sms_statuses (modem_sms_id, part_number, message_reference, "
                           "talvosms_status) VALUES (:m, 1, 1, 11)",
                           {{"m", id}});
        }
        reports.OperateDeliveryReports();
    }

    std::vector<Reply> Replies() {
        std::vector<Reply> out;
        // The test reads the replies by index, the status reply before the delivery reply, so the
        // order of queueing matters.
        fb::Dataset ds = rig.db.QuerySQL("SELECT * FROM response_queue ORDER BY id");
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back({ds.FieldByName("mail_text").AsString(), ds.FieldByName("to_field").AsString(),
                           ds.FieldByName("from_field").AsString(), ds.FieldByName("subject_field").AsString()});
        return out;
    }

    // Declared first because the steps below keep working on it: it is built before them and
    // destroyed after them.
    GatewayAccountRig rig;
    TFakeGateway fake;
    // Qualified because inside this class the plain name Replies means the member function above.
    talvo::Replies replies{rig};
    SmsAcceptance acceptance{rig, replies};
    MailIntake intake{rig, *this};
    SendQueue queue{rig, replies, [this](const std::string& u, const TSms& s) { return acceptance.CheckUserLimits(u, s); }};
    DeliveryReports reports{rig, replies};
};

TEST_P(RoadWalk, EachValueArrivesWholeOrIsRefusedOnce) {
    const WalkCase& c = GetParam();
    // The limit of -1 means unlimited, so no case can be refused for want of SMS left.
    ASSERT_TRUE(rig.db.AddUser(c.sender, "Walker", -1, 30, "", "", "", "", "", 0)) << ::testing::PrintToString(rig.db.errors);
    if (c.modem) {
        TSettingsXML(rig.profile)
            .AddModem(std::make_shared<TModemSettings>("COM1", "", "+4911", true, true, std::vector<std::string>{},
                                                       115200, smsptDontSend, std::vector<std::string>{}, "", "",
                                                       0));
        // Routing goes by this name, which has to equal the COM port of the enabled modem added
        // above.
        rig.db.ExecSQL("UPDATE USERS SET send_with = 'COM1'");
    }
    Mail(c);
    // The first tick empties the mailbox. The other two are there to expose repeats: an SMS handed
    // over again or a refusal answered on each tick would break the counts below.
    for (int tick = 0; tick < 3; ++tick) Tick();

    const std::vector<Reply> queued = Replies();
    if (c.refused) {
        // Holds whether the refusal stored no row or closed one; what it rules out is a row still
        // waiting to be tried again.
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 0"), 0);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM modem_smses"), 0);
        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 0u);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].to, c.sender);
        EXPECT_EQ(queued[0].subject, "Stat: " + c.subject);
        return;
    }

    // The journal row.
    fb::Dataset row = rig.db.QuerySQL("SELECT * FROM HISTORY");
    ASSERT_FALSE(row.IsEmpty());
    EXPECT_EQ(row.FieldByName("user_id").AsString(), c.sender);
    // The journal keeps the number as written: "+00" and 47 fours stay 50 characters here, while
    // the hand-over below carries only the 47 digits.
    EXPECT_EQ(row.FieldByName("receipient").AsString(), c.number);
    EXPECT_EQ(row.FieldByName("recipient_name").AsString(), c.recipient);
    EXPECT_EQ(row.FieldByName("client_sms_guid").AsString(), c.guid);
    // The subject is stored enciphered, so it can only be compared after deciphering with the
    // installation's pass phrase.
    EXPECT_EQ(TCryptoUtils::DecryptText(row.FieldByName("original_email_subject").AsString(), rig.PassPhrase()),
              c.subject);
    EXPECT_EQ(row.FieldByName("delivered_id").AsInteger(), 11);

    // The hand-over, once.
    const std::vector<TFakeCall> sends = fake.Calls("GWT_NewSendSMSCrypt");
    if (c.modem) {
        EXPECT_TRUE(sends.empty());
        // LIST joins the numbers of all rows with commas, so a second hand-over would fail this
        // comparison just as a cut number would.
        EXPECT_EQ(rig.db.ScalarText("SELECT LIST(receiver_phone) FROM modem_smses"),
                  TUtils::PhoneNumberCutFirstPlusAndZeros(c.number));
    } else {
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].Plain("Sender"), c.sender);
        EXPECT_EQ(sends[0].Plain("Recipient"), TUtils::PhoneNumberCutFirstPlusAndZeros(c.number));
    }

    // The status reply and the delivery reply, each once and whole.
    ASSERT_EQ(queued.size(), 2u);
    // In the order of queueing; the size check above must stay fatal, since the loop indexes both
    // replies.
    const char* prefixes[] = {"Stat: ", "Deliv: "};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(prefixes[i]);
        EXPECT_EQ(queued[i].to, c.sender);
        EXPECT_EQ(queued[i].from, c.recipient);
        EXPECT_EQ(queued[i].subject, prefixes[i] + c.subject);
        // The status reply names the number as handed over, the delivery reply as written.
        const std::string shown = c.recipient + "<" + (i == 0 ? TUtils::PhoneNumberCutFirstPlusAndZeros(c.number)
                                                              : c.number) + ">";
        EXPECT_NE(queued[i].text.find(shown), std::string::npos) << queued[i].text;
        EXPECT_NE(queued[i].text.find("SMS GUID: " + c.guid), std::string::npos) << queued[i].text;
    }
    // Reached by the accepted cases only; the refused ones returned earlier, without a check of
    // the database errors.
    EXPECT_TRUE(rig.db.errors.empty()) << ::testing::PrintToString(rig.db.errors);
}

// The widths: USERS.email 150, HISTORY.receipient 50, recipient_name 100,
// client_sms_guid 38; response_queue.subject_field 350 (the subject behind "Deliv: ").
const std::string kNumber50 = "41" + std::string(48, '7');
// Like the longer number it begins with 41, so cutting a leading plus and zeros leaves its length
// alone.
const std::string kNumber30 = "41" + std::string(28, '7');  // modem_smses.receiver_phone
const std::string kGuid38 = "{" + std::string(36, 'F') + "}";
// 98 letters and one two-byte character make 100 bytes but 99 characters, so a cut one byte short
// would split the last character.
const std::string kName100 = std::string(98, 'N') + "\xC3\xA9";  // the last character takes two bytes
// "Deliv: " takes 7 of the 350, leaving 343; behind the shorter "Stat: " the same subject makes
// 349.
const std::string kSubject = std::string(350 - 7, 'S');

// Each TooLong case is a fitting value plus one character. The modem's 31 digits would still fit
// the journal's 50, so there the modem table alone sets the limit. AllAtOnce and ModemNumber
// combine the long values, to catch a limit on their sum. The names become part of the test names,
// so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    LongestValues, RoadWalk,
    ::testing::Values(WalkCase{"SenderAddress", Address(150), "41791234567", "Bob", "Hello", "{G}"},
                      WalkCase{"Number", "walk@example.com", kNumber50, "Bob", "Hello", "{G}"},
                      WalkCase{"NumberWithPlusAndZeros", "walk@example.com", "+00" + std::string(47, '4'), "Bob",
                               "Hello", "{G}"},
                      WalkCase{"RecipientName", "walk@example.com", "41791234567", kName100, "Hello", "{G}"},
                      WalkCase{"Subject", "walk@example.com", "41791234567", "Bob", kSubject, "{G}"},
                      WalkCase{"Guid", "walk@example.com", "41791234567", "Bob", "Hello", kGuid38},
                      WalkCase{"AllAtOnce", Address(150), kNumber50, kName100, kSubject, kGuid38},
                      WalkCase{"ModemNumber", Address(150), kNumber30, kName100, kSubject, kGuid38, false, true},
                      WalkCase{"ModemNumberTooLong", "walk@example.com", kNumber30 + "7", "Bob", "Hello", "{G}",
                               true, true},
                      WalkCase{"NumberTooLong", "walk@example.com", kNumber50 + "7", "Bob", "Hello", "{G}", true},
                      WalkCase{"GuidTooLong", "walk@example.com", "41791234567", "Bob", "Hello", kGuid38 + "X",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::test
