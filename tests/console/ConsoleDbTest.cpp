// The console's database work on a real engine: one log-scanner tick over MESSAGES
// rows, and the journal views read a page at a time.
#include <gtest/gtest.h>

#include "console/core/LogScanner.h"
#include "tests/console/ConsoleDbFixture.h"

namespace talvo::console {
namespace {

class ScannerTest : public test::ConsoleDbFixture {
protected:
    Indicators ind;
    LogViewBuffer log{[](TDateTime) { return std::string("t"); }};
    LogScanner scanner{ind, log};
};

TEST_F(ScannerTest, OneTickHandlesAndDeletesEveryRow) {
    Queued("anna@example.com", 2);
    seed.PutToResponseQueue("text", "anna@example.com", "subject", "sms@example.com", "sent", false,
                            datetime::IncDay(datetime::Now(), 1));
    ind.SetMailProviderStatus(mpsConnecting, "GMail");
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

    const ScanResult r = scanner.Tick(db);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.rows, 8);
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
    db.Disconnect();
    EXPECT_TRUE(scanner.Tick(db).failed);
    EXPECT_EQ(seed.Scalar("SELECT COUNT(*) FROM MESSAGES"), 1);
    ASSERT_TRUE(db.ConnectToDB());
    EXPECT_FALSE(scanner.Tick(db).failed);
    EXPECT_EQ(log.Lines().size(), 1u);
}

// ---------------------------------------------------------------- journal pages

class JournalPagesTest : public test::ConsoleDbFixture {
protected:
    std::vector<int> DataLayerIds(OpenDatasetPtr ds) {
        std::vector<int> ids;
        if (!ds) return ids;
        for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(ds->FieldByName("id").AsInteger());
        db.CloseAndReleaseDataset(ds);
        return ids;
    }
    std::vector<int> PagedIds(const JournalFilter& f, int pageSize) {
        std::vector<int> ids;
        for (int64_t offset = 0;; offset += pageSize) {
            auto page = db.JournalPage(f, offset, pageSize);
            EXPECT_TRUE(page.has_value());
            if (!page || page->empty()) break;
            for (const auto& r : *page) ids.push_back(r.id);
        }
        return ids;
    }
};

TEST_F(JournalPagesTest, HistoryPagesHoldTheDataLayersRowsInOrder) {
    SentToday("anna@example.com", 450);
    SentToday("bob@example.com", 30);
    Rows("anna@example.com", 5, ", is_sent, date_time", ", 0, CURRENT_TIMESTAMP");  // not sent: not history
    JournalFilter f{JournalView::History, "anna@example.com", datetime::Date(), datetime::Date() + 1};
    EXPECT_EQ(db.JournalCount(f), 450);
    const std::vector<int> expected = DataLayerIds(db.GetHistory(f.userEmail, f.from, f.to));
    ASSERT_EQ(expected.size(), 450u);
    EXPECT_EQ(PagedIds(f, 100), expected);

    auto page = db.JournalPage(f, 449, 100);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().sender_id, "SENDER");
    EXPECT_EQ(page->front().user_id, "anna@example.com");
    EXPECT_FALSE(page->front().delivery_status.empty());
    EXPECT_EQ(page->front().delivered_id, 11);
}

TEST_F(JournalPagesTest, QueueAndScheduledMatchTheDataLayer) {
    Queued("anna@example.com", 7);
    Queued("bob@example.com", 5);
    Scheduled("anna@example.com", 4, 0);
    Scheduled("anna@example.com", 2, 1);
    Scheduled("bob@example.com", 3, 1);

    JournalFilter queue{JournalView::Queue, "", 0, 0};
    EXPECT_EQ(db.JournalCount(queue), 12);
    EXPECT_EQ(PagedIds(queue, 5), DataLayerIds(db.GetSmsQueueForOperate()));

    JournalFilter scheduled{JournalView::Scheduled, "anna@example.com", 0, datetime::Now()};
    EXPECT_EQ(db.JournalCount(scheduled), 6);
    EXPECT_EQ(PagedIds(scheduled, 4), DataLayerIds(db.GetScheduledSMsesByPeriod("anna@example.com", 0, datetime::Now())));
    auto rows = db.JournalPage(scheduled, 0, 10);
    ASSERT_TRUE(rows);
    int held = 0;
    for (const auto& r : *rows) held += r.scheduled_sms_state == 1;
    EXPECT_EQ(held, 2);
}

TEST_F(JournalPagesTest, NoUserShowsNothingAndFailuresAreNotEmptyViews) {
    SentToday("anna@example.com", 3);
    JournalFilter f{JournalView::History, "", datetime::Date(), datetime::Date() + 1};
    EXPECT_EQ(db.JournalCount(f), 0);
    EXPECT_TRUE(db.JournalPage(f, 0, 10)->empty());
    db.Disconnect();
    f.userEmail = "anna@example.com";
    EXPECT_FALSE(db.JournalCount(f).has_value());
    EXPECT_FALSE(db.JournalPage(f, 0, 10).has_value());
}

}  // namespace
}  // namespace talvo::console
