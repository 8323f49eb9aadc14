#pragma once
// Client side of NTLM authentication: the negotiate message (type 1) and, from the
// server's challenge (type 2), the authenticate message (type 3) with LM/NTLM,
// NTLM2-session or LMv2/NTLMv2 responses. Transport-neutral: the caller carries
// the messages in whatever header or SASL exchange it speaks.
//
// Texts are UTF-8; they go on the wire as UTF-16LE or, when the peer does not
// speak Unicode, in the installation's code page.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::mail {

// Flags of MS-NLMP used here.
constexpr uint32_t kNtlmNegotiateUnicode = 0x00000001;
constexpr uint32_t kNtlmNegotiateOem = 0x00000002;
constexpr uint32_t kNtlmRequestTarget = 0x00000004;
constexpr uint32_t kNtlmNegotiateNtlm = 0x00000200;
constexpr uint32_t kNtlmDomainSupplied = 0x00001000;
constexpr uint32_t kNtlmWorkstationSupplied = 0x00002000;
constexpr uint32_t kNtlmExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNtlmTargetInfo = 0x00800000;

class TNTLM {
public:
    TNTLM();

    // 0 takes the default flags of the message version.
    uint32_t NTLMFlags = 0;
    std::string NTLMUserName, NTLMPassword, NTLMTarget, NTLMWorkstation;
    // 8 bytes each when set: the NTLMv2 time stamp and the version field.
    std::string NTLMFixedTimeStamp, NTLMFixedOSVersionStr;
    bool SendOSVersion = true;
    bool DontBase64EncodeMsgs = false;
    // Fills the client challenge; random bytes unless replaced (tests).
    std::function<void(unsigned char* out, size_t n)> RandomBytes;

    // "DOMAIN\user" sets the domain as target; a name without a backslash leaves
    // the target empty.
    void SetUserNameTarget(const std::string& userName);

    // The negotiate message of version 1, 2 or 3 (any other number gives 3).
    std::string GetMessage1(int version, const std::string& domain, const std::string& workstation) const;

    // The authenticate message for a Base64 challenge. A challenge that is not a
    // well-formed challenge message gives an empty result: the attempt is over,
    // nothing is sent.
    std::string GetMessage3(std::string_view serverMessage2);

    // The client challenge of the last response computed.
    const std::string& ClientNonce() const { return fClientNonce; }

    // The value of the first AV pair of recType in a target-information block.
    static std::string GetTargetInfoType(std::string_view targetInfo, int recType, bool unicode);

    // The response primitives, exposed for the tests of the published vectors.
    static std::string NtHash(const std::string& password);
    static std::string LmHash(const std::string& password);
    static std::string DesLongResponse(const std::string& hash16, std::string_view challenge8);
    static std::string NtlmV2Hash(const std::string& ntHash, const std::string& user, const std::string& domain);

private:
    std::string OsVersionField() const;
    std::string fClientNonce;
};

}  // namespace talvo::mail
