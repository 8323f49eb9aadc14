// relaygate with the Exchange connection type: request mails in the fake EWS
// server's inbox, replies sent back through it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/Crypto.h"
#include "e2e/RoadRig.h"
#include "mail/FakeEws.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs relaygate against a fake Exchange server and judges it by what it leaves in the mailbox,
// the HISTORY table and the log. SetUp writes a settings.xml that points to the fake. Each test
// then prepares its mails, faults or changed password before it calls Start, and afterwards polls
// with a deadline, because the program works on its own schedule. The server belongs to the
// fixture, so no mail or fault carries over from one test to the next.
class ExchangeRoad : public RelaygateRig {
protected:
    void SetUp() override {
        // The company's own CA, as for its IMAP server.
        ASSERT_NO_FATAL_FAILURE(SetUpRig(RELAYGATE_PROGRAM, ews.CAFile()));
        CopyTemplates(appDir, TALVO_SOURCE_DIR);
        auto p = RoadProfile(ExchangeProvider, "http://127.0.0.1:1/gateway.asmx");
        auto exchange = p->Get_ExchangeEWS_connection();
        exchange->Set_Login(ews.User());
        exchange->Set_Password(ews.Password());
        exchange->Set_Url(ews.HttpsUrl());
        p->SaveProfile(appDir + "/settings.xml");
    }

    // Constructed with the fixture, before SetUp runs, so its CA file and URL exist when the
    // settings are written.
    FakeEws ews;
};

TEST_F(ExchangeRoad, AJournalRequestIsFetchedAndAnsweredThroughExchange) {
    // Drawing the id from the table's own generator keeps it clear of ids drawn there later.
    const int64_t id = db->Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
    // The row must match the request mail: user_id is the sender's address and client_sms_guid is
    // the Guid in the body. The text is encrypted with the pass phrase of this installation, the
    // one relaygate runs from.
    db->ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, recipient_name, text, client_sms_guid, "
                "mail_count_in_sms, is_sent, delivered_id, date_time) VALUES (:id, 'alice@example.test', "
                "'+41791234567', 'Bob', :t, 'G-7', 1, 1, 11, TIMESTAMP '2026-12-14 09:00:00')",
                {{"id", id}, {"t", TCryptoUtils::EncryptText("Hello Bob", Installation(appDir).PassPhrase())}});
    const json sender = {{"name", "Alice"}, {"email", "alice@example.test"}};
    ews.Reset({{"strict", true},
               {"messages", json::array({{{"subject", "Journal"},
                                          {"body", "<Journal><Guid>G-7</Guid></Journal>"},
                                          {"from", sender},
                                          {"sender", sender}}})}});

    Start();
    ASSERT_TRUE(LogHas("Exchange: available", 60s)) << Log();
    // Waits for exactly one reply; if two were there by the first look, the wait would run out and
    // fail.
    ASSERT_TRUE(WaitUntil([&] { return ews.Outbox().size() == 1; }, 60s, 100ms)) << Log();
    const json mail = ews.Outbox()[0];
    ASSERT_EQ(mail["to"].size(), 1u);
    EXPECT_EQ(mail["to"][0]["email"], "alice@example.test");
    EXPECT_EQ(mail["subject"], "Re: Journal request");
    // The trailing dot matters: a plain "IPM.Note" fails, a subclass of it passes.
    EXPECT_TRUE(mail["item_class"].get<std::string>().starts_with("IPM.Note.")) << mail.dump();
    // The HTML journal goes as the attachment.
    ASSERT_EQ(mail["attachments"].size(), 1u) << mail.dump();
    EXPECT_EQ(mail["attachments"][0]["name"], "Text.htm");
    const std::string html = base64::DecodeLenient(mail["attachments"][0]["content"].get<std::string>());
    EXPECT_NE(html.find("G-7"), std::string::npos) << html;

    // The request mail was read and moved into "SMS".
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Polled separately, since the reply can be out before the request is filed. The
            // reply's own subject, "Re: Journal request", does not equal "Journal", so it is not
            // mistaken for the request.
            for (const auto& item : ews.Items())
                if (item["subject"] == "Journal") return item["folder"] == "SMS" && item["is_read"].get<bool>();
            return false;
        },
        30s, 100ms))
        << ews.Items().dump() << Log();
}

TEST_F(ExchangeRoad, ARequestWhoseMailCouldNotBeMarkedOrMovedIsNotHandledTwice) {
    const json sender = {{"name", "Alice"}, {"email", "alice@example.test"}};
    ews.Reset({{"strict", true},
               {"messages", json::array({{{"subject", "Once"},
                                          {"body", "<SMS><PhoneNumber>+41790000001</PhoneNumber><Text>Once only"
                                                   "</Text></SMS>"},
                                          {"from", sender},
                                          {"sender", sender}}})}});
    // The rows are stored, then the mail can be neither marked read nor moved:
    // it is still unread in the inbox at the next tick.
    ews.Fault("UpdateItem", "code", 3, "ErrorServerBusy", "busy");
    ews.Fault("MoveItem", "code", 3, "ErrorServerBusy", "busy");

    Start();
    // The mail can reach "SMS" only through a move that succeeds after the faults have run out.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& item : ews.Items())
                if (item["subject"] == "Once") return item["folder"] == "SMS";
            return false;
        },
        90s, 100ms))
        << ews.Items().dump() << Log();
    // Proves that the mail really was met a second time; without this, the single row below could
    // mean that no repeat ever took place.
    EXPECT_NE(Log().find("was handled before; it is disposed of without being handled again."), std::string::npos)
        << Log();
    // A count of 2 would mean the request was stored again, 0 that it was lost.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient LIKE '%41790000001'"), 1);
}

TEST_F(ExchangeRoad, RefusedCredentialsAreReportedNotAvailable) {
    // Only the password changes; login and URL stay as SetUp saved them, so the refusal can come
    // from nothing else.
    auto p = Loadprofile(appDir + "/settings.xml");
    p->Get_ExchangeEWS_connection()->Set_Password("wrong");
    p->SaveProfile(appDir + "/settings.xml");

    Start();
    ASSERT_TRUE(LogHas("Exchange: not available", 60s)) << Log();
    EXPECT_NE(Log().find("HTTP error 401"), std::string::npos) << Log();
}

}  // namespace
}  // namespace talvo::test
