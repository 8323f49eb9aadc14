// The OAuth2 client, the SMTP functions over implicit TLS and the Gmail provider
// against a fake of Google's endpoints and a private dovecot whose XOAUTH2
// logins are checked against the fake's token-info endpoint, so only tokens the
// fake issued get in.
#include <gtest/gtest.h>

#include <thread>

#include "core/Text.h"
#include "mail/GmailProvider.h"
#include "mail/MailProvider.h"
#include "mail/OAuth2.h"
#include "mail/ProcessProxy.h"
#include "mail/SmtpClient.h"
#include "MailPeers.h"
#include "PeerScript.h"

namespace talvo {
namespace {

using mail::TOAuth;
using nlohmann::json;

// Expected as the whole message when the refresh token is missing, and as the last line after the
// server's own answer when a refresh is refused.
const char* kSignIn = "Please sign in to Google Services via the Settings window.";

// Started at the first call and shared by the tests of this process. Its counters keep growing, so
// tests compare a value from before a step with one from after it.
test::PeerScript& FakeGoogle() {
    static test::PeerScript google(TALVO_FAKE_GOOGLE_SCRIPT, false);
    return google;
}

std::string GoogleBase() { return "http://127.0.0.1:" + FakeGoogle().Port("port"); }

// The argument calls GoogleBase, so the fake Google is up before the mail peers start and, as
// statics end in reverse order, outlives them.
test::MailPeers& Mail() {
    static test::MailPeers peers(std::vector<std::string>{"--oauth-tokeninfo", GoogleBase() + "/tokeninfo?access_token="});
    return peers;
}

// Started when a test first asks for a proxy, so a run without proxy tests doesn't need these
// peers.
test::PeerScript& Proxies() {
    static test::PeerScript peers(TALVO_PROXY_PEERS_SCRIPT, true);
    return peers;
}

// Builds a fresh copy at each call, so a test can change an endpoint or a timeout without touching
// the other tests. The first call also starts the fake Google and the mail peers, whose ports it
// needs.
mail::GoogleServiceSettings Google() {
    mail::GoogleServiceSettings s;
    s.clientId = "1234-talvo.apps.example";
    // The slash, plus and equals sign must be percent-encoded in a form body; the refresh test
    // checks for %2F, %2B and %3D.
    s.clientSecret = "s3cr3t/with+chars=";
    s.redirectUri = "http://127.0.0.1:8085";
    s.tokenEndpoint = GoogleBase() + "/token";
    s.userInfoEndpoint = GoogleBase() + "/userinfo";
    s.peopleEndpoint = GoogleBase();
    s.imapHost = "127.0.0.1";
    s.imapPort = Mail().Port("imaps");
    s.smtpHost = "127.0.0.1";
    s.smtpPort = Mail().Port("submissions");
    // Generous: the peers answer at once unless a test makes them wait, and a
    // loaded machine must not fail the others.
    s.timeoutMs = 60000;
    return s;
}

// Each call fetches a new snapshot. It uses a client of its own, so the tokens held by the client
// under test play no part in it.
json Stats() {
    TOAuth o(Google());
    return json::parse(o.GETCommand(GoogleBase() + "/stats"));
}

int TokenHits() { return Stats()["token_hits"].get<int>(); }

// Changes the behaviour of the shared fake. The values stay in force until another call sets them,
// which is why the fixture puts the usual ones back before each test.
void Control(const json& j) {
    TOAuth o(Google());
    o.POSTCommand(GoogleBase() + "/control", nullptr, nullptr, j.dump(), "application/json");
}

// Sets the process-wide mail defaults once, before the first test. The peers start here and not
// during static initialisation, and the mail transport learns the test CA that signed their
// certificate.
class GmailEnv : public ::testing::Environment {
public:
    void SetUp() override {
        mail::TransportDefaults d;
        d.trustedCAFile = Mail().CAFile();
        d.timeoutMs = 60000;
        mail::SetMailTransportDefaults(d);
        mail::SetSMTPProxy({});
        mail::SetGoogleSettings(Google());
    }
};
// Registered during static initialisation, so it is known before the tests run. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GmailEnv);

// Puts the shared fake and both process-wide proxy settings back to a known state before each
// test, so a test that stopped half way doesn't disturb the next. The aliases further down give
// this one fixture several suite names.
class GmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        Control({{"refresh_token", "refresh-1"},
                 {"expires_in", 3599},
                 {"status", 200},
                 {"silent", 0},
                 {"userinfo_padding", 0},
                 {"groups_token", ""},
                 {"groups_fresh", 0}});
        mail::SetSMTPProxy({});
        mail::TWindowsInternetSettings::SetProxyForCurrentProcess("", "", false);
    }
};

// ---- OAuth2 client ---------------------------------------------------------------

using GmailOAuth = GmailTest;

TEST_F(GmailOAuth, RefreshSendsTheEncodedFormWithoutBearer) {
    TOAuth o(Google());
    o.Refresh_token = "refresh-1";
    const std::string token = o.RefreshToken();
    // A search backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(token.rfind("ya29.fake-", 0), 0u);
    EXPECT_EQ(o.Expires_in, "3599");
    EXPECT_EQ(o.Refresh_token, "refresh-1");
    const json last = Stats()["token_requests"].back();
    // The whole body is compared, so the order of the fields counts as well as their encoding.
    EXPECT_EQ(last["body"].get<std::string>(),
              "client_id=1234-talvo.apps.example&client_secret=s3cr3t%2Fwith%2Bchars%3D&redirect_uri=http%3A%2F%2F127.0."
              "0.1%3A8085&refresh_token=refresh-1&grant_type=refresh_token");
    EXPECT_EQ(last["headers"]["Content-Type"].get<std::string>(), "application/x-www-form-urlencoded");
    EXPECT_FALSE(last["headers"].contains("Authorization"));
    // A second refresh does not present the first access token either.
    o.RefreshToken();
    EXPECT_FALSE(Stats()["token_requests"].back()["headers"].contains("Authorization"));
}

// Follows a sign-in from the code to a call that needs the token: the code is exchanged for an
// access and a refresh token, and the same client then asks for the user info.
TEST_F(GmailOAuth, CodeGrantThenUserInfoWithBearer) {
    TOAuth o(Google());
    o.Response_code = "code-1";
    const std::string token = o.GetAccessToken();
    ASSERT_FALSE(token.empty());
    // The grant stores the refresh token the fixture told the fake to hand out; the test didn't
    // set it on the client.
    EXPECT_EQ(o.Refresh_token, "refresh-1");
    EXPECT_NE(Stats()["token_requests"].back()["body"].get<std::string>().find("&code=code-1&grant_type="
                                                                                "authorization_code"),
              std::string::npos);
    const std::string info = o.GETCommand(Google().userInfoEndpoint);
    EXPECT_EQ(TOAuth::GetJSONParamValue("email", info), "smsbox@example.com");
    // Without the token the endpoint refuses: the token did travel as Bearer.
    TOAuth anonymous(Google());
    EXPECT_THROW(anonymous.GETCommand(Google().userInfoEndpoint), mail::EHTTPProtocolError);
}

TEST_F(GmailOAuth, ConnectThreadOutcomes) {
    // A connected row checks expiresIn, a failed one checks how the error text starts and ends. In
    // both, requests is the number of calls the token endpoint must have seen.
    struct Case {
        std::string name;
        json control;
        std::string refreshToken;
        bool connected;
        int expiresIn;
        std::string messageStart, messageEnd;
        int requests;
    };
    // The fixture's lifetime of 3599 comes back unchanged, while a null lifetime is taken as 3600.
    // The row without a refresh token must fail before any request, so its message has no server
    // answer in front.
    const std::vector<Case> cases = {
        {"success", {}, "refresh-1", true, 3599, "", "", 1},
        {"no lifetime", {{"expires_in", nullptr}}, "refresh-1", true, 3600, "", "", 1},
        {"refused", {}, "revoked", false, 0, "{\"error\": \"invalid_grant\"", std::string("\r\n") + kSignIn, 1},
        {"server error", {{"status", 503}}, "refresh-1", false, 0, "{\"error\": \"server_error\"",
         std::string("\r\n") + kSignIn, 1},
        {"empty refresh token", {}, "", false, 0, kSignIn, kSignIn, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once per test, not per row. Without this call the null lifetime
        // or the status 503 of one row would still hold in the next.
        SetUp();
        // A row with {} holds a null value, which means the fixture's settings are used as they
        // are.
        if (!c.control.is_null()) Control(c.control);
        const int before = TokenHits();
        mail::TGMailConnectThread t("smsbox@example.com", c.refreshToken, "", "", "", "", false, Google());
        t.Run();
        EXPECT_EQ(t.Connected(), c.connected);
        EXPECT_EQ(TokenHits() - before, c.requests);
        if (c.connected) {
            EXPECT_EQ(t.ExpiresIn(), c.expiresIn);
            EXPECT_FALSE(t.AccessToken().empty());
        } else {
            EXPECT_EQ(t.ErrorMessage().rfind(c.messageStart, 0), 0u) << t.ErrorMessage();
            // Trimmed first, so white space around the message doesn't matter to the check of its
            // end.
            EXPECT_TRUE(text::Trim(t.ErrorMessage()).ends_with(c.messageEnd)) << t.ErrorMessage();
        }
    }
}

// Two ways of getting no answer: a port where no listener is expected, and an endpoint that takes
// the request and stays silent. Neither has a server reply to quote, so the first expects the
// general authorization text and not the advice to sign in again.
TEST_F(GmailOAuth, UnreachableOrSilentEndpoint) {
    auto s = Google();
    s.tokenEndpoint = "http://127.0.0.1:1/token";
    mail::TGMailConnectThread refused("smsbox@example.com", "refresh-1", "", "", "", "", false, s);
    refused.Run();
    EXPECT_FALSE(refused.Connected());
    EXPECT_TRUE(refused.ErrorMessage().ends_with("\r\nGMail authorization error.")) << refused.ErrorMessage();

    // A token endpoint that never answers ends with an error, not a hang.
    Control({{"silent", 4}});
    s = Google();
    // Half a second in place of the usual minute, so the silent endpoint is given up on quickly.
    s.timeoutMs = 500;
    TOAuth o(s);
    o.Refresh_token = "refresh-1";
    EXPECT_THROW(o.RefreshToken(), mail::EHTTPConnectError);
    Control({{"silent", 0}});
}

// Both requests succeed whether or not a proxy is used, so the proxy's log is what tells them
// apart. The same client is used twice to show that UseProxy alone decides, even with host, port
// and login still filled in.
TEST_F(GmailOAuth, ProxyOnThenOff) {
    auto count = [](const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    const std::string logFile = Proxies().Text("squid_basic_log");
    // The log line holds the full address and the proxy user, so a match shows that the request
    // took this route and that the login was accepted.
    const std::string needle = "POST " + Google().tokenEndpoint + " proxyuser";
    const size_t before = count(test::PeerScript::ReadFile(logFile), needle);
    TOAuth o(Google());
    o.Refresh_token = "refresh-1";
    o.UseProxy = true;
    o.ProxyHost = "127.0.0.1";
    o.ProxyPort = Proxies().Port("squid_basic");
    o.ProxyLogin = Proxies().Text("user");
    o.ProxyPassword = Proxies().Text("password");
    ASSERT_FALSE(o.RefreshToken().empty());
    size_t after = before;
    // The proxy writes its log in its own time, so the file is read up to 100 times at 50 ms
    // intervals, about 5 seconds in all, until the count moves.
    for (int i = 0; i < 100 && after == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = count(test::PeerScript::ReadFile(logFile), needle);
    }
    EXPECT_EQ(after, before + 1);
    o.UseProxy = false;
    ASSERT_FALSE(o.RefreshToken().empty());
    // A line that must not appear can't be waited for, so a late one gets a fixed time to show up
    // before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(test::PeerScript::ReadFile(logFile), needle), after);
}

// Three clients differ in one setting each: the right CA and host, no CA, and the right CA with
// another host. The failures must come as connection errors, before a token is handed out.
TEST_F(GmailOAuth, HttpsEndpointsAreVerified) {
    const std::string dir = Mail().Text("dir");
    // A second fake Google that speaks TLS with the mail server's certificate. It is local to this
    // test and ends with it.
    test::PeerScript tls(TALVO_FAKE_GOOGLE_SCRIPT, false, {"--cert", dir + "/server.crt", "--key", dir + "/server.key"});
    auto s = Google();
    s.tokenEndpoint = "https://127.0.0.1:" + tls.Port("port") + "/token";
    s.caFile = Mail().CAFile();
    TOAuth trusted(s);
    trusted.Refresh_token = "refresh-1";
    EXPECT_FALSE(trusted.RefreshToken().empty());
    // Without the test CA the certificate is not trusted: the request fails.
    s.caFile.clear();
    // GmailEnv gave the test CA to the mail transport, and this expects that the setting doesn't
    // carry over to the OAuth2 client.
    TOAuth untrusted(s);
    untrusted.Refresh_token = "refresh-1";
    EXPECT_THROW(untrusted.RefreshToken(), mail::EHTTPConnectError);
    // The certificate names 127.0.0.1 and localhost, not another host.
    s.caFile = Mail().CAFile();
    s.tokenEndpoint = "https://127.0.0.2:" + tls.Port("port") + "/token";
    TOAuth misnamed(s);
    misnamed.Refresh_token = "refresh-1";
    EXPECT_THROW(misnamed.RefreshToken(), mail::EHTTPConnectError);
}

// ---- SMTP over implicit TLS ------------------------------------------------------------

using GmailSmtpRaw = GmailTest;

std::string Submissions() { return "127.0.0.1:" + Mail().Port("submissions"); }

// The check covers the login as well as the connection: a wrong password on the right port gives
// false, and so does a server that doesn't start with TLS. Neither case may throw.
TEST_F(GmailSmtpRaw, CheckConnection) {
    EXPECT_TRUE(mail::CheckSMTPConnection(Submissions(), Mail().User(), Mail().Password(), ""));
    EXPECT_FALSE(mail::CheckSMTPConnection(Submissions(), Mail().User(), "wrong", ""));
    // Implicit TLS against the plain port fails.
    EXPECT_FALSE(mail::CheckSMTPConnection("127.0.0.1:" + Mail().Port("submission"), Mail().User(),
                                           Mail().Password(), ""));
}

// Shows how the recipient list is split. An empty first entry stops the whole mail, an empty entry
// further on is skipped, and the comma inside "Doe, Jane" doesn't split the name because it is
// quoted.
TEST_F(GmailSmtpRaw, RecipientsTable) {
    struct Case {
        std::string to;
        bool sent;
        std::vector<std::string> rcpts;
    };
    const std::vector<Case> cases = {
        {", a@example.com", false, {}},
        {"a@example.com, , c@example.com", true, {"a@example.com", "c@example.com"}},
        {"\"Doe, Jane\" <jane@example.com>, k@example.com", true, {"jane@example.com", "k@example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const size_t before = Mail().SinkMessages().size();
        // SMTP doubles a dot at the start of a line and the receiver takes one away again. The
        // sink must show a line break, one dot and then the text, so a dot lost or left doubled
        // fails the check below.
        const std::string data = "From: box <" + Mail().User() + ">\r\nSubject: raw\r\n\r\n.line with a dot\r\n";
        EXPECT_EQ(mail::SendToRaw("SMS Server <" + Mail().User() + ">", c.to, Submissions(), data, Mail().User(),
                                  Mail().Password(), ""),
                  c.sent);
        if (!c.sent) {
            // Gives a mail sent by mistake time to reach the sink before the count is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(Mail().SinkMessages().size(), before);
            continue;
        }
        const auto sink = Mail().WaitSink(before + 1);
        ASSERT_EQ(sink.size(), before + 1);
        // The envelope carries bare addresses: the display names given for the sender and for Jane
        // must be gone.
        EXPECT_EQ(sink.back().rcptTos, c.rcpts);
        EXPECT_EQ(sink.back().mailFrom, Mail().User());
        EXPECT_NE(sink.back().data.find("\n.line with a dot"), std::string::npos);
    }
}

// The forged token starts like a real one, but the fake didn't issue it, so its form alone doesn't
// get it in.
TEST_F(GmailSmtpRaw, XOAuth2WithIssuedAndForeignTokens) {
    TOAuth o(Google());
    o.Refresh_token = "refresh-1";
    const std::string token = o.RefreshToken();
    EXPECT_TRUE(mail::CheckSMTPConnection(Submissions(), Mail().User(), "", token));
    EXPECT_FALSE(mail::CheckSMTPConnection(Submissions(), Mail().User(), "", "ya29.forged"));
}

// The check would also succeed over a direct connection. The CONNECT line in the proxy's log is
// what proves the route.
TEST_F(GmailSmtpRaw, ThroughTheProcessSmtpProxy) {
    mail::SetSMTPProxy({"127.0.0.1", Proxies().Port("tinyproxy"), "", ""});
    EXPECT_TRUE(mail::CheckSMTPConnection(Submissions(), Mail().User(), Mail().Password(), ""));
    mail::SetSMTPProxy({});
    const std::string log = test::PeerScript::ReadFile(Proxies().Text("tinyproxy_log"));
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + Mail().Port("submissions")), std::string::npos) << log;
}

// ---- Gmail provider ------------------------------------------------------------------

using GmailProvider = GmailTest;

// The provider gets its own copy of the settings, so a test can point one port elsewhere for this
// provider alone.
std::unique_ptr<TGmailApiProvider> NewProvider() {
    auto p = std::make_unique<TGmailApiProvider>();
    p->Settings = Google();
    return p;
}

// Connects without the proxy host and port that EverythingThroughTheProfileProxy passes as the
// fifth and sixth arguments.
void ConnectPlain(TGmailApiProvider& p, const std::string& refreshToken = "refresh-1") {
    p.Connect(Mail().User(), refreshToken, "", "", "", "", "", "", true);
}

TEST_F(GmailProvider, FactoryMakesIt) {
    auto p = MakeMailProvider(GMailProvider);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetProviderName(), "GMail");
    EXPECT_EQ(p->GetProviderType(), GMailProvider);
    EXPECT_FALSE(p->GetIsProviderConnected());
}

// Two counters guard the claim: the hits on the token endpoint and the connection attempts of the
// mail sockets. Both are read before the first provider is made and must be unchanged after the
// last.
TEST_F(GmailProvider, MissingSettingsRaiseBeforeAnyNetworkAccess) {
    const int hits = TokenHits();
    const auto attempts = mail::TTCPBlockSocket::ConnectAttempts();
    struct Case {
        std::string login, refreshToken, message;
    };
    for (const auto& c : std::vector<Case>{{Mail().User(), "", kSignIn},
                                           {"", "refresh-1", "No GMail login. Please check settings."}}) {
        auto p = NewProvider();
        try {
            p->Connect(c.login, c.refreshToken, "", "", "", "", "", "", true);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // After the failed Connect the other calls must raise too, again without reaching the
        // network, which the counters after the loop confirm.
        EXPECT_THROW(p->GetNewMails(), Exception);
        EXPECT_THROW(p->GetAddressBookList(), Exception);
        EXPECT_FALSE(p->GetIsProviderConnected());
    }
    EXPECT_EQ(TokenHits(), hits);
    EXPECT_EQ(mail::TTCPBlockSocket::ConnectAttempts(), attempts);
}

// One session from start to end: connect, fetch, mark, send, close. A single token request must
// serve all of it, and the mail object is used once more after the close.
TEST_F(GmailProvider, ConnectFetchAndSend) {
    // The process id tells this mail from others in the shared mailbox, such as those of another
    // run.
    const std::string subject = "gmail fetch " + std::to_string(::getpid());
    Mail().Deliver("From: Field User <field@example.com>\r\nTo: " + Mail().User() + "\r\nSubject: " + subject +
                   "\r\n\r\nsms 0123 hello\r\n");
    const int hits = TokenHits();
    auto p = NewProvider();
    ConnectPlain(*p);
    ASSERT_TRUE(p->GetIsProviderConnected());
    EXPECT_EQ(TokenHits(), hits + 1);
    auto mails = p->GetNewMails();
    // Borrowed from the vector, which keeps the mail alive beyond p->Free, so the call on the
    // closed session still has a valid object.
    TAbstractMail* ours = nullptr;
    for (auto& m : mails)
        if (m->GetSubject() == subject) ours = m.get();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->GetSender(), "field@example.com");
    EXPECT_NE(ours->GetText().find("sms 0123 hello"), std::string::npos);
    ours->SetMailRead(true);
    EXPECT_EQ(TokenHits(), hits + 1);  // the token is still valid

    const size_t before = Mail().SinkMessages().size();
    EXPECT_TRUE(p->SendMessage("Delivered.", "one@example.com, two@example.com", "Re: " + subject, "", "", nullptr));
    const auto sink = Mail().WaitSink(before + 1);
    ASSERT_EQ(sink.size(), before + 1);
    EXPECT_EQ(sink.back().rcptTos, (std::vector<std::string>{"one@example.com", "two@example.com"}));
    EXPECT_EQ(sink.back().mailFrom, Mail().User());
    EXPECT_NE(sink.back().data.find("From: SMS Server <" + Mail().User() + ">"), std::string::npos);
    p->Free();
    EXPECT_FALSE(p->GetIsProviderConnected());
    // A mail of the closed session fails with the mail's own error, not a socket's.
    try {
        ours->SetMailRead(false);
        ADD_FAILURE() << "no exception";
    } catch (const mail::ESocketError& e) {
        ADD_FAILURE() << e.what();
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Not connected"), std::string::npos) << e.what();
    }
}

// The provider treats a token as over 10 seconds before its lifetime ends: with 3600 seconds the
// limit is 3590. The age is rounded to whole seconds first, so 3589.4 still counts as valid and
// 3589.5 as expired.
TEST_F(GmailProvider, ExpiryBoundaryUnderAnInjectedClock) {
    Control({{"expires_in", 3600}});
    auto p = NewProvider();
    auto now = TGmailApiProvider::Clock::now();
    // Captures the variable by reference, so each assignment to now moves the provider's time
    // without a real wait.
    p->Now = [&] { return now; };
    ConnectPlain(*p);
    const int hits = TokenHits();
    const std::string first = p->AccessToken();
    const auto start = now;
    now = start + std::chrono::milliseconds(3589400);  // rounds to 3589
    EXPECT_FALSE(p->IsAccessTokenExpired());
    p->GetNewMails();
    EXPECT_EQ(TokenHits(), hits);
    now = start + std::chrono::milliseconds(3589500);  // rounds to 3590
    EXPECT_TRUE(p->IsAccessTokenExpired());
    // A call on an expired token fetches a new one by itself, with a single request, and leaves
    // the provider connected.
    p->GetNewMails();
    EXPECT_EQ(TokenHits(), hits + 1);
    EXPECT_NE(p->AccessToken(), first);
    EXPECT_TRUE(p->GetIsProviderConnected());
}

// The same 10 second margin against the real clock: 11 less 10 leaves 1 second, and the wait of
// 1.5 seconds is past it.
TEST_F(GmailProvider, ShortLifetimeRefreshesInRealTime) {
    Control({{"expires_in", 11}});
    auto p = NewProvider();
    ConnectPlain(*p);
    // Read after the connect, so the request for the first token isn't counted.
    const int hits = TokenHits();
    // A lifetime of 11 s counts as over after 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p->GetNewMails();
    EXPECT_EQ(TokenHits(), hits + 1);
    EXPECT_TRUE(p->GetIsProviderConnected());
}

// Each block breaks one stage of Connect with a fresh provider: the token, the SMTP login, the
// IMAP connection. The first two give a text for the user, the third lets the socket's own
// exception through. In all three the provider must end up not connected.
TEST_F(GmailProvider, FailuresRaiseTheirTexts) {
    {
        auto p = NewProvider();
        try {
            ConnectPlain(*p, "revoked");
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("invalid_grant"), std::string::npos) << m;
            // The server's answer comes first and the advice to the user last, on a line of its
            // own.
            EXPECT_TRUE(m.ends_with(std::string("\r\n") + kSignIn)) << m;
            EXPECT_EQ(m.find("revoked"), std::string::npos);  // the token never shows
        }
        EXPECT_FALSE(p->GetIsProviderConnected());
    }
    {
        auto p = NewProvider();
        p->Settings.smtpPort = Mail().Port("submission");  // no TLS there
        try {
            ConnectPlain(*p);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "GMail SMTP authorization error.");
        }
        EXPECT_FALSE(p->GetIsProviderConnected());
    }
    {
        auto p = NewProvider();
        p->Settings.imapPort = Mail().Port("imap");  // no implicit TLS there: the socket raises
        EXPECT_THROW(ConnectPlain(*p), mail::ESocketError);
        EXPECT_FALSE(p->GetIsProviderConnected());
    }
}

// The group has three contacts, one of them without an address. GetContacts leaves that one out
// and returns two, while the current address book still counts three.
TEST_F(GmailProvider, ContactGroupsAndContacts) {
    auto p = NewProvider();
    ConnectPlain(*p);
    EXPECT_EQ(p->GetAddressBookList(), (std::vector<std::string>{"My Contacts", "Field staff", "No mail"}));
    const auto contacts = p->GetContacts("Field staff");
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].Key, "anna@example.com");  // the primary address
    EXPECT_EQ(contacts[0].Value, "Anna Berg");
    EXPECT_EQ(contacts[1].Key, "noname@example.com");
    EXPECT_EQ(contacts[1].Value, "noname@example.com");  // no name: the address again
    EXPECT_EQ(p->GetCurrentAddressBookContactsCount(), 3);
    EXPECT_EQ(p->GetCurrentAddressBookContact(2).Key, "");  // the contact without address
    // An index past the end gives an empty contact and no exception, so the caller can't tell it
    // by its key from a contact without an address.
    EXPECT_EQ(p->GetCurrentAddressBookContact(9).Key, "");
    EXPECT_TRUE(p->SetCurrentAddressBook("No mail"));
    EXPECT_TRUE(p->GetContacts("No mail").empty());
    // An unknown group name gives an empty list, the same as a group whose contacts have no
    // address.
    EXPECT_TRUE(p->GetContacts("Unknown group").empty());
}

// A reply far larger than any answer fails the call instead of filling the
// memory, and a People API that gives the same page token again ends the paging.
TEST_F(GmailProvider, OversizedRepliesFailAndARepeatedPageTokenEndsThePaging) {
    TOAuth o(Google());
    o.Refresh_token = "refresh-1";
    o.RefreshToken();
    // The padding is 80 MiB, or 83886080 bytes.
    Control({{"userinfo_padding", 80 * 1024 * 1024}});
    EXPECT_THROW(o.GETCommand(GoogleBase() + "/userinfo"), mail::EHTTPConnectError);
    Control({{"userinfo_padding", 0}});

    auto p = NewProvider();
    ConnectPlain(*p);
    Control({{"groups_token", "same-again"}});
    // A path that hasn't been asked for yet may be absent from the table, so it is read with 0 as
    // the default.
    const int before = Stats()["hits"].value("/v1/contactGroups", 0);
    EXPECT_FALSE(p->GetAddressBookList().empty());
    // The first reply brings the token and the second brings the same one again, so a third
    // request would mean the repeat went unnoticed.
    EXPECT_LE(Stats()["hits"].value("/v1/contactGroups", 0) - before, 2);
}

// An endpoint that hands out a new page token with every page is asked a bounded
// number of pages; the groups they gave are kept.
TEST_F(GmailProvider, EndlessNewPageTokensStopAtThePageBound) {
    auto p = NewProvider();
    ConnectPlain(*p);
    Control({{"groups_fresh", 1000}});
    const int before = Stats()["hits"].value("/v1/contactGroups", 0);
    EXPECT_FALSE(p->GetAddressBookList().empty());
    // An exact count and not an upper limit: the client must use all the pages it allows itself,
    // and stop there.
    EXPECT_EQ(Stats()["hits"].value("/v1/contactGroups", 0) - before, mail::TGoogleContact::kMaxGroupPages);
}

// The proxy's log must show all four routes. Plain HTTP requests appear with their full address,
// while the TLS connections for IMAP and SMTP appear as CONNECT lines with host and port.
TEST_F(GmailProvider, EverythingThroughTheProfileProxy) {
    auto p = NewProvider();
    p->Connect(Mail().User(), "refresh-1", "", "", "127.0.0.1", Proxies().Port("tinyproxy"), "", "", true);
    ASSERT_TRUE(p->GetIsProviderConnected());
    EXPECT_FALSE(p->GetAddressBookList().empty());
    const std::string log = test::PeerScript::ReadFile(Proxies().Text("tinyproxy_log"));
    EXPECT_NE(log.find("POST " + Google().tokenEndpoint), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + Mail().Port("imaps")), std::string::npos);
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + Mail().Port("submissions")), std::string::npos);
    EXPECT_NE(log.find("GET " + GoogleBase() + "/v1/contactGroups"), std::string::npos);
    // The process settings follow the profile's proxy.
    EXPECT_EQ(mail::SMTPProxy().gSMTPProxyPort, Proxies().Port("tinyproxy"));
    EXPECT_EQ(mail::TWindowsInternetSettings::Current().accessType, 3);
}

// The contacts client is used directly here, with settings and a token but no proxy of its own, so
// a request in the proxy's log can come from the process setting alone.
TEST_F(GmailProvider, ContactsTakeTheProcessProxyWithoutOwnProxy) {
    TOAuth o(Google());
    o.Refresh_token = "refresh-1";
    const std::string token = o.RefreshToken();
    mail::TWindowsInternetSettings::SetProxyForCurrentProcess("127.0.0.1", Proxies().Port("tinyproxy"), true);
    mail::TGoogleContact contacts(Google());
    contacts.SetAuth(token);
    // The groups come first: the address in the log names the group by its identifier and not by
    // the name passed to the next call.
    contacts.RetriveGroups();
    contacts.RetriveContacts("No mail");
    // This list keeps the contact without an address, whereas the provider's GetContacts gives an
    // empty list for the same group.
    EXPECT_EQ(contacts.GetContactsByGroup("No mail").size(), 1u);
    const std::string log = test::PeerScript::ReadFile(Proxies().Text("tinyproxy_log"));
    EXPECT_NE(log.find("GET " + GoogleBase() + "/v1/contactGroups/9c2d"), std::string::npos) << log;
    mail::TWindowsInternetSettings::SetProxyForCurrentProcess("", "", false);
}

}  // namespace
}  // namespace talvo
