// NTLM messages: the published MS-NLMP example values (user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef, client
// challenge aa x 8, time stamp 0), golden negotiate messages, the authenticate
// layout, and malformed challenges.
#include <gtest/gtest.h>

#include <cstring>

#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/Ntlm.h"

namespace talvo::mail {
namespace {

std::string Hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string Unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

uint16_t Get16(const std::string& m, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8));
}
uint32_t Get32(const std::string& m, size_t at) { return Get16(m, at) | (uint32_t(Get16(m, at + 2)) << 16); }

// The payload a security buffer of the message points to.
std::string Field(const std::string& m, size_t bufferAt) { return m.substr(Get32(m, bufferAt + 4), Get16(m, bufferAt)); }

// A challenge message of the 56-byte layout with the target information after it.
std::string Challenge(uint32_t flags, const std::string& targetInfo = "") {
    std::string m(56, '\0');
    std::memcpy(m.data(), "NTLMSSP\0", 8);
    m[8] = 2;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(20, flags);
    m.replace(24, 8, Unhex("0123456789abcdef"));
    if (!targetInfo.empty()) {
        m[40] = m[42] = static_cast<char>(targetInfo.size());
        put32(44, 56);
        m += targetInfo;
    }
    return base64::Encode(m);
}

// MS-NLMP's AV pairs: NetBIOS domain "Domain", NetBIOS computer "Server", end.
const std::string kTargetInfo = Unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");

TNTLM ExampleClient() {
    TNTLM n;
    n.NTLMUserName = "User";
    n.NTLMTarget = "Domain";
    n.NTLMPassword = "Password";
    n.NTLMWorkstation = "COMPUTER";
    n.NTLMFixedTimeStamp = std::string(8, '\0');
    n.DontBase64EncodeMsgs = true;
    n.RandomBytes = [](unsigned char* out, size_t len) { std::memset(out, 0xAA, len); };
    return n;
}

TEST(Ntlm, PublishedV1Responses) {
    const std::string server = Unhex("0123456789abcdef");
    EXPECT_EQ(Hex(TNTLM::DesLongResponse(TNTLM::NtHash("Password"), server)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Hex(TNTLM::DesLongResponse(TNTLM::LmHash("Password"), server)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(TNTLM::NtHash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(Ntlm, V1ChallengeSendsTheNtResponseInBothFields) {
    TNTLM n = ExampleClient();
    const std::string m = n.GetMessage3(Challenge(0x00000201));
    ASSERT_EQ(m.size() > 72, true);
    EXPECT_EQ(Hex(Field(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Field(m, 12), Field(m, 20));
}

TEST(Ntlm, Ntlm2SessionResponse) {
    TNTLM n = ExampleClient();
    const std::string m = n.GetMessage3(Challenge(0x00080201));
    EXPECT_EQ(Hex(Field(m, 12)), "aaaaaaaaaaaaaaaa" + std::string(32, '0'));
    EXPECT_EQ(Hex(Field(m, 20)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    EXPECT_EQ(Hex(n.ClientNonce()), "aaaaaaaaaaaaaaaa");
}

TEST(Ntlm, V2Responses) {
    EXPECT_EQ(Hex(TNTLM::NtlmV2Hash(TNTLM::NtHash("Password"), "User", "Domain")),
              "0c868a403bfd7a93a3001ef22ef02e3f");
    TNTLM n = ExampleClient();
    const std::string m = n.GetMessage3(Challenge(0x00800201, kTargetInfo));
    EXPECT_EQ(Hex(Field(m, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    const std::string nt = Field(m, 20);
    EXPECT_EQ(Hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    // The blob: header with the time stamp and the client challenge, the target
    // information, four zero bytes.
    EXPECT_EQ(Hex(nt.substr(16)), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" + Hex(kTargetInfo) +
                                      "00000000");
    // The LMv2 response ends with the client challenge the blob carries.
    EXPECT_EQ(Field(m, 12).substr(16), nt.substr(16 + 16, 8));
}

TEST(Ntlm, AuthenticateLayout) {
    TNTLM n = ExampleClient();
    n.NTLMFixedOSVersionStr = std::string("\x06\x01\xb1\x1d\x00\x00\x00\x0f", 8);
    const std::string m = n.GetMessage3(Challenge(0x00800201 | kNtlmNegotiateUnicode, kTargetInfo));
    ASSERT_EQ(m.compare(0, 8, std::string("NTLMSSP\0", 8)), 0);
    EXPECT_EQ(Get32(m, 8), 3u);
    // Payload order: domain, user, workstation, LM, NT, empty session key.
    EXPECT_EQ(Get32(m, 28 + 4), 72u);
    EXPECT_EQ(Field(m, 28), std::string("D\0o\0m\0a\0i\0n\0", 12));
    EXPECT_EQ(Get32(m, 36 + 4), 72u + 12);
    EXPECT_EQ(Field(m, 36), std::string("U\0s\0e\0r\0", 8));
    EXPECT_EQ(Get32(m, 44 + 4), 72u + 20);
    EXPECT_EQ(Get32(m, 12 + 4), 72u + 20 + 16);
    EXPECT_EQ(Get32(m, 20 + 4), 72u + 20 + 16 + 24);
    EXPECT_EQ(Get16(m, 52), 0u);
    EXPECT_EQ(Get32(m, 52 + 4), m.size());
    EXPECT_EQ(Get32(m, 60), 0x00800201u | kNtlmNegotiateUnicode);  // the server's flags echoed
    EXPECT_EQ(m.substr(64, 8), n.NTLMFixedOSVersionStr);

    // Without the Unicode flag the texts go in the code page, one byte each.
    const std::string oem = n.GetMessage3(Challenge(kNtlmNegotiateNtlm));
    EXPECT_EQ(Field(oem, 28), "Domain");
    EXPECT_EQ(Field(oem, 36), "User");
    EXPECT_EQ(Field(oem, 44), "COMPUTER");
    n.SendOSVersion = false;
    EXPECT_EQ(n.GetMessage3(Challenge(kNtlmNegotiateNtlm)).substr(64, 8), std::string(8, '\0'));
}

TEST(Ntlm, GoldenNegotiateMessages) {
    TNTLM n;
    EXPECT_EQ(Hex(base64::DecodeLenient(n.GetMessage1(1, "", ""))), "4e544c4d53535000" "01000000" "82020000");
    EXPECT_EQ(Hex(base64::DecodeLenient(n.GetMessage1(2, "", ""))),
              "4e544c4d53535000" "01000000" "85020000" "0000000000000000" "0000000000000000");
    // Version 3 without anything: the fallback version field 5.1 build 2600.
    EXPECT_EQ(Hex(base64::DecodeLenient(n.GetMessage1(3, "", ""))),
              "4e544c4d53535000" "01000000" "85020800" "0000000000000000" "0000000000000000" "0501280a0000000f");
    EXPECT_EQ(n.GetMessage1(7, "", ""), n.GetMessage1(3, "", ""));
    // Domain and workstation upper-cased, flagged, after the record.
    n.DontBase64EncodeMsgs = true;
    const std::string m = n.GetMessage1(3, "corp", "ws1");
    EXPECT_EQ(Get32(m, 12), 0x00080285u | kNtlmDomainSupplied | kNtlmWorkstationSupplied);
    EXPECT_EQ(Field(m, 16), "CORP");
    EXPECT_EQ(Get32(m, 20), 40u);
    EXPECT_EQ(Field(m, 24), "WS1");
    EXPECT_EQ(Get32(m, 28), 44u);
    const std::string onlyWs = n.GetMessage1(2, "", "ws1");
    EXPECT_EQ(Get32(onlyWs, 16 + 4), 0u);
    EXPECT_EQ(Get32(onlyWs, 24 + 4), 32u);
    n.SendOSVersion = false;
    EXPECT_EQ(n.GetMessage1(3, "", "").substr(32), std::string(8, '\0'));
    n.NTLMFlags = 0x207;
    EXPECT_EQ(Get32(n.GetMessage1(1, "", ""), 12), 0x207u);
}

TEST(Ntlm, UserNameTargetTable) {
    struct Case {
        std::string in, user, target;
    };
    const std::vector<Case> cases = {
        {"CORP\\alice", "alice", "CORP"},
        {"\\alice", "alice", ""},
        {"alice", "alice", ""},
        {"CORP\\al\\ice", "al\\ice", "CORP"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        TNTLM n;
        n.NTLMTarget = "stale";
        n.SetUserNameTarget(c.in);
        EXPECT_EQ(n.NTLMUserName, c.user) << c.in;
        EXPECT_EQ(n.NTLMTarget, c.target) << c.in;
    }
}

TEST(Ntlm, TargetInfoTable) {
    EXPECT_EQ(TNTLM::GetTargetInfoType(kTargetInfo, 2, true), "Domain");
    EXPECT_EQ(TNTLM::GetTargetInfoType(kTargetInfo, 1, false), "Server");  // second byte 0: UTF-16
    EXPECT_EQ(TNTLM::GetTargetInfoType(kTargetInfo, 3, true), "");
    // An 8-bit value; a zero-length one; a walk that ends at type 0.
    const std::string oem = Unhex("0300030061626304000000" "00000000" "050002006869");
    EXPECT_EQ(TNTLM::GetTargetInfoType(oem, 3, false), "abc");
    EXPECT_EQ(TNTLM::GetTargetInfoType(oem, 4, false), "");
    EXPECT_EQ(TNTLM::GetTargetInfoType(oem, 5, false), "");
    // A length beyond the block's end reads what is there.
    EXPECT_EQ(TNTLM::GetTargetInfoType(Unhex("0300090061"), 3, false), "a");
}

TEST(Ntlm, MalformedChallengesGiveNoMessage) {
    std::string shortOne = base64::DecodeLenient(Challenge(0x201)).substr(0, 31);
    std::string wrongType = base64::DecodeLenient(Challenge(0x201));
    wrongType[8] = 3;
    std::string badInfo = base64::DecodeLenient(Challenge(0x00800201, kTargetInfo));
    badInfo[44] = 100;  // target information beyond the end
    const std::vector<std::string> cases = {
        "", "not base64!", base64::Encode("HTTP/1.1 407"), base64::Encode(shortOne), base64::Encode(wrongType),
        base64::Encode(badInfo),
    };
    for (const auto& c : cases) {
        TNTLM n = ExampleClient();
        n.DontBase64EncodeMsgs = false;
        EXPECT_EQ(n.GetMessage3(c), "") << c;
    }
    // The 32-byte first version of the challenge is read as if padded.
    TNTLM n = ExampleClient();
    const std::string v1 = base64::DecodeLenient(Challenge(0x201)).substr(0, 32);
    EXPECT_EQ(Hex(Field(n.GetMessage3(base64::Encode(v1)), 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

}  // namespace
}  // namespace talvo::mail
