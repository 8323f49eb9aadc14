// The crash campaign: a burst of request mails while relaygate is killed with
// SIGKILL at random moments and started again; afterwards every request has
// exactly one outcome. TALVO_FAULTS_N (requests, default 1000), TALVO_FAULTS_K
// (kills, default 50) and TALVO_FAULTS_SEED choose the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include "faults/Campaign.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

TEST(CrashCampaign, EveryRequestHasExactlyOneOutcome) {
    const int n = std::max(1, EnvInt("TALVO_FAULTS_N", 1000));
    const int k = std::max(0, EnvInt("TALVO_FAULTS_K", 50));
    const unsigned seed = static_cast<unsigned>(EnvInt("TALVO_FAULTS_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 random(seed);
    std::cout << "crash campaign: " << n << " requests, " << k << " kills, seed " << seed << std::endl;

    Campaign c;
    c.StartGateway(R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK"})");
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i) requests.push_back(Request::Make(i));

    // The burst comes in k + 1 waves, one before each kill and one after the last,
    // so that every kill finds work under way.
    ASSERT_TRUE(c.Start()) << c.Log();
    std::vector<KillMark> kills;
    size_t next = 0;
    std::uniform_int_distribution<int> pause(100, 2500);
    for (int wave = 0; wave <= k; ++wave) {
        const size_t end = static_cast<size_t>(n) * static_cast<size_t>(wave + 1) / static_cast<size_t>(k + 1);
        for (; next < end; ++next) c.Deliver(requests[next]);
        if (wave == k) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (!c.Running()) ADD_FAILURE() << "relaygate ended by itself before kill " << wave + 1;
        c.Kill();
        kills.push_back({wave + 1, c.GatewaySends(), Campaign::Peers().SinkMessages().size(),
                         LogEndsInReplySend(c.Log())});
        ASSERT_TRUE(c.Start()) << "relaygate did not start again after kill " << wave + 1;
    }

    const bool settled = c.WaitSettled(std::chrono::seconds(120 + n / 2));
    const Tally tally = c.Evaluate(requests, kills);
    std::cout << "---- crash campaign summary ----\n" << tally.Summary() << std::flush;
    EXPECT_TRUE(settled) << "the burst did not finish";
    EXPECT_TRUE(tally.Clean());
    EXPECT_LE(tally.sentTwiceInWindow, tally.kills);
    EXPECT_LE(tally.repliesDuplicatedInWindow, tally.kills);
    EXPECT_TRUE(c.Running()) << "relaygate ended";
}

}  // namespace
}  // namespace talvo::test
