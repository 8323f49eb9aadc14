// Outages during a burst: the gateway failing, the SMTP server refusing, the IMAP
// server gone, the database server gone, each for TALVO_FAULTS_OUTAGE_SECONDS
// (default 60) while TALVO_FAULTS_OUTAGE_N request mails (default 100) wait.
// relaygate keeps running, and afterwards every request has exactly one outcome.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <thread>

#include "faults/Campaign.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

struct OutageKind {
    const char* name;
    void (*begin)(Campaign&);
    void (*end)(Campaign&);
    bool deliverDuring;  // the mailbox takes mails during the outage
    bool throughServer;  // the database is reached through a server the outage stops
};

void PrintTo(const OutageKind& k, std::ostream* os) { *os << k.name; }

std::string OutageFile(Campaign& c) { return c.gatewayDir / "outage"; }

const OutageKind kOutages[] = {
    {"Gateway", [](Campaign& c) { WriteAll(OutageFile(c), "on"); },
     [](Campaign& c) { std::filesystem::remove(OutageFile(c)); }, true, false},
    {"SmtpRefusing", [](Campaign&) { Campaign::Peers().Command("sink-refuse"); },
     [](Campaign&) { Campaign::Peers().Command("sink-accept"); }, true, false},
    {"ImapServerStopped", [](Campaign&) { Campaign::Peers().Command("stop-dovecot"); },
     [](Campaign&) {
         Campaign::Peers().Command("start-dovecot");
         WaitForPort(std::stoi(Campaign::Peers().Port("imaps")), 20000);
     },
     false, false},
    // The server stopped, not paused: its attachments are cut off and new ones refused.
    {"DatabaseUnreachable", [](Campaign& c) { c.dbServer->Stop(); },
     [](Campaign& c) {
         ASSERT_TRUE(c.dbServer->Start()) << "the database server did not start again";
         ASSERT_TRUE(c.Reconnect());
     },
     true, true},
};

// The lines of a piece of the log that tell of a problem, with how often each came.
std::map<std::string, int> ProblemLines(const std::string& log) {
    std::map<std::string, int> out;
    for (const std::string& l : text::Split(log, "\n")) {
        if (l.find("[DEBUG]") != std::string::npos) continue;
        const bool problem = l.find("[ERROR]") != std::string::npos || l.find("[WARN") != std::string::npos ||
                             l.find("Cannot") != std::string::npos || l.find("Unable") != std::string::npos ||
                             l.find("not available") != std::string::npos || l.find("Error") != std::string::npos;
        if (problem) ++out[l.size() > 25 ? l.substr(25) : l];
    }
    return out;
}

class Outage : public ::testing::TestWithParam<OutageKind> {};

TEST_P(Outage, TheServiceRidesItOutAndLosesNothing) {
    const OutageKind& kind = GetParam();
    const int n = std::max(4, EnvInt("TALVO_FAULTS_OUTAGE_N", 100));
    const int seconds = std::max(1, EnvInt("TALVO_FAULTS_OUTAGE_SECONDS", 60));
    std::cout << "outage " << kind.name << ": " << n << " requests, " << seconds << " s" << std::endl;

    if (kind.throughServer && !FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    GuardAgainstHang(CampaignLimit(n, 0, seconds));
    Campaign c(kind.throughServer);
    c.StartGateway(R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK", "outageDelayMs": 15000,
                       "outageFile": ")" + OutageFile(c) + R"("})");
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i) requests.push_back(Request::Make(i));
    ASSERT_TRUE(c.Start()) << c.Log();

    const size_t half = requests.size() / 2;
    for (size_t i = 0; i < half; ++i) c.Deliver(requests[i]);
    const size_t logBefore = c.Log().size();
    kind.begin(c);
    if (kind.deliverDuring)
        for (size_t i = half; i < requests.size(); ++i) c.Deliver(requests[i]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::string during = c.Log().substr(logBefore);
    kind.end(c);
    if (!kind.deliverDuring)
        for (size_t i = half; i < requests.size(); ++i) c.Deliver(requests[i]);

    const bool settled = c.WaitSettled(std::chrono::seconds(180 + n));
    const Tally tally = c.Evaluate(requests, {});
    std::cout << "---- outage " << kind.name << " summary ----\n" << tally.Summary();
    std::cout << "problems logged during the outage:\n";
    const auto problems = ProblemLines(during);
    for (const auto& [line, count] : problems) std::cout << "  " << count << "x " << line << "\n";
    std::cout << std::flush;
    // Told once, or once per check of the peer: not once per request and tick.
    for (const auto& [line, count] : problems) EXPECT_LE(count, 2 + seconds / 5) << line;
    EXPECT_TRUE(c.Running()) << "relaygate ended";
    EXPECT_TRUE(settled) << "the burst did not finish";
    EXPECT_TRUE(tally.Clean());
    EXPECT_EQ(tally.repliesDuplicated, 0);
}

INSTANTIATE_TEST_SUITE_P(Campaign, Outage, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<OutageKind>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::test
