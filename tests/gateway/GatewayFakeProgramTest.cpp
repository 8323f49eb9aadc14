// The fake gateway as a program (what a demo installation or a process test
// points at): HTTPS with its own certificate, a JSON script and a JSON-lines log
// with every protected field deciphered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "GatewayTestSupport.h"
#include "core/Crypto.h"
#include "gateway/GatewayAccess.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Starts the fake gateway as a child process and drives it with the real client over HTTPS, then
// reads its log to check what arrived. The script, the certificate and the log share one temporary
// directory. The order is fixed: the start-up line supplies the URL for the registration, and the
// log is read only after the program has ended. A second test checks that a bad script or option
// makes the program exit with an error.
TEST(GatewayFakeProgram, ServesTheScriptAndLogsEveryCallDeciphered) {
    TempDir dir;
    // The single queued reaction is used up by the first send, so the second one gets the normal
    // "1|OK".
    WriteAll(dir / "script.json", R"({
        "login": "acme", "password": "s3cret",
        "deliveryAfterSend": 11,
        "incoming": [{"ID": 900, "Date": "01.02.2024 10:11:12", "Sender": "41791234567",
                      "Recipient": "4940123", "Count": 1, "Body": "[alice] Thanks", "afterSends": 1}],
        "reactions": {"GWT_NewSendSMSCrypt": [{"answer": "0|Busy|1"}]}
    })");
    TChildProcess fake({FAKE_GATEWAY_PROGRAM, "--make-cert", dir.path(), "--script", dir / "script.json", "--log",
                        dir / "calls.jsonl"},
                       true);
    std::string line;
    // The port is known only from this line, and waiting for it also keeps the first call from
    // coming before the program listens.
    ASSERT_TRUE(fake.ReadLine(line, kPeerStartMs)) << "no start-up line";
    ASSERT_TRUE(line.starts_with("listening https://127.0.0.1:")) << line;
    const std::string url = line.substr(std::string("listening ").size());

    TSoapRegistration r = TestRegistration(url);
    // The client has to be told to accept the certificate the program just made, or verification
    // would refuse the connection.
    r.caFile = dir / "cert.pem";
    TRegistrationScope registration(r);

    TRecordingHost host;
    host.settings.serviceLogin = "acme";
    host.settings.servicePassword = "s3cret";
    host.settings.globalSenderId = "ACME";
    GatewayAccess access(host);
    // The search itself makes two calls, WebservicesEnabled and LoginExistCrypt, which head the
    // list of operations checked below.
    access.SetSMSGateway(access.FindWorkingGateway(false));  // empty sms_gateway: the default, our fake
    ASSERT_TRUE(access.SMSGateway());

    GatewaySendResult first, second;
    // The answer "0|Busy|1" has a count of 0: not sent, but to be kept for another try. The same
    // message is then sent again and accepted.
    access.SendSmsToGateway("alice@example.test", {"41791234567", "Hello Bob", true}, 7, first);
    EXPECT_TRUE(first.keepSMSInQueue);
    EXPECT_FALSE(first.isSuccessful);
    access.SendSmsToGateway("alice@example.test", {"41791234567", "Hello Bob", true}, 7, second);
    EXPECT_TRUE(second.isSuccessful);
    EXPECT_EQ(second.smsCount, 1);

    // After the accepted send the script reports 11 for the id and lets the reply in.
    SealedCredentials k = SealedCredentials::Make("acme", "s3cret");
    pugi::xml_document reports;
    reports.load_string(access.SMSGateway()->SMS_ResultDelivery(k.login, k.password, "7", k.salt).c_str());
    // Picks the node by its SMSDelivery child, whatever the node itself is called.
    auto report = reports.select_node("//*[SMSDelivery]").node();
    EXPECT_EQ(report.child("SMSDelivery").text().as_int(), 11);
    EXPECT_EQ(report.child("UserMessageID").text().as_int(), 7);
    // New credentials for each call, because the salts are compared below and a reused one would
    // make the set too small.
    k = SealedCredentials::Make("acme", "s3cret");
    pugi::xml_document incoming;
    incoming.load_string(access.SMSGateway()->GetUncollectedIncomingMessages(k.login, k.password, k.salt).c_str());
    EXPECT_STREQ(incoming.select_node("//*[@ID='900']/Body").node().text().get(), "[alice] Thanks");
    k = SealedCredentials::Make("acme", "s3cret");
    EXPECT_TRUE(access.SMSGateway()->UpdateIncomingMessagesStatus(k.login, k.password, k.salt, "900"));

    // Terminate returns a raw wait status, so a death by signal fails here too. Ending the program
    // first means the log is no longer being written when it is read.
    const int status = fake.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream log(ReadAll(dir / "calls.jsonl"));
    std::vector<nlohmann::json> calls;
    // A line that is not valid JSON makes parse throw, which fails the test.
    for (std::string l; std::getline(log, l);) calls.push_back(nlohmann::json::parse(l));
    std::vector<std::string> ops;
    for (const auto& c : calls) {
        ops.push_back(c["op"]);
        EXPECT_FALSE(c.contains("protocolError")) << c.dump();
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"WebservicesEnabled", "LoginExistCrypt", "GWT_NewSendSMSCrypt",
                                             "GWT_NewSendSMSCrypt", "SMS_ResultDelivery",
                                             "GetUncollectedIncomingMessages", "UpdateIncomingMessagesStatus"}));
    // A set drops duplicates: of the seven calls one has no salt, so six different ones must
    // remain.
    std::set<std::string> salts;
    for (const auto& c : calls) {
        // This operation carries neither credentials nor a salt.
        if (c["op"] == "WebservicesEnabled") continue;
        salts.insert(c["salt"].get<std::string>());
        const auto& plain = c["deciphered"];
        // The operations spell the login field differently; the last branch covers the two that
        // deal with incoming messages.
        const std::string loginField = c["op"] == "LoginExistCrypt"      ? "name"
                                       : c["op"] == "SMS_ResultDelivery" ? "Name"
                                       : c["op"].get<std::string>().starts_with("GWT") ? "LoginName"
                                                                                       : "userName";
        EXPECT_EQ(plain[loginField], "acme") << c.dump();
        EXPECT_TRUE(c["credentialsOk"].get<bool>()) << c.dump();
    }
    EXPECT_EQ(salts.size(), calls.size() - 1);  // a fresh salt for every call
    // Index 3 is the accepted send; index 2 is the one answered with "Busy".
    const auto& send = calls[3];
    EXPECT_EQ(send["deciphered"]["Sender"], "alice@example.test");
    EXPECT_EQ(send["deciphered"]["Recipient"], "41791234567");
    EXPECT_EQ(send["deciphered"]["Text"], "Hello Bob");
    // The Name field comes from the host's globalSenderId, not from the sender.
    EXPECT_EQ(send["deciphered"]["Name"], "ACME");
    EXPECT_EQ(send["outcome"], "answer: 1|OK");
    EXPECT_EQ(calls[2]["outcome"], "answer: 0|Busy|1");
}

TEST(GatewayFakeProgram, RefusesABadScriptAndUnknownOptions) {
    TempDir dir;
    // Valid JSON, but it names an operation the gateway does not have.
    WriteAll(dir / "bad.json", R"({"reactions": {"NoSuchOperation": [{"answer": "x"}]}})");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {FAKE_GATEWAY_PROGRAM, "--script", dir / "bad.json"},
             {FAKE_GATEWAY_PROGRAM, "--script", dir / "missing.json"},
             {FAKE_GATEWAY_PROGRAM, "--no-such-option"}}) {
        TChildProcess p(args, true);
        std::string line;
        EXPECT_FALSE(p.ReadLine(line, 5000)) << line;  // it ends without listening
        const int status = p.Terminate();
        // A normal exit with a non-zero code is required; a crash by signal would not do.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args[1];
    }
}

}  // namespace
