#include <gtest/gtest.h>

#include "core/CodePage.h"
#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "core/Text.h"

using namespace talvo;

TEST(Text, Utf16CountingAndPrefixesKeepSurrogatePairsWhole) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(text::Utf16Length(""), 0u);
    EXPECT_EQ(text::Utf16Length("a\xC3\xA4" + emoji), 4u);
    EXPECT_EQ(text::Utf16Left("ab" + emoji + "c", 3), "ab") << "never half a pair";
    EXPECT_EQ(text::Utf16Left("ab" + emoji + "c", 4), "ab" + emoji);
    EXPECT_EQ(text::Utf16Left("abc", 10), "abc");
    EXPECT_EQ(text::Utf16Mid("ab" + emoji + "cd", 3, 2), "c") << "a start inside a pair skips it";
    EXPECT_EQ(text::Utf16ToUtf8(text::Utf8ToUtf16("x" + emoji)), "x" + emoji);
    EXPECT_EQ(text::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(text::SanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong form";
}

TEST(Text, StrToIntFollowsDelphiRules) {
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"42", 42},          {" 42", 42},        {"-7", -7},        {"+7", 7},
        {"$1F", 31},         {"0x1F", 31},       {"0X1f", 31},      {"x10", 16},
        {"$FFFFFFFF", -1},   {"2147483647", 2147483647},             {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN},              {"", std::nullopt}, {"42 ", std::nullopt},
        {"abc", std::nullopt}, {"$", std::nullopt}, {"1e3", std::nullopt},
        // Hex has at most eight digits, read without overflow.
        {"-$1", -1},         {"-$80000000", INT32_MIN},              {"$7FFFFFFF", INT32_MAX},
        {"$8000000000000000", std::nullopt},     {"-$FFFFFFFFFFFFFFFF", std::nullopt},
        {"$123456789", std::nullopt},            {"0x000000001", std::nullopt}, {"$-1", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::TryStrToInt(in), out) << '"' << in << '"';
    EXPECT_EQ(text::StrToIntDef("abc", 5), 5);
    EXPECT_EQ(text::TryStrToInt64("-$8000000000000000"), INT64_MIN);
    EXPECT_EQ(text::TryStrToInt64("$FFFFFFFFFFFFFFFF"), -1);
}

TEST(Text, TrimCaseAndReplace) {
    EXPECT_EQ(text::Trim("\t a b \r\n"), "a b");
    EXPECT_TRUE(text::SameText("SMS", "sms"));
    EXPECT_EQ(text::FindNoCase("Re: [SMS] hi", "[sms]"), 4u);
    EXPECT_EQ(text::UnicodeLower("\xC3\x84PFEL"), "\xC3\xA4pfel");
    EXPECT_EQ(text::ReplaceAll("a%x%b%x%", "%x%", "1"), "a1b1");
    EXPECT_EQ(text::Split("a,b;;c", ",;"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(DateTime, EpochEncodingAndDecoding) {
    EXPECT_DOUBLE_EQ(datetime::EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(datetime::EncodeDate(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(datetime::EncodeDate(2018, 10, 15), 43388.0);
    const TDateTime dt = datetime::EncodeDate(2024, 2, 29) + datetime::EncodeTime(23, 59, 58, 999);
    const DateParts p = datetime::Decode(dt);
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 29);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 59);
    EXPECT_EQ(p.second, 58);
    EXPECT_EQ(p.msec, 999);
    EXPECT_EQ(datetime::Format("dd.mm.yyyy hh:nn:ss:zzz", dt), "29.02.2024 23:59:58:999");
    EXPECT_EQ(datetime::Format("yyyy-mm", dt), "2024-02");
    EXPECT_EQ(datetime::Format("d.m.yy h:n:s", dt), "29.2.24 23:59:58");
    EXPECT_EQ(datetime::DayOfWeek(datetime::EncodeDate(2024, 2, 29)), 5) << "a Thursday";
    EXPECT_THROW(datetime::EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_DOUBLE_EQ(datetime::IncMonth(datetime::EncodeDate(2024, 1, 31), 1),
                     datetime::EncodeDate(2024, 2, 29));
}

TEST(DateTime, ParsingFixedFormats) {
    TDateTime d{};
    EXPECT_TRUE(datetime::TryParseDottedDate("01.12.2026", d));
    EXPECT_DOUBLE_EQ(d, datetime::EncodeDate(2026, 12, 1));
    EXPECT_FALSE(datetime::TryParseDottedDate("31.02.2026", d));
    EXPECT_FALSE(datetime::TryParseDottedDate("2026-12-01", d));
    EXPECT_TRUE(datetime::TryParseIsoDate("2026-12-01", d));
    EXPECT_DOUBLE_EQ(d, datetime::EncodeDate(2026, 12, 1));
    EXPECT_TRUE(datetime::TryParseIsoDate("2026-12-01 08:30", d));
    EXPECT_DOUBLE_EQ(d, datetime::EncodeDate(2026, 12, 1) + datetime::EncodeTime(8, 30, 0, 0));
    EXPECT_FALSE(datetime::TryParseIsoDate("2026-13-01", d));
}

TEST(DateTime, InjectedClockDrivesNow) {
    using namespace std::chrono;
    const auto fixed = system_clock::from_time_t(datetime::ToTimeT(datetime::EncodeDate(2026, 3, 1) +
                                                                   datetime::EncodeTime(12, 0, 0, 0)));
    datetime::SetClock([fixed] { return fixed + milliseconds(250); });
    EXPECT_EQ(datetime::Format("dd.mm.yyyy hh:nn:ss:zzz", datetime::Now()), "01.03.2026 12:00:00:250");
    datetime::SetClock(nullptr);
    EXPECT_GT(datetime::Now(), datetime::EncodeDate(2020, 1, 1));
}

TEST(CodePage, Windows1252ByDefaultWithQuestionMarks) {
    EXPECT_EQ(codepage::ToAnsi("a\xC3\xA4\xE2\x82\xAC"), std::string("a\xE4\x80"));
    EXPECT_EQ(codepage::ToAnsi("\xD0\x96"), "?") << "Cyrillic is not in 1252";
    EXPECT_EQ(codepage::FromAnsi("\xE4\x80\xA7"), "\xC3\xA4\xE2\x82\xAC\xC2\xA7");
    codepage::SetCodePage("CP1251");
    EXPECT_EQ(codepage::ToAnsi("\xD0\x96"), "\xC6");
    EXPECT_EQ(codepage::FromAnsi("\xC6"), "\xD0\x96");
    EXPECT_THROW(codepage::SetCodePage("NO-SUCH-CODEPAGE"), EConvertError);
    codepage::SetCodePage("WINDOWS-1252");
}
