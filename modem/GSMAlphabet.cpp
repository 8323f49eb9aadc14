/*
 * Converts UTF-16 text to and from GSM 7-bit codes, held one per byte and not packed, and to and
 * from hexadecimal UTF-16 units. Encoding looks each unit up in a table built once from the
 * alphabet, the extensions and the substitutes; decoding reads the first two directly. UTF16ToGSM7
 * and TryUTF16ToGSM7 share one conversion and differ in how they report a character that has no
 * code. CountSMSParts uses that outcome to choose the size of a part.
 */
#include "modem/GSMAlphabet.h"

#include "core/Exceptions.h"
#include "core/Text.h"

namespace talvo::modem {
namespace {

// The default alphabet; code 0x09 is the small c with cedilla. The escape slot holds
// U+001B only so that decoding has something to show: no character is encoded to it.
constexpr char16_t kAlphabet[128] = {
    u'@',    u'\u00A3', u'$',    u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00E7', u'\n',   u'\u00D8', u'\u00F8', u'\r',   u'\u00C5', u'\u00E5',
    u'\u0394', u'_',    u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u'\u001B', u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',    u'!',    u'"',    u'#',    u'\u00A4', u'%',    u'&',    u'\'',
    u'(',    u')',    u'*',    u'+',    u',',    u'-',    u'.',    u'/',
    u'0',    u'1',    u'2',    u'3',    u'4',    u'5',    u'6',    u'7',
    u'8',    u'9',    u':',    u';',    u'<',    u'=',    u'>',    u'?',
    u'\u00A1', u'A',    u'B',    u'C',    u'D',    u'E',    u'F',    u'G',
    u'H',    u'I',    u'J',    u'K',    u'L',    u'M',    u'N',    u'O',
    u'P',    u'Q',    u'R',    u'S',    u'T',    u'U',    u'V',    u'W',
    u'X',    u'Y',    u'Z',    u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',    u'b',    u'c',    u'd',    u'e',    u'f',    u'g',
    u'h',    u'i',    u'j',    u'k',    u'l',    u'm',    u'n',    u'o',
    u'p',    u'q',    u'r',    u's',    u't',    u'u',    u'v',    u'w',
    u'x',    u'y',    u'z',    u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

// A character sent as two septets, the escape code and then this code. The euro sign goes as
// escape and 0x65, which alone would be "e".
struct Extension {
    char16_t character;
    char code;
};
constexpr Extension kExtensions[] = {
    {u'\f', 0x0A}, {u'^', 0x14}, {u'{', 0x28}, {u'}', 0x29}, {u'\\', 0x2F},
    {u'[', 0x3C},  {u'~', 0x3D}, {u']', 0x3E}, {u'|', 0x40}, {u'\u20AC', 0x65},
};

// Characters without a code of their own that are sent as a look-alike. The
// no-break space goes as a plain space: the escape code would join it with the
// character after it.
struct Substitute {
    char16_t character;
    char code;
};
// These work one way only: Greek capital alpha is sent as "A" and decodes as Latin "A"; the
// capital C with cedilla comes back as the small one.
constexpr Substitute kSubstitutes[] = {
    {u'\u00C7', 0x09}, {u'\u00A0', 0x20},
    {u'\u0391', 'A'},  {u'\u0392', 'B'}, {u'\u0395', 'E'}, {u'\u0396', 'Z'},
    {u'\u0397', 'H'},  {u'\u0399', 'I'}, {u'\u039A', 'K'}, {u'\u039C', 'M'},
    {u'\u039D', 'N'},  {u'\u039F', 'O'}, {u'\u03A1', 'P'}, {u'\u03A4', 'T'},
    {u'\u03A5', 'Y'},  {u'\u03A7', 'X'},
};

// Lookup from a BMP character to its septets: 0 = none, else code + 1 (plus 0x100
// for an extension character). Built once.
struct EncodeTable {
    // One entry for each 16-bit value, so no char16_t can index outside it. Storing code + 1 keeps
    // 0 free for "none", as "@" has code 0 and is stored as 1.
    unsigned short entry[0x10000] = {};
    EncodeTable() {
        // Runs downwards so that the lowest code would win if a character stood in the alphabet
        // twice, as in GSM7IndexOf.
        for (int code = 127; code >= 0; --code) {
            if (code != cGSM7Escape) entry[kAlphabet[code]] = static_cast<unsigned short>(code + 1);
        }
        // Fills only empty entries, so a character's own single code has priority. The euro sign
        // becomes 0x100 | 0x66 = 0x166.
        for (const Extension& e : kExtensions) {
            if (!entry[e.character]) entry[e.character] = static_cast<unsigned short>(0x100 | (e.code + 1));
        }
        // Comes last, so a substitute never displaces an exact code.
        for (const Substitute& s : kSubstitutes) {
            if (!entry[s.character]) entry[s.character] = static_cast<unsigned short>(s.code + 1);
        }
    }
};

const EncodeTable& Table() {
    // Built on the first call, and only once even if several threads arrive together.
    static const EncodeTable table;
    return table;
}

// Extension character of the code after an escape, or 0.
char16_t ExtensionOf(unsigned char code) {
    for (const Extension& e : kExtensions) {
        if (static_cast<unsigned char>(e.code) == code) return e.character;
    }
    return 0;
}

// Stops at the first unit without a code and sets failedAt only then; septets keeps what was
// converted before it. Surrogates have no entry, so a character outside the BMP fails at its first
// half.
bool Convert(std::u16string_view text, std::string& septets, size_t& failedAt) {
    const EncodeTable& table = Table();
    septets.clear();
    septets.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned short e = table.entry[text[i]];
        if (!e) {
            failedAt = i;
            return false;
        }
        // For "{" the entry is 0x129: the flag gives the escape, and 0x29 - 1 gives 0x28.
        if (e & 0x100) septets.push_back(cGSM7Escape);
        septets.push_back(static_cast<char>((e & 0xFF) - 1));
    }
    return true;
}

}  // namespace

// Searches the default alphabet only, so extension characters such as the euro sign give -1. "@"
// gives 0, so a caller must compare with -1 and not test for zero.
int GSM7IndexOf(char16_t character) {
    for (int code = 0; code < 128; ++code) {
        if (code != cGSM7Escape && kAlphabet[code] == character) return code;
    }
    return -1;
}

// When this returns false, septets holds the part before the failing character.
bool TryUTF16ToGSM7(std::u16string_view text, std::string& septets) {
    size_t failedAt = 0;
    return Convert(text, septets, failedAt);
}

std::string UTF16ToGSM7(std::u16string_view text) {
    std::string septets;
    size_t at = 0;
    if (!Convert(text, septets, at)) {
        // Show the whole character when the unit starts a surrogate pair.
        size_t len = 1;
        if (text[at] >= 0xD800 && text[at] <= 0xDBFF && at + 1 < text.size() &&
            text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
            len = 2;
        }
        // The qualifier text:: finds the namespace although the parameter has the same name,
        // because lookup before "::" ignores variables.
        throw EConvertError("Cant convert \"" + text::Utf16ToUtf8(text.substr(at, len)) +
                            "\" from UTF-16 to GSM 7-bit");
    }
    return septets;
}

std::u16string GSM7ToUTF16(std::string_view septets) {
    std::u16string out;
    out.reserve(septets.size());
    for (size_t i = 0; i < septets.size(); ++i) {
        const unsigned char code = static_cast<unsigned char>(septets[i]);
        // A byte above 127 is no septet and is left out, so the result can be shorter than the
        // input.
        if (code >= 128) continue;
        if (code == cGSM7Escape) {
            // Escape and 0x65 give the euro sign. Escape and 0x41, which is no extension, give
            // U+001B and then "A", as the second code is decoded in the next round. An escape at
            // the end also gives U+001B.
            if (i + 1 < septets.size()) {
                const char16_t ext = ExtensionOf(static_cast<unsigned char>(septets[i + 1]));
                if (ext) {
                    out.push_back(ext);
                    ++i;
                    continue;
                }
            }
            out.push_back(u'\u001B');
            continue;
        }
        out.push_back(kAlphabet[code]);
    }
    return out;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Writes four digits for each unit, highest first: U+00E9 becomes "00E9". A surrogate pair takes
// eight digits.
std::string UTF16ToUCS2Hex(std::u16string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(text.size() * 4);
    for (char16_t unit : text) {
        hex.push_back(kHex[(unit >> 12) & 0xF]);
        hex.push_back(kHex[(unit >> 8) & 0xF]);
        hex.push_back(kHex[(unit >> 4) & 0xF]);
        hex.push_back(kHex[unit & 0xF]);
    }
    return hex;
}

// Reads groups of four digits; a shorter last group counts with the digits it has, so "004142"
// gives U+0041 and U+0042.
std::u16string UCS2HexToUTF16(std::string_view hex) {
    std::u16string out;
    out.reserve((hex.size() + 3) / 4);
    for (size_t i = 0; i < hex.size(); i += 4) {
        const std::string_view group = hex.substr(i, 4);
        unsigned value = 0;
        bool ok = true;
        for (char c : group) {
            const int d = HexDigitValue(c);
            if (d < 0) {
                ok = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(d);
        }
        // A group with a bad digit becomes U+0000 instead of being dropped, so the later
        // characters keep their positions.
        out.push_back(ok ? static_cast<char16_t>(value) : u'\0');
    }
    return out;
}

// Drops everything else, a leading plus included: "+1 (20)" gives "120". The result may be empty.
std::string OnlyDigits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits;
}

int CountSMSParts(std::u16string_view text) {
    if (text.empty()) return 0;
    std::string septets;
    const bool gsm = TryUTF16ToGSM7(text, septets);
    const size_t n = text.size();
    const bool multipart = n > 160 || (!gsm && n > 70);
    // Parts of a split message hold less, because each also carries the header that joins them.
    const size_t per = gsm ? (multipart ? 153 : 160) : (multipart ? 67 : 70);
    // Rounds up: 161 plain Latin letters give (161 + 152) / 153 = 2 parts.
    return static_cast<int>((n + per - 1) / per);
}

}  // namespace talvo::modem
