/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and provides trimming, case mapping, searching,
 * splitting, number parsing and formatting on UTF-8 strings. Decoding runs through NextCodePoint
 * and encoding through AppendUtf8, so the conversions share one rule: what cannot be represented
 * becomes U+FFFD. UTF-16 counts come from the decoded code points, two units from 0x10000 upwards
 * and one below. The NoCase searches and SameText fold only A to Z, byte by byte, while the
 * Unicode case functions decode the text and use one locale object created on first use.
 */
#include "core/Text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdarg>
#include <cstdio>
#include <limits>

namespace talvo::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Created once, on the first call, and kept for the life of the process. Where C.UTF-8 is not
// available the plain C locale takes its place, and letters beyond ASCII may then keep their case.
locale_t Utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, count as
// blanks, and trimming would cut into UTF-8 letters.
bool IsAsciiSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

// The caller must ensure pos < s.size(), as the first byte is read unchecked. Every path moves pos
// forward by at least one, which is what ends the decoding loops in the callers.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++pos;
        return kReplacement;
    }
    // A sequence cut off by the end of the text. Only its lead byte is consumed, so a final E2 82
    // gives two U+FFFD, one for each byte.
    if (pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        // Stepping over the lead byte alone keeps a good character that follows it: C3 41 gives
        // U+FFFD and then "A".
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length. C0 AF would decode to 0x2F, below the 0x80 that a
    // two-byte form must reach, so it is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Replacing the value before choosing a length keeps the appended bytes valid UTF-8 for any
    // input.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // The byte count is enough room: one to three bytes give one unit, four bytes give two.
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = NextCodePoint(s, pos);
        if (cp >= 0x10000) {
            // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // Only a starting size, since one unit can need up to three bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate is joined only with a low one directly after it, which is then skipped.
        // An unpaired half goes on unchanged, and AppendUtf8 replaces it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u32string Utf8ToUtf32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) out += NextCodePoint(s, pos);
    return out;
}

std::string Utf32ToUtf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) AppendUtf8(out, cp);
    return out;
}

size_t Utf16Length(std::string_view s) {
    size_t n = 0, pos = 0;
    while (pos < s.size()) n += NextCodePoint(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

// Copies the source bytes of the chosen characters instead of encoding them again, so malformed
// bytes pass through unchanged, each counting as one unit.
std::string Utf16Mid(std::string_view s, size_t start, size_t count) {
    std::string out;
    size_t unit = 0, pos = 0;
    // The sum is capped at the largest size_t, so a huge count means "to the end" and does not
    // wrap to a small number.
    const size_t end = count > std::numeric_limits<size_t>::max() - start
                           ? std::numeric_limits<size_t>::max()
                           : start + count;
    while (pos < s.size() && unit < end) {
        const size_t before = pos;
        const char32_t cp = NextCodePoint(s, pos);
        const size_t width = cp >= 0x10000 ? 2 : 1;
        // A pair is taken whole or not at all. In "a", U+1F600, "b" the pair fills units 1 and 2:
        // start 0 with count 2 gives "a", and start 2 with count 2 gives "b".
        if (unit >= start && unit + width <= end) out.append(s.substr(before, pos - before));
        unit += width;
    }
    return out;
}

std::string Utf16Left(std::string_view s, size_t units) { return Utf16Mid(s, 0, units); }

bool IsValidUtf8(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t before = pos;
        const char32_t cp = NextCodePoint(s, pos);
        // U+FFFD can also be a genuine character of the text. That one takes the three bytes EF BF
        // BD, while a decoding error advances by a single byte.
        if (cp == kReplacement && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD"))
            return false;
    }
    return true;
}

std::string SanitizeUtf8(std::string_view s) {
    if (IsValidUtf8(s)) return std::string(s);
    // Every byte that fails to decode turns into a three-byte U+FFFD, so the result can be longer
    // than the input.
    return Utf32ToUtf8(Utf8ToUtf32(s));
}

std::string TrimLeft(std::string_view s) {
    size_t a = 0;
    while (a < s.size() && IsAsciiSpace(s[a])) ++a;
    return std::string(s.substr(a));
}

std::string TrimRight(std::string_view s) {
    size_t b = s.size();
    while (b > 0 && IsAsciiSpace(s[b - 1])) --b;
    return std::string(s.substr(0, b));
}

// TrimRight views the temporary string made by TrimLeft, which lives until the return expression
// ends, and hands back a copy of its own.
std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ToUpperAscii(c);
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ToLowerAscii(c);
    return out;
}

namespace {
// Maps one code point to one code point, so a letter whose other case needs two letters cannot
// expand. The byte length may still change, hence a new string and no mapping in place. Malformed
// bytes come out as U+FFFD.
std::string MapCase(std::string_view s, wint_t (*map)(wint_t, locale_t)) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size())
        AppendUtf8(out, static_cast<char32_t>(map(static_cast<wint_t>(NextCodePoint(s, pos)), Utf8Locale())));
    return out;
}
}  // namespace

std::string UnicodeUpper(std::string_view s) { return MapCase(s, towupper_l); }
std::string UnicodeLower(std::string_view s) { return MapCase(s, towlower_l); }

bool SameText(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so texts of different sizes cannot match, and one
    // index serves both.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    return true;
}

// Sizes are not compared first because lowering can change the byte length. Malformed bytes all
// become U+FFFD, so two different ones compare as equal.
bool SameTextUnicode(std::string_view a, std::string_view b) {
    return UnicodeLower(a) == UnicodeLower(b);
}

size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from) {
    // An empty needle is found at from itself, the end of the text included.
    if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
    if (haystack.size() < needle.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
        if (SameText(haystack.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    return FindNoCase(haystack, needle) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving pos, and the loop would not
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search goes on behind the match in the source, so inserted text is not searched
        // again. Replacing "aa" with "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string ReplaceAllNoCase(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t hit = FindNoCase(s, from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // A match is as long as the pattern even when its letter case differs, so this step is
        // exact.
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// Each character of separators splits on its own. Empty pieces are kept: "a,,b" gives three items,
// and an empty text gives one empty item.
std::vector<std::string> Split(std::string_view s, std::string_view separators) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        // The end of the text acts as a last separator. It is tested first because s[i] must not
        // be read there.
        if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(separator);
        out.append(items[i]);
    }
    return out;
}

std::optional<int64_t> TryStrToInt64(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    // The prefix follows the sign, so "-$10" is -16.
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    }
    // Rejects an empty text, a lone sign and a prefix without digits.
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Tests before multiplying whether v * base + d still fits, as an unsigned overflow would
        // wrap unnoticed.
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base)
            return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    if (base == 16) {
        // Hex literals are two's complement bit patterns, as in Delphi.
        return static_cast<int64_t>(negative ? 0 - v : v);
    }
    if (!negative && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus.
    if (negative && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return std::nullopt;
    // Negated while unsigned, because the lowest int64_t has no positive counterpart in the signed
    // type.
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Hex is handled here because TryStrToInt64 would read $FFFFFFFF as 4294967295, which is out of
// range for this type. Decimal texts are passed on whole, with blanks and sign.
std::optional<int32_t> TryStrToInt(std::string_view s) {
    // Hex texts of up to eight digits are 32-bit patterns ($FFFFFFFF is -1).
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string_view rest = s.substr(i);
    const bool negative = !rest.empty() && rest[0] == '-';
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    size_t prefix = 0;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) prefix = 1;
    else if (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) prefix = 2;
    if (prefix) {
        const std::string_view digits = rest.substr(prefix);
        // Leading zeros count towards the eight digits, so $000000001 is refused. The limit also
        // keeps the shift below from losing bits.
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint32_t bits = 0;
        for (const char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            bits = bits << 4 | static_cast<uint32_t>(d);
        }
        return static_cast<int32_t>(negative ? 0u - bits : bits);
    }
    auto v = TryStrToInt64(s);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    auto v = TryStrToInt(s);
    return v ? *v : def;
}

std::string IntToStr(int64_t v) { return std::to_string(v); }

// Formats twice: once to measure, once to write. An empty result or an error from vsnprintf gives
// an empty string.
std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for the
    // second.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte holds the terminating null that vsnprintf writes; the second resize drops
        // it.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

}  // namespace talvo::text
