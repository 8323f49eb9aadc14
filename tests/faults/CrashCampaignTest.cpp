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
// Before two of the restarts of a burst the campaign leaves relaygate a file of
// pending closes it must not believe: one written for an earlier database, one of
// this database whose lines name rows and replies that now are others under the
// same ids (as after a restore); no row may be closed that the gateway did not
// get, and no reply removed from the queue unsent.
// TALVO_FAKE_EWS_SCRIPT is needed for the second. TALVO_FAULTS_N (requests, default
// 1000), TALVO_FAULTS_K (kills, default 50), TALVO_FAULTS_STORM (the storm's mails,
// more than one disposal takes; default 150, fewer for a small burst) and
// TALVO_FAULTS_SEED choose the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "core/Crypto.h"
#include "core/Installation.h"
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

// A file of pending closes left for relaygate before a restart, and what it named.
struct PlantedFile {
    bool earlierDatabase = false;  // else: this database's, its lines naming other rows
    int queuedRows = 0, futureRows = 0, queuedReplies = 0, futureReplies = 0;
};

// What a burst did: the kills, the console's changes, the files planted.
struct BurstMarks {
    std::vector<KillMark> kills;
    std::vector<ConsoleChange> changes;
    std::vector<PlantedFile> planted;
};

// While relaygate is down, a file of pending closes under relaygate's own name and
// in its format that it must set aside: written for an earlier database (another
// identity; the lines carry the rows' true marks), or for this one with lines whose
// rows are others under those ids (as after a restore, its generators wound back).
// It names the queued journal rows and replies, and the next ids their generators
// give, for the rows and replies the restart brings. Nothing is planted where
// relaygate left a file of its own; one planted before and not read yet is replaced.
std::optional<PlantedFile> PlantPendingFile(Campaign& c, bool earlierDatabase, std::string& lastPlanted) {
    const std::string file = Installation(c.appDir).ServiceRunFolder() + "Relaygate.pending";
    if (std::filesystem::exists(std::filesystem::symlink_status(file)) && ReadAll(file) != lastPlanted)
        return std::nullopt;
    PlantedFile planted;
    planted.earlierDatabase = earlierDatabase;
    const std::string other(32, 'f');
    auto mark = [&](fb::Dataset& row, bool history) {
        if (!earlierDatabase) return other;
        return history ? FBConnection::HistoryRowMark(row) : FBConnection::ResponseRowMark(row);
    };
    std::string text = "# relaygate: closes that could not be written to the database; applied before the next send.\n";
    text += "database " + (earlierDatabase ? RandomHex(16) : c.db->DatabaseIdentity()) + "\n";
    constexpr int kAhead = 40;
    {
        fb::Dataset rows = c.db->QuerySQL("SELECT * FROM HISTORY WHERE is_sent = 0 AND incoming_id IS NULL");
        for (rows.First(); !rows.Eof(); rows.Next(), ++planted.queuedRows)
            text += "handover " + rows.FieldByName("id").AsString() + " 1 0 1 0 " + mark(rows, true) + "\n";
        const int64_t next = c.db->Scalar("SELECT GEN_ID(gen_history_id, 0) FROM RDB$DATABASE");
        for (int i = 1; i <= kAhead; ++i, ++planted.futureRows)
            text += "handover " + std::to_string(next + i) + " 1 0 1 0 " + other + "\n";
    }
    {
        fb::Dataset replies = c.db->QuerySQL("SELECT * FROM response_queue");
        for (replies.First(); !replies.Eof(); replies.Next(), ++planted.queuedReplies)
            text += "reply " + replies.FieldByName("id").AsString() + " " + mark(replies, false) + "\n";
        const int64_t next = c.db->Scalar("SELECT GEN_ID(gen_response_queue_id, 0) FROM RDB$DATABASE");
        for (int i = 1; i <= kAhead; ++i, ++planted.futureReplies)
            text += "reply " + std::to_string(next + i) + " " + other + "\n";
    }
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::filesystem::remove(file);
    WriteAll(file, text);
    lastPlanted = text;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return planted;
}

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
    std::string lastPlanted;
    auto waveEnd = [&](int wave) {
        return static_cast<size_t>(run.n) * static_cast<size_t>(wave + 1) / static_cast<size_t>(run.k + 1);
    };
    for (int wave = 0; wave <= run.k; ++wave) {
        for (const size_t end = waveEnd(wave); next < end; ++next) deliver(requests[next]);
        if (wave == run.k) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (!c.Running()) ADD_FAILURE() << "relaygate ended by itself before kill " << kills.size() + 1;
        kills.push_back(KillNow(c, kills, repliesSent));
        // Before the first two restarts, a file of pending closes relaygate must set
        // aside; the next wave waits in the mailbox, so that its rows and replies
        // take the ids the file names before the first send.
        if (wave < 2) {
            if (const std::optional<PlantedFile> planted = PlantPendingFile(c, wave == 0, lastPlanted)) {
                marks.planted.push_back(*planted);
                for (const size_t end = waveEnd(wave + 1); next < end; ++next) deliver(requests[next]);
            }
        }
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

// What the planted files could have done, had relaygate believed them: journal rows
// closed whose SMS the gateway never got, and replies removed from the queue unsent.
struct PlantTally {
    bool tried = false;  // the burst was to plant files
    std::vector<PlantedFile> planted;
    int closedWithoutHandOver = 0;
    int repliesRemovedUnsent = 0;
    std::vector<std::string> details;

    std::string Summary() const {
        if (!tried) return {};
        std::string s = "pending-close files left before a restart: " + std::to_string(planted.size());
        if (planted.empty()) s += " (none planted: relaygate had left its own each time)";
        for (const PlantedFile& p : planted)
            s += std::string("; ") + (p.earlierDatabase ? "of an earlier database" : "of other rows under the same ids") +
                 " naming " + std::to_string(p.queuedRows) + " queued and " + std::to_string(p.futureRows) +
                 " coming rows, " + std::to_string(p.queuedReplies) + " queued and " +
                 std::to_string(p.futureReplies) + " coming replies";
        s += "\nrows closed whose SMS the gateway never got: " + std::to_string(closedWithoutHandOver) +
             "; replies removed from the queue unsent: " + std::to_string(repliesRemovedUnsent) + "\n";
        for (const auto& l : details) s += "  " + l + "\n";
        return s;
    }
    bool Clean() const { return closedWithoutHandOver == 0 && repliesRemovedUnsent == 0; }
};

// No row closed that was not handed over, no reply removed unsent. `mails` are the
// mails sent, as SinkMessage data.
PlantTally EvaluatePlants(Campaign& c, const std::vector<PlantedFile>& planted, const std::vector<std::string>& mails) {
    PlantTally t;
    t.tried = true;
    t.planted = planted;
    // Rows closed as gone out, against the SMS the gateway took, per number.
    std::map<std::string, int> closed, taken;
    fb::Dataset rows = c.db->QuerySQL(
        "SELECT receipient FROM HISTORY WHERE is_sent = 1 AND incoming_id IS NULL AND "
        "(delivered_id IS NULL OR delivered_id NOT IN (9, 51))");
    for (rows.First(); !rows.Eof(); rows.Next()) {
        std::string phone = rows.FieldByIndex(0).AsString();
        if (!phone.empty() && phone[0] == '+') phone.erase(0, 1);
        ++closed[phone];
    }
    for (const auto& call : c.gateway->Calls("GWT_NewSendSMSCrypt")) {
        const std::string outcome = call.value("outcome", "");
        if (outcome.starts_with("answer: ") && !outcome.starts_with("answer: 0|"))
            ++taken[call["deciphered"].value("Recipient", std::string())];
    }
    for (const auto& [phone, n] : closed) {
        const int sends = taken.count(phone) ? taken.at(phone) : 0;
        if (n <= sends) continue;
        t.closedWithoutHandOver += n - sends;
        t.details.push_back("number " + phone + ": " + std::to_string(n) + " rows closed, " + std::to_string(sends) +
                            " SMS at the gateway");
    }
    // Replies the queue got, against the mails that went, per subject.
    std::map<std::string, int> queued, sent;
    const std::regex subjectRe(R"((?:^|\n)Subject: ([^\r\n]*))");
    for (const std::string& m : mails) {
        const std::string data = ReadableMail(m);
        std::smatch sm;
        if (std::regex_search(data, sm, subjectRe)) ++sent[sm[1].str()];
    }
    fb::Dataset replies = c.db->QuerySQL("SELECT subject_field FROM campaign_queued");
    for (replies.First(); !replies.Eof(); replies.Next()) ++queued[replies.FieldByIndex(0).AsString()];
    for (const auto& [subject, n] : queued) {
        const int went = sent.count(subject) ? sent.at(subject) : 0;
        if (n <= went) continue;
        t.repliesRemovedUnsent += n - went;
        t.details.push_back("\"" + subject + "\": queued " + std::to_string(n) + " times, sent " + std::to_string(went));
    }
    return t;
}

// The checks both mailbox kinds share.
void Check(Campaign& c, const Tally& tally, const ReturnTally& returns, bool settled, const PlantTally& plants = {}) {
    std::cout << "---- crash campaign summary ----\n"
              << tally.Summary() << returns.Summary() << plants.Summary() << std::flush;
    EXPECT_TRUE(plants.Clean());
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

    const auto stall = std::chrono::seconds(120 + run.n / 2);
    const bool settled =
        c.WaitSettled(stall) &&
        Campaign::WaitWhileMoving([&] { return ReturnsOutstanding(*c.db, incoming.size()); }, stall,
                                  "reports, status mails and incoming SMS waiting") &&
        c.WaitSettled(stall);
    const Tally tally = c.Evaluate(requests, kills, marks.changes);
    std::vector<std::string> sent;
    for (const auto& m : Campaign::Peers().SinkMessages()) sent.push_back(m.data);
    Check(c, tally, EvaluateReturns(*c.db, sent, requests, incoming, kills), settled,
          EvaluatePlants(c, marks.planted, sent));
}

// ---------------------------------------------------------------- database outage

// The database goes away (its server stopped) while the gateway takes SMS, and
// relaygate is stopped or killed (by the seed) and started again in the middle of
// the outage: an SMS the gateway took whose close failed is closed once the
// database is back, not sent a second time, and every request has one outcome;
// also when a folder, a FIFO or a link (by the seed) was planted under the name of
// the file that keeps such closes.
TEST(CrashCampaign, ADatabaseOutageWithARestartSendsNoSmsTwice) {
    if (!FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    const BurstRun run = BurstRun::FromEnvironment("crash campaign, database outage with a restart", false);
    const int n = std::clamp(run.n / 10, 8, 100);
    std::cout << "of those requests: " << n << std::endl;
    GuardAgainstHang(CampaignLimit(n, 1, 60));
    Campaign c(true);
    // The outage begins while the gateway holds the second send, and the gateway
    // accepts it once the database server is gone, however long its stop takes.
    const std::string outageBegun = c.gatewayDir / "outage-begun";
    json script = json::parse(ReturnsScript({}));
    script["reactions"]["GWT_NewSendSMSCrypt"].push_back({{"answer", "1|OK"}});
    script["reactions"]["GWT_NewSendSMSCrypt"].push_back({{"answer", "1|OK"}, {"holdUntilFile", outageBegun}});
    c.StartGateway(script.dump());
    const std::vector<Request> requests = Requests(n);
    // A member of the group planted a name where relaygate keeps its pending closes
    // (the run folder is the group's to write): it must not keep the close from disk.
    const std::string pending = Installation(c.appDir).ServiceRunFolder() + "Relaygate.pending";
    std::filesystem::create_directories(std::filesystem::path(pending).parent_path());
    const char* const plants[] = {"a folder with a file in it", "a FIFO", "a link to a file elsewhere"};
    const unsigned plant = run.seed % 3;
    if (plant == 0) {
        std::filesystem::create_directory(pending);
        WriteAll(pending + "/kept", "a member's\n");
    } else if (plant == 1) {
        ASSERT_EQ(::mkfifo(pending.c_str(), 0666), 0);
    } else {
        WriteAll(c.appDir + "/elsewhere", "untouched\n");
        std::filesystem::create_symlink(c.appDir + "/elsewhere", pending);
    }
    std::cout << "planted at run/Relaygate.pending: " << plants[plant] << std::endl;
    ASSERT_TRUE(c.Start()) << c.Log();
    for (const Request& r : requests) c.Deliver(r);

    ASSERT_TRUE(WaitUntil([&] { return paths::FileExists(outageBegun + ".holding"); }, 120s, 5ms))
        << "no second SMS went to the gateway";
    c.dbServer->Stop();
    WriteAll(outageBegun, "");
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
    EXPECT_TRUE(closeFailed) << "the send the gateway accepted during the outage did not tell its close failed";
    EXPECT_GE(tally.failedCloses, 1);
    if (plant == 2) {
        EXPECT_EQ(ReadAll(c.appDir + "/elsewhere"), "untouched\n");
    }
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
    // waiting, and no mail sent through Exchange for a while.
    const bool settled = Campaign::WaitWhileMoving(
        [&]() -> std::optional<std::vector<int64_t>> {
            auto left = c.Outstanding();
            const auto returns = ReturnsOutstanding(*c.db, incoming.size());
            if (!left || !returns) return std::nullopt;
            left->push_back(mailbox.LeftInInbox().first);
            left->insert(left->end(), returns->begin(), returns->end());
            return left;
        },
        std::chrono::seconds(120 + run.n / 2),
        "mails unread, rows and replies queued, Exchange mails unread, reports, status mails and incoming SMS waiting",
        [&] { return mailbox.Sent(); });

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
    Check(c, tally, EvaluateReturns(*c.db, mails, requests, incoming, kills), settled,
          EvaluatePlants(c, marks.planted, mails));
}

}  // namespace
}  // namespace talvo::test
