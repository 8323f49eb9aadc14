#pragma once
// The installation's 8-bit code page (Windows-1252 by default) for bytes that must
// match files of an existing installation: encrypted setting values, INI files, CSV.
#include <string>
#include <string_view>

namespace talvo::codepage {

// Selects the code page by its iconv name ("WINDOWS-1252", "CP1251", ...).
// Throws EConvertError when iconv does not know it.
void SetCodePage(const std::string& name);

// The code page values an installation may name, as the administrator reads them.
inline constexpr const char* kAcceptedCodePages =
    "a Windows code page number such as 1251, Windows-NNNN or CPNNNN";
// The iconv name of an installation's code page value: a Windows code page number
// ("1251", as older installations write it), "Windows-1251" or "CP1251", in any
// letter case. Empty when the value has none of these forms or names a code page
// this system does not have.
std::string CodePageName(const std::string& value);
std::string CodePage();

// UTF-8 to code page bytes; characters the code page cannot represent become "?".
std::string ToAnsi(std::string_view utf8);
// Code page bytes to UTF-8; bytes without a character become U+FFFD.
std::string FromAnsi(std::string_view bytes);

// Conversions between any iconv encoding and UTF-8 (for declared charsets).
// Returns false when the encoding is unknown.
bool ToUtf8(std::string_view bytes, const std::string& encoding, std::string& out);
// UTF-8 to any iconv encoding; a character the encoding cannot represent is written
// as the text that `unrepresentable` gives for it. Returns false when the encoding
// is unknown.
bool FromUtf8(std::string_view utf8, const std::string& encoding, std::string& out,
              std::string (*unrepresentable)(char32_t));

}  // namespace talvo::codepage
