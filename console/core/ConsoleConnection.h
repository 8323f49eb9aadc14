#pragma once
// The console's database connection: FBConnection with the journal views read a
// page at a time, so that a grid over a large journal opens at once and reads only
// the rows it shows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/core/Styles.h"
#include "data/FBConnection.h"

namespace talvo::console {

// Which rows a journal view shows: the sent history of a user between two dates,
// the send queue of all users, or the scheduled SMS of a user up to a date.
struct JournalFilter {
    JournalView view = JournalView::History;
    std::string userEmail;  // history and scheduled; empty shows nothing there
    TDateTime from = 0;     // history: dates only; scheduled: 0 = no lower bound
    TDateTime to = 0;
    bool operator==(const JournalFilter&) const = default;
};

struct JournalRow {
    int32_t id = 0;
    TDateTime date_time = 0;
    std::string user_id;
    std::string receipient;
    std::optional<int32_t> sms_count;
    TDateTime remove_in = 0;
    std::string delivery_status;
    TDateTime send_date = 0;
    std::optional<int32_t> scheduled_sms_state;
    std::string sender_id;
    std::optional<int32_t> delivered_id;
};

class ConsoleConnection : public FBConnection {
public:
    static constexpr size_t kMaxRowsPerRead = 500;

    using FBConnection::FBConnection;
    ~ConsoleConnection() override;

    // The console tries again at every tick while the database is away: a failed
    // connect logs what it logged the last time only once, and the connect that
    // ends the outage says so.
    bool ConnectToDB() override;
    void LogError(const std::string& text) override;

    // The ids of the view's rows in the view's order; nothing (after logging) when
    // they cannot be read. Only the keys travel, so a view of 100,000 rows opens
    // fast, and a position is a key, not an offset that shifts.
    std::optional<std::vector<int32_t>> JournalKeys(const JournalFilter& filter);
    // The rows of those ids, in the order given (at most kMaxRowsPerRead); rows
    // deleted meanwhile are left out.
    std::optional<std::vector<JournalRow>> JournalRows(const std::vector<int32_t>& ids);

    using TDBRootConnection::ExecSQL;  // for the tests and benchmarks that seed rows

private:
    std::string Where(const JournalFilter& filter, fb::Params& params) const;

    bool connecting_ = false;
    std::vector<std::string> attemptLines_;  // logged by the connect under way
    std::vector<std::string> failedLines_;   // what the last connect that failed logged
};

}  // namespace talvo::console
