// The console's history view opened on a user with 100,000 journal rows (of 200,000):
// the keys of the view and the first page the grid shows. Goal: under one second. Beside
// it, the reads it is made of, and the whole-table read a grid without pages would make.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/JournalSeed.h"
#include "console/core/ConsoleConnection.h"
#include "console/ui/Models.h"
#include "support/FirebirdTestDb.h"

namespace {

using namespace talvo;
using namespace talvo::console;

const std::string kHeavy = "heavy@example.com";
constexpr int kRows = 200000;  // every second pair is the heavy user's: 100,000 rows

struct Journal {
    Journal() {
        bench::SeedUsers(seed, kHeavy, 100);
        bench::SeedJournal(seed, kHeavy, 100, kRows, "text");
        filter.view = JournalView::History;
        filter.userEmail = kHeavy;
        filter.from = datetime::EncodeDate(2025, 12, 29);
        filter.to = datetime::EncodeDate(2026, 1, 1);
    }
    test::TempAppDir app;
    test::TestConnection seed{app.path()};
    ConsoleConnection db{app.path()};
    JournalFilter filter;
    bool ready = seed.ConnectToDB() && db.ConnectToDB();
};

Journal& TheJournal() {
    static Journal j;
    return j;
}

void BM_HistoryViewOpen(benchmark::State& state) {
    Journal& j = TheJournal();
    JournalModel model;
    for (auto _ : state) {
        model.Load(&j.db, j.filter);
        // The rows a grid of 30 lines asks for.
        for (int r = 0; r < 30; ++r) benchmark::DoNotOptimize(model.data(model.index(r, jcTo), Qt::DisplayRole));
    }
    if (model.rowCount() != kRows / 2) state.SkipWithError("unexpected row count");
    state.counters["rows"] = model.rowCount();
}
BENCHMARK(BM_HistoryViewOpen)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The two reads of an opening: the keys, and the rows of the first page.
void BM_HistoryKeys(benchmark::State& state) {
    Journal& j = TheJournal();
    for (auto _ : state) benchmark::DoNotOptimize(j.db.JournalKeys(j.filter));
}
BENCHMARK(BM_HistoryKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A page by its keys, the first or (scrolled to the end) the last: the same cost.
void BM_HistoryPageRows(benchmark::State& state) {
    Journal& j = TheJournal();
    const std::vector<int32_t> keys = *j.db.JournalKeys(j.filter);
    const auto first = state.range(0) == 0 ? keys.begin() : keys.end() - JournalModel::kPageSize;
    const std::vector<int32_t> page(first, first + JournalModel::kPageSize);
    for (auto _ : state) benchmark::DoNotOptimize(j.db.JournalRows(page));
}
BENCHMARK(BM_HistoryPageRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the grid would read without pages: every row of the user's view.
void BM_HistoryWholeRead(benchmark::State& state) {
    Journal& j = TheJournal();
    for (auto _ : state) {
        OpenDatasetPtr ds = j.db.GetHistory(kHeavy, j.filter.from, j.filter.to);
        benchmark::DoNotOptimize(ds ? ds->RecordCount() : 0);
        j.db.CloseAndReleaseDataset(ds);
    }
}
BENCHMARK(BM_HistoryWholeRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
