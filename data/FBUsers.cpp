// User and limit queries of FBConnection, and the console's user grid.
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Text.h"
#include "core/Utils.h"
#include "data/FBConnection.h"

namespace talvo {

using fb::Params;
using fb::TxKind;
using text::Format;

namespace {

// USERS.email has no character set: lower() there folds ASCII letters only, so the
// given address is folded the same way.
std::string Key(const std::string& email) { return text::AsciiLower(email); }

// Keeps NULL apart from 0. For the limits the difference matters: NULL is no value at all, while 0
// is a limit that is used up.
std::optional<int32_t> OptInt(const fb::Field& f) {
    if (f.IsNull()) return std::nullopt;
    return f.AsInteger();
}

// The way back for OptInt: no value is written as NULL, so a record that is loaded and saved
// unchanged does not turn an unset column into 0.
fb::Value OptValue(const std::optional<int32_t>& v) {
    if (!v) return fb::Null();
    return int64_t{*v};
}

}  // namespace

// ---------------------------------------------------------------- per-user lookups

std::string FBConnection::GetUserIdByEmail(const std::string& email) {
    try {
        // The id of a user is the e-mail as USERS spells it, and that is what HISTORY.user_id is
        // compared with. The lookup ignores ASCII case, so an address typed in another case still
        // leads to the stored spelling.
        fb::Dataset ds = QuerySQL("select email from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(email)}}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByName("email").AsString();
    } catch (const std::exception& e) {
        LogError("Cannot get user Id for such email " + email + " : " + e.what());
        // An empty string stands for an unknown user and for a failed query alike. Callers that
        // bind the result go on with the empty id.
        return "";
    }
}

// Returns the SMS left, where -1 means unlimited. -2 stands for three cases that are not told
// apart here: no such user, no value in the column, or a failed query. Code that must tell a
// failure from the rest should use limitsLeft.
int64_t FBConnection::GetLimmits(const std::string& forUserEmail) {
    try {
        fb::Dataset ds = QuerySQL("select limits_left from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(forUserEmail)}}, TxKind::ReadOnly);
        if (ds.IsEmpty() || ds.FieldByName("limits_left").IsNull()) return -2;
        return ds.FieldByName("limits_left").AsInt64();
    } catch (const std::exception& e) {
        LogError("Cannot get limits for user " + forUserEmail + ". " + e.what());
        return -2;
    }
}

// Folds a failure into -2. The user argument still helps to tell the cases apart: its email is
// filled only when a row was found and read.
int64_t FBConnection::GetLimmits(const std::string& forUserEmail, UserId& user) {
    return limitsLeft(forUserEmail, user).value_or(-2);
}

// Reads the limit and the stored spelling of the address in one query. No value means failure, -2
// an unknown user or a NULL limit. With -2, user.email decides: it is empty for an unknown user
// and filled for a known one without a limit.
std::optional<int64_t> FBConnection::limitsLeft(const std::string& forUserEmail, UserId& user) {
    // Cleared before the query, so that a UserId used for an earlier lookup does not keep the old
    // e-mail when this one finds nobody.
    user.email.clear();
    user.address = forUserEmail;
    try {
        fb::Dataset ds = QuerySQL("select email, limits_left from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(forUserEmail)}}, TxKind::ReadOnly);
        if (ds.IsEmpty()) return -2;
        user.email = ds.FieldByName("email").AsString();
        if (ds.FieldByName("limits_left").IsNull()) return -2;
        return ds.FieldByName("limits_left").AsInt64();
    } catch (const std::exception& e) {
        // The e-mail may already be set when reading the limit throws. It is cleared again so that
        // a failure does not look like a found user.
        user.email.clear();
        LogError("Cannot get limits for user " + forUserEmail + ". " + e.what());
        return std::nullopt;
    }
}

TDateTime FBConnection::GetUntilDateLimits(const std::string& forUser) {
    try {
        fb::Dataset ds = QuerySQL("select period_begin, period from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(forUser)}}, TxKind::ReadOnly);
        if (ds.IsEmpty()) return 0;
        // A TDateTime counts in days, so the period is simply added: a period_begin of 1 March and
        // a period of 30 give 31 March, the day on which RestoreUsersLimitsForNextPeriod starts
        // the next period. The result 0 means an unknown user or a failure.
        return ds.FieldByName("period_begin").AsDateTime() + ds.FieldByName("period").AsInteger();
    } catch (const std::exception& e) {
        LogError(Format("Cannot GetUntilDateLimits for user \"%s\" : %s", forUser.c_str(), e.what()));
        return 0;
    }
}

// For callers to whom a failure and a missing sender id are the same. Use userSenderId where a
// database error must not pass for "none set".
std::string FBConnection::GetUserSenderId(const std::string& forUserEmail) {
    return userSenderId(forUserEmail).value_or("");
}

// No value is returned only when the query failed. An unknown user gives an empty string, so the
// two remain distinct for the caller.
std::optional<std::string> FBConnection::userSenderId(const std::string& forUserEmail) {
    try {
        fb::Dataset ds = QuerySQL("select sender_id from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(forUserEmail)}}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByName("sender_id").AsString();
    } catch (const std::exception& e) {
        LogError("Cannot get SenderID for user " + forUserEmail + " Exception: " + e.what());
        return std::nullopt;
    }
}

// An empty result covers an unknown user and a failed query, so the caller needs a template of its
// own to fall back on.
std::string FBConnection::GetUserDefaultDeliveryTemplate(const std::string& userEmail) {
    try {
        fb::Dataset ds = QuerySQL("select default_template from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(userEmail)}}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByName("default_template").AsString();
    } catch (const std::exception& e) {
        LogError("Cannot get default template for email " + userEmail + ". " + e.what());
        return "";
    }
}

// Follows the same rule as GetUserDefaultDeliveryTemplate, but reads the template for incoming
// SMS. A failure shows only in the log.
std::string FBConnection::GetUserDefaultIncomingTemplate(const std::string& userEmail) {
    try {
        fb::Dataset ds = QuerySQL("select default_incoming_template from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(userEmail)}}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByName("default_incoming_template").AsString();
    } catch (const std::exception& e) {
        LogError("Cannot get default incoming template for email " + userEmail + ". " + e.what());
        return "";
    }
}

// Folds a failure into an empty string; modemAssociatedWithUser keeps it apart.
std::string FBConnection::GetModemAssociatedWithUser(const std::string& userEmail) {
    return modemAssociatedWithUser(userEmail).value_or("");
}

// No value means that the query failed, an empty string that the user is unknown or has nothing in
// send_with. Sending through another modem because of a mere database error can be avoided only by
// testing for the first case.
std::optional<std::string> FBConnection::modemAssociatedWithUser(const std::string& userEmail) {
    try {
        fb::Dataset ds = QuerySQL("select send_with from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(userEmail)}}, TxKind::ReadOnly);
        return ds.IsEmpty() ? std::string() : ds.FieldByName("send_with").AsString();
    } catch (const std::exception& e) {
        LogError("Cannot get send_with for email " + userEmail + ". " + e.what());
        return std::nullopt;
    }
}

// Returns 0 on failure, the same number as for an unknown user. A caller that must not go on after
// an error needs limitPerNumberPerDay.
int32_t FBConnection::GetUserSmsLimitPerNumberPerDay(const std::string& email) {
    return limitPerNumberPerDay(email).value_or(0);
}

// The outer optional speaks of the query, not of the column: it is empty on failure, while an
// unknown user gives 0.
std::optional<int32_t> FBConnection::limitPerNumberPerDay(const std::string& email) {
    try {
        fb::Dataset ds = QuerySQL("select limit_send_to_one_number from USERS where lower(email) = :user_email;",
                                  {{"user_email", Key(email)}}, TxKind::ReadOnly);
        if (ds.IsEmpty()) return 0;
        return ds.FieldByName("limit_send_to_one_number").AsInteger();
    } catch (const std::exception& e) {
        LogError("Cannot GetUserSmsLimitPerNumberPerDay for user " + email + ". " + e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- limits

bool FBConnection::AddLimmits(int64_t numberOfLimmits, const std::string& forUserEmail) {
    // With 5 left, adding 10 gives 15 and adding -8 gives 0, not -3. With -1 or NULL, adding 10
    // gives 10, so this call turns an unlimited user into a limited one; addLimitsToUser refuses
    // that case instead. False means a failure or an unknown address.
    try {
        // One statement, so that the server and the console changing the same user at
        // once both count. Unlimited (-1) or no value counts as 0, and a decrement stops
        // at 0: it never turns a limited user into an unlimited or an unknown one.
        return ExecSQL("UPDATE USERS SET limits_left = MAXVALUE(0, IIF(limits_left IS NULL OR limits_left < 0, 0, "
                       "limits_left) + :number_of_limits) WHERE lower(email) = :user_email;",
                       {{"number_of_limits", numberOfLimmits}, {"user_email", Key(forUserEmail)}},
                       TxKind::ReadCommittedWait) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot add limits for user \"%s\". %s", forUserEmail.c_str(), e.what()));
        return false;
    }
}

// Starts a new period for each user whose period has run out. The limit is set anew, not added to,
// so SMS left over are lost. With a period of 30 begun on 1 March, nothing happens on 30 March (29
// days) and the reset comes on 31 March. If the call first runs on 5 April, the new period begins
// on 5 April. Users with limits_for_period -1 or NULL fail the comparison with -1 and are left
// alone.
void FBConnection::RestoreUsersLimitsForNextPeriod() {
    try {
        // The first condition says the same as the last two in the form of the period
        // index, so that only the users whose period has ended are read.
        // In a request's unit, so that the limit the request is checked against
        // commits with the request.
        const std::string sql =
            Format("update USERS set limits_left = limits_for_Period, period_begin = %s where (%s <= "
                   "DATEDIFF(DAY, DATE '2000-01-01', CAST(%s AS DATE))) and (limits_for_period > -1) and "
                   "(datediff(DAY, period_begin, (cast(%s as date))) >= period);",
                   "'TODAY'", kUsersPeriodEndKey, "'TODAY'", "'TODAY'");
        // A second run on the same day finds period_begin already at today, so for a period of one
        // day or more it changes nothing and the call may be repeated freely.
        InWriteUnit(TxKind::ReadCommittedWait, [&](fb::Transaction& tx) { return DB().Execute(tx, sql); });
    } catch (const std::exception& e) {
        LogError(std::string("Cannot RestoreUsersLimitsForNextPeriod. ") + e.what());
    }
}

// Returns 0 on failure too, so 0 does not prove that there are no users.
int32_t FBConnection::UsersCount() {
    try {
        fb::Dataset ds = QuerySQL("SELECT COUNT(email) AS C FROM USERS;");
        return ds.IsEmpty() ? 0 : ds.FieldByName("C").AsInteger();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get users count. ") + e.what());
        return 0;
    }
}

// Null means that the query failed; a table without users gives a dataset without rows.
OpenDatasetPtr FBConnection::GetUsersForExport() {
    try {
        return OpenSQL("SELECT * FROM USERS ORDER BY email ASC;");
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get GetUsersForExport. ") + e.what());
        return nullptr;
    }
}

// ---------------------------------------------------------------- users grid

void FBConnection::LoadUsers() {
    // Throws on failure and leaves the catching to GetWhiteList and FilterUsers, which log it.
    // Parameters are added only along with the filter, so the statement and the values bound to it
    // always match.
    Params p;
    std::string sql = "SELECT * FROM USERS";
    if (!fUsersTable.filter_.empty()) {
        // The filter is a value: quotes or wildcards in it never change the statement.
        sql += " WHERE (UPPER(email) LIKE CAST(:email_filter AS VARCHAR(400))) OR "
               "(UPPER(name) LIKE CAST(:name_filter AS VARCHAR(400) CHARACTER SET UTF8))";
        // The percent signs on both ends make it a search inside the text: the filter "ann"
        // becomes "%ANN%" and finds "Joanna". The two columns need different folding, ASCII
        // letters only for the e-mail and Unicode for the name, to agree with what UPPER does to
        // each of them.
        p.Set("email_filter", "%" + text::AsciiUpper(fUsersTable.filter_) + "%");
        p.Set("name_filter", "%" + text::UnicodeUpper(fUsersTable.filter_) + "%");
    }
    sql += " ORDER BY name, email";
    fb::Dataset ds = QuerySQL(sql, p, TxKind::ReadOnly);
    // Rows are gathered in a local list first. If reading throws halfway, the grid keeps the rows
    // it had and is not left with part of the new ones.
    std::vector<UserRecord> rows;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        UserRecord r;
        r.email = ds.FieldByName("email").AsString();
        r.name = ds.FieldByName("name").AsString();
        // The numbers that may be NULL go through OptInt, so the grid can show "no value" and
        // UpdateUser can write it back as NULL.
        r.limits_for_period = OptInt(ds.FieldByName("limits_for_period"));
        r.limits_left = OptInt(ds.FieldByName("limits_left"));
        r.period = OptInt(ds.FieldByName("period"));
        r.period_begin = ds.FieldByName("period_begin").AsDateTime();
        r.sender_id = ds.FieldByName("sender_id").AsString();
        r.default_template = ds.FieldByName("default_template").AsString();
        r.default_incoming_template = ds.FieldByName("default_incoming_template").AsString();
        r.short_name = ds.FieldByName("short_name").AsString();
        r.send_with = ds.FieldByName("send_with").AsString();
        r.limit_send_to_one_number = OptInt(ds.FieldByName("limit_send_to_one_number"));
        rows.push_back(std::move(r));
    }
    // Reached only after the last row was read. The old rows are replaced here, so references into
    // them do not outlive a reload.
    fUsersTable.rows_ = std::move(rows);
    fUsersTable.active_ = true;
}

// Reloads on each call, with the filter last set by FilterUsers. The result refers to the
// connection's own table, not to a copy, so a later load changes what the caller sees. After a
// failure it still holds the rows of the last good load.
UsersTable& FBConnection::GetWhiteList() {
    try {
        LoadUsers();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get user's table. ") + e.what());
    }
    return fUsersTable;
}

void FBConnection::FilterUsers(const std::string& filter) {
    // Set before loading because LoadUsers reads it from the table. It stays set if the load
    // fails, so the next GetWhiteList tries the new filter again while the old rows are still
    // shown.
    fUsersTable.filter_ = filter;
    try {
        LoadUsers();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot get user's table. ") + e.what());
    }
}

// Writes the whole record as given, limits_left included. SMS charged since the record was loaded
// are therefore overwritten; editUser works on the current row instead. The row is found by the
// exact stored e-mail, not by its lower case form, so originalEmail must be the spelling that was
// loaded. A period_begin of 0 is written as NULL, since 0 stands for no date here.
bool FBConnection::UpdateUser(const std::string& originalEmail, const UserRecord& user) {
    try {
        return ExecSQL("UPDATE USERS SET email = :email, name = :name, limits_for_period = :limits_for_period, "
                       "limits_left = :limits_left, period = :period, period_begin = :period_begin, "
                       "sender_id = :sender_id, default_template = :default_template, "
                       "default_incoming_template = :default_incoming_template, short_name = :short_name, "
                       "send_with = :send_with, limit_send_to_one_number = :limit_send_to_one_number "
                       "WHERE email = :original_email;",
                       {{"email", user.email},
                        {"name", fb::TextOrNull(user.name)},
                        {"limits_for_period", OptValue(user.limits_for_period)},
                        {"limits_left", OptValue(user.limits_left)},
                        {"period", OptValue(user.period)},
                        {"period_begin", user.period_begin == 0 ? fb::Null() : fb::Value(fb::Timestamp{user.period_begin})},
                        {"sender_id", fb::TextOrNull(user.sender_id)},
                        {"default_template", fb::TextOrNull(user.default_template)},
                        {"default_incoming_template", fb::TextOrNull(user.default_incoming_template)},
                        {"short_name", fb::TextOrNull(user.short_name)},
                        {"send_with", fb::TextOrNull(user.send_with)},
                        {"limit_send_to_one_number", OptValue(user.limit_send_to_one_number)},
                        {"original_email", originalEmail}},
                       TxKind::ReadCommittedWait) > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot update user \"%s\". %s", originalEmail.c_str(), e.what()));
        return false;
    }
}

// Removes both id lists and then the user in one transaction, so an exception in between leaves
// everything as it was. The lists go first, so no row refers to the user when it is deleted. The
// e-mail must be the stored spelling.
bool FBConnection::DeleteUser(const std::string& email) {
    try {
        auto tx = PrepareQuery(TxKind::ReadCommittedWait);
        Params p{{"email", email}};
        DB().Execute(*tx, "DELETE FROM user_receiver_id WHERE user_email = :email;", p);
        DB().Execute(*tx, "DELETE FROM user_incoming_senderid WHERE user_email = :email;", p);
        int64_t n = DB().Execute(*tx, "DELETE FROM USERS WHERE email = :email;", p);
        tx->Commit();
        // The commit comes before this test, so the id lists of the address are removed even when
        // USERS had no such row and the answer is false.
        return n > 0;
    } catch (const std::exception& e) {
        LogError(Format("Cannot delete user \"%s\". %s", email.c_str(), e.what()));
        return false;
    }
}

// ---------------------------------------------------------------- the console's user writes

namespace {

// Only adds: what is already stored for the address stays, so the caller clears the lists first or
// has just created the user. The address comes from the email argument and not from u, because
// editUser passes a NewUser in which just the two lists are filled. Exceptions go to the caller,
// whose transaction then does not commit.
void InsertIds(fb::Attachment& db, fb::Transaction& tx, const std::string& email, const NewUser& u) {
    for (const auto& id : u.receiverIDs)
        db.Execute(tx, "INSERT INTO user_receiver_id (user_email, receiver_id) VALUES (:email, :receiver_id);",
                   {{"email", email}, {"receiver_id", id}});
    for (const auto& id : u.incomingSenderIDs)
        db.Execute(tx, "INSERT INTO user_incoming_senderid (user_email, sender_id) VALUES (:email, :sender_id);",
                   {{"email", email}, {"sender_id", id}});
}

// Looks for the address without regard to ASCII case, but leaves out the row spelled exactly like
// except. For a new user except is empty, so a row with a real address is not left out. It runs in
// the caller's transaction, in which the write follows.
bool OtherUserHas(fb::Attachment& db, fb::Transaction& tx, const std::string& email, const std::string& except) {
    fb::Dataset ds;
    db.Query(tx, "SELECT email FROM USERS WHERE lower(email) = :user_email AND email <> :except;",
             {{"user_email", Key(email)}, {"except", except}}, ds);
    return !ds.IsEmpty();
}

}  // namespace

// Adds the user and both id lists together or not at all. On a lock conflict the whole block runs
// again, which is why the transaction is opened inside it: each attempt begins anew and repeats
// the check for an existing address. limits_left starts equal to limits_for_period, so a user with
// a limit of 100 can send 100 at once. period_begin is not among the columns and is left to the
// database.
UserWriteResult FBConnection::addUserWithIds(const NewUser& u) {
    try {
        return fb::RetryOnLockConflict([&] {
            auto tx = PrepareQuery(TxKind::ReadCommittedWait);
            // An address that differs only in case counts as taken, because the lookups by
            // lower(email) could not tell the two users apart. Nothing was written yet, so
            // returning without a commit loses nothing.
            if (OtherUserHas(DB(), *tx, u.email, "")) return UserWriteResult::Exists;
            DB().Execute(*tx,
                         "INSERT INTO USERS (email, name, limits_for_period, limits_left, period, sender_id, "
                         "default_template, default_incoming_template, short_name, send_with, "
                         "limit_send_to_one_number) VALUES (:email, :name, :limits_for_period, :limits_left, "
                         ":period, :sender_id, :default_template, :default_incoming_template, :short_name, "
                         ":send_with, :limit_send_to_one_number);",
                         {{"email", u.email},
                          {"name", u.name},
                          {"limits_for_period", int64_t{u.limits}},
                          {"limits_left", int64_t{u.limits}},
                          {"period", int64_t{u.days}},
                          {"sender_id", u.sender_id},
                          {"default_template", fb::TextOrNull(u.default_template)},
                          {"default_incoming_template", fb::TextOrNull(u.default_incoming_template)},
                          {"short_name", u.short_name},
                          {"send_with", u.send_with},
                          {"limit_send_to_one_number", int64_t{u.limit_per_phone}}});
            // Only now, under the row just added: lists of an existing user stay its own.
            InsertIds(DB(), *tx, u.email, u);
            tx->Commit();
            return UserWriteResult::Done;
        });
    } catch (const std::exception& e) {
        LogError(Format("Cannot add user \"%s\". %s", u.email.c_str(), e.what()));
        return UserWriteResult::Failed;
    }
}

// Limits of -1 set limits_left to -1 and leave the period and its beginning unchanged. Otherwise
// limits_left changes only if the user was unlimited: with 40 of 100 left, a new limit of 200
// keeps the 40 until the next period, while an unlimited user gets 200 at once. period_begin takes
// the given date only when the length of the period changes, for example from 30 to 7 days, so
// saving the dialog with the same length does not restart a running period.
UserWriteResult FBConnection::editUser(const std::string& originalEmail, const UserEdit& edit,
                                       TDateTime periodBegin) {
    try {
        return fb::RetryOnLockConflict([&] {
            auto tx = PrepareQuery(TxKind::ReadCommittedWait);
            // Compared in lower case, so changing only the case of letters is no new address: the
            // stored spelling is kept. HISTORY.user_id and the id lists refer to that spelling.
            const bool newEmail = Key(edit.email) != Key(originalEmail);
            if (newEmail && OtherUserHas(DB(), *tx, edit.email, originalEmail)) return UserWriteResult::Exists;
            const std::string email = newEmail ? edit.email : originalEmail;
            // The lists go first, so that no row is left on the old address whatever
            // the foreign keys do with a changed e-mail.
            Params key{{"email", originalEmail}};
            // Both lists are deleted under the old address and written again below under the one
            // that is valid then. The edit must therefore carry the complete lists; an id left out
            // of it is gone.
            DB().Execute(*tx, "DELETE FROM user_receiver_id WHERE user_email = :email;", key);
            DB().Execute(*tx, "DELETE FROM user_incoming_senderid WHERE user_email = :email;", key);
            // Evaluated on the row as it is now (the SET clause sees the old values):
            // SMS the server charged since the dialog opened still count.
            const int64_t n = DB().Execute(
                *tx,
                "UPDATE USERS SET email = :email, name = :name, sender_id = :sender_id, short_name = :short_name, "
                "send_with = :send_with, limits_for_period = :limits, "
                "limits_left = IIF(CAST(:limits1 AS INTEGER) = -1, -1, "
                "IIF(limits_left = -1, CAST(:limits2 AS INTEGER), limits_left)), "
                "period_begin = IIF(CAST(:limits3 AS INTEGER) <> -1 AND period IS DISTINCT FROM CAST(:days1 AS INTEGER), "
                "CAST(:period_begin AS TIMESTAMP), period_begin), "
                "period = IIF(CAST(:limits4 AS INTEGER) = -1, period, CAST(:days2 AS INTEGER)), "
                "default_template = :default_template, default_incoming_template = :default_incoming_template, "
                "limit_send_to_one_number = :limit_per_phone WHERE email = :original_email;",
                {{"email", email},
                 {"name", fb::TextOrNull(edit.name)},
                 {"sender_id", fb::TextOrNull(edit.sender_id)},
                 {"short_name", fb::TextOrNull(edit.short_name)},
                 {"send_with", fb::TextOrNull(edit.send_with)},
                 {"limits", int64_t{edit.limits}},
                 {"limits1", int64_t{edit.limits}},
                 {"limits2", int64_t{edit.limits}},
                 {"limits3", int64_t{edit.limits}},
                 {"days1", int64_t{edit.days}},
                 {"period_begin", fb::Timestamp{periodBegin}},
                 {"limits4", int64_t{edit.limits}},
                 {"days2", int64_t{edit.days}},
                 {"default_template", fb::TextOrNull(edit.default_template)},
                 {"default_incoming_template", fb::TextOrNull(edit.default_incoming_template)},
                 {"limit_per_phone", int64_t{edit.limit_per_phone}},
                 {"original_email", originalEmail}});
            // The user was deleted or renamed in the meantime. Returning before the commit means
            // that the two deletes above are not kept either.
            if (n == 0) return UserWriteResult::Missing;
            // InsertIds reads just the two lists from this object and takes the address as its own
            // argument, so the other fields can stay unset.
            NewUser ids;
            ids.receiverIDs = edit.receiverIDs;
            ids.incomingSenderIDs = edit.incomingSenderIDs;
            InsertIds(DB(), *tx, email, ids);
            tx->Commit();
            return UserWriteResult::Done;
        });
    } catch (const std::exception& e) {
        LogError(Format("Cannot update user \"%s\". %s", originalEmail.c_str(), e.what()));
        return UserWriteResult::Failed;
    }
}

// Adds in one statement, so the server and the console can change the same user at once and both
// count: 5 left plus 20 gives 25, and NULL counts as 0. Unlike AddLimmits it does not touch an
// unlimited user but reports it, so that the console can say why nothing was added.
UserWriteResult FBConnection::addLimitsToUser(const std::string& email, int64_t n) {
    try {
        if (ExecSQL("UPDATE USERS SET limits_left = COALESCE(limits_left, 0) + :number_of_limits "
                    "WHERE lower(email) = :user_email AND (limits_left IS NULL OR limits_left <> -1);",
                    {{"number_of_limits", n}, {"user_email", Key(email)}}, TxKind::ReadCommittedWait) > 0)
            return UserWriteResult::Done;
        std::string real;
        // Asked only when no row was changed, to find the reason. No value means that this lookup
        // failed too; a user that exists must have been skipped for its -1, and otherwise the
        // address is unknown.
        const auto exists = UserExists(email, real);
        if (!exists) return UserWriteResult::Failed;
        return *exists ? UserWriteResult::Unlimited : UserWriteResult::Missing;
    } catch (const std::exception& e) {
        LogError(Format("Cannot add limits for user \"%s\". %s", email.c_str(), e.what()));
        return UserWriteResult::Failed;
    }
}

// ---------------------------------------------------------------- id lists

namespace {

// Takes the first field of each row, so the statements passed to it select a single column.
// Without rows the list is empty. These statements have no ORDER BY, so callers must not rely on
// the order.
std::vector<std::string> Column(fb::Dataset ds) {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByIndex(0).AsString());
    return out;
}

}  // namespace

// Gives an empty list on failure as well. Saving such a list back with SaveReceiverIDsForEmail
// would delete the stored ids, so code that edits them should read through receiverIDsByEmail.
std::vector<std::string> FBConnection::GetReceiverIDsByEmail(const std::string& email) {
    return receiverIDsByEmail(email).value_or(std::vector<std::string>());
}

// No value means failure, an empty list that the user has no ids. The address is compared as
// given, without the folding used for USERS, so pass the spelling that GetUserIdByEmail returns.
std::optional<std::vector<std::string>> FBConnection::receiverIDsByEmail(const std::string& email) {
    try {
        return Column(QuerySQL("SELECT receiver_id FROM user_receiver_id WHERE user_email = :email;",
                               {{"email", email}}));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetReceiverIDsByEmail:") + e.what());
        return std::nullopt;
    }
}

// Replaces the whole list: an empty vector clears it. Delete and inserts share one transaction, so
// others see the old list or the new one, and an exception at any insert keeps the old one.
bool FBConnection::SaveReceiverIDsForEmail(const std::string& email, const std::vector<std::string>& receiverIDs) {
    try {
        auto tx = PrepareQuery();
        DB().Execute(*tx, "DELETE FROM user_receiver_id WHERE user_email = :email;", {{"email", email}});
        for (const auto& id : receiverIDs)
            DB().Execute(*tx, "INSERT INTO user_receiver_id (user_email, receiver_id) VALUES (:email, :receiver_id);",
                         {{"email", email}, {"receiver_id", id}});
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SaveReceiverIDsForEmail:") + e.what());
        return false;
    }
}

// Gives an empty list on failure too; incomingSenderIDsByEmail tells the two cases apart.
std::vector<std::string> FBConnection::GetIncomingSenderIDsByEmail(const std::string& email) {
    return incomingSenderIDsByEmail(email).value_or(std::vector<std::string>());
}

// Follows the rules of receiverIDsByEmail: no value on failure, an empty list for no ids, and the
// address compared as given.
std::optional<std::vector<std::string>> FBConnection::incomingSenderIDsByEmail(const std::string& email) {
    try {
        return Column(QuerySQL("SELECT sender_id FROM user_incoming_senderid WHERE user_email = :email;",
                               {{"email", email}}));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetIncomingSenderIDsByEmail:") + e.what());
        return std::nullopt;
    }
}

// Replaces the list in one transaction like SaveReceiverIDsForEmail. The ids are written as they
// come, without dropping duplicates or empty ones, so the caller has to tidy them first.
bool FBConnection::SaveIncomingSenderIDsForEmail(const std::string& email,
                                                 const std::vector<std::string>& senderIDs) {
    try {
        auto tx = PrepareQuery();
        DB().Execute(*tx, "DELETE FROM user_incoming_senderid WHERE user_email = :email;", {{"email", email}});
        for (const auto& id : senderIDs)
            DB().Execute(*tx,
                         "INSERT INTO user_incoming_senderid (user_email, sender_id) VALUES (:email, :sender_id);",
                         {{"email", email}, {"sender_id", id}});
        tx->Commit();
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot SaveIncomingSenderIDsForEmail:") + e.what());
        return false;
    }
}

std::vector<std::string> FBConnection::GetEmailsByReceiverID(const std::string& receiverID) {
    std::string number = TUtils::PhoneNumberCutFirstPlusAndZeros(receiverID);
    // An empty number would make the pattern a bare "%", which matches every stored id, and the
    // SMS would reach all of those users.
    if (number.empty()) return {};
    try {
        // The number is matched at the end of the stored id, so that it is found however its
        // beginning was written: the pattern "%4912345" finds 4912345, +4912345 and 004912345.
        // EscapeLike with the ESCAPE clause makes a percent sign or underscore in the id count as
        // itself. There is no DISTINCT, so a user with two matching ids appears twice.
        return Column(QuerySQL("SELECT user_email FROM user_receiver_id WHERE UPPER(receiver_id) LIKE "
                               "CAST(:pattern AS VARCHAR(200)) ESCAPE '\\';",
                               {{"pattern", "%" + fb::EscapeLike(text::AsciiUpper(number))}}));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetEmailsByReceiverID:") + e.what());
        return {};
    }
}

std::vector<std::string> FBConnection::GetEmailsByIncomingSenderID(const std::string& senderID) {
    std::string number = TUtils::PhoneNumberCutFirstPlusAndZeros(senderID);
    // Same guard as in GetEmailsByReceiverID: without a number the pattern would match every
    // sender id in the table.
    if (number.empty()) return {};
    try {
        // Matches by the end of the stored sender id, again with the wildcards escaped. Upper case
        // on both sides lets ids made of letters match in either case. A failure gives an empty
        // list, the same as no match.
        return Column(QuerySQL("SELECT user_email FROM user_incoming_senderid WHERE UPPER(sender_id) LIKE "
                               "CAST(:pattern AS VARCHAR(200)) ESCAPE '\\';",
                               {{"pattern", "%" + fb::EscapeLike(text::AsciiUpper(number))}}));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetEmailsByIncomingSenderID:") + e.what());
        return {};
    }
}

std::vector<std::string> FBConnection::GetEmailsByShortName(const std::string& shortName) {
    // Users without a short name hold an empty one; an empty name must not reach them all.
    if (text::Trim(shortName).empty()) return {};
    try {
        // The whole name must match, ignoring case, not just a part of it. Several users may share
        // a short name, and all of them are returned. Trim serves only the test for an empty name
        // above; the name is compared with its spaces as given.
        return Column(QuerySQL("SELECT email FROM USERS WHERE UPPER(short_name) = CAST(:short_name AS VARCHAR(200));",
                               {{"short_name", text::AsciiUpper(shortName)}}));
    } catch (const std::exception& e) {
        LogError(std::string("Cannot GetEmailsByShortName: ") + e.what());
        return {};
    }
}

}  // namespace talvo
