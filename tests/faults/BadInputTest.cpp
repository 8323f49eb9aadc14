// Bad input on the wire during a burst: the gateway answering truncated, oversized
// and malformed replies to sends, delivery reports and incoming messages. relaygate
// keeps running, logs each, and every request still has exactly one outcome.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "core/Profile.h"
#include "faults/Campaign.h"

namespace talvo::test {
namespace {

TEST(BadInput, TheGatewaysBrokenRepliesAreLoggedAndTheTickGoesOn) {
    const int n = std::max(4, EnvInt("TALVO_FAULTS_OUTAGE_N", 100) / 5);
    // Each operation's next replies: a truncated envelope, a body that is no XML, a
    // well-formed envelope without the result, and one far larger than any answer.
    const nlohmann::json bad = nlohmann::json::array({
        {{"raw", "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                 "<soap:Body><GWT_NewSendSMSCryptResponse"}},
        {{"raw", "\x01\x02 this is not XML &&& <<<"}},
        {{"raw", "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                 "<soap:Body><Nothing/></soap:Body></soap:Envelope>"}},
        {{"raw", "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                 "<soap:Body><x>"},
         {"rawPadding", 64 * 1024 * 1024}},
    });
    nlohmann::json script = {{"login", "acme"}, {"password", "s3cret"}, {"sendAnswer", "1|OK"}};
    for (const char* op : {"GWT_NewSendSMSCrypt", "SMS_ResultDelivery", "GetUncollectedIncomingMessages",
                           "WebservicesEnabled"})
        script["reactions"][op] = bad;

    GuardAgainstHang(CampaignLimit(n, 0));
    Campaign c;
    c.StartGateway(script.dump());
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i) requests.push_back(Request::Make(i));
    for (const auto& r : requests) c.Deliver(r);
    ASSERT_TRUE(c.Start()) << c.Log();

    const bool settled = c.WaitSettled(std::chrono::seconds(240));
    const Tally tally = c.Evaluate(requests, {});
    std::cout << "---- bad gateway replies summary ----\n" << tally.Summary();
    std::cout << "gateway calls: " << c.gateway->Calls().size() << "\n";
    std::cout << "errors logged:\n";
    std::map<std::string, int> errors;
    for (const std::string& l : text::Split(c.Log(), "\n"))
        if (const size_t at = l.find("[ERROR]"); at != std::string::npos) ++errors[l.substr(at, 160)];
    for (const auto& [line, count] : errors) std::cout << "  " << count << "x " << line << "\n";
    std::cout << std::flush;
    EXPECT_TRUE(c.Running()) << "relaygate ended";
    EXPECT_TRUE(settled) << "the burst did not finish";
    EXPECT_TRUE(tally.Clean());
    EXPECT_EQ(tally.repliesDuplicated, 0);
    EXPECT_FALSE(errors.empty());
}

// The scripted IMAP server answers every fetch with a broken reply and greets every
// fourth connection with garbage: relaygate logs what fails (the mail that never
// comes once), and its read-mail tick goes on.
TEST(BadInput, TheImapServersBrokenRepliesAreLoggedAndTheTickGoesOn) {
    GuardAgainstHang(CampaignLimit(0, 0));
    Campaign c;
    TempDir dir;
    const std::string events = dir / "imap.jsonl";
    TChildProcess imap({"/usr/bin/python3", BAD_IMAP_SCRIPT, "--log", events}, true);
    std::string line;
    ASSERT_TRUE(imap.ReadLine(line, kPeerStartMs)) << "the scripted IMAP server did not start";
    const int port = nlohmann::json::parse(line)["port"].get<int>();
    c.StartGateway(R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK"})");
    {
        auto p = Loadprofile(c.appDir + "/settings.xml");
        auto account = p->Get_IMAP_connection();
        account->Set_IMAPDomain("127.0.0.1");
        account->Set_IMAPPort(port);
        account->Set_IMAPUseSSL(false);
        p->SaveProfile(c.appDir + "/settings.xml");
    }
    ASSERT_TRUE(c.Start()) << c.Log();

    // Every kind of broken reply twice.
    auto seen = [&] {
        std::map<std::string, int> n;
        if (!paths::FileExists(events)) return n;
        for (const std::string& l : text::Split(ReadAll(events), "\n"))
            if (auto j = nlohmann::json::parse(l, nullptr, false); !j.is_discarded()) ++n[j.value("event", "")];
        return n;
    };
    const bool all = WaitUntil(
        [&] {
            const auto n = seen();
            if (n.size() < 5) return false;
            for (const auto& [event, count] : n)
                if (count < 2) return false;
            return true;
        },
        std::chrono::seconds(180), std::chrono::milliseconds(200));
    // And the tick goes on.
    const size_t ticks = Campaign::Count(c.Log(), "ReadMailTimer Tick");
    const bool more = WaitUntil([&] { return Campaign::Count(c.Log(), "ReadMailTimer Tick") >= ticks + 3; },
                                std::chrono::seconds(60), std::chrono::milliseconds(100));

    std::cout << "---- bad IMAP replies summary ----\nbroken replies given:";
    for (const auto& [event, count] : seen()) std::cout << " " << event << "=" << count;
    std::cout << "\nerrors logged:\n";
    std::map<std::string, int> errors;
    for (const std::string& l : text::Split(c.Log(), "\n"))
        if (const size_t at = l.find("[ERROR]"); at != std::string::npos) ++errors[l.substr(at, 160)];
    for (const auto& [text, count] : errors) std::cout << "  " << count << "x " << text << "\n";
    std::cout << std::flush;
    EXPECT_TRUE(all) << "not every broken reply was asked for";
    // The mail fails in every fetch, and is told once.
    EXPECT_EQ(Campaign::Count(c.Log(), "[ERROR]  Cannot fetch the mail 1 from \"INBOX\""), 1u) << c.Log();
    EXPECT_TRUE(more) << "the read-mail tick stopped";
    EXPECT_TRUE(c.Running()) << "relaygate ended";
    EXPECT_FALSE(errors.empty());
}

}  // namespace
}  // namespace talvo::test
