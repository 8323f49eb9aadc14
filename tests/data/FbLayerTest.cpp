// The access layer over the engine: parameters, types, result sets, transactions.
#include <gtest/gtest.h>

#include "core/DateTime.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::test;

// RewriteNamedParams returns one name per question mark, in order of appearance and in upper case,
// because values are later bound by position. A name used twice is therefore listed twice, as V
// is. Quoted text, quoted identifiers and both comment styles stay untouched, and the doubled
// quote in 'it''s :no' must not end the literal early.
TEST(FbLayerText, NamedParametersBecomePositionalOutsideLiterals) {
    struct Case {
        const char* sql;
        const char* rewritten;
        std::vector<std::string> names;
    } cases[] = {
        {"select * from t where a = :a and b = :B_2", "select * from t where a = ? and b = ?", {"A", "B_2"}},
        {"select ':x', \":y\" from t where c=:c", "select ':x', \":y\" from t where c=?", {"C"}},
        {"select 'it''s :no' from t -- :comment\n where d = :d /* :e */",
         "select 'it''s :no' from t -- :comment\n where d = ? /* :e */", {"D"}},
        {"update t set x = :v where y = :v", "update t set x = ? where y = ?", {"V", "V"}},
        {"select cast('NOW' as timestamp) from rdb$database", "select cast('NOW' as timestamp) from rdb$database", {}},
        {"if (NEW.id is NULL) then NEW.id = GEN_ID(g, 1);", "if (NEW.id is NULL) then NEW.id = GEN_ID(g, 1);", {}},
    };
    for (const auto& cs : cases) {
        std::vector<std::string> names;
        // This call fills names, so the check of names has to follow it.
        EXPECT_EQ(cs.rewritten, fb::RewriteNamedParams(cs.sql, names)) << cs.sql;
        EXPECT_EQ(cs.names, names) << cs.sql;
    }
}

TEST(FbLayerText, LikeEscapingAndUtf8Cutting) {
    // The input is 49%1_2\3 once C++ has read the literal. Both wildcards get a backslash, and the
    // backslash itself is doubled because it is the escape character.
    EXPECT_EQ("49\\%1\\_2\\\\3", fb::EscapeLike("49%1_2\\3"));
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"aé", 2, "a"},          // é is two bytes: cut before it
        {"aé", 3, "aé"},
        {"€€", 4, "€"},          // € is three bytes
        {"x😀", 4, "x"},         // four-byte character
        {"", 0, ""},
    };
    // The limit counts bytes: "€€" has six, a limit of 4 falls inside the second sign, and so
    // three bytes remain.
    for (const auto& cs : cases) EXPECT_EQ(cs.out, fb::CutUtf8(cs.in, cs.max)) << cs.in << " " << cs.max;
    // A host before the colon, with or without a port, or a protocol prefix makes a location
    // remote. Plain paths, absolute or relative, are local.
    EXPECT_TRUE(fb::IsRemoteLocation("dbhost:/var/db/x.fdb"));
    EXPECT_TRUE(fb::IsRemoteLocation("dbhost/3051:/var/db/x.fdb"));
    EXPECT_TRUE(fb::IsRemoteLocation("inet://dbhost/x"));
    EXPECT_FALSE(fb::IsRemoteLocation("/opt/talvo/DB/SMSSERVER.FDB"));
    EXPECT_FALSE(fb::IsRemoteLocation("DB/x.fdb"));
}

namespace {

class FbLayer : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can rely on an open
    // connection and on table t.
    void SetUp() override {
        ASSERT_TRUE(c.ConnectToDB());
        c.ExecSQL("CREATE TABLE t (i integer, bi bigint, d double precision, n numeric(9,2), b boolean, "
                  "ts timestamp, dt date, vn varchar(10) character set none, vu varchar(10) character set utf8, "
                  "bl blob sub_type text character set none, bu blob sub_type text character set utf8)");
    }
    // The folder must be declared before the connection: c is built from its path, and destruction
    // in reverse order closes the connection first.
    TempAppDir app;
    TestConnection c{app.path()};
};

}  // namespace

TEST_F(FbLayer, EveryTypeAndNullRoundTrips) {
    TDateTime ts = datetime::EncodeDate(2023, 12, 31) + datetime::EncodeTime(23, 59, 59, 999);
    TDateTime day = datetime::EncodeDate(1999, 2, 28);
    // There is no column list, so the values must follow the column order of the CREATE TABLE in
    // SetUp.
    c.ExecSQL("INSERT INTO t VALUES (:i, :bi, :d, :n, :b, :ts, :dt, :vn, :vu, :bl, :bu)",
              {{"i", int64_t{-7}}, {"bi", int64_t{9000000000LL}}, {"d", 2.5}, {"n", 12.34}, {"b", true},
               {"ts", fb::Timestamp{ts}}, {"dt", fb::Date{day}}, {"vn", std::string("Grüße")},
               {"vu", std::string("Grüße✓")}, {"bl", std::string("blob é")}, {"bu", std::string("blob ✓")}});
    c.ExecSQL("INSERT INTO t (i) VALUES (?)", fb::Params().Add(fb::Null()));
    // Firebird sorts nulls first in ascending order; NULLS LAST puts the -7 row ahead of the row
    // of nulls.
    fb::Dataset ds = c.QuerySQL("SELECT * FROM t ORDER BY i NULLS LAST");
    ASSERT_EQ(2u, ds.RecordCount());
    EXPECT_EQ(-7, ds.FieldByName("i").AsInteger());
    EXPECT_EQ(9000000000LL, ds.FieldByName("BI").AsInt64());
    EXPECT_DOUBLE_EQ(2.5, ds.FieldByName("d").AsFloat());
    EXPECT_DOUBLE_EQ(12.34, ds.FieldByName("n").AsFloat());
    EXPECT_TRUE(ds.FieldByName("b").AsBoolean());
    EXPECT_EQ("31.12.2023 23:59:59.999", datetime::Format("dd.mm.yyyy hh:nn:ss.zzz", ds.FieldByName("ts").AsDateTime()));
    EXPECT_EQ(day, ds.FieldByName("dt").AsDateTime());
    EXPECT_EQ("Grüße", ds.FieldByName("vn").AsString());
    EXPECT_EQ("Grüße✓", ds.FieldByName("vu").AsString());
    EXPECT_EQ("blob é", ds.FieldByName("bl").AsString());
    EXPECT_EQ("blob ✓", ds.FieldByName("bu").AsString());
    ds.Next();
    for (const auto& col : ds.Columns()) EXPECT_TRUE(ds.FieldByName(col).IsNull()) << col;
    // Null reads as zero or empty text, so a caller who must tell null from a real zero has to ask
    // IsNull.
    EXPECT_EQ(0, ds.FieldByName("i").AsInteger());
    EXPECT_EQ("", ds.FieldByName("vn").AsString());
    EXPECT_EQ(0.0, ds.FieldByName("ts").AsDateTime());
    EXPECT_THROW(ds.FieldByName("nope"), fb::EDatabaseError);
}

TEST_F(FbLayer, LargeBlobAndCharacterSetLimits) {
    std::string big;
    // 25,600 repeats of five bytes make 128,000 bytes. One blob segment holds at most 65,535, so
    // the value has to travel in several pieces.
    for (int i = 0; i < 100 * 1024 / 4; ++i) big += "ab€";  // multi-byte across segment borders
    c.ExecSQL("INSERT INTO t (i, bl, bu) VALUES (1, :a, :b)", {{"a", big}, {"b", big}});
    fb::Dataset ds = c.QuerySQL("SELECT bl, bu FROM t");
    EXPECT_EQ(big, ds.FieldByName("bl").AsString());
    EXPECT_EQ(big, ds.FieldByName("bu").AsString());
    // CHARACTER SET NONE counts bytes, UTF8 characters.
    EXPECT_NO_THROW(c.ExecSQL("INSERT INTO t (vu) VALUES (:v)", {{"v", std::string("éééééééééé")}}));
    // Ten two-byte letters are 20 bytes, too many for the ten bytes of vn, although vu takes them
    // as ten characters. Five such letters fill vn exactly.
    EXPECT_THROW(c.ExecSQL("INSERT INTO t (vn) VALUES (:v)", {{"v", std::string("éééééééééé")}}),
                 fb::EDatabaseError);
    EXPECT_NO_THROW(c.ExecSQL("INSERT INTO t (vn) VALUES (:v)", {{"v", std::string("ééééé")}}));
}

TEST_F(FbLayer, BooleanParametersAndLiterals) {
    c.ExecSQL("INSERT INTO t (i, b) VALUES (1, :b)", {{"b", false}});
    c.ExecSQL("INSERT INTO t (i, b) VALUES (2, TRUE)");
    EXPECT_EQ(1, c.Scalar("SELECT i FROM t WHERE b = :b", {{"b", false}}));
    EXPECT_EQ(2, c.Scalar("SELECT i FROM t WHERE b = TRUE"));
    EXPECT_EQ(1, c.ExecSQL("UPDATE t SET b = :b WHERE i = 1", {{"b", true}}));
    // Row 2 was stored as true and the update has just turned row 1 to true, which gives two.
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM t WHERE b"));
}

TEST_F(FbLayer, MissingParameterIsAnErrorNotACrash) {
    // The named form fails because no value is called i, the positional form because two question
    // marks get one value.
    EXPECT_THROW(c.ExecSQL("INSERT INTO t (i) VALUES (:i)", {{"other", int64_t{1}}}), fb::EDatabaseError);
    EXPECT_THROW(c.ExecSQL("INSERT INTO t (i, bi) VALUES (?, ?)", fb::Params().Add(int64_t{1})), fb::EDatabaseError);
}

TEST_F(FbLayer, NoWaitConflictFailsAtOnceAndWaitingOneTimesOut) {
    c.ExecSQL("INSERT INTO t (i) VALUES (1)");
    TestConnection other(app.path());
    ASSERT_TRUE(other.ConnectToDB());
    // This transaction stays open after the update and so keeps the row locked against the other
    // connection until the rollback below.
    auto holder = other.PrepareQuery();
    other.DB().Execute(*holder, "UPDATE t SET i = 2 WHERE i = 1");

    auto start = std::chrono::steady_clock::now();
    try {
        c.ExecSQL("UPDATE t SET i = 3 WHERE i = 1");
        FAIL() << "conflict expected";
    } catch (const fb::EDatabaseError& e) {
        // The immediate refusal here and the time-out below both count as lock conflicts, so
        // callers can handle them with one test.
        EXPECT_TRUE(fb::IsLockConflict(e)) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    start = std::chrono::steady_clock::now();
    try {
        c.ExecSQL("UPDATE t SET i = 4 WHERE i = 1", {}, fb::TxKind::ReadCommittedWait);
        FAIL() << "time-out expected";
    } catch (const fb::EDatabaseError& e) {
        EXPECT_TRUE(fb::IsLockConflict(e)) << e.what();
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(fb::kLockTimeoutSeconds - 1));
    // On a busy machine the engine may see the time-out only at its next deadlock
    // scan (10 s); a wait without one would last as long as the holder.
    EXPECT_LT(waited, std::chrono::seconds(fb::kLockTimeoutSeconds * 4));
    // The rollback frees the row and leaves i at 1, which is why the next update finds one row to
    // change.
    holder->Rollback();
    EXPECT_EQ(1, c.ExecSQL("UPDATE t SET i = 5 WHERE i = 1", {}, fb::TxKind::ReadCommittedWait));
}

TEST_F(FbLayer, ReleasedDataSetEndsItsTransaction) {
    c.ExecSQL("INSERT INTO t (i) VALUES (1)");
    auto ds = c.OpenSQL("SELECT i FROM t");
    ASSERT_NE(nullptr, ds->GetTransaction());
    EXPECT_TRUE(ds->GetTransaction()->Active());
    // Two transactions are seen: the one the open data set holds and the one that runs this count.
    // After Release only the latter is left.
    EXPECT_EQ(2, c.Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"));
    ds->Release();
    EXPECT_EQ(nullptr, ds->GetTransaction());
    EXPECT_EQ(1, c.Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"));
    EXPECT_EQ(1, ds->FieldByName("i").AsInteger());  // rows stay readable
}

TEST_F(FbLayer, StartedTransactionsAreCounted) {
    // Only differences are compared, because the statements in SetUp have already raised the
    // counter.
    uint64_t start = fb::StartedTransactionCount();
    { fb::Transaction tx(c.DB(), fb::TxKind::ReadOnly); }
    c.QuerySQL("SELECT 1 FROM RDB$DATABASE");
    c.ExecSQL("INSERT INTO t (i) VALUES (1)");
    // One each for the explicit transaction, the query and the insert.
    EXPECT_EQ(3u, fb::StartedTransactionCount() - start);
    // A transaction that cannot start is not counted.
    c.Disconnect();
    EXPECT_THROW(fb::Transaction(c.DB(), fb::TxKind::ReadOnly), fb::EDatabaseError);
    EXPECT_EQ(3u, fb::StartedTransactionCount() - start);
}
