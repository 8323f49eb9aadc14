// relaygate with the Gmail connection type: the access token from the fake token
// endpoint, the SMTP check and the IMAP login with XOAUTH2 against dovecot, and a
// request mail read from the mailbox into the journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/Installation.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/MailPeers.h"
#include "mail/MailProvider.h"
#include "mail/PeerScript.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

PeerScript& FakeGoogle() {
    static PeerScript google(TALVO_FAKE_GOOGLE_SCRIPT, false);
    return google;
}
std::string GoogleBase() { return "http://127.0.0.1:" + FakeGoogle().Port("port"); }
MailPeers& Peers() {
    static MailPeers peers(std::vector<std::string>{"--oauth-tokeninfo", GoogleBase() + "/tokeninfo?access_token="});
    return peers;
}

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class GmailRoad : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(RELAYGATE_PROGRAM, appDir + "/relaygate");
        fs::permissions(appDir + "/relaygate", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        Installation installation(appDir);
        installation.Set("Mail", "TrustedCAFile", Peers().CAFile());
        installation.Set("Mail", "Timeout", "10");
        installation.Set("Google", "ClientID", "1234-talvo.apps.example");
        installation.Set("Google", "ClientSecret", "s3cr3t");
        installation.Set("Google", "TokenURL", GoogleBase() + "/token");
        installation.Set("Google", "PeopleURL", GoogleBase());
        installation.Set("Google", "IMAPHost", "127.0.0.1");
        installation.Set("Google", "IMAPPort", Peers().Port("imaps"));
        installation.Set("Google", "SMTPHost", "127.0.0.1");
        installation.Set("Google", "SMTPPort", Peers().Port("submissions"));
        installation.Apply();
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");

        fb::UseEngineFolder(appDir + "/firebird");
        db = std::make_unique<TestConnection>(appDir);
        ASSERT_TRUE(db->ConnectToDB()) << (db->errors.empty() ? "" : db->errors.back());
        ASSERT_TRUE(db->AddUser("alice@example.test", "Alice", 10, 30, "", "alice", "", "", "", 0));
    }
    void TearDown() override {
        if (relaygate) {
            ::kill(relaygate->Pid(), SIGTERM);
            WaitUntil([&] { return relaygate->Exited(); }, 10s, 50ms);
            relaygate->Terminate();
        }
    }

    void WriteSettings(const std::string& refreshToken) {
        auto p = Newprofile();
        p->SetDefault();
        auto server = p->Get_Server();
        server->Set_Scanner_Time(1);
        server->SetLogLevel(llDebug);
        server->Set_Mail_Connection_Type(GMailProvider);
        // No gateway answers: the request stays queued for the test to read.
        server->Set_Sms_GateWay("http://127.0.0.1:1/gateway.asmx");
        server->Set_All_GateWays("http://127.0.0.1:1/gateway.asmx");
        server->Set_Service_login("acme");
        server->Set_Service_password("s3cret");
        server->Set_Global_Sender_Id("ACME");
        server->Set_IsNeedDeleteSMS(0);
        server->Set_SmsFolder("SMS");
        auto gmail = p->Get_GMail_connection();
        gmail->Set_Login(Peers().User());
        gmail->SetRefreshToken(refreshToken);
        p->SaveProfile(appDir + "/settings.xml");
    }

    void Start() {
        relaygate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/relaygate"}, false);
        ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    }
    bool Ticks(size_t n, std::chrono::milliseconds limit = 60s) {
        const size_t start = Count(Log(), "ReadMailTimer Tick");
        return WaitUntil([&] { return Count(Log(), "ReadMailTimer Tick") >= start + n + 1; }, limit, 50ms);
    }
    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }
    bool LogHas(const std::string& t, std::chrono::milliseconds limit) {
        return WaitUntil([&] { return Log().find(t) != std::string::npos; }, limit, 50ms);
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> relaygate;
};

TEST_F(GmailRoad, AvailableAndARequestMailReachesTheJournal) {
    WriteSettings("refresh-1");
    Peers().Deliver(
        "From: Alice <alice@example.test>\r\nTo: " + Peers().User() +
        "\r\nSubject: Test 1\r\nMessage-ID: <gmail-1@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "<SMS><PhoneNumber>+41791234567</PhoneNumber><Text>Hello Bob</Text><Guid>G-1</Guid><Id>7</Id></SMS>\r\n");
    Start();
    ASSERT_TRUE(LogHas("GMail: available", 60s)) << Log();
    ASSERT_TRUE(Ticks(2)) << Log();
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '+41791234567' AND "
                         "user_id = 'alice@example.test'"),
              1);
    const auto sms = Peers().Messages("SMS");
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
    EXPECT_EQ(Log().find("GMail: available"), std::string::npos);
    EXPECT_EQ(Log().find("revoked"), std::string::npos);
}

}  // namespace
}  // namespace talvo::test
