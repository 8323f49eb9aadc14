#pragma once
// The GSM 7-bit default alphabet (with its extension table), UCS2 hex text and the
// SMS part count of a text. A septet string holds one GSM code (0..127) per char;
// packing septets into octets is the codec's business.
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::modem {

// The escape code that leads to the extension table.
inline constexpr char cGSM7Escape = 0x1B;

// Code of the character in the alphabet table, or -1.
int GSM7IndexOf(char16_t character);

// Text to septets; an extension character takes two codes (escape + code).
// Throws EConvertError "Cant convert "x" from UTF-16 to GSM 7-bit" for a character
// that has no code.
std::string UTF16ToGSM7(std::u16string_view text);
// Like UTF16ToGSM7, but reports a character without a code as false.
bool TryUTF16ToGSM7(std::u16string_view text, std::string& septets);
// Septets to text; codes of 128 and above are dropped, an escape that does not lead
// to an extension character stands for U+001B.
std::u16string GSM7ToUTF16(std::string_view septets);

// Value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Every UTF-16 code unit as four uppercase hex digits.
std::string UTF16ToUCS2Hex(std::u16string_view text);
// Each group of four hex digits (a shorter last group as it is) becomes one code
// unit; a group that is not hexadecimal becomes U+0000.
std::u16string UCS2HexToUTF16(std::string_view hex);

// The characters 0-9 of the text, in order.
std::string OnlyDigits(std::string_view text);

// Number of SMS parts of a text by its UTF-16 code units: 160/153 per part when the
// whole text has GSM codes, else 70/67. Sizes the part rows of an unsent SMS.
int CountSMSParts(std::u16string_view text);

// Copies count units from the 0-based position from out of text and removes them
// there (both clipped to the text).
template <class S>
S CutString(S& text, std::size_t from, std::size_t count) {
    if (from >= text.size()) return S();
    S part = text.substr(from, count);
    text.erase(from, part.size());
    return part;
}

inline int RoundUp(double x) { return static_cast<int>(std::ceil(x)); }
inline int RoundDown(double x) { return static_cast<int>(std::floor(x)); }

}  // namespace talvo::modem
