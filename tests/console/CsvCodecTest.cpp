// The users file's codec: quoting, id lists, splitting and the text encoding.
#include <gtest/gtest.h>

#include "console/core/CsvUsers.h"
#include "core/CodePage.h"

namespace talvo::console {
namespace {

using Fields = std::vector<std::string>;

TEST(CsvCodec, FieldQuoting) {
    struct Case {
        std::string value, written;
    } cases[] = {
        {"", ""},
        {"Smith", "Smith"},
        {"Smith; John", "\"Smith; John\""},
        {"John Smith", "\"John Smith\""},
        {"Say \"hi\"", "\"Say \"\"hi\"\"\""},
        {"tab\there", "\"tab\there\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"Zoë", "Zoë"},
        {"a|b", "a|b"},  // the bar matters only inside id lists
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteCsvField(c.value), c.written) << c.value;
        EXPECT_EQ(SplitCsvLine(c.written.empty() ? ";" : c.written)[0], c.value) << c.written;
    }
}

TEST(CsvCodec, IdLists) {
    struct Case {
        std::vector<std::string> ids;
        std::string joined;
        std::string field;  // as the line holds it
    } cases[] = {
        {{}, "", ""},
        {{"111", "222"}, "111|222", "111|222"},
        {{""}, "\"\"", "\"\"\"\"\"\""},
        {{"a b", "c"}, "\"a b\"|c", "\"\"\"a b\"\"|c\""},
        {{"x|y", "z"}, "\"x|y\"|z", "\"\"\"x|y\"\"|z\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JoinIdList(c.ids), c.joined);
        EXPECT_EQ(QuoteCsvField(c.joined), c.field);
        const Fields line = SplitCsvLine("e;" + c.field);
        ASSERT_EQ(line.size(), 2u);
        EXPECT_EQ(SplitIdList(line[1]), c.ids) << c.field;
    }
}

TEST(CsvCodec, IdListsSplitAtBlanksToo) {
    EXPECT_EQ(SplitIdList("111 222|333"), (Fields{"111", "222", "333"}));
    EXPECT_EQ(SplitIdList("  111 |  222\t333 "), (Fields{"111", "222", "333"}));
    EXPECT_EQ(SplitIdList("   "), Fields{});
}

TEST(CsvCodec, LineSplitting) {
    EXPECT_EQ(SplitCsvLine(""), Fields{});
    EXPECT_EQ(SplitCsvLine("a;b;"), (Fields{"a", "b", ""}));
    EXPECT_EQ(SplitCsvLine(" a ; b"), (Fields{" a ", " b"}));  // blanks belong to the fields
    EXPECT_EQ(SplitCsvLine("\"x;y\";\"q\"\"q\""), (Fields{"x;y", "q\"q"}));
    EXPECT_EQ(SplitCsvLine(";"), (Fields{"", ""}));
}

TEST(CsvCodec, RecordsEndAtLineBreaksOutsideQuotes) {
    EXPECT_EQ(SplitCsvRecords("h\r\na;\"two\r\nlines\"\r\nb\r\n"), (Fields{"h", "a;\"two\r\nlines\"", "b"}));
    EXPECT_EQ(SplitCsvRecords("h\na\n\nb"), (Fields{"h", "a", "", "b"}));
    // A quote inside a field does not open a quoted part.
    EXPECT_EQ(SplitCsvRecords("a 5\" disk;x\r\nb\r\n"), (Fields{"a 5\" disk;x", "b"}));
    // Where each record starts in the file: CR LF, LF and a lone CR end a line, in
    // quotes too.
    const struct {
        const char* text;
        std::vector<int> lines;
    } starts[] = {
        {"h\r\na;\"two\r\nlines\"\r\nb\r\n", {1, 2, 4}},
        {"h\na\n\nb", {1, 2, 3, 4}},
        {"h\ra;\"x\ry\nz\"\rb", {1, 2, 5}},
    };
    for (const auto& c : starts) {
        std::vector<int> lines;
        SplitCsvRecords(c.text, &lines);
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

TEST(CsvCodec, WholeLineRoundTrip) {
    const Fields fields = {"smith@example.com", "Smith; \"John\"", "-1", "30", "", "JS", "",
                           "",                  "SMS Service",    "0",  JoinIdList({"111", "222"}), ""};
    const std::string line = JoinCsvLine(fields);
    EXPECT_EQ(line,
              "smith@example.com;\"Smith; \"\"John\"\"\";-1;30;;JS;;;\"SMS Service\";0;111|222;");
    EXPECT_EQ(SplitCsvLine(line), fields);
}

// A file that is UTF-8 but for some lines: the first of them. A file all in the
// code page, or all UTF-8, has none.
TEST(CsvCodec, TheFirstLineThatIsNotUtf8OfAUtf8File) {
    const struct {
        std::string bytes;
        int line;
    } cases[] = {
        {"a\r\nZo\xC3\xAB\r\nZo\xEB\r\nZo\xEB", 3},
        {"Zo\xEB\nZo\xC3\xAB", 1},
        {"\xEF\xBB\xBF" "a\rb\rZo\xEB", 3},  // marked UTF-8, with lone CRs
        {"Zo\xEB M\xFCller\r\n\xC8\xE2\xE0\xED", 0},  // all code page
        {"Zo\xC3\xAB\r\n\xD0\x98", 0},                 // all UTF-8
        {"plain\r\nascii", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstLineNotUtf8(c.bytes), c.line) << c.bytes;
}

TEST(CsvCodec, TextEncoding) {
    EXPECT_EQ(DecodeCsvText("\xEF\xBB\xBFZo\xC3\xAB"), "Zoë");
    EXPECT_EQ(DecodeCsvText("Zo\xC3\xAB"), "Zoë");  // valid UTF-8 beyond ASCII, without the mark
    EXPECT_EQ(DecodeCsvText("Zo\xEB M\xFCller \x80"), "Zoë Müller €");  // Windows-1252
    EXPECT_EQ(EncodeCsvText("Zoë Müller €"), "Zo\xEB M\xFCller \x80");
}

// The file is in the installation's code page both ways, not in a fixed one.
TEST(CsvCodec, TextInTheInstallationsCodePage) {
    codepage::SetCodePage("WINDOWS-1251");
    const std::string ansi = "\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2";
    EXPECT_EQ(DecodeCsvText(ansi), "Иван Петров");
    EXPECT_EQ(EncodeCsvText("Иван Петров"), ansi);
    EXPECT_EQ(DecodeCsvText("\xEF\xBB\xBF\xD0\x98"), "И");  // a UTF-8 file with its mark
    EXPECT_EQ(EncodeCsvText("Zoë"), "Zo?");                    // not in the code page
    codepage::SetCodePage("WINDOWS-1252");
}

}  // namespace
}  // namespace talvo::console
