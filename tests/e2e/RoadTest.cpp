// The road of one e-mail through the real relaygate: request mails in a private
// dovecot mailbox, the fake gateway on loopback, the replies in the SMTP sink.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/Crypto.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/MailPeers.h"
#include "mail/MailProvider.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "e2e/RoadKit.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One set of mail peers serves the whole run, so mail left in the mailbox or the sink by one test
// would show up in the next. Road::SetUp empties both for that reason.
MailPeers& Peers() { return MailPeers::Shared(); }

// Builds a complete plain-text message with CRLF line ends. The body goes in as given, without a
// transfer encoding, so it must already be valid UTF-8 with CRLF breaks of its own.
std::string Mail(const std::string& from, const std::string& subject, const std::string& body) {
    // The counter lives across calls and tests, so no two mails of a run share a Message-ID: the
    // first is road-1, the second road-2.
    static int n = 0;
    return "From: " + from + "\r\nTo: sms@example.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <road-" + std::to_string(++n) + "@example.test>\r\n"
           "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
           "\r\n";
}

using FakeGateway = FakeGatewayProcess;

// Within this namespace the one-argument name hides the two-argument one, so the call needs the
// test:: qualifier to reach it.
void CopyTemplates(const std::string& appDir) { test::CopyTemplates(appDir, TALVO_SOURCE_DIR); }

// SetUp prepares the installation, database and mail peers but doesn't start relaygate. A test
// first writes settings.xml, delivers its mails and seeds its rows, then calls Start(), so that
// everything is in place at the first tick.
class Road : public RelaygateRig {
protected:
    void SetUp() override {
        // A failed ASSERT inside SetUpRig returns from that function alone. The wrapper ends SetUp
        // as well, so the steps below don't run on a database that failed to connect.
        ASSERT_NO_FATAL_FAILURE(SetUpRig(RELAYGATE_PROGRAM, Peers().CAFile()));
        // Each test starts from an empty mailbox.
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
        // Removing the folder drops earlier replies along with it, so it has to be created again
        // for the sink. WaitSink then counts this test's mails from zero.
        fs::remove_all(Peers().SinkDir());
        fs::create_directories(Peers().SinkDir());
        // Bob carries his own sender id, BOBCO, which the journal test expects in his rows, while
        // Alice's rows show the profile's global id ACME.
        ASSERT_TRUE(db->AddUser("bob@example.test", "Bob", -1, 30, "BOBCO", "bob", "", "", "", 0));
    }

    // settings.xml: the private mailbox, the given gateway, a one-second scan.
    void WriteSettings(const std::string& gatewayUrl) { WriteRoadSettings(appDir, Peers(), gatewayUrl); }

    // An enabled modem on COM7 in the settings, and alice sends with it.
    void AliceSendsThroughModemCOM7() {
        // Needs the settings.xml written by WriteSettings. Calling that afterwards would replace
        // the file with a fresh profile and lose the modem.
        auto p = Loadprofile(appDir + "/settings.xml");
        auto list = p->Get_Modems()->Get_ModemList();
        // AddModem returns the index of the new entry, which GetModem turns into the modem to fill
        // in.
        auto modem = list->GetModem(list->AddModem());
        modem->SetCOMName("COM7");
        modem->SetEnabled(true);
        modem->SetPhoneNumber("+41790000007");
        p->SaveProfile(appDir + "/settings.xml");
        // The user's row refers to the modem by its COM name, so this text has to match the one
        // set above.
        db->ExecSQL("UPDATE USERS SET send_with = 'COM7' WHERE email = 'alice@example.test'");
    }

    // receipient -> the row's columns, for one user.
    int64_t Rows(const std::string& where) {
        // The condition is pasted into the SQL as it stands and may use the alias h. No matching
        // row gives 0, not an error.
        return db->Scalar("SELECT COUNT(*) FROM HISTORY h WHERE " + where);
    }
    std::string Decipher(const std::string& cipher) {
        // The pass phrase comes from the same installation folder relaygate runs in, so a text it
        // ciphered can be read back here.
        return TCryptoUtils::DecryptText(cipher, Installation(appDir).PassPhrase());
    }
};

// The number keeps its plus sign in HISTORY, but the gateway and the modem queue are expected to
// get 41791234567. The Guid ends up in client_sms_guid.
const char* kAliceSms =
    "<SMS><PhoneNumber>+41791234567</PhoneNumber><IsDelivery>1</IsDelivery><NameRecipient>Bob</NameRecipient>"
    "<Text>Hello Bob</Text><Guid>G-1</Guid><Id>7</Id></SMS>";

TEST_F(Road, MailToJournalStoresTheRequestsOfListedUsersAndDisposesOfHandledMails) {
    // No gateway answers: the rows stay queued for this test to read.
    WriteSettings("http://127.0.0.1:1/gateway.asmx");
    Peers().Deliver(Mail("Alice <alice@example.test>", "Test 1", kAliceSms));
    // Three recipients but two distinct numbers: 0791111111 comes twice, first with the name Carl
    // and then without. Two rows are expected, and the one for that number keeps Carl.
    Peers().Deliver(Mail("bob@example.test", "Team",
                         "<BulkSMS><Recipients><R><P>0791111111</P><N>Carl</N></R><R><P>0792222222</P></R>"
                         "<R><P>0791111111</P></R></Recipients><Text>Meeting at 10</Text></BulkSMS>"));
    // The e-mail form of a request: the number stands between the @@ marks and the message follows
    // them, with no XML.
    Peers().Deliver(Mail("alice@example.test", "[sms] Dinner", "@@rc 0793333333@@ Dinner at 8"));
    // Well-formed, but its sender has no row in USERS, so it must leave nothing in HISTORY.
    Peers().Deliver(Mail("mallory@example.test", "Free", "<SMS><PhoneNumber>0794444444</PhoneNumber>"
                                                        "<Text>spam</Text></SMS>"));
    Peers().Deliver(Mail("alice@example.test", "Lunch?", "Shall we have lunch?"));
    // Confirms the starting point. A mail that never arrived would otherwise look like one that
    // was handled and moved away.
    ASSERT_EQ(Peers().Messages().size(), 5u);

    Start();
    // Ticks(2) waits for three further tick lines in the log, the extra one allowing for a tick
    // already under way. With one line at the call, it returns at four.
    ASSERT_TRUE(Ticks(2)) << Log();

    // Alice's single SMS, Bob's bulk SMS once per number, Alice's e-mail SMS; nothing
    // for the unlisted sender.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY"), 4);
    // is_sent stays 0 because nothing answers at the gateway address in the settings.
    EXPECT_EQ(Rows("h.user_id = 'alice@example.test' AND h.receipient = '+41791234567' AND h.delivered_id = 10 "
                   "AND h.is_sent = 0 AND h.sender_id = 'ACME' AND h.client_sms_guid = 'G-1'"),
              1);
    EXPECT_EQ(Rows("h.user_id = 'alice@example.test' AND h.receipient = '0793333333'"), 1);
    EXPECT_EQ(Rows("h.user_id = 'bob@example.test' AND h.receipient = '0791111111' AND h.sender_id = 'BOBCO' "
                   "AND h.recipient_name = 'Carl'"),
              1);
    EXPECT_EQ(Rows("h.user_id = 'bob@example.test' AND h.receipient = '0792222222'"), 1);
    const std::string cipher =
        db->ScalarText("SELECT h.text FROM HISTORY h WHERE h.receipient = '+41791234567'");
    // Two checks belong together: the column must not hold the plain text, and what it holds must
    // decipher with the installation's pass phrase.
    EXPECT_NE(cipher, "Hello Bob");
    EXPECT_EQ(Decipher(cipher), "Hello Bob");

    // The four requests moved into "SMS" and read; the ordinary mail read, still in the inbox.
    const auto inbox = Peers().Messages("INBOX");
    // Must be an ASSERT, since the next line dereferences begin(), which an empty inbox doesn't
    // allow.
    ASSERT_EQ(inbox.size(), 1u) << Log();
    EXPECT_NE(inbox.begin()->second.find("\\Seen"), std::string::npos);
    const auto sms = Peers().Messages("SMS");
    // Mallory's blocked request is moved too: five mails delivered, less the lunch mail, leaves
    // four.
    EXPECT_EQ(sms.size(), 4u);
    for (const auto& [uid, flags] : sms) EXPECT_NE(flags.find("\\Seen"), std::string::npos) << uid;

    // Nothing more on later ticks.
    ASSERT_TRUE(Ticks(1)) << Log();
    // A request read a second time would raise the count above 4.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY"), 4);
    EXPECT_NE(Log().find("User is not in white list. Message(s) blocked"), std::string::npos);
}

TEST_F(Road, MailToSmsSendsThroughTheGatewayChargesTheUserAndRepliesWithTheStatus) {
    // Declared before the gateway so that it is destroyed after it: the folder holds the script
    // and the call log the process uses.
    TempDir gatewayDir;
    // Login and password repeat those RoadProfile puts in the settings, which is what makes
    // credentialsOk true further down.
    FakeGateway gateway(FAKE_GATEWAY_PROGRAM, gatewayDir, R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK"})");
    WriteSettings(gateway.Url());
    Peers().Deliver(Mail("Alice <alice@example.test>", "Test 1", kAliceSms));

    Start();
    // Calls() reads the log file anew at each poll and skips a line still being written, so the
    // call counts once its entry is complete.
    ASSERT_TRUE(WaitUntil([&] { return !gateway.Calls("GWT_NewSendSMSCrypt").empty(); }, 60s, 50ms)) << Log();
    const auto sends = gateway.Calls("GWT_NewSendSMSCrypt");
    ASSERT_EQ(sends.size(), 1u);
    // The protected fields as the gateway deciphers them; the id travels in clear.
    const auto& f = sends[0]["deciphered"];
    // The parameters are a list of name and value pairs, hence the search. If the id is missing
    // the string stays empty and the comparison with the row's id fails.
    std::string userMessageId;
    for (const auto& p : sends[0]["params"])
        if (p["name"] == "UserMessageID") userMessageId = p["value"];
    EXPECT_EQ(f["Sender"], "alice@example.test");
    EXPECT_EQ(f["Recipient"], "41791234567");
    EXPECT_EQ(f["Text"], "Hello Bob");
    EXPECT_EQ(f["Name"], "ACME");
    // No WHERE is needed, as the single request leaves one row in HISTORY.
    const int64_t id = db->Scalar("SELECT id FROM HISTORY");
    EXPECT_EQ(userMessageId, std::to_string(id));
    EXPECT_TRUE(sends[0]["credentialsOk"].get<bool>());

    // Sent, charged one part, and the status reply mailed with the limits footer.
    // Marking and charging are two steps of the send tick: wait for both.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Alice starts with 10 and the short text costs one part, so 9 are left. Checking
            // is_sent alone could catch the moment before the charge.
            return db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 1") == 1 &&
                   db->Scalar("SELECT limits_left FROM USERS WHERE email = 'alice@example.test'") == 9;
        },
        30s, 50ms))
        << Log();
    EXPECT_EQ(db->Scalar("SELECT sms_count FROM HISTORY"), 1);
    EXPECT_EQ(db->Scalar("SELECT limits_left FROM USERS WHERE email = 'alice@example.test'"), 9);
    const auto mails = Peers().WaitSink(1, 60000);
    ASSERT_EQ(mails.size(), 1u) << Log();
    EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"alice@example.test"});
    // The reply's subject is the request's own subject, Test 1, behind a "Stat: " prefix.
    EXPECT_NE(mails[0].data.find("Subject: Stat: Test 1"), std::string::npos) << mails[0].data;
    EXPECT_NE(mails[0].data.find(std::string(29, '_')), std::string::npos) << mails[0].data;
    EXPECT_NE(mails[0].data.find("9 sms left till "), std::string::npos) << mails[0].data;

    // Later ticks add nothing.
    ASSERT_TRUE(Ticks(2)) << Log();
    EXPECT_EQ(gateway.Calls("GWT_NewSendSMSCrypt").size(), 1u);
    EXPECT_EQ(Peers().SinkMessages().size(), 1u);
    // An empty queue shows that the reply isn't waiting to be mailed again.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM response_queue"), 0);
}

TEST_F(Road, MailToSmsOfAModemUserLandsInTheModemQueue) {
    WriteSettings("http://127.0.0.1:1/gateway.asmx");
    AliceSendsThroughModemCOM7();
    Peers().Deliver(Mail("alice@example.test", "Test 1", kAliceSms));

    Start();
    ASSERT_TRUE(WaitUntil([&] { return db->Scalar("SELECT COUNT(*) FROM modem_smses") == 1; }, 60s, 50ms)) << Log();
    // Type 3 is how relaygate leaves the queued row. The last test sets it to 4 when it plays the
    // modem driver's part.
    EXPECT_EQ(db->Scalar("SELECT sms_type FROM modem_smses"), 3);
    EXPECT_EQ(db->ScalarText("SELECT receiver_phone FROM modem_smses"), "41791234567");
}

TEST_F(Road, AJournalRequestIsAnsweredWithTheHtmlJournal) {
    WriteSettings("http://127.0.0.1:1/gateway.asmx");
    CopyTemplates(appDir);
    // Taking the id from the table's own generator also advances it, so a row added later with a
    // generated id can't collide with this one.
    const int64_t id = db->Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
    // The text is stored ciphered with the installation's pass phrase, as relaygate stores it. The
    // reply must then show it in clear.
    db->ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, recipient_name, text, client_sms_guid, "
                "mail_count_in_sms, is_sent, delivered_id, date_time) VALUES (:id, 'alice@example.test', "
                "'+41791234567', 'Bob', :t, 'G-7', 1, 1, 11, TIMESTAMP '2026-12-14 09:00:00')",
                {{"id", id}, {"t", TCryptoUtils::EncryptText("Hello Bob", Installation(appDir).PassPhrase())}});
    Peers().Deliver(Mail("Alice <alice@example.test>", "Journal", "<Journal><Guid>G-7</Guid></Journal>"));

    Start();
    const auto mails = Peers().WaitSink(1, 60000);
    ASSERT_EQ(mails.size(), 1u) << Log();
    EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"alice@example.test"});
    EXPECT_NE(mails[0].data.find("Subject: Re: Journal request"), std::string::npos) << mails[0].data;
    EXPECT_NE(mails[0].data.find("text/html"), std::string::npos) << mails[0].data;
    // The page may be broken up by soft line breaks or character references, which a search in the
    // raw data would miss. For example, "&#43;41791234567" reads as "+41791234567".
    const std::string shown = ReadableMail(mails[0].data);
    EXPECT_NE(shown.find("G-7"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Hello Bob"), std::string::npos) << shown;
    EXPECT_NE(shown.find("+41791234567"), std::string::npos) << shown;
}

TEST_F(Road, AConsoleReportRequestIsMailedAndItsCommandDone) {
    WriteSettings("http://127.0.0.1:1/gateway.asmx");
    CopyTemplates(appDir);
    const int64_t id = db->Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
    // The date, 1 June 2026, lies inside the period the command asks for, so the report has a row
    // to show.
    db->ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, text, is_sent, delivered_id, sms_count, sender_id, "
                "date_time) VALUES (:id, 'alice@example.test', '+41791234567', 'x', 1, 11, 1, 'ACME', "
                "TIMESTAMP '2026-06-01 09:00:00')",
                {{"id", id}});
    // The data is the receiving address, the first day and the last day, separated by semicolons.
    // The address belongs to no user of the database, yet the report must go there.
    ASSERT_TRUE(db->AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate,
                               "boss@example.test;01.01.2026;31.12.2026"));

    Start();
    const auto mails = Peers().WaitSink(1, 60000);
    ASSERT_EQ(mails.size(), 1u) << Log();
    EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"boss@example.test"});
    EXPECT_NE(mails[0].data.find("Subject: Admin Report (01.01.2026 - 31.12.2026)"), std::string::npos)
        << mails[0].data;
    const std::string shown = ReadableMail(mails[0].data);
    EXPECT_NE(shown.find("alice@example.test"), std::string::npos) << shown;
    EXPECT_NE(shown.find("+41791234567"), std::string::npos) << shown;
    // The command has to be marked as processed, or later ticks would mail the report again.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM commands WHERE is_processed"), 1);
    EXPECT_NE(Log().find("Admin report request received with data: boss@example.test;01.01.2026;31.12.2026"),
              std::string::npos);

    // Done once.
    ASSERT_TRUE(Ticks(2)) << Log();
    EXPECT_EQ(Peers().SinkMessages().size(), 1u);
}

TEST_F(Road, MailToSmsAndBackBringsTheStatusTheDeliveryAndTheAnswerToTheSender) {
    TempDir gatewayDir;
    // One send sets off the rest: the gateway reports status 11 for it, and afterSends 1 holds the
    // incoming message back until that send. Its Sender is the number Alice wrote to.
    FakeGateway gateway(FAKE_GATEWAY_PROGRAM, gatewayDir, R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK",
        "deliveryAfterSend": 11,
        "incoming": [{"ID": 900, "Date": "01.02.2026 10:11:12", "Sender": "41791234567", "Recipient": "4940123",
                      "Count": 1, "Body": "[alice] Thanks", "afterSends": 1}]})");
    WriteSettings(gateway.Url());
    {
        // RoadProfile sets no tags, so they are added to the saved file before Start(). With them,
        // "[alice] Thanks" carries the short name alice between the brackets.
        auto p = Loadprofile(appDir + "/settings.xml");
        p->Get_Server()->SetShortNameStartTag("[");
        p->Get_Server()->SetShortNameEndTag("]");
        p->SaveProfile(appDir + "/settings.xml");
    }
    Peers().Deliver(Mail("Alice <alice@example.test>", "Test 1", kAliceSms));

    Start();
    // The status reply, the delivery reply and the incoming SMS, in that order.
    const auto mails = Peers().WaitSink(3, 90000);
    ASSERT_EQ(mails.size(), 3u) << Log();
    for (const auto& m : mails) EXPECT_EQ(m.rcptTos, std::vector<std::string>{"alice@example.test"});
    EXPECT_NE(mails[0].data.find("Subject: Stat: Test 1"), std::string::npos) << mails[0].data;
    EXPECT_NE(mails[1].data.find("Subject: Deliv: Test 1"), std::string::npos) << mails[1].data;
    EXPECT_NE(ReadableMail(mails[2].data).find("Thanks"), std::string::npos) << mails[2].data;
    // The filter picks the outgoing row by its number, and its 11 is the deliveryAfterSend value
    // from the script. The incoming SMS has a row of its own, counted next.
    EXPECT_EQ(db->Scalar("SELECT delivered_id FROM HISTORY WHERE receipient = '+41791234567'"), 11);
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE delivered_id = 8 AND user_id = 'alice@example.test'"),
              1);
    // The gateway's message was acknowledged once it was stored.
    const auto acks = gateway.Calls("UpdateIncomingMessagesStatus");
    // Requires at least one acknowledgement and leaves their number open.
    ASSERT_FALSE(acks.empty());

    // Nothing more on later ticks: no second mail, no second row.
    ASSERT_TRUE(Ticks(3)) << Log();
    EXPECT_EQ(Peers().SinkMessages().size(), 3u);
    // One row for the SMS sent and one for the answer. A third would mean the incoming message was
    // stored twice.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY"), 2);
    EXPECT_EQ(gateway.Calls("GWT_NewSendSMSCrypt").size(), 1u);
}

TEST_F(Road, MailToSmsAndBackThroughAModemGivesTheDeliveryReply) {
    WriteSettings("http://127.0.0.1:1/gateway.asmx");
    AliceSendsThroughModemCOM7();
    Peers().Deliver(Mail("alice@example.test", "Test 1", kAliceSms));

    Start();
    ASSERT_TRUE(WaitUntil([&] { return db->Scalar("SELECT COUNT(*) FROM modem_smses") == 1; }, 60s, 50ms)) << Log();
    // The modem driver's part: sent, one part delivered.
    const int64_t historyId = db->Scalar("SELECT history_id FROM modem_smses");
    // No driver runs for COM7, so the test writes the driver's results itself. The statement needs
    // no WHERE because the wait above found exactly one row.
    db->ExecSQL("UPDATE modem_smses SET sms_type = 4");
    const int64_t modemSmsId = db->Scalar("SELECT id FROM modem_smses");
    const int64_t statusId = db->Scalar("SELECT GEN_ID(gen_sent_sms_statuses_id, 1) FROM RDB$DATABASE");
    // modem_sms_id ties the status to the queued SMS, and history_id in that row leads on to
    // HISTORY. The 11 given here is the value expected there as delivered_id at the end.
    db->ExecSQL("INSERT INTO sent_sms_statuses (id, modem_sms_id, part_number, message_reference, talvosms_status) "
                "VALUES (:id, :m, 1, 1, 11)",
                {{"id", statusId}, {"m", modemSmsId}});

    const auto mails = Peers().WaitSink(2, 90000);
    ASSERT_EQ(mails.size(), 2u) << Log();
    EXPECT_NE(mails[0].data.find("Subject: Stat: Test 1"), std::string::npos) << mails[0].data;
    EXPECT_NE(mails[1].data.find("Subject: Deliv: Test 1"), std::string::npos) << mails[1].data;
    EXPECT_EQ(db->Scalar("SELECT delivered_id FROM HISTORY WHERE id = :h", {{"h", historyId}}), 11);
}

}  // namespace
}  // namespace talvo::test
