#pragma once
// A connected database with a few users, and helpers to place journal rows relative
// to the engine's own clock.
#include <gtest/gtest.h>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Text.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

namespace talvo::test {

class DataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ConnectToDB());
        ASSERT_TRUE(c.AddUser("anna@example.com", "Anna", 10, 30, "ANNA", "anna", "", "", "", 0));
        ASSERT_TRUE(c.AddUser("Bob@Example.com", "Bob", -1, 30, "", "", "", "", "", 0));
        ASSERT_TRUE(c.AddUser("carl@example.com", "Carl", 5, 30, "", "", "", "", "", 0));
        c.errors.clear();
    }

    // Inserts a journal row; `extra` is "column = value" SQL for the rest, e.g.
    // "is_sent = 1, date_time = DATEADD(-1 DAY TO CURRENT_TIMESTAMP)".
    int Row(const std::string& user, const std::string& receipient, const std::string& extra = "") {
        int id = static_cast<int>(c.Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE"));
        c.ExecSQL("INSERT INTO HISTORY (id, user_id, receipient) VALUES (:id, :u, :r)",
                  {{"id", int64_t{id}}, {"u", user}, {"r", receipient}});
        if (!extra.empty()) c.ExecSQL("UPDATE HISTORY SET " + extra + " WHERE id = :id", {{"id", int64_t{id}}});
        return id;
    }
    std::vector<int> Ids(fb::Dataset* ds, const char* column = "id") {
        std::vector<int> out;
        if (!ds) return out;
        for (ds->First(); !ds->Eof(); ds->Next()) out.push_back(ds->FieldByName(column).AsInteger());
        return out;
    }
    std::string Pass() { return Installation(app.path()).PassPhrase(); }
    // Records this connection has read so far, by index or by scanning a table.
    int64_t RecordReads() {
        return c.Scalar("SELECT r.MON$RECORD_SEQ_READS + r.MON$RECORD_IDX_READS FROM MON$ATTACHMENTS a "
                        "JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = a.MON$STAT_ID "
                        "WHERE a.MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    }
    // The records one run of f reads, once its statements are known to the engine
    // (the first run also reads the catalogue) and without the reading of the figure.
    template <class F>
    int64_t RecordsReadBy(F&& f) {
        f();
        int64_t start = RecordReads();
        int64_t overhead = RecordReads() - start;
        int64_t before = RecordReads();
        f();
        return RecordReads() - before - overhead;
    }
    // The engine's local time now.
    TDateTime DbNow() {
        fb::Dataset ds = c.QuerySQL("SELECT CAST('NOW' AS TIMESTAMP) AS T FROM RDB$DATABASE");
        return ds.FieldByName("T").AsDateTime();
    }

    TempAppDir app;
    TestConnection c{app.path()};
};

}  // namespace talvo::test
