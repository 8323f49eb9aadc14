/*
 * Runs the administrator's command rows and builds the admin report that such a row, or the daily
 * schedule, asks for. Both ways meet in PrepareAndSendAdminReport, which gets the page text from
 * AdminReportPage and puts it into the response queue. The page is written row by row while the
 * journal is read if the template allows it; otherwise CreateAdminReport collects the records
 * first. Two id-keyed members carry failed and executed-but-unmarked commands from one tick to the
 * next, and the last check time decides when a day has passed. Errors go up to the caller, except
 * a command's repeated failure, which drops the command.
 */
#include "server/AdminCommands.h"

#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/Exceptions.h"
#include "core/ModemSettings.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "data/FBConnection.h"
#include "messages/AdminReport.h"
#include "server/Replies.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {

using text::Format;


// The request's fields: the comma-text reader with ";" in the place of ",". The
// two characters are swapped before and after, so commas inside fields survive.
std::vector<std::string> SplitRequestData(const std::string& data) {
    auto swap = [](std::string s) {
        for (char& c : s) {
            if (c == ';')
                c = ',';
            else if (c == ',')
                c = ';';
        }
        return s;
    };
    std::vector<std::string> fields = FromCommaText(swap(data));
    for (std::string& f : fields) f = swap(std::move(f));
    return fields;
}

// Each "%s" of a translated text filled in turn, without handing the
// translation to printf.
std::string FillIn(std::string pattern, const std::vector<std::string>& values) {
    // The search goes on behind the inserted value, so a "%s" inside a value is not taken for a
    // placeholder. Values left over when the placeholders run out are dropped, and placeholders
    // left over stay in the text.
    size_t from = 0;
    for (const std::string& v : values) {
        const size_t at = pattern.find("%s", from);
        if (at == std::string::npos) break;
        pattern.replace(at, 2, v);
        from = at + v.size();
    }
    return pattern;
}

// Letter case is ignored, because a typed address may differ from the stored one in it.
bool Listed(const std::vector<std::string>& users, const std::string& email) {
    for (const std::string& u : users)
        if (text::SameTextUnicode(u, email)) return true;
    return false;
}

// OperateCommands compares this text between two attempts, so both the class and the message must
// be equal for a failure to count as the same one.
std::string FailureOf(const std::exception& e) { return ExceptionClassName(e) + ": " + e.what(); }

}  // namespace

AdminReportRequest ParseAdminReportRequest(const std::string& commandData, const std::string& reportEmail,
                                           TDateTime today) {
    const std::vector<std::string> fields = SplitRequestData(commandData);
    AdminReportRequest r;
    r.email = fields.empty() ? std::string() : text::Trim(fields[0]);
    if (r.email.empty()) r.email = reportEmail;
    // The field count is tested first, since the index is not valid for a shorter request.
    if (fields.size() < 2 || !datetime::TryParseDottedDate(text::Trim(fields[1]), r.firstDay)) r.firstDay = 0;
    if (fields.size() < 3 || !datetime::TryParseDottedDate(text::Trim(fields[2]), r.lastDay))
        r.lastDay = datetime::DateOf(today);
    // The fourth field decides whether there is a user list at all: if it is blank, the report
    // covers every user.
    if (fields.size() >= 4 && !text::Trim(fields[3]).empty()) r.users.assign(fields.begin() + 3, fields.end());
    return r;
}

// The delimiter is put at the end here because ReportTemplateFile simply appends the relative
// template path.
AdminCommands::AdminCommands(ServerHost& host, Replies& replies, std::string applicationPath)
    : host_(host),
      replies_(replies),
      applicationPath_(paths::IncludeTrailingPathDelimiter(applicationPath)),
      fLastAdminReportCheckTime(datetime::Now()) {}

void AdminCommands::Start() { fLastAdminReportCheckTime = datetime::Now(); }

// ---------------------------------------------------------------- commands

void AdminCommands::OperateCommands() {
    // Command 7 that fails is noted in failedOnce_ and stays unmarked. If the next tick brings the
    // same failure text, the command is logged and marked; if the text differs, the new one is
    // noted and the command gets another attempt.
    FBConnection& db = host_.Database();
    const CommandList commands = db.GetCommands(csrRelaygate, csrUnknown);
    for (const auto& command : commands) {
        const int32_t id = command->id;
        // An id in executedUnmarked_ goes straight to the marking below, so a report already
        // queued is not sent twice when only the mark failed. The set lives in memory and does not
        // outlast the process.
        if (executedUnmarked_.count(id) == 0) {
            try {
                Execute(*command);
                // A success clears the note, so an earlier failure of this id no longer counts
                // towards dropping it.
                failedOnce_.erase(id);
            } catch (const std::exception& e) {
                const std::string failure = FailureOf(e);
                const auto before = failedOnce_.find(id);
                if (before == failedOnce_.end() || before->second != failure) {
                    // Perhaps passing (a lock, a file being replaced): the next tick tries again.
                    failedOnce_[id] = failure;
                    // This also leaves the loop: the commands behind this one wait for the next
                    // tick.
                    throw;
                }
                // The same failure twice will not go away by itself; trying on would ask
                // the watchdog for a restart at every tick.
                failedOnce_.erase(before);
                // After this the code falls through to the marking, which is what takes the
                // dropped command out of the queue.
                host_.WriteToLog(Format("%s %d: %s", _("Command cannot be executed and is dropped").c_str(), id,
                                        failure.c_str()),
                                 true, true);
            }
        }
        // A command whose mark fails is not executed again; the mark is tried again.
        if (db.SetCommandProcessed(id))
            executedUnmarked_.erase(id);
        else
            executedUnmarked_.insert(id);
    }
}

// An unknown type is logged and returns normally, so the caller marks it processed and it does not
// come back.
void AdminCommands::Execute(const TCommand& command) {
    switch (command.commandType) {
        case ctAdminReportRequest:
            ProgramLogMessage("Admin report request received with data: " + command.commandData, llInfo);
            ProceedAdminReportRequest(command.commandData);
            break;
        default:
            ProgramLogMessage(Format("Unknown command received: %d", static_cast<int>(command.commandType)),
                              llError);
            break;
    }
}

void AdminCommands::ProceedAdminReportRequest(const std::string& commandData) {
    const AdminReportRequest r =
        ParseAdminReportRequest(commandData, host_.Profile().Get_Reports()->GetReportEmail(), datetime::Now());
    PrepareAndSendAdminReport(r.email, r.firstDay, r.lastDay, r.users);
}

// ---------------------------------------------------------------- schedule

void AdminCommands::OperatePeriodicAdminReports() {
    // The time is read once and the same value is stored at the end. Were it read again after a
    // report that ran past midnight, the stored day would already be the new one and that day's
    // check would find no change.
    const TDateTime now = datetime::Now();
    const auto reports = host_.Profile().Get_Reports();
    const std::string reportEmail = reports->GetReportEmail();
    const int32_t periodType = reports->GetReportPeriodType();
    // The check time does not move while reports are switched off.
    if (reportEmail.empty() || periodType == 0) return;
    try {
        const TDateTime today = datetime::DateOf(now);
        // The difference of two dates is a floating-point number, hence the rounding. It must be
        // exactly one: 0 means the same day, and after a gap of two or more days no report is
        // made, but the check time still moves on.
        if (std::lround(today - datetime::DateOf(fLastAdminReportCheckTime)) == 1) {
            ProgramLogMessage("OperatePeriodicAdminReports: it's next day!", llDebug);
            std::vector<std::string> users;
            // With the filter off, or with nothing but blanks in its list, users stays empty,
            // which stands for every user.
            if (reports->GetUseUserFilter()) {
                for (const std::string& u : text::Split(reports->GetUsersForReport(), ";"))
                    if (!text::Trim(u).empty()) users.push_back(text::Trim(u));
            }
            const DateParts day = datetime::Decode(today);
            TDateTime firstDay = 0;
            bool chosen = false;
            // Each period ends today and starts one unit earlier. On 01.03.2024 the monthly report
            // starts at 01.02.2024, and on 01.01.2025 the yearly one starts at 01.01.2024. On days
            // that do not fit the type, chosen stays false and nothing is sent.
            switch (periodType) {
                case 1:
                    ProgramLogMessage("OperatePeriodicAdminReports: Creating daily admin report..", llInfo);
                    firstDay = datetime::IncDay(today, -1);
                    chosen = true;
                    break;
                case 2:
                    if (datetime::DayOfWeek(today) == 2) {
                        ProgramLogMessage("OperatePeriodicAdminReports: Creating weekly admin report..", llInfo);
                        firstDay = datetime::IncDay(today, -7);
                        chosen = true;
                    }
                    break;
                case 3:
                    if (day.day == 1) {
                        ProgramLogMessage("OperatePeriodicAdminReports: Creating monthly admin report..", llInfo);
                        firstDay = datetime::IncMonth(today, -1);
                        chosen = true;
                    }
                    break;
                case 4:
                    if (day.day == 1 && day.month == 1) {
                        ProgramLogMessage("OperatePeriodicAdminReports: Creating yearly admin report..", llInfo);
                        firstDay = datetime::IncMonth(today, -12);
                        chosen = true;
                    }
                    break;
                default: break;
            }
            if (chosen) {
                ProgramLogMessage("OperatePeriodicAdminReports: Creating Admin Report...", llDebug);
                PrepareAndSendAdminReport(reportEmail, firstDay, today, users);
            }
        }
    } catch (...) {
        // A report that failed is not tried again: the schedule has moved on.
        fLastAdminReportCheckTime = now;
        throw;
    }
    fLastAdminReportCheckTime = now;
}

// ---------------------------------------------------------------- the report

bool AdminCommands::PrepareAndSendAdminReport(const std::string& email, TDateTime firstDay, TDateTime lastDay,
                                              const std::vector<std::string>& users) {
    // The page is made before anything is queued, so a failure while building it leaves no reply
    // behind. The subject becomes, for example, "Admin Report (01.02.2024 - 01.03.2024)" in the
    // untranslated wording.
    const std::string page = AdminReportPage(firstDay, lastDay, users).page;
    const std::string subject = FillIn(_("Admin Report (%s - %s)"), {datetime::Format("dd.mm.yyyy", firstDay),
                                                                     datetime::Format("dd.mm.yyyy", lastDay)});
    return replies_.PutToResponseQueue(page, email, subject, "", kReplyTypeOk, true);
}

// Both ways of building the report call this before they touch the database, so a missing template
// fails before any rows are read.
std::string AdminCommands::ReportTemplateFile() const {
    // Without its page the report would be an empty mail that looks delivered.
    const std::string templateFile = applicationPath_ + "Templates/Report.html";
    if (!paths::FileExists(templateFile)) throw EInOutError("Cannot open the admin report template " + templateFile);
    return templateFile;
}

std::vector<AdminCommands::ReportUser> AdminCommands::ReadReportUsers(const std::vector<std::string>& users,
                                                                      std::vector<std::string>& journalUsers) {
    FBConnection& db = host_.Database();
    // The journal names users by their stored address; a listed address in other
    // letter case is taken as that user's.
    journalUsers = users;
    std::vector<ReportUser> out;
    ReleasedDataset rows(db, db.GetUsersForExport());
    if (!rows) throw fb::EDatabaseError("Cannot read the users for the admin report");
    for (rows->First(); !rows->Eof(); rows->Next()) {
        std::string email = rows->FieldByName("email").AsString();
        if (!users.empty()) {
            if (!Listed(users, email)) continue;
            for (std::string& u : journalUsers)
                if (text::SameTextUnicode(u, email)) u = email;
        }
        // The limits end the given number of days after the period began: 01.03.2024 with a period
        // of 30 gives 31.03.2024.
        const TDateTime limitsDate = datetime::IncDay(rows->FieldByName("period_begin").AsDateTime(),
                                                      rows->FieldByName("period").AsInteger());
        out.push_back(ReportUser{rows->FieldByName("name").AsString(), std::move(email),
                                 rows->FieldByName("limits_left").AsInteger(), limitsDate});
    }
    return out;
}

std::unique_ptr<TAdminReportUserRecord> AdminCommands::UserRecord(
    const ReportUser& user, const std::optional<std::map<std::string, MessageCounts>>& counts) {
    // A user without rows has none; when the counts cannot be read every user shows
    // -1, as a failed count does.
    MessageCounts userCounts{-1, -1};
    // The map is searched by exact key, which works because user.email holds the stored spelling
    // and not the one typed in a request.
    if (counts) {
        const auto found = counts->find(user.email);
        userCounts = found == counts->end() ? MessageCounts{} : found->second;
    }
    return std::make_unique<TAdminReportUserRecord>(user.name, user.email, userCounts.outgoing, userCounts.incoming,
                                                    user.limitsLeft, user.limitsDate);
}

// Holds all records in memory until the page is made. AdminReportPage falls back to it when the
// template cannot be filled while reading.
std::unique_ptr<TAdminReport> AdminCommands::CreateAdminReport(TDateTime firstDay, TDateTime lastDay,
                                                               const std::vector<std::string>& users) {
    auto report = std::make_unique<TAdminReport>(ReportTemplateFile());
    report->SetBeginDateTime(firstDay);
    report->SetEndDateTime(lastDay);
    // Failed counts do not stop the report, they show as -1; unreadable users or an unreadable
    // journal raise an error instead.
    FBConnection& db = host_.Database();
    // One pass over the period for every user's counts.
    const std::optional<std::map<std::string, MessageCounts>> counts = db.messagesCountsByUser(firstDay, lastDay);
    std::vector<std::string> journalUsers;
    // This must run before the journal query, because it fills journalUsers, by which that query
    // selects its rows.
    for (const ReportUser& user : ReadReportUsers(users, journalUsers)) report->AddUserRecord(UserRecord(user, counts));

    ReleasedDataset history(db, db.GetHistory(firstDay, lastDay, &journalUsers));
    if (!history) throw fb::EDatabaseError("Cannot read the journal for the admin report");
    // The columns are looked up once: a field reads the row under the cursor.
    const fb::Field dateTime = history->FieldByName("date_time"), user = history->FieldByName("user_id"),
                    senderId = history->FieldByName("sender_id"), recipient = history->FieldByName("receipient"),
                    deliveryStatus = history->FieldByName("delivery_status"),
                    smsCount = history->FieldByName("sms_count"), status = history->FieldByName("delivered_id");
    for (history->First(); !history->Eof(); history->Next()) {
        auto record = std::make_unique<TAdminReportSmsRecord>(dateTime.AsDateTime(), user.AsString(),
                                                              senderId.AsString(), recipient.AsString(),
                                                              deliveryStatus.AsString(), smsCount.AsInteger());
        // The null test comes first, so a row without a delivered_id counts as outgoing.
        if (!status.IsNull() && status.AsInteger() == 8)
            report->AddIncomingRecord(std::move(record));
        else
            report->AddOutgoingRecord(std::move(record));
    }
    return report;
}

namespace {

// A text column's value without a copy; other kinds as Field::AsString gives them,
// in `spare`.
std::string_view TextOf(const fb::Field& field, std::string& spare) {
    // The returned view points into the field's value or into spare. It holds only until the
    // cursor moves or spare is written again, so each column of one row needs a spare of its own.
    const fb::Value& v = field.Raw();
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    spare = field.AsString();
    return spare;
}

}  // namespace

// Writes the page in one pass over the journal. It gives up that way at two points, before reading
// when the writer cannot stream this template, and after reading when Page returns nothing; both
// times the report is built anew by whole.
AdminReportText AdminCommands::AdminReportPage(TDateTime firstDay, TDateTime lastDay,
                                               const std::vector<std::string>& users) {
    const std::string templateFile = ReportTemplateFile();
    AdminReportWriter writer(templateFile, firstDay, lastDay);
    auto whole = [&] {
        const auto report = CreateAdminReport(firstDay, lastDay, users);
        return AdminReportText{report->ToHTMLVersion(), report->GetSmsCountOutgoing(),
                               report->GetSmsCountIncoming()};
    };
    if (!writer.Streams()) return whole();
    std::vector<std::string> journalUsers;
    // Read ahead of the journal for the list of names it selects by; the user records themselves
    // are added later, once their counts are known.
    const std::vector<ReportUser> reportUsers = ReadReportUsers(users, journalUsers);

    // Each journal row goes into the page as it is read; none is kept.
    struct Columns {
        fb::Field dateTime, user, senderId, recipient, deliveryStatus, smsCount, status;
    };
    // Empty until the first row arrives, because the fields can be looked up only on a dataset the
    // callback receives. A period without rows never fills it.
    std::optional<Columns> columns;
    std::string spare[4];
    // The users' counts come from the same read.
    std::map<std::string, MessageCounts> counts;
    const bool read = host_.Database().forEachHistoryRow(firstDay, lastDay, &journalUsers, [&](const fb::Dataset& row) {
        if (!columns)
            columns.emplace(Columns{row.FieldByName("date_time"), row.FieldByName("user_id"),
                                    row.FieldByName("sender_id"), row.FieldByName("receipient"),
                                    row.FieldByName("delivery_status"), row.FieldByName("sms_count"),
                                    row.FieldByName("delivered_id")});
        const Columns& c = *columns;
        AdminReportWriter::Sms sms;
        // The views set below stay valid until the writer call at the end of this callback, as the
        // row and the four spares are untouched in between.
        sms.dateTime = c.dateTime.AsDateTime();
        sms.userID = TextOf(c.user, spare[0]);
        sms.senderID = TextOf(c.senderId, spare[1]);
        sms.receiverPhone = TextOf(c.recipient, spare[2]);
        sms.status = TextOf(c.deliveryStatus, spare[3]);
        sms.smsCount = c.smsCount.AsInteger();
        if (!c.status.IsNull() && c.status.AsInteger() == 8)
            writer.AddIncoming(sms);
        else
            writer.AddOutgoing(sms);
    }, &counts);
    // Rows may already have gone into the writer by now; the exception discards them with it, so
    // no partial page is returned.
    if (!read) throw fb::EDatabaseError("Cannot read the journal for the admin report");
    // Wrapped as a present value, so that UserRecord shows a user missing from the map with no
    // messages rather than with -1.
    const std::optional<std::map<std::string, MessageCounts>> userCounts(std::move(counts));
    for (const ReportUser& user : reportUsers) writer.AddUserRecord(UserRecord(user, userCounts));
    std::optional<std::string> page = writer.Page();
    // The template's tables turned out to depend on the rows: the report is made whole.
    if (!page) return whole();
    return AdminReportText{std::move(*page), writer.GetSmsCountOutgoing(), writer.GetSmsCountIncoming()};
}

}  // namespace talvo
