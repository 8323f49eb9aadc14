// The GSM 7-bit alphabet, UCS2 hex and part counting.
#include <gtest/gtest.h>

#include <string>

#include "core/Exceptions.h"
#include "core/Text.h"
#include "modem/GSMAlphabet.h"

using namespace talvo;
using namespace talvo::modem;

namespace {

// Checks text conversion for SMS: GSM 7-bit codes to and from UTF-16, UCS2 hex, small string and
// rounding helpers, and the number of parts a text needs. Expected values sit in tables inside
// each test, and a loop runs every row through the converters, printing the input or code on
// failure in most loops. Special characters are mostly written as UTF-8 and widened by U16, while
// Septets builds code strings from numbers. The tests share no state and can run in any order.
std::u16string U16(const std::string& utf8) { return text::Utf8ToUtf16(utf8); }
// Appends code by code, so a 0x00 stays in the string; a plain literal turned into std::string
// would end there.
std::string Septets(std::initializer_list<int> codes) {
    std::string s;
    for (int c : codes) s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace

// Every code of the table maps to one character and back; spot checks against the
// default alphabet of 23.038 make sure the table is the standard one.
TEST(PduAlphabet, EveryCodeRoundTripsAndMatchesTheStandardTable) {
    for (int code = 0; code < 128; ++code) {
        // 0x1B is the escape that introduces a two-code pair, so it has no character of its own to
        // round-trip.
        if (code == 0x1B) continue;
        const std::u16string ch = GSM7ToUTF16(std::string(1, static_cast<char>(code)));
        // Has to be an ASSERT: it leaves the test before ch[0] is read from a result of the wrong
        // length.
        ASSERT_EQ(ch.size(), 1u) << code;
        EXPECT_EQ(GSM7IndexOf(ch[0]), code) << code;
        EXPECT_EQ(UTF16ToGSM7(ch), std::string(1, static_cast<char>(code))) << code;
    }
    // A table with two entries swapped in both directions would still round-trip, so fixed pairs
    // are needed as well.
    const struct {
        int code;
        const char* utf8;
    } spots[] = {
        {0x00, "@"},  {0x01, "£"},  {0x02, "$"},  {0x03, "¥"},  {0x04, "è"},  {0x07, "ì"},  {0x08, "ò"},
        {0x09, "ç"},  {0x0A, "\n"}, {0x0B, "Ø"},  {0x0D, "\r"}, {0x0E, "Å"},  {0x10, "Δ"},  {0x11, "_"},
        {0x12, "Φ"},  {0x13, "Γ"},  {0x14, "Λ"},  {0x15, "Ω"},  {0x16, "Π"},  {0x17, "Ψ"},  {0x18, "Σ"},
        {0x19, "Θ"},  {0x1A, "Ξ"},  {0x1C, "Æ"},  {0x1D, "æ"},  {0x1E, "ß"},  {0x1F, "É"},  {0x20, " "},
        {0x24, "¤"},  {0x40, "¡"},  {0x41, "A"},  {0x5A, "Z"},  {0x5B, "Ä"},  {0x5C, "Ö"},  {0x5D, "Ñ"},
        {0x5E, "Ü"},  {0x5F, "§"},  {0x60, "¿"},  {0x61, "a"},  {0x7A, "z"},  {0x7B, "ä"},  {0x7C, "ö"},
        {0x7D, "ñ"},  {0x7E, "ü"},  {0x7F, "à"},
    };
    for (const auto& s : spots) {
        EXPECT_EQ(GSM7ToUTF16(std::string(1, static_cast<char>(s.code))), U16(s.utf8)) << s.code;
    }
}

// Each of these is sent as 0x1B plus a second code, for example "€" as 1B 65. The single-code
// lookup must give -1 for them, since one index cannot express the pair.
TEST(PduAlphabet, ExtensionCharactersTakeTwoCodes) {
    const struct {
        const char* utf8;
        int code;
    } cases[] = {{"\f", 0x0A}, {"^", 0x14}, {"{", 0x28}, {"}", 0x29}, {"\\", 0x2F},
                 {"[", 0x3C},  {"~", 0x3D}, {"]", 0x3E}, {"|", 0x40}, {"€", 0x65}};
    for (const auto& c : cases) {
        const std::string septets = Septets({0x1B, c.code});
        EXPECT_EQ(UTF16ToGSM7(U16(c.utf8)), septets) << c.utf8;
        EXPECT_EQ(GSM7ToUTF16(septets), U16(c.utf8)) << c.utf8;
        EXPECT_EQ(GSM7IndexOf(U16(c.utf8)[0]), -1) << c.utf8;
    }
}

TEST(PduAlphabet, EncodingEdgeCases) {
    // The way back has its own column because encoding can lose detail: "Ç" goes out as 0x09 and
    // returns as "ç", and Greek capitals shaped like Latin letters return as the Latin ones.
    const struct {
        const char* utf8;
        std::string septets;
        const char* back;  // GSM7ToUTF16 of the septets
    } cases[] = {
        {"Hello [world]", "Hello \x1B\x3Cworld\x1B\x3E", "Hello [world]"},
        {"Ç", "\x09", "ç"},
        {"ΑΒΕΖΗΙΚΜΝΟΡΤΥΧ", "ABEZHIKMNOPTYX", "ABEZHIKMNOPTYX"},
        {"Ω", "\x15", "Ω"},
        // The no-break space goes as a plain space, so it cannot join the next
        // character into an escape pair ("€", "{").
        {"a\u00A0e\u00A0(", "a e (", "a e ("},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const std::string septets = UTF16ToGSM7(U16(c.utf8));
        EXPECT_EQ(septets, c.septets) << c.utf8;
        EXPECT_EQ(GSM7ToUTF16(septets), U16(c.back)) << c.utf8;
    }
    // 13 characters, of which the two brackets take two codes each: 11 + 4 = 15.
    EXPECT_EQ(UTF16ToGSM7(U16("Hello [world]")).size(), 15u);
    // The lookup does not know the no-break space; its replacement by a space happens in
    // UTF16ToGSM7.
    EXPECT_EQ(GSM7IndexOf(u'\u00A0'), -1);
    EXPECT_EQ(GSM7IndexOf(u'\u001B'), -1);
}

// The message names the first character that cannot be encoded, and a surrogate pair is quoted
// whole. The Try variant reports the same inputs by returning false.
TEST(PduAlphabet, CharacterWithoutCodeFailsWithItsName) {
    const struct {
        const char* utf8;
        const char* message;
    } cases[] = {
        {"abcω", "Cant convert \"ω\" from UTF-16 to GSM 7-bit"},
        {"Привет", "Cant convert \"П\" from UTF-16 to GSM 7-bit"},
        {"ok 😀", "Cant convert \"😀\" from UTF-16 to GSM 7-bit"},
        {"\x1B", "Cant convert \"\x1B\" from UTF-16 to GSM 7-bit"},
    };
    for (const auto& c : cases) {
        try {
            UTF16ToGSM7(U16(c.utf8));
            ADD_FAILURE() << "no error for " << c.utf8;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_STREQ(e.ClassName(), "EConvertError");
        }
        std::string septets = "left over";
        EXPECT_FALSE(TryUTF16ToGSM7(U16(c.utf8), septets)) << c.utf8;
    }
}

// Decoding never fails on these inputs: an escape that forms no pair stays as U+001B. The literal
// "a\x80\xFF" "b" is split because the b would otherwise be read as another hex digit of the
// escape.
TEST(PduAlphabet, DecodingEdgeCases) {
    const struct {
        std::string septets;
        std::u16string text;
    } cases[] = {
        {"\x7F", u"à"},
        {"\x1B\x41", u"\u001BA"},           // escape before a code without extension
        {"ab\x1B", u"ab\u001B"},            // escape at the end
        {"\x1B\x1B\x65", u"\u001B€"},       // the second escape starts the pair
        {"a\x80\xFF" "b", u"ab"},            // codes above 127 are dropped
        {Septets({0x00, 0x1B, 0x0A, 0x0D}), u"@\f\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(GSM7ToUTF16(c.septets), c.text);
}

// Hex is read in groups of four digits, one UTF-16 unit each, in either case. In 0041 ZZ41 0042
// the middle group becomes a NUL unit, so the expected string is given its length of 3 explicitly.
TEST(PduAlphabet, UCS2HexBothWays) {
    EXPECT_EQ(UTF16ToUCS2Hex(u"Aé"), "004100E9");
    EXPECT_EQ(UTF16ToUCS2Hex(U16("Ж😀")), "0416D83DDE00");
    EXPECT_EQ(UTF16ToUCS2Hex(u""), "");
    const struct {
        const char* hex;
        std::u16string text;
    } cases[] = {
        {"004100E9", u"Aé"},
        {"00e9", u"é"},
        {"0416D83DDE00", u"Ж\U0001F600"},
        {"0041ZZ410042", std::u16string(u"A\0B", 3)},  // a group that is no hex
        {"004142", u"AB"},                             // a short last group as it is
        {"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(UCS2HexToUTF16(c.hex), c.text) << c.hex;
}

TEST(PduAlphabet, OnlyDigitsCutStringAndRounding) {
    EXPECT_EQ(OnlyDigits("+12 (34) 5-6"), "123456");
    EXPECT_EQ(OnlyDigits("Info"), "");

    std::string s = "abcdef";
    // CutString removes the piece from its argument and returns it, so each call works on what the
    // last one left. The start counts from 0, a count past the end is cut short, and a start past
    // the end changes nothing.
    EXPECT_EQ(CutString(s, 1, 2), "bc");
    EXPECT_EQ(s, "adef");
    EXPECT_EQ(CutString(s, 2, 10), "ef");
    EXPECT_EQ(s, "ad");
    EXPECT_EQ(CutString(s, 5, 1), "");
    EXPECT_EQ(s, "ad");
    std::u16string u = u"Жук";
    EXPECT_EQ(CutString(u, 0, 1), u"Ж");
    EXPECT_EQ(u, u"ук");

    EXPECT_EQ(RoundUp(1.2), 2);
    EXPECT_EQ(RoundDown(1.8), 1);
    // Up and down mean towards plus and minus infinity, not away from or towards zero, which only
    // negative values show.
    EXPECT_EQ(RoundUp(-1.2), -1);
    EXPECT_EQ(RoundDown(-1.2), -2);
    EXPECT_EQ(RoundUp(3.0), 3);
    EXPECT_EQ(RoundDown(3.0), 3);
}

// The count goes by UTF-16 code units, not by septets.
TEST(PduPartCount, CountsUtf16UnitsPerPart) {
    const std::u16string cyr(1, u'Ж');
    // Takes a string rather than one char16_t, so a surrogate pair can be repeated as a unit.
    auto repeat = [](const std::u16string& unit, size_t n) {
        std::u16string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    // The rows sit on both sides of each limit: 160 units in a single part or 153 in each of
    // several (306 = 2 × 153), and 70 or 67 (134 = 2 × 67) once any character lies outside the GSM
    // alphabet. One "ω" is enough to switch: 69 + 1 units still fit one part, 70 + 1 need two.
    const struct {
        std::u16string text;
        int parts;
    } cases[] = {
        {u"", 0},
        {u" ", 1},
        {repeat(u"a", 160), 1},
        {repeat(u"a", 161), 2},
        {repeat(u"a", 306), 2},
        {repeat(u"a", 307), 3},
        {repeat(cyr, 70), 1},
        {repeat(cyr, 71), 2},
        {repeat(cyr, 134), 2},
        {repeat(cyr, 135), 3},
        {repeat(u"a", 159) + u"€", 1},        // two septets, but one unit
        {repeat(u"\U0001F600", 35), 1},       // 70 units
        {repeat(u"\U0001F600", 36), 2},       // 72 units
        {repeat(u"a", 69) + u"ω", 1},
        {repeat(u"a", 70) + u"ω", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(CountSMSParts(c.text), c.parts) << c.text.size();
}
