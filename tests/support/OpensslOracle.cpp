/*
 * Captures what shell pipelines print and uses that to build an encrypted value. The key is hashed
 * in-process, both AES steps run through openssl, and the second needs the IV printed by the
 * first.
 */
#include "support/OpensslOracle.h"

#include <openssl/sha.h>

#include <cstdio>

#include "support/TempDir.h"

namespace talvo::test {

std::string RunShell(const std::string& command, int* status) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose returns a wait status, so exit code 1 arrives as 256.
    const int rc = ::pclose(f);
    if (status) *status = rc;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string OpensslStoredValue(const std::string& folder, const std::string& plainBytes,
                               const std::string& phraseBytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(phraseBytes.data()), phraseBytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : digest) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    // Fills the 40 digits of the SHA-1 up to the 48 of a 192-bit key.
    key += "00000000";
    const std::string zero = folder + "/oracle-zero", plain = folder + "/oracle-plain";
    WriteAll(zero, std::string(16, '\0'));
    // Without -nopad a padding block would follow, giving 64 hex digits instead of the IV's 32.
    const std::string iv = RunShell("openssl enc -aes-192-ecb -nopad -K " + key + " -in " + zero +
                                    " | od -An -tx1 | tr -d ' \\n'");
    WriteAll(plain, plainBytes);
    return RunShell("openssl enc -aes-192-cfb8 -K " + key + " -iv " + iv + " -in " + plain +
                    " | base64 -w0 | base64 -w0");
}

}  // namespace talvo::test
