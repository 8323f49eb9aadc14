// The help documents and the request parser cannot drift apart: every example mail
// of the documents is read here as the server reads it, and every tag they name
// must be one the parser knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DetectRequest.h"
#include "FakeMail.h"
#include "FixedClock.h"
#include "core/Utils.h"
#include "messages/TaggedMessage.h"

using namespace talvo;
using talvo::test::At;
using talvo::test::Detect;
using talvo::test::FakeMail;
using talvo::test::FixedClock;

namespace {

const std::string kHelp = std::string(TALVO_SOURCE_DIR) + "/docs/help/";
const char* const kUserGuide = "user-guide.md";
const char* const kDocuments[] = {kUserGuide, "configuration-guide.md", "manual.md"};

// A document that cannot be opened gives an empty string, which both tests reject with an
// assertion.
std::string ReadDocument(const std::string& name) {
    std::ifstream in(kHelp + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An example is a fenced block "```request <kind>": header lines, an empty line, the
// body. Inside a list item the block is indented as the item's text is.
struct Example {
    // Number of the opening fence's line, counted from 1, for the failure trace.
    int line = 0;
    std::string kind;
    std::string subject;
    std::string body;
};

// Walks the document with two states: outside a block it looks for an opening fence, inside it
// reads headers up to the first empty line and then the body. The body lines are joined with CRLF,
// with none after the last line.
std::vector<Example> Examples(const std::string& guide) {
    std::vector<Example> out;
    std::istringstream in(guide);
    std::string line;
    int number = 0;
    Example* open = nullptr;
    bool inBody = false;
    size_t indent = 0;
    std::vector<std::string> bodyLines;
    while (std::getline(in, line)) {
        ++number;
        if (!open) {
            const size_t start = line.find_first_not_of(' ');
            // The prefix is 11 characters long, and the rest of the line is the kind, so
            // "```request sms" gives "sms".
            if (start != std::string::npos && line.compare(start, 11, "```request ") == 0) {
                indent = start;
                out.push_back({number, line.substr(start + 11), "", ""});
                // The pointer into the vector stays valid because nothing is appended until the
                // block is closed and the pointer is cleared.
                open = &out.back();
                inBody = false;
                bodyLines.clear();
            }
            continue;
        }
        // Removes at most the fence's indent and never more than the line's own leading spaces.
        // With a fence indented by 3, a line with 5 spaces keeps 2, a line with 1 space loses it,
        // and a line of 3 spaces becomes empty and can end the headers.
        line.erase(0, std::min(indent, line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                                          : line.find_first_not_of(' ')));
        if (line == "```") {
            open->body = text::Join(bodyLines, "\r\n");
            open = nullptr;
        } else if (inBody) {
            bodyLines.push_back(line);
        } else if (line.empty()) {
            // Only the first empty line gets here; later ones belong to the body and are kept by
            // the branch above.
            inBody = true;
        } else if (line.rfind("Subject: ", 0) == 0) {
            // Skips the 9 characters of "Subject: "; other header lines are ignored.
            open->subject = line.substr(9);
        }
    }
    // The body is stored only at the closing fence, so an unclosed example stays in the result
    // with an empty body.
    EXPECT_EQ(open, nullptr) << "an example is not closed";
    return out;
}

// The search is case-sensitive. The short tags are passed with a trailing space, so that "@@sd "
// does not match a longer name that begins with the same letters.
bool Mentions(const std::string& body, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (body.find(n) != std::string::npos) return true;
    return false;
}

void ExpectNumbers(const std::vector<std::string>& numbers) {
    EXPECT_FALSE(numbers.empty());
    for (const auto& n : numbers) EXPECT_TRUE(TUtils::CheckPhoneNumber(n)) << "refused number '" << n << "'";
}

// A leftover "@@" or "<" means that markup of the request ended up in the text to be sent.
void ExpectSmsText(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("@@"), std::string::npos) << text;
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
}

// Reads one example as the server does and checks that it is what it shows.
void CheckExample(const Example& e, TDateTime now) {
    FakeMail mail(e.subject, e.body);
    const auto d = Detect(mail);
    // A wrong kind ends only this check, since its request objects are not the expected ones; the
    // caller goes on with the next example.
    ASSERT_EQ(d.kind, e.kind) << d.fields;
    const bool sendDate = Mentions(e.body, {"<SendDate>", "@@sd ", "@@SendDate "});
    const bool fromDate = Mentions(e.body, {"<FromDate>", "@@fd ", "@@FromDate "});
    if (d.sms) {
        ExpectNumbers({d.sms->Recipient()});
        ExpectSmsText(d.sms->Text());
        if (sendDate) {
            // A send date equal to the fixed clock counts as one that was not read, so no example
            // may use exactly 2026-12-01 12:00:00 as its send date.
            EXPECT_NE(d.sms->SendDate(), now) << "unreadable send date";
        }
    }
    // A bulk SMS and an e-mail SMS share the checks below; the pointer only borrows from d, which
    // owns the object.
    const TBulkSms* bulk = d.bulk ? d.bulk.get() : d.email ? &d.email->BulkSms() : nullptr;
    if (bulk) {
        std::vector<std::string> numbers;
        for (const auto& r : bulk->Recipients()) numbers.push_back(r.phoneNumber);
        ExpectNumbers(numbers);
        ExpectSmsText(bulk->Text());
        if (sendDate) {
            EXPECT_NE(bulk->SendDate(), now) << "unreadable send date";
        }
    }
    if (d.journal) {
        std::vector<std::string> asked;
        // Empty entries in either list are skipped, but at least one identifier must remain over
        // both.
        for (const auto& id : d.journal->ListOfRequestedId())
            if (!id.empty()) asked.push_back(id);
        for (const auto& guid : d.journal->ListOfRequestedGUIDs()) {
            if (guid.empty()) continue;
            EXPECT_TRUE(guid.front() == '{' && guid.back() == '}') << guid;
            asked.push_back(guid);
        }
        EXPECT_FALSE(asked.empty());
    }
    if (d.thread) {
        std::vector<std::string> numbers;
        for (const auto& [number, name] : d.thread->Interlocutors()) numbers.push_back(number);
        ExpectNumbers(numbers);
        if (fromDate) {
            // Zero is the date 1899-12-30, which stands for no lower limit.
            EXPECT_GT(d.thread->FromDate(), 0) << "unreadable from-date";
        }
    }
    if (d.list && fromDate) {
        EXPECT_GT(d.list->FromDate(), 0) << "unreadable from-date";
    }
    if (d.command) {
        EXPECT_FALSE(d.command->GuidList().empty());
        for (const auto& guid : d.command->GuidList()) EXPECT_FALSE(guid.empty());
        // Either a known command or a new send date is enough, so an example that only moves the
        // date passes.
        EXPECT_TRUE(d.command->Command() != sscUnknown || d.command->NewSendDate() > 0) << "a command that does nothing";
        if (Mentions(e.body, {"<NewSendDate>", "@@nsd ", "@@NewSendDate "})) {
            EXPECT_GT(d.command->NewSendDate(), 0) << "unreadable new send date";
        }
    }
}

}  // namespace

TEST(GuideExamples, EveryExampleIsTheRequestItShows) {
    const FixedClock clock(At(2026, 12, 1, 12, 0, 0));
    std::set<std::string> guideKinds;
    for (const std::string document : kDocuments) {
        const std::string text = ReadDocument(document);
        ASSERT_FALSE(text.empty()) << kHelp + document;
        // None is missed, wherever it is indented.
        size_t fences = 0;
        // Counts the fences by plain text search, independently of Examples, so that a fence it
        // skips, such as one after other text on its line, shows up as a difference in number.
        for (size_t at = text.find("```request "); at != std::string::npos; at = text.find("```request ", at + 1))
            ++fences;
        EXPECT_EQ(Examples(text).size(), fences) << document;
        for (const Example& e : Examples(text)) {
            SCOPED_TRACE(kHelp + document + ":" + std::to_string(e.line) + " (" + e.kind + ")");
            // Kinds shown only in the other documents do not count towards the full set expected
            // at the end.
            if (document == kUserGuide) guideKinds.insert(e.kind);
            CheckExample(e, clock.now());
        }
    }
    // The user's guide shows each format the server takes.
    EXPECT_EQ(guideKinds, (std::set<std::string>{"sms", "bulk", "emailsms", "journal", "thread", "list", "command"}));
}

TEST(GuideExamples, EveryTagTheDocumentsNameIsKnown) {
    // Takes only the letters right after "@@". In "@@rc 0791234567@@ Hello" that gives "rc" alone,
    // because a space follows the closing "@@".
    const std::regex tag("@@([A-Za-z]+)");
    std::set<std::string> names;
    for (const std::string document : kDocuments) {
        const std::string text = ReadDocument(document);
        ASSERT_FALSE(text.empty()) << kHelp + document;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1]);
    }
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_NE(TTaggedMessage::GetTokenID(n), TTagType::ttUnknown) << "@@" << n;
}
