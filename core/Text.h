#pragma once
// Text helpers. Text is UTF-8 in std::string everywhere; where the system counts
// UTF-16 code units (SMS lengths, references, prefixes) these helpers count them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::text {

// Decodes one code point at pos and advances pos; invalid sequences give U+FFFD
// and advance by one byte.
char32_t NextCodePoint(std::string_view s, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);  // lone surrogates become U+FFFD
std::u32string Utf8ToUtf32(std::string_view s);
std::string Utf32ToUtf8(std::u32string_view s);

// Number of UTF-16 code units the text occupies.
size_t Utf16Length(std::string_view s);
// The longest prefix of at most `units` UTF-16 code units that does not split
// a surrogate pair.
std::string Utf16Left(std::string_view s, size_t units);
// Like Delphi's Copy on a UnicodeString: `count` code units from the 0-based
// unit `start`, never splitting a surrogate pair at either end.
std::string Utf16Mid(std::string_view s, size_t start, size_t count);

// Drops the bytes of an invalid UTF-8 sequence's place with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// Delphi Trim: removes characters <= ' ' at both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// Unicode-aware case mapping (C.UTF-8 rules), per code point.
std::string UnicodeUpper(std::string_view s);
std::string UnicodeLower(std::string_view s);
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool SameTextUnicode(std::string_view a, std::string_view b);
// Position of needle in haystack ignoring ASCII letter case, npos when absent.
size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from = 0);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceAllNoCase(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> Split(std::string_view s, std::string_view separators);
std::string Join(const std::vector<std::string>& items, std::string_view separator);

// Delphi StrToInt rules: optional blanks before, optional sign, decimal or hex
// written with "$", "0x", "0X", "x" or "X"; nothing after; 32-bit range.
std::optional<int32_t> TryStrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
std::optional<int64_t> TryStrToInt64(std::string_view s);
std::string IntToStr(int64_t v);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talvo::text
