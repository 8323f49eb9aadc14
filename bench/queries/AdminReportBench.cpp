// The admin report over the shared journal of one million rows, every user, for a
// period that covers all of them. Goal: under 2 s.
#include <benchmark/benchmark.h>

#include "BenchJournal.h"
#include "core/DateTime.h"
#include "messages/AdminReport.h"
#include "server/AdminCommands.h"

namespace {

using namespace talvo;
using namespace talvo::bench;

void BM_AdminReport(benchmark::State& state) {
    Journal& j = TheJournal();
    AdminCommands admin(j.rig, j.replies, j.rig.app.path() + "/");
    // The journal runs back one row a second from 2026-01-01.
    const TDateTime firstDay = datetime::EncodeDate(2025, 1, 1);
    const TDateTime lastDay = datetime::EncodeDate(2026, 1, 1);
    int reported = 0;
    for (auto _ : state) {
        const auto report = admin.CreateAdminReport(firstDay, lastDay, {});
        reported = report->GetSmsCountTotal();
    }
    if (reported != JournalRows()) state.SkipWithError("the report misses journal rows");
    state.counters["journal_rows"] = JournalRows();
    state.counters["reported_rows"] = reported;
}
BENCHMARK(BM_AdminReport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
