#pragma once
// The admin report request of the console: the checks of the dialog, the command
// data the SMS server reads, and the texts of the answer box.
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "data/DBRootConnection.h"

namespace talvo::console {

struct AdminReportRequest {
    std::string email;
    TDateTime firstDay = 0;
    TDateTime lastDay = 0;
    bool useUserFilter = false;
    std::vector<std::string> checkedUsers;  // in the order of the list
};

enum class AdminReportProblem { None, InvalidEmail, NoUsers };

// What keeps the request from being stored, in the dialog's order of checks.
AdminReportProblem CheckAdminReportRequest(const AdminReportRequest& request);

// "addr;dd.mm.yyyy;dd.mm.yyyy", then ";" and the checked users when the filter applies.
std::string AdminReportCommandData(const AdminReportRequest& request);

// Stores the command for the SMS server; false (logged by the connection) when not stored.
bool StoreAdminReportRequest(TDBRootConnection& db, const AdminReportRequest& request);

// The text of the box after storing, translated.
std::string AdminReportStoredText(bool serverActive);
std::string AdminReportNotStoredText();

// The users of the profile's "users_for_report" (split at ";", blanks dropped).
std::vector<std::string> SplitReportUsers(const std::string& text);

}  // namespace talvo::console
