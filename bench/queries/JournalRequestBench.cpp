// A journal request by GUID, answered through the query step, on the shared
// journal of one million rows, asked by its heavy user. Goal: under 10 ms per
// request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchJournal.h"
#include "messages/Requests.h"

namespace {

using namespace talvo;
using namespace talvo::bench;

void BM_JournalRequestByGuid(benchmark::State& state) {
    Journal& j = TheJournal();
    const int64_t before = j.replies.queued;
    int64_t n = 0;
    for (auto _ : state) {
        // Requests spread over the heavy user's whole journal.
        const int64_t pair = (n++ * 7919 % (JournalRows() / 4)) * 2;
        TSmsJournalRequset request(0, "G-" + std::to_string(pair));
        j.queries.ProceedJournalRequest(kHeavy, request, false);
    }
    if (j.replies.queued - before != n) state.SkipWithError("a request got no journal");
    state.counters["journal_rows"] = JournalRows();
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
