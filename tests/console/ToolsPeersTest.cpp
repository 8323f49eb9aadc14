// The console's mail connection test, Google sign-in and address-book import against
// the peers: dovecot, the fake EWS server and the fake Google endpoints.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QUrlQuery>
#include <thread>

#include "console/core/AddressBookImport.h"
#include "console/core/ConsoleEnv.h"
#include "console/core/MailConnectionCheck.h"
#include "console/ui/GoogleSignInForm.h"
#include "console/ui/MainWindow.h"
#include "core/SystemUtils.h"
#include "core/ProgramLog.h"
#include "mail/OAuth2.h"
#include "mail/net/Socket.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeServices.h"
#include "tests/mail/FakeEws.h"
#include "tests/mail/MailPeers.h"
#include "tests/mail/PeerScript.h"
#include "tests/console/QtTestSupport.h"

namespace talvo::console {
namespace {

using nlohmann::json;

// The static is built on the first call and then shared by the whole test program, so what Control
// sets outlives a test. PeersTest::SetUp therefore sends the token, status and email again before
// each of its tests.
test::PeerScript& FakeGoogle() {
    static test::PeerScript google(TALVO_FAKE_GOOGLE_SCRIPT, false);
    return google;
}
std::string GoogleBase() { return "http://127.0.0.1:" + FakeGoogle().Port("port"); }

// GoogleBase() is needed for the constructor argument, so the first call here also brings up the
// fake Google. Because that static is complete before this one, it is destroyed after it, and the
// mail peers never outlive the address they were given. The URL ends in "access_token=", ready for
// a token to be appended.
test::MailPeers& Mail() {
    static test::MailPeers peers(std::vector<std::string>{"--oauth-tokeninfo", GoogleBase() + "/tokeninfo?access_token="});
    return peers;
}

// The ports are asked from the running peers, so a call starts both of them if they are not up
// yet. The web endpoints lead to the fake Google, while the IMAP and SMTP hosts lead to the mail
// peers.
mail::GoogleServiceSettings Google() {
    mail::GoogleServiceSettings s;
    s.clientId = "1234-talvo.apps.example";
    s.clientSecret = "s3cr3t";
    s.authEndpoint = GoogleBase() + "/auth";
    s.tokenEndpoint = GoogleBase() + "/token";
    s.userInfoEndpoint = GoogleBase() + "/userinfo";
    s.peopleEndpoint = GoogleBase();
    s.imapHost = "127.0.0.1";
    s.imapPort = Mail().Port("imaps");
    s.smtpHost = "127.0.0.1";
    s.smtpPort = Mail().Port("submissions");
    s.timeoutMs = 10000;
    return s;
}

// The JSON goes to the fake's control address. NoAddressInTheUserInfoStillSignsIn sends just the
// email and still expects "refresh-1", so it relies on the keys it leaves out keeping their
// values.
void Control(const json& j) {
    mail::TOAuth o(Google());
    o.POSTCommand(GoogleBase() + "/control", nullptr, nullptr, j.dump(), "application/json");
}

// The certificate authority of the peer the next provider talks to.
void UseCA(const std::string& file) {
    // The defaults are global and the last call wins. A test that moves to a peer with another
    // authority must call this before it makes the provider, or the certificate is checked against
    // the previous file.
    mail::TransportDefaults d;
    d.trustedCAFile = file;
    d.timeoutMs = 10000;
    mail::SetMailTransportDefaults(d);
}

// Fixture for the tests that need no database: each one gets an empty folder with its own log, the
// mail peers' authority, the Google settings and a known state of the fake Google.
class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseCA(Mail().CAFile());
        mail::SetGoogleSettings(Google());
        SetLogFileName(dir / "talvodesk.log");
        // "refresh-1" is the token the Gmail check presents and the sign-in is expected to bring
        // back. A different one, such as "revoked", has to be refused.
        Control({{"refresh_token", "refresh-1"}, {"status", 200}, {"email", "smsbox@example.com"}});
    }
    // Reads the log afresh on each call, so a test can take its length and later look at just the
    // part that was added.
    std::string Log() { return test::ReadAll(dir / "talvodesk.log"); }

    test::TempDir dir;
};

// ---------------------------------------------------------------- mail connection test

MailCheckSettings Imap(const std::string& password) {
    // The same login and password go to both IMAP and SMTP, each on its SSL port, so one wrong
    // password spoils the whole check.
    MailCheckSettings s;
    s.connectionType = IMAP4Provider;
    s.imapLogin = Mail().User();
    s.imapPassword = password;
    s.imapDomain = "localhost";
    s.imapPort = Mail().Port("imaps");
    s.imapUseSSL = true;
    s.smtpLogin = Mail().User();
    s.smtpPassword = password;
    s.smtpDomain = "localhost";
    s.smtpPort = Mail().Port("submissions");
    s.smtpUseSSL = true;
    return s;
}

TEST_F(PeersTest, ImapCheckAgainstDovecot) {
    // A null second argument means there is no earlier provider to release. The later checks pass
    // the previous result's provider on, which makes a chain that the test ends with Free.
    MailCheckResult good = RunMailConnectionCheck(Imap(Mail().Password()), nullptr);
    EXPECT_TRUE(good.connected);
    EXPECT_EQ(good.providerName, "IMAP4/SMTP");
    ASSERT_TRUE(good.provider);

    // The next check releases the connected provider it is handed.
    MailCheckResult bad = RunMailConnectionCheck(Imap("wrong"), good.provider);
    // The first provider is looked at after the second check has run: it must have been
    // disconnected, although the second check itself failed to connect.
    EXPECT_FALSE(good.provider->Connected());
    EXPECT_FALSE(bad.connected);
    ASSERT_TRUE(bad.provider);  // handed over, not connected
    const std::string log = Log();
    // Two parts are looked for: the program's own prefix, and the server's reply in its own words,
    // so the log has to carry the real cause.
    EXPECT_NE(log.find("Error connection to IMAP: ("), std::string::npos) << log;
    EXPECT_NE(log.find("NO [AUTHENTICATIONFAILED] Authentication failed."), std::string::npos) << log;
    bad.provider->Free();
}

TEST_F(PeersTest, ExchangeCheckAgainstTheFakeEws) {
    test::FakeEws ews;
    // SetUp chose the mail peers' authority. The fake EWS server has its own, so it must be set
    // before the first check.
    UseCA(ews.CAFile());
    MailCheckSettings s;
    s.connectionType = ExchangeProvider;
    s.ewsLogin = ews.User();
    s.ewsPassword = ews.Password();
    s.ewsUrl = ews.HttpsUrl();
    MailCheckResult good = RunMailConnectionCheck(s, nullptr);
    EXPECT_TRUE(good.connected) << Log();
    EXPECT_EQ(good.providerName, "Exchange");

    // Login and address stay as they were in the check that connected, so the password is the one
    // cause left for the failure.
    s.ewsPassword = "wrong";
    MailCheckResult bad = RunMailConnectionCheck(s, good.provider);
    EXPECT_FALSE(bad.connected);
    EXPECT_NE(Log().find("Error connection to Exchange: ("), std::string::npos) << Log();

    // A login alone still tries, and the provider's error is logged.
    s.ewsPassword.clear();
    s.ewsUrl.clear();
    // The log already holds an Exchange error from the wrong password, and a search of the whole
    // text would find that one. Cutting at the old length leaves what the third check wrote.
    const size_t before = Log().size();
    MailCheckResult empty = RunMailConnectionCheck(s, bad.provider);
    EXPECT_FALSE(empty.connected);
    const std::string tail = Log().substr(before);
    EXPECT_NE(tail.find("Error connection to Exchange: ("), std::string::npos) << tail;
    EXPECT_EQ(tail.find("Please check settings"), std::string::npos) << tail;
    // A provider is not asserted for this check, so it is freed just when there is one.
    if (empty.provider) empty.provider->Free();
}

// The login is the mail peers' user because Google() points IMAP and SMTP at them. They in turn
// were started with the fake Google's tokeninfo address, so both peers take part in this check.
TEST_F(PeersTest, GmailCheckAgainstTheFakeGoogle) {
    MailCheckSettings s;
    s.connectionType = GMailProvider;
    s.gmailLogin = Mail().User();
    s.gmailRefreshToken = "refresh-1";
    MailCheckResult good = RunMailConnectionCheck(s, nullptr);
    EXPECT_TRUE(good.connected) << Log();
    EXPECT_EQ(good.providerName, "GMail");

    s.gmailRefreshToken = "revoked";
    MailCheckResult bad = RunMailConnectionCheck(s, good.provider);
    EXPECT_FALSE(bad.connected);
    EXPECT_NE(Log().find("Error connection to GMail: ("), std::string::npos) << Log();
    if (bad.provider) bad.provider->Free();
}

// ---------------------------------------------------------------- sign-in

// Plays the browser: follows the sign-in to the loopback redirect with a code.
struct Browser {
    // The value decides the outcome: "code-1" is exchanged for a token, while "expired" brings the
    // endpoint's refusal.
    std::string code;
    std::string page;
    std::thread thread;
    // The form calls this in place of opening a real browser. The request runs on its own thread
    // so that the call returns at once; waiting for the reply here would hold up the form that has
    // to give it.
    bool Open(TOAuthAuthorizeForm& form, const QUrl& access) {
        // The state is taken from the address the form built and handed back unchanged.
        // AForeignRequestToTheRedirectChangesNothing shows that a guessed one gets a 404.
        const QString state = QUrlQuery(access).queryItemValue("state");
        const std::string redirect = S(form.RedirectUrl().toString()) + "?state=" + S(state) + "&code=" + code +
                                     "&scope=email";
        thread = std::thread([this, redirect] {
            try {
                mail::TOAuth http(Google());
                page = http.GETCommand(redirect);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the program. Its text is
                // kept in page instead, where a failed expectation prints it.
                page = e.what();
            }
        });
        return true;
    }
    // Destroying a thread that is still joinable ends the program, and a failed ASSERT leaves the
    // test before its own join. After an explicit join this does nothing.
    ~Browser() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(PeersTest, SignInThroughTheLoopbackRedirect) {
    TOAuthAuthorizeForm form(nullptr, "", "", "", "", false, Google());
    form.boxes.quiet = true;
    // Declared after the form and so destroyed before it: the thread is joined while the form
    // still exists.
    Browser browser{"code-1", "", {}};
    QUrl opened;
    form.openBrowser = [&](const QUrl& url) {
        opened = url;
        return browser.Open(form, url);
    };
    // Showing the form is what starts the sign-in; the tests call nothing else before they wait
    // for the outcome.
    form.show();
    EXPECT_EQ(form.windowTitle(), "Sign in to Google Services");
    ASSERT_TRUE(WaitFor([&] { return form.result() == QDialog::Accepted; })) << (form.boxes.shown.empty() ? "" : form.boxes.shown.back().second);
    EXPECT_EQ(form.RefreshToken(), "refresh-1");
    EXPECT_EQ(form.UserEmail(), "smsbox@example.com");
    EXPECT_TRUE(opened.toString().startsWith(QString::fromStdString(GoogleBase() + "/auth?client_id=1234-talvo")));
    // The redirect address is percent-encoded inside the query, so it is decoded fully before the
    // comparison. The port is left out because it is not fixed.
    EXPECT_TRUE(QUrlQuery(opened).queryItemValue("redirect_uri", QUrl::FullyDecoded).startsWith("http://127.0.0.1:"));
    // The worker writes page without a lock, so the join has to come before the read.
    browser.thread.join();
    EXPECT_NE(browser.page.find("The sign-in is done."), std::string::npos) << browser.page;
}

TEST_F(PeersTest, ARefusedCodeShowsTheEndpointsReplyAndStays) {
    TOAuthAuthorizeForm form(nullptr, "", "", "", "", false, Google());
    form.boxes.quiet = true;
    Browser browser{"expired", "", {}};
    form.openBrowser = [&](const QUrl& url) { return browser.Open(form, url); };
    form.show();
    // The wait is for a message, not for a dialog result, because a refused code leaves the form
    // open and without a token.
    ASSERT_TRUE(WaitFor([&] { return !form.boxes.shown.empty(); }));
    EXPECT_EQ(form.boxes.shown[0].first, "Authorization error");
    EXPECT_NE(form.boxes.shown[0].second.find("Malformed auth code."), std::string::npos) << form.boxes.shown[0].second;
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.RefreshToken(), "");
}

TEST_F(PeersTest, NoAddressInTheUserInfoStillSignsIn) {
    // The null replaces the address from SetUp. The next test's SetUp puts it back.
    Control({{"email", nullptr}});
    TOAuthAuthorizeForm form(nullptr, "", "", "", "", false, Google());
    form.boxes.quiet = true;
    Browser browser{"code-1", "", {}};
    form.openBrowser = [&](const QUrl& url) { return browser.Open(form, url); };
    form.show();
    ASSERT_TRUE(WaitFor([&] { return form.result() == QDialog::Accepted; }));
    EXPECT_EQ(form.RefreshToken(), "refresh-1");
    EXPECT_EQ(form.UserEmail(), "");
}

TEST_F(PeersTest, AForeignRequestToTheRedirectChangesNothing) {
    TOAuthAuthorizeForm form(nullptr, "", "", "", "", false, Google());
    form.boxes.quiet = true;
    // Claims that the browser was opened but sends nothing, so the one request the form receives
    // is the foreign one below.
    form.openBrowser = [](const QUrl&) { return true; };
    form.show();
    std::string page;
    std::thread t([&] {
        try {
            mail::TOAuth http(Google());
            // The code is the one that works in the other tests, so just the wrong state can be
            // the reason for the refusal.
            page = http.GETCommand(S(form.RedirectUrl().toString()) + "?state=guess&code=code-1");
        } catch (const mail::EHTTPProtocolError& e) {
            page = std::to_string(e.ErrorCode());
        } catch (const std::exception& e) {
            page = e.what();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return !page.empty(); }));
    t.join();
    EXPECT_EQ(page, "404");
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.boxes.shown.empty());
}

// ---------------------------------------------------------------- address-book import

class ImportPeersTest : public test::ConsoleDbFixture {
protected:
    // The base class prepares the database, so its SetUp has to run too. Authority and Google
    // settings are not set here; each test chooses its own.
    void SetUp() override {
        ConsoleDbFixture::SetUp();
        SetLogFileName(app / "talvodesk.log");
    }
};

TEST_F(ImportPeersTest, TheWindowShowsTheMailboxAvailableOrNot) {
    UseCA(Mail().CAFile());
    auto profile = LoadSettingsProfile(app.path());
    profile->Get_Server()->Set_Mail_Connection_Type(IMAP4Provider);
    auto imap = profile->Get_IMAP_connection();
    imap->Set_IMAPLogin(Mail().User());
    imap->Set_IMAPPassword(Mail().Password());
    imap->Set_IMAPDomain("localhost");
    imap->Set_IMAPPort(std::stoi(Mail().Port("imaps")));
    imap->Set_IMAPUseSSL(true);
    imap->Set_SMTPLogin(Mail().User());
    imap->Set_SMTPPassword(Mail().Password());
    imap->Set_SMTPDomain("localhost");
    // The plain submission port goes with SSL switched off below, whereas Imap() uses the
    // submissions port with SSL.
    imap->Set_SMTPPort(std::stoi(Mail().Port("submission")));
    imap->Set_SMTPUseSSL(false);
    test::FakeServiceControl services;
    services.states[TSystemUtils::cTalvoRelaygateName] = ssStopped;
    services.states[TSystemUtils::cTalvoModemgateName] = ssStopped;
    ConsoleContext ctx;
    const std::string dir = app.path() + "/";
    ctx.applicationPath = [dir] { return dir; };
    // The window gets the same profile object the test holds, so the password changed further down
    // reaches the next check without a new window.
    ctx.profile = profile;
    ctx.services = &services;
    ctx.quietBoxes = true;
    TSDIAppForm window(ctx);
    window.StartMailConnectionCheck();
    // Waits for the label and for the end of the run, so that the second check does not start
    // while the first is still pending.
    ASSERT_TRUE(WaitFor([&] { return !window.MailCheckPending() && window.State().mailLabel == "IMAP4/SMTP: Available"; }))
        << window.State().mailLabel << test::ReadAll(app / "talvodesk.log");
    EXPECT_FALSE(window.ImportFromMailAllowed());  // IMAP has no address books

    imap->Set_IMAPPassword("wrong");
    window.StartMailConnectionCheck();
    ASSERT_TRUE(WaitFor([&] { return window.State().mailLabel == "IMAP4/SMTP: Not available"; }))
        << window.State().mailLabel;
    const std::string log = test::ReadAll(app / "talvodesk.log");
    EXPECT_NE(log.find("Error connection to IMAP: ("), std::string::npos) << log;
    EXPECT_NE(log.find("NO [AUTHENTICATIONFAILED] Authentication failed."), std::string::npos) << log;
}

TEST_F(ImportPeersTest, FromTheFakeEwsIntoTheDatabase) {
    test::FakeEws ews;
    // Bob and Anna are users of the seeded database already, while Ann Lee and Tim Ray are new.
    // The counters at the end depend on this mix.
    ews.Reset({{"directory", json::array({{{"name", "Ann Lee"}, {"smtp", "ann@example.com"}},
                                          {{"name", "Bob"}, {"smtp", "bob@example.com"}},
                                          {{"name", "Anna"}, {"smtp", "anna@example.com"}}})},
               {"contact_folders", json::array({{{"name", "Team"}}})},
               {"contacts", json::array({{{"folder", "Team"}, {"given", "Tim"}, {"surname", "Ray"},
                                          {"email", "tim@example.com"}}})}});
    UseCA(ews.CAFile());
    MailCheckSettings s;
    s.connectionType = ExchangeProvider;
    s.ewsLogin = ews.User();
    s.ewsPassword = ews.Password();
    s.ewsUrl = ews.HttpsUrl();
    // With an empty name the load picks the book itself, here the Global Address List with its
    // three entries.
    AddressBookLoad first = LoadAddressBook(nullptr, s, "");
    ASSERT_EQ(first.result, "") << test::ReadAll(app / "talvodesk.log");
    ASSERT_FALSE(first.books.empty());
    EXPECT_EQ(first.bookName, "Global Address List");
    ASSERT_EQ(first.contacts.size(), 3u);
    EXPECT_EQ(first.contacts[0].email, "ann@example.com");
    EXPECT_EQ(first.contacts[0].name, "Ann Lee");

    AddressBookLoad team = LoadAddressBook(first.provider, s, "Team");  // the connection is reused
    ASSERT_EQ(team.result, "");
    EXPECT_EQ(team.provider, first.provider);
    ASSERT_EQ(team.contacts.size(), 1u);
    EXPECT_EQ(team.contacts[0].email, "tim@example.com");

    UsersToAddList list;
    for (const auto& c : first.contacts) list.Add(c);
    list.Add(team.contacts[0]);
    // Row 0 is Ann, since the contacts were added in order. The 25 is found again in her stored
    // limits after the import.
    list.ApplyLimits({0}, 25, 30);
    const ImportCounters counters = ImportUsersToDb(app.path(), list.Rows());
    // Four rows went in: Ann and Tim are added, Bob and Anna are counted as existing.
    EXPECT_EQ(counters, (ImportCounters{2, 2, 0}));  // bob@ and anna@example.com are users already
    std::string real;
    EXPECT_TRUE(db.IsUserExist("tim@example.com", real));
    EXPECT_EQ(db.GetWhiteList().Find("ann@example.com")->limits_for_period, 25);
    // Both loads hold the same provider, so it is freed once.
    team.provider->Free();
}

TEST_F(ImportPeersTest, FromTheGoogleContacts) {
    // Google() sends the mail part to the mail peers, so their authority is needed here as well.
    UseCA(Mail().CAFile());
    mail::SetGoogleSettings(Google());
    Control({{"refresh_token", "refresh-1"}, {"status", 200}, {"email", "smsbox@example.com"}});
    MailCheckSettings s;
    s.connectionType = GMailProvider;
    s.gmailLogin = Mail().User();
    s.gmailRefreshToken = "refresh-1";
    // The test seeds no contacts, so the group "Field staff" and its first address come from the
    // fake's own data.
    AddressBookLoad load = LoadAddressBook(nullptr, s, "Field staff");
    ASSERT_EQ(load.result, "") << test::ReadAll(app / "talvodesk.log");
    ASSERT_FALSE(load.contacts.empty());
    EXPECT_EQ(load.contacts[0].email, "anna@example.com");
    if (load.provider) load.provider->Free();
}

}  // namespace
}  // namespace talvo::console
