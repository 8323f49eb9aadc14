// The HTTP proxy tunnel of the mail sockets: against tinyproxy and squid (Basic
// and NTLM) on the way to dovecot, and the situations only a scripted proxy
// shows (the offered schemes in either order, 407 three times, a 2xx probe).
#include <gtest/gtest.h>

#include <chrono>

#include <mutex>

#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/ImapClient.h"
#include "mail/Ntlm.h"
#include "mail/net/HttpTunnel.h"
#include "MailPeers.h"
#include "PeerScript.h"
#include "ScriptedServer.h"

namespace talvo {
namespace {

using mail::HttpTunnel;
using mail::TTCPBlockSocket;

// A proxy whose answers the test writes; it keeps every request (its lines
// without the final empty one).
class ScriptedProxy {
public:
    using Answer = std::function<std::string(const std::vector<std::string>& request, size_t index)>;

    // The empty first argument differs from the line callback beside it: every line the server
    // receives goes to OnLine, which builds the requests and picks the answers.
    explicit ScriptedProxy(Answer answer)
        : answer_(std::move(answer)), server_("", [this](const std::string& line) { return OnLine(line); }) {}

    std::string Port() const { return server_.Port(); }
    // Returns a copy made under the lock, so a test can look through it while the callback may
    // still be adding requests.
    std::vector<std::vector<std::string>> Requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    // Collects lines into current_ until the empty line that ends a request, then moves them to
    // requests_ and asks answer_ for the reply. The lines before that get an empty reply. The lock
    // is held while answer_ runs, so an answer function must not call Requests(), which would lock
    // the same mutex again.
    std::string OnLine(const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        if (!line.empty()) {
            current_.push_back(line);
            return "";
        }
        requests_.push_back(current_);
        current_.clear();
        // The index counts from 0, so the unauthenticated probe is 0 and the request after it is
        // 1. The answer functions use it to tell the steps of the exchange apart.
        return answer_(requests_.back(), requests_.size() - 1);
    }

    Answer answer_;
    std::mutex lock_;
    std::vector<std::string> current_;
    std::vector<std::vector<std::string>> requests_;
    // Declared last, so it is constructed after the lock, the lists and the answer function that
    // its callback uses, and is destroyed before them.
    test::ScriptedServer server_;
};

// The target's greeting follows directly after the empty line of the proxy's header. A client that
// reads past that line while opening the tunnel must keep those bytes for the next RecvLine.
const std::string kOpen = "HTTP/1.0 200 Connection established\r\n\r\n* OK target\r\n";

// Gives the value of the first line with this name, or an empty string when there is none. The
// match is exact in case and needs one colon and one space after the name, so it checks the
// spelling the client sends as well.
std::string Header(const std::vector<std::string>& request, const std::string& name) {
    for (const auto& l : request)
        if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    return "";
}

// A challenge with the NTLM2 session flag, as proxies send it.
std::string NtlmChallenge() {
    std::string m(56, '\0');
    // The length is given explicitly because the signature ends with a zero byte, which a plain C
    // string would drop; the message would then shrink by one byte and shift what follows.
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    m[8] = 2;
    const uint32_t flags = 0x00088207;
    // Flags go low byte first: 0x00088207 becomes 07 82 08 00 at offsets 20 to 23.
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<char>((flags >> (8 * i)) & 0xFF);
    // None of these eight bytes is zero, so the plain literal replaces exactly eight bytes and the
    // message stays 56 long. The target information fields stay zero, meaning there is none.
    m.replace(24, 8, "\x01\x23\x45\x67\x89\xab\xcd\xef");
    return base64::Encode(m);
}

// Must run before Connect or Login, since these settings decide where the socket connects. It also
// sets both timeouts, so a test that wants shorter ones sets them afterwards.
void UseProxy(TTCPBlockSocket& s, const std::string& port, const std::string& user = "",
              const std::string& pass = "") {
    s.TimeoutMs = 5000;
    s.HTTPTunnelTimeout = 5000;
    s.HTTPTunnelIP = "127.0.0.1";
    s.HTTPTunnelPort = port;
    s.HTTPTunnelUser = user;
    s.HTTPTunnelPass = pass;
}

// When the probe itself is answered with 200, the tunnel is open after one request, and that
// request carries no Proxy-Authorization line.
TEST(ProxyTunnel, ProbeOpenedWithoutAuthentication) {
    ScriptedProxy proxy([](const auto&, size_t) { return kOpen; });
    TTCPBlockSocket s;
    UseProxy(s, proxy.Port());
    ASSERT_TRUE(s.Connect("127.0.0.1", "143")) << s.LastErrorDesc();
    EXPECT_TRUE(s.HTTPTunnel);
    std::string line;
    // The greeting arrived together with the proxy's answer; reading it here shows that opening
    // the tunnel consumed the header and nothing beyond it.
    ASSERT_TRUE(s.RecvLine(line));
    EXPECT_EQ(line, "* OK target");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (std::vector<std::string>{"CONNECT 127.0.0.1:143 HTTP/1.0", "Connection: Keep-Alive",
                                                     "Proxy-Connection: Keep-Alive"}));
}

TEST(ProxyTunnel, TargetsAreWrittenAsTheProxyExpects) {
    struct Case {
        std::string host, port, line;
    };
    // An IPv6 address needs brackets to keep its colons apart from the port, a service name is
    // turned into its number, and a host name goes to the proxy as it is.
    const std::vector<Case> cases = {
        {"::1", "993", "CONNECT [::1]:993 HTTP/1.0"},
        {"mail.example.com", "imaps", "CONNECT mail.example.com:993 HTTP/1.0"},
        {"10.0.0.1", "25", "CONNECT 10.0.0.1:25 HTTP/1.0"},
    };
    for (const auto& c : cases) {
        ScriptedProxy proxy([](const auto&, size_t) { return kOpen; });
        TTCPBlockSocket s;
        UseProxy(s, proxy.Port());
        // The scripted proxy answers by itself and forwards nothing, so these hosts need not exist
        // or be reachable.
        EXPECT_TRUE(s.Connect(c.host, c.port)) << c.host;
        // The remembered host is the caller's text: "::1" stays without the brackets used in the
        // CONNECT line.
        EXPECT_EQ(s.HTTPTunnelRemoteIP, c.host);
        ASSERT_FALSE(proxy.Requests().empty());
        EXPECT_EQ(proxy.Requests()[0][0], c.line);
    }
}

// Among the offered schemes the last one the client supports wins, whichever it is: NTLM then
// Basic gives Basic. The third case adds that names are matched without regard to case and that a
// later Digest line does not displace Basic.
TEST(ProxyTunnel, SchemeOfTheLaterLineIsUsed) {
    struct Case {
        std::string offered;  // Proxy-Authenticate lines of the probe's answer
        std::string expectedScheme;
    };
    const std::vector<Case> cases = {
        {"Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM\r\n", "NTLM"},
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", "Basic"},
        {"Proxy-Authenticate: NTLM\r\nproxy-authenticate: basic realm=\"x\"\r\nProxy-Authenticate: Digest realm=\"x\"\r\n",
         "Basic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        ScriptedProxy proxy([&](const std::vector<std::string>& r, size_t i) -> std::string {
            // Each offered line already ends with its own line break, so the single one added here
            // makes the empty line that ends the header.
            if (i == 0) return "HTTP/1.0 407 Proxy Authentication Required\r\n" + c.offered + "\r\n";
            const std::string auth = Header(r, "Proxy-Authorization");
            // Only request 1 gets the challenge. With NTLM, request 2 carries the authenticate
            // message and falls through to the open tunnel; with Basic, request 1 already does.
            if (auth.rfind("NTLM ", 0) == 0 && i == 1)
                return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + NtlmChallenge() +
                       "\r\nContent-Length: 0\r\n\r\n";
            return kOpen;
        });
        TTCPBlockSocket s;
        UseProxy(s, proxy.Port(), "proxyuser", "pa:ss");
        ASSERT_TRUE(s.Connect("127.0.0.1", "143")) << s.LastErrorDesc();
        const auto requests = proxy.Requests();
        // Basic takes two requests and NTLM three; the scheme can be read from the second in both
        // cases.
        ASSERT_GE(requests.size(), 2u);
        const std::string auth = Header(requests[1], "Proxy-Authorization");
        EXPECT_EQ(auth.substr(0, auth.find(' ')), c.expectedScheme);
        if (c.expectedScheme == "Basic") {
            // The password holds a colon on purpose: user and password are joined as they are, and
            // the first colon is the separator.
            EXPECT_EQ(auth, "Basic " + base64::Encode("proxyuser:pa:ss"));
            // The Basic request carries no keep-alive lines.
            EXPECT_EQ(requests[1].size(), 2u);
        }
    }
}

TEST(ProxyTunnel, UnknownSchemeOrSilentProxyGivesTheTunnelError) {
    struct Case {
        std::string answer;
        size_t probes;
    };
    // The probe count separates the two ways to fail: a scheme offer the client cannot use ends
    // the attempt at once, while an answer that offers nothing is tried again.
    const std::vector<Case> cases = {
        // Only Negotiate: no scheme of ours, no second probe.
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n", 1},
        // Neither a 2xx nor a scheme: the probe is repeated up to its bound.
        {"HTTP/1.0 403 Forbidden\r\n\r\n", HttpTunnel::kProbeBound},
        {"garbage\r\n\r\n", HttpTunnel::kProbeBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedProxy proxy([&](const auto&, size_t) { return c.answer; });
        TTCPBlockSocket s;
        UseProxy(s, proxy.Port(), "u", "p");
        EXPECT_FALSE(s.Connect("127.0.0.1", "143"));
        EXPECT_EQ(s.LastError(), mail::cErrTunnel);
        // After a failure the socket must show neither an open tunnel nor a connection, or a
        // caller could go on talking to the proxy as if it were the mail server.
        EXPECT_FALSE(s.HTTPTunnel);
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(proxy.Requests().size(), c.probes);
    }
    // A raising socket raises the same error.
    ScriptedProxy proxy([&](const auto&, size_t) { return cases[0].answer; });
    TTCPBlockSocket s;
    UseProxy(s, proxy.Port());
    s.RaiseExcept = true;
    // With RaiseExcept set, Connect reports failure by throwing instead of returning false.
    // ADD_FAILURE is reached only if it returns at all.
    try {
        s.Connect("127.0.0.1", "143");
        ADD_FAILURE() << "no exception";
    } catch (const mail::ESocketError& e) {
        EXPECT_EQ(e.Code(), mail::cErrTunnel);
    }
}

// The proxy's answer has a deadline and a size: one that trickles a byte at a
// time, or floods header lines, cannot hold the connect.
TEST(ProxyTunnel, ATricklingOrFloodingAnswerEndsTheConnectInTime) {
    struct Case {
        const char* name;
        std::string babble;
        int pauseMs;
        int error;
    };
    // The pause of 900 ms is below the 2000 ms timeouts, so a limit that restarted with each byte
    // would never expire; only a deadline over the whole answer ends this case. The flood never
    // pauses and has to hit the size limit first, which is why it expects the tunnel error and not
    // a timeout.
    const std::vector<Case> cases = {
        {"a byte every 0.9 s", "H", 900, mail::cErrTimeout},
        {"header lines without end", "X-Filler: " + std::string(100, 'f') + "\r\n", 0, mail::cErrTunnel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty line ends the client's request, so the babble starts only once the whole
        // CONNECT has arrived.
        test::ScriptedServer proxy("", [&](const std::string& line) {
            return line.empty() ? "<babble>" + c.babble : std::string();
        });
        proxy.babblePauseMs = c.pauseMs;
        proxy.babbleForMs = 60000;
        TTCPBlockSocket s;
        UseProxy(s, proxy.Port());
        // Replaces the 5000 ms set by UseProxy, so that the limit of 6 seconds below leaves room
        // for a slow machine.
        s.TimeoutMs = 2000;
        s.HTTPTunnelTimeout = 2000;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.Connect("127.0.0.1", "143"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
        EXPECT_EQ(s.LastError(), c.error) << s.LastErrorDesc();
        EXPECT_FALSE(s.Connected());
    }
}

TEST(ProxyTunnel, NtlmWithTheChallengeBodyOnTheSameConnection) {
    // The client has to skip exactly these 300 bytes by Content-Length. Any left over would be
    // read as the start of the next status line.
    const std::string body(300, 'x');
    ScriptedProxy proxy([&](const std::vector<std::string>& r, size_t i) -> std::string {
        if (i == 0) return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
        // Length tells the two messages apart. A 40-byte negotiate message is 56 base64
        // characters, 61 with "NTLM " in front; an authenticate message longer than 72 bytes gives
        // at least 100, so 105 with the prefix.
        if (Header(r, "Proxy-Authorization").size() < 100)
            return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + NtlmChallenge() +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return kOpen;
    });
    TTCPBlockSocket s;
    UseProxy(s, proxy.Port(), "CORP\\proxyuser", "secret");
    ASSERT_TRUE(s.Connect("127.0.0.1", "143")) << s.LastErrorDesc();
    std::string line;
    ASSERT_TRUE(s.RecvLine(line));
    EXPECT_EQ(line, "* OK target");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // NTLM authenticates a connection and not a single request, so the negotiate request has to
    // ask the proxy to keep it open for the authenticate message.
    EXPECT_EQ(requests[1][1], "Connection: Keep-Alive");
    EXPECT_EQ(requests[1][2], "Proxy-Connection: Keep-Alive");
    // Skips the five characters of "NTLM " to reach the base64 text.
    const std::string negotiate = base64::DecodeLenient(Header(requests[1], "Proxy-Authorization").substr(5));
    EXPECT_EQ(negotiate.size(), 40u);  // version 3 first
    const std::string authenticate = base64::DecodeLenient(Header(requests[2], "Proxy-Authorization").substr(5));
    // The fixed part of the authenticate message takes 72 bytes and the payload starts right after
    // it, so the reads below need more than that.
    ASSERT_GT(authenticate.size(), 72u);
    EXPECT_EQ(authenticate[8], 3);
    // Domain and user from "CORP\proxyuser", in UTF-16 as the challenge asked.
    EXPECT_EQ(authenticate.substr(72, 8), std::string("C\0O\0R\0P\0", 8));
    // The domain's four UTF-16 characters fill bytes 72 to 79, so the user name starts at 80 and
    // its nine characters take 18 bytes.
    EXPECT_EQ(authenticate.substr(80, 18), std::string("p\0r\0o\0x\0y\0u\0s\0e\0r\0", 18));
}

// Each refusal of an authenticate message makes the client start again with the next lower
// negotiate version, until version 1 has been refused as well.
TEST(ProxyTunnel, NtlmRefusedThreeTimes) {
    ScriptedProxy proxy([](const std::vector<std::string>& r, size_t i) -> std::string {
        if (i == 0) return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
        if (Header(r, "Proxy-Authorization").size() < 100)
            return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + NtlmChallenge() +
                   "\r\nContent-Length: 0\r\n\r\n";
        // The refusal names no scheme and carries no challenge, so the client has to move on by
        // the status alone.
        return "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    });
    TTCPBlockSocket s;
    UseProxy(s, proxy.Port(), "u", "p");
    EXPECT_FALSE(s.Connect("127.0.0.1", "143"));
    EXPECT_EQ(s.LastError(), mail::cErrTunnel);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 7u);  // the probe, then three pairs
    // Negotiate messages of version 3, then 2, then 1.
    const std::vector<size_t> sizes{40, 32, 16};
    // Negotiate messages are requests 1, 3 and 5, each followed by its authenticate message. The
    // sizes shrink because version 2 lacks the 8-byte version field and version 1 also lacks the
    // two 8-byte buffers for domain and workstation.
    for (size_t a = 0; a < 3; ++a) {
        const std::string m = base64::DecodeLenient(Header(requests[1 + 2 * a], "Proxy-Authorization").substr(5));
        EXPECT_EQ(m.size(), sizes[a]) << a;
    }
}

// A challenge that cannot be parsed yields no authenticate message, and the attempt stops there.
// Unlike a refused login, it does not lead to another round with a lower version: the two requests
// are the probe and one negotiate message.
TEST(ProxyTunnel, MalformedChallengeEndsTheAttempt) {
    ScriptedProxy proxy([](const std::vector<std::string>&, size_t i) -> std::string {
        if (i == 0) return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM bm90IGEgY2hhbGxlbmdl\r\n\r\n";
    });
    TTCPBlockSocket s;
    UseProxy(s, proxy.Port(), "u", "p");
    EXPECT_FALSE(s.Connect("127.0.0.1", "143"));
    EXPECT_EQ(s.LastError(), mail::cErrTunnel);
    EXPECT_EQ(proxy.Requests().size(), 2u);  // nothing sent after the bad challenge
}

TEST(ProxyTunnel, NtlmAnswerWithoutChallenge) {
    // A 2xx to the negotiate message opens the tunnel; another status ends it.
    for (const std::string& second : {std::string(kOpen), std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")}) {
        ScriptedProxy proxy([&](const std::vector<std::string>&, size_t i) -> std::string {
            if (i == 0) return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
            return second;
        });
        TTCPBlockSocket s;
        UseProxy(s, proxy.Port(), "u", "p");
        const bool open = s.Connect("127.0.0.1", "143");
        EXPECT_EQ(open, second == kOpen);
        if (!open) {
            EXPECT_EQ(s.LastError(), mail::cErrTunnel);
        }
        // Both outcomes stop after the negotiate message; the 502 does not lead to a retry with
        // version 2.
        EXPECT_EQ(proxy.Requests().size(), 2u);
    }
}

// The tunnel error stands for a proxy that answered badly. If the proxy cannot be reached at all,
// the caller should still see the reason from the connection itself.
TEST(ProxyTunnel, UnreachableProxyKeepsTheSocketError) {
    TTCPBlockSocket s;
    UseProxy(s, "1");  // nothing listens on port 1
    EXPECT_FALSE(s.Connect("127.0.0.1", "143"));
    EXPECT_NE(s.LastError(), 0);
    EXPECT_NE(s.LastError(), mail::cErrTunnel);
}

// Calls the parsers directly; the socket is there because HttpTunnel needs one and is never
// connected.
TEST(ProxyTunnel, StatusAndHeaderParsing) {
    TTCPBlockSocket sock;
    HttpTunnel t(sock);
    struct Status {
        std::string line;
        int code;
        std::string text;
    };
    // One object decodes all lines in turn, so the cases also show that old results are cleared:
    // the code falls from 503 to 0 at "abc", and the text "def" is gone after "nonsense". A code
    // that is not a number gives 0 but keeps the text after it.
    for (const auto& c : std::vector<Status>{{"HTTP/1.1 407 Proxy Authentication Required", 407,
                                              "Proxy Authentication Required"},
                                             {"HTTP/1.0 200", 200, ""},
                                             {"HTTP/1.0   503   Busy  ", 503, "Busy"},
                                             {"HTTP/1.0 abc def", 0, "def"},
                                             {"nonsense", 0, ""}}) {
        t.DecodeStatus(c.line);
        EXPECT_EQ(t.fResultCode, c.code) << c.line;
        EXPECT_EQ(t.fResultString, c.text) << c.line;
    }
    struct HeaderCase {
        std::string line, challenge;
    };
    // Header name and scheme match in any case, and spaces around the challenge are dropped. An
    // empty result can mean another header, another scheme or a bare NTLM offer, so a caller
    // cannot tell these apart by it.
    for (const auto& c : std::vector<HeaderCase>{{"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA", "TlRMTVNTUAACAAAA"},
                                                 {"PROXY-AUTHENTICATE:   ntlm   abc  ", "abc"},
                                                 {"Proxy-Authenticate: NTLM", ""},
                                                 {"Proxy-Authenticate: Basic realm=\"x\"", ""},
                                                 {"WWW-Authenticate: NTLM abc", ""},
                                                 {"Content-Length: 5", ""}}) {
        EXPECT_EQ(HttpTunnel::GetNTLMMessageFromHeaderStr(c.line), c.challenge) << c.line;
    }
}

// A TLS peer that has gone: writes fail, and the process is not ended by SIGPIPE.
TEST(MailSocketTls, WritesAfterThePeerClosedFailQuietly) {
    auto& mail = test::MailPeers::Shared();
    TTCPBlockSocket s;
    s.TimeoutMs = 5000;
    s.TrustedCAFile = mail.CAFile();
    ASSERT_TRUE(s.Connect("127.0.0.1", mail.Port("imaps")));
    // The imaps port speaks TLS from the first byte, so the handshake has to come before the
    // greeting can be read.
    ASSERT_TRUE(s.SSLDoConnect());
    std::string line;
    ASSERT_TRUE(s.RecvLine(line));
    ASSERT_TRUE(s.SendString("a LOGOUT\r\n"));
    // Skips untagged lines such as the goodbye until the tagged reply, and also stops if the
    // server closes first.
    while (s.RecvLine(line) && line.rfind("a OK", 0) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool failed = false;
    // The first writes after the peer has closed can still succeed, because the system accepts the
    // data before it learns that the connection is gone. Up to 20 tries, 20 ms apart, give the
    // error time to show. An unhandled SIGPIPE would end the test program here.
    for (int i = 0; i < 20 && !failed; ++i) {
        failed = !s.SendString("a NOOP\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(s.RecvLine(line));
}

// ---- Real proxies on the way to dovecot --------------------------------------------

test::PeerScript& Proxies() {
    // Started at first use and shared by the tests below, then stopped when the program exits. If
    // the start throws, the next call tries again.
    static test::PeerScript peers(TALVO_PROXY_PEERS_SCRIPT, true);
    return peers;
}

// The proxy's log once it holds the text (proxies write an entry when the
// tunnel has closed), or as it is after a few seconds.
std::string WaitForLog(const char* logName, const std::string& text) {
    const std::string file = Proxies().Text(logName);
    // 100 rounds of 50 ms make about five seconds, plus the time for reading the file.
    for (int i = 0; i < 100; ++i) {
        const std::string log = test::PeerScript::ReadFile(file);
        if (log.find(text) != std::string::npos) return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Without a match the log is returned as it stands, so the caller's own check fails and can
    // print it.
    return test::PeerScript::ReadFile(file);
}

// Logs in to the mail server through the given proxy and returns whether that worked. The reason
// is filled in on success too, and is taken before Logout can change the last result.
bool ImapLoginThrough(const std::string& proxyPort, const std::string& user, const std::string& pass,
                      std::string* why = nullptr) {
    auto& mail = test::MailPeers::Shared();
    mail::TIMAPSend imap;
    imap.TargetHost = "127.0.0.1";
    imap.TargetPort = mail.Port("imap");
    imap.UserName = mail.User();
    imap.Password = mail.Password();
    imap.AutoTLS = true;
    imap.Sock().TrustedCAFile = mail.CAFile();
    UseProxy(imap.Sock(), proxyPort, user, pass);
    const bool ok = imap.Login();
    if (why) *why = imap.ResultString + " / " + imap.Sock().LastErrorDesc();
    if (ok) {
        // A non-fatal check, since the ASSERT macros can only be used in functions that return
        // void.
        EXPECT_TRUE(imap.Sock().IsTLS());  // STARTTLS through the tunnel
        imap.Logout();
    }
    return ok;
}

TEST(ProxyTunnel, ImapThroughTinyproxy) {
    std::string why;
    EXPECT_TRUE(ImapLoginThrough(Proxies().Port("tinyproxy"), "", "", &why)) << why;
    // The login alone would also succeed over a direct connection; the log entry shows that it
    // went through the proxy.
    EXPECT_NE(WaitForLog("tinyproxy_log", "CONNECT").find("CONNECT"), std::string::npos);
}

TEST(ProxyTunnel, ImapThroughSquidBasic) {
    std::string why;
    EXPECT_TRUE(ImapLoginThrough(Proxies().Port("squid_basic"), Proxies().Text("user"), Proxies().Text("password"),
                                 &why))
        << why;
    // The spaces around the name match it as a whole field of the log line, which shows that squid
    // accepted the account and not just the connection.
    EXPECT_NE(WaitForLog("squid_basic_log", " proxyuser ").find(" proxyuser "), std::string::npos);
    // A wrong password: squid refuses the CONNECT, the login fails with the tunnel error.
    mail::TIMAPSend imap;
    // Set up here and not through ImapLoginThrough, because the error code has to be read from the
    // socket afterwards. No mail account is needed, as the proxy refuses before any IMAP is
    // spoken.
    imap.TargetHost = "127.0.0.1";
    imap.TargetPort = test::MailPeers::Shared().Port("imap");
    UseProxy(imap.Sock(), Proxies().Port("squid_basic"), Proxies().Text("user"), "wrong");
    EXPECT_FALSE(imap.Login());
    EXPECT_EQ(imap.Sock().LastError(), mail::cErrTunnel);
}

TEST(ProxyTunnel, ImapThroughSquidNtlm) {
    std::string why;
    EXPECT_TRUE(ImapLoginThrough(Proxies().Port("squid_ntlm"), "CORP\\proxyuser", "secret", &why)) << why;
    // In the source, four backslashes stand for two in the log, while the user name passed above
    // holds just one.
    const std::string log = WaitForLog("squid_ntlm_log", "CORP\\\\proxyuser");
    // squid writes the account as "CORP\\proxyuser": the user and domain of our message.
    EXPECT_NE(log.find("TCP_TUNNEL/200"), std::string::npos) << log;
    EXPECT_NE(log.find("CORP\\\\proxyuser"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvo
