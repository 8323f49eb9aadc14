// The SMS server's mail provider: created anew and connected by the start and by
// every read-mail tick, against the private dovecot and SMTP peers; what it writes
// for the console and the administrator on a change; the connection types without
// a provider in this build; what each connect routine hands to its provider.
#include <gtest/gtest.h>

#include <regex>

#include "WiredServiceSupport.h"
#include "core/Installation.h"
#include "mail/ImapProvider.h"
#include "mail/MailPeers.h"
#include "mail/PeerScript.h"
#include "mail/net/Socket.h"
#include "support/ChildProcess.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

// The log of these peers can already hold sessions from earlier tests, so a test that counts
// logins takes a starting value first and compares the difference.
MailPeers& Peers() { return MailPeers::Shared(); }

// The two indicator texts are expected in rows with showInPanel false, while the check-settings
// text is expected in a row with showInPanel true. Tests compare the flag together with the text,
// so the same words under the other flag would fail.
const std::string kImapAvailable = "IMAP4/SMTP: available";
const std::string kImapNotAvailable = "IMAP4/SMTP: not available";
const std::string kImapCheckSettings = "Unable to connect to IMAP. Please check settings.";

// The mailbox of the private peers: IMAP over TLS, submission with STARTTLS.
void ImapSettings(IXMLProfileType& p) {
    // This sets a complete, working mailbox. Failure tests apply it first and then spoil a single
    // value, so a failure can be put down to that value alone.
    p.Get_Server()->Set_Mail_Connection_Type(IMAP4Provider);
    auto imap = p.Get_IMAP_connection();
    imap->Set_IMAPLogin(Peers().User());
    imap->Set_IMAPPassword(Peers().Password());
    imap->Set_IMAPDomain("localhost");
    imap->Set_IMAPPort(std::stoi(Peers().Port("imaps")));
    imap->Set_IMAPUseSSL(true);
    imap->Set_SMTPLogin(Peers().User());
    imap->Set_SMTPPassword(Peers().Password());
    imap->Set_SMTPDomain("localhost");
    imap->Set_SMTPPort(std::stoi(Peers().Port("submission")));
    // False here does not mean an unencrypted session: the submission port starts in plain text
    // and is upgraded with STARTTLS, whereas the IMAP port above speaks TLS from its first byte.
    imap->Set_SMTPUseSSL(false);
}

// IMAP logins of the test account in dovecot's log, and sessions that ended with
// a logout.
size_t ImapLogins() { return Count(Peers().Log(), "imap-login: Info: Login: user=<" + Peers().User() + ">"); }
size_t ImapLogouts() {
    // The user name goes into a pattern, so its dots are escaped: a.b becomes a\.b and cannot
    // match axb. Only dots are treated, so a test user with other regex characters would need more
    // escaping. The [^\n]* part keeps a match within one log line, so one session's name cannot
    // pair with another session's logout.
    const std::regex logout("imap\\(" + std::regex_replace(Peers().User(), std::regex(R"([.])"), R"(\.)") +
                            R"(\)[^\n]*: Info: Disconnected: Logged out )");
    // The regex iterators point into this string, so both ends must come from the same copy and it
    // has to live until the counting is done.
    const std::string log = Peers().Log();
    return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), logout), std::sregex_iterator()));
}

// The rows of the mail connection: the gateway's indicators left out.
std::vector<PanelRow> MailRows(TestConnection& db) {
    std::vector<PanelRow> rows;
    // rfind with position 0 looks only at the start of the text, so this is a prefix test: a row
    // that mentions the words further on is kept. The rows are moved out of the temporary list,
    // which is not used again.
    for (PanelRow& r : PanelRows(db))
        if (r.text.rfind("Sms service", 0) != 0) rows.push_back(std::move(r));
    return rows;
}

// The installation trusts the peers' CA, as relaygate's start applies it.
class ServerMailProvider : public WiredServiceTest {
protected:
    // The defaults are saved in the initializer list, before the body replaces them. Reading them
    // later would save the test's own values and the destructor would then restore nothing.
    ServerMailProvider() : saved_(mail::MailTransportDefaults()) {
        Installation installation(app.path());
        installation.Set("Mail", "TrustedCAFile", Peers().CAFile());
        installation.Set("Mail", "Timeout", "10");
        mail::ApplyMailTransportSettings(Installation(app.path()));
    }
    // The transport defaults outlive a single fixture, so they are put back here; otherwise later
    // tests would run with this CA file and timeout.
    ~ServerMailProvider() override { mail::SetMailTransportDefaults(saved_); }

private:
    mail::TransportDefaults saved_;
};

using ServerMailProviderImap = ServerMailProvider;

TEST_F(ServerMailProviderImap, ConnectsEveryTickAndTellsTheConsoleOnChangesOnly) {
    app.WriteSettings(5, ImapSettings);
    // Taken before Start, because the start itself logs in and that login belongs to the four
    // counted at the end.
    const size_t loginsBefore = ImapLogins();
    Start();
    // Keeping this pointer lets the test ask the replaced provider whether it was closed. It also
    // keeps the old object alive, so a new one cannot get the same address and the inequality
    // check below means something.
    auto atStart = service.MailProvider();
    ASSERT_NE(atStart, nullptr);
    EXPECT_TRUE(atStart->Connected());
    EXPECT_EQ(atStart->GetProviderName(), "IMAP4/SMTP");
    EXPECT_FALSE(service.MailProviderConnected());  // so that the first tick reports it again
    EXPECT_EQ(MailRows(db), (std::vector<PanelRow>{{kImapAvailable, false}}));

    // The first tick replaces the provider, closing the start's, and reports it again.
    Tick();
    auto first = service.MailProvider();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, atStart);
    EXPECT_FALSE(atStart->Connected());
    EXPECT_TRUE(first->Connected());
    EXPECT_TRUE(service.MailProviderConnected());
    EXPECT_EQ(MailRows(db), (std::vector<PanelRow>{{kImapAvailable, false}, {kImapAvailable, false}}));
    // One call after a start and one tick shows that the start connects but leaves the maintenance
    // and the mail fetch to the tick.
    EXPECT_EQ(service.CountOf("OperateExpiredStatuses"), 1u);
    EXPECT_EQ(service.CountOf("ProcessNewMails"), 1u);

    // Still connected: a new provider, no new row.
    Tick();
    EXPECT_NE(service.MailProvider(), first);
    EXPECT_FALSE(first->Connected());
    EXPECT_EQ(MailRows(db).size(), 2u);
    EXPECT_EQ(service.CountOf("ProcessNewMails"), 2u);

    // A refused login is reported once, with the server's reason ...
    service.Settings().Get_IMAP_connection()->Set_IMAPPassword("not the password");
    // The first New() takes the rows that are already there, so the next call returns just what
    // the following tick wrote.
    PanelRowsSince since(db);
    since.New();
    Tick();
    EXPECT_FALSE(service.MailProviderConnected());
    const std::vector<PanelRow> failure = since.New();
    ASSERT_EQ(failure.size(), 2u);
    EXPECT_TRUE(failure[0].showInPanel);
    // regex_match has to cover the whole text, and a dot does not match a line break, so this also
    // checks that the server's answer was put into the panel as a single line.
    EXPECT_TRUE(std::regex_match(failure[0].text,
                                 std::regex(R"(Error connection to IMAP4/SMTP: \(Exception\) .*Authentication failed.*)")))
        << failure[0].text;
    EXPECT_EQ(failure[1], (PanelRow{kImapNotAvailable, false}));
    // The panel and log text carries "(Exception) " before the reason, the administrator's text
    // does not. Cutting off the full prefix leaves the bare reason, from which the expected
    // notification is put together.
    const std::string reason = failure[0].text.substr(std::string("Error connection to IMAP4/SMTP: (Exception) ").size());
    EXPECT_EQ(service.CountOf("SendAdminNotification(Error connection to IMAP4/SMTP: " + reason + ",sms)"), 1u);
    EXPECT_NE(app.Log().find("[INFO]  " + failure[0].text), std::string::npos);
    // ... and the maintenance that needs the provider and the mail fetch are skipped.
    EXPECT_EQ(service.CountOf("OperateExpiredStatuses"), 2u);
    EXPECT_EQ(service.CountOf("ProcessNewMails"), 2u);
    EXPECT_EQ(service.CountOf("OperateCommands"), 3u);

    // Failing again is no change: nothing new.
    Tick();
    EXPECT_TRUE(since.New().empty());
    EXPECT_EQ(service.CountOf("SendAdminNotification(Error connection to IMAP4/SMTP: " + reason + ",sms)"), 1u);

    // Connected again after the failure: reported again.
    service.Settings().Get_IMAP_connection()->Set_IMAPPassword(Peers().Password());
    Tick();
    EXPECT_TRUE(service.MailProviderConnected());
    EXPECT_EQ(since.New(), (std::vector<PanelRow>{{kImapAvailable, false}}));
    EXPECT_EQ(service.CountOf("ProcessNewMails"), 3u);

    // Stop closes the session of the last provider: every login has its logout.
    auto last = service.MailProvider();
    // The pointer is taken before the stop, because afterwards the service no longer gives out a
    // provider and the closed state could not be checked.
    ASSERT_NE(last, nullptr);
    StopService();
    EXPECT_EQ(service.MailProvider(), nullptr);
    EXPECT_FALSE(last->Connected());
    // The start and the three ticks that connected; dovecot writes its log a little later.
    EXPECT_TRUE(WaitFor([&] { return ImapLogins() - loginsBefore == 4u; }, 10s)) << Peers().Log();
    // This compares totals for the whole log and not a difference, so it also needs the sessions
    // of earlier tests to have ended with a logout. A replaced provider that was merely dropped,
    // without a logout, would leave the two counts apart.
    EXPECT_TRUE(WaitFor([&] { return ImapLogouts() == ImapLogins(); }, 10s)) << Peers().Log();
}

// Connection failures from the start: reported while the first check runs (the
// start and the first tick), then only on a change.
TEST_F(ServerMailProvider, ImapFailuresAreReportedOnTheFirstCheckOnly) {
    // Each case spoils one setting of a working mailbox. contactsServer separates failures found
    // by looking at the settings, where no socket may be opened, from those that come out of a
    // connection attempt.
    struct Case {
        const char* name;
        std::function<void(IXMLProfileType&)> edit;
        std::string panelPattern;  // the panel text
        bool contactsServer;
    };
    // The case functions below capture this helper by reference, so it has to be declared before
    // the table and stay in scope while the cases run.
    auto imap = [](IXMLProfileType& p) { return p.Get_IMAP_connection(); };
    // The patterns are regular expressions, so the plain check-settings text also works as one:
    // its dots match any character, themselves included. The wrong SMTP password shows that a good
    // IMAP login is not enough, since a 535 from the submission server fails the provider as a
    // whole.
    const Case cases[] = {
        {"no IMAP login", [&](IXMLProfileType& p) { imap(p)->Set_IMAPLogin(""); }, kImapCheckSettings, false},
        {"no IMAP password", [&](IXMLProfileType& p) { imap(p)->Set_IMAPPassword(""); }, kImapCheckSettings, false},
        {"no IMAP server", [&](IXMLProfileType& p) { imap(p)->Set_IMAPDomain(""); }, kImapCheckSettings, false},
        {"IMAP port 0", [&](IXMLProfileType& p) { imap(p)->Set_IMAPPort(0); }, kImapCheckSettings, false},
        {"wrong IMAP password", [&](IXMLProfileType& p) { imap(p)->Set_IMAPPassword("wrong"); },
         R"(Error connection to IMAP4/SMTP: \(Exception\) .*Authentication failed.*)", true},
        {"wrong SMTP password", [&](IXMLProfileType& p) { imap(p)->Set_SMTPPassword("wrong"); },
         R"(Error connection to IMAP4/SMTP: \(Exception\) 535 .*)", true},
        {"nothing listens at the IMAP port",
         [&](IXMLProfileType& p) { imap(p)->Set_IMAPPort(RefusingPort()); },
         R"(Error connection to IMAP4/SMTP: \(Exception\) .+)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own rig with its own settings, rows and recorded calls. With a
        // shared one, the first case would use up the first check and the later ones would see no
        // change to report. The fixture still supplies the trusted CA.
        WiredServiceRig run;
        run.app.WriteSettings(5, [&](IXMLProfileType& p) {
            ImapSettings(p);
            c.edit(p);
        });
        WiredService& s = run.service;
        // The counter is static and includes attempts made by earlier tests and cases, so only its
        // growth from here on says something about this case. A refused connection counts as an
        // attempt too.
        const uint64_t attempts = mail::TTCPBlockSocket::ConnectAttempts();
        run.Start();
        run.Tick();
        EXPECT_EQ(s.CountOf("OperateCommands"), 1u);
        EXPECT_FALSE(s.MailProviderConnected());
        EXPECT_EQ(s.CountOf("OperateExpiredStatuses"), 0u);
        EXPECT_EQ(s.CountOf("ProcessNewMails"), 0u);
        // The comparison yields a bool that must equal the expectation, so both directions are
        // checked: true demands at least one attempt, false demands none.
        EXPECT_EQ(mail::TTCPBlockSocket::ConnectAttempts() > attempts, c.contactsServer);

        // The panel text once (a repeat is dropped), the indicator at the start and
        // at the first tick, the SMS notification each time.
        const std::vector<PanelRow> rows = MailRows(run.db);
        std::vector<PanelRow> panel;
        for (const PanelRow& r : rows)
            if (r.showInPanel) panel.push_back(r);
        ASSERT_EQ(panel.size(), 1u);
        EXPECT_TRUE(std::regex_match(panel[0].text, std::regex(c.panelPattern))) << panel[0].text;
        EXPECT_EQ(RowCount(run.db, kImapNotAvailable, false), 2u);
        // Three rows in all: one panel text and two indicators. With the two checks above this
        // leaves no room for an unexpected fourth row.
        EXPECT_EQ(rows.size(), 3u);
        const std::vector<std::string> notifications = s.Notifications();
        // One notification comes from the start and one from the first tick. Unlike the panel
        // text, the repeat is not dropped, so the same text is expected twice.
        ASSERT_EQ(notifications.size(), 2u);
        EXPECT_EQ(notifications[0], notifications[1]);
        EXPECT_TRUE(notifications[0].ends_with(",sms)")) << notifications[0];

        // The second tick fails the same way: nothing new.
        run.Tick();
        EXPECT_EQ(s.CountOf("OperateCommands"), 2u);
        EXPECT_EQ(MailRows(run.db).size(), rows.size());
        // Still 2 after the second tick: once the first check is over, a repeated failure no
        // longer notifies the administrator either.
        EXPECT_EQ(s.CountOf(notifications[0]), 2u);
        run.StopService();
    }
}

// With use_proxy = 1 the mailbox is reached through the profile's HTTP proxy.
TEST_F(ServerMailProviderImap, ThroughTheProfileProxy) {
    PeerScript proxies(TALVO_PROXY_PEERS_SCRIPT, true);
    app.WriteSettings(5, [&](IXMLProfileType& p) {
        ImapSettings(p);
        p.Get_Server()->Set_Use_Proxy(1);
        p.Get_Server()->Set_Proxy_Address("127.0.0.1");
        p.Get_Server()->Set_Proxy_Port(std::stoi(proxies.Port("tinyproxy")));
    });
    Start();
    Tick();
    EXPECT_TRUE(service.MailProviderConnected());
    // Only the newest row is compared here; how many rows a start and a tick write is checked by
    // the test without a proxy.
    EXPECT_EQ(MailRows(db).back(), (PanelRow{kImapAvailable, false}));
    const std::string log = PeerScript::ReadFile(proxies.Text("tinyproxy_log"));
    // The CONNECT lines in the proxy's log prove the route, which a successful connection alone
    // would not, as the peers can also be reached directly. Both servers are looked for, because
    // IMAP and SMTP open separate connections and one of them could bypass the proxy.
    EXPECT_NE(log.find("CONNECT localhost:" + Peers().Port("imaps")), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT localhost:" + Peers().Port("submission")), std::string::npos) << log;
}

// A connection type outside 1 to 4 has no provider; 1 has none in this
// build, which the console and the log are told on the first check.
TEST_F(ServerMailProvider, ConnectionTypesWithoutAProvider) {
    struct Case {
        int kind;
        std::string indicator;  // empty: nothing is written
        std::string logLine;
    };
    const Case cases[] = {
        {0, "", ""},
        {5, "", ""},
        {GWProvider, "GroupWise: not available",
         "[INFO]  ConnectToGW: GroupWise mail connections are not available on this system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        WiredServiceRig run;
        run.app.WriteSettings(5, [&](IXMLProfileType& p) {
            // With working IMAP settings present, a service that fell back to IMAP for an unknown
            // type would connect and fail the checks below.
            ImapSettings(p);  // complete, but not chosen
            p.Get_Server()->Set_Mail_Connection_Type(c.kind);
        });
        WiredService& s = run.service;
        const uint64_t attempts = mail::TTCPBlockSocket::ConnectAttempts();
        run.Start();
        for (int tick = 1; tick <= 2; ++tick) {
            run.Tick();
            // Checked after each tick: having no provider must not keep the rest of the tick from
            // running.
            EXPECT_EQ(s.CountOf("OperateCommands"), static_cast<size_t>(tick));
        }
        EXPECT_EQ(s.MailProvider(), nullptr);
        EXPECT_FALSE(s.MailProviderConnected());
        EXPECT_EQ(s.CountOf("OperateExpiredStatuses"), 0u);
        EXPECT_EQ(s.CountOf("ProcessNewMails"), 0u);
        EXPECT_EQ(mail::TTCPBlockSocket::ConnectAttempts(), attempts);
        // A type without a provider is not treated as a connection failure: the administrator gets
        // no message, even where the console and the log are told.
        EXPECT_EQ(s.Notifications(), std::vector<std::string>{});

        // Start and first tick; the second tick is no change.
        const std::vector<PanelRow> rows = MailRows(run.db);
        if (c.indicator.empty()) {
            EXPECT_TRUE(rows.empty());
            EXPECT_EQ(run.app.Log().find("mail connections are not available"), std::string::npos);
        } else {
            // The comparison covers the whole list, so it also rules out a panel text next to the
            // two indicators.
            EXPECT_EQ(rows, (std::vector<PanelRow>{{c.indicator, false}, {c.indicator, false}}));
            // The line end is part of the searched text, so a log line with something appended
            // would not be counted.
            EXPECT_EQ(Count(run.app.Log(), c.logLine + "\r\n"), 2u);
        }
        run.StopService();
    }
}

TEST_F(ServerMailProviderImap, ChangingToAnotherTypeClosesTheSessionAndReportsTheChange) {
    app.WriteSettings(5, ImapSettings);
    Start();
    Tick();
    auto imap = service.MailProvider();
    ASSERT_NE(imap, nullptr);
    ASSERT_TRUE(service.MailProviderConnected());
    // Created only after the connected state is reached, so the available rows of the start and
    // the first tick do not mix with those of the change.
    PanelRowsSince since(db);
    since.New();

    // A type that cannot connect after a connected one is a change: reported
    // (Gmail here has no account in the settings).
    service.Settings().Get_Server()->Set_Mail_Connection_Type(GMailProvider);
    Tick();
    // The IMAP session has to end even though the new type cannot connect: the old provider is
    // closed whether or not its successor works.
    EXPECT_FALSE(imap->Connected());
    EXPECT_FALSE(service.MailProviderConnected());
    EXPECT_EQ(since.New(), (std::vector<PanelRow>{{"Unable to connect to GMail. Please check settings.", true},
                                                  {"GMail: not available", false}}));
    Tick();
    EXPECT_TRUE(since.New().empty());

    // No type at all: nothing to report; back to IMAP: available again.
    service.Settings().Get_Server()->Set_Mail_Connection_Type(0);
    Tick();
    // Going from the failed GMail to no type leaves the state at not connected, so there is no
    // change to report. The return to IMAP then turns it to connected, which gives exactly one
    // row.
    EXPECT_TRUE(since.New().empty());
    service.Settings().Get_Server()->Set_Mail_Connection_Type(IMAP4Provider);
    Tick();
    EXPECT_EQ(since.New(), (std::vector<PanelRow>{{kImapAvailable, false}}));
}

// --- What each connect routine hands to its provider, with providers that record it.

struct ConnectCall {
    // The order is that of the parameters of Connect. Comparing the whole list therefore catches
    // swapped arguments as well as wrong values.
    std::vector<std::string> texts;  // login, password, domain, port, proxy domain, port, login, password
    bool useSSL = false;
    std::vector<std::string> smtp;  // login, password, domain, port, SSL ("1"/"0"); IMAP only
};

// Stands in for a provider without opening a connection: Connect always succeeds and notes its
// arguments, so the tests can see what the service passed. Calls and frees stay readable after the
// service has let go of the object, as long as the test holds a pointer to it.
class RecordingProvider : public IMailProvider {
public:
    explicit RecordingProvider(int kind) : kind_(kind) {}
    void Free() override {
        // State and counter are updated before the throw, so a Free that fails still counts as
        // called and leaves the provider disconnected.
        connected_ = false;
        ++frees;
        if (freeFails) throw EInOutError("socket already gone");
    }
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override {
        calls.push_back({{login, password, domain, port, proxyDomain, proxyPort, proxyLogin, proxyPassword}, useSSL, {}});
        connected_ = true;
    }
    void CloseSession() override { connected_ = false; }
    bool SendMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const TAttachment*) override {
        return false;
    }
    MailList GetNewMails() override { return {}; }
    std::vector<std::string> GetAddressBookList() override { return {}; }
    bool SetCurrentAddressBook(const std::string&) override { return false; }
    std::vector<ContactPair> GetContacts(const std::string&) override { return {}; }
    bool GetIsProviderConnected() override { return connected_; }
    TProviderType GetProviderType() override { return static_cast<TProviderType>(kind_); }
    std::string GetProviderName() override { return ProviderNameOf(kind_); }

    std::vector<ConnectCall> calls;
    int frees = 0;
    bool freeFails = false;

private:
    int kind_;
    bool connected_ = false;
};

// The IMAP routine needs the real class for its SMTP properties.
class RecordingImap : public TIMAPProvider {
public:
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override {
        // The SMTP values are not arguments but properties of the object, read at the moment of
        // the call. A routine that set them only after Connect would be recorded with the old
        // values and fail the comparison. The base class's Connect is not called, so nothing goes
        // out to the network.
        calls.push_back({{login, password, domain, port, proxyDomain, proxyPort, proxyLogin, proxyPassword},
                         useSSL,
                         {SMTP_Login, SMTP_Password, SMTP_Domain, SMTP_Port, SMTP_UseSSL ? "1" : "0"}});
        connected_ = true;
    }
    bool GetIsProviderConnected() override { return connected_; }
    void Free() override { connected_ = false; }

    std::vector<ConnectCall> calls;

private:
    bool connected_ = false;
};

// Fills in every connection type at once, with values that differ between types and between
// fields, so a routine that reads from the wrong section or swaps two fields is noticed. The
// connection type and use_proxy are left to the caller.
void AllConnectionSettings(IXMLProfileType& p) {
    auto gw = p.Get_GW_connection();
    gw->Set_Login("gw-user");
    gw->Set_Password("gw-pass");
    gw->Set_Domain("gw.example.com");
    gw->Set_Port(1677);
    auto gmail = p.Get_GMail_connection();
    gmail->Set_Login("box@gmail.example");
    // The expected GMail call carries the refresh token in the password's place, so this text must
    // not turn up there.
    gmail->Set_Password("unused");
    gmail->SetRefreshToken("refresh-token");
    auto imap = p.Get_IMAP_connection();
    imap->Set_IMAPLogin("imap-user");
    imap->Set_IMAPPassword("imap-pass");
    imap->Set_IMAPDomain("imap.example.com");
    imap->Set_IMAPPort(993);
    imap->Set_IMAPUseSSL(true);
    imap->Set_SMTPLogin("smtp-user");
    imap->Set_SMTPPassword("smtp-pass");
    imap->Set_SMTPDomain("smtp.example.com");
    imap->Set_SMTPPort(587);
    imap->Set_SMTPUseSSL(false);
    auto ews = p.Get_ExchangeEWS_connection();
    ews->Set_Login("ews-user");
    ews->Set_Password("ews-pass");
    ews->Set_Url("https://ews.example.com/EWS/Exchange.asmx");
    auto server = p.Get_Server();
    server->Set_Proxy_Address("proxy.example.com");
    server->Set_Proxy_Port(3128);
    server->Set_Proxy_Login("proxy-user");
    server->Set_Proxy_Password("proxy-pass");
}

TEST_F(ServerMailProvider, ConnectRoutinesPassTheirSettingsAndTheProxy) {
    const std::vector<std::string> proxy = {"proxy.example.com", "3128", "proxy-user", "proxy-pass"};
    const std::vector<std::string> noProxy = {"", "", "", ""};
    // Joins four connection texts and four proxy texts into the eight that a call records. The
    // head is taken by value, so it can be extended and returned without touching the caller's
    // list.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        int kind;
        int useProxy;
        ConnectCall expected;
    };
    const std::vector<std::string> smtp = {"smtp-user", "smtp-pass", "smtp.example.com", "587", "0"};
    // GMail passes no domain or port, and Exchange passes its URL in the domain's place with an
    // empty port. useSSL is true for IMAP alone; Exchange passes false even though its URL begins
    // with https. Unused proxy values arrive as four empty texts, also when a proxy is configured
    // but switched off.
    const Case cases[] = {
        // The GroupWise connection never goes through the proxy.
        {GWProvider, 1, {with({"gw-user", "gw-pass", "gw.example.com", "1677"}, noProxy), false, {}}},
        {GMailProvider, 0, {with({"box@gmail.example", "refresh-token", "", ""}, noProxy), false, {}}},
        {GMailProvider, 1, {with({"box@gmail.example", "refresh-token", "", ""}, proxy), false, {}}},
        {IMAP4Provider, 0, {with({"imap-user", "imap-pass", "imap.example.com", "993"}, noProxy), true, smtp}},
        {IMAP4Provider, 1, {with({"imap-user", "imap-pass", "imap.example.com", "993"}, proxy), true, smtp}},
        {ExchangeProvider, 0,
         {with({"ews-user", "ews-pass", "https://ews.example.com/EWS/Exchange.asmx", ""}, noProxy), false, {}}},
        {ExchangeProvider, 1,
         {with({"ews-user", "ews-pass", "https://ews.example.com/EWS/Exchange.asmx", ""}, proxy), false, {}}},
        // use_proxy counts only as 1.
        {IMAP4Provider, 2, {with({"imap-user", "imap-pass", "imap.example.com", "993"}, noProxy), true, smtp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", use_proxy " << c.useProxy);
        WiredServiceRig run;
        run.app.WriteSettings(5, [&](IXMLProfileType& p) {
            AllConnectionSettings(p);
            p.Get_Server()->Set_Mail_Connection_Type(c.kind);
            p.Get_Server()->Set_Use_Proxy(c.useProxy);
        });
        std::vector<std::shared_ptr<IMailProvider>> made;
        // The hook takes the place of the real creation, so the GroupWise routine can be tested as
        // well, although this build has no provider for it. The pointers are kept in made so that
        // the recorded calls can be read afterwards.
        run.service.makeProvider = [&](int kind) -> std::shared_ptr<IMailProvider> {
            EXPECT_EQ(kind, c.kind);
            if (kind == IMAP4Provider) made.push_back(std::make_shared<RecordingImap>());
            else made.push_back(std::make_shared<RecordingProvider>(kind));
            return made.back();
        };
        run.Start();
        // Only the start has run, without a tick, so exactly one provider and one call to Connect
        // are expected.
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0]->Connected());
        // The two recording classes share only the interface, so the list has to be fetched
        // through the right one. A cast to a reference throws on a wrong type instead of returning
        // null, which would fail the test at once.
        const std::vector<ConnectCall>& calls = c.kind == IMAP4Provider
                                                    ? dynamic_cast<RecordingImap&>(*made[0]).calls
                                                    : dynamic_cast<RecordingProvider&>(*made[0]).calls;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].texts, c.expected.texts);
        EXPECT_EQ(calls[0].useSSL, c.expected.useSSL);
        EXPECT_EQ(calls[0].smtp, c.expected.smtp);
        EXPECT_EQ(MailRows(run.db), (std::vector<PanelRow>{{ProviderNameOf(c.kind) + ": available", false}}));
        // Only the Exchange routine is expected to log its proxy. The address, port and login
        // appear in clear and the password as ***; without the proxy the same line shows empty
        // values.
        if (c.kind == ExchangeProvider) {
            // The proxy password never reaches the log.
            const std::string line = c.useProxy == 1
                                         ? "[DEBUG]  ConnectToExchange: Proxy info: \"proxy.example.com:3128\" "
                                           "(proxy-user - ***)"
                                         : "[DEBUG]  ConnectToExchange: Proxy info: \":\" ( - )";
            EXPECT_NE(run.app.Log().find(line), std::string::npos) << run.app.Log();
        }
        // Checked for every type and not just for Exchange, so a routine that logged the password
        // in some other line would be caught too.
        EXPECT_EQ(run.app.Log().find("proxy-pass"), std::string::npos);
        run.StopService();
    }
}

TEST_F(ServerMailProvider, EachRoutineChecksItsRequiredSettings) {
    struct Case {
        const char* name;
        int kind;
        std::function<void(IXMLProfileType&)> edit;
        std::string message;
    };
    const std::string gw = "Unable to connect to GroupWise. Please check settings.";
    const std::string gmail = "Unable to connect to GMail. Please check settings.";
    const std::string ews = "Unable to connect to Exchange. Please check settings.";
    // Each case empties one setting and leaves the others filled, so the message can only come
    // from that one. A port counts as missing when it is 0.
    const Case cases[] = {
        {"GroupWise login", GWProvider, [](IXMLProfileType& p) { p.Get_GW_connection()->Set_Login(""); }, gw},
        {"GroupWise password", GWProvider, [](IXMLProfileType& p) { p.Get_GW_connection()->Set_Password(""); }, gw},
        {"GroupWise domain", GWProvider, [](IXMLProfileType& p) { p.Get_GW_connection()->Set_Domain(""); }, gw},
        {"GroupWise port 0", GWProvider, [](IXMLProfileType& p) { p.Get_GW_connection()->Set_Port(0); }, gw},
        {"GMail login", GMailProvider, [](IXMLProfileType& p) { p.Get_GMail_connection()->Set_Login(""); }, gmail},
        {"GMail refresh token", GMailProvider,
         [](IXMLProfileType& p) { p.Get_GMail_connection()->SetRefreshToken(""); }, gmail},
        {"Exchange login", ExchangeProvider,
         [](IXMLProfileType& p) { p.Get_ExchangeEWS_connection()->Set_Login(""); }, ews},
        {"Exchange password", ExchangeProvider,
         [](IXMLProfileType& p) { p.Get_ExchangeEWS_connection()->Set_Password(""); }, ews},
        {"Exchange URL", ExchangeProvider, [](IXMLProfileType& p) { p.Get_ExchangeEWS_connection()->Set_Url(""); },
         ews},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiredServiceRig run;
        run.app.WriteSettings(5, [&](IXMLProfileType& p) {
            AllConnectionSettings(p);
            p.Get_Server()->Set_Mail_Connection_Type(c.kind);
            c.edit(p);
        });
        std::vector<std::shared_ptr<RecordingProvider>> made;
        run.service.makeProvider = [&](int kind) -> std::shared_ptr<IMailProvider> {
            made.push_back(std::make_shared<RecordingProvider>(kind));
            return made.back();
        };
        run.Start();
        ASSERT_EQ(made.size(), 1u);
        // The provider is made first and the settings are checked after that: an object exists,
        // but Connect was never called on it. The service keeps this unconnected provider.
        EXPECT_TRUE(made[0]->calls.empty());
        EXPECT_EQ(run.service.MailProvider(), made[0]);
        EXPECT_EQ(run.service.CountOf("SendAdminNotification(" + c.message + ",sms)"), 1u);
        // The order matters: the reason for the panel comes first and the indicator after it. Both
        // appear once, as no tick follows the start.
        EXPECT_EQ(MailRows(run.db), (std::vector<PanelRow>{{c.message, true},
                                                            {ProviderNameOf(c.kind) + ": not available", false}}));
        EXPECT_NE(run.app.Log().find("[INFO]  " + c.message), std::string::npos);
        // The line is expected in all three Exchange cases, so also when the password or the URL
        // is the empty one and the login is filled in. The other types must not write it.
        EXPECT_EQ(Count(run.app.Log(), "ConnectToExchange: Login = EmptyStr"), c.kind == ExchangeProvider ? 1u : 0u);
        run.StopService();
    }
}

// Free that raises: the replacement logs it and goes on; stop drops it quietly.
TEST_F(ServerMailProvider, AProviderThatFailsToCloseIsDroppedAnyway) {
    app.WriteSettings(5, [](IXMLProfileType& p) {
        AllConnectionSettings(p);
        p.Get_Server()->Set_Mail_Connection_Type(GMailProvider);
    });
    std::vector<std::shared_ptr<RecordingProvider>> made;
    service.makeProvider = [&](int kind) -> std::shared_ptr<IMailProvider> {
        made.push_back(std::make_shared<RecordingProvider>(kind));
        // Set before the provider is handed over, so that every closing fails, the one on
        // replacement as well as the one at the stop.
        made.back()->freeFails = true;
        return made.back();
    };
    Start();
    Tick();
    ASSERT_EQ(made.size(), 2u);
    // Exactly one call: a closing that raised is not tried again, and the tick still goes on to
    // connect the second provider and fetch the mail.
    EXPECT_EQ(made[0]->frees, 1);
    EXPECT_EQ(Count(app.Log(), "[ERROR]  Closing mail provider error occurs: socket already gone\r\n"), 1u);
    EXPECT_EQ(service.MailProvider(), made[1]);
    EXPECT_TRUE(service.MailProviderConnected());
    EXPECT_EQ(service.CountOf("ProcessNewMails"), 1u);

    StopService();
    EXPECT_EQ(made[1]->frees, 1);
    EXPECT_EQ(service.MailProvider(), nullptr);
    // The count covers the whole log, so it stays at 1 from the replacement although the second
    // provider raised too.
    EXPECT_EQ(Count(app.Log(), "Closing mail provider error occurs"), 1u);
    const std::string log = app.Log();
    // The stop message must be the very last thing in the log: the exception neither cuts the stop
    // short nor leaves an entry after it.
    EXPECT_TRUE(log.ends_with("[INFO]  Service stopped\r\n"));
}

}  // namespace
}  // namespace talvo::test
