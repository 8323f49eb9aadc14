#pragma once
// Stored values of encrypted settings as the openssl command-line tool computes
// them, independently of our own code.
#include <string>

namespace talvo::test {

// The output of a shell command, trailing line breaks removed; status gets the
// exit status when given.
std::string RunShell(const std::string& command, int* status = nullptr);

// AES-192-CFB8 under SHA-1(phrase) + four zero bytes, IV = AES-ECB of a zero block,
// then Base64 twice. folder is a private scratch folder.
std::string OpensslStoredValue(const std::string& folder, const std::string& plainBytes,
                               const std::string& phraseBytes);

}  // namespace talvo::test
