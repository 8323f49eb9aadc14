// The send queue's step handing queued SMS to the fake gateway on loopback: 1,000
// due rows from a few users, sent and marked by SendQueue::OperateQueue. Beside it,
// in the same run, the physical floor: one bare round trip to the same gateway
// (WebservicesEnabled) plus one committed single-row UPDATE per SMS.
// Goal: at least 100 SMS per second, and a journal of one million rows costing no
// more than 20% of the rate.
//
// It also prints the length of the delivery-report request's id list over the
// seeded journal, where one row in a hundred never got its report.
//
// TALVO_BENCH_SEND_SMS sets the SMS per run and TALVO_BENCH_JOURNAL_ROWS the
// seeded journal (a multiple of 4), for a quick look.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "common/JournalSeed.h"
#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Paths.h"
#include "core/Text.h"
#include "data/fb/Firebird.h"
#include "gateway/TalvoRelaygate.h"
#include "server/Replies.h"
#include "server/RoadRig.h"
#include "server/SendQueue.h"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}
const int kSms = EnvInt("TALVO_BENCH_SEND_SMS", 1000);
const int kJournalRows = EnvInt("TALVO_BENCH_JOURNAL_ROWS", 1000000);
const std::vector<std::string> kSenders = {"anna@example.com", "carl@example.com", "dora@example.com",
                                           "emil@example.com"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One installation with its gateway, its queue and, when asked, a journal.
struct Road {
    explicit Road(int journalRows) {
        // "Modemgate.ini" is looked for beside the executable: none there, no modems.
        paths::SetExecutablePath(rig.app.path() + "/relaygate");
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/LightBlue.html",
                                   rig.app.path() + "/Templates/LightBlue.html");
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        client = GetTalvoRelaygateSoap(false, fake.Url());
        rig.gateway.SetSMSGateway(client);
        rig.gateway.ShowGatewayAccessible(true);
        for (const std::string& user : kSenders)
            rig.db.AddUser(user, "Sender", 100000000, 30, "", "", "", "", "", 0);
        if (journalRows > 0) {
            bench::SeedUsers(rig.db, "heavy@example.com", 1000);
            bench::SeedJournal(rig.db, "heavy@example.com", 1000, journalRows,
                               TCryptoUtils::EncryptText("A journal text of ordinary length", rig.PassPhrase()));
            // One row in a hundred whose delivery report never came.
            rig.db.ExecSQL("UPDATE HISTORY SET delivered_id = 10 WHERE MOD(id, 100) = 0");
        }
        text = TCryptoUtils::EncryptText("Meeting moved to 3 pm, room B", rig.PassPhrase());
        subject = TCryptoUtils::EncryptText("Meeting", rig.PassPhrase());
    }

    // n due rows as the acceptance step stores them; false when one was not stored.
    bool QueueDue(int n) {
        const TDateTime now = datetime::Now();
        for (int i = 0; i < n; ++i) {
            const std::string number = "+4179" + std::to_string(1000000 + (queued++ % 9000000));
            if (rig.db.SaveHistory(kSenders[i % kSenders.size()], number, text, false, datetime::IncMinute(now, -1),
                                   datetime::IncMinute(now, 60), false, "Bob", subject, 7, "", false, 1, 0, "", 0, 0,
                                   false) != 1)
                return false;
        }
        return true;
    }
    int64_t Waiting() { return rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE is_sent = 0"); }
    // The number the engine gives its next transaction.
    int64_t NextTransaction() { return rig.db.Scalar("SELECT MON$NEXT_TRANSACTION FROM MON$DATABASE"); }

    test::GatewayAccountRig rig;
    test::TFakeGateway fake;
    TalvoRelaygateSoapPtr client;
    Replies replies{rig};
    SendQueue queue{rig, replies, [](const std::string&, const TSms&) { return true; }};
    std::string text, subject;
    int queued = 0;
};

// Built on first use and kept for the run: the seeded one takes minutes.
Road& TheRoad(int journalRows) {
    static std::map<int, std::unique_ptr<Road>> roads;
    auto& road = roads[journalRows];
    if (!road) road = std::make_unique<Road>(journalRows);
    return *road;
}

void BM_SendQueue(benchmark::State& state) {
    const int journalRows = state.range(0) ? kJournalRows : 0;
    Road& road = TheRoad(journalRows);
    double sendSeconds = 0, floorSeconds = 0;
    uint64_t transactions = 0;
    int64_t engineTransactions = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        if (!road.QueueDue(kSms)) {
            state.SkipWithError("the due rows could not be stored");
            return;
        }
        road.fake.ClearCalls();
        const int acceptedBefore = road.fake.AcceptedSends();
        const int64_t engineBefore = road.NextTransaction();
        const uint64_t txBefore = fb::StartedTransactionCount();
        const Clock::time_point start = Clock::now();
        road.queue.OperateQueue();
        const Clock::duration took = Clock::now() - start;
        transactions += fb::StartedTransactionCount() - txBefore;
        // The engine's own count; the reading of it is one transaction.
        engineTransactions += road.NextTransaction() - engineBefore - 1;
        sendSeconds += Seconds(took);
        sent += road.fake.AcceptedSends() - acceptedBefore;
        state.SetIterationTime(Seconds(took));
        if (road.Waiting() != 0) {
            state.SkipWithError("SMS were left in the queue");
            return;
        }

        // The floor: what one SMS cannot do without.
        const int64_t row = road.rig.db.Scalar("SELECT MAX(id) FROM HISTORY");
        const Clock::time_point floorStart = Clock::now();
        for (int i = 0; i < kSms; ++i) {
            benchmark::DoNotOptimize(road.client->WebservicesEnabled());
            road.rig.db.ExecSQL("UPDATE HISTORY SET sms_count = sms_count WHERE id = :id", {{"id", row}});
        }
        floorSeconds += Seconds(Clock::now() - floorStart);
        road.fake.ClearCalls();
    }
    if (sent != static_cast<int64_t>(kSms) * state.iterations()) state.SkipWithError("the gateway missed sends");
    const double smsPerSecond = sent / sendSeconds;
    const double floorPerSecond = static_cast<double>(kSms) * state.iterations() / floorSeconds;
    state.counters["journal_rows"] = journalRows;
    state.counters["sms_per_s"] = smsPerSecond;
    state.counters["tx_per_sms"] = static_cast<double>(transactions) / static_cast<double>(sent ? sent : 1);
    state.counters["engine_tx_per_sms"] =
        static_cast<double>(engineTransactions) / static_cast<double>(sent ? sent : 1);
    state.counters["floor_per_s"] = floorPerSecond;
    state.counters["of_floor"] = smsPerSecond / floorPerSecond;
    // The length of the delivery-report request's id list, beside all the rows
    // still waiting for a report.
    const std::string reportIds = road.rig.db.GetSmsIdsForDeliveryReportFromGateway();
    state.counters["report_ids"] = reportIds.empty() ? 0 : static_cast<double>(text::Split(reportIds, ",").size());
    state.counters["waiting_for_report"] =
        static_cast<double>(road.rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE delivered_id = 10"));
}
BENCHMARK(BM_SendQueue)->ArgName("seeded")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

}  // namespace
