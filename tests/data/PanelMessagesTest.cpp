// Lines for the console's log panel: held with the time they were said, written
// together in one transaction, kept (within a bound) while the database is gone,
// and written when the connection closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "core/DateTime.h"
#include "core/Text.h"
#include "support/FirebirdServer.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Checks how panel lines travel from SendMessageToAdminPanel, which holds them in the connection,
// into the MESSAGES table, where Rows reads them back in id order. A flush, a disconnect or the
// connection's destructor does the writing, and a second connection can take over lines that could
// not be written. The tests watch three things: the stored rows, the number of transactions
// started, and the errors the connection collected. A replaced clock gives each sending thread its
// own time, so a line's stored time shows which thread's clock stamped it.
struct Row {
    std::string text;
    bool showInPanel;
    TDateTime at;
};

std::vector<Row> Rows(TestConnection& c) {
    std::vector<Row> rows;
    fb::Dataset ds = c.QuerySQL("SELECT text, show_in_panel, date_time FROM MESSAGES ORDER BY id");
    for (ds.First(); !ds.Eof(); ds.Next())
        rows.push_back({ds.FieldByIndex(0).AsString(), ds.FieldByIndex(1).AsBoolean(), ds.FieldByIndex(2).AsDateTime()});
    return rows;
}

// The search is pinned to position 0, so an error that merely contains the prefix further on is
// not counted.
size_t ErrorsStartingWith(const TestConnection& c, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : c.errors) n += e.rfind(prefix, 0) == 0;
    return n;
}

// Each thread's clock stands at its own second after a fixed base.
thread_local int tlSecond = 0;
const auto kBase = std::chrono::system_clock::from_time_t(1767261600);  // 2026-01-01, a full hour

// Installs one clock for the process, but its function reads the calling thread's tlSecond, so
// threads see different times. The destructor hands back an empty function so that later tests do
// not run on this clock.
class ClockPerThread {
public:
    ClockPerThread() {
        datetime::SetClock([] { return kBase + std::chrono::seconds(tlSecond); });
    }
    ~ClockPerThread() { datetime::SetClock({}); }
    static TDateTime At(int second) { return datetime::FromTimePoint(kBase + std::chrono::seconds(second)); }
};

// A TDateTime counts days, so the difference is scaled by the 86400000 milliseconds of a day. Half
// a millisecond of slack absorbs the rounding of a fraction of a day.
bool SameMillisecond(TDateTime a, TDateTime b) { return std::abs(a - b) * 86400000.0 < 0.5; }

class PanelLines : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(c.ConnectToDB()); }

    // The folder is declared before the connection, so it is destroyed after it, and the
    // connection's last flush still finds its database.
    TempAppDir app;
    TestConnection c{app.path()};
};

TEST_F(PanelLines, LinesFromSeveralThreadsArriveInOrderWithTheirOwnTimesInOneTransaction) {
    constexpr int kThreads = 4, kLines = 25;
    ClockPerThread clock;
    // Taken after SetUp has connected, so the connection's own transactions do not enter the
    // difference.
    const uint64_t before = fb::StartedTransactionCount();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Set before the wait on go: thread 0 speaks at second 1 and thread 3 at second 4.
            tlSecond = t + 1;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) c.SendMessageToAdminPanel(text::Format("thread %d line %d", t, i), i % 2);
        });
    go = true;
    for (std::thread& th : threads) th.join();
    // A line stamped at the flush instead of when it was said would carry second 100 and fail the
    // time check.
    tlSecond = 100;  // the flush comes later than every line
    ASSERT_TRUE(c.FlushPanelMessages());
    EXPECT_EQ(fb::StartedTransactionCount() - before, 1u) << "one transaction for all lines";

    const std::vector<Row> rows = Rows(c);
    ASSERT_EQ(rows.size(), size_t{kThreads * kLines});
    std::vector<int> next(kThreads, 0);
    for (const Row& r : rows) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.text.c_str(), "thread %d line %d", &t, &i), 2) << r.text;
        // Threads may interleave, but each one's numbers must run 0, 1, 2 without a gap or repeat;
        // together with the total of 100 rows, no line is lost or doubled.
        EXPECT_EQ(i, next[t]++) << "each thread's lines in the order said";
        EXPECT_EQ(r.showInPanel, i % 2 == 1) << r.text;
        EXPECT_TRUE(SameMillisecond(r.at, ClockPerThread::At(t + 1)))
            << r.text << " at " << datetime::Format("yyyy-mm-dd hh:nn:ss.zzz", r.at);
    }
    EXPECT_TRUE(c.errors.empty());

    // Nothing held: a flush costs nothing.
    const uint64_t idle = fb::StartedTransactionCount();
    EXPECT_TRUE(c.FlushPanelMessages());
    EXPECT_EQ(fb::StartedTransactionCount(), idle);
}

TEST_F(PanelLines, TheConnectionWritesWhatItHoldsWhenItClosesOrIsReplaced) {
    c.SendMessageToAdminPanel("said before the stop", 1);
    c.Disconnect();
    {
        TestConnection reader(app.path());
        ASSERT_TRUE(reader.ConnectToDB());
        ASSERT_EQ(Rows(reader).size(), 1u);
        EXPECT_EQ(Rows(reader)[0].text, "said before the stop");
    }
    {
        // No flush and no Disconnect here: the destructor at the end of the block has to write the
        // line.
        TestConnection closing(app.path());
        ASSERT_TRUE(closing.ConnectToDB());
        closing.SendMessageToAdminPanel("said before the end", 0);
    }
    // A line said while unconnected waits for the connection that replaces this one.
    c.SendMessageToAdminPanel("said while unconnected", 1);
    // The flush reports false without a connection, yet keeps the line and, as the check at the
    // end shows, logs no error.
    EXPECT_FALSE(c.FlushPanelMessages());
    TestConnection next(app.path());
    next.TakeOverPanelMessages(c);
    ASSERT_TRUE(next.ConnectToDB());
    ASSERT_TRUE(next.FlushPanelMessages());
    std::vector<std::string> texts;
    for (const Row& r : Rows(next)) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"said before the stop", "said before the end", "said while unconnected"}));
    EXPECT_TRUE(c.errors.empty());
    EXPECT_TRUE(next.errors.empty());
}

// The database server stopped while the connection is open: every flush fails
// until it is back; the newest lines are kept and the loss is told once.
TEST(PanelLinesOutage, KeepsTheNewestLinesAndTellsTheDroppedCountOnce) {
    if (!FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    ServedConnection served;
    ASSERT_TRUE(served.Open());
    FirebirdServer& server = served.server;
    TestConnection& c = *served.connection;

    const size_t kBound = PanelMessages::kMaxHeldWhileFailing;
    const std::string kCannot = "Cannot add message to log: ";
    server.Stop();
    for (size_t i = 0; i < 10; ++i) c.SendMessageToAdminPanel(text::Format("line %zu", i), 1);
    EXPECT_FALSE(c.FlushPanelMessages());
    EXPECT_EQ(ErrorsStartingWith(c, kCannot), 1u) << "one line, not one per panel line";
    // Together with the first ten this makes kBound + 40 lines, so the oldest 40, numbers 0 to 39,
    // must go.
    for (size_t i = 10; i < kBound + 40; ++i) c.SendMessageToAdminPanel(text::Format("line %zu", i), 1);
    EXPECT_FALSE(c.FlushPanelMessages());
    ASSERT_TRUE(server.Start());
    c.Disconnect();  // its flush fails on the lost attachment and keeps the lines
    EXPECT_EQ(ErrorsStartingWith(c, kCannot), 1u) << "told once per outage";
    ASSERT_TRUE(c.ConnectToDB());
    // Drops what the outage logged, so that the last check sees new errors only.
    c.errors.clear();
    ASSERT_TRUE(c.FlushPanelMessages());

    const std::vector<Row> rows = Rows(c);
    // The kept lines plus one that tells the dropped count.
    ASSERT_EQ(rows.size(), kBound + 1);
    EXPECT_EQ(rows[0].text, PanelMessages::DroppedLine(40));
    EXPECT_EQ(rows[0].text, "40 messages for the log were dropped while the database was not available");
    EXPECT_TRUE(rows[0].showInPanel);
    EXPECT_LE(rows[0].at, rows[1].at) << "told where the dropped lines were";
    EXPECT_EQ(rows[1].text, "line 40");
    EXPECT_EQ(rows.back().text, text::Format("line %zu", kBound + 39));

    c.SendMessageToAdminPanel("after the outage", 1);
    ASSERT_TRUE(c.FlushPanelMessages());
    const std::vector<Row> after = Rows(c);
    ASSERT_EQ(after.size(), kBound + 2) << "the count is told once";
    EXPECT_EQ(after.back().text, "after the outage");
    EXPECT_TRUE(c.errors.empty());
}

}  // namespace
