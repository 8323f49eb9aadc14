// The HTML tokenizer: tokens, tag parameters, reference decoding, its two tables
// (checked against iconv and Python's list of HTML names), and the text of an
// HTML file as the GroupWise mail builds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/CodePage.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "mail/groupwise/GroupWiseProvider.h"
#include "mail/html/HtmlParser.h"
#include "support/TempDir.h"

namespace talvo {
namespace {

using html::THTMLParam;
using html::THTMLParser;
using html::THTMLTag;
using html::THTMLText;

// One token as "T[line]" or "G[NAME KEY=value|KEY=value]".
std::string Render(const html::TParsedListItem& item) {
    // The pointer cast yields null for anything but a text token. The reference cast below throws
    // std::bad_cast if the item is not a tag either, so a new kind of list item fails the test
    // instead of printing as something else.
    if (const auto* t = dynamic_cast<const THTMLText*>(&item)) return "T[" + t->Line() + "]";
    const auto& tag = dynamic_cast<const THTMLTag&>(item);
    std::string out = "G[" + tag.Name();
    for (size_t i = 0; i < tag.Params().size(); ++i) {
        out += i == 0 ? " " : "|";
        out += tag.Params()[i]->Key() + "=" + tag.Params()[i]->Value();
    }
    return out + "]";
}

// Each call needs its own parser, because Execute adds to parsed and does not clear it.
std::vector<std::string> Tokens(const std::vector<std::string>& lines) {
    THTMLParser parser;
    parser.Lines = lines;
    parser.Execute();
    std::vector<std::string> out;
    for (const auto& item : parser.parsed) out.push_back(Render(*item));
    return out;
}

// Also checks that decoding leaves the raw text untouched. A mismatch is reported, but the decoded
// line is still returned for comparison.
std::string Decoded(const std::string& text) {
    THTMLText t;
    t.SetLine(text);
    EXPECT_EQ(t.Raw(), text);
    return t.Line();
}

std::string Utf8Of(char32_t cp) {
    std::string s;
    text::AppendUtf8(s, cp);
    return s;
}

TEST(HtmlTokenizer, TokenTable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> tokens;
    };
    // A line end inside text becomes a blank, and runs of blanks shrink to one, so "a", "", "b"
    // gives "a b ". Inside a tag a line end adds nothing: "<a" and "href=x" join to one name,
    // AHREF=X. A stray > closes an empty tag but does not split the text around it, so G[] comes
    // before "a b ".
    const std::vector<Case> cases = {
        {"text and tags", {"Hello <b>World</b>"}, {"T[Hello ]", "G[B]", "T[World]", "G[/B]"}},
        {"paragraph over two lines", {"<p>first line", "second line</p>"},
         {"G[P]", "T[first line second line]", "G[/P]"}},
        {"decoded once", {"<p>&amp;lt;</p>"}, {"G[P]", "T[&lt;]", "G[/P]"}},
        {"copyright and e acute", {"<p>&copy; &eacute;</p>"},
         {"G[P]", "T[\xC2\xA9 \xD0\xB9]", "G[/P]"}},
        {"no-break space is a blank", {"<p>a&nbsp;&nbsp;b</p>"}, {"G[P]", "T[a  b]", "G[/P]"}},
        {"quoted parameter", {"<a href=\"x y\" target=_blank>"}, {"G[A HREF=x y|TARGET=_blank]"}},
        {"> outside a tag", {"a > b"}, {"G[]", "T[a b ]"}},
        {"tag over two lines joined", {"<a", "href=x>t</a>"}, {"G[AHREF=X]", "T[t]", "G[/A]"}},
        {"unclosed tag at the end", {"text <b"}, {"T[text ]", "G[B]"}},
        {"lone < at the end", {"x<"}, {"T[x]"}},
        {"< inside a tag is dropped", {"<<b>"}, {"G[B]"}},
        {"empty lines", {"", ""}, {}},
        {"empty line inside text", {"a", "", "b"}, {"T[a b ]"}},
        {"empty tag", {"<>"}, {"G[]"}},
        {"tab is no blank", {"<div\tclass=x>"}, {"G[DIV\tCLASS=X]"}},
        {"UTF-8 text passes", {"<p>Gr\xC3\xBC\xC3\x9F</p>"}, {"G[P]", "T[Gr\xC3\xBC\xC3\x9F]", "G[/P]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tokens(c.lines), c.tokens);
    }
}

TEST(HtmlTokenizer, TagParameterTable) {
    struct Case {
        std::string text;
        std::string rendered;
    };
    // Blanks separate parameters except inside double quotes. Single quotes do not protect, so 'x
    // y' falls apart into the value 'x and a second key Y'. The first = ends the key, which leaves
    // 1=2 as the value of X. Names and keys are upper-cased, values keep their case. A leading
    // blank leaves the name empty, and an unpaired quote stays in the value.
    const std::vector<Case> cases = {
        {"b", "G[B]"},
        {"/b", "G[/B]"},
        {"a href=\"x y\" target=_blank", "G[A HREF=x y|TARGET=_blank]"},
        {"img  src=a   alt=b ", "G[IMG SRC=a|ALT=b]"},
        {"input value='x y'", "G[INPUT VALUE='x|Y'=]"},
        {"p title=\"\"", "G[P TITLE=]"},
        {"p title=\"", "G[P TITLE=\"]"},
        {"p title=\"a\" b", "G[P TITLE=a|B=]"},
        {"td nowrap", "G[TD NOWRAP=]"},
        {"a x=1=2", "G[A X=1=2]"},
        {"br/", "G[BR/]"},
        {"", "G[]"},
        {" b", "G[ B=]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        THTMLTag tag;
        tag.SetName(c.text);
        EXPECT_EQ(tag.Raw(), c.text);
        EXPECT_EQ(Render(tag), c.rendered);
    }
    THTMLParam p;
    p.SetKey("Href=\"a=b\"");
    EXPECT_EQ(p.Raw(), "Href=\"a=b\"");
    EXPECT_EQ(p.Key(), "HREF");
    EXPECT_EQ(p.Value(), "a=b");
    // A second SetName must replace the parameters of the first, not add to them.
    THTMLTag reused;
    reused.SetName("a href=x");
    reused.SetName("b");
    EXPECT_TRUE(reused.Params().empty());
}

TEST(HtmlTokenizer, ReferenceTable) {
    struct Case {
        std::string text;
        std::string line;
    };
    // Only codes 0 to 255 are decoded; &#x4A1; is 1185 and stays as written. A blank may end a
    // numeric reference and is swallowed with any blanks after it, but a named one needs its
    // semicolon. Output is not scanned again: &#38;#66; gives & and then plain #66;. Literal
    // blanks collapse while decoded ones do not, so "&nbsp; &nbsp;" keeps three.
    const std::vector<Case> cases = {
        {"&#65;", "A"},
        {"&#x41;", "A"},
        {"&#X41;", "A"},
        {"&#65 b", "Ab"},
        {"&#+65;", "A"},
        {"&#065;", "A"},
        {"&#1234;", "&#1234;"},
        {"&#x4A1;", "&#x4A1;"},
        {"&#999;", "&#999;"},
        {"&#-1;", "&#-1;"},
        {"&#;", "&#;"},
        {"&# x", "&# x"},
        {"&#x;", "&#x;"},
        {"&#4a;", "&#4a;"},
        {"&#0;", " "},
        {"&#9;", " "},
        {"&#127;", "\x7F"},
        {"&#152;", "\xC2\x98"},
        {"&#160;", " "},
        {"&#192;", "\xD0\x90"},
        {"&#233;", "\xD0\xB9"},
        {"&amp;lt;", "&lt;"},
        {"&#38;#66;", "&#66;"},
        {"&amp ", "&amp "},
        {"&AMP;", "&AMP;"},
        {"&unknown;", "&unknown;"},
        {"&quot;x&quot;", "\"x\""},
        {"&lt;&gt;", "<>"},
        {"&&#66;", "&B"},
        {"a &b &#66;", "a &b B"},
        {"&", "&"},
        {"x;y", "x;y"},
        {"a   b", "a b"},
        {"a\nb", "a b"},
        {"a\n \nb", "a b"},
        {"a\t\tb", "a\t\tb"},
        {"&#65  b", "Ab"},
        {"&nbsp; &nbsp;", "   "},
        {"&yuml;", "\xD1\x8F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decoded(c.text), c.line);
    }
}

TEST(HtmlTokenizer, CharacterTableIsWindows1251ExceptTwo) {
    const auto& table = html::kCharacterTable;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(table[static_cast<size_t>(i)], U' ') << i;
    for (int i = 32; i < 128; ++i) EXPECT_EQ(table[static_cast<size_t>(i)], static_cast<char32_t>(i)) << i;
    for (int i = 128; i < 256; ++i) {
        SCOPED_TRACE(i);
        // Windows-1251 assigns no character to 152, and its 160 is a no-break space where the
        // table holds a plain blank. Both are checked separately below.
        if (i == 152 || i == 160) continue;
        std::string expected;
        ASSERT_TRUE(codepage::ToUtf8(std::string(1, static_cast<char>(i)), "CP1251", expected));
        EXPECT_EQ(Utf8Of(table[static_cast<size_t>(i)]), expected);
    }
    EXPECT_EQ(table[152], U'\x98');
    EXPECT_EQ(table[160], U' ');
    // Every numeric reference up to 255 decodes through the table.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(Decoded("&#" + std::to_string(i) + ";"), Utf8Of(table[static_cast<size_t>(i)])) << i;
}

// The names of HTML 4.01 for the codes 160 to 255, as Python's standard library lists them.
std::vector<std::string> Latin1EntityNames() {
    const char* cmd =
        "/usr/bin/python3 -c \"import html.entities as h; "
        "print(' '.join(h.codepoint2name[c] for c in range(160, 256)))\"";
    // The deleter closes the pipe and waits for the child on every way out. If popen returns null,
    // the loop is skipped and the text stays empty, which the caller's count check catches.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd, "r"), ::pclose);
    std::string out;
    char buf[512];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // Trimming removes the newline that print adds, which would otherwise stick to the last name.
    return text::Split(text::Trim(out), " ");
}

TEST(HtmlTokenizer, NamedReferenceTable) {
    const auto& refs = html::kNamedReferences;
    EXPECT_EQ(refs[0], (std::pair<std::string_view, std::string_view>{"&quot;", "&#34;"}));
    EXPECT_EQ(refs[1], (std::pair<std::string_view, std::string_view>{"&amp;", "&#38;"}));
    EXPECT_EQ(refs[2], (std::pair<std::string_view, std::string_view>{"&lt;", "&#60;"}));
    EXPECT_EQ(refs[3], (std::pair<std::string_view, std::string_view>{"&gt;", "&#62;"}));
    const std::vector<std::string> names = Latin1EntityNames();
    // This must stop the test, because the loop uses the number of names to index both tables.
    ASSERT_EQ(names.size(), 96u);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        // Four markup names come first, so code 160 + k sits at index 4 + k: &eacute; has k = 73,
        // index 77 and code 233.
        const auto& [name, numeric] = refs[4 + k];
        EXPECT_EQ(name, "&" + names[k] + ";");
        EXPECT_EQ(numeric, "&#" + std::to_string(160 + k) + ";");
        // Runs both tables in sequence: the name leads to a numeric reference, and that number
        // selects the character.
        EXPECT_EQ(Decoded(std::string(name)), Utf8Of(html::kCharacterTable[160 + k]));
    }
}

TEST(HtmlTokenizer, ExecuteAppendsAfterEarlierTokens) {
    THTMLParser parser;
    parser.Lines = {"one <b"};
    parser.Execute();
    parser.Lines = {"two</b>"};
    parser.Execute();
    std::vector<std::string> out;
    for (const auto& item : parser.parsed) out.push_back(Render(*item));
    // The second run starts outside a tag, whatever the first left open.
    EXPECT_EQ(out, (std::vector<std::string>{"T[one ]", "G[B]", "T[two]", "G[/B]"}));
}

// The text of an HTML file: its text tokens, each followed by CR LF.
TEST(HtmlTokenizerFile, EncodingsAndLineEnds) {
    // The code page is a shared setting, so it is saved here and put back at the end for the tests
    // that follow. The ANSI case depends on it: byte E9 is e acute in Windows-1252.
    const std::string oldCodePage = codepage::CodePage();
    codepage::SetCodePage("WINDOWS-1252");
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string gruss = "Gr\xC3\xBC\xC3\x9F";
    // The UTF-16 strings contain zero bytes, so their length is given: 2 bytes of BOM plus 11
    // characters of 2 bytes make 24. Line ends that stand alone between tags produce no text
    // token, hence no empty line between the two paragraphs of the first case.
    const std::vector<Case> cases = {
        {"UTF-8 with BOM", "\xEF\xBB\xBF<p>" + gruss + "</p>\r\n<p>x</p>\r\n", gruss + "\r\nx\r\n"},
        {"UTF-16LE with BOM", std::string("\xFF\xFE<\0p\0>\0G\0r\0\xFC\0\xDF\0<\0/\0p\0>\0", 24), gruss + "\r\n"},
        {"UTF-16BE with BOM", std::string("\xFE\xFF\0<\0p\0>\0G\0r\0\xFC\0\xDF\0<\0/\0p\0>", 24), gruss + "\r\n"},
        {"ANSI code page", "<p>caf\xE9</p>", "caf\xC3\xA9\r\n"},
        {"CR LF, LF and CR", "a\r\nb\nc\rd", "a b c d \r\n"},
        {"tags only", "<html><br></html>", ""},
        {"empty file", "", ""},
        {"text between tags", "<b>x</b> y <i>z</i>", "x\r\n y \r\nz\r\n"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteAll(dir / "body.htm", c.bytes);
        EXPECT_EQ(TGroupWiseMail::ConvertHtmlToText(dir / "body.htm"), c.text);
    }
    // A missing file raises an error, whereas an empty one gives empty text.
    EXPECT_THROW(TGroupWiseMail::ConvertHtmlToText(dir / "missing.htm"), EInOutError);
    codepage::SetCodePage(oldCodePage);
}

}  // namespace
}  // namespace talvo
