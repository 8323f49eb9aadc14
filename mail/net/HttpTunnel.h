#pragma once
// The HTTP proxy tunnel of the mail sockets: CONNECT through the proxy named by
// the socket's HTTPTunnel* settings, after a probe of the authentication it
// wants (none, Basic or NTLM).
#include <string>

#include "mail/net/Socket.h"

namespace talvo::mail {

enum TProxyAuthorizeType {
    patNoType = -1,
    patNone = 0,
    patBasic = 1,
    patDigest = 2,
    patNTLM = 3,
    patNegotiate = 4,
    patUnknown = 5
};

// One tunnel opening on a socket; the socket's connect uses it whenever a proxy
// is set and no other connector is installed.
class HttpTunnel {
public:
    explicit HttpTunnel(TTCPBlockSocket& socket) : sock_(socket) {}

    // Opens the tunnel to ip:port; false with the socket's last error set (10091
    // unless a socket error came first).
    bool HTTPTunnelDoConnect(const std::string& ip, const std::string& port);

    TProxyAuthorizeType GetHTTPTunnelAuthorizeType(const std::string& target);
    bool HTTPTunnelDoConnectBasic(const std::string& target);
    bool HTTPTunnelDoConnectNTLM(const std::string& target);

    // Fills fResultCode and fResultString from a status line.
    void DecodeStatus(const std::string& line);
    // The NTLM challenge of a Proxy-Authenticate line; empty for any other line.
    static std::string GetNTLMMessageFromHeaderStr(const std::string& line);
    // "host:port" of the CONNECT line: an IPv6 address in brackets, a service
    // name as its number.
    static std::string ConnectTarget(const std::string& ip, const std::string& port);

    int fResultCode = 0;
    std::string fResultString;
    // The workstation name sent in NTLM; the local host name by default.
    std::string Workstation;

    // Probe exchanges before giving up on a proxy that says nothing usable.
    static constexpr int kProbeBound = 3;
    // One answer's header of the proxy, in lines and bytes; it, and the body of a
    // challenge, must each come within HTTPTunnelTimeout.
    static constexpr size_t kAnswerLines = 200;
    static constexpr size_t kAnswerBytes = 64 * 1024;

private:
    bool ConnectProxy();
    bool Send(const std::string& request);
    // Reads an answer's header lines; line gets each one.
    template <typename OnLine>
    void ReadAnswer(OnLine onLine, size_t* contentLength = nullptr);
    bool StatusLineIs2xx(const std::string& line) const;

    TTCPBlockSocket& sock_;
};

}  // namespace talvo::mail
