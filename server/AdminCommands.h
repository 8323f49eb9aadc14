#pragma once
// The console's commands to the SMS server (table commands) and the admin report:
// on request from a command row, and periodically by the schedule of the
// settings' reports element. The report is an HTML page from the installation's
// "Templates/Report.html", queued as a reply to the administrator.
//
// Main thread, inside the read-mail tick.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace talvo {

class Replies;
class ServerHost;
class TAdminReport;
class TAdminReportUserRecord;
class TCommand;
struct MessageCounts;

// An admin report's page and the SMS it lists.
struct AdminReportText {
    std::string page;
    int outgoing = 0;
    int incoming = 0;
};

// What the data of an admin report request asks for.
struct AdminReportRequest {
    std::string email;
    TDateTime firstDay = 0;  // 0: the period is open at its start
    TDateTime lastDay = 0;
    std::vector<std::string> users;  // empty: every user
};

// Reads "address;dd.mm.yyyy;dd.mm.yyyy[;user;...]". Fields are separated by ";"
// and by blanks outside double quotes. A missing or empty address gives
// reportEmail, a missing or invalid first day 0, a missing or invalid last day
// today (00:00).
AdminReportRequest ParseAdminReportRequest(const std::string& commandData, const std::string& reportEmail,
                                           TDateTime today);

class AdminCommands {
public:
    // applicationPath: the installation directory, whose folder "Templates" holds
    // the report's page. The schedule counts from now.
    AdminCommands(ServerHost& host, Replies& replies, std::string applicationPath);

    // The service's start: the schedule counts from now again.
    void Start();

    // Executes the unprocessed commands addressed to the SMS server and marks each
    // processed. A command whose execution raises stays unprocessed and the error
    // goes on to the tick; when it raises the same way at its next attempt, it is
    // marked processed and the panel says so.
    void OperateCommands();
    void ProceedAdminReportRequest(const std::string& commandData);
    // Sends the periodic report at the first check after midnight, when the
    // schedule asks for one that day. The check time moves on even when it fails.
    void OperatePeriodicAdminReports();
    // Builds the report and queues it to the address; whether it was queued.
    // Raises when the report's page or its rows cannot be read.
    bool PrepareAndSendAdminReport(const std::string& email, TDateTime firstDay, TDateTime lastDay,
                                   const std::vector<std::string>& users);
    // users empty: every user.
    std::unique_ptr<TAdminReport> CreateAdminReport(TDateTime firstDay, TDateTime lastDay,
                                                    const std::vector<std::string>& users);
    // The same report's page, written while the journal is read, so that a period of
    // a million SMS is not held as records first. Raises as CreateAdminReport.
    AdminReportText AdminReportPage(TDateTime firstDay, TDateTime lastDay, const std::vector<std::string>& users);

    TDateTime LastAdminReportCheckTime() const { return fLastAdminReportCheckTime; }

private:
    void Execute(const TCommand& command);
    // The report's page file; raises when it is missing.
    std::string ReportTemplateFile() const;
    struct ReportUser {
        std::string name;
        std::string email;
        int32_t limitsLeft = 0;
        TDateTime limitsDate = 0;
    };
    // The users of the report in their order; journalUsers: the user list as the
    // journal names them.
    std::vector<ReportUser> ReadReportUsers(const std::vector<std::string>& users,
                                            std::vector<std::string>& journalUsers);
    // counts: by the user's key; nothing when they could not be read.
    static std::unique_ptr<TAdminReportUserRecord> UserRecord(
        const ReportUser& user, const std::optional<std::map<std::string, MessageCounts>>& counts);

    ServerHost& host_;
    Replies& replies_;
    std::string applicationPath_;
    TDateTime fLastAdminReportCheckTime = 0;
    // Command id -> how its last attempt failed.
    std::map<int32_t, std::string> failedOnce_;
    // Commands executed whose processed mark could not be written: they are not
    // executed again, only marked.
    std::set<int32_t> executedUnmarked_;
};

}  // namespace talvo
