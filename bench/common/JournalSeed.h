#pragma once
// A large journal made fast for the benchmarks: EXECUTE BLOCK in chunks, so a
// million rows take minutes, not hours.
#include <algorithm>
#include <string>

#include "data/TestConnection.h"

namespace talvo::bench {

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
// `text` is stored as it is (enciphered by the caller).
inline void SeedJournal(test::TestConnection& db, const std::string& heavy, int users, int rows, const std::string& text) {
    constexpr int kChunk = 100000;
    for (int from = 0; from < rows; from += kChunk) {
        db.ExecSQL(
            "EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; DECLARE k INTEGER; "
            "DECLARE uid VARCHAR(150); BEGIN "
            "WHILE (i < " + std::to_string(std::min(from + kChunk, rows)) + ") DO BEGIN "
            "k = i / 2; "
            "IF (MOD(k, 2) = 0) THEN uid = '" + heavy + "'; "
            "ELSE uid = 'user' || MOD(k, " + std::to_string(users) + ") || '@example.com'; "
            "INSERT INTO HISTORY (id, date_time, user_id, receipient, recipient_name, text, client_sms_guid, "
            "client_sms_id, mail_count_in_sms, is_sent, delivered_id) VALUES (GEN_ID(gen_history_id, 1), "
            "DATEADD(-:i SECOND TO TIMESTAMP '2026-01-01 00:00:00'), :uid, '+4179' || LPAD(:i, 7, '0'), "
            "'Name', '" + text + "', 'G-' || :k, :k, 2, 1, 11); "
            "i = i + 1; END END");
    }
}

}  // namespace talvo::bench
