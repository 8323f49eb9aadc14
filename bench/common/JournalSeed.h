#pragma once
// A large journal made fast for the benchmarks: EXECUTE BLOCK in chunks of a
// hundred thousand rows, with the journal's own indexes switched off meanwhile, so a
// million rows take a minute or two, not most of an hour.
#include <algorithm>
#include <string>
#include <vector>

#include "core/Text.h"
#include "data/TestConnection.h"

namespace talvo::bench {

// Loads `rows` journal rows: `block(from, to)` gives the EXECUTE BLOCK that inserts
// rows from..to-1, run for each hundred thousand rows in a transaction of its own.
// HISTORY's own indexes (not those of its keys) are inactive meanwhile and rebuilt
// at the end in one sorted pass each: kept up row by row through the engine's small
// page cache, they make a large load crawl. Any connection with public QuerySQL and
// ExecSQL will do.
template <class Connection, class Block>
void LoadJournal(Connection& db, int rows, Block&& block) {
    fb::Dataset indexes = db.QuerySQL(
        "SELECT i.RDB$INDEX_NAME AS N FROM RDB$INDICES i WHERE i.RDB$RELATION_NAME = 'HISTORY' "
        "AND COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0 AND COALESCE(i.RDB$INDEX_INACTIVE, 0) = 0 AND NOT EXISTS "
        "(SELECT 1 FROM RDB$RELATION_CONSTRAINTS rc WHERE rc.RDB$INDEX_NAME = i.RDB$INDEX_NAME)");
    std::vector<std::string> names;
    for (indexes.First(); !indexes.Eof(); indexes.Next()) names.push_back(text::Trim(indexes.FieldByName("N").AsString()));
    for (const auto& n : names) db.ExecSQL("ALTER INDEX " + n + " INACTIVE");
    auto activate = [&] {
        for (const auto& n : names) db.ExecSQL("ALTER INDEX " + n + " ACTIVE");
    };
    constexpr int kChunk = 100000;
    try {
        for (int from = 0; from < rows; from += kChunk) db.ExecSQL(block(from, std::min(from + kChunk, rows)));
    } catch (...) {
        activate();
        throw;
    }
    activate();
}

// Adds `heavy` and `users` others (user<i>@example.com), all unlimited.
inline void SeedUsers(test::TestConnection& db, const std::string& heavy, int users) {
    db.ExecSQL(
        "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN "
        "INSERT INTO USERS (email, name, limits_left) VALUES ('" + heavy + "', 'Heavy', -1); "
        "WHILE (i < " + std::to_string(users) + ") DO BEGIN "
        "INSERT INTO USERS (email, name, limits_left) VALUES ('user' || :i || '@example.com', 'User', -1); "
        "i = i + 1; END END");
}

// `rows` sent journal rows, one a second back from 2026-01-01. Pair k (rows 2k and
// 2k+1) is request "G-k"; even pairs are the heavy user's, odd ones the others'.
// `text` is stored as it is (enciphered by the caller). Every `noReportEvery`-th row
// (by id; 0: none) still waits for its delivery report (status 10), the others have
// theirs (11).
inline void SeedJournal(test::TestConnection& db, const std::string& heavy, int users, int rows,
                        const std::string& text, int noReportEvery = 0) {
    const std::string status =
        noReportEvery > 0 ? "IIF(MOD(:id, " + std::to_string(noReportEvery) + ") = 0, 10, 11)" : "11";
    LoadJournal(db, rows, [&](int from, int to) {
        return "EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; DECLARE k INTEGER; "
               "DECLARE uid VARCHAR(150); DECLARE id INTEGER; BEGIN "
               "WHILE (i < " + std::to_string(to) + ") DO BEGIN "
               "k = i / 2; "
               "IF (MOD(k, 2) = 0) THEN uid = '" + heavy + "'; "
               "ELSE uid = 'user' || MOD(k, " + std::to_string(users) + ") || '@example.com'; "
               "id = GEN_ID(gen_history_id, 1); "
               "INSERT INTO HISTORY (id, date_time, user_id, receipient, recipient_name, text, client_sms_guid, "
               "client_sms_id, mail_count_in_sms, is_sent, delivered_id) VALUES (:id, "
               "DATEADD(-:i SECOND TO TIMESTAMP '2026-01-01 00:00:00'), :uid, '+4179' || LPAD(:i, 7, '0'), "
               "'Name', '" + text + "', 'G-' || :k, :k, 2, 1, " + status + "); "
               "i = i + 1; END END";
    });
}

}  // namespace talvo::bench
