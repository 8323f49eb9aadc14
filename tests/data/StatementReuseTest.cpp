// Statements kept for reuse on one attachment: prepared once, one run at a time,
// freed before DDL and with the attachment, harmless to another program's DDL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Text.h"
#include "support/FirebirdServer.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

namespace {

class FbStatements : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ConnectToDB());
        c.ExecSQL("CREATE TABLE t (id integer not null primary key, i integer, v varchar(10) character set none)");
    }
    // Prepares since the last call.
    uint64_t Prepared() {
        uint64_t now = fb::PreparedStatementCount(), n = now - mark_;
        mark_ = now;
        return n;
    }
    TempAppDir app;
    TestConnection c{app.path()};
    uint64_t mark_ = fb::PreparedStatementCount();
};

}  // namespace

TEST_F(FbStatements, TheSameTextRunManyTimesIsPreparedOnce) {
    const std::string insert = "INSERT INTO t (id, i, v) VALUES (:id, :i, :v)";
    const std::string select = "SELECT COUNT(*), SUM(i) FROM t WHERE i >= ?";
    const std::string update = "UPDATE t SET v = :v WHERE id = :id";
    const std::string remove = "DELETE FROM t WHERE id = :id";
    const std::string block = "EXECUTE BLOCK (x INTEGER = ?) RETURNS (y INTEGER) AS BEGIN y = x * 2; SUSPEND; END";
    Prepared();
    for (int k = 1; k <= 20; ++k) {
        EXPECT_EQ(1, c.ExecSQL(insert, {{"id", int64_t{k}}, {"i", int64_t{k}}, {"v", text::IntToStr(k)}}));
        fb::Dataset ds = c.QuerySQL(select, fb::Params().Add(int64_t{1}));
        EXPECT_EQ(k, ds.FieldByIndex(0).AsInteger());
        EXPECT_EQ(k * (k + 1) / 2, ds.FieldByIndex(1).AsInteger());
        EXPECT_EQ(1, c.ExecSQL(update, {{"v", "u" + text::IntToStr(k)}, {"id", int64_t{k}}}));
        EXPECT_EQ(2 * k, c.Scalar(block, fb::Params().Add(int64_t{k})));
        // Run once each time, and no reason to drop the kept ones.
        c.ExecSQL("SAVEPOINT one_reply");
    }
    for (int k = 1; k <= 20; ++k) EXPECT_EQ(1, c.ExecSQL(remove, {{"id", int64_t{k}}}));
    EXPECT_EQ(0, c.Scalar("SELECT COUNT(*) FROM t"));
    EXPECT_EQ(6u + 20u, Prepared()) << "each text once, the savepoint at each run";

    // A kept statement that fails is tried once more freshly prepared; that one fails
    // too and is dropped, so the next run prepares anew, and works.
    c.ExecSQL(insert, {{"id", int64_t{1}}, {"i", int64_t{1}}, {"v", std::string("a")}});
    EXPECT_THROW(c.ExecSQL(insert, {{"id", int64_t{1}}, {"i", int64_t{2}}, {"v", std::string("b")}}),
                 fb::EDatabaseError);
    EXPECT_EQ(1, c.ExecSQL(insert, {{"id", int64_t{2}}, {"i", int64_t{2}}, {"v", std::string("b")}}));
    EXPECT_EQ(2u, Prepared());
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM t"));
}

TEST_F(FbStatements, BeyondTheBoundTheLeastRecentlyUsedIsPreparedAgain) {
    auto text = [](size_t k) { return text::Format("SELECT %zu FROM RDB$DATABASE", k); };
    for (size_t k = 0; k <= fb::Attachment::kKeptStatements; ++k) EXPECT_EQ(int64_t(k), c.Scalar(text(k)));
    Prepared();
    c.Scalar(text(fb::Attachment::kKeptStatements));
    c.Scalar(text(1));
    EXPECT_EQ(0u, Prepared()) << "the newest are kept";
    EXPECT_EQ(0, c.Scalar(text(0)));
    EXPECT_EQ(1u, Prepared()) << "the oldest was freed";
}

TEST_F(FbStatements, TwoThreadsRunningTheSameTextReadTheirOwnResults) {
    const std::string insert = "INSERT INTO t (id, i) VALUES (:id, :i)";
    const std::string count = "SELECT COUNT(*) FROM t WHERE i = :i";
    constexpr int kRuns = 150;
    std::atomic<int> wrong{0};
    auto worker = [&](int who) {
        for (int k = 1; k <= kRuns; ++k) {
            try {
                c.ExecSQL(insert, {{"id", int64_t{who * 1000 + k}}, {"i", int64_t{who}}});
                if (c.Scalar(count, {{"i", int64_t{who}}}) != k) ++wrong;
            } catch (const std::exception&) {
                ++wrong;
            }
        }
    };
    Prepared();
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(2 * kRuns, c.Scalar("SELECT COUNT(*) FROM t"));
    // At most one statement of a text per thread running it at the same time.
    EXPECT_LE(Prepared(), 5u);
}

TEST_F(FbStatements, AnOpenCursorAndAnotherRunOfTheSameTextReadApart) {
    for (int k = 1; k <= 5; ++k) c.ExecSQL("INSERT INTO t (id, i) VALUES (?, ?)", fb::Params().Add(int64_t{k}).Add(int64_t{k}));
    const std::string all = "SELECT i FROM t ORDER BY i";

    // Rows handed over one at a time while the same query runs whole at each row.
    auto tx = c.PrepareQuery(fb::TxKind::ReadOnly);
    fb::Dataset outer;
    std::vector<int> seen;
    c.DB().QueryEach(*tx, all, {}, outer, [&] {
        seen.push_back(outer.FieldByIndex(0).AsInteger());
        fb::Dataset inner = c.QuerySQL(all);
        EXPECT_EQ(5u, inner.RecordCount());
        inner.Last();
        EXPECT_EQ(5, inner.FieldByIndex(0).AsInteger());
    });
    tx->Commit();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));

    // Two data sets of the same text open at once, each with its own rows.
    auto first = c.OpenSQL(all);
    c.ExecSQL("DELETE FROM t WHERE i > 2");
    auto second = c.OpenSQL(all);
    EXPECT_EQ(5u, first->RecordCount());
    EXPECT_EQ(2u, second->RecordCount());
    first->Release();
    second->Release();
}

TEST_F(FbStatements, DdlAfterKeptStatementsRunsAndTheyArePreparedAnew) {
    c.ExecSQL("CREATE TABLE gone (x integer)");
    const std::string star = "SELECT * FROM t";
    const std::string insertGone = "INSERT INTO gone (x) VALUES (?)";
    for (int k = 0; k < 3; ++k) {
        c.QuerySQL(star);
        c.ExecSQL(insertGone, fb::Params().Add(int64_t{k}));
    }
    EXPECT_EQ(3u, c.QuerySQL(star).Columns().size());
    Prepared();
    // Statements kept on a table would make its drop fail as "in use".
    EXPECT_NO_THROW(c.ExecSQL("DROP TABLE gone"));
    EXPECT_NO_THROW(c.ExecSQL("ALTER TABLE t ADD extra integer"));
    EXPECT_NO_THROW(c.ExecSQL("CREATE INDEX t_i ON t (i)"));
    EXPECT_EQ(3u, Prepared()) << "DDL is prepared at each run";
    EXPECT_EQ(4u, c.QuerySQL(star).Columns().size()) << "the new column is seen";
    EXPECT_THROW(c.ExecSQL(insertGone, fb::Params().Add(int64_t{1})), fb::EDatabaseError);
    EXPECT_EQ(1u, Prepared()) << "the insert into the dropped table was not kept";
}

// Another program patches the schema at its connect while this one keeps statements
// on the tables it changes: adding columns, indexes, keys, triggers and procedures.
TEST_F(FbStatements, AnotherProgramsSchemaPatchIsNotHeldUp) {
    c.ExecSQL("CREATE TABLE p (id integer not null primary key)");
    c.ExecSQL("CREATE GENERATOR gen_t_id");
    const std::string insert = "INSERT INTO t (id, i, v) VALUES (:id, :i, :v)";
    const std::string select = "SELECT id, i, v FROM t WHERE i = :i";
    for (int k = 1; k <= 3; ++k) {
        c.ExecSQL(insert, {{"id", int64_t{k}}, {"i", int64_t{7}}, {"v", std::string("x")}});
        EXPECT_EQ(static_cast<size_t>(k), c.QuerySQL(select, {{"i", int64_t{7}}}).RecordCount());
        c.QuerySQL("SELECT COUNT(*) FROM p");
    }

    TestConnection other(app.path());
    ASSERT_TRUE(other.ConnectToDB());
    const char* patches[] = {
        "ALTER TABLE t ADD p_id integer",
        "CREATE INDEX t_i ON t (i)",
        "ALTER TABLE t ADD CONSTRAINT fk_t_p FOREIGN KEY (p_id) REFERENCES p (id) ON UPDATE CASCADE",
        "ALTER TABLE t ALTER COLUMN v TYPE varchar(20) CHARACTER SET NONE",
        ("CREATE TRIGGER t_bi FOR t ACTIVE BEFORE INSERT POSITION 0 AS BEGIN "
         "IF (NEW.id IS NULL) THEN NEW.id = GEN_ID(gen_t_id, 1) + 100; END"),
        "CREATE PROCEDURE t_count RETURNS (n integer) AS BEGIN SELECT COUNT(*) FROM t INTO :n; SUSPEND; END",
    };
    for (const char* ddl : patches) EXPECT_NO_THROW(other.ExecSQL(ddl)) << ddl;

    // The kept statements still run, and the new objects take part.
    c.ExecSQL(insert, {{"id", fb::Null()}, {"i", int64_t{7}}, {"v", std::string("twelve chars")}});
    fb::Dataset ds = c.QuerySQL(select, {{"i", int64_t{7}}});
    EXPECT_EQ(4u, ds.RecordCount());
    EXPECT_EQ(4, other.Scalar("SELECT n FROM t_count"));
    EXPECT_EQ(1, other.Scalar("SELECT COUNT(*) FROM t WHERE id > 100 AND v = 'twelve chars'"));
}

// The server goes away under kept statements: the failed run reports the loss, the
// reconnected attachment prepares anew, nothing crashes.
TEST(FbStatementsOutage, ALostAttachmentIsLeftAndTheNextOnePreparesAnew) {
    if (!FirebirdServer::Installed()) GTEST_SKIP() << "firebird3.0-server is not installed";
    ServedConnection served;
    ASSERT_TRUE(served.Open());
    FirebirdServer& server = served.server;
    TestConnection& c = *served.connection;
    c.ExecSQL("CREATE TABLE t (i integer)");
    const std::string insert = "INSERT INTO t (i) VALUES (?)";
    const std::string count = "SELECT COUNT(*) FROM t";
    for (int k = 0; k < 3; ++k) c.ExecSQL(insert, fb::Params().Add(int64_t{k}));
    EXPECT_EQ(3, c.Scalar(count));

    server.Stop();
    EXPECT_THROW(c.ExecSQL(insert, fb::Params().Add(int64_t{9})), fb::EDatabaseError);
    EXPECT_THROW(c.Scalar(count), fb::EDatabaseError);
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(c.StillAttached());
    ASSERT_TRUE(c.ConnectToDB());
    uint64_t before = fb::PreparedStatementCount();
    c.ExecSQL(insert, fb::Params().Add(int64_t{3}));
    EXPECT_EQ(4, c.Scalar(count));
    EXPECT_EQ(2u, fb::PreparedStatementCount() - before);
}
