// relaygate with the Gmail connection type: the access token from the fake token
// endpoint, the SMTP check and the IMAP login with XOAUTH2 against dovecot, and a
// request mail read from the mailbox into the journal.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "e2e/RoadRig.h"
#include "mail/MailPeers.h"
#include "mail/PeerScript.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

// Runs relaygate's Gmail path against two local peers, a scripted web endpoint and a mail server,
// which are started on first use and shared by the tests. SetUp points the Google settings at them
// and empties the mailbox; a test then calls WriteSettings, delivers mail if it needs any, and
// calls Start last. The refresh token it writes selects the outcome: "refresh-1" leads to a
// working connection, "revoked" to a refusal.
PeerScript& FakeGoogle() {
    static PeerScript google(TALVO_FAKE_GOOGLE_SCRIPT, false);
    return google;
}
std::string GoogleBase() { return "http://127.0.0.1:" + FakeGoogle().Port("port"); }
// Building the peers calls GoogleBase, so the fake endpoint is up first and, as statics are
// destroyed in reverse order, outlives them.
MailPeers& Peers() {
    static MailPeers peers(std::vector<std::string>{"--oauth-tokeninfo", GoogleBase() + "/tokeninfo?access_token="});
    return peers;
}

class GmailRoad : public RelaygateRig {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpRig(RELAYGATE_PROGRAM, Peers().CAFile(),
                                         {{"Google", "ClientID", "1234-talvo.apps.example"},
                                          {"Google", "ClientSecret", "s3cr3t"},
                                          {"Google", "TokenURL", GoogleBase() + "/token"},
                                          {"Google", "PeopleURL", GoogleBase()},
                                          {"Google", "IMAPHost", "127.0.0.1"},
                                          {"Google", "IMAPPort", Peers().Port("imaps")},
                                          {"Google", "SMTPHost", "127.0.0.1"},
                                          {"Google", "SMTPPort", Peers().Port("submissions")}}));
        // The mail server outlives a single test, so leftovers would spoil the exact message count
        // in "SMS".
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
    }

    void WriteSettings(const std::string& refreshToken) {
        // No gateway answers: the request stays queued for the test to read.
        auto p = RoadProfile(GMailProvider, "http://127.0.0.1:1/gateway.asmx");
        auto gmail = p->Get_GMail_connection();
        gmail->Set_Login(Peers().User());
        gmail->SetRefreshToken(refreshToken);
        p->SaveProfile(appDir + "/settings.xml");
    }
};

TEST_F(GmailRoad, AvailableAndARequestMailReachesTheJournal) {
    WriteSettings("refresh-1");
    // Delivered before Start, so the mail is already waiting when relaygate first looks. The From
    // address should end up as user_id and PhoneNumber as receipient.
    Peers().Deliver(
        "From: Alice <alice@example.test>\r\nTo: " + Peers().User() +
        "\r\nSubject: Test 1\r\nMessage-ID: <gmail-1@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "<SMS><PhoneNumber>+41791234567</PhoneNumber><Text>Hello Bob</Text><Guid>G-1</Guid><Id>7</Id></SMS>\r\n");
    Start();
    ASSERT_TRUE(LogHas("GMail: available", 60s)) << Log();
    // The table and the mailbox are read once below, without polling, so the work has to be done
    // by the time this returns.
    ASSERT_TRUE(Ticks(2)) << Log();
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '+41791234567' AND "
                         "user_id = 'alice@example.test'"),
              1);
    const auto sms = Peers().Messages("SMS");
    // Has to stop the test on an empty result, because the next line dereferences begin().
    ASSERT_EQ(sms.size(), 1u) << Log();
    EXPECT_NE(sms.begin()->second.find("\\Seen"), std::string::npos);
    EXPECT_NE(Log().find("TGmailApiProvider.ConnectToIMAP: IMAP loginning..."), std::string::npos);
    // Neither the refresh token nor an access token reaches the log.
    EXPECT_EQ(Log().find("refresh-1"), std::string::npos);
    EXPECT_EQ(Log().find("ya29."), std::string::npos);
}

TEST_F(GmailRoad, RevokedRefreshTokenIsReported) {
    WriteSettings("revoked");
    Start();
    ASSERT_TRUE(LogHas("GMail: not available", 60s)) << Log();
    EXPECT_NE(Log().find("invalid_grant"), std::string::npos) << Log();
    // "GMail: not available" does not contain this text, so the expected failure line cannot trip
    // the check.
    EXPECT_EQ(Log().find("GMail: available"), std::string::npos);
    // The word is the refresh token itself, so the log may not contain it even as part of an error
    // message.
    EXPECT_EQ(Log().find("revoked"), std::string::npos);
}

}  // namespace
}  // namespace talvo::test
