/*
 * Opens a tunnel through an HTTP proxy by sending CONNECT over the given socket and reading the
 * header lines of the answer. HTTPTunnelDoConnect leads the way: it first asks without
 * credentials, and the answer either opens the tunnel at once or names the scheme for a new,
 * authenticated connection. The dialogues share one reader, which hands each header line to a
 * function of the caller. The socket's last error is shared state too: an error already set is
 * kept, and a general one is filled in only where there is none.
 */
#include "mail/net/HttpTunnel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/Ntlm.h"

namespace talvo::mail {

namespace {

std::string LocalHostName() {
    // The zeroed buffer and the byte withheld from gethostname make sure the name ends in a null
    // even if it was cut.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::SameText(std::string_view(s).substr(0, prefix.size()), prefix);
}

// The text after the first blank, trimmed; empty when there is no blank.
std::string AfterFirstBlank(const std::string& s) {
    const auto blank = s.find(' ');
    return blank == std::string::npos ? std::string() : text::Trim(s.substr(blank + 1));
}

constexpr const char* kKeepAlive = "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n";

}  // namespace

// A port that is no number is looked up as a TCP service, so "https" normally gives 443; an
// unknown name goes through as given. The lookup answers in network byte order, hence ntohs. An
// address with colons gets brackets, or its end could not be told from the port. Looking for the
// colon first also keeps front() off an empty string.
std::string HttpTunnel::ConnectTarget(const std::string& ip, const std::string& portArg) {
    std::string port = portArg;
    if (!text::TryStrToInt(port)) {
        if (const servent* s = ::getservbyname(port.c_str(), "tcp")) port = std::to_string(ntohs(s->s_port));
    }
    const bool ipv6 = ip.find(':') != std::string::npos && ip.front() != '[';
    return (ipv6 ? "[" + ip + "]" : ip) + ":" + port;
}

// "HTTP/1.1 407 Login needed" gives 407 and "Login needed". A code that is no number becomes 0,
// which callers treat as a refusal.
void HttpTunnel::DecodeStatus(const std::string& line) {
    const std::string rest = AfterFirstBlank(line);
    const auto blank = rest.find(' ');
    fResultCode = text::StrToIntDef(rest.substr(0, blank), 0);
    fResultString = blank == std::string::npos ? std::string() : text::Trim(rest.substr(blank + 1));
}

// For "Proxy-Authenticate: NTLM abc" the result is "abc"; empty means that this line holds no
// challenge.
std::string HttpTunnel::GetNTLMMessageFromHeaderStr(const std::string& line) {
    if (!StartsWithNoCase(line, "PROXY-AUTHENTICATE")) return "";
    const std::string s = AfterFirstBlank(line);
    const auto blank = s.find(' ');
    // Only the NTLM scheme carries a challenge; a Basic realm or a bare offer
    // of NTLM is not one.
    if (blank == std::string::npos || !text::SameText(s.substr(0, blank), "NTLM")) return "";
    return text::Trim(s.substr(blank + 1));
}

// Counts on a version written like "HTTP/1.1": position 9 is then the first digit of the code, and
// a length over 11 means that all three digits are there.
bool HttpTunnel::StatusLineIs2xx(const std::string& line) const {
    return line.rfind("HTTP/", 0) == 0 && line.size() > 11 && line[9] == '2';
}

bool HttpTunnel::ConnectProxy() { return sock_.ConnectRaw(sock_.HTTPTunnelIP, sock_.HTTPTunnelPort); }

bool HttpTunnel::Send(const std::string& request) { return sock_.SendString(request); }

// Stops at the blank line and leaves any body unread on the connection; contentLength tells how
// long it is. A failed read ends it in the same way, so callers must judge by what their function
// saw and by the socket's last error.
template <typename OnLine>
void HttpTunnel::ReadAnswer(OnLine onLine, size_t* contentLength) {
    if (contentLength) *contentLength = 0;
    // The whole answer has the tunnel's time-out and a size far above any proxy's
    // header: a proxy that trickles or babbles cannot hold the connect.
    TTCPBlockSocket::Deadline deadline(sock_, sock_.HTTPTunnelTimeout);
    ReplyBudget budget(kAnswerLines, kAnswerBytes);
    for (;;) {
        std::string line;
        if (!sock_.RecvLine(line, sock_.HTTPTunnelTimeout) || line.empty()) return;
        if (!budget.Take(line.size())) {
            sock_.CloseSocket();
            sock_.SetError(cErrTunnel, "The proxy's answer is too long");
            return;
        }
        // The 15 is the length of "Content-Length:". A negative or unreadable number becomes 0
        // before the cast, which would otherwise turn -1 into a huge size.
        if (contentLength && StartsWithNoCase(line, "Content-Length:"))
            *contentLength = static_cast<size_t>(std::max(0, text::StrToIntDef(text::Trim(line.substr(15)), 0)));
        onLine(line);
    }
}

// On a 2xx answer the tunnel already stands and the socket is left open, which patNone tells the
// caller. Otherwise the connection is closed, and the question is repeated only while no scheme
// was named, up to kProbeBound times.
TProxyAuthorizeType HttpTunnel::GetHTTPTunnelAuthorizeType(const std::string& target) {
    TProxyAuthorizeType result = patNoType;
    bool open = false;
    for (int attempt = 0; attempt < kProbeBound && result == patNoType && !open; ++attempt) {
        if (!ConnectProxy()) break;
        if (Send("CONNECT " + target + " HTTP/1.0\r\n" + kKeepAlive + "\r\n")) {
            ReadAnswer([&](const std::string& line) {
                if (StartsWithNoCase(line, "Proxy-Authenticate")) {
                    const std::string upper = text::AsciiUpper(line);
                    // A line that names both schemes gives Basic. With one scheme a line the later
                    // of Basic and NTLM counts, and an unknown scheme is noted only while nothing
                    // else is.
                    if (upper.find("BASIC") != std::string::npos) result = patBasic;
                    else if (upper.find("NTLM") != std::string::npos) result = patNTLM;
                    else if (result == patNoType) result = patUnknown;
                } else if (StatusLineIs2xx(line)) {
                    open = true;
                    result = patNone;
                }
            });
        }
        if (!open) sock_.CloseSocket();
        // A proxy that let the answer run out of time is not asked again.
        if (sock_.LastError() == cErrTimeout || sock_.LastError() == cErrCancelled) break;
    }
    return result;
}

// Makes one attempt on a fresh connection; without a user name the request carries no
// authorization. After a refusal the socket is left for HTTPTunnelDoConnect to close.
bool HttpTunnel::HTTPTunnelDoConnectBasic(const std::string& target) {
    if (!ConnectProxy()) return false;
    std::string request = "CONNECT " + target + " HTTP/1.0\r\n";
    if (!sock_.HTTPTunnelUser.empty())
        request += "Proxy-Authorization: Basic " +
                   base64::Encode(codepage::ToAnsi(sock_.HTTPTunnelUser + ":" + sock_.HTTPTunnelPass)) + "\r\n";
    request += "\r\n";
    bool open = false;
    if (Send(request))
        ReadAnswer([&](const std::string& line) {
            if (StatusLineIs2xx(line)) open = true;
        });
    return open;
}

// NTLM authenticates a connection, so the first message, the challenge and the reply to it must
// share one socket. A 407 to that reply starts another round on a new connection, at most three in
// all, with 3, 2 and 1 passed to GetMessage1.
bool HttpTunnel::HTTPTunnelDoConnectNTLM(const std::string& target) {
    TNTLM ntlm;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!ConnectProxy()) return false;
        std::string challenge;
        // Holds when no status line arrives, so that a lost answer counts as refused and not by
        // the code of an earlier round.
        fResultCode = 500;
        fResultString.clear();
        size_t bodyLength = 0;
        if (Send("CONNECT " + target + " HTTP/1.0\r\n" + kKeepAlive + "Proxy-Authorization: NTLM " +
                 ntlm.GetMessage1(3 - attempt, "", "") + "\r\n\r\n"))
            ReadAnswer(
                [&](const std::string& line) {
                    if (line.rfind("HTTP/", 0) == 0) DecodeStatus(line);
                    if (challenge.empty()) challenge = GetNTLMMessageFromHeaderStr(line);
                },
                &bodyLength);
        // Without a challenge the dialogue ends here: a code from 200 to 299 means the tunnel is
        // open already, any other is a refusal. A time-out or other socket error keeps its own
        // message.
        if (challenge.empty()) {
            const bool open = fResultCode / 100 == 2;
            if (!open && sock_.LastError() == 0) sock_.SetError(cErrTunnel, "The proxy refused the tunnel: " +
                                                                     std::to_string(fResultCode) + " " + fResultString);
            return open;
        }
        // The challenge's body must be gone before the next request on the same
        // connection, or its bytes are read as the next answer.
        std::string body;
        if (bodyLength > 0 && bodyLength < (1u << 20)) {
            TTCPBlockSocket::Deadline deadline(sock_, sock_.HTTPTunnelTimeout);
            if (!sock_.RecvBuffer(bodyLength, body, sock_.HTTPTunnelTimeout)) return false;
        }
        ntlm.SetUserNameTarget(sock_.HTTPTunnelUser);
        ntlm.NTLMPassword = sock_.HTTPTunnelPass;
        ntlm.NTLMWorkstation = Workstation.empty() ? LocalHostName() : Workstation;
        const std::string authenticate = ntlm.GetMessage3(challenge);
        if (authenticate.empty()) {
            sock_.SetError(cErrTunnel, "The proxy sent a malformed NTLM challenge");
            return false;
        }
        // Set anew because the first answer was usually a 407: if the second answer got lost, that
        // old code would start another round.
        fResultCode = 500;
        fResultString.clear();
        if (Send("CONNECT " + target + " HTTP/1.0\r\n" + kKeepAlive + "Proxy-Authorization: NTLM " + authenticate +
                 "\r\n\r\n"))
            ReadAnswer([&](const std::string& line) {
                if (line.rfind("HTTP/", 0) == 0) DecodeStatus(line);
            });
        const bool open = fResultCode / 100 == 2;
        // Only a 407 leads to another round; any other code is final, the preset 500 included.
        if (fResultCode != 407) {
            if (!open && sock_.LastError() == 0)
                sock_.SetError(cErrTunnel,
                               "The proxy refused the tunnel: " + std::to_string(fResultCode) + " " + fResultString);
            return open;
        }
        sock_.CloseSocket();
    }
    return false;
}

bool HttpTunnel::HTTPTunnelDoConnect(const std::string& ip, const std::string& port) {
    const std::string target = ConnectTarget(ip, port);
    sock_.HTTPTunnel = false;
    bool open = false;
    // An unknown scheme or a proxy that named none falls to the default and fails without a
    // further connection.
    switch (GetHTTPTunnelAuthorizeType(target)) {
        case patBasic: open = HTTPTunnelDoConnectBasic(target); break;
        case patNTLM: open = HTTPTunnelDoConnectNTLM(target); break;
        case patNone: open = true; break;
        default: break;
    }
    if (!open) {
        // Covers the ways out that set no error, such as a third 407 in the NTLM dialogue.
        if (sock_.LastError() == 0) sock_.SetError(cErrTunnel, "The HTTP proxy tunnel could not be opened");
        sock_.CloseSocket();
    }
    sock_.HTTPTunnelRemoteIP = ip;
    sock_.HTTPTunnelRemotePort = port;
    return open;
}

}  // namespace talvo::mail
