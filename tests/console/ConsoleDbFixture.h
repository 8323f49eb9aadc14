#pragma once
// A temporary installation with a connected database for the console's tests: a
// registry of its own, the console's connection, a second one for seeding, three
// users and journal helpers.
#include <gtest/gtest.h>

#include <string>

#include "console/core/ConsoleConnection.h"
#include "support/FirebirdTestDb.h"
#include "tests/data/TestConnection.h"

namespace talvo::test {

class ConsoleDbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ConnectToDB());
        ASSERT_TRUE(seed.ConnectToDB());
        ASSERT_TRUE(db.AddUser("anna@example.com", "Anna", 3, 30, "ANNA", "", "", "", "", 0));
        ASSERT_TRUE(db.AddUser("bob@example.com", "Bob", -1, 30, "BOB", "", "", "", "", 0));
        ASSERT_TRUE(db.AddUser("carl@example.com", "", 50, 30, "", "", "", "", "", 0));
    }

    // `count` journal rows of a user in one statement; `columns` and `values` add
    // further columns (values may use :i, the row's number from 0).
    void Rows(const std::string& user, int count, const std::string& columns, const std::string& values) {
        seed.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(count) +
                     ") DO BEGIN INSERT INTO HISTORY (id, user_id, receipient" + columns +
                     ") VALUES (GEN_ID(gen_history_id, 1), '" + user + "', '+4179' || LPAD(:i, 7, '0')" + values +
                     "); i = i + 1; END END");
    }
    // Sent rows of a user today, a second apart.
    void SentToday(const std::string& user, int count, int deliveredId = 11) {
        Rows(user, count, ", is_sent, date_time, delivered_id, sender_id, sms_count",
             ", 1, DATEADD(-:i SECOND TO CAST('TODAY' AS TIMESTAMP) + 0.5), " + std::to_string(deliveredId) +
                 ", 'SENDER', 1");
    }
    // Due rows of the send queue.
    void Queued(const std::string& user, int count) {
        Rows(user, count, ", is_sent, date_time, send_date, scheduled_sms_state, remove_in",
             ", 0, CURRENT_TIMESTAMP, DATEADD(-1 HOUR TO CURRENT_TIMESTAMP), 0, DATEADD(1 DAY TO CURRENT_TIMESTAMP)");
    }
    // Scheduled rows: sent later, or held.
    void Scheduled(const std::string& user, int count, int state) {
        Rows(user, count, ", is_sent, date_time, send_date, scheduled_sms_state",
             ", 0, DATEADD(-1 DAY TO CURRENT_TIMESTAMP), DATEADD(2 DAY TO CURRENT_TIMESTAMP), " +
                 std::to_string(state));
    }

    TempAppDir app;
    // The console writes its first close into the registry: never the machine's.
    ScopedEnv registry{"TALVOSMS_REGISTRY", (app / "registry.ini").c_str()};
    console::ConsoleConnection db{app.path()};
    TestConnection seed{app.path()};
};

}  // namespace talvo::test
