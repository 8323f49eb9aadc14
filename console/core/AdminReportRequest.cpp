/*
 * Turns a report request into a command for the SMS server and supplies the texts that tell the
 * user the outcome. The check that names a problem to the dialog also guards the storing, so a
 * request that fails it is not stored. The command data is one string joined with semicolons, and
 * the stored user list is split at the same character.
 */
#include "console/core/AdminReportRequest.h"

#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"

namespace talvo::console {

AdminReportProblem CheckAdminReportRequest(const AdminReportRequest& request) {
    if (request.email.empty() || !TUtils::IsEmailValid(request.email)) return AdminReportProblem::InvalidEmail;
    if (request.useUserFilter && request.checkedUsers.empty()) return AdminReportProblem::NoUsers;
    return AdminReportProblem::None;
}

std::string AdminReportCommandData(const AdminReportRequest& request) {
    std::string data = request.email + ";" + datetime::Format("dd.mm.yyyy", request.firstDay) + ";" +
                       datetime::Format("dd.mm.yyyy", request.lastDay);
    if (request.useUserFilter) {
        data += ";";
        for (size_t i = 0; i < request.checkedUsers.size(); ++i) {
            if (i) data += ";";
            data += request.checkedUsers[i];
        }
    }
    return data;
}

// Repeats the check itself, so false means either a request with a problem or a command the
// connection did not store.
bool StoreAdminReportRequest(TDBRootConnection& db, const AdminReportRequest& request) {
    if (CheckAdminReportRequest(request) != AdminReportProblem::None) return false;
    return db.AddCommand(ctAdminReportRequest, csrAdminPanel, csrRelaygate, AdminReportCommandData(request));
}

std::string AdminReportStoredText(bool serverActive) {
    std::string text = _("Report request was sent to the TalvoSMS Server.");
    if (!serverActive) text += "\n" + _("Please start the TalvoSMS Server to get the report.");
    return text;
}

std::string AdminReportNotStoredText() {
    return _("The report request cannot be sent.") + "\r\n" + _("Please check logs.");
}

std::vector<std::string> SplitReportUsers(const std::string& text) {
    std::vector<std::string> users;
    size_t start = 0;
    // Each pass takes the piece up to the next ";" or the end of the text. For "a; b;;" that gives
    // "a", "b" and two blanks, which are dropped; an empty text gives an empty list.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text::Trim(text.substr(start, end - start));
        if (!item.empty()) users.push_back(item);
        start = end + 1;
    }
    return users;
}

}  // namespace talvo::console
