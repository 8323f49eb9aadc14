#pragma once
// Punycode (RFC 3492) for the host name in SMTP greetings.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::mail {

enum TPunyCodeStatus { pcSuccess = 0, pcBadInput = 1, pcBigOutput = 2, pcOverflow = 3 };

// Encodes the code units as code points, without case flags; maxOutput bounds
// the output length.
TPunyCodeStatus PunycodeEncode(std::u16string_view input, std::string& output, size_t maxOutput = 256);
// Every non-ASCII label of the domain becomes "xn--" and its encoding.
std::string PunycodeEncodeDomain(std::string_view domain);

}  // namespace talvo::mail
