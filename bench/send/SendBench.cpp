// The send queue's step handing queued SMS to the fake gateway on loopback: N due
// rows from a few users, sent, marked and answered by SendQueue::OperateQueue, on
// an empty journal and on one of a million rows and 10,000 users. Beside the rate it
// prints the transactions one SMS costs, counted by the process and by the engine's
// next-transaction number, and, in the same run on the same database, the physical
// floor: one bare round trip to the same gateway (WebservicesEnabled) plus one
// committed single-row UPDATE per SMS.
//
// It also prints the length of the delivery-report request's id list over the
// seeded journal, where one row in a hundred never got its report.
//
//   bench_send [--sms N] [--runs N] [--seed-rows N] [--seed-users N] [--only empty|seeded]
//
// Build with Release flags for figures worth comparing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeGateway.h"
#include "common/EmptyAndSeeded.h"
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

struct Options {
    int sms = 1000;
    int runs = 3;
    int seedRows = 1000000;
    int seedUsers = 10000;
    std::string only;  // "empty", "seeded" or both when empty
};

const std::vector<std::string> kSenders = {"anna@example.com", "carl@example.com", "dora@example.com",
                                           "emil@example.com"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One installation with its gateway, its queue and, when asked, a journal.
struct Road {
    Road(int journalRows, int users) {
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
            const Clock::time_point start = Clock::now();
            bench::SeedUsers(rig.db, "heavy@example.com", users);
            // One row in a hundred whose delivery report never came.
            bench::SeedJournal(rig.db, "heavy@example.com", users, journalRows,
                               TCryptoUtils::EncryptText("A journal text of ordinary length", rig.PassPhrase()), 100);
            seedSeconds = Seconds(Clock::now() - start);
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
    double seedSeconds = 0;
};

struct Figures {
    double smsPerSecond = 0;
    double transactionsPerSms = 0;
    double engineTransactionsPerSms = 0;  // by the engine's next-transaction number
    double floorPerSecond = 0;
    double seedSeconds = 0;
    int64_t reportIds = 0;         // the delivery-report request's id list
    int64_t waitingForReport = 0;  // every row still waiting for a report
    int errors = 0;
};

Figures RunOn(const Options& o, int journalRows) {
    Road road(journalRows, o.seedUsers);
    Figures f;
    f.seedSeconds = road.seedSeconds;
    double sendSeconds = 0, floorSeconds = 0;
    uint64_t transactions = 0;
    int64_t engineTransactions = 0, sent = 0;
    for (int run = 0; run < o.runs; ++run) {
        if (!road.QueueDue(o.sms)) throw std::runtime_error("the due rows could not be stored");
        road.fake.ClearCalls();
        const int acceptedBefore = road.fake.AcceptedSends();
        const int64_t engineBefore = road.NextTransaction();
        const uint64_t txBefore = fb::StartedTransactionCount();
        const Clock::time_point start = Clock::now();
        road.queue.OperateQueue();
        sendSeconds += Seconds(Clock::now() - start);
        transactions += fb::StartedTransactionCount() - txBefore;
        // The engine's own count; the reading of it is one transaction.
        engineTransactions += road.NextTransaction() - engineBefore - 1;
        sent += road.fake.AcceptedSends() - acceptedBefore;
        if (road.Waiting() != 0) throw std::runtime_error("SMS were left in the queue");
        road.rig.db.ExecSQL("DELETE FROM response_queue");

        // The floor: what one SMS cannot do without.
        const int64_t row = road.rig.db.Scalar("SELECT MAX(id) FROM HISTORY");
        const Clock::time_point floorStart = Clock::now();
        for (int i = 0; i < o.sms; ++i) {
            if (!road.client->WebservicesEnabled()) throw std::runtime_error("the gateway did not answer");
            road.rig.db.ExecSQL("UPDATE HISTORY SET sms_count = sms_count WHERE id = :id", {{"id", row}});
        }
        floorSeconds += Seconds(Clock::now() - floorStart);
        road.fake.ClearCalls();
    }
    if (sent != static_cast<int64_t>(o.sms) * o.runs)
        std::fprintf(stderr, "warning: the gateway took %lld of %d SMS\n", static_cast<long long>(sent),
                     o.sms * o.runs);
    const double perSms = static_cast<double>(sent ? sent : 1);
    f.smsPerSecond = sent / sendSeconds;
    f.transactionsPerSms = static_cast<double>(transactions) / perSms;
    f.engineTransactionsPerSms = static_cast<double>(engineTransactions) / perSms;
    f.floorPerSecond = static_cast<double>(o.sms) * o.runs / floorSeconds;
    const std::string reportIds = road.rig.db.GetSmsIdsForDeliveryReportFromGateway();
    f.reportIds = reportIds.empty() ? 0 : static_cast<int64_t>(text::Split(reportIds, ",").size());
    f.waitingForReport = road.rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE delivered_id = 10");
    f.errors = static_cast<int>(road.rig.db.errors.size());
    for (size_t i = 0; i < road.rig.db.errors.size() && i < 5; ++i)
        std::fprintf(stderr, "database error: %s\n", road.rig.db.errors[i].c_str());
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-8s %10.1f %10.3f %10.3f %12.1f %10.3f %10lld %10lld %8d\n", name, f.smsPerSecond,
                f.transactionsPerSms, f.engineTransactionsPerSms, f.floorPerSecond, f.smsPerSecond / f.floorPerSecond,
                static_cast<long long>(f.reportIds), static_cast<long long>(f.waitingForReport), f.errors);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    auto number = [](int& to) { return [&to](const std::string& v) { to = std::atoi(v.c_str()); }; };
    if (!bench::ReadOptions(argc, argv,
                            {{"--sms", number(o.sms)},
                             {"--runs", number(o.runs)},
                             {"--seed-rows", number(o.seedRows)},
                             {"--seed-users", number(o.seedUsers)},
                             {"--only", [&](const std::string& v) { o.only = v; }}}))
        return 2;
    if (o.sms < 1 || o.runs < 1) {
        std::fprintf(stderr, "--sms and --runs must be at least 1\n");
        return 2;
    }
    return bench::RunEmptyAndSeeded<Figures>(
        "bench_send", o.only, [&](bool seeded) { return RunOn(o, seeded ? o.seedRows : 0); },
        [&](const Figures* empty, const Figures* seeded) {
            std::printf("%d SMS per run, %d runs; seeded: %d journal rows, %d users (seeded in %.1f s)\n", o.sms,
                        o.runs, o.seedRows, o.seedUsers, seeded ? seeded->seedSeconds : 0.0);
            std::printf("%-8s %10s %10s %10s %12s %10s %10s %10s %8s\n", "database", "sms/s", "tx/sms", "engine tx",
                        "floor/s", "sms/floor", "report ids", "no report", "errors");
            if (empty) Print("empty", *empty);
            if (seeded) Print("seeded", *seeded);
            if (empty && seeded) std::printf("seeded/empty SMS rate: %.3f\n", seeded->smsPerSecond / empty->smsPerSecond);
        });
}
