// Gateway calls through a real HTTP proxy (tinyproxy with Basic authentication)
// on loopback, in front of the fake gateway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "FakeGateway.h"
#include "GatewayTestSupport.h"
#include "core/Text.h"
#include "gateway/GatewayAccess.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Puts a real tinyproxy process between the client and a fake gateway running inside the test. The
// fixture starts the proxy on a free port when it is constructed and the fake in SetUp. Each test
// then builds a client with proxy settings and checks which way its calls went, by the Via value
// the fake received or, for HTTPS, by the proxy's log.
std::string FindTinyproxy() {
    // getenv returns null when PATH is unset, and a std::string must not be built from null.
    std::vector<std::string> dirs = text::Split(std::getenv("PATH") ? std::getenv("PATH") : "", ":");
    // The sbin directory is often not in an ordinary user's PATH.
    dirs.insert(dirs.end(), {"/usr/bin", "/usr/sbin"});
    for (const auto& d : dirs) {
        const std::string p = d + "/tinyproxy";
        // An empty entry would turn into "/tinyproxy" in the root directory. The first hit wins,
        // so PATH comes before the two fixed directories.
        if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The constructor returns only once the port answers and throws otherwise, so a test never runs
// against a proxy that is not up.
class TTinyproxy {
public:
    TTinyproxy(const std::string& user, const std::string& password) {
        const std::string program = FindTinyproxy();
        if (program.empty()) throw std::runtime_error("tinyproxy is not installed (scripts/setup installs it)");
        // A port taken between FreePort and tinyproxy's bind makes it exit; try again.
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            // A new port for every attempt, which is why the configuration is written again inside
            // the loop.
            port_ = FreePort();
            // The operator / binds tighter than +, so each path is joined before it is appended.
            // The log level matters, because the HTTPS test looks for CONNECT in this log.
            WriteAll(dir_ / "tinyproxy.conf",
                     "Port " + std::to_string(port_) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 30\n"
                         "MaxClients 20\n"
                         "Allow 127.0.0.1\n"
                         "BasicAuth " + user + " " + password + "\n"
                         "LogLevel Connect\n"
                         "LogFile \"" + dir_ / "tinyproxy.log" + "\"\n"
                         "PidFile \"" + dir_ / "tinyproxy.pid" + "\"\n");
            // With -d tinyproxy stays in the foreground, so the child process is the proxy itself
            // and not a launcher that exits at once.
            auto p = std::make_unique<TChildProcess>(
                std::vector<std::string>{program, "-d", "-c", dir_ / "tinyproxy.conf"}, false);
            // Setting process_ also ends the loop; a child whose port did not answer is destroyed
            // at the end of its round.
            if (WaitForPort(port_, 5000, p.get())) process_ = std::move(p);
        }
        if (!process_) throw std::runtime_error("tinyproxy did not start: " + Log());
    }

    int Port() const { return port_; }
    std::string Log() const { return ReadAll(dir_ / "tinyproxy.log"); }

private:
    TempDir dir_;
    int port_ = 0;
    // Declared last so that it is destroyed first: the process goes before the directory with its
    // files.
    std::unique_ptr<TChildProcess> process_;
};

class GatewayProxy : public ::testing::Test {
protected:
    void SetUp() override {
        fake.SetAccount("acme", "s3cret");
        fake.Start();
    }
    TRegistrationScope registration{TestRegistration("")};
    TTinyproxy proxy{"proxyuser", "pr0xy-Pass.9"};
    TFakeGateway fake;
};

TEST_F(GatewayProxy, CallsPassThroughTheAuthenticatingProxy) {
    auto client = GetTalvoRelaygateSoap(false, fake.Url(), nullptr, "127.0.0.1", proxy.Port(), "proxyuser",
                                        "pr0xy-Pass.9");
    EXPECT_TRUE(client->WebservicesEnabled());
    ASSERT_EQ(fake.CallCount(), 1u);
    // tinyproxy adds its name to the Via header of requests it forwards.
    EXPECT_NE(fake.Calls()[0].via.find("tinyproxy"), std::string::npos) << fake.Calls()[0].via;
}

TEST_F(GatewayProxy, AWrongProxyPasswordIsAnError) {
    auto client =
        GetTalvoRelaygateSoap(false, fake.Url(), nullptr, "127.0.0.1", proxy.Port(), "proxyuser", "wrong");
    // The proxy answers 407 or drops the connection: an error either way.
    EXPECT_THROW(client->WebservicesEnabled(), ESOAPHTTPException);
    auto anonymous = GetTalvoRelaygateSoap(false, fake.Url(), nullptr, "127.0.0.1", proxy.Port());
    EXPECT_THROW(anonymous->WebservicesEnabled(), ESOAPHTTPException);
    // No call reached the gateway, so both errors arose on the way to it.
    EXPECT_EQ(fake.CallCount(), 0u);
}

TEST_F(GatewayProxy, HttpsIsTunnelledThroughTheProxy) {
    TempDir dir;
    MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem");
    TFakeGateway::Options o;
    o.certFile = dir / "cert.pem";
    o.keyFile = dir / "key.pem";
    TFakeGateway secure(o);
    secure.Start();
    // Replaces the fixture's registration for this test, because the client needs the new
    // certificate as its CA file.
    TSoapRegistration r = TestRegistration("");
    r.caFile = dir / "cert.pem";
    TRegistrationScope withCa(r);

    auto client = GetTalvoRelaygateSoap(false, secure.Url(), nullptr, "127.0.0.1", proxy.Port(), "proxyuser",
                                        "pr0xy-Pass.9");
    EXPECT_TRUE(client->WebservicesEnabled());
    EXPECT_EQ(secure.CallCount(), 1u);
    // Inside a tunnel the proxy sees only encrypted bytes and cannot add a Via header, so its log
    // has to serve as proof.
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

struct UseProxyCase {
    const char* name;
    int useProxy;
    int proxyPort;  // 0: the proxy's real port
    bool throughProxy;
};

void PrintTo(const UseProxyCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class GatewayProxySetting : public GatewayProxy, public ::testing::WithParamInterface<UseProxyCase> {};

// The server element's use_proxy decides; the chosen client keeps the proxy for
// the sends that follow.
TEST_P(GatewayProxySetting, DecidesWhetherTheServerUsesTheProxy) {
    const UseProxyCase& p = GetParam();
    TRecordingHost host;
    host.settings.serviceLogin = "acme";
    host.settings.servicePassword = "s3cret";
    host.settings.smsGateway = fake.Url();
    host.settings.useProxy = p.useProxy;
    host.settings.proxyAddress = "127.0.0.1";
    // A case value of 0 takes the real port and -1 gives port 0. NoPortMeansNoProxy therefore has
    // the proxy switched on but without a port, and its calls must go direct.
    host.settings.proxyPort = p.proxyPort < 0 ? 0 : proxy.Port();
    host.settings.proxyLogin = "proxyuser";
    host.settings.proxyPassword = "pr0xy-Pass.9";
    GatewayAccess access(host);
    access.SetSMSGateway(access.FindWorkingGateway(false));
    ASSERT_TRUE(access.SMSGateway());
    GatewaySendResult result;
    access.SendSmsToGateway("alice@example.test", {"4179", "Hi", false}, 1, result);
    EXPECT_TRUE(result.isSuccessful);

    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 3u);  // availability, account, send
    for (const auto& c : calls)
        EXPECT_EQ(c.via.find("tinyproxy") != std::string::npos, p.throughProxy) << c.op << " via " << c.via;
}

// The case's name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GatewayProxySetting,
                         ::testing::Values(UseProxyCase{"UseProxy", 1, 0, true},
                                           UseProxyCase{"ProxyOff", 0, 0, false},
                                           UseProxyCase{"NoPortMeansNoProxy", 1, -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
