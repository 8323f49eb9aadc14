#include "console/core/ConsoleConnection.h"

namespace talvo::console {

namespace {

// The conditions of the data layer's GetHistory, GetSmsQueueForOperate and
// GetScheduledSMsesByPeriod, which the pages must show alike.
const char* kHistoryCondition =
    "(h.is_sent = 1) AND (CAST(h.date_time AS DATE) BETWEEN :from_date AND :to_date) AND (h.user_id = :user_id)";
const char* kQueueCondition =
    "(h.is_sent = '0') AND (h.incoming_id IS NULL) AND (h.send_date < CAST('NOW' AS TIMESTAMP)) AND "
    "((h.scheduled_sms_state = 0) OR (h.scheduled_sms_state IS NULL))";
const char* kScheduledCondition =
    "(h.user_id = :user_id) AND (h.is_sent = 0) AND ((h.send_date > CAST('NOW' AS TIMESTAMP)) OR "
    "(h.scheduled_sms_state = 1)) AND (CAST(h.date_time AS DATE) BETWEEN :from_date AND :to_date)";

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

ConsoleConnection::~ConsoleConnection() { Disconnect(); }

std::string ConsoleConnection::Where(const JournalFilter& filter, fb::Params& params) const {
    switch (filter.view) {
        case JournalView::History:
            params.Set("from_date", fb::Date{filter.from}).Set("to_date", fb::Date{filter.to});
            params.Set("user_id", filter.userEmail);
            return kHistoryCondition;
        case JournalView::Queue: return kQueueCondition;
        case JournalView::Scheduled:
            params.Set("from_date", fb::Date{filter.from}).Set("to_date", fb::Date{filter.to});
            params.Set("user_id", filter.userEmail);
            return kScheduledCondition;
    }
    return "1 = 0";
}

std::optional<int64_t> ConsoleConnection::JournalCount(const JournalFilter& filter) {
    if (filter.view != JournalView::Queue && filter.userEmail.empty()) return 0;
    try {
        fb::Params p;
        const std::string where = Where(filter, p);
        fb::Dataset ds = QuerySQL("SELECT COUNT(*) AS C FROM HISTORY h WHERE " + where + ";", p, fb::TxKind::ReadOnly);
        return ds.IsEmpty() ? 0 : ds.FieldByName("C").AsInt64();
    } catch (const std::exception& e) {
        LogError(std::string("Cannot count journal rows. ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::vector<JournalRow>> ConsoleConnection::JournalPage(const JournalFilter& filter, int64_t offset,
                                                                      int32_t limit) {
    std::vector<JournalRow> rows;
    if ((filter.view != JournalView::Queue && filter.userEmail.empty()) || limit <= 0) return rows;
    try {
        fb::Params p;
        const std::string where = Where(filter, p);
        p.Set("skip_rows", int64_t{offset < 0 ? 0 : offset}).Set("take_rows", int64_t{limit});
        fb::Dataset ds = QuerySQL(
            "SELECT h.id, h.date_time, h.user_id, h.receipient, h.sms_count, h.remove_in, d.title AS delivery_status, "
            "h.send_date, h.scheduled_sms_state, h.sender_id, h.delivered_id FROM HISTORY h LEFT JOIN "
            "DELIVERED_STATUS d ON h.delivered_id = d.id WHERE " +
                where + OrderOf(filter.view) + " OFFSET :skip_rows ROWS FETCH NEXT :take_rows ROWS ONLY;",
            p, fb::TxKind::ReadOnly);
        rows.reserve(ds.RecordCount());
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
            rows.push_back(std::move(r));
        }
        return rows;
    } catch (const std::exception& e) {
        LogError(std::string("Cannot read journal rows. ") + e.what());
        return std::nullopt;
    }
}

}  // namespace talvo::console
