// A journal request by GUID, answered through the query step, on a journal of one
// million rows: half of them belong to the requesting user, the rest to 1,000
// others; every request (GUID) has two rows. Goal: under 10 ms per request.
//
// The journal is built once per run in a temporary installation (a few minutes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Crypto.h"
#include "messages/Requests.h"
#include "server/QueryRequests.h"
#include "server/RoadRig.h"

namespace {

using namespace talvo;

constexpr int kUsers = 1000;
constexpr int kChunk = 100000;
// TALVO_BENCH_JOURNAL_ROWS sets another size (a multiple of 4), for a quick look.
const int kRows = [] {
    const char* rows = std::getenv("TALVO_BENCH_JOURNAL_ROWS");
    return rows ? std::atoi(rows) : 1000000;
}();
const std::string kHeavy = "heavy@example.com";

class CountingReplies : public Replies {
public:
    using Replies::Replies;
    bool PutToResponseQueue(const std::string& text, const std::string&, const std::string&, const std::string&,
                            const std::string&, bool) override {
        if (!text.empty()) ++queued;
        return true;
    }
    int64_t queued = 0;
};

// The installation with its journal, made on first use and kept for the run.
struct Journal {
    Journal() {
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/LightBlue.html",
                                   rig.app.path() + "/Templates/LightBlue.html");
        rig.db.ExecSQL(
            "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN "
            "INSERT INTO USERS (email, name, limits_left) VALUES ('" + kHeavy + "', 'Heavy', -1); "
            "WHILE (i < " + std::to_string(kUsers) + ") DO BEGIN "
            "INSERT INTO USERS (email, name, limits_left) VALUES ('user' || :i || '@example.com', 'User', -1); "
            "i = i + 1; END END");
        // Pair k (rows 2k and 2k+1) is request "G-k"; even pairs are the heavy user's.
        const std::string text = TCryptoUtils::EncryptText("A journal text of ordinary length", rig.PassPhrase());
        for (int from = 0; from < kRows; from += kChunk) {
            rig.db.ExecSQL(
                "EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; DECLARE k INTEGER; "
                "DECLARE uid VARCHAR(150); BEGIN "
                "WHILE (i < " + std::to_string(std::min(from + kChunk, kRows)) + ") DO BEGIN "
                "k = i / 2; "
                "IF (MOD(k, 2) = 0) THEN uid = '" + kHeavy + "'; "
                "ELSE uid = 'user' || MOD(k, " + std::to_string(kUsers) + ") || '@example.com'; "
                "INSERT INTO HISTORY (id, date_time, user_id, receipient, recipient_name, text, client_sms_guid, "
                "client_sms_id, mail_count_in_sms, is_sent, delivered_id) VALUES (GEN_ID(gen_history_id, 1), "
                "DATEADD(-:i SECOND TO TIMESTAMP '2026-01-01 00:00:00'), :uid, '+4179' || LPAD(:i, 7, '0'), "
                "'Name', '" + text + "', 'G-' || :k, :k, 2, 1, 11); "
                "i = i + 1; END END");
        }
    }

    test::RoadRig rig;
    CountingReplies replies{rig};
    QueryRequests queries{rig, replies, [](const std::string&) { return true; }, rig.app.path()};
};

Journal& TheJournal() {
    static Journal journal;
    return journal;
}

void BM_JournalRequestByGuid(benchmark::State& state) {
    Journal& j = TheJournal();
    const int64_t before = j.replies.queued;
    int64_t n = 0;
    for (auto _ : state) {
        // Requests spread over the heavy user's whole journal.
        const int64_t pair = (n++ * 7919 % (kRows / 4)) * 2;
        TSmsJournalRequset request(0, "G-" + std::to_string(pair));
        j.queries.ProceedJournalRequest(kHeavy, request, false);
    }
    if (j.replies.queued - before != n) state.SkipWithError("a request got no journal");
    state.counters["journal_rows"] = kRows;
}
BENCHMARK(BM_JournalRequestByGuid)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor on the same database: one user lookup, a single read in its own
// transaction, as every data-layer call makes one.
void BM_OneReadTransaction(benchmark::State& state) {
    Journal& j = TheJournal();
    for (auto _ : state) benchmark::DoNotOptimize(j.rig.db.GetUserIdByEmail(kHeavy));
}
BENCHMARK(BM_OneReadTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
