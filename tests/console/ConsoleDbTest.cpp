// The console's database work on a real engine: one log-scanner tick over MESSAGES
// rows, and the journal views read a page at a time.
#include <gtest/gtest.h>

#include "console/core/LogScanner.h"
#include "core/ProgramLog.h"
#include "support/TempDir.h"
#include "tests/console/ConsoleDbFixture.h"

namespace talvo::console {
namespace {

// Runs the console's log scanner and journal reads against a real Firebird database: the seed
// connection writes rows, and the console's connection reads them. The scanner tests fill
// MESSAGES, call Tick, and check the indicators, the log lines and the rows left. The outage test
// stops and starts a server of its own and counts lines in the program log. The journal tests
// compare the keys with the ids from the data layer's own queries, then read rows by key.
class ScannerTest : public test::ConsoleDbFixture {
protected:
    Indicators ind;
    // The time formatter gives "t" for every row, so a test can compare whole lines such as "[t]:
    // first".
    LogViewBuffer log{[](TDateTime) { return std::string("t"); }};
    LogScanner scanner{ind, log};
};

TEST_F(ScannerTest, OneTickHandlesAndDeletesEveryRow) {
    // The counts in the labels come from these rows: two due SMS and one reply, while the messages
    // that trigger the update carry no number.
    Queued("anna@example.com", 2);
    seed.PutToResponseQueue("text", "anna@example.com", "subject", "sms@example.com", "sent", false,
                            datetime::IncDay(datetime::Now(), 1));
    // Starts from another state, so mpsNotAvailable at the end must come from the scanned rows.
    ind.SetMailProviderStatus(mpsConnecting, "GMail");
    // The number says whether a row is for the panel. Three rows have 1, but the empty text adds
    // no line, so two log lines are expected.
    const std::pair<const char*, int> rows[] = {
        {"Sms service: Available", 0},
        {"GMail: not available", 0},
        {"Error connection to GMail: (EImapError) login refused", 1},
        {"Queue updated", 0},
        {"", 1},
        {"Responses updated", 0},
        {"Mail from anna@example.com accepted", 1},
        {"Only in the program log", 0},
    };
    for (const auto& [text, panel] : rows) seed.SendMessageToAdminPanel(text, panel);
    ASSERT_TRUE(seed.FlushPanelMessages());

    const ScanResult r = scanner.Tick(db);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.rows, 8);
    // Counted over the second connection, which in Firebird sees only committed changes, so the
    // tick must have committed its deletes.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM MESSAGES"), 0);
    EXPECT_TRUE(ind.fIsSMSGatewayActive);
    EXPECT_EQ(ind.fMailProviderStatus, mpsNotAvailable);
    EXPECT_EQ(ind.mailLabel, "GMail: Not available");  // the panel error did not turn it green
    EXPECT_EQ(ind.queueLabel, "SMS in queue: 2");
    EXPECT_EQ(ind.repliesLabel, "Not sent replies: 1");
    // Panel rows are shown although no service was seen running.
    EXPECT_EQ(std::vector<std::string>(log.Lines().begin(), log.Lines().end()),
              (std::vector<std::string>{"[t]: Error connection to GMail: (EImapError) login refused",
                                        "[t]: Mail from anna@example.com accepted"}));
}

TEST_F(ScannerTest, RowsAreReadInTimeThenIdOrder) {
    seed.ExecSQL("INSERT INTO MESSAGES (id, date_time, text, show_in_panel) VALUES (GEN_ID(gen_messages_id, 1), "
                 "TIMESTAMP '2026-01-01 10:00:00', 'second', TRUE)");
    seed.ExecSQL("INSERT INTO MESSAGES (id, date_time, text, show_in_panel) VALUES (GEN_ID(gen_messages_id, 1), "
                 "TIMESTAMP '2026-01-01 10:00:00', 'third', TRUE)");
    // Inserted last, this row has the highest id but the earliest time. Sorting by id alone would
    // put it at the end; the two rows of 10:00 need the id to settle their order.
    seed.ExecSQL("INSERT INTO MESSAGES (id, date_time, text, show_in_panel) VALUES (GEN_ID(gen_messages_id, 1), "
                 "TIMESTAMP '2026-01-01 09:00:00', 'first', TRUE)");
    scanner.Tick(db);
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines()[0], "[t]: first");
    EXPECT_EQ(log.Lines()[1], "[t]: second");
    EXPECT_EQ(log.Lines()[2], "[t]: third");
}

TEST_F(ScannerTest, AFailedReadIsRetriedAtTheNextTick) {
    seed.SendMessageToAdminPanel("kept for later", 1);
    ASSERT_TRUE(seed.FlushPanelMessages());
    db.Disconnect();
    EXPECT_TRUE(scanner.Tick(db).failed);
    // The seed connection is still open and finds the row, so a failed tick loses no message.
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM MESSAGES"), 1);
    ASSERT_TRUE(db.ConnectToDB());
    EXPECT_FALSE(scanner.Tick(db).failed);
    // Exactly one line: the failed tick added nothing, and the retry showed the text once.
    EXPECT_EQ(log.Lines().size(), 1u);
}

// The console checks its connection at every scanner tick: while the server stays
// away the same failure is logged once, its end once, a new outage again.
TEST(ConsoleOutage, AConnectThatKeepsFailingIsLoggedOncePerChange) {
    if (!test::FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    test::ServedConnection served;
    ASSERT_TRUE(served.Open());
    test::TempDir logs;
    SetLogFileName(logs / "talvodesk.log");
    ConsoleConnection console(served.app.path());
    // Stands for the connection check of one scanner tick. An attached connection is kept; if
    // either test is false, a new connect is tried and its result counts.
    auto check = [&] { return (console.IsConnected() && console.StillAttached()) || console.ConnectToDB(); };
    auto count = [&](const std::string& what) {
        const std::string log = test::ReadAll(logs / "talvodesk.log");
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(check());
    served.server.Stop();
    for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(check());
    EXPECT_EQ(count("Unable to connect to DB"), 1u);
    ASSERT_TRUE(served.server.Start());
    EXPECT_TRUE(check());
    EXPECT_TRUE(check());
    // The count covers the whole log, so the connect at the start and the one after the restart
    // may write this line only once between them.
    EXPECT_EQ(count("Connect to DB established"), 1u);
    served.server.Stop();
    EXPECT_FALSE(check());
    EXPECT_FALSE(check());
    // The second outage raises the count from 1 to 2: the successful connect in between must end
    // the suppression of the repeated failure.
    EXPECT_EQ(count("Unable to connect to DB"), 2u) << test::ReadAll(logs / "talvodesk.log");
    // The log name outlives this test, so it is set again to keep later tests from writing into
    // this test's folder.
    SetLogFileName("");
}

// ---------------------------------------------------------------- journal views

class JournalViewTest : public test::ConsoleDbFixture {
protected:
    // Reads the dataset to its end and releases it, so callers must not use it afterwards. A null
    // dataset gives an empty list, which is why the tests also check the expected number of rows.
    std::vector<int> DataLayerIds(OpenDatasetPtr ds) {
        std::vector<int> ids;
        if (!ds) return ids;
        for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(ds->FieldByName("id").AsInteger());
        db.CloseAndReleaseDataset(ds);
        return ids;
    }
    // A failed read is recorded as a test failure and returned as an empty list. Tests that expect
    // a failure call JournalKeys directly.
    std::vector<int> Keys(const JournalFilter& f) {
        auto keys = db.JournalKeys(f);
        EXPECT_TRUE(keys.has_value());
        return keys ? std::vector<int>(keys->begin(), keys->end()) : std::vector<int>{};
    }
};

TEST_F(JournalViewTest, HistoryKeysAreTheDataLayersRowsInOrder) {
    // The rows run back from noon a second apart, so the last is at 11:18:21 and all 2500 stay
    // within today.
    SentToday("anna@example.com", 2500);
    SentToday("bob@example.com", 30);
    Rows("anna@example.com", 5, ", is_sent, date_time", ", 0, CURRENT_TIMESTAMP");  // not sent: not history
    // Yesterday and the day after the range stay out; the last day counts whole.
    Rows("anna@example.com", 1, ", is_sent, date_time", ", 1, CAST('TODAY' AS TIMESTAMP) - 0.0001");
    // 0.0001 day is 8.64 seconds, so this row lies just before midnight at the end of tomorrow,
    // the last day of the range. The next row is at that midnight and stays out.
    Rows("anna@example.com", 1, ", is_sent, date_time", ", 1, CAST('TODAY' AS TIMESTAMP) + 1.9999");
    Rows("anna@example.com", 1, ", is_sent, date_time", ", 1, CAST('TODAY' AS TIMESTAMP) + 2");
    JournalFilter f{JournalView::History, "anna@example.com", datetime::Date(), datetime::Date() + 1};
    const std::vector<int> expected = DataLayerIds(db.GetHistory(f.userEmail, f.from, f.to));
    // 2500 rows of today plus the late one of tomorrow. Without this check two empty lists would
    // compare equal.
    ASSERT_EQ(expected.size(), 2501u);
    EXPECT_EQ(Keys(f), expected);
}

TEST_F(JournalViewTest, RowsComeInTheOrderAskedWithTheirColumns) {
    SentToday("anna@example.com", 3);
    JournalFilter f{JournalView::History, "anna@example.com", datetime::Date(), datetime::Date()};
    std::vector<int32_t> keys = *db.JournalKeys(f);
    ASSERT_EQ(keys.size(), 3u);
    std::vector<int32_t> asked{keys[2], keys[0], 999999, keys[1]};  // an id that is gone is left out
    auto rows = db.JournalRows(asked);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, keys[2]);
    EXPECT_EQ((*rows)[1].id, keys[0]);
    EXPECT_EQ((*rows)[2].id, keys[1]);
    EXPECT_EQ((*rows)[0].sender_id, "SENDER");
    EXPECT_EQ((*rows)[0].user_id, "anna@example.com");
    EXPECT_FALSE((*rows)[0].delivery_status.empty());
    EXPECT_EQ((*rows)[0].delivered_id, 11);
    // One id above the limit gives no result at all, not a shortened list.
    EXPECT_FALSE(db.JournalRows(std::vector<int32_t>(ConsoleConnection::kMaxRowsPerRead + 1, 1)).has_value());
}

TEST_F(JournalViewTest, QueueAndScheduledMatchTheDataLayer) {
    Queued("anna@example.com", 7);
    Queued("bob@example.com", 5);
    Scheduled("anna@example.com", 4, 0);
    Scheduled("anna@example.com", 2, 1);
    Scheduled("bob@example.com", 3, 1);

    // The queue view takes no user: the 7 and 5 rows of both users make the 12 expected below.
    JournalFilter queue{JournalView::Queue, "", 0, 0};
    EXPECT_EQ(Keys(queue), DataLayerIds(db.GetSmsQueueForOperate()));
    EXPECT_EQ(Keys(queue).size(), 12u);

    // The scheduled rows are dated yesterday but due in two days. They are found with a range
    // ending now, so the period cannot be applied to send_date.
    JournalFilter scheduled{JournalView::Scheduled, "anna@example.com", 0, datetime::Now()};
    const std::vector<int> keys = Keys(scheduled);
    EXPECT_EQ(keys, DataLayerIds(db.GetScheduledSMsesByPeriod("anna@example.com", 0, datetime::Now())));
    // Anna's 4 rows of state 0 and 2 of state 1; Bob's 3 are left out.
    ASSERT_EQ(keys.size(), 6u);
    auto rows = db.JournalRows(std::vector<int32_t>(keys.begin(), keys.end()));
    ASSERT_TRUE(rows);
    int held = 0;
    for (const auto& r : *rows) held += r.scheduled_sms_state == 1;
    EXPECT_EQ(held, 2);
}

TEST_F(JournalViewTest, NoUserShowsNothingAndFailuresAreNotEmptyViews) {
    SentToday("anna@example.com", 3);
    JournalFilter f{JournalView::History, "", datetime::Date(), datetime::Date() + 1};
    // Keys also checks that the read succeeded, so a missing user is a valid empty view.
    EXPECT_TRUE(Keys(f).empty());
    db.Disconnect();
    f.userEmail = "anna@example.com";
    // Without a connection the result has no value, which lets a caller tell a failure from an
    // empty journal.
    EXPECT_FALSE(db.JournalKeys(f).has_value());
    EXPECT_FALSE(db.JournalRows({1, 2}).has_value());
}

}  // namespace
}  // namespace talvo::console
