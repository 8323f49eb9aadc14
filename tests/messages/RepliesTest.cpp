/*
 * Fills small hand-written templates, and then the shipped ones, with known records and compares
 * the resulting pages with expected strings. Most tests follow one path: WriteLines stores a
 * template, a reply object takes rows or records, and its page is checked byte for byte. Expected
 * values are built with the same encoder the replies use, so the helper tests at the top pin that
 * encoder down first. Pages from shipped templates go through an HTML parser instead, which checks
 * that outside text comes back unchanged and adds no elements. The last part feeds the same
 * records to two report builders and requires equal pages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FixedClock.h"
#include "RepliesSupport.h"
#include "core/Text.h"
#include "messages/AdminReport.h"
#include "messages/HtmlReply.h"
#include "messages/RowSet.h"
#include "messages/ScheduledReplies.h"
#include "messages/SmsJournal.h"

using namespace talvo;
using namespace talvo::test;
using ::testing::HasSubstr;
using ::testing::Not;
using V = MemoryRowSet::Value;

namespace {

// The literal is split after \x9F because a hex escape takes in every hex digit that follows, and
// the letter e is one.
const std::string kUmlautText = "Gr\xC3\xBC\xC3\x9F" "e <b>&</b> \xF0\x9F\x98\x80";  // "Grüße <b>&</b> 😀"

// Keeps the expected strings below readable. It is the production encoder, so these tests show
// where encoding happens; the exact output is checked in Formats.
std::string Enc(const std::string& s) { return html::Encode(s); }

}  // namespace

// ---- helpers every reply uses ----

TEST(RepliesHelpers, Formats) {
    // The time is printed only when there is one. Exactly midnight gives the bare date, while one
    // second later gives the full form with 00:00:01.
    EXPECT_EQ(html::DateTimeToStr(At(2018, 11, 30, 14, 5, 7)), "30.11.2018 14:05:07");
    EXPECT_EQ(html::DateTimeToStr(At(2018, 11, 30)), "30.11.2018");
    EXPECT_EQ(html::DateTimeToStr(At(2018, 11, 30, 0, 0, 1)), "30.11.2018 00:00:01");
    EXPECT_EQ(html::ShortTimeAndDate(At(2018, 11, 30, 14, 5, 7)), "14:05 30.11.2018");
    // Every character becomes a decimal reference, counted in code points and not bytes: the two
    // UTF-8 bytes of the umlaut U+00E4 make the single &#228;.
    EXPECT_EQ(html::Encode("<\xC3\xA4"), "&#60;&#228;");
    // Escape is the lighter form: it changes only characters with a meaning in markup, so a GUID
    // in braces stays readable in the page source.
    EXPECT_EQ(html::Escape("{A1}"), "{A1}");
    EXPECT_EQ(html::Escape("<tbody>&\"'"), "&lt;tbody&gt;&amp;&quot;&#39;");
    // The search ignores letter case, so "x" finds the capital X first and leaves the later x
    // alone. This is why templates may write placeholders in any case.
    EXPECT_EQ(html::ReplaceFirst("aXbxc", "x", "-"), "a-bxc");
    // An empty search text leaves the input as it is; it does not match at position 0.
    EXPECT_EQ(html::ReplaceFirst("abc", "", "-"), "abc");
    EXPECT_EQ(html::ReplaceAll("<%A%>+<%a%>", "<%a%>", "1"), "1+1");
    // Only the first table body counts. The end tag must come after the start tag, and unlike the
    // placeholders both tags are matched with exact case; otherwise the result is empty.
    EXPECT_EQ(html::ExtractTBody("<tbody>row</tbody><tbody>x</tbody>"), "row");
    EXPECT_EQ(html::ExtractTBody("</tbody><tbody>row"), "");
    EXPECT_EQ(html::ExtractTBody("<TBODY>row</TBODY>"), "");
}

TEST(RepliesHelpers, TemplateFileEncodings) {
    TempDir dir;
    // Each case gives raw file bytes and the UTF-8 lines expected from them, without line ends or
    // byte order mark. Bytes that are not valid UTF-8, such as the lone FC and DF, are read as a
    // single-byte code page. The UTF-16 strings need an explicit length, since they hold zero
    // bytes that would otherwise end them.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"UTF-8 with CR LF", "a\xC3\xA4\r\nb\r\n", {"a\xC3\xA4", "b"}},
        {"UTF-8 mark, LF, last line open", "\xEF\xBB\xBF" "a\nb", {"a", "b"}},
        {"old Mac line ends", "a\rb\r", {"a", "b"}},
        {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
        {"code page", "Gr\xFC\xDF" "e\r\n", {"Gr\xC3\xBC\xC3\x9F" "e"}},
        {"UTF-16 LE", std::string("\xFF\xFE" "a\0\xE4\0\r\0\n\0", 10), {"a\xC3\xA4"}},
        {"UTF-16 BE", std::string("\xFE\xFF\0a\0\xE4", 6), {"a\xC3\xA4"}},
    };
    for (const auto& c : cases) {
        // All cases reuse one file name, so each write replaces the bytes of the case before.
        WriteAll(dir / "t.html", c.bytes);
        const auto lines = html::LoadTemplateLines(dir / "t.html");
        // Stops the test when nothing was loaded, because the next line dereferences the result.
        ASSERT_TRUE(lines) << c.what;
        EXPECT_EQ(*lines, c.lines) << c.what;
    }
    // A file that cannot be found gives no value at all, which callers can tell apart from an
    // empty list of lines.
    EXPECT_FALSE(html::LoadTemplateLines(dir / "missing.html"));
}

TEST(RepliesRowSet, ColumnsByNameIgnoringCase) {
    MemoryRowSet rows({"DATE_TIME", "text", "incoming_id"});
    rows.AddRow({V::Date(At(2018, 1, 2)), V::Of("x"), V::None()});
    rows.First();
    EXPECT_EQ(rows.AsDateTime("date_time"), At(2018, 1, 2));
    EXPECT_EQ(rows.AsString("TEXT"), "x");
    EXPECT_TRUE(rows.IsNull("incoming_id"));
    // A null reads as 0, so code that must tell null from zero has to ask IsNull first. A column
    // that does not exist is different: it raises instead of giving a default.
    EXPECT_EQ(rows.AsInteger("incoming_id"), 0);
    EXPECT_THROW(rows.AsString("missing"), EFieldNotFound);
    // The set has one row, so a single step puts the cursor past the end.
    rows.Next();
    EXPECT_TRUE(rows.Eof());
}

// ---- journal ----

TEST(RepliesJournal, TextVersion) {
    TempDir dir;
    TSmsJournal j(dir / "none.html");
    // With no records the text version is empty, without even a heading.
    EXPECT_EQ(j.ToTextVersion(), "");
    j.SetText("Hello");
    j.SetGUID("{A1}");
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(7, At(2018, 11, 30, 14, 5, 0), "Delivered to mobile",
                                                          "0791234567", "Anna"));
    // Covers two fallbacks: an empty name repeats the phone number in the name column, and a
    // midnight date prints without a time.
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(7, At(2018, 12, 1), "Waiting for sending",
                                                          "0797654321", ""));
    EXPECT_EQ(j.RecordsCount(), 2);
    // The rule and star lines have fixed lengths, 49 and 59. An empty line stands before the stars
    // and another after them, so journals written one after another stay apart.
    EXPECT_EQ(j.ToTextVersion(),
              "Your message 'Hello' was sent.\r\nGUID: {A1}\r\n" + std::string(49, '_') + "\r\n"
              "30.11.2018 14:05:00  |  0791234567  |  Anna  |  Delivered to mobile\r\n"
              "01.12.2018  |  0797654321  |  0797654321  |  Waiting for sending\r\n"
              "\r\n" + std::string(59, '*') + "\r\n\r\n");
}

TEST(RepliesJournal, HtmlVersion) {
    TempDir dir;
    // The GUID placeholder appears twice outside the table and in different letter case, and the
    // status placeholder twice inside the row. Together they show that page values are replaced
    // everywhere but row values only once.
    const std::vector<std::string> lines = {
        "<h1><%journal_data_Text%></h1><p><%JOURNAL_DATA_GUID%> <%journal_data_CountTotal%>/"
        "<%journal_data_CountDelivered%>/<%journal_data_CountFailed%></p>",
        "<table><tr><th><%journal_field_Date%></th><th><%journal_field_Recipients_phonenumber%></th>"
        "<th><%journal_field_Recipients_name%></th><th><%journal_field_Status%></th></tr>",
        "<tbody>",
        "<tr><td><%journal_data_Date%></td><td><%journal_data_Recipients_phonenumber%></td>"
        "<td><%journal_data_Recipients_name%></td><td><%journal_data_Status%></td><td><%journal_data_Status%></td></tr>",
        "</tbody></table><p><%journal_data_Guid%></p>",
    };
    TSmsJournal j(WriteLines(dir, "LightBlue.html", lines));
    // Empty although the template file exists: a journal without records makes no page.
    EXPECT_EQ(j.ToHtmlVersion(), "");  // no lines yet
    j.SetText("a<b \xC3\xA4");
    j.SetGUID("{A1}");
    // These two counts are taken as given. The total is the number of records, so two records show
    // as 2/1/1.
    j.SetCountDelivered(1);
    j.SetCountFailed(1);
    j.SetDateField("Datum");
    j.SetRecipientsPhoneNumberField("Nr");
    j.SetRecipientsNameField("Name");
    j.SetStatusField("St");
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(1, At(2018, 11, 30, 14, 5, 0), "ok", "+41791234567", ""));
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(1, At(2018, 11, 30), "failed", "0797654321", "Bob"));
    // The row template runs from after "<tbody>" (its line end included) to "</tbody>".
    const std::string row1 = "\r\n<tr><td>30.11.2018 14:05:00</td><td>+41791234567</td><td>" +
                             Enc("+41791234567") + "</td><td>" + Enc("ok") +
                             "</td><td><%journal_data_Status%></td></tr>\r\n";
    const std::string row2 = "\r\n<tr><td>30.11.2018</td><td>0797654321</td><td>" + Enc("Bob") + "</td><td>" +
                             Enc("failed") + "</td><td><%journal_data_Status%></td></tr>\r\n";
    // Text and field titles are fully encoded, while the GUID keeps its plain form. The rows
    // follow each other directly between the one pair of tbody tags, each bringing the line ends
    // of the row template with it.
    EXPECT_EQ(j.ToHtmlVersion(),
              "<h1>&#97;&#60;&#98;&#32;&#228;</h1><p>{A1} 2/1/1</p>\r\n"
              "<table><tr><th>" + Enc("Datum") + "</th><th>" + Enc("Nr") + "</th><th>" + Enc("Name") +
                  "</th><th>" + Enc("St") + "</th></tr>\r\n"
              "<tbody>" + row1 + row2 + "</tbody></table><p>{A1}</p>\r\n");
}

TEST(RepliesJournal, OutsideTextCannotAddMarkup) {
    TempDir dir;
    TSmsJournal j(SourceFile("templates/LightBlue.html"));
    j.SetText(kUmlautText);
    // The GUID tries to close the table and open a new one with a script. It goes through the
    // lighter escaping, so this is the value most in need of the check.
    j.SetGUID("{A1}</td></tr></tbody><tbody><script>x</script>");
    j.SetDateField("Date");
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(1, At(2018, 11, 30, 14, 5, 0), "Zugestellt <ok>",
                                                          "+41<791>", "M\xC3\xBCller & Co"));
    const std::string page = j.ToHtmlVersion();
    EXPECT_THAT(page, Not(HasSubstr("<script>")));
    // The parser must find each value again as text with its original characters. One tbody and no
    // script show that nothing in the values was taken as markup.
    EXPECT_EQ(HtmlCheck(dir, page,
                        {"text:" + kUmlautText, "text:{A1}</td></tr></tbody><tbody><script>x</script>",
                         "text:Zugestellt <ok>", "text:+41<791>", "text:M\xC3\xBCller & Co",
                         "count:tbody=1", "count:script=0"}),
              0);
}

TEST(RepliesJournal, MissingTemplateOrTableBody) {
    TempDir dir;
    {
        // Lives only in this block, so the former log file name is back before the second half of
        // the test.
        CapturedLog log;
        TSmsJournal j(dir / "LightBlue.html");
        j.AddRecordToList(std::make_unique<TSmsJournalRecord>(1, At(2018, 1, 1), "s", "1", "n"));
        EXPECT_EQ(j.ToHtmlVersion(), "");
        // The text version needs no template and still works when the HTML version cannot be made.
        EXPECT_NE(j.ToTextVersion(), "");
        EXPECT_THAT(log.Text(), HasSubstr("[ERROR]  Cannot find a template for SMS journal \"" +
                                          (dir / "LightBlue.html") + "\""));
    }
    // Without a table body there is nowhere to put rows: the total is filled in, and the row
    // placeholder outside a body stays as it is.
    TSmsJournal j(WriteLines(dir, "t.html", {"<p><%journal_data_CountTotal%> <%journal_data_Date%></p>"}));
    j.AddRecordToList(std::make_unique<TSmsJournalRecord>(1, At(2018, 1, 1), "s", "1", "n"));
    EXPECT_EQ(j.ToHtmlVersion(), "<p>1 <%journal_data_Date%></p>\r\n");
}

// ---- discussion thread ----

namespace {

// Each kind of message has its own block between marker comments. The incoming block repeats its
// text placeholder to show that a second one is left alone, and the hr between the blocks shows
// what happens to markup lying there.
const std::vector<std::string> kThreadLines = {
    "<h1><%RecipientName%></h1>",
    "<!--IncomingMessageBegin--><p class=in><%message_text%> <%MESSAGE_DATETIME%> <%message_text%></p><!--IncomingMessageEnd-->",
    "<hr>",
    "<!--OutgoingMessageBegin--><p class=out><%message_text%> <%message_datetime%></p><!--OutgoingMessageEnd-->",
    "<p>end <%recipientname%></p>",
};

// Only the second row has an incoming_id, so the order is out, in, out. Taking turns proves that
// the block is chosen for each row and that messages are not grouped by kind.
MemoryRowSet ThreadRows() {
    MemoryRowSet rows({"incoming_id", "text", "DATE_TIME"});
    rows.AddRow({V::None(), V::Of(Sealed("Hi Anna")), V::Date(At(2018, 11, 30, 14, 5, 0))});
    rows.AddRow({V::Of(17), V::Of(Sealed("Hi <you>")), V::Date(At(2018, 11, 30, 14, 7, 30))});
    rows.AddRow({V::None(), V::Of(Sealed("Bye")), V::Date(At(2018, 12, 1, 9, 0, 0))});
    return rows;
}

}  // namespace

TEST(RepliesThread, MessagesInRowOrder) {
    TempDir dir;
    MemoryRowSet rows = ThreadRows();
    rows.Next();  // wherever the cursor stands, the reply starts from the first row
    TDiscussionThreadResponse r(WriteLines(dir, "t.html", kThreadLines), "Anna <M\xC3\xBCller>", rows, kPass);
    const std::string name = Enc("Anna <M\xC3\xBCller>");
    // Everything from the first begin marker to the last end marker gives way to the messages, so
    // the hr and the line ends between the blocks are gone. The name is replaced both before and
    // after that stretch. Seconds are dropped: 14:07:30 shows as 14:07.
    EXPECT_EQ(r.GetHTML(),
              "<h1>" + name + "</h1>\r\n" +
                  "<p class=out>" + Enc("Hi Anna") + " 14:05 30.11.2018</p>" +
                  "<p class=in>" + Enc("Hi <you>") + " 14:07 30.11.2018 <%message_text%></p>" +
                  "<p class=out>" + Enc("Bye") + " 09:00 01.12.2018</p>" +
                  "\r\n<p>end " + name + "</p>\r\n");
}

TEST(RepliesThread, EmptyThreadAndMissingMarkers) {
    TempDir dir;
    MemoryRowSet none({"incoming_id", "text", "DATE_TIME"});
    TDiscussionThreadResponse empty(WriteLines(dir, "t.html", kThreadLines), "Anna", none, kPass);
    // With no messages the whole stretch becomes empty. The line ends before and after it remain,
    // which gives the two CR LF in a row.
    EXPECT_EQ(empty.GetHTML(), "<h1>" + Enc("Anna") + "</h1>\r\n\r\n<p>end " + Enc("Anna") + "</p>\r\n");

    // Outgoing block first, then incoming: the stretch runs to the incoming end.
    MemoryRowSet rows = ThreadRows();
    TDiscussionThreadResponse swapped(
        WriteLines(dir, "s.html",
                   {"[<!--OutgoingMessageBegin-->o:<%message_text%>;<!--OutgoingMessageEnd-->",
                    "<!--IncomingMessageBegin-->i:<%message_text%>;<!--IncomingMessageEnd-->]"}),
        "", rows, kPass);
    // The brackets stand outside the markers and are kept once. The line break between the two
    // blocks lies inside the stretch and disappears.
    EXPECT_EQ(swapped.GetHTML(), "[o:" + Enc("Hi Anna") + ";i:" + Enc("Hi <you>") + ";o:" + Enc("Bye") + ";]\r\n");

    // Without markers the messages have no place in the page. Only the name is filled in, and the
    // message placeholder stays as written.
    TDiscussionThreadResponse noMarkers(WriteLines(dir, "n.html", {"<h1><%RecipientName%></h1><%message_text%>"}),
                                        "Anna", rows, kPass);
    EXPECT_EQ(noMarkers.GetHTML(), "<h1>" + Enc("Anna") + "</h1><%message_text%>\r\n");

    TDiscussionThreadResponse onlyOutgoing(
        WriteLines(dir, "o.html", {"[<!--OutgoingMessageBegin-->o:<%message_text%>;<!--OutgoingMessageEnd-->]"}),
        "", rows, kPass);
    // An incoming message has no block to be shown with, so it is left out and the two outgoing
    // ones follow each other.
    EXPECT_EQ(onlyOutgoing.GetHTML(), "[o:" + Enc("Hi Anna") + ";o:" + Enc("Bye") + ";]\r\n");

    CapturedLog log;
    TDiscussionThreadResponse missing(dir / "DiscussionThread_new.html", "Anna", rows, kPass);
    EXPECT_EQ(missing.GetHTML(), "");
    EXPECT_THAT(log.Text(), HasSubstr("Cannot find a template for discussion thread \"" +
                                      (dir / "DiscussionThread_new.html") + "\""));
}

TEST(RepliesThread, BadRowsRaise) {
    TempDir dir;
    const std::string file = WriteLines(dir, "t.html", kThreadLines);
    // Each of these row sets breaks one need of the thread: a date column, a text that is
    // enciphered, and the right pass phrase. The reply raises instead of showing a page with a gap
    // or unreadable text.
    MemoryRowSet noDate({"incoming_id", "text"});
    noDate.AddRow({V::None(), V::Of(Sealed("x"))});
    EXPECT_THROW(TDiscussionThreadResponse(file, "A", noDate, kPass).GetHTML(), EFieldNotFound);
    MemoryRowSet plain({"incoming_id", "text", "date_time"});
    plain.AddRow({V::None(), V::Of("not enciphered"), V::Date(At(2018, 1, 1))});
    EXPECT_THROW(TDiscussionThreadResponse(file, "A", plain, kPass).GetHTML(), Exception);
    MemoryRowSet otherKey({"incoming_id", "text", "date_time"});
    otherKey.AddRow({V::None(), V::Of(TCryptoUtils::EncryptText("x", "other")), V::Date(At(2018, 1, 1))});
    EXPECT_THROW(TDiscussionThreadResponse(file, "A", otherKey, kPass).GetHTML(), Exception);
}

// ---- scheduled list ----

namespace {

// Two rows share {A1} and differ in name, hold state and send date; the third is a request of its
// own with a null name. The command reply reads is_sent, while the list reply also works without
// that column.
MemoryRowSet ScheduledRows() {
    MemoryRowSet rows({"recipient_name", "receipient", "scheduled_sms_state", "date_time", "send_date", "text",
                        "client_sms_guid", "is_sent"});
    rows.AddRow({V::Of("Anna"), V::Of("0791234567"), V::Of(0), V::Date(At(2018, 11, 30, 14, 5, 0)),
                 V::Date(At(2018, 12, 24, 10, 0, 0)), V::Of(Sealed("Xmas")), V::Of("{A1}"), V::Of(0)});
    rows.AddRow({V::Of(""), V::Of("0797654321"), V::Of(1), V::Date(At(2018, 11, 30, 14, 5, 0)),
                 V::Date(At(2018, 12, 24)), V::Of(Sealed("Xmas")), V::Of("{A1}"), V::Of(0)});
    rows.AddRow({V::None(), V::Of("0790000000"), V::Of(1), V::Date(At(2018, 11, 29)),
                 V::Date(At(2019, 1, 1, 0, 0, 5)), V::Of(Sealed("New year")), V::Of("{B2}"), V::Of(0)});
    return rows;
}

}  // namespace

TEST(RepliesScheduledList, OnePagePerRequest) {
    TempDir dir;
    const std::vector<std::string> lines = {
        "<h2><%ScheduledList_data_Guid%> <%ScheduledList_data_CreateDate%> <%ScheduledList_data_CountTotal%></h2>",
        "<p><%ScheduledList_data_Text%></p><tbody><tr><%ScheduledList_data_Recipient%>|"
        "<%ScheduledList_data_ScheduledDate%>|<%ScheduledList_data_OnHold%></tr></tbody>",
    };
    MemoryRowSet rows = ScheduledRows();
    TScheduledSmsListResponse r(WriteLines(dir, "l.html", lines), rows, kPass);
    // The heading values come once per request and the table row once per recipient, with the
    // count of 2 taken from the grouped rows. A name and number combine to "Anna <0791234567>",
    // and state 0 or 1 becomes "scheduled" or "on hold".
    const std::string page1 = "<h2>{A1} 30.11.2018 14:05:00 2</h2>\r\n<p>" + Enc("Xmas") + "</p><tbody><tr>" +
                              Enc("Anna <0791234567>") + "|" + Enc("24.12.2018 10:00:00") + "|scheduled</tr><tr>" +
                              Enc("0797654321") + "|" + Enc("24.12.2018") + "|on hold</tr></tbody>\r\n";
    // A change of GUID starts a second complete copy of the template. A null name acts like an
    // empty one and leaves just the number. The send time of 00:00:05 is not midnight, so it is
    // printed in full.
    const std::string page2 = "<h2>{B2} 29.11.2018 1</h2>\r\n<p>" + Enc("New year") + "</p><tbody><tr>" +
                              Enc("0790000000") + "|" + Enc("01.01.2019 00:00:05") + "|on hold</tr></tbody>\r\n";
    EXPECT_EQ(r.GetHTML(), page1 + page2);

    // One column is enough here, because with no rows no other column is ever asked for.
    MemoryRowSet none({"recipient_name"});
    TScheduledSmsListResponse empty(WriteLines(dir, "l.html", lines), none, kPass);
    EXPECT_EQ(empty.GetHTML(), "");

    CapturedLog log;
    MemoryRowSet again = ScheduledRows();
    TScheduledSmsListResponse missing(dir / "ScheduledSmsList.html", again, kPass);
    EXPECT_EQ(missing.GetHTML(), "");
    EXPECT_THAT(log.Text(), HasSubstr("Cannot find a template for ScheduledSmsList \""));
}

TEST(RepliesScheduledList, MissingColumnRaises) {
    TempDir dir;
    MemoryRowSet rows({"recipient_name", "receipient", "date_time", "send_date", "text", "client_sms_guid"});
    rows.AddRow({V::Of("A"), V::Of("1"), V::Date(1), V::Date(1), V::Of(Sealed("x")), V::Of("{A1}")});
    // Raised by the constructor alone, without GetHTML: the list reads its rows at once, and
    // scheduled_sms_state is not among the columns. The template file need not exist to get this
    // far.
    EXPECT_THROW(TScheduledSmsListResponse(dir / "x.html", rows, kPass), EFieldNotFound);
}

// ---- scheduled command ----

TEST(RepliesScheduledCommand, GroupsStatesAndResults) {
    TempDir dir;
    // Unlike the list, this reply puts all requests into one table, with one row per GUID and the
    // recipients joined in a cell.
    const std::vector<std::string> lines = {
        "<table><tbody><tr><%ScheduledListCommand_data_Guid%>|<%ScheduledListCommand_data_CreateDate%>|"
        "<%ScheduledListCommand_data_Text%>|<%ScheduledListCommand_data_Recipients%>|"
        "<%ScheduledListCommand_data_ScheduledDate%>|<%ScheduledListCommand_data_OnHold%>|"
        "<%ScheduledListCommand_data_CommandResult%></tr></tbody></table>",
    };
    TScheduledSmsCommandResponse r(WriteLines(dir, "c.html", lines), kPass);
    MemoryRowSet rows = ScheduledRows();
    // Adds {A1} with two recipients and {B2} with one. The answer is false because is_sent is 0 in
    // all three rows.
    EXPECT_FALSE(r.AddSMSToListAndCheckIsSent(rows));
    // Results for one GUID gather in the order given and are joined with "; ", so the second call
    // adds to the first.
    r.AddResultToList("{A1}", "Send Date was changed");
    r.AddResultToList("{A1}", "PutOnHold - Done");
    // Both changes act on the whole request: {B2} moves from 1 January to 1 February and goes from
    // held to scheduled.
    r.ChangeScheduledDate("{B2}", At(2019, 2, 1, 8, 0, 0));
    r.ChangeOnHold("{B2}", false);
    // A result for an unknown GUID opens a new entry, so the user still sees the outcome of that
    // command.
    r.AddResultToList("{C3}", "SMS doesn't found");
    r.ChangeOnHold("{D4}", true);  // unknown: ignored
    r.ChangeScheduledDate("{D4}", 5);
    // The row shows a single scheduled date, that of the first recipient at 10:00; the second
    // recipient's midnight date does not appear. One held and one free recipient give "mixed".
    const std::string rowA = "<tr>{A1}|30.11.2018 14:05:00|" + Enc("Xmas") + "|" +
                             Enc("Anna <0791234567>, 0797654321") + "|24.12.2018 10:00:00|mixed|" +
                             Enc("Send Date was changed; PutOnHold - Done") + "</tr>";
    const std::string rowB = "<tr>{B2}|29.11.2018|" + Enc("New year") + "|" + Enc("0790000000") +
                             "|01.02.2019 08:00:00|scheduled|</tr>";
    // An entry made from a result alone has four empty cells between the GUID and the state. The
    // state is "scheduled", since nothing in it is held.
    const std::string rowC = "<tr>{C3}|||||scheduled|" + Enc("SMS doesn't found") + "</tr>";
    EXPECT_EQ(r.GetHTML(), "<table><tbody>" + rowA + rowB + rowC + "</tbody></table>\r\n");

    // The two rows differ in is_sent only. One sent recipient is enough to make the answer true
    // for the request.
    MemoryRowSet sent({"recipient_name", "receipient", "scheduled_sms_state", "date_time", "send_date", "text",
                        "client_sms_guid", "is_sent"});
    sent.AddRow({V::Of(""), V::Of("1"), V::Of(0), V::Date(1), V::Date(1), V::Of(Sealed("t")), V::Of("{E5}"), V::Of(0)});
    sent.AddRow({V::Of(""), V::Of("2"), V::Of(0), V::Date(1), V::Date(1), V::Of(Sealed("t")), V::Of("{E5}"), V::Of(1)});
    EXPECT_TRUE(r.AddSMSToListAndCheckIsSent(sent));
}

TEST(RepliesScheduledCommand, StateOfARequest) {
    // Each list gives the hold flags in the order they are added. The last case matters most: once
    // two recipients differ the state stays "mixed", even if a later one agrees with the first
    // again.
    struct Case {
        std::vector<bool> held;
        const char* state;
    } cases[] = {
        {{false}, "scheduled"},       {{true}, "on hold"},          {{false, false}, "scheduled"},
        {{true, true}, "on hold"},    {{false, true}, "mixed"},     {{true, false}, "mixed"},
        {{true, false, true}, "mixed"},
    };
    TempDir dir;
    const std::string file = WriteLines(dir, "c.html", {"<tbody><%ScheduledListCommand_data_OnHold%></tbody>"});
    for (const auto& c : cases) {
        TScheduledSmsCommandResponse r(file, kPass);
        // The same GUID every time, so all flags gather in one entry and the page holds one row
        // however many recipients were added.
        for (bool h : c.held) r.AddToList(1, 1, "{A1}", "t", "r", h);
        EXPECT_EQ(r.GetHTML(), std::string("<tbody>") + c.state + "</tbody>\r\n");
    }
    CapturedLog log;
    TScheduledSmsCommandResponse missing(dir / "ScheduledSmsCommand.html", kPass);
    // Adds an entry first, so that the empty page below is due to the template and not to a lack
    // of rows.
    missing.AddResultToList("{A1}", "x");
    EXPECT_EQ(missing.GetHTML(), "");
    EXPECT_THAT(log.Text(), HasSubstr("Cannot find a template for ScheduledSmsCommand response \""));
}

// ---- admin report ----

TEST(RepliesAdminReport, Tables) {
    TempDir dir;
    // The outgoing and incoming tables have identical row templates and differ only in the id of
    // the tbody. A replacement that searched for the row text alone would fill the wrong table.
    const std::vector<std::string> lines = {
        "<p><%report_begin_datetime%>-<%REPORT_END_DATETIME%> <%report_sms_total_count%>="
        "<%report_sms_outgoing_count%>+<%report_sms_incoming_count%></p>",
        "<table><tbody id=\"users\"><tr><%report_data_Username%>|<%report_data_Userid%>|"
        "<%report_data_UserOutSms_count%>|<%report_data_UserInSms_count%>|<%report_data_Limits_left%>|"
        "<%report_data_Limits_Date%></tr></tbody></table>",
        "<table><tbody id=\"outgoing\"><tr><%report_data_Date%>|<%report_data_Userid%>|<%report_data_Senderid%>|"
        "<%report_data_Receiver%>|<%report_data_sms_count%>|<%report_data_Status%></tr></tbody></table>",
        "<table><tbody id=\"incoming\"><tr><%report_data_Date%>|<%report_data_Userid%>|<%report_data_Senderid%>|"
        "<%report_data_Receiver%>|<%report_data_sms_count%>|<%report_data_Status%></tr></tbody></table>",
    };
    TAdminReport r(WriteLines(dir, "Report.html", lines));
    r.SetBeginDateTime(At(2018, 11, 1));
    r.SetEndDateTime(At(2018, 11, 30, 23, 59, 59));
    // The four users cover the limit column: 6 left is plain, 5 and 0 are red, and -1 is
    // unlimited. The border for red therefore lies between 5 and 6.
    r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("Anna", "anna@x.ch", 3, 1, 6, At(2018, 11, 1)));
    r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("", "bob@x.ch", 0, 0, 5, At(2018, 11, 2, 8, 0, 0)));
    r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("Cy", "cy@x.ch", 1, 0, -1, At(2018, 11, 3)));
    r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("Di", "di@x.ch", 1, 0, 0, At(2018, 11, 4)));
    r.AddOutgoingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 5, 9, 30, 0), "anna@x.ch", "Talvo",
                                                                "0791234567", "Delivered", 2));
    r.AddOutgoingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 6), "cy@x.ch", "Talvo", "0797654321",
                                                                "Failed", 1));
    // Counts records, not the number stored in each: the two records carry 2 and 1, yet the total
    // is 2 and not 3.
    EXPECT_EQ(r.SmsCountTotal(), 2);
    const std::string page = r.ToHTMLVersion();
    // An unlimited user gets "Unlim" and no date, although a date was given. The red font tag is
    // real markup made by the report, which is why the number in it is not encoded.
    const std::string users = "<tr>" + Enc("Anna") + "|" + Enc("anna@x.ch") + "|3|1|6|01.11.2018</tr>" +
                              "<tr>" + Enc("bob@x.ch") + "|" + Enc("bob@x.ch") +
                              "|0|0|<font color=\"red\">5</font>|02.11.2018 08:00:00</tr>" +
                              "<tr>" + Enc("Cy") + "|" + Enc("cy@x.ch") + "|1|0|Unlim|</tr>" +
                              "<tr>" + Enc("Di") + "|" + Enc("di@x.ch") + "|1|0|<font color=\"red\">0</font>|04.11.2018</tr>";
    const std::string outgoing = "<tr>05.11.2018 09:30:00|" + Enc("anna@x.ch") + "|" + Enc("Talvo") + "|" +
                                 Enc("0791234567") + "|2|" + Enc("Delivered") + "</tr>" +
                                 "<tr>06.11.2018|" + Enc("cy@x.ch") + "|" + Enc("Talvo") + "|" + Enc("0797654321") +
                                 "|1|" + Enc("Failed") + "</tr>";
    // The incoming table has no records, so its row template is removed and an empty tbody stays.
    EXPECT_EQ(page, "<p>01.11.2018-30.11.2018 23:59:59 2=2+0</p>\r\n"
                    "<table><tbody id=\"users\">" + users + "</tbody></table>\r\n"
                    "<table><tbody id=\"outgoing\">" + outgoing + "</tbody></table>\r\n"
                    "<table><tbody id=\"incoming\"></tbody></table>\r\n");

    // With an incoming SMS, the incoming table (same row template, second in the
    // page) gets its own record.
    r.AddIncomingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 7), "anna@x.ch", "0790000000",
                                                                "0791111111", "Received", 1));
    // The page can be made again after more records are added: each call starts from the template,
    // and the outgoing rows come out the same as before.
    const std::string withIncoming = r.ToHTMLVersion();
    EXPECT_THAT(withIncoming, HasSubstr("<tbody id=\"outgoing\">" + outgoing + "</tbody>"));
    EXPECT_THAT(withIncoming, HasSubstr("<tbody id=\"incoming\"><tr>07.11.2018|" + Enc("anna@x.ch") + "|" +
                                        Enc("0790000000") + "|" + Enc("0791111111") + "|1|" + Enc("Received") +
                                        "</tr></tbody>"));
}

TEST(RepliesAdminReport, MissingTemplateAndTables) {
    TempDir dir;
    CapturedLog log;
    TAdminReport r(dir / "Report.html");
    r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("A", "a@x.ch", 0, 0, 1, 0));
    EXPECT_EQ(r.ToHTMLVersion(), "");
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR]"));
    EXPECT_THAT(log.Text(), HasSubstr(dir / "Report.html"));

    // The users body is opened but never closed, so it does not count as a table and the page
    // keeps it unchanged. The total is 0 because user records are not messages.
    TAdminReport noTables(WriteLines(dir, "r.html", {"<p><%report_sms_total_count%></p><tbody id=\"users\">x"}));
    noTables.AddUserRecord(std::make_unique<TAdminReportUserRecord>("A", "a@x.ch", 0, 0, 1, 0));
    EXPECT_EQ(noTables.ToHTMLVersion(), "<p>0</p><tbody id=\"users\">x\r\n");
    // The search for the end tag begins after the start tag, so the stray one in front does no
    // harm; html::ExtractTBody gives an empty result for that order. The start tag must match
    // exactly, down to the kind of quotes.
    EXPECT_EQ(TAdminReport::ExtractTableBody("</tbody><tbody id=\"users\">row</tbody>", "<tbody id=\"users\">"), "row");
    EXPECT_EQ(TAdminReport::ExtractTableBody("<tbody id='users'>row</tbody>", "<tbody id=\"users\">"), "");
}

// ---- the shipped templates ----

TEST(RepliesShippedTemplates, HoldEveryPlaceholder) {
    // Lists what each template must contain anywhere in the page. Names that only work inside a
    // table row are checked further down, against the extracted row. A renamed placeholder in a
    // template raises no error when the page is made, so this test is what would reveal it.
    struct Case {
        const char* file;
        std::vector<std::string> needed;
    } cases[] = {
        {"LightBlue.html",
         {"<%journal_data_Text%>", "<%journal_data_Guid%>", "<%journal_data_CountTotal%>",
          "<%journal_data_CountDelivered%>", "<%journal_data_CountFailed%>", "<%journal_field_Date%>",
          "<%journal_field_Recipients_phonenumber%>", "<%journal_field_Recipients_name%>", "<%journal_field_Status%>",
          "<tbody>", "</tbody>"}},
        {"DiscussionThread_new.html",
         {"<%RecipientName%>", "<!--IncomingMessageBegin-->", "<!--IncomingMessageEnd-->",
          "<!--OutgoingMessageBegin-->", "<!--OutgoingMessageEnd-->", "<%message_text%>", "<%message_datetime%>"}},
        {"ScheduledSmsList.html",
         {"<%ScheduledList_data_CreateDate%>", "<%ScheduledList_data_Guid%>", "<%ScheduledList_data_Text%>",
          "<%ScheduledList_data_CountTotal%>", "<tbody>", "</tbody>"}},
        {"ScheduledSmsCommand.html", {"<tbody>", "</tbody>"}},
        {"Report.html",
         {"<%report_begin_datetime%>", "<%report_end_datetime%>", "<%report_sms_total_count%>",
          "<%report_sms_outgoing_count%>", "<%report_sms_incoming_count%>", "<tbody id=\"users\">",
          "<tbody id=\"outgoing\">", "<tbody id=\"incoming\">"}},
    };
    for (const auto& c : cases) {
        const std::string page = ReadAll(SourceFile(std::string("templates/") + c.file));
        // Stops on an empty read, as each search below would then fail and hide the real cause.
        ASSERT_FALSE(page.empty()) << c.file;
        for (const auto& n : c.needed) EXPECT_THAT(page, HasSubstr(n)) << c.file;
        // Asks xmllint for a parse without output. Its messages are thrown away and only the exit
        // status counts.
        EXPECT_EQ(std::system(("xmllint --html --noout '" + SourceFile(std::string("templates/") + c.file) +
                               "' 2>/dev/null").c_str()),
                  0)
            << c.file;
    }
    // The row templates hold their row placeholders.
    const std::string journalRow = html::ExtractTBody(ReadAll(SourceFile("templates/LightBlue.html")));
    for (const char* p : {"<%journal_data_Date%>", "<%journal_data_Recipients_phonenumber%>",
                          "<%journal_data_Recipients_name%>", "<%journal_data_Status%>"})
        EXPECT_THAT(journalRow, HasSubstr(p));
    const std::string listRow = html::ExtractTBody(ReadAll(SourceFile("templates/ScheduledSmsList.html")));
    for (const char* p : {"<%ScheduledList_data_Recipient%>", "<%ScheduledList_data_ScheduledDate%>",
                          "<%ScheduledList_data_OnHold%>"})
        EXPECT_THAT(listRow, HasSubstr(p));
    const std::string commandRow = html::ExtractTBody(ReadAll(SourceFile("templates/ScheduledSmsCommand.html")));
    for (const char* p : {"CreateDate", "Guid", "Text", "Recipients", "ScheduledDate", "CommandResult", "OnHold"})
        EXPECT_THAT(commandRow, HasSubstr(std::string("<%ScheduledListCommand_data_") + p + "%>"));
    const std::string report = ReadAll(SourceFile("templates/Report.html"));
    const std::string usersRow = TAdminReport::ExtractTableBody(report, "<tbody id=\"users\">");
    for (const char* p : {"Username", "Userid", "UserOutSms_count", "UserInSms_count", "Limits_left", "Limits_Date"})
        EXPECT_THAT(usersRow, HasSubstr(std::string("<%report_data_") + p + "%>"));
    for (const char* table : {"<tbody id=\"outgoing\">", "<tbody id=\"incoming\">"}) {
        const std::string row = TAdminReport::ExtractTableBody(report, table);
        for (const char* p : {"Date", "Userid", "Senderid", "Receiver", "sms_count", "Status"})
            EXPECT_THAT(row, HasSubstr(std::string("<%report_data_") + p + "%>")) << table;
    }
    // The order matters to AdminReportWriter, which may leave a page to TAdminReport when the
    // incoming table comes first.
    EXPECT_LT(report.find("<tbody id=\"outgoing\">"), report.find("<tbody id=\"incoming\">"));
}

TEST(RepliesShippedTemplates, UserTextDecodesBack) {
    TempDir dir;
    // Holds a table tag, an element, an ampersand, an emoji and both kinds of quotes, so that a
    // single value tests every character the replies have to encode.
    const std::string hostile = "<tbody>" + kUmlautText + " \"q\" 'a'";
    {
        MemoryRowSet rows({"incoming_id", "text", "DATE_TIME"});
        rows.AddRow({V::Of(1), V::Of(Sealed(hostile)), V::Date(At(2018, 11, 30, 14, 5, 0))});
        // A line break inside a message has to survive as text too.
        rows.AddRow({V::None(), V::Of(Sealed("line 1\nline 2")), V::Date(At(2018, 11, 30, 14, 6, 0))});
        TDiscussionThreadResponse r(SourceFile("templates/DiscussionThread_new.html"), "M\xC3\xBCller <m>", rows, kPass);
        EXPECT_EQ(HtmlCheck(dir, r.GetHTML(),
                            {"text:" + hostile, "text:M\xC3\xBCller <m>", "text:14:05 30.11.2018", "text:line 1\nline 2",
                             "count:tbody=0"}),
                  0);
    }
    {
        MemoryRowSet rows({"recipient_name", "receipient", "scheduled_sms_state", "date_time", "send_date", "text",
                            "client_sms_guid"});
        rows.AddRow({V::Of("A <b>"), V::Of("+41791234567"), V::Of(1), V::Date(At(2018, 11, 30)),
                     V::Date(At(2018, 12, 24, 10, 0, 0)), V::Of(Sealed(hostile)), V::Of("{A1}<tbody>")});
        // The count of b elements shows that neither the name nor the text brought its tag into
        // the page. The name column holds "A <b>", and the number is added in angle brackets of
        // the reply's own, which must be encoded as well.
        TScheduledSmsListResponse r(SourceFile("templates/ScheduledSmsList.html"), rows, kPass);
        EXPECT_EQ(HtmlCheck(dir, r.GetHTML(),
                            {"text:" + hostile, "text:A <b> <+41791234567>", "text:{A1}<tbody>",
                             "text:24.12.2018 10:00:00", "text:on hold", "count:tbody=1", "count:b=0"}),
                  0);
    }
    {
        TScheduledSmsCommandResponse r(SourceFile("templates/ScheduledSmsCommand.html"), kPass);
        r.AddToList(At(2018, 11, 30), At(2018, 12, 24), "{A1}</td>", hostile, "A <b> <1>", true);
        // The result is looked up by the raw GUID, so it joins the entry above; escaping happens
        // only when the page is written.
        r.AddResultToList("{A1}</td>", "Release - Done <ok>");
        EXPECT_EQ(HtmlCheck(dir, r.GetHTML(),
                            {"text:" + hostile, "text:{A1}</td>", "text:A <b> <1>", "text:Release - Done <ok>",
                             "count:tbody=1"}),
                  0);
    }
    {
        TAdminReport r(SourceFile("templates/Report.html"));
        r.AddUserRecord(std::make_unique<TAdminReportUserRecord>("J\xC3\xB6rg <x>", "j@x.ch", 1, 2, 3, At(2018, 11, 1)));
        // The sender is a script tag and the status is the hostile text. Three table bodies, the
        // number in the template, show that neither the sender nor the status opened another.
        r.AddIncomingRecord(std::make_unique<TAdminReportSmsRecord>(At(2018, 11, 7), "j@x.ch", "<script>",
                                                                    "0791111111", hostile, 1));
        EXPECT_EQ(HtmlCheck(dir, r.ToHTMLVersion(),
                            {"text:J\xC3\xB6rg <x>", "text:<script>", "text:" + hostile, "text:3",
                             "count:tbody=3", "count:script=0"}),
                  0);
    }
}

// ---- the admin report written while its SMS arrive ----

namespace {

// One neutral description of a message, from which both the record and the writer's own struct are
// made, so the two pages cannot differ through their input.
struct WriterSms {
    bool incoming;
    TDateTime dateTime;
    std::string userID, senderID, receiverPhone, status;
    int32_t smsCount;
};

// The page of TAdminReport and the page of AdminReportWriter from the same records;
// nothing for the writer when it leaves the page to TAdminReport.
std::pair<std::string, std::optional<std::string>> BothPages(const std::string& templateFile,
                                                             const std::vector<WriterSms>& smses, bool& streams) {
    const TDateTime begin = At(2018, 11, 1), end = At(2018, 11, 30, 23, 59, 59);
    // Builds a fresh set on each call, since adding a user moves the record away and both reports
    // need their own.
    auto users = [] {
        std::vector<std::unique_ptr<TAdminReportUserRecord>> u;
        u.push_back(std::make_unique<TAdminReportUserRecord>("Anna", "anna@x.ch", 3, 1, 6, At(2018, 11, 1)));
        u.push_back(std::make_unique<TAdminReportUserRecord>("", "bob@x.ch", 0, 0, 5, At(2018, 11, 2, 8, 0, 0)));
        u.push_back(std::make_unique<TAdminReportUserRecord>("Cy <c>", "cy@x.ch", 1, 0, -1, At(2018, 11, 3)));
        return u;
    };
    TAdminReport records(templateFile);
    records.SetBeginDateTime(begin);
    records.SetEndDateTime(end);
    AdminReportWriter writer(templateFile, begin, end);
    // Asked before anything is added, so this answer depends on the template alone. A page may
    // still be given up later, which is why the result of Page is optional as well.
    streams = writer.Streams();
    for (auto& u : users()) records.AddUserRecord(std::move(u));
    // Users go in before the first SMS in both reports, because the writer produces its page while
    // the messages come in.
    for (auto& u : users()) writer.AddUserRecord(std::move(u));
    for (const WriterSms& s : smses) {
        auto record = std::make_unique<TAdminReportSmsRecord>(s.dateTime, s.userID, s.senderID, s.receiverPhone,
                                                              s.status, s.smsCount);
        const AdminReportWriter::Sms sms{s.dateTime, s.userID, s.senderID, s.receiverPhone, s.status, s.smsCount};
        if (s.incoming) {
            records.AddIncomingRecord(std::move(record));
            writer.AddIncoming(sms);
        } else {
            records.AddOutgoingRecord(std::move(record));
            writer.AddOutgoing(sms);
        }
    }
    // The counts must agree even when the writer makes no page.
    EXPECT_EQ(writer.GetSmsCountOutgoing(), records.GetSmsCountOutgoing());
    EXPECT_EQ(writer.GetSmsCountIncoming(), records.GetSmsCountIncoming());
    return {records.ToHTMLVersion(), writer.Page()};
}

}  // namespace

TEST(RepliesAdminReportWriter, SamePageAsTheRecords) {
    TempDir dir;
    // Same row for both message tables, as in the shipped template, so the writer also has to keep
    // two equal row templates apart.
    const std::string row = "<tr><%report_data_Date%>|<%report_data_Userid%>|<%report_data_Senderid%>|"
                            "<%report_data_Receiver%>|<%report_data_sms_count%>|<%report_data_Status%></tr>";
    const std::string head = "<p><%report_begin_datetime%>-<%report_end_datetime%> <%report_sms_total_count%>="
                             "<%report_sms_outgoing_count%>+<%report_sms_incoming_count%></p>";
    const std::string users = "<tbody id=\"users\"><tr><%report_data_Username%>|<%report_data_Userid%>|"
                              "<%report_data_Limits_left%>|<%report_data_Limits_Date%></tr></tbody>";
    auto table = [](const std::string& id, const std::string& rowTemplate) {
        return "<table><tbody id=\"" + id + "\">" + rowTemplate + "</tbody></table>";
    };
    // kSameOrLeft: tables whose row templates the rows change; the writer may find
    // that out only at the end.
    enum Expect { kSame, kSameOrLeft, kLeftToRecords };
    // The cases start with the usual layout and go on to templates where replacing text step by
    // step could give another result than writing rows directly. In one of them an empty user ID
    // turns the pieces around it into a complete sender placeholder, which the writer must then
    // treat exactly as the records do. A count inside a row cannot be written early, since it is
    // known only after the last message.
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // empty: the shipped template
        Expect expect;
    };
    const Case cases[] = {
        {"the shipped page", {}, kSame},
        {"one line per table", {head, users, table("outgoing", row), table("incoming", row)}, kSame},
        {"placeholders in other letter case, one repeated",
         {head, users, table("outgoing", "<tr><%REPORT_DATA_DATE%>|<%report_data_date%>|<%Report_Data_Status%></tr>"),
          table("incoming", row)},
         kSame},
        {"a placeholder made by an empty value",
         {head, users,
          table("outgoing", "<tr><%report_data_<%report_data_Userid%>Senderid%>|<%report_data_Date%>|"
                            "<<%report_data_Status%>%report_data_Receiver%></tr>"),
          table("incoming", row)},
         kSame},
        {"a row without placeholders", {head, users, table("outgoing", "<tr>x</tr>"), table("incoming", row)}, kSame},
        {"empty tables", {head, users, table("outgoing", ""), table("incoming", "")}, kSame},
        {"no incoming table", {head, users, table("outgoing", row)}, kSame},
        {"incoming before outgoing", {head, users, table("incoming", row), table("outgoing", row)}, kSameOrLeft},
        {"the row template also in the text before", {head, row, users, table("outgoing", row), table("incoming", row)},
         kSame},
        {"the incoming table inside the outgoing one",
         {head, users, "<tbody id=\"outgoing\">" + row + "<tbody id=\"incoming\">" + row + "</tbody></tbody>"},
         kSameOrLeft},
        {"a count inside a row",
         {head, users, table("outgoing", "<tr><%report_sms_outgoing_count%>" + row + "</tr>"), table("incoming", row)},
         kLeftToRecords},
    };
    // The values are picked to trip replacement: empty fields, a sender spelled like part of a
    // placeholder, a receiver that is a whole placeholder, invalid UTF-8, counts of 0 and -1, and
    // a year with three digits. Outgoing and incoming are mixed, so rows for the second table
    // arrive while the first is still growing.
    const std::vector<WriterSms> smses = {
        {false, At(2018, 11, 5, 9, 30, 0), "anna@x.ch", "Talvo", "0791234567", "Delivered", 2},
        {false, At(2018, 11, 6), "cy@x.ch", "", "+41797654321", "", 1},
        {true, At(2018, 11, 7, 23, 59, 59), "anna@x.ch", "0790000000", "0791111111", "Received", 1},
        {false, At(2018, 11, 8, 0, 0, 1), "", "Senderid", "", "Sent", 0},
        {true, At(2018, 11, 9), "bob@x.ch", kUmlautText, "<%report_data_Status%>", "\xFF bad UTF-8", -1},
        {false, At(999, 1, 1, 12, 0, 0), "old@x.ch", "", "", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            c.lines.empty() ? SourceFile("templates/Report.html") : WriteLines(dir, "Report.html", c.lines);
        // No messages leaves both tables empty. One message fills only the outgoing table, as the
        // first sample is outgoing. The full set fills both.
        for (size_t n : {size_t{0}, size_t{1}, smses.size()}) {
            SCOPED_TRACE(n);
            bool streams = false;
            const auto [expected, page] =
                BothPages(file, std::vector<WriterSms>(smses.begin(), smses.begin() + n), streams);
            if (c.expect == kLeftToRecords) {
                // Both signs must agree: the writer says at once that it cannot stream this
                // template, and it hands over no page at the end.
                EXPECT_FALSE(streams);
                EXPECT_FALSE(page.has_value());
                continue;
            }
            EXPECT_TRUE(streams);
            // For these templates giving up at the end is allowed, but a page that does come must
            // still equal the one from the records.
            if (c.expect == kSameOrLeft && !page) continue;
            ASSERT_TRUE(page.has_value());
            EXPECT_EQ(*page, expected);
        }
    }
}
