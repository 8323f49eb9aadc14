// relaygate with the Exchange connection type: request mails in the fake EWS
// server's inbox, replies sent back through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/Crypto.h"
#include "core/Installation.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/FakeEws.h"
#include "mail/MailProvider.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class ExchangeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(RELAYGATE_PROGRAM, appDir + "/relaygate");
        fs::permissions(appDir + "/relaygate", fs::perms::owner_all, fs::perm_options::add);
        fs::create_directories(appDir + "/Templates");
        for (const auto& e : fs::directory_iterator(std::string(TALVO_SOURCE_DIR) + "/templates"))
            fs::copy_file(e.path(), appDir + "/Templates/" + e.path().filename().string());
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        Installation installation(appDir);
        // The company's own CA, as for its IMAP server.
        installation.Set("Mail", "TrustedCAFile", ews.CAFile());
        installation.Set("Mail", "Timeout", "10");
        installation.Apply();

        fb::UseEngineFolder(appDir + "/firebird");
        db = std::make_unique<TestConnection>(appDir);
        ASSERT_TRUE(db->ConnectToDB()) << (db->errors.empty() ? "" : db->errors.back());
        ASSERT_TRUE(db->AddUser("alice@example.test", "Alice", 10, 30, "", "alice", "", "", "", 0));

        auto p = Newprofile();
        p->SetDefault();
        auto server = p->Get_Server();
        server->Set_Scanner_Time(1);
        server->SetLogLevel(llDebug);
        server->Set_Mail_Connection_Type(ExchangeProvider);
        server->Set_Sms_GateWay("http://127.0.0.1:1/gateway.asmx");
        server->Set_All_GateWays("http://127.0.0.1:1/gateway.asmx");
        server->Set_IsNeedDeleteSMS(0);
        server->Set_SmsFolder("SMS");
        auto exchange = p->Get_ExchangeEWS_connection();
        exchange->Set_Login(ews.User());
        exchange->Set_Password(ews.Password());
        exchange->Set_Url(ews.HttpsUrl());
        p->SaveProfile(appDir + "/settings.xml");
    }
    void TearDown() override {
        if (relaygate) {
            ::kill(relaygate->Pid(), SIGTERM);
            WaitUntil([&] { return relaygate->Exited(); }, 10s, 50ms);
            relaygate->Terminate();
        }
    }

    void Start() {
        relaygate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/relaygate"}, false);
        ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    }
    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }
    bool LogHas(const std::string& t, std::chrono::milliseconds limit) {
        return WaitUntil([&] { return Log().find(t) != std::string::npos; }, limit, 50ms);
    }

    FakeEws ews;
    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> relaygate;
};

TEST_F(ExchangeRoad, AJournalRequestIsFetchedAndAnsweredThroughExchange) {
    const int64_t id = db->Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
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
    ASSERT_TRUE(WaitUntil([&] { return ews.Outbox().size() == 1; }, 60s, 100ms)) << Log();
    const json mail = ews.Outbox()[0];
    ASSERT_EQ(mail["to"].size(), 1u);
    EXPECT_EQ(mail["to"][0]["email"], "alice@example.test");
    EXPECT_EQ(mail["subject"], "Re: Journal request");
    EXPECT_TRUE(mail["item_class"].get<std::string>().starts_with("IPM.Note.")) << mail.dump();
    // The HTML journal goes as the attachment.
    ASSERT_EQ(mail["attachments"].size(), 1u) << mail.dump();
    EXPECT_EQ(mail["attachments"][0]["name"], "Text.htm");
    const std::string html = base64::DecodeLenient(mail["attachments"][0]["content"].get<std::string>());
    EXPECT_NE(html.find("G-7"), std::string::npos) << html;

    // The request mail was read and moved into "SMS".
    ASSERT_TRUE(WaitUntil(
        [&] {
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
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& item : ews.Items())
                if (item["subject"] == "Once") return item["folder"] == "SMS";
            return false;
        },
        90s, 100ms))
        << ews.Items().dump() << Log();
    EXPECT_NE(Log().find("was handled before; it is disposed of without being handled again."), std::string::npos)
        << Log();
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient LIKE '%41790000001'"), 1);
}

TEST_F(ExchangeRoad, RefusedCredentialsAreReportedNotAvailable) {
    auto p = Loadprofile(appDir + "/settings.xml");
    p->Get_ExchangeEWS_connection()->Set_Password("wrong");
    p->SaveProfile(appDir + "/settings.xml");

    Start();
    ASSERT_TRUE(LogHas("Exchange: not available", 60s)) << Log();
    EXPECT_NE(Log().find("HTTP error 401"), std::string::npos) << Log();
}

}  // namespace
}  // namespace talvo::test
