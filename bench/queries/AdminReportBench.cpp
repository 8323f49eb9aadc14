// The admin report over the shared journal of one million rows, every user, for a
// period that covers all of them: the page the administrator is mailed, built while
// the journal is read. Goal: under 2 s.
//
// The floor, measured in the same iterations: the same rows fetched through the same
// read with nothing done with them (floor_s), and a buffer of the page's size written
// once into fresh memory (page_write_s): where a first write to memory is slow, the
// page's hundreds of megabytes cost seconds however they are made. of_floor is the
// report's time over the fetch's; of_floor_and_write over both together.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BenchJournal.h"
#include "core/DateTime.h"
#include "messages/AdminReport.h"
#include "server/AdminCommands.h"

namespace {

using namespace talvo;
using namespace talvo::bench;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The journal runs back one row a second from 2026-01-01.
const TDateTime kFirstDay = datetime::EncodeDate(2025, 1, 1);
const TDateTime kLastDay = datetime::EncodeDate(2026, 1, 1);

// Every row of the period fetched and its columns touched; how many there were.
int64_t FetchOnly(FBConnection& db) {
    int64_t rows = 0;
    db.forEachHistoryRow(kFirstDay, kLastDay, nullptr, [&](const fb::Dataset& row) {
        for (size_t c = 0; c < row.Columns().size(); ++c) benchmark::DoNotOptimize(&row.Current(c));
        ++rows;
    });
    return rows;
}

void BM_AdminReport(benchmark::State& state) {
    Journal& j = TheJournal();
    AdminCommands admin(j.rig, j.replies, j.rig.app.path() + "/");
    double reportSeconds = 0, floorSeconds = 0, writeSeconds = 0;
    int reported = 0;
    size_t pageBytes = 0;
    int64_t fetched = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const AdminReportText report = admin.AdminReportPage(kFirstDay, kLastDay, {});
        const Clock::duration took = Clock::now() - start;
        reportSeconds += Seconds(took);
        state.SetIterationTime(Seconds(took));
        reported = report.outgoing + report.incoming;
        pageBytes = report.page.size();

        const Clock::time_point floorStart = Clock::now();
        fetched = FetchOnly(j.rig.db);
        floorSeconds += Seconds(Clock::now() - floorStart);

        const Clock::time_point writeStart = Clock::now();
        {
            std::string page(pageBytes, 'x');
            benchmark::DoNotOptimize(page.data());
        }
        writeSeconds += Seconds(Clock::now() - writeStart);
    }
    if (reported != JournalRows() || fetched != JournalRows()) state.SkipWithError("the report misses journal rows");
    const double n = static_cast<double>(state.iterations());
    state.counters["journal_rows"] = JournalRows();
    state.counters["reported_rows"] = reported;
    state.counters["page_MB"] = static_cast<double>(pageBytes) / 1e6;
    state.counters["report_s"] = reportSeconds / n;
    state.counters["floor_s"] = floorSeconds / n;
    state.counters["page_write_s"] = writeSeconds / n;
    state.counters["of_floor"] = reportSeconds / floorSeconds;
    state.counters["of_floor_and_write"] = reportSeconds / (floorSeconds + writeSeconds);
}
BENCHMARK(BM_AdminReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The report made as records first and rendered after (what a template whose tables
// depend on the rows falls back to), for comparison.
void BM_AdminReportAsRecords(benchmark::State& state) {
    Journal& j = TheJournal();
    AdminCommands admin(j.rig, j.replies, j.rig.app.path() + "/");
    int reported = 0;
    for (auto _ : state) {
        const auto report = admin.CreateAdminReport(kFirstDay, kLastDay, {});
        benchmark::DoNotOptimize(report->ToHTMLVersion());
        reported = report->GetSmsCountTotal();
    }
    if (reported != JournalRows()) state.SkipWithError("the report misses journal rows");
    state.counters["journal_rows"] = JournalRows();
}
BENCHMARK(BM_AdminReportAsRecords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
