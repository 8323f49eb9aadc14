// The query requests against a real database: journal, discussion thread,
// scheduled-SMS list and commands, answered as HTML replies that the tests read
// back through a small HTML reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Profile.h"
#include "core/Text.h"
#include "messages/HtmlReply.h"
#include "messages/Requests.h"
#include "messages/RepliesSupport.h"
#include "server/QueryRequests.h"
#include "server/RoadRig.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// What a rendered page shows: the rows of its tables (cells that hold no further
// cell, markup removed, character references decoded) and all of its texts.
struct ShownPage {
    // A row is stored when its closing tag is met, so the rows of a nested table stand before the
    // row that encloses them. Tests therefore look rows up by content and not by position.
    std::vector<std::vector<std::string>> rows;
    // Each run of text between two tags is one entry, trimmed. A sentence interrupted by an inline
    // tag becomes several entries.
    std::vector<std::string> texts;

    // The row whose first cell is `first`, or nullptr.
    const std::vector<std::string>* Row(const std::string& first) const {
        // The first match in closing order wins. The pointer leads into `rows`, so it holds only
        // while the page lives and its rows are not changed; callers keep the ShownPage in a local
        // for that reason.
        for (const auto& r : rows)
            if (!r.empty() && r[0] == first) return &r;
        return nullptr;
    }
    // Compares with a whole text run, not a part of one: "Text 1" is not found in a page that
    // shows only "Text 10". This is what lets a test assert that a short word such as "Sent" is
    // absent.
    bool Shows(const std::string& text) const {
        for (const auto& t : texts)
            if (t == text) return true;
        return false;
    }
};

// Turns character references back into UTF-8 so that tests can compare with the text they stored.
// Numeric references are read as decimal, and four names are known; any other name leaves its
// ampersand and the characters after it as they stand.
std::string DecodeReferences(const std::string& raw) {
    std::string out;
    // The first half of a surrogate pair, kept across loop turns until the second half arrives.
    // "&#55357;&#56832;" gives 0xD83D and then 0xDE00, which join to 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, written as one UTF-8 character.
    char32_t high = 0;
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] == '&') {
            const size_t semi = raw.find(';', i);
            if (semi != std::string::npos) {
                const std::string name = raw.substr(i + 1, semi - i - 1);
                char32_t cp = 0;
                if (!name.empty() && name[0] == '#') cp = static_cast<char32_t>(std::stoul(name.substr(1)));
                else if (name == "lt") cp = '<';
                else if (name == "gt") cp = '>';
                else if (name == "amp") cp = '&';
                else if (name == "quot") cp = '"';
                if (cp >= 0xD800 && cp < 0xDC00) {
                    high = cp;
                } else if (cp >= 0xDC00 && cp < 0xE000 && high) {
                    text::AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
                    high = 0;
                } else if (cp) {
                    text::AppendUtf8(out, cp);
                }
                // Zero stands for "not a known reference". The position then stays on the
                // ampersand, which is copied below like an ordinary character, and scanning goes
                // on right behind it.
                if (cp) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += raw[i++];
    }
    return out;
}

// Scans the page once, from tag to tag. Open rows and open cells are kept on two stacks because
// the templates may nest tables: text and closing tags belong to the innermost open element, and
// the outer ones resume when it closes.
ShownPage Read(const std::string& page) {
    ShownPage shown;
    struct Cell {
        std::string text;
        bool holdsCells = false;
    };
    std::vector<std::vector<std::string>> openRows;
    std::vector<Cell> openCells;
    for (size_t i = 0; i < page.size();) {
        if (page[i] == '<') {
            // Must be tested before the general tag case: a comment may hold '>' or whole tags,
            // which would otherwise be read as markup. A comment without an end swallows the rest
            // of the page.
            if (page.compare(i, 4, "<!--") == 0) {
                const size_t end = page.find("-->", i);
                i = end == std::string::npos ? page.size() : end + 3;
                continue;
            }
            const size_t end = page.find('>', i);
            // A tag that is never closed ends the reading; what was gathered up to there is
            // returned.
            if (end == std::string::npos) break;
            std::string tag = text::AsciiLower(page.substr(i + 1, end - i - 1));
            const bool closing = !tag.empty() && tag[0] == '/';
            if (closing) tag.erase(0, 1);
            // Attributes and a self-closing slash are cut off, so "td class=x" gives "td" and
            // "br/" gives "br". The leading slash of a closing tag has to be gone by now, or the
            // name would come out empty.
            const std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            if (name == "tr") {
                if (!closing) {
                    openRows.emplace_back();
                } else if (!openRows.empty()) {
                    // A row whose cells all held further cells has collected nothing and is
                    // dropped, so pure layout rows do not show up among the data rows.
                    if (!openRows.back().empty()) shown.rows.push_back(openRows.back());
                    openRows.pop_back();
                }
            } else if (name == "td" || name == "th") {
                if (!closing) {
                    // Marks only the directly enclosing cell; the ones further out were marked
                    // when that cell was opened. A marked cell is discarded on closing, so that a
                    // layout cell does not appear as data.
                    if (!openCells.empty()) openCells.back().holdsCells = true;
                    openCells.emplace_back();
                } else if (!openCells.empty()) {
                    Cell cell = openCells.back();
                    openCells.pop_back();
                    // Empty cells are kept as empty strings, so column numbers in the tests stay
                    // true even where a value is missing.
                    if (!cell.holdsCells && !openRows.empty()) openRows.back().push_back(text::Trim(cell.text));
                }
            }
            i = end + 1;
        } else {
            // Behind the last tag there is no further '<', and the end of the page takes its
            // place. The current character is not '<', so `next` lies beyond `i` and the loop
            // moves on.
            const size_t next = std::min(page.find('<', i), page.size());
            const std::string t = DecodeReferences(page.substr(i, next - i));
            if (!text::Trim(t).empty()) shown.texts.push_back(text::Trim(t));
            // The untrimmed text is added, blanks included, so that words separated only by inline
            // tags do not run together inside a cell. Trimming waits until the cell closes.
            if (!openCells.empty()) openCells.back().text += t;
            i = next;
        }
    }
    return shown;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Seconds are zero, as in the TIMESTAMP literals the rows are stored with; only so does a
// formatted time match a cell exactly.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0) {
    return datetime::EncodeDate(y, mo, d) + datetime::EncodeTime(h, mi, 0, 0);
}

const std::string kAnna = "anna@example.com";
const std::string kBob = "bob@example.com";

// Gives each test its own database rig, the page templates and two listed users. Tests store rows
// with Row(), run a request through `queries` and then examine what `replies` recorded or what
// Count() finds in the table.
class QueryRequestsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The templates have to lie under the same path that was handed to `queries`, and they
        // must be there before the first request is answered.
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        for (const char* name :
             {"LightBlue.html", "DiscussionThread_new.html", "ScheduledSmsList.html", "ScheduledSmsCommand.html"})
            std::filesystem::copy_file(SourceFile(std::string("templates/") + name),
                                       rig.app.path() + "/Templates/" + name);
        // These two addresses are what InWhiteList() finds. An address not added here counts as
        // unlisted, which the last test relies on.
        ASSERT_TRUE(rig.db.AddUser(kAnna, "Anna", 10, 30, "", "anna", "", "", "", 0));
        ASSERT_TRUE(rig.db.AddUser(kBob, "Bob", 10, 30, "", "bob", "", "", "", 0));
    }

    // One journal row of a user with its text enciphered; `extra` sets further
    // columns as SQL, e.g. "is_sent = 1, delivered_id = 11".
    int Row(const std::string& user, const std::string& receipient, const std::string& text,
            const std::string& extra = "") {
        // The number is drawn before the insert, so the new row's id is known for the update below
        // and for the caller.
        const int id = static_cast<int>(rig.db.Scalar("SELECT GEN_ID(gen_history_id, 1) FROM RDB$DATABASE"));
        rig.db.ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, text) VALUES (:id, :u, :r, :t)",
                       {{"id", int64_t{id}},
                        {"u", user},
                        {"r", receipient},
                        {"t", TCryptoUtils::EncryptText(text, rig.PassPhrase())}});
        // The text is pasted into the statement as it is, so string values need their own SQL
        // quotes. Columns that neither statement names keep what the database gives them.
        if (!extra.empty())
            rig.db.ExecSQL("UPDATE HISTORY SET " + extra + " WHERE id = :id", {{"id", int64_t{id}}});
        return id;
    }
    // The condition goes into the statement unchanged and sees the rows of all users; a test that
    // means one user has to name user_id itself.
    int64_t Count(const std::string& where) { return rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE " + where); }

    // Expected status texts come from the delivery template instead of being spelled out, so a
    // change of wording there does not break the journal tests.
    std::string Status(TSmsStatusType status) {
        return replies.GetDefaultDeliveryTemplate(kAnna)->CurrentSmsStatus(status);
    }
    // The lookup also hands back an address through `real`, which is of no interest here; only
    // whether the sender was found counts.
    bool InWhiteList(const std::string& sender) {
        std::string real;
        return rig.db.IsUserExist(sender, real);
    }

    RoadRig rig;
    RecordingReplies replies{rig};
    // Built from `rig` and `replies`, so it has to stay declared after both. The white list is
    // asked through the lambda at the time of the request, when SetUp() has already added the
    // users.
    QueryRequests queries{rig, replies, [this](const std::string& s) { return InWhiteList(s); }, rig.app.path()};
};

// ------------------------------------------------------------------ journal

class QueryRequestsJournal : public QueryRequestsFixture {};

TEST_F(QueryRequestsJournal, ByGuidShowsTheSendersRowsNewestFirst) {
    // Angle brackets and a two-byte UTF-8 character are in the text on purpose: unless the reply
    // encodes them properly, the reader below does not get the same text back.
    Row(kAnna, "+41791111111", "Hello <Bob> \xC3\xA4",
        "client_sms_guid = 'G1', mail_count_in_sms = 2, is_sent = 1, delivered_id = 11, recipient_name = 'Bob', "
        "date_time = TIMESTAMP '2026-03-01 10:00:00'");
    Row(kAnna, "+41792222222", "Hello <Bob> \xC3\xA4",
        "client_sms_guid = 'G1', mail_count_in_sms = 2, is_sent = 1, delivered_id = 55, "
        "date_time = TIMESTAMP '2026-03-01 10:05:00'");
    // Carries the same GUID under another user. If the query went by GUID alone, this number would
    // turn up in Anna's page.
    Row(kBob, "+41793333333", "Not Anna's", "client_sms_guid = 'G1', mail_count_in_sms = 1, is_sent = 1");

    TSmsJournalRequset request;
    ASSERT_TRUE(request.LoadFromXml("<Journal><Guid>G1</Guid></Journal>"));
    queries.ProceedJournalRequest(kAnna, request, false);

    ASSERT_EQ(1u, replies.queued.size());
    const auto& mail = replies.queued[0];
    EXPECT_EQ(kAnna, mail.to);
    EXPECT_EQ("Re: Journal request", mail.subject);
    EXPECT_EQ("", mail.fromTitle);
    EXPECT_EQ("TalvoSMSOK", mail.replyType);
    EXPECT_TRUE(mail.isHtml);

    const ShownPage page = Read(mail.text);
    EXPECT_TRUE(page.Shows("Hello <Bob> \xC3\xA4"));
    ASSERT_NE(nullptr, page.Row("GUID"));
    EXPECT_EQ("G1", page.Row("GUID")->at(1));
    // Both of Anna's rows count as SMS. Id 11 makes one of them delivered and id 55 makes the
    // other failed.
    EXPECT_EQ("2", page.Row("SMS")->at(1));
    EXPECT_EQ("1", page.Row("Delivered")->at(1));
    EXPECT_EQ("1", page.Row("Failed")->at(1));
    // Newest first; an empty name shows the number.
    const auto* newest = page.Row(html::DateTimeToStr(At(2026, 3, 1, 10, 5)));
    const auto* older = page.Row(html::DateTimeToStr(At(2026, 3, 1, 10, 0)));
    ASSERT_NE(nullptr, newest);
    ASSERT_NE(nullptr, older);
    // The first cell is compared with itself, since the lookup by time has already settled it.
    // What this checks is the number, the name that falls back to the number, and the status.
    EXPECT_EQ((std::vector<std::string>{newest->at(0), "+41792222222", "+41792222222", Status(tpDeliveryFailed)}),
              *newest);
    EXPECT_EQ((std::vector<std::string>{older->at(0), "+41791111111", "Bob", Status(tpDeliveredToMobile)}), *older);
    // The order is checked in the raw page, where the first place of each number tells which row
    // comes first; looking rows up by their first cell says nothing about order.
    EXPECT_LT(mail.text.find("+41792222222"), mail.text.find("+41791111111"));
    EXPECT_EQ(std::string::npos, mail.text.find("+41793333333"));
}

// The journal cannot be read or its answer not queued: with the database gone the
// request waits (the intake leaves its mail unread); with the database there, the
// failure is the address's.
TEST_F(QueryRequestsJournal, AnAnswerThatCannotBeQueuedWaitsForTheDatabase) {
    TSmsJournalRequset request;
    ASSERT_TRUE(request.LoadFromXml("<Journal><Guid>G1</Guid></Journal>"));
    replies.refuse = true;
    EXPECT_NO_THROW(queries.ProceedJournalRequest(kAnna, request, false));

    // The fixture's own white list needs the database. With the connection gone, a list that
    // accepts everyone keeps that lookup out of the way, so the exception has to come from the
    // request's own work.
    QueryRequests trusting{rig, replies, [](const std::string&) { return true; }, rig.app.path()};
    rig.db.Disconnect();
    EXPECT_THROW(trusting.ProceedJournalRequest(kAnna, request, false), EDatabaseUnavailable);
}

// The index of a case serves as the minute of its row, which makes the rows distinguishable by
// their time cell although all of them share one client id.
TEST_F(QueryRequestsJournal, EachStatusOfARowAndWhatItCountsAs) {
    struct Case {
        const char* sql;
        TSmsStatusType status;
    } cases[] = {
        {"is_sent = 0, delivered_id = 10", tpWaitingForSending},
        {"is_sent = 1, delivered_id = NULL", tpDeliveredUpstream},
        {"is_sent = 1, delivered_id = 10", tpDeliveredUpstream},
        {"is_sent = 1, delivered_id = 11", tpDeliveredToMobile},
        {"is_sent = 1, delivered_id = 9", tpExpired},
        {"is_sent = 1, delivered_id = 51", tpDeliveryFailed},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string minute = std::to_string(i);
        // The mail count of 6 equals the number of cases. With a lower count only the newest rows
        // would be shown, so a new case needs a higher count here and new expected totals below.
        // The index has to stay a single digit, because it completes both the phone number and the
        // minute.
        Row(kAnna, "+4179000000" + minute, "Text",
            std::string(cases[i].sql) +
                ", client_sms_id = 7, mail_count_in_sms = 6, date_time = TIMESTAMP '2026-03-01 10:0" + minute + ":00'");
    }

    TSmsJournalRequset request;
    ASSERT_TRUE(request.LoadFromXml("<Journal><Id>7</Id></Journal>"));
    queries.ProceedJournalRequest(kAnna, request, false);
    ASSERT_EQ(1u, replies.queued.size());
    const ShownPage page = Read(replies.queued[0].text);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto* row = page.Row(html::DateTimeToStr(At(2026, 3, 1, 10, static_cast<int>(i))));
        ASSERT_NE(nullptr, row) << i;
        EXPECT_EQ(Status(cases[i].status), row->at(3)) << cases[i].sql;
    }
    EXPECT_EQ("6", page.Row("SMS")->at(1));
    // A row still waiting in the queue is neither delivered nor failed.
    EXPECT_EQ("3", page.Row("Delivered")->at(1));
    // Delivered is 3: the two rows delivered upstream and the one delivered to the mobile. Failed
    // is 2: the expired one and the one whose delivery failed. With the waiting row that makes the
    // 6 SMS.
    EXPECT_EQ("2", page.Row("Failed")->at(1));
    // Requested by id, the journal names no GUID.
    EXPECT_EQ("", page.Row("GUID")->at(1));
}

TEST_F(QueryRequestsJournal, ShowsOnlyTheRowsThatExist) {
    struct Case {
        int mailCount;
        int rows;
        size_t shown;
    } cases[] = {
        {3, 2, 2},  // fewer rows than the request had mails: no invented rows
        {2, 3, 2},  // the GUID was used again: only the newest request's rows
        {0, 2, 2},  // no usable count: every row read
    };
    for (const auto& c : cases) {
        // The cases share one GUID, so the rows and the mail of the case before have to go first.
        rig.db.ExecSQL("DELETE FROM HISTORY");
        replies.queued.clear();
        for (int i = 0; i < c.rows; ++i)
            Row(kAnna, "+4179100000" + std::to_string(i), "Text " + std::to_string(i),
                "client_sms_guid = 'G', is_sent = 1, mail_count_in_sms = " + std::to_string(c.mailCount) +
                    ", date_time = TIMESTAMP '2026-03-01 10:0" + std::to_string(i) + ":00'");
        TSmsJournalRequset request(0, "G");
        queries.ProceedJournalRequest(kAnna, request, false);
        ASSERT_EQ(1u, replies.queued.size());
        const ShownPage page = Read(replies.queued[0].text);
        EXPECT_EQ(std::to_string(c.shown), page.Row("SMS")->at(1)) << c.mailCount << "/" << c.rows;
        size_t listed = 0;
        // Only rows with four cells and one of the stored numbers count; this keeps the heading
        // and the summary rows out of the total.
        for (const auto& row : page.rows) listed += row.size() == 4 && row[1].rfind("+4179100000", 0) == 0;
        // With a mail count of 2 and three rows, "Text 1" and "Text 2" are listed and "Text 0"
        // belongs to the earlier use of the GUID. The text expected next is number 3 - 2 = 1.
        EXPECT_EQ(c.shown, listed);
        // The text is the one of the oldest row shown.
        EXPECT_TRUE(page.Shows("Text " + std::to_string(c.rows - static_cast<int>(c.shown))));
    }
}

TEST_F(QueryRequestsJournal, UnknownGuidGivesNoBlockAndAnEmptyGuidFallsBackToTheId) {
    Row(kAnna, "+41791111111", "By id", "client_sms_id = 7, client_sms_guid = 'G7', is_sent = 1, mail_count_in_sms = 1");
    Row(kAnna, "+41792222222", "Other", "client_sms_id = 8, is_sent = 1, mail_count_in_sms = 1");

    TSmsJournalRequset request;
    // The two lists go together by position. The empty GUID stands beside id 7, which is then
    // used; the unknown GUID stands beside id 8 and must not fall back to it, so the row "Other"
    // stays out.
    request.ListOfRequestedGUIDs() = {"", "G-unknown"};
    request.ListOfRequestedId() = {"7", "8"};
    queries.ProceedJournalRequest(kAnna, request, false);
    ASSERT_EQ(1u, replies.queued.size());
    // One opening html tag means one journal block: the entry that found nothing adds no empty
    // page to the mail.
    EXPECT_EQ(1u, Occurrences(replies.queued[0].text, "<html"));
    EXPECT_TRUE(Read(replies.queued[0].text).Shows("By id"));
    EXPECT_EQ(std::string::npos, replies.queued[0].text.find("+41792222222"));

    // Nothing found, or no number to look for: no mail at all.
    replies.queued.clear();
    request.ListOfRequestedGUIDs() = {"G-unknown"};
    // "x" is not a number and 99 matches no row. Neither may raise an error or lead to an empty
    // mail.
    request.ListOfRequestedId() = {"x", "99"};
    queries.ProceedJournalRequest(kAnna, request, false);
    EXPECT_TRUE(replies.queued.empty());
}

TEST_F(QueryRequestsJournal, TheSendersAddressIsMatchedIgnoringCase) {
    Row(kAnna, "+41791111111", "Mine", "client_sms_guid = 'G1', is_sent = 1, mail_count_in_sms = 1");
    TSmsJournalRequset request(0, "G1");
    queries.ProceedJournalRequest("Anna@Example.COM", request, false);
    ASSERT_EQ(1u, replies.queued.size());
    // The answer goes to the address as the sender wrote it, although the row was found under the
    // stored lower-case form.
    EXPECT_EQ("Anna@Example.COM", replies.queued[0].to);
}

TEST_F(QueryRequestsJournal, AnUnreadableTextIsLoggedAndTheRowStillListed) {
    // Has to exist before the request runs, because the message is looked for in what was captured
    // here.
    CapturedLog log;
    Row(kAnna, "+41791111111", "Readable",
        "client_sms_guid = 'G1', is_sent = 1, mail_count_in_sms = 2, date_time = TIMESTAMP '2026-03-01 10:00:00'");
    const int broken = Row(kAnna, "+41792222222", "", "client_sms_guid = 'G1', is_sent = 1, mail_count_in_sms = 2, "
                                                      "date_time = TIMESTAMP '2026-03-01 11:00:00'");
    // Overwrites the enciphered text with something that cannot be deciphered. This is the newer
    // of the two rows, so reading it fails while the older one still supplies the text shown.
    rig.db.ExecSQL("UPDATE HISTORY SET text = 'not a cipher text' WHERE id = :id", {{"id", int64_t{broken}}});

    TSmsJournalRequset request(0, "G1");
    queries.ProceedJournalRequest(kAnna, request, false);
    ASSERT_EQ(1u, replies.queued.size());
    const ShownPage page = Read(replies.queued[0].text);
    EXPECT_EQ("2", page.Row("SMS")->at(1));
    EXPECT_TRUE(page.Shows("Readable"));
    EXPECT_NE(std::string::npos, log.Text().find("Cannot create journal. "));
}

// The rows start at auto_journal = 2 and become 3 once their automatic journal is queued. Two
// belong to Anna's GUID, one to her id 5 and one to Bob under the same GUID, so marking too widely
// shows up in the counts.
TEST_F(QueryRequestsJournal, AutomaticModeMarksTheRowsOnceTheMailIsQueued) {
    Row(kAnna, "+41791111111", "Auto", "client_sms_guid = 'G1', is_sent = 1, auto_journal = 2, mail_count_in_sms = 2");
    Row(kAnna, "+41792222222", "Auto", "client_sms_guid = 'G1', is_sent = 1, auto_journal = 2, mail_count_in_sms = 2");
    Row(kAnna, "+41793333333", "By id", "client_sms_id = 5, is_sent = 1, auto_journal = 2, mail_count_in_sms = 1");
    Row(kBob, "+41794444444", "Bob's", "client_sms_guid = 'G1', is_sent = 1, auto_journal = 2, mail_count_in_sms = 1");

    // A request by the user leaves the automatic journal alone.
    TSmsJournalRequset byGuid(0, "G1");
    queries.ProceedJournalRequest(kAnna, byGuid, false);
    EXPECT_EQ(4, Count("auto_journal = 2"));

    // A reply that cannot be queued keeps the journal due.
    replies.refuse = true;
    queries.ProceedJournalRequest(kAnna, byGuid, true);
    EXPECT_EQ(4, Count("auto_journal = 2"));

    replies.refuse = false;
    queries.ProceedJournalRequest(kAnna, byGuid, true);
    EXPECT_EQ(2, Count("auto_journal = 3 AND client_sms_guid = 'G1' AND user_id = 'anna@example.com'"));
    // Still due are Anna's row for id 5, which this request did not name, and Bob's row, which
    // shares only the GUID.
    EXPECT_EQ(2, Count("auto_journal = 2"));

    TSmsJournalRequset byId(5, "");
    queries.ProceedJournalRequest(kAnna, byId, true);
    EXPECT_EQ(1, Count("auto_journal = 3 AND client_sms_id = 5"));
    EXPECT_EQ(1, Count("auto_journal = 2 AND user_id = 'bob@example.com'"));
    // Three mails were queued: one on the user's request, one automatic by GUID and one automatic
    // by id. The refused one is not among them.
    EXPECT_EQ(3u, replies.queued.size());
}

// ------------------------------------------------------------------ discussion thread

class QueryRequestsThread : public QueryRequestsFixture {};

TEST_F(QueryRequestsThread, OneMailPerInterlocutorWithTheSendersRowsOfThePeriod) {
    Row(kAnna, "+41791234567", "Hi Bob", "is_sent = 1, date_time = TIMESTAMP '2026-03-01 10:00:00'");
    // An incoming SMS, where the interlocutor is in sender_id and not in receipient. The number is
    // written with 0041 while the request says +41, so both spellings have to be recognised as the
    // same person.
    Row(kAnna, "0790000000", "Hi Anna", "incoming_id = 900, sender_id = '0041791234567', "
                                         "date_time = TIMESTAMP '2026-03-01 10:05:00'");
    Row(kAnna, "+41791234567", "Too late", "is_sent = 1, date_time = TIMESTAMP '2026-04-02 09:00:00'");
    Row(kAnna, "0797654321", "Hi Carl", "is_sent = 1, date_time = TIMESTAMP '2026-03-02 10:00:00'");
    Row(kBob, "+41791234567", "Bob's own", "is_sent = 1, date_time = TIMESTAMP '2026-03-01 11:00:00'");

    TDiscussionThreadRequest request;
    ASSERT_TRUE(request.LoadFromXml(
        "<DiscussionThreadRequest><FromDate>2026-03-01</FromDate><ToDate>2026-03-31</ToDate><Interlocutors>"
        "<I><P>+41791234567</P><N>Bob</N></I><I><P>0797654321</P></I><I><P>0799999999</P></I>"
        "</Interlocutors></DiscussionThreadRequest>"));
    queries.ProceedDiscussionThreadRequest(kAnna, request);

    // A number without SMS still gets its (empty) thread.
    ASSERT_EQ(3u, replies.queued.size());
    // The mails come in the order in which the request lists its interlocutors, which is why each
    // can be picked by index.
    EXPECT_EQ("Discussion thread for +41791234567", replies.queued[0].subject);
    EXPECT_EQ("Discussion thread for 0797654321", replies.queued[1].subject);
    EXPECT_EQ("Discussion thread for 0799999999", replies.queued[2].subject);
    for (const auto& mail : replies.queued) {
        EXPECT_EQ(kAnna, mail.to);
        EXPECT_EQ("TalvoSMSOK", mail.replyType);
        EXPECT_TRUE(mail.isHtml);
    }

    const ShownPage bob = Read(replies.queued[0].text);
    EXPECT_TRUE(bob.Shows("Bob"));
    EXPECT_TRUE(bob.Shows("Hi Bob"));
    EXPECT_TRUE(bob.Shows("Hi Anna"));
    EXPECT_FALSE(bob.Shows("Too late"));
    EXPECT_FALSE(bob.Shows("Bob's own"));
    EXPECT_FALSE(bob.Shows("Hi Carl"));
    // A thread runs from old to new, the reverse of the journal. The search is in the raw page, so
    // the texts have to be encoded the way the page holds them.
    EXPECT_LT(replies.queued[0].text.find(html::Encode("Hi Bob")), replies.queued[0].text.find(html::Encode("Hi Anna")));

    // Without a name the number stands for it.
    const ShownPage carl = Read(replies.queued[1].text);
    EXPECT_TRUE(carl.Shows("0797654321"));
    EXPECT_TRUE(carl.Shows("Hi Carl"));
    EXPECT_FALSE(carl.Shows("Hi Bob"));

    const ShownPage nobody = Read(replies.queued[2].text);
    EXPECT_TRUE(nobody.Shows("0799999999"));
    EXPECT_FALSE(nobody.Shows("Hi Bob"));
}

// ------------------------------------------------------------------ scheduled SMS list

class QueryRequestsScheduledList : public QueryRequestsFixture {};

TEST_F(QueryRequestsScheduledList, TheSendersScheduledSmsCreatedInThePeriod) {
    const char* future = "send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP)";
    Row(kAnna, "+41791111111", "Tomorrow",
        std::string(future) + ", client_sms_guid = 'G1', recipient_name = 'Bob', "
                              "date_time = TIMESTAMP '2026-03-01 10:00:00'");
    Row(kAnna, "+41792222222", "Tomorrow",
        std::string(future) + ", client_sms_guid = 'G1', date_time = TIMESTAMP '2026-03-01 10:00:00'");
    // Its send date has already passed, yet it is still listed because it is on hold. It was
    // created in February, which puts it inside the period as well.
    Row(kAnna, "+41793333333", "Held",
        "send_date = DATEADD(-1 DAY TO CURRENT_TIMESTAMP), scheduled_sms_state = 1, client_sms_guid = 'G2', "
        "date_time = TIMESTAMP '2026-02-01 09:00:00'");
    // Its send date is in the future like that of the others; only its creation in January
    // excludes it, so the period is applied to date_time and not to send_date.
    Row(kAnna, "+41794444444", "Before the period",
        std::string(future) + ", client_sms_guid = 'G3', date_time = TIMESTAMP '2026-01-01 09:00:00'");
    Row(kAnna, "+41795555555", "Sent", std::string(future) + ", is_sent = 1, client_sms_guid = 'G4', "
                                                         "date_time = TIMESTAMP '2026-03-01 09:00:00'");
    Row(kBob, "+41796666666", "Bob's", std::string(future) + ", client_sms_guid = 'G5', "
                                                         "date_time = TIMESTAMP '2026-03-01 09:00:00'");

    TScheduledSmsListRequest request;
    ASSERT_TRUE(request.LoadFromXml(
        "<ScheduledSmsListRequest><FromDate>2026-02-01</FromDate><ToDate>2026-03-31</ToDate></ScheduledSmsListRequest>"));
    queries.ProceedScheduledSmsListRequest(kAnna, request);

    ASSERT_EQ(1u, replies.queued.size());
    EXPECT_EQ("Scheduled SMS list", replies.queued[0].subject);
    EXPECT_TRUE(replies.queued[0].isHtml);
    const ShownPage page = Read(replies.queued[0].text);
    EXPECT_TRUE(page.Shows("G1"));
    EXPECT_TRUE(page.Shows("G2"));
    EXPECT_TRUE(page.Shows("Tomorrow"));
    EXPECT_TRUE(page.Shows("Held"));
    for (const char* absent : {"G3", "G4", "G5", "Before the period", "Sent", "Bob's"})
        EXPECT_FALSE(page.Shows(absent)) << absent;
    // A recipient with a name is shown as name and number, one without as the bare number; the
    // first cell has to match exactly in either form.
    EXPECT_NE(nullptr, page.Row("Bob <+41791111111>"));
    EXPECT_NE(nullptr, page.Row("+41792222222"));
    ASSERT_NE(nullptr, page.Row("+41793333333"));
    EXPECT_EQ("on hold", page.Row("+41793333333")->back());
}

TEST_F(QueryRequestsScheduledList, NothingScheduledGivesNoMail) {
    Row(kAnna, "+41791111111", "Sent", "is_sent = 1");
    TScheduledSmsListRequest request;
    // The request carries no dates, so no period is set. The only row is already sent, and that
    // alone leaves nothing to list.
    queries.ProceedScheduledSmsListRequest(kAnna, request);
    EXPECT_TRUE(replies.queued.empty());
}

// ------------------------------------------------------------------ scheduled SMS commands

class QueryRequestsScheduledCommand : public QueryRequestsFixture {
protected:
    void SetUp() override {
        // Comes first because it adds the users and copies the templates that the commands in
        // these tests need.
        QueryRequestsFixture::SetUp();
        const std::string future = "send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP)";
        // The two rows under this GUID are a minute apart, so there is a definite newest one for
        // the answer to take its creation time from.
        Row(kAnna, "+41791111111", "Mine",
            future + ", client_sms_guid = 'MINE', date_time = TIMESTAMP '2026-03-01 10:00:00'");
        Row(kAnna, "+41792222222", "Mine",
            future + ", client_sms_guid = 'MINE', date_time = TIMESTAMP '2026-03-01 10:01:00'");
        Row(kAnna, "+41793333333", "Held", future + ", client_sms_guid = 'HELD', scheduled_sms_state = 1");
        Row(kAnna, "+41794444444", "Gone", future + ", client_sms_guid = 'SENT', is_sent = 1");
        Row(kBob, "+41795555555", "Bob's", future + ", client_sms_guid = 'BOBS'");
    }

    // The answer's row for the GUID.
    std::vector<std::string> Answer(size_t mail, const std::string& guid) {
        // An answer row has seven cells: creation, GUID, text, recipients, send date, state and
        // result. If none fits, the result is empty, and the callers' size check or at() makes the
        // test fail.
        const ShownPage page = Read(replies.queued.at(mail).text);
        for (const auto& row : page.rows)
            if (row.size() == 7 && row[1] == guid) return row;
        return {};
    }
    std::string Scalar(const std::string& sql) { return rig.db.ScalarText(sql); }
};

TEST_F(QueryRequestsScheduledCommand, EachCommandOnOwnAndOtherSms) {
    // The same moment as the "2035-01-01 10:00" in the table below; both have to be changed
    // together.
    const TDateTime newDate = At(2035, 1, 1, 10, 0);
    struct Case {
        int command;
        const char* guids;
        const char* newDate;
        const char* guid;
        const char* result;
        const char* state;  // the answer's state column
        const char* after;  // a condition the rows of the GUID meet afterwards
        int64_t rows;       // how many rows meet it
    } cases[] = {
        {2, "MINE", "", "MINE", "PutOnHold - Done", "on hold", "client_sms_guid = 'MINE' AND scheduled_sms_state = 1", 2},
        {3, "HELD", "", "HELD", "Release - Done", "scheduled", "client_sms_guid = 'HELD' AND scheduled_sms_state = 0", 1},
        {0, "MINE", "2035-01-01 10:00", "MINE", "Send Date was changed", "on hold",
         "client_sms_guid = 'MINE' AND send_date = TIMESTAMP '2035-01-01 10:00:00'", 2},
        {3, "MINE", "2035-01-01 10:00", "MINE", "Send Date was changed; Release - Done", "scheduled",
         "client_sms_guid = 'MINE' AND scheduled_sms_state = 0 AND send_date = TIMESTAMP '2035-01-01 10:00:00'", 2},
        {2, "SENT", "2035-01-01 10:00", "SENT", "SMS was sent and can't be changed", "scheduled",
         "client_sms_guid = 'SENT' AND scheduled_sms_state = 0 AND send_date < TIMESTAMP '2035-01-01 00:00:00'", 1},
        {1, "BOBS", "", "BOBS", "SMS doesn't found", "scheduled", "client_sms_guid = 'BOBS'", 1},
        {2, "BOBS", "2035-01-01 10:00", "BOBS", "SMS doesn't found", "scheduled",
         "client_sms_guid = 'BOBS' AND scheduled_sms_state = 0 AND send_date < TIMESTAMP '2035-01-01 00:00:00'", 1},
        {1, "NOWHERE", "", "NOWHERE", "SMS doesn't found", "scheduled", "client_sms_guid = 'NOWHERE'", 0},
        {1, " MINE ", "", "MINE", "SMS was deleted", "scheduled", "client_sms_guid = 'MINE'", 0},
        {1, "MINE", "", "MINE", "SMS doesn't found", "scheduled", "client_sms_guid = 'MINE'", 0},
    };
    // The order of the cases matters, since each works on what the earlier ones left. MINE is held
    // by the first, so it is still "on hold" when only its date changes, then released by the
    // fourth and deleted by the ninth; the tenth therefore no longer finds it.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        TScheduledSmsCommand command;
        // An empty new date leaves the send date alone. Command 0 changes nothing but the date; 1
        // deletes, 2 puts on hold and 3 releases.
        command.SetRequestData(c.command, c.guids, c.newDate);
        queries.ProceedScheduledSmsCommand(kAnna, command);
        // Each command gives exactly one mail, even when it finds nothing, so the index of the
        // case is also the index of its answer.
        ASSERT_EQ(i + 1, replies.queued.size()) << c.guids;
        EXPECT_EQ("Re: Scheduled SMS Command", replies.queued[i].subject);
        EXPECT_EQ(kAnna, replies.queued[i].to);
        const auto row = Answer(i, c.guid);
        ASSERT_EQ(7u, row.size()) << i;
        EXPECT_EQ(c.result, row[6]) << i;
        EXPECT_EQ(c.state, row[5]) << i;
        EXPECT_EQ(c.rows, Count(c.after)) << i;
        // The send-date cell is checked only where the command really moved the date, which the
        // result says at its beginning, also when "; Release - Done" follows.
        if (std::string(c.result).find("Send Date was changed") == 0) {
            EXPECT_EQ(html::DateTimeToStr(newDate), row[4]) << i;
        }
    }
    // Bob's SMS went through every command untouched.
    EXPECT_EQ(1, Count("client_sms_guid = 'BOBS' AND user_id = 'bob@example.com' AND scheduled_sms_state = 0 AND "
                       "send_date < TIMESTAMP '2035-01-01 00:00:00'"));
}

TEST_F(QueryRequestsScheduledCommand, ANewDateMovesTheRemovalWithIt) {
    TScheduledSmsCommand command;
    command.SetRequestData(2, "MINE", "2035-01-01 10:00");
    queries.ProceedScheduledSmsCommand(kAnna, command);
    ASSERT_EQ(1u, replies.queued.size());
    // The journal's newest row comes first and gives the request's creation.
    EXPECT_EQ((std::vector<std::string>{html::DateTimeToStr(At(2026, 3, 1, 10, 1)), "MINE", "Mine",
                                        "+41792222222, +41791111111",
                                        html::DateTimeToStr(At(2035, 1, 1, 10, 0)), "on hold",
                                        "Send Date was changed; PutOnHold - Done"}),
              Answer(0, "MINE"));
    // The removal time is expected to be the new send date plus this many hours. It is read from
    // the profile, so the test holds for any configured value.
    const int live = rig.profile->Get_Server()->Get_Sms_live_time_in_server();
    fb::Dataset ds = rig.db.QuerySQL("SELECT remove_in FROM HISTORY WHERE client_sms_guid = 'MINE'");
    ASSERT_EQ(2u, ds.RecordCount());
    // Both rows of the GUID have to move. Computed times are compared with a small tolerance
    // because they are floating-point values.
    for (ds.First(); !ds.Eof(); ds.Next())
        EXPECT_NEAR(datetime::IncHour(At(2035, 1, 1, 10, 0), live), ds.FieldByName("remove_in").AsDateTime(), 1e-6);
}

TEST_F(QueryRequestsScheduledCommand, SeveralGuidsInOneAnswerAndAnEmptyEntryNamesNothing) {
    // Rows stored without a GUID keep an empty one: a trailing separator must not reach them.
    Row(kAnna, "+41796666666", "No GUID", "send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP), client_sms_guid = ''");
    TScheduledSmsCommand command;
    ASSERT_TRUE(command.LoadFromXml(
        "<ScheduledSmsCommand><Command>1</Command><GuidList>MINE;HELD;</GuidList></ScheduledSmsCommand>"));
    // The trailing separator yields a third, empty entry. This makes sure that the command really
    // carries it, otherwise the checks below would prove nothing.
    ASSERT_EQ(3u, command.GuidList().size());
    queries.ProceedScheduledSmsCommand(kAnna, command);
    ASSERT_EQ(1u, replies.queued.size());
    EXPECT_EQ("SMS was deleted", Answer(0, "MINE").at(6));
    EXPECT_EQ("SMS was deleted", Answer(0, "HELD").at(6));
    size_t answered = 0;
    // The table's heading also has seven cells and is told apart by its "GUID" cell. What remains
    // are the answers for MINE and HELD, and none for the empty entry.
    for (const auto& row : Read(replies.queued[0].text).rows) answered += row.size() == 7 && row[1] != "GUID";
    EXPECT_EQ(2u, answered);
    // A delete that took the empty entry literally would have removed this row too.
    EXPECT_EQ(1, Count("client_sms_guid = ''"));
    EXPECT_EQ(0, Count("client_sms_guid IN ('MINE', 'HELD')"));
}

// An SMS the send queue handed over whose close is pending looks queued: the
// command first has it closed, and answers that it was sent; while it cannot be
// closed, a command on it waits and changes nothing, and commands on other SMS go on.
TEST_F(QueryRequestsScheduledCommand, AHandedOverSmsIsClosedBeforeACommandTouchesIt) {
    bool closes = false;
    int asked = 0;
    // Only one of the two MINE rows is reported as still open. That is enough to stop the command
    // for the whole GUID, including the row that is not open.
    const auto mine = static_cast<int32_t>(rig.db.Scalar("SELECT MIN(id) FROM HISTORY WHERE client_sms_guid = 'MINE'"));
    // The callback tries to close what was handed over and returns the ids that remain open; an
    // empty set means that nothing stands in the way. It captures locals by reference, so they
    // have to live as long as commands are run.
    queries.SetHandOverCloser([&] {
        ++asked;
        if (closes) rig.db.ExecSQL("UPDATE HISTORY SET is_sent = 1 WHERE client_sms_guid = 'MINE'");
        return closes ? std::set<int32_t>{} : std::set<int32_t>{mine};
    });
    TScheduledSmsCommand command;
    command.SetRequestData(2, "MINE", "");

    // Only the command on the SMS left open waits, as a mail whose rows could not be
    // stored does; one on another SMS goes on.
    EXPECT_THROW(queries.ProceedScheduledSmsCommand(kAnna, command), EJournalStoreError);
    // The command that waits must leave no trace: no answer is queued and neither row is put on
    // hold, so it can be run again later in full.
    EXPECT_TRUE(replies.queued.empty());
    EXPECT_EQ(0, Count("client_sms_guid = 'MINE' AND scheduled_sms_state = 1"));
    TScheduledSmsCommand other;
    other.SetRequestData(3, "HELD", "");
    queries.ProceedScheduledSmsCommand(kAnna, other);
    ASSERT_EQ(1u, replies.queued.size());
    EXPECT_EQ("Release - Done", Answer(0, "HELD").at(6));

    closes = true;
    queries.ProceedScheduledSmsCommand(kAnna, command);
    // One call for each of the three commands, the one on HELD included, since the closer is asked
    // before it is known whether the command touches an open SMS.
    EXPECT_EQ(3, asked);
    ASSERT_EQ(2u, replies.queued.size());
    // Index 1, because the answer for HELD was queued first. The closer has just set is_sent, so
    // the repeated command finds a sent SMS and refuses to hold it.
    EXPECT_EQ("SMS was sent and can't be changed", Answer(1, "MINE").at(6));
    EXPECT_EQ(0, Count("client_sms_guid = 'MINE' AND scheduled_sms_state = 1"));
}

TEST_F(QueryRequestsScheduledCommand, TheSendersAddressIsMatchedIgnoringCase) {
    TScheduledSmsCommand command;
    command.SetRequestData(2, "MINE", "");
    queries.ProceedScheduledSmsCommand("ANNA@example.com", command);
    ASSERT_EQ(1u, replies.queued.size());
    EXPECT_EQ("PutOnHold - Done", Answer(0, "MINE").at(6));
    // Both rows are stored under the lower-case address; a comparison by exact case would have
    // changed none of them.
    EXPECT_EQ(2, Count("client_sms_guid = 'MINE' AND scheduled_sms_state = 1"));
}

// ------------------------------------------------------------------ senders outside the user list

class QueryRequestsUnlisted : public QueryRequestsFixture {};

TEST_F(QueryRequestsUnlisted, NoAnswerNoChangeAndOneLinePerRequest) {
    CapturedLog log;
    // The row is made so that the requests below would find something if the sender were allowed:
    // a GUID, an id, a future send date and a journal that is due.
    Row(kAnna, "+41791111111", "Mine", "send_date = DATEADD(1 DAY TO CURRENT_TIMESTAMP), client_sms_guid = 'G1', "
                                       "client_sms_id = 1, is_sent = 0, auto_journal = 2");
    const std::string eve = "eve@example.com";

    TSmsJournalRequset journal(1, "G1");
    // Run in automatic mode, so that a request let through by mistake could also change
    // auto_journal and not only queue a mail.
    queries.ProceedJournalRequest(eve, journal, true);
    TDiscussionThreadRequest thread;
    thread.SetRequestData({TTagsRecipient{"+41791111111", ""}}, "", "");
    queries.ProceedDiscussionThreadRequest(eve, thread);
    TScheduledSmsListRequest list;
    queries.ProceedScheduledSmsListRequest(eve, list);
    TScheduledSmsCommand command;
    command.SetRequestData(1, "G1", "");
    queries.ProceedScheduledSmsCommand(eve, command);

    EXPECT_TRUE(replies.queued.empty());
    // One count covers both changes that could have happened: the row was not deleted by the
    // command, and its journal was not marked as sent.
    EXPECT_EQ(1, Count("client_sms_guid = 'G1' AND auto_journal = 2"));
    const std::string text = log.Text();
    for (const char* line : {"User \"eve@example.com\" is not in white list. Journal request blocked.",
                             "User \"eve@example.com\" is not in white list. Discussion thread request blocked.",
                             "User \"eve@example.com\" is not in white list. Scheduled Sms List request blocked.",
                             "User \"eve@example.com\" is not in white list. Scheduled Sms command blocked."})
        EXPECT_EQ(1u, Occurrences(text, line)) << line;
    EXPECT_NE(std::string::npos, text.find("[INFO]"));
}

}  // namespace
