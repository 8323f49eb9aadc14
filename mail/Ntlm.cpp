/*
 * Builds the client's two messages of an NTLM login and reads fields from the server's target
 * information. GetMessage1 opens the exchange; GetMessage3 answers the server's challenge using
 * the user name, target, workstation and password, which must be set before. Both lay out a fixed
 * header of little-endian fields, in which buffers give the length and offset of the data behind
 * it. The answer takes one of three forms, depending on the server's flags and target information,
 * and each starts from the MD4 hash of the password. Messages are base64 text unless
 * DontBase64EncodeMsgs is set.
 */
#include "mail/Ntlm.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/Text.h"

// MD4 and single DES live in OpenSSL's legacy provider for the EVP interface;
// the low-level functions work without it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace talvo::mail {

namespace {

// The closing NUL is part of the signature, so it is copied and compared with an explicit length
// of 8.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

// Writes the low byte first, over bytes that must already exist: callers size the string before
// they fill in fields.
void Put16(std::string& m, size_t at, uint16_t v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the high byte.
// There is no range check, so the caller must know that both bytes are there.
uint16_t Get16(std::string_view m, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8));
}

uint32_t Get32(std::string_view m, size_t at) {
    uint32_t v = 0;
    // Runs from the last byte down, so 78 56 34 12 gives 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m[at + i]);
    return v;
}

// A security buffer (length, allocated = length, offset).
void PutBuffer(std::string& m, size_t at, size_t length, size_t offset) {
    Put16(m, at, static_cast<uint16_t>(length));
    Put16(m, at + 2, static_cast<uint16_t>(length));
    Put32(m, at + 4, static_cast<uint32_t>(offset));
}

std::string Utf16Le(const std::string& utf8) {
    std::u16string u = text::Utf8ToUtf16(utf8);
    std::string out;
    out.reserve(u.size() * 2);
    for (char16_t c : u) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string FromUtf16Le(std::string_view bytes) {
    std::u16string u;
    // Reads whole pairs only; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) u += static_cast<char16_t>(Get16(bytes, i));
    return text::Utf16ToUtf8(u);
}

std::string Md5(std::string_view data) {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string HmacMd5(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Seven key bytes spread over eight, seven bits each in the high bits, odd parity.
void DesKey(const unsigned char* k7, DES_cblock& key) {
    // The low bit of each key byte is overwritten by parity, so bits that would sit there are
    // carried to the next byte. With k7[0] = 0x01 and k7[1] = 0x80, key[1] is 0x80 | 0x40 = 0xC0,
    // and odd parity makes it 0xC1.
    key[0] = k7[0];
    key[1] = static_cast<unsigned char>((k7[0] << 7) | (k7[1] >> 1));
    key[2] = static_cast<unsigned char>((k7[1] << 6) | (k7[2] >> 2));
    key[3] = static_cast<unsigned char>((k7[2] << 5) | (k7[3] >> 3));
    key[4] = static_cast<unsigned char>((k7[3] << 4) | (k7[4] >> 4));
    key[5] = static_cast<unsigned char>((k7[4] << 3) | (k7[5] >> 5));
    key[6] = static_cast<unsigned char>((k7[5] << 2) | (k7[6] >> 6));
    key[7] = static_cast<unsigned char>(k7[6] << 1);
    DES_set_odd_parity(&key);
}

// Reads seven bytes at k7 and eight of the block without checking. The unchecked key setup is
// needed because keys cut from passwords and hashes may be among the weak ones, which the checked
// call refuses.
std::string DesEncrypt(const unsigned char* k7, std::string_view block8) {
    DES_cblock key;
    DesKey(k7, key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock in, out;
    std::memcpy(in, block8.data(), 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    return std::string(reinterpret_cast<char*>(out), 8);
}

std::string FileTimeNow() {
    using namespace std::chrono;
    // Counts steps of 100 nanoseconds since 1601; the added seconds are the distance from there to
    // 1970. The start of 1970 gives 116444736000000000. The eight bytes are stored low byte first.
    const auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
                       11644473600LL * 10000000LL;
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<uint64_t>(ticks) >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

TNTLM::TNTLM()
    : RandomBytes([](unsigned char* out, size_t n) {
          // A failure raises, as otherwise the nonce would go out with the zeros it was filled
          // with.
          if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes for NTLM");
      }) {}

// "CORP\ann" gives target CORP and user ann, and "\ann" an empty target. A name without a
// backslash is kept whole. The target is cleared first so that one from an earlier call does not
// remain.
void TNTLM::SetUserNameTarget(const std::string& userName) {
    NTLMTarget.clear();
    NTLMUserName = userName;
    const auto slash = userName.find('\\');
    if (slash == std::string::npos) return;
    NTLMUserName = userName.substr(slash + 1);
    if (slash > 0) NTLMTarget = userName.substr(0, slash);
}

// Each path returns exactly eight bytes, because both messages put the result into a field of that
// size; another length would shift what follows it.
std::string TNTLM::OsVersionField() const {
    if (!SendOSVersion) return std::string(8, '\0');
    if (NTLMFixedOSVersionStr.size() == 8) return NTLMFixedOSVersionStr;
    // There is no Windows version to report here: the fallback 5.1 build 2600.
    return std::string("\x05\x01\x28\x0a\x00\x00\x00\x0f", 8);
}

// A version outside 1 to 3 counts as 3. Version 1 is just signature, type and flags in 16 bytes
// and leaves out both names; the later ones add two buffers, and version 3 also the OS version
// field. Flags set in NTLMFlags replace the defaults, but the bits for supplied names are still
// added.
std::string TNTLM::GetMessage1(int version, const std::string& domainArg, const std::string& workstationArg) const {
    if (version < 1 || version > 3) version = 3;
    const std::string domain = codepage::ToAnsi(text::UnicodeUpper(domainArg));
    const std::string workstation = codepage::ToAnsi(text::UnicodeUpper(workstationArg));
    uint32_t flags = NTLMFlags;
    if (flags == 0) flags = version == 1 ? 0x00000282 : version == 2 ? 0x00000285 : 0x00080285;
    std::string m;
    if (version == 1) {
        m.assign(16, '\0');
    } else {
        if (!domain.empty()) flags |= kNtlmDomainSupplied;
        if (!workstation.empty()) flags |= kNtlmWorkstationSupplied;
        const size_t header = version == 2 ? 32 : 40;
        m.assign(header, '\0');
        const size_t domainOffset = domain.empty() ? 0 : header;
        PutBuffer(m, 16, domain.size(), domainOffset);
        // The workstation follows the domain. In version 3, CORP and PC1 lie at offsets 40 and 44
        // and the message is 47 bytes long. An absent name has length and offset 0.
        const size_t workstationOffset = workstation.empty() ? 0 : (domain.empty() ? header : header + domain.size());
        PutBuffer(m, 24, workstation.size(), workstationOffset);
        if (version == 3) m.replace(32, 8, OsVersionField());
        m += domain;
        m += workstation;
    }
    // Written last because the branches above create the string and may still add flags. These 16
    // bytes exist in all three versions.
    std::memcpy(m.data(), kSignature, 8);
    Put32(m, 8, 1);
    Put32(m, 12, flags);
    return DontBase64EncodeMsgs ? m : base64::Encode(m);
}

// MD4 over the UTF-16LE form of the password without a terminator, so upper and lower case count.
// The result is 16 raw bytes, not hex.
std::string TNTLM::NtHash(const std::string& password) {
    const std::string u = Utf16Le(password);
    unsigned char out[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char*>(u.data()), u.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The upper-cased ANSI password is cut or zero-filled to 14 bytes, and each half of seven is a DES
// key for the same fixed text. Case and anything past 14 bytes therefore do not change the 16-byte
// result.
std::string TNTLM::LmHash(const std::string& password) {
    std::string p = codepage::ToAnsi(text::UnicodeUpper(password));
    p.resize(14, '\0');
    const std::string_view magic = "KGS!@#$%";
    const auto* k = reinterpret_cast<const unsigned char*>(p.data());
    return DesEncrypt(k, magic) + DesEncrypt(k + 7, magic);
}

// Zeros extend the 16-byte hash to 21, enough for three keys of seven bytes, the last with two
// hash bytes and five zeros. Each key encrypts the same challenge, which gives 24 bytes.
std::string TNTLM::DesLongResponse(const std::string& hash16, std::string_view challenge8) {
    std::string key = hash16;
    key.resize(21, '\0');
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    return DesEncrypt(k, challenge8) + DesEncrypt(k + 7, challenge8) + DesEncrypt(k + 14, challenge8);
}

// Only the user name is upper-cased; the domain goes in as given. The server computes the same
// value, so other casing here would make the login fail.
std::string TNTLM::NtlmV2Hash(const std::string& ntHash, const std::string& user, const std::string& domain) {
    return HmacMd5(ntHash, Utf16Le(text::UnicodeUpper(user)) + Utf16Le(domain));
}

std::string TNTLM::GetMessage3(std::string_view serverMessage2) {
    std::string challenge;
    // Input that is not valid base64 gives an empty answer, as do a wrong signature or type and
    // target information outside the message. Callers must check for it.
    if (!base64::DecodeStrict(text::Trim(serverMessage2), challenge)) return "";
    // A challenge message has at least the 32 bytes of its first version, the
    // signature and type 2; what the reader takes beyond its end counts as zero.
    if (challenge.size() < 32 || challenge.compare(0, 8, std::string(kSignature, 8)) != 0 ||
        Get32(challenge, 8) != 2)
        return "";
    std::string c2 = challenge;
    // The zero fill lets the fixed fields of a short challenge be read without a range check.
    // Target information is still measured against the real length, so filling never counts as
    // data.
    if (c2.size() < 56) c2.resize(56, '\0');
    const uint32_t serverFlags = Get32(c2, 20);
    const std::string serverNonce = c2.substr(24, 8);
    std::string targetInfo;
    if (serverFlags & kNtlmTargetInfo) {
        const size_t length = Get16(c2, 40);
        const size_t offset = Get32(c2, 44);
        if (length != 0) {
            // Subtracting, once the offset is known to fit, avoids a sum that could wrap. With 100
            // bytes, offset 90 and length 20, the 20 exceeds the 10 left and the message is
            // refused.
            if (offset > challenge.size() || length > challenge.size() - offset) return "";
            targetInfo = challenge.substr(offset, length);
        }
    }
    const bool unicode = serverFlags & kNtlmNegotiateUnicode;
    // Names travel in the encoding the server chose, while the hashes work on UTF-16 in either
    // case.
    auto wire = [unicode](const std::string& s) { return unicode ? Utf16Le(s) : codepage::ToAnsi(s); };
    const std::string domain = wire(NTLMTarget);
    const std::string user = wire(NTLMUserName);
    const std::string workstation = wire(NTLMWorkstation);

    std::string lm, nt;
    const std::string ntHash = NtHash(NTLMPassword);
    // Tested first, so it wins even when target information is present. The server needs the
    // client nonce to repeat the MD5, so it travels in the LM field, filled up to 24 bytes.
    if (serverFlags & kNtlmExtendedSessionSecurity) {
        fClientNonce.assign(8, '\0');
        RandomBytes(reinterpret_cast<unsigned char*>(fClientNonce.data()), 8);
        lm = fClientNonce + std::string(16, '\0');
        nt = DesLongResponse(ntHash, Md5(serverNonce + fClientNonce).substr(0, 8));
    } else if (!targetInfo.empty() && (serverFlags & kNtlmNegotiateNtlm)) {
        fClientNonce.assign(8, '\0');
        RandomBytes(reinterpret_cast<unsigned char*>(fClientNonce.data()), 8);
        const std::string v2Hash = NtlmV2Hash(ntHash, NTLMUserName, NTLMTarget);
        lm = HmacMd5(v2Hash, serverNonce + fClientNonce) + fClientNonce;
        // The 28 fixed bytes hold the time at 8 and the client nonce at 16, and the target
        // information and four zeros follow. The blob must be complete before it is hashed and be
        // sent unchanged, as the server hashes the bytes it receives. With n bytes of target
        // information, nt is 16 + 28 + n + 4 bytes long.
        std::string blob(28, '\0');
        Put32(blob, 0, 0x00000101);
        blob.replace(8, 8, NTLMFixedTimeStamp.size() == 8 ? NTLMFixedTimeStamp : FileTimeNow());
        blob.replace(16, 8, fClientNonce);
        blob += targetInfo;
        blob += std::string(4, '\0');
        nt = HmacMd5(v2Hash, serverNonce + blob) + blob;
    } else {
        // The NTLMv1 response in both fields: an LM response would give away a
        // hash that is cracked in minutes.
        nt = DesLongResponse(ntHash, serverNonce);
        lm = nt;
    }

    std::string m(72, '\0');
    std::memcpy(m.data(), kSignature, 8);
    Put32(m, 8, 3);
    // Hands out offsets behind the 72-byte header in the order in which the data is appended
    // below; the two must stay alike. With 8 bytes of domain, 6 of user, no workstation and 24 of
    // lm, the user starts at 80, lm at 86 and nt at 110.
    size_t at = 72;
    const size_t domainAt = at;
    at += domain.size();
    const size_t userAt = at;
    at += user.size();
    const size_t workstationAt = at;
    at += workstation.size();
    const size_t lmAt = at;
    at += lm.size();
    const size_t ntAt = at;
    at += nt.size();
    PutBuffer(m, 12, lm.size(), lmAt);
    PutBuffer(m, 20, nt.size(), ntAt);
    PutBuffer(m, 28, domain.size(), domainAt);
    PutBuffer(m, 36, user.size(), userAt);
    PutBuffer(m, 44, workstation.size(), workstationAt);
    // An empty buffer whose offset points to the end of the message.
    PutBuffer(m, 52, 0, at);
    // The server's flags are sent back as received, so the Unicode bit agrees with the encoding
    // used for the names.
    Put32(m, 60, serverFlags);
    m.replace(64, 8, OsVersionField());
    m += domain + user + workstation + lm + nt;
    return DontBase64EncodeMsgs ? m : base64::Encode(m);
}

// Walks records of a two-byte type, a two-byte length and the value, up to type 0 or the end, and
// returns the first match. The bytes 02 00 04 00 41 00 42 00 give "AB" for type 2. A missing
// record and an empty one both give an empty string.
std::string TNTLM::GetTargetInfoType(std::string_view targetInfo, int recType, bool unicode) {
    size_t at = 0;
    while (at + 4 <= targetInfo.size()) {
        const uint16_t type = Get16(targetInfo, at);
        const uint16_t length = Get16(targetInfo, at + 2);
        if (type == 0) break;
        const size_t avail = targetInfo.size() - (at + 4);
        // A length that runs past the end is cut to what is there; the step to the next record
        // then leaves the data and ends the loop.
        const std::string_view value = targetInfo.substr(at + 4, std::min<size_t>(length, avail));
        if (type == recType) {
            if (value.empty()) return "";
            // Without the Unicode flag, a zero second byte still marks the value as UTF-16, as it
            // does for Latin letters.
            if (unicode || (value.size() > 1 && value[1] == '\0')) return FromUtf16Le(value);
            return codepage::FromAnsi(value);
        }
        at += 4 + length;
    }
    return "";
}

}  // namespace talvo::mail
