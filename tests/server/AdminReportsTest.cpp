// Console commands and admin reports against a real database, with the clock in
// the tests' hands: the command rows, the request data, the report's content and
// the daily, weekly, monthly and yearly schedule.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Profile.h"
#include "core/Text.h"
#include "messages/AdminReport.h"
#include "messages/HtmlReply.h"
#include "messages/RepliesSupport.h"
#include "server/AdminCommands.h"
#include "server/Replies.h"
#include "server/RoadRig.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Day and time of day add up because a TDateTime counts days and keeps the time as the fraction:
// At(2026, 3, 1, 12, 0) lies half a day after At(2026, 3, 1).
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return datetime::EncodeDate(y, mo, d) + datetime::EncodeTime(h, mi, s, 0);
}

// "&#NN;" references back to text.
std::string Decoded(const std::string& raw) {
    // Only complete decimal references are turned back. A "&#" with no semicolon after it, and
    // named ones such as "&lt;", are copied byte by byte. A reference that does not start with a
    // number makes std::stoul throw, which fails the test.
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 2, "&#") == 0) {
            const size_t semi = raw.find(';', i);
            if (semi != std::string::npos) {
                // The digits sit between "&#" and the semicolon. For "&#65;b", i is 0 and semi is
                // 4, so substr(2, 2) gives "65", "A" is appended and reading goes on at index 5.
                text::AppendUtf8(out, static_cast<char32_t>(std::stoul(raw.substr(i + 2, semi - i - 2))));
                i = semi + 1;
                continue;
            }
        }
        out += raw[i++];
    }
    return out;
}

// A report page whose every line is one row of fields: the period and counts,
// then "U|..." user rows, "O|..." outgoing and "I|..." incoming SMS rows.
const std::vector<std::string> kReportPage = {
    "<%report_begin_datetime%>|<%report_end_datetime%>|<%report_sms_total_count%>|<%report_sms_outgoing_count%>|"
    "<%report_sms_incoming_count%>",
    "<tbody id=\"users\">",
    "U|<%report_data_Username%>|<%report_data_Userid%>|<%report_data_UserOutSms_count%>|"
    "<%report_data_UserInSms_count%>|<%report_data_Limits_left%>|<%report_data_Limits_Date%>",
    "</tbody>",
    "<tbody id=\"outgoing\">",
    "O|<%report_data_Date%>|<%report_data_Userid%>|<%report_data_Senderid%>|<%report_data_Receiver%>|"
    "<%report_data_sms_count%>|<%report_data_Status%>",
    "</tbody>",
    "<tbody id=\"incoming\">",
    "I|<%report_data_Date%>|<%report_data_Userid%>|<%report_data_Senderid%>|<%report_data_Receiver%>|"
    "<%report_data_sms_count%>|<%report_data_Status%>",
    "</tbody>",
};

// The rows of one kind ("U", "O", "I") of a page made from kReportPage, decoded.
std::vector<std::string> Rows(const std::string& page, const std::string& kind) {
    // The line is cut and its kind prefix removed before decoding, so a character that the page
    // wrote as a reference, a line break for instance, cannot start a new row here. The result
    // keeps the order of the page, which the tests compare as well.
    std::vector<std::string> out;
    for (const std::string& line : text::Split(page, "\r\n"))
        if (line.starts_with(kind + "|")) out.push_back(Decoded(line.substr(kind.size() + 1)));
    return out;
}

const std::string kAdmin = "admin@example.com";
const std::string kAnna = "anna@example.com";
const std::string kBob = "bob@example.com";

// Google Test builds a new fixture for each test, so the users, the queued mails and the check
// time start afresh. Tests steer the code through `now` and read the outcome from replies.queued,
// rig.panel and the database.
class AdminReportsFixture : public ::testing::Test {
protected:
    AdminReportsFixture() {
        // The lambda reads `now` at each call, so assigning `now` is enough to move the clock. The
        // members are already built when this body runs, so their constructors do not see the
        // test's time.
        datetime::SetClock([this] { return datetime::ToTimePoint(now); });
    }
    // The clock function holds a pointer to this fixture and the clock is global, so it has to be
    // cleared before `now` goes away. A destructor body runs before the members are destroyed,
    // which gives that order.
    ~AdminReportsFixture() override { datetime::SetClock({}); }

    // Gives the usual starting point: the shipped template in place, an address for scheduled
    // reports and two users. No period type is chosen here, so the schedule tests set their own.
    void SetUp() override {
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        std::filesystem::copy_file(SourceFile("templates/Report.html"), ReportTemplate());
        rig.profile->Get_Reports()->SetReportEmail(kAdmin);
        ASSERT_TRUE(rig.db.AddUser(kAnna, "Anna", 10, 30, "", "anna", "", "", "", 0));
        // Bob is the contrast to Anna: with no name, a report shows his address in the name
        // column, and with a limit of -1 it shows "Unlim" and an empty limits date.
        ASSERT_TRUE(rig.db.AddUser(kBob, "", -1, 30, "", "bob", "", "", "", 0));
    }

    std::string ReportTemplate() const { return rig.app.path() + "/Templates/Report.html"; }
    void UseRowTemplate() {
        // The template may be swapped while admin already exists, because it is read when a report
        // is made. There is no way back to the shipped page except removing this file and copying
        // the original again, since copy_file refuses an existing target.
        std::filesystem::remove(ReportTemplate());
        WriteAll(ReportTemplate(), text::Join(kReportPage, "\n") + "\n");
    }
    // The service starts at t: the schedule counts from there.
    void StartAt(TDateTime t) {
        // The clock must be set before Start, which takes the current time as the last check. The
        // test for a missing address or period reads exactly this value back.
        now = t;
        admin.Start();
    }
    // Plays one pass of the service's timer at time t. Exceptions are let through, which the test
    // of a failed report relies on.
    void TickAt(TDateTime t) {
        now = t;
        admin.OperatePeriodicAdminReports();
    }
    // One journal row; `extra` sets further columns as SQL.
    void Row(const std::string& user, const std::string& receipient, const std::string& extra) {
        // The id is drawn first so that the UPDATE below can find the row again. Columns that
        // `extra` does not name keep what the INSERT left in them.
        const int64_t id = rig.db.Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE");
        rig.db.ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, text) VALUES (:id, :u, :r, 'x')",
                       {{"id", id}, {"u", user}, {"r", receipient}});
        // `extra` goes into the statement as it stands, so callers write their own quotes and
        // TIMESTAMP literals, and it must name at least one column.
        rig.db.ExecSQL("UPDATE HISTORY SET " + extra + " WHERE id = :id", {{"id", id}});
    }
    // Works out the date a report should show next to the remaining limit: the start of the user's
    // period plus its length in days. A period begun on 20 February 2026 with 30 days gives 22
    // March. It is needed for users whose start date the test did not set itself.
    TDateTime LimitsDate(const std::string& user) {
        fb::Dataset ds = rig.db.QuerySQL("SELECT period_begin, period FROM USERS WHERE email = :e", {{"e", user}});
        return datetime::IncDay(ds.FieldByName("period_begin").AsDateTime(), ds.FieldByName("period").AsInteger());
    }
    // Takes the title from the database, so the expected rows follow the status table instead of
    // repeating its wording.
    std::string StatusTitle(int status) {
        return rig.db.ScalarText("SELECT title FROM DELIVERED_STATUS WHERE id = :id", {{"id", int64_t{status}}});
    }
    std::vector<std::string> Subjects() const {
        std::vector<std::string> out;
        for (const auto& q : replies.queued) out.push_back(q.subject);
        return out;
    }

    TDateTime now = At(2026, 3, 1, 12, 0);
    // The order of these members matters: replies is built from rig, and admin from both, so each
    // must be declared after what it uses. Destruction then runs the other way round.
    RoadRig rig;
    RecordingReplies replies{rig};
    AdminCommands admin{rig, replies, rig.app.path()};
};

// ------------------------------------------------------------------ schedule

using AdminReportsSchedule = AdminReportsFixture;

// A report is due at the first check of a new day, provided the last check was on the day before
// and the period ends there. The dates in the subject run from the start of the finished period to
// the day of the check: on Monday 2 March a weekly report covers 23.02.2026 to 02.03.2026.
TEST_F(AdminReportsSchedule, SendsAtTheFirstCheckAfterMidnightWhenThePeriodEndsThatDay) {
    // 1 March 2026 is a Sunday.
    struct Case {
        const char* name;
        int periodType;
        TDateTime start, tick;
        // Empty when no mail may be queued for the case.
        std::optional<std::string> subject;
    };
    const Case cases[] = {
        {"daily, started 23:59", 1, At(2026, 3, 1, 23, 59), At(2026, 3, 2, 0, 0, 15),
         "Admin Report (01.03.2026 - 02.03.2026)"},
        {"daily, started 00:05", 1, At(2026, 3, 2, 0, 5), At(2026, 3, 2, 0, 5, 15), std::nullopt},
        {"daily, no check for more than a day", 1, At(2026, 3, 1, 10, 0), At(2026, 3, 3, 0, 0, 15), std::nullopt},
        {"weekly, on Monday", 2, At(2026, 3, 1, 23, 59), At(2026, 3, 2, 0, 0, 15),
         "Admin Report (23.02.2026 - 02.03.2026)"},
        {"weekly, on Tuesday", 2, At(2026, 3, 2, 23, 59), At(2026, 3, 3, 0, 0, 15), std::nullopt},
        {"monthly, on the 1st", 3, At(2026, 2, 28, 23, 59), At(2026, 3, 1, 0, 0, 15),
         "Admin Report (01.02.2026 - 01.03.2026)"},
        {"monthly, on the 2nd", 3, At(2026, 3, 1, 23, 59), At(2026, 3, 2, 0, 0, 15), std::nullopt},
        {"yearly, on 1 January", 4, At(2025, 12, 31, 23, 59), At(2026, 1, 1, 0, 0, 15),
         "Admin Report (01.01.2025 - 01.01.2026)"},
        {"yearly, on 1 February", 4, At(2026, 1, 31, 23, 59), At(2026, 2, 1, 0, 0, 15), std::nullopt},
        {"no such period", 5, At(2026, 3, 1, 23, 59), At(2026, 3, 2, 0, 0, 15), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replies.queued.clear();
        rig.profile->Get_Reports()->SetReportPeriodType(c.periodType);
        // Starting again in each pass resets the last check time, so no case depends on the tick
        // of the one before.
        StartAt(c.start);
        TickAt(c.tick);
        // The check time moves on even when nothing is due, and also for the period type 5 that
        // matches no schedule.
        EXPECT_EQ(admin.LastAdminReportCheckTime(), c.tick);
        if (!c.subject) {
            EXPECT_TRUE(replies.queued.empty());
            continue;
        }
        ASSERT_EQ(replies.queued.size(), 1u);
        const auto& mail = replies.queued[0];
        EXPECT_EQ(mail.subject, *c.subject);
        EXPECT_EQ(mail.to, kAdmin);
        EXPECT_EQ(mail.fromTitle, "");
        EXPECT_EQ(mail.replyType, "TalvoSMSOK");
        EXPECT_TRUE(mail.isHtml);
        EXPECT_NE(mail.text.find("SMS report"), std::string::npos);
    }
}

// Of the five checks only two come first on a new day. 23:59:45 is still the day of the start,
// 00:00:15 sends, 00:00:30 and 23:59:50 fall on a day already checked, and 00:00:05 on 3 March
// sends again.
TEST_F(AdminReportsSchedule, OneReportPerNightAndNextNightAgain) {
    rig.profile->Get_Reports()->SetReportPeriodType(1);
    StartAt(At(2026, 3, 1, 23, 59));
    TickAt(At(2026, 3, 1, 23, 59, 45));
    TickAt(At(2026, 3, 2, 0, 0, 15));
    TickAt(At(2026, 3, 2, 0, 0, 30));
    TickAt(At(2026, 3, 2, 23, 59, 50));
    TickAt(At(2026, 3, 3, 0, 0, 5));
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"Admin Report (01.03.2026 - 02.03.2026)",
                                                    "Admin Report (02.03.2026 - 03.03.2026)"}));
}

// With no address or with period type 0 the check ends before it records its time. This differs
// from an unknown type such as 5, where the time is moved although nothing is sent.
TEST_F(AdminReportsSchedule, WithoutAddressOrPeriodTheCheckTimeStays) {
    struct Case {
        const char* name;
        std::string email;
        int periodType;
    };
    const Case cases[] = {{"no period", kAdmin, 0}, {"no address", "", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.profile->Get_Reports()->SetReportEmail(c.email);
        rig.profile->Get_Reports()->SetReportPeriodType(c.periodType);
        StartAt(At(2026, 3, 1, 23, 59));
        TickAt(At(2026, 3, 2, 0, 0, 15));
        EXPECT_EQ(admin.LastAdminReportCheckTime(), At(2026, 3, 1, 23, 59));
        EXPECT_TRUE(replies.queued.empty());
    }
}

// The check time is recorded before the report is made. When the missing template makes the first
// tick throw, 00:00:15 is therefore already stored, and the tick at 00:00:30 finds the day checked
// and sends nothing, even with the template back in place.
TEST_F(AdminReportsSchedule, AFailedReportIsNotTriedAgain) {
    rig.profile->Get_Reports()->SetReportPeriodType(1);
    std::filesystem::remove(ReportTemplate());
    StartAt(At(2026, 3, 1, 23, 59));
    EXPECT_THROW(TickAt(At(2026, 3, 2, 0, 0, 15)), EInOutError);
    EXPECT_EQ(admin.LastAdminReportCheckTime(), At(2026, 3, 2, 0, 0, 15));
    std::filesystem::copy_file(SourceFile("templates/Report.html"), ReportTemplate());
    EXPECT_NO_THROW(TickAt(At(2026, 3, 2, 0, 0, 30)));
    EXPECT_TRUE(replies.queued.empty());
}

TEST_F(AdminReportsSchedule, TheUserFilterOfTheSettingsNarrowsTheReport) {
    UseRowTemplate();
    auto reports = rig.profile->Get_Reports();
    reports->SetReportPeriodType(1);
    // The entry differs in letter case from the stored address and is followed by a separator and
    // a blank. It must still select Bob and nobody else.
    reports->SetUsersForReport("BOB@example.com; ");
    struct Case {
        const char* name;
        bool useFilter;
        size_t users;
    };
    const Case cases[] = {{"filter on", true, 1}, {"filter off", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replies.queued.clear();
        // The list itself stays set in both cases; with the switch off it is ignored and both
        // users are reported.
        reports->SetUseUserFilter(c.useFilter);
        StartAt(At(2026, 3, 1, 23, 59));
        TickAt(At(2026, 3, 2, 0, 0, 15));
        ASSERT_EQ(replies.queued.size(), 1u);
        const auto users = Rows(replies.queued[0].text, "U");
        ASSERT_EQ(users.size(), c.users);
        // User rows are ordered by address, so Bob comes last whether he is alone or follows Anna.
        EXPECT_NE(users.back().find(kBob), std::string::npos);
    }
}

// ------------------------------------------------------------------ content

using AdminReportsContent = AdminReportsFixture;

TEST_F(AdminReportsContent, UsersAndTheSentAndReceivedSmsOfThePeriod) {
    UseRowTemplate();
    // Fixes the two values that the user row shows for Anna: 4 messages left, which the page
    // prints in red, and a limits date of 22 March, 30 days after 20 February.
    rig.db.ExecSQL("UPDATE USERS SET limits_left = 4, period_begin = TIMESTAMP '2026-02-20 00:00:00' "
                   "WHERE email = :e",
                   {{"e", kAnna}});
    ASSERT_TRUE(rig.db.AddUser("carl@example.com", "Carl", 10, 30, "", "carl", "", "", "", 0));
    // Anna's three rows differ in one respect each: this one is sent and inside the period, the
    // next is inside but not sent, and the third is sent but dated before the period.
    Row(kAnna, "+41791111111",
        "is_sent = 1, delivered_id = 11, sms_count = 2, sender_id = 'ACME', date_time = TIMESTAMP '2026-03-01 "
        "09:30:00'");
    Row(kAnna, "+41792222222", "is_sent = 0, delivered_id = 10, date_time = TIMESTAMP '2026-03-01 10:00:00'");
    Row(kAnna, "+41793333333", "is_sent = 1, delivered_id = 11, date_time = TIMESTAMP '2026-02-27 10:00:00'");
    Row(kBob, "+41794444444",
        "is_sent = 1, delivered_id = 8, sms_count = 1, sender_id = '41794444444', date_time = TIMESTAMP "
        "'2026-03-02 08:00:00'");

    // The last day is included as a whole: it is passed as midnight of 2 March, yet Bob's message
    // of 08:00 that day is reported. An empty user list means all users.
    const auto report = admin.CreateAdminReport(At(2026, 3, 1), At(2026, 3, 2), {});
    const std::string page = report->ToHTMLVersion();
    const std::string head = text::Split(page, "\r\n")[0];
    // The head counts sent messages as rows, not by their sms_count: Anna's message with an
    // sms_count of 2 adds one to outgoing, Bob's adds one to incoming, and the total is 2.
    EXPECT_EQ(head, "01.03.2026|02.03.2026|2|1|1");

    // By e-mail; outgoing counts every row of the period, sent or not.
    EXPECT_EQ(Rows(page, "U"),
              (std::vector<std::string>{
                  "Anna|" + kAnna + "|2|0|<font color=\"red\">4</font>|" + html::DateTimeToStr(At(2026, 3, 22)),
                  kBob + "|" + kBob + "|0|1|Unlim|",
                  "Carl|carl@example.com|0|0|10|" + html::DateTimeToStr(LimitsDate("carl@example.com"))}));
    // Only sent rows of the period, by date; status 8 is incoming.
    EXPECT_EQ(Rows(page, "O"), (std::vector<std::string>{html::DateTimeToStr(At(2026, 3, 1, 9, 30)) + "|" + kAnna +
                                                         "|ACME|+41791111111|2|" + StatusTitle(11)}));
    EXPECT_EQ(Rows(page, "I"), (std::vector<std::string>{html::DateTimeToStr(At(2026, 3, 2, 8, 0)) + "|" + kBob +
                                                         "|41794444444|+41794444444|1|" + StatusTitle(8)}));
}

// Both users have one sent message, so a filter applied only to the user table would still list
// two outgoing rows. The list has to narrow both parts of the report.
TEST_F(AdminReportsContent, AUserListInOtherLetterCaseNarrowsUsersAndJournal) {
    UseRowTemplate();
    Row(kAnna, "+41791111111", "is_sent = 1, delivered_id = 11, date_time = TIMESTAMP '2026-03-01 09:30:00'");
    Row(kBob, "+41794444444", "is_sent = 1, delivered_id = 11, date_time = TIMESTAMP '2026-03-01 10:00:00'");

    const auto report = admin.CreateAdminReport(At(2026, 3, 1), At(2026, 3, 2), {"BOB@Example.com"});
    const std::string page = report->ToHTMLVersion();
    const auto users = Rows(page, "U");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_TRUE(users[0].starts_with(kBob + "|" + kBob + "|1|0|"));
    const auto outgoing = Rows(page, "O");
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_NE(outgoing[0].find("+41794444444"), std::string::npos);
}

// A list without a match must not be treated like an empty one, which would report everybody.
TEST_F(AdminReportsContent, AListOfUnknownUsersReportsNobody) {
    UseRowTemplate();
    Row(kAnna, "+41791111111", "is_sent = 1, delivered_id = 11, date_time = TIMESTAMP '2026-03-01 09:30:00'");
    const auto report = admin.CreateAdminReport(At(2026, 3, 1), At(2026, 3, 2), {"nobody@example.com"});
    const std::string page = report->ToHTMLVersion();
    EXPECT_TRUE(Rows(page, "U").empty());
    EXPECT_TRUE(Rows(page, "O").empty());
}

// The error has to come before anything is queued, so that no mail goes out without its page.
TEST_F(AdminReportsContent, WithoutItsPageNoReportIsMade) {
    std::filesystem::remove(ReportTemplate());
    EXPECT_THROW(admin.PrepareAndSendAdminReport(kAdmin, 0, At(2026, 3, 2), {}), EInOutError);
    EXPECT_TRUE(replies.queued.empty());
}

// The same report can be had in two ways: CreateAdminReport collects records and renders them,
// while AdminReportPage writes the text as it reads. This test holds both to the same page and
// counts, so a change to one of them must be made in the other too.
TEST_F(AdminReportsContent, ThePageWrittenWhileReadingIsTheRecordsPage) {
    ASSERT_TRUE(rig.db.AddUser("carl@example.com", "Carl <C>", 3, 30, "", "carl", "", "", "", 0));
    rig.db.ExecSQL("UPDATE USERS SET limits_left = 2 WHERE email = 'carl@example.com'");
    // NULL is among the statuses because a sent message without one must still be listed; the
    // total of 31 at the end includes such rows.
    const char* statuses[] = {"8", "11", "10", "NULL", "51", "9"};
    // The remainders mix users, days, times and statuses without random data. Row 12, for example,
    // belongs to Anna, has status 8 and no sender, and is dated 2026-02-27 12:05:30. Where i is
    // divisible by 5 the time is exact midnight, the edge of a period.
    for (int i = 0; i < 36; ++i) {
        const std::string user = i % 3 == 0 ? kAnna : i % 3 == 1 ? kBob : "carl@example.com";
        const std::string day = "2026-02-" + std::string(i % 4 == 0 ? "27" : "28") + " " +
                                (i % 5 == 0 ? "00:00:00" : "1" + std::to_string(i % 10) + ":0" + std::to_string(i % 7) +
                                                               ":30");
        // Adding i to 1000000 keeps the numbers equally long and unique, so row 12 goes to
        // +41791000012. The sender's name holds the UTF-8 bytes of a letter outside ASCII; the hex
        // escape ends there only because the "n" after it is not a hex digit.
        Row(user, "+4179" + std::to_string(1000000 + i),
            "is_sent = " + std::string(i % 7 == 6 ? "0" : "1") + ", delivered_id = " + statuses[i % 6] +
                ", sms_count = " + std::to_string(i % 4) +
                (i % 2 ? ", sender_id = 'S\xC3\xA4nder " + std::to_string(i) + "'" : "") + ", date_time = TIMESTAMP '" +
                day + "'");
    }
    struct Period {
        const char* name;
        TDateTime first, last;
    };
    // A first day of 0 leaves the start open. The period from noon has times within the day at
    // both ends, where the two ways of making the page could most easily part.
    const Period periods[] = {{"both days", At(2026, 2, 27), At(2026, 2, 28)},
                              {"the second day", At(2026, 2, 28), At(2026, 2, 28)},
                              {"open start", 0, At(2026, 3, 10)},
                              {"from noon: that day's rows listed, not counted", At(2026, 2, 27, 12, 0),
                               At(2026, 2, 28, 18, 0)},
                              {"no rows", At(2026, 3, 1), At(2026, 3, 2)}};
    const std::vector<std::vector<std::string>> userLists = {{}, {"BOB@example.com"}, {kAnna, "carl@example.com"}};
    // The shipped template must come first, because UseRowTemplate replaces it for the rest of the
    // test. The check of the mail after the loops needs the row template still in place, as Rows
    // finds nothing without its prefixes.
    for (bool rowTemplate : {false, true}) {
        if (rowTemplate) UseRowTemplate();
        for (const Period& period : periods) {
            for (const auto& users : userLists) {
                SCOPED_TRACE(std::string(period.name) + ", " + std::to_string(users.size()) + " users, " +
                             (rowTemplate ? "row template" : "shipped template"));
                const auto records = admin.CreateAdminReport(period.first, period.last, users);
                const AdminReportText written = admin.AdminReportPage(period.first, period.last, users);
                EXPECT_EQ(written.page, records->ToHTMLVersion());
                EXPECT_EQ(written.outgoing, records->GetSmsCountOutgoing());
                EXPECT_EQ(written.incoming, records->GetSmsCountIncoming());
            }
        }
    }
    // The mail carries that page.
    replies.queued.clear();
    ASSERT_TRUE(admin.PrepareAndSendAdminReport(kAdmin, At(2026, 2, 27), At(2026, 2, 28), {}));
    ASSERT_EQ(replies.queued.size(), 1u);
    EXPECT_EQ(replies.queued[0].text, admin.CreateAdminReport(At(2026, 2, 27), At(2026, 2, 28), {})->ToHTMLVersion());
    // Unsent are the rows where i % 7 is 6, namely 6, 13, 20, 27 and 34. The other 31 must appear
    // exactly once, as outgoing or as incoming.
    EXPECT_EQ(Rows(replies.queued[0].text, "O").size() + Rows(replies.queued[0].text, "I").size(), 31u);  // 5 of 36 unsent
}

// ------------------------------------------------------------------ request data

TEST(AdminReportsRequestData, FieldsDatesAndUsers) {
    // The time of day is there on purpose: where the last day falls back to today, the cases
    // expect 10 March at midnight, without the 14:30.
    const TDateTime today = At(2026, 3, 10, 14, 30);
    const std::string fallback = "reports@example.com";
    struct Case {
        const char* data;
        std::string email;
        TDateTime firstDay, lastDay;
        std::vector<std::string> users;
    };
    // The fields are address, first day, last day and then users, parted by semicolons or blanks
    // unless quoted. An empty address gives the fallback. A date that is missing or cannot be
    // read, such as 31.02.2026, gives 0 for the first day and today for the last. An empty first
    // user field drops the whole list, even with an address behind it, while an empty field after
    // a user stays in the list as an empty string.
    const Case cases[] = {
        {"boss@example.com", "boss@example.com", 0, At(2026, 3, 10), {}},
        {"boss@example.com;01.02.2026;28.02.2026", "boss@example.com", At(2026, 2, 1), At(2026, 2, 28), {}},
        {" boss@example.com ; 1.2.2026 ; 28.02.2026 ", "boss@example.com", At(2026, 2, 1), At(2026, 2, 28), {}},
        {"boss@example.com 01.02.2026 28.02.2026", "boss@example.com", At(2026, 2, 1), At(2026, 2, 28), {}},
        {"boss@example.com;01.02.2026;28.02.2026;", "boss@example.com", At(2026, 2, 1), At(2026, 2, 28), {}},
        {"boss@example.com;01.02.2026;28.02.2026;;anna@example.com", "boss@example.com", At(2026, 2, 1),
         At(2026, 2, 28), {}},
        {"boss@example.com;01.02.2026;28.02.2026;anna@example.com;bob@example.com", "boss@example.com",
         At(2026, 2, 1), At(2026, 2, 28), {"anna@example.com", "bob@example.com"}},
        {"boss@example.com;01.02.2026;28.02.2026;anna@example.com;", "boss@example.com", At(2026, 2, 1),
         At(2026, 2, 28), {"anna@example.com", ""}},
        {"boss@example.com;31.02.2026;soon", "boss@example.com", 0, At(2026, 3, 10), {}},
        {"boss@example.com;;01.03.2026", "boss@example.com", 0, At(2026, 3, 1), {}},
        {";01.02.2026;28.02.2026", fallback, At(2026, 2, 1), At(2026, 2, 28), {}},
        {"", fallback, 0, At(2026, 3, 10), {}},
        {"\"Boss, Chief <boss@example.com>\";01.02.2026", "Boss, Chief <boss@example.com>", At(2026, 2, 1),
         At(2026, 3, 10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const AdminReportRequest r = ParseAdminReportRequest(c.data, fallback, today);
        EXPECT_EQ(r.email, c.email);
        EXPECT_EQ(r.firstDay, c.firstDay);
        EXPECT_EQ(r.lastDay, c.lastDay);
        EXPECT_EQ(r.users, c.users);
    }
}

// ------------------------------------------------------------------ commands

class AdminReportsCommands : public AdminReportsFixture {
protected:
    // Stores a request as the admin panel would and returns its id. The highest id is the new row
    // as long as nothing else adds commands in between. The check is an EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    int32_t Command(const std::string& data, TCommandSenderReceiver receiver = csrRelaygate) {
        EXPECT_TRUE(rig.db.AddCommand(ctAdminReportRequest, csrAdminPanel, receiver, data));
        return static_cast<int32_t>(rig.db.Scalar("SELECT MAX(id) FROM commands"));
    }
    // Counts instead of reading the flag, so an id that does not exist gives false rather than an
    // error.
    bool Processed(int32_t id) {
        return rig.db.Scalar("SELECT COUNT(*) FROM commands WHERE is_processed AND id = :id", {{"id", int64_t{id}}}) ==
               1;
    }
    CapturedLog log;
};

TEST_F(AdminReportsCommands, AReportRequestIsMailedOnceAndMarkedProcessed) {
    now = At(2026, 3, 10, 14, 30);
    const int32_t forUs = Command("boss@example.com;01.02.2026;28.02.2026");
    // Addressed to another receiver, so OperateCommands has to leave it unprocessed for that
    // service to pick up.
    const int32_t forTheModems = Command("boss@example.com", csrModemService);
    admin.OperateCommands();
    EXPECT_TRUE(Processed(forUs));
    EXPECT_FALSE(Processed(forTheModems));
    ASSERT_EQ(replies.queued.size(), 1u);
    EXPECT_EQ(replies.queued[0].to, "boss@example.com");
    EXPECT_EQ(replies.queued[0].subject, "Admin Report (01.02.2026 - 28.02.2026)");
    EXPECT_TRUE(replies.queued[0].isHtml);
    EXPECT_NE(log.Text().find("[INFO]  Admin report request received with data: boss@example.com;01.02.2026;"
                              "28.02.2026"),
              std::string::npos);

    // A second pass finds the request marked as processed and must not mail it again.
    admin.OperateCommands();
    EXPECT_EQ(replies.queued.size(), 1u);
}

// With no dates given, the first day is 0, and day 0 of a TDateTime is 30.12.1899, which is what
// the subject shows.
TEST_F(AdminReportsCommands, OnlyAnAddressReportsFromTheZeroDateToToday) {
    now = At(2026, 3, 10, 14, 30);
    Command("boss@example.com");
    admin.OperateCommands();
    ASSERT_EQ(replies.queued.size(), 1u);
    EXPECT_EQ(replies.queued[0].subject, "Admin Report (30.12.1899 - 10.03.2026)");
}

TEST_F(AdminReportsCommands, AnUnknownTypeIsLoggedAndMarkedProcessed) {
    const int32_t id = Command("whatever");
    // Command only writes report requests, so the type is changed afterwards. Marking the unknown
    // command as processed keeps it from being logged again at each pass.
    rig.db.ExecSQL("UPDATE commands SET command_type = 7 WHERE id = :id", {{"id", int64_t{id}}});
    admin.OperateCommands();
    EXPECT_TRUE(Processed(id));
    EXPECT_TRUE(replies.queued.empty());
    EXPECT_NE(log.Text().find("[ERROR]  Unknown command received: 7"), std::string::npos);
}

TEST_F(AdminReportsCommands, AFailureIsTriedOnceMoreThenTheCommandIsDropped) {
    std::filesystem::remove(ReportTemplate());
    const int32_t id = Command("boss@example.com");
    // The second command shows how far a pass gets: the exception of the first one ends the pass
    // before this one is tried.
    const int32_t next = Command("next@example.com");
    // First attempt: the command stays for the next tick and the error reaches the tick.
    EXPECT_THROW(admin.OperateCommands(), EInOutError);
    EXPECT_FALSE(Processed(id));
    EXPECT_FALSE(Processed(next));
    EXPECT_TRUE(rig.panel.empty());

    // The same failure again: dropped and said on the panel; the next command then
    // has its first failure.
    EXPECT_THROW(admin.OperateCommands(), EInOutError);
    EXPECT_TRUE(Processed(id));
    EXPECT_FALSE(Processed(next));
    ASSERT_EQ(rig.panel.size(), 1u);
    EXPECT_TRUE(rig.panel[0].toPanel);
    // The panel line names the command's id and the class of the error, so a dropped request can
    // be traced; the error's own text follows and is not checked.
    EXPECT_TRUE(rig.panel[0].text.starts_with("Command cannot be executed and is dropped " + std::to_string(id) +
                                              ": EInOutError: "))
        << rig.panel[0].text;

    // A command that succeeds at its second attempt is simply done.
    std::filesystem::copy_file(SourceFile("templates/Report.html"), ReportTemplate());
    admin.OperateCommands();
    EXPECT_TRUE(Processed(next));
    ASSERT_EQ(replies.queued.size(), 1u);
    EXPECT_EQ(replies.queued[0].to, "next@example.com");
    // The count stays at one: a failure that is made good at the second attempt is not reported on
    // the panel.
    EXPECT_EQ(rig.panel.size(), 1u);
}

}  // namespace
