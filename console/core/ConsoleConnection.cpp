/*
 * Reads the journal views in two steps and keeps repeated connection errors out of the log.
 * JournalKeys builds the condition and order of a view and fetches only ids; JournalRows then
 * takes a slice of those ids and fetches the full rows. Both log a failed read and return nullopt,
 * which callers must tell apart from an empty result. ConnectToDB and LogError share the
 * connecting flag and two lists of lines, through which one attempt is compared with the last
 * failed one.
 */
#include "console/core/ConsoleConnection.h"

#include <algorithm>
#include <unordered_map>

#include "core/ProgramLog.h"

namespace talvo::console {

namespace {

// The conditions of the data layer's GetHistory, GetSmsQueueForOperate and
// GetScheduledSMsesByPeriod, which the views must show alike. "CAST(date_time AS
// DATE) BETWEEN from AND to" is written as a range of timestamps, which the engine
// can take from the index on date_time.
const char* kHistoryCondition =
    "(h.is_sent = 1) AND (h.date_time >= :from_time) AND (h.date_time < :to_time) AND (h.user_id = :user_id)";
// Has no parameters, since the queue spans all users. The IS NULL test is needed because a
// comparison with NULL is not true in SQL, so rows without a state would otherwise drop out.
const char* kQueueCondition =
    "(h.is_sent = '0') AND (h.incoming_id IS NULL) AND (h.send_date < CAST('NOW' AS TIMESTAMP)) AND "
    "((h.scheduled_sms_state = 0) OR (h.scheduled_sms_state IS NULL))";
// State 1 keeps a row in this view even after its send_date has passed; the queue condition leaves
// such rows out.
const char* kScheduledCondition =
    "(h.user_id = :user_id) AND (h.is_sent = 0) AND ((h.send_date > CAST('NOW' AS TIMESTAMP)) OR "
    "(h.scheduled_sms_state = 1)) AND (h.date_time >= :from_time) AND (h.date_time < :to_time)";

// Where date_time can repeat, the id comes last and breaks ties, so the same rows come back in the
// same order on every read.
const char* OrderOf(JournalView view) {
    switch (view) {
        case JournalView::History: return " ORDER BY h.date_time ASC, h.id ASC";
        case JournalView::Queue: return " ORDER BY h.id ASC";
        case JournalView::Scheduled: return " ORDER BY h.date_time ASC, h.receipient ASC, h.id ASC";
    }
    return "";
}

std::optional<int32_t> OptInt(const fb::Field& f) {
    if (f.IsNull()) return std::nullopt;
    return f.AsInteger();
}

}  // namespace

// Disconnects while this class still exists, so an error logged on the way reaches the LogError
// override and its lists, not just the base version.
ConsoleConnection::~ConsoleConnection() { Disconnect(); }

bool ConsoleConnection::ConnectToDB() {
    if (IsConnected()) return true;
    connecting_ = true;
    attemptLines_.clear();
    bool connected = false;
    try {
        connected = FBConnection::ConnectToDB();
    } catch (...) {
        connecting_ = false;
        throw;
    }
    connecting_ = false;
    // The lines of a failed attempt replace those of the one before. If they are non-empty, the
    // next success reports the end of the outage once and clears them, so an ordinary first
    // connect logs nothing here.
    if (!connected) {
        failedLines_ = std::move(attemptLines_);
    } else if (!failedLines_.empty()) {
        failedLines_.clear();
        ProgramLogMessage("Connect to DB established", llInfo);
    }
    return connected;
}

void ConsoleConnection::LogError(const std::string& text) {
    if (connecting_) {
        const bool repeated = std::find(failedLines_.begin(), failedLines_.end(), text) != failedLines_.end();
        // Recorded even when it is not logged again. If attempt 2 left out the line it shares with
        // attempt 1, its list would be empty and attempt 3 would log that line anew.
        attemptLines_.push_back(text);
        if (repeated) return;
    }
    FBConnection::LogError(text);
}

std::string ConsoleConnection::Where(const JournalFilter& filter, fb::Params& params) const {
    if (filter.view == JournalView::Queue) return kQueueCondition;
    // From the first moment of the first day to the first moment after the last one.
    params.Set("from_time", fb::Timestamp{datetime::DateOf(filter.from)});
    // The upper bound is exclusive and one whole day later: with a last day of 10 March, at
    // whatever time, to_time is 11 March 00:00, so a row of 10 March 23:59 is included.
    params.Set("to_time", fb::Timestamp{datetime::DateOf(filter.to) + 1});
    params.Set("user_id", filter.userEmail);
    return filter.view == JournalView::History ? kHistoryCondition : kScheduledCondition;
}

std::optional<std::vector<int32_t>> ConsoleConnection::JournalKeys(const JournalFilter& filter) {
    std::vector<int32_t> ids;
    if (filter.view != JournalView::Queue && filter.userEmail.empty()) return ids;
    try {
        fb::Params p;
        const std::string where = Where(filter, p);
        fb::Dataset ds =
            QuerySQL("SELECT h.id FROM HISTORY h WHERE " + where + OrderOf(filter.view) + ";", p, fb::TxKind::ReadOnly);
        ids.reserve(ds.RecordCount());
        for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByIndex(0).AsInteger());
        return ids;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read journal rows. ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::vector<JournalRow>> ConsoleConnection::JournalRows(const std::vector<int32_t>& ids) {
    std::vector<JournalRow> rows;
    if (ids.empty()) return rows;
    // Refuses the whole request rather than cutting it short, so callers must page through the ids
    // in slices of at most kMaxRowsPerRead.
    if (ids.size() > kMaxRowsPerRead) {
        LogError("Cannot read journal rows. Too many rows at once.");
        return std::nullopt;
    }
    try {
        fb::Params p;
        std::string list;
        // Adds one placeholder and one value per id, in step: three ids give "?, ?, ?" and three
        // parameters.
        for (int32_t id : ids) {
            list += list.empty() ? "?" : ", ?";
            p.Add(int64_t{id});
        }
        fb::Dataset ds = QuerySQL(
            "SELECT h.id, h.date_time, h.user_id, h.receipient, h.sms_count, h.remove_in, d.title AS delivery_status, "
            "h.send_date, h.scheduled_sms_state, h.sender_id, h.delivered_id FROM HISTORY h LEFT JOIN "
            "DELIVERED_STATUS d ON h.delivered_id = d.id WHERE h.id IN (" + list + ");",
            p, fb::TxKind::ReadOnly);
        // IN does not return rows in the order of its list, so they are gathered by id first and
        // then put out in the order asked for. An id without a row is skipped, so the result can
        // be shorter than the request.
        std::unordered_map<int32_t, JournalRow> byId;
        for (ds.First(); !ds.Eof(); ds.Next()) {
            JournalRow r;
            r.id = ds.FieldByIndex(0).AsInteger();
            r.date_time = ds.FieldByIndex(1).AsDateTime();
            r.user_id = ds.FieldByIndex(2).AsString();
            r.receipient = ds.FieldByIndex(3).AsString();
            r.sms_count = OptInt(ds.FieldByIndex(4));
            r.remove_in = ds.FieldByIndex(5).AsDateTime();
            r.delivery_status = ds.FieldByIndex(6).AsString();
            r.send_date = ds.FieldByIndex(7).AsDateTime();
            r.scheduled_sms_state = OptInt(ds.FieldByIndex(8));
            r.sender_id = ds.FieldByIndex(9).AsString();
            r.delivered_id = OptInt(ds.FieldByIndex(10));
            byId.emplace(r.id, std::move(r));
        }
        rows.reserve(byId.size());
        for (int32_t id : ids) {
            auto it = byId.find(id);
            if (it != byId.end()) rows.push_back(std::move(it->second));
        }
        return rows;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read journal rows. ") + e.what());
        return std::nullopt;
    }
}

}  // namespace talvo::console
