// The crash campaign: a burst of request mails, delivery reports and incoming SMS
// while relaygate is killed with SIGKILL at random moments and started again;
// afterwards every request has exactly one outcome (but for the copies a kill
// inside a send's at-least-once window explains), every delivery status is mailed
// once and every incoming SMS once to each user it belongs to. Some request mails
// carry no Message-ID, an alert storm of alike mails without one waits when the
// burst begins and relaygate is killed during its disposal (IMAP), and a console
// deletes and holds queued SMS during the burst; none of those mails is handled
// twice and no such SMS goes out after its change. The burst runs with the IMAP
// mailbox, and again with an Exchange mailbox (the fake EWS server). A third run takes the
// database away (a private Firebird server) while the gateway takes SMS and stops
// relaygate in the middle of the outage: no SMS whose close failed goes twice.
// TALVO_FAKE_EWS_SCRIPT is needed for the second. TALVO_FAULTS_N (requests, default
// 1000), TALVO_FAULTS_K (kills, default 50), TALVO_FAULTS_STORM (the storm's mails,
// more than one disposal takes; default 150, fewer for a small burst) and
// TALVO_FAULTS_SEED choose the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "core/Crypto.h"
#include "faults/Campaign.h"
#include "mail/FakeEws.h"
#include "mail/MailProvider.h"
#include "server/MailIntake.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct BurstRun {
    int n = 0, k = 0, storm = 0;
    unsigned seed = 0;

    static BurstRun FromEnvironment(const char* name, bool storm = true) {
        BurstRun r;
        r.n = std::max(1, EnvInt("TALVO_FAULTS_N", 1000));
        r.k = std::max(0, EnvInt("TALVO_FAULTS_K", 50));
        // More alike mails than one disposal takes, so that a kill can come between two.
        constexpr int kMore = static_cast<int>(MailIntake::kDisposalBatch) + 1;
        r.storm = std::max(kMore, EnvInt("TALVO_FAULTS_STORM", std::clamp(2 * r.n, kMore, 150)));
        r.seed = EnvSeed();
        std::cout << name << ": " << r.n << " requests, " << r.k << " kills";
        if (storm) std::cout << ", a storm of " << r.storm << " alike mails";
        std::cout << ", seed " << r.seed << std::endl;
        return r;
    }
    // The campaign's limit by its counts, the storm's mails and kills included.
    std::chrono::seconds Limit() const { return CampaignLimit(n + storm, k + kStormKills); }

    // Kills during the storm's disposal.
    static constexpr int kStormKills = 2;
};

// What a burst did: the kills, and the console's changes.
struct BurstMarks {
    std::vector<KillMark> kills;
    std::vector<ConsoleChange> changes;
};

// The kill of the moment: its number and what had gone by then.
KillMark KillNow(Campaign& c, const std::vector<KillMark>& kills, const std::function<size_t()>& repliesSent) {
    c.Kill();
    return {static_cast<int>(kills.size()) + 1, c.GatewaySends(), repliesSent(), LogEndsInReplySend(c.Log())};
}

// The storm's mails wait when relaygate starts, so its first tick handles them all:
// relaygate is killed as that tick's second disposal begins (the first batch moved,
// the rest committed and about to move), and again as the restarted one disposes of
// what it finds, if the kill left anything. `from`: the log's size before the start.
bool KillDuringTheStormsDisposal(Campaign& c, std::vector<KillMark>& kills,
                                 const std::function<size_t()>& repliesSent, size_t from) {
    for (int k = 0; k < BurstRun::kStormKills; ++k) {
        for (int disposal = k == 0 ? 2 : 1; disposal > 0; --disposal) {
            const std::optional<size_t> at =
                c.WaitForLogLine("Disposing of ", from, std::chrono::seconds(k == 0 ? 180 : 30));
            if (!at && k > 0) {
                std::cout << "the storm's mails were all moved before the kill" << std::endl;
                return true;
            }
            if (!at) {
                ADD_FAILURE() << "relaygate did not dispose of the storm's mails";
                return false;
            }
            from = *at;
        }
        kills.push_back(KillNow(c, kills, repliesSent));
        from = c.Log().size();
        if (!c.Start()) {
            ADD_FAILURE() << "relaygate did not start again after the storm's kill " << k + 1;
            return false;
        }
    }
    return true;
}

// The burst in k + 1 waves, one before each kill and one after the last, so that
// every kill finds work under way, with the console at work meanwhile; before it,
// the storm and its kills. repliesSent: the mails relaygate sent so far.
BurstMarks Burst(Campaign& c, const BurstRun& run, const std::vector<Request>& requests,
                 const std::function<void(const Request&)>& deliver, const std::function<size_t()>& repliesSent) {
    std::mt19937 random(run.seed);
    BurstMarks marks;
    std::vector<KillMark>& kills = marks.kills;
    const size_t logBefore = c.Log().size();
    if (!c.Start()) {
        ADD_FAILURE() << "relaygate did not start\n" << c.Log();
        return marks;
    }
    if (c.storm.mails > 0 && !KillDuringTheStormsDisposal(c, kills, repliesSent, logBefore)) return marks;
    ConsoleWriter console(c, std::max(2, run.n / 25), run.seed + 1);
    size_t next = 0;
    std::uniform_int_distribution<int> pause(100, 2500);
    for (int wave = 0; wave <= run.k; ++wave) {
        const size_t end =
            static_cast<size_t>(run.n) * static_cast<size_t>(wave + 1) / static_cast<size_t>(run.k + 1);
        for (; next < end; ++next) deliver(requests[next]);
        if (wave == run.k) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (!c.Running()) ADD_FAILURE() << "relaygate ended by itself before kill " << kills.size() + 1;
        kills.push_back(KillNow(c, kills, repliesSent));
        if (!c.Start()) {
            ADD_FAILURE() << "relaygate did not start again after kill " << wave + 1;
            break;
        }
    }
    console.Stop();
    marks.changes = console.Changes();
    return marks;
}

// One mail in five without a Message-ID.
std::vector<Request> Requests(int n) {
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i) {
        requests.push_back(Request::Make(i));
        requests.back().keyless = i % 5 == 3;
    }
    return requests;
}

// The gateway with what comes back: a report for every SMS it takes, and incoming
// SMS for several users each, appearing as the sends go on.
std::vector<IncomingSms> StartReturningGateway(Campaign& c, const BurstRun& run) {
    std::vector<IncomingSms> incoming = MakeIncoming(std::max(2, run.n / 10), run.n);
    c.StartGateway(ReturnsScript(incoming));
    AddIncomingSenders(*c.db);
    return incoming;
}

// The checks both mailbox kinds share.
void Check(Campaign& c, const Tally& tally, const ReturnTally& returns, bool settled) {
    std::cout << "---- crash campaign summary ----\n" << tally.Summary() << returns.Summary() << std::flush;
    EXPECT_TRUE(settled) << "the burst did not finish";
    EXPECT_TRUE(tally.Clean());
    EXPECT_TRUE(returns.Clean());
    EXPECT_LE(tally.sentTwiceInWindow, tally.kills);
    EXPECT_LE(tally.repliesDuplicatedInWindow + returns.DuplicatedInWindow(), tally.kills);
    EXPECT_TRUE(c.Running()) << "relaygate ended";
}

TEST(CrashCampaign, EveryRequestHasExactlyOneOutcome) {
    const BurstRun run = BurstRun::FromEnvironment("crash campaign");
    GuardAgainstHang(run.Limit());
    Campaign c;
    const std::vector<IncomingSms> incoming = StartReturningGateway(c, run);
    const std::vector<Request> requests = Requests(run.n);
    c.DeliverStorm(run.storm);

    const BurstMarks marks = Burst(
        c, run, requests, [&](const Request& r) { c.Deliver(r); },
        [] { return Campaign::Peers().SinkMessages().size(); });
    const std::vector<KillMark>& kills = marks.kills;

    const auto limit = std::chrono::seconds(120 + run.n / 2);
    const bool settled = c.WaitSettled(limit) &&
                         WaitUntil([&] { return ReturnsSettled(*c.db, incoming.size()); }, limit, 500ms) &&
                         c.WaitSettled(limit);
    const Tally tally = c.Evaluate(requests, kills, marks.changes);
    std::vector<std::string> sent;
    for (const auto& m : Campaign::Peers().SinkMessages()) sent.push_back(m.data);
    Check(c, tally, EvaluateReturns(*c.db, sent, requests, incoming, kills), settled);
}

// ---------------------------------------------------------------- database outage

// The database goes away (its server stopped) while the gateway takes SMS, and
// relaygate is stopped or killed (by the seed) and started again in the middle of
// the outage: an SMS the gateway took whose close failed is closed once the
// database is back, not sent a second time, and every request has one outcome.
TEST(CrashCampaign, ADatabaseOutageWithARestartSendsNoSmsTwice) {
    if (!FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    const BurstRun run = BurstRun::FromEnvironment("crash campaign, database outage with a restart", false);
    const int n = std::clamp(run.n / 10, 8, 100);
    std::cout << "of those requests: " << n << std::endl;
    GuardAgainstHang(CampaignLimit(n, 1, 60));
    Campaign c(true);
    // The first sends are slow, so that the outage begins while the gateway holds one:
    // the ones after the first (whose answer starts the outage) leave the server's stop
    // many seconds, even on a loaded machine.
    json script = json::parse(ReturnsScript({}));
    for (int i = 0; i < 4; ++i)
        script["reactions"]["GWT_NewSendSMSCrypt"].push_back({{"answer", "1|OK"}, {"delayMs", i == 0 ? 1500 : 6000}});
    c.StartGateway(script.dump());
    const std::vector<Request> requests = Requests(n);
    ASSERT_TRUE(c.Start()) << c.Log();
    for (const Request& r : requests) c.Deliver(r);

    ASSERT_TRUE(WaitUntil([&] { return c.GatewaySends() >= 1; }, 120s, 5ms)) << "no SMS went to the gateway";
    c.dbServer->Stop();
    const bool closeFailed = c.WaitForLogLine("its close could not be written", 0, 60s).has_value();

    std::vector<KillMark> kills;
    const auto repliesSent = [] { return Campaign::Peers().SinkMessages().size(); };
    if (std::mt19937(run.seed)() % 2 == 0) {
        kills.push_back(KillNow(c, kills, repliesSent));
        std::cout << "relaygate killed during the outage" << std::endl;
    } else {
        c.Stop();
        std::cout << "relaygate stopped during the outage" << std::endl;
    }
    ASSERT_TRUE(c.Start()) << "relaygate did not start during the outage";
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(c.dbServer->Start()) << "the database server did not start again";
    ASSERT_TRUE(c.Reconnect());

    const bool settled = c.WaitSettled(std::chrono::seconds(180 + n));
    const Tally tally = c.Evaluate(requests, kills);
    std::vector<std::string> sent;
    for (const auto& m : Campaign::Peers().SinkMessages()) sent.push_back(m.data);
    Check(c, tally, EvaluateReturns(*c.db, sent, requests, {}, kills), settled);
    EXPECT_TRUE(closeFailed) << "no close failed: the outage came after the slow sends";
    EXPECT_GE(tally.failedCloses, 1);
}

// ---------------------------------------------------------------- Exchange

// The company mailbox on the fake Exchange server instead of IMAP.
class ExchangeMailbox {
public:
    explicit ExchangeMailbox(Campaign& c) {
        ews.Reset({{"strict", true}});
        auto p = Loadprofile(c.appDir + "/settings.xml");
        p->Get_Server()->Set_Mail_Connection_Type(ExchangeProvider);
        auto exchange = p->Get_ExchangeEWS_connection();
        exchange->Set_Login(ews.User());
        exchange->Set_Password(ews.Password());
        exchange->Set_Url(ews.HttpsUrl());
        p->SaveProfile(c.appDir + "/settings.xml");
        Installation(c.appDir).Set("Mail", "TrustedCAFile", ews.CAFile());
    }

    // The request's mail, as Exchange lists it.
    void Deliver(const Request& r) {
        const std::string mail = r.Mail();
        const size_t bodyAt = mail.find("\r\n\r\n");
        const size_t subjectAt = mail.find("Subject: ") + 9;
        const json from = {{"email", r.sender}};
        json item = {{"subject", mail.substr(subjectAt, mail.find("\r\n", subjectAt) - subjectAt)},
                     {"body", mail.substr(bodyAt + 4)},
                     {"from", from},
                     {"sender", from}};
        // A mail that came without one gets the id Exchange gives it.
        if (!r.keyless) item["internet_message_id"] = "<req-" + std::to_string(r.number) + "@campaign.test>";
        ews.Deliver(json::array({item}));
    }

    size_t Sent() { return ews.Outbox().size(); }

    // The mails sent through Exchange, written as the SMTP sink keeps its mails
    // (headers, text, the HTML attachment), in the order they went.
    std::vector<std::string> SentMails() {
        std::vector<std::string> out;
        for (const auto& m : ews.Outbox()) {
            std::string data = "To: ";
            for (const auto& to : m["to"]) data += to.value("email", "") + " ";
            data += "\r\nSubject: " + m.value("subject", "") + "\r\n\r\n" + m.value("body", "") + "\r\n";
            for (const auto& a : m["attachments"])
                data += base64::DecodeLenient(a.value("content", "")) + "\r\n";
            out.push_back(std::move(data));
        }
        return out;
    }

    // Mails still in the inbox: unread, and read but not moved.
    std::pair<int, int> LeftInInbox() {
        std::pair<int, int> left;
        for (const auto& item : ews.Items())
            if (item["folder"] == "Inbox") (item["is_read"].get<bool>() ? left.second : left.first)++;
        return left;
    }

    FakeEws ews;
};

TEST(CrashCampaign, ExchangeMailboxEveryRequestHasExactlyOneOutcome) {
    // No storm: Exchange gives every mail a Message-ID of its own.
    const BurstRun run = BurstRun::FromEnvironment("crash campaign, Exchange mailbox", false);
    GuardAgainstHang(CampaignLimit(run.n, run.k));
    Campaign c;
    const std::vector<IncomingSms> incoming = StartReturningGateway(c, run);
    ExchangeMailbox mailbox(c);
    const std::vector<Request> requests = Requests(run.n);

    const BurstMarks marks = Burst(
        c, run, requests, [&](const Request& r) { mailbox.Deliver(r); }, [&] { return mailbox.Sent(); });
    const std::vector<KillMark>& kills = marks.kills;

    // Settled: no unread mail, no queued row or reply, nothing that came back
    // waiting, and no mail sent for a while.
    size_t sent = 0;
    auto quietSince = std::chrono::steady_clock::now();
    const bool settled = WaitUntil(
        [&] {
            const size_t now = mailbox.Sent();
            if (now != sent || mailbox.LeftInInbox().first != 0 || !c.Settled() ||
                !ReturnsSettled(*c.db, incoming.size())) {
                sent = now;
                quietSince = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - quietSince > 4s;
        },
        std::chrono::seconds(240 + run.n), 500ms);

    // The tally reads the sent mails where the SMTP sink keeps them; the sink
    // gets nothing else in this run.
    const std::vector<std::string> mails = mailbox.SentMails();
    std::filesystem::remove_all(Campaign::Peers().SinkDir());
    std::filesystem::create_directories(Campaign::Peers().SinkDir());
    for (size_t i = 0; i < mails.size(); ++i) {
        const std::string name = Campaign::Peers().SinkDir() + "/ews-" + Request::Pad(static_cast<int>(i), 8);
        WriteAll(name + ".eml", mails[i]);
        WriteAll(name + ".json", R"({"mail_from": "", "rcpt_tos": [], "mail_options": []})");
    }
    Tally tally = c.Evaluate(requests, kills, marks.changes);
    const auto [unread, readLeft] = mailbox.LeftInInbox();
    tally.unreadLeft += unread;
    tally.readLeftInInbox += readLeft;
    Check(c, tally, EvaluateReturns(*c.db, mails, requests, incoming, kills), settled);
}

}  // namespace
}  // namespace talvo::test
