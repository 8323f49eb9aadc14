// Writes each shipped reply template filled with sample data into a folder, for
// looking at them in a browser (docs/replies/make-screenshots takes pictures).
//   render_samples TEMPLATE_FOLDER OUTPUT_FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "messages/AdminReport.h"
#include "messages/RowSet.h"
#include "messages/ScheduledReplies.h"
#include "messages/SmsJournal.h"

using namespace talvo;
using V = MemoryRowSet::Value;

namespace {

// Adds the time of day to the whole-day value of the date. Left-out hour and minute mean midnight,
// and seconds are fixed at 0, so At(2018, 11, 1) is the very start of that day.
TDateTime At(int y, int m, int d, int h = 0, int n = 0) {
    return datetime::EncodeDate(y, m, d) + datetime::EncodeTime(h, n, 0, 0);
}

// Binary mode keeps the CR LF line ends of the pages as they are on every platform. The stream is
// a temporary, so the file is flushed and closed when the statement ends. An existing file is
// overwritten, but a folder is not created.
void Write(const std::string& file, const std::string& page) {
    std::ofstream(file, std::ios::binary) << page;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_samples TEMPLATE_FOLDER OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string in = std::string(argv[1]) + "/", out = std::string(argv[2]) + "/";
    const std::string pass = "sample";
    // The thread and scheduled-list replies decipher the text column themselves, so their sample
    // rows must be enciphered with the same phrase that the replies are given.
    auto seal = [&](const std::string& t) { return TCryptoUtils::EncryptText(t, pass); };

    // The journal takes its text in clear, unlike the row-based replies below.
    TSmsJournal journal(in + "LightBlue.html");
    journal.SetText("Meeting moved to 15:00 in room Zürich. Please confirm.");
    journal.SetGUID("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    journal.SetDateField("Date");
    journal.SetRecipientsPhoneNumberField("Recipient's phone number");
    journal.SetRecipientsNameField("Recipient's name");
    journal.SetStatusField("Status");
    // Delivered and failed counts are set by hand, while the total comes from the records added. 2
    // and 1 match the three records below: two delivered, one failed.
    journal.SetCountDelivered(2);
    journal.SetCountFailed(1);
    journal.AddRecordToList(std::make_unique<TSmsJournalRecord>(7, At(2018, 11, 30, 14, 5), "Delivered to mobile",
                                                                "+41791234567", "Anna Müller"));
    journal.AddRecordToList(std::make_unique<TSmsJournalRecord>(7, At(2018, 11, 30, 14, 6), "Delivered upstream",
                                                                "+41797654321", "Bob Meier"));
    // With an empty name the page shows the phone number in the name column too.
    journal.AddRecordToList(std::make_unique<TSmsJournalRecord>(7, At(2018, 11, 30, 14, 9),
                                                                "Delivery to phone failed", "+41790000000", ""));
    Write(out + "journal.html", journal.ToHtmlVersion());

    // Each AddRow gives its values in the order of these column names. A null incoming_id marks an
    // outgoing message, any number an incoming one, so this thread runs out, in, out.
    MemoryRowSet thread({"incoming_id", "text", "DATE_TIME"});
    thread.AddRow({V::None(), V::Of(seal("Hi Anna, are we still on for lunch tomorrow?")), V::Date(At(2018, 11, 30, 11, 2))});
    thread.AddRow({V::Of(41), V::Of(seal("Yes! 12:30 at the usual place 😀")), V::Date(At(2018, 11, 30, 11, 7))});
    thread.AddRow({V::None(), V::Of(seal("Great, see you there.")), V::Date(At(2018, 11, 30, 11, 8))});
    TDiscussionThreadResponse threadReply(in + "DiscussionThread_new.html", "Anna Müller", thread, pass);
    Write(out + "discussion-thread.html", threadReply.GetHTML());

    // Rows with the same client_sms_guid form one request and share one page, so these two rows
    // give a single page with two recipients.
    MemoryRowSet scheduled({"recipient_name", "receipient", "scheduled_sms_state", "date_time", "send_date", "text",
                             "client_sms_guid"});
    scheduled.AddRow({V::Of("Anna Müller"), V::Of("+41791234567"), V::Of(0), V::Date(At(2018, 11, 30, 14, 5)),
                      V::Date(At(2018, 12, 24, 10, 0)), V::Of(seal("Merry Christmas from the whole team!")),
                      V::Of("{A1B2C3D4-0000-4000-8000-000000000001}")});
    // The empty name makes the recipient show as the bare number, and state 1 shows as "on hold"
    // beside the "scheduled" of the first row.
    scheduled.AddRow({V::Of(""), V::Of("+41797654321"), V::Of(1), V::Date(At(2018, 11, 30, 14, 5)),
                      V::Date(At(2018, 12, 24, 10, 0)), V::Of(seal("Merry Christmas from the whole team!")),
                      V::Of("{A1B2C3D4-0000-4000-8000-000000000001}")});
    TScheduledSmsListResponse list(in + "ScheduledSmsList.html", scheduled, pass);
    Write(out + "scheduled-list.html", list.GetHTML());

    // This reply is filled by calls instead of a row set: texts come in clear and the recipient is
    // already put together as "name <number>".
    TScheduledSmsCommandResponse command(in + "ScheduledSmsCommand.html", pass);
    command.AddToList(At(2018, 11, 30, 14, 5), At(2018, 12, 24, 10, 0), "{A1B2C3D4-0000-4000-8000-000000000001}",
                      "Merry Christmas from the whole team!", "Anna Müller <+41791234567>", false);
    // The same GUID joins the entry made above. One recipient is held and the other is not, so the
    // state of the request becomes "mixed".
    command.AddToList(At(2018, 11, 30, 14, 5), At(2018, 12, 24, 10, 0), "{A1B2C3D4-0000-4000-8000-000000000001}",
                      "Merry Christmas from the whole team!", "+41797654321", true);
    command.AddResultToList("{A1B2C3D4-0000-4000-8000-000000000001}", "Send Date was changed");
    // Moves the date shown for the whole request from 10:00 to 08:00. It needs the entry to exist
    // already, since an unknown GUID is ignored here.
    command.ChangeScheduledDate("{A1B2C3D4-0000-4000-8000-000000000001}", At(2018, 12, 24, 8, 0));
    // An unknown GUID does get a row from this call, with the GUID and the result but no text,
    // dates or recipients.
    command.AddResultToList("{FFFFFFFF-0000-4000-8000-000000000009}", "SMS doesn't found");
    Write(out + "scheduled-command.html", command.GetHTML());

    TAdminReport report(in + "Report.html");
    report.SetBeginDateTime(At(2018, 11, 1));
    // At has no seconds, so they are added apart to reach 23:59:59, the last second of the period.
    report.SetEndDateTime(At(2018, 11, 30, 23, 59) + datetime::EncodeTime(0, 0, 59, 0));
    report.AddUserRecord(std::make_unique<TAdminReportUserRecord>("Anna Müller", "anna@example.com", 42, 7, 58,
                                                                  At(2018, 11, 1)));
    // Shows two special cases at once: the empty name is replaced by the user ID, and 5 messages
    // left is low enough to be printed in red, while the 58 above is not.
    report.AddUserRecord(std::make_unique<TAdminReportUserRecord>("", "bob@example.com", 95, 2, 5, At(2018, 11, 1)));
    // A limit of -1 prints as "Unlim" and leaves the limit date blank, so the date of 0 does not
    // show.
    report.AddUserRecord(std::make_unique<TAdminReportUserRecord>("Carla Rossi", "carla@example.com", 3, 0, -1, 0));
    report.AddOutgoingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 5, 9, 30), "anna@example.com",
                                                                     "Talvo", "+41797654321", "Delivered to mobile", 1));
    report.AddOutgoingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 6, 16, 2), "bob@example.com",
                                                                     "Talvo", "+41790000000", "Delivery to phone failed", 2));
    report.AddIncomingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 7, 8, 15), "anna@example.com",
                                                                     "+41797654321", "+41790001122", "Delivered to e-mail", 1));
    Write(out + "admin-report.html", report.ToHTMLVersion());
    return 0;
}
