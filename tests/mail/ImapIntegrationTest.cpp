// The IMAP4/SMTP provider and its mails against a private dovecot.
#include <gtest/gtest.h>

#include "mail/GmailMail.h"
#include "mail/ImapProvider.h"
#include "core/Text.h"
#include "MailPeers.h"
#include "support/TempDir.h"

namespace talvo {
namespace {

using test::MailPeers;

// The instance shared by every ImapTest. The plain-server test at the end starts peers of its own
// instead, because it needs another capability list.
MailPeers& Peers() { return MailPeers::Shared(); }

// A provider that sends through the peers' submission port.
std::shared_ptr<TIMAPProvider> NewProvider(const MailPeers& peers, const std::string& caFile) {
    auto p = std::make_shared<TIMAPProvider>();
    // An empty path means no extra CA: only the system store is left, and that does not know the
    // CA that signed the peers' certificate.
    p->TrustedCAFile = caFile;
    p->TimeoutMs = 10000;
    // Connect logs in to SMTP as well as IMAP, so both sets of credentials must be right before a
    // provider counts as connected. A test that wants the SMTP half to fail changes these fields
    // between this call and Connect.
    p->SMTP_Login = peers.User();
    p->SMTP_Password = peers.Password();
    p->SMTP_Domain = "localhost";
    p->SMTP_Port = peers.Port("submission");
    p->SMTP_UseSSL = false;
    return p;
}

class ImapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests of one process share the instance: start each from empty folders.
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
    }

    // Hides the free function of the same name inside the fixture, hence the qualified call:
    // unqualified, the name would find this one-argument member and not compile.
    std::shared_ptr<TIMAPProvider> NewProvider(const std::string& caFile) { return talvo::NewProvider(Peers(), caFile); }

    // Hands out a provider logged in over TLS on the imaps port. The check is an EXPECT because an
    // ASSERT returns without a value, which a function with a result cannot do; a test therefore
    // runs on after a failed check here.
    std::shared_ptr<TIMAPProvider> Connected() {
        auto p = NewProvider(Peers().CAFile());
        p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imaps"), "", "", "", "", true);
        EXPECT_TRUE(p->Connected());
        return p;
    }

    // Gives access to MailID and FolderName, which the tests compare with what the server holds.
    // The cast to a reference throws std::bad_cast if the provider ever returns another mail type.
    static TGmailMail& AsImap(const std::unique_ptr<TAbstractMail>& m) { return dynamic_cast<TGmailMail&>(*m); }
};

// Takes the headers without a final line break and adds the date, the Message-ID and the blank
// line that ends them. The ID is a hash of headers and body, so two mails with the same content
// would share one; tests that deliver several mails give each its own subject.
std::string Mail(const std::string& headers, const std::string& body) {
    return headers + "\nDate: Mon, 14 Dec 2026 10:00:00 +0000\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(headers + body)) + "@test>\n\n" + body;
}

// ---- Connecting ---------------------------------------------------------------

TEST_F(ImapTest, ImapConnectVerifiesTheServerCertificate) {
    auto p = Connected();
    EXPECT_EQ(p->GetProviderName(), "IMAP4/SMTP");
    EXPECT_EQ(p->GetProviderType(), IMAP4Provider);
    p->CloseSession();
    EXPECT_FALSE(p->Connected());
    p->CloseSession();  // a closed session closes again quietly
}

TEST_F(ImapTest, ImapConnectIsRefusedWithoutTheTrustedCA) {
    auto p = NewProvider("");
    try {
        p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imaps"), "", "", "", "", true);
        // Reached only when Connect did not throw. FAIL ends the test there, so the lines after
        // the catch run only once the expected exception has been seen.
        FAIL() << "connected to a server whose certificate nobody trusts";
    } catch (const Exception& e) {
        // The wording is OpenSSL's. Looking for it tells a refused certificate from other
        // failures, such as a wrong port or a time-out, which raise too.
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(p->Connected());
}

TEST_F(ImapTest, ImapTlsRefusesACertificateForAnotherName) {
    mail::TTCPBlockSocket s;
    s.TrustedCAFile = Peers().CAFile();
    s.TimeoutMs = 5000;
    // Connects by address and names the host only in the handshake. The CA is trusted here, so the
    // name is what remains to be refused.
    ASSERT_TRUE(s.Connect("127.0.0.1", Peers().Port("imaps")));
    EXPECT_FALSE(s.SSLDoConnect("mail.example.com"));
    EXPECT_EQ(s.LastError(), mail::cErrTLS);
    // A failed handshake must also drop the TCP connection; otherwise a caller could go on talking
    // in plain text over it.
    EXPECT_FALSE(s.Connected());
}

// Every tick connects anew: the CA store is read once per trust setting, not per
// connection, and a changed trust setting is read again.
TEST_F(ImapTest, TlsContextIsBuiltOncePerTrustSetting) {
    // Each call makes a new session with a new socket, so whatever is reused between two logins is
    // kept outside the socket. The CA path has to be set before Login, which opens the connection.
    auto login = [&](const std::string& ca) {
        mail::TIMAPSend imap;
        imap.TargetHost = "localhost";
        imap.TargetPort = Peers().Port("imaps");
        imap.FullSSL = true;
        imap.UserName = Peers().User();
        imap.Password = Peers().Password();
        imap.Sock().TrustedCAFile = ca;
        const bool ok = imap.Login();
        if (ok) imap.Logout();
        return ok;
    };
    ASSERT_TRUE(login(Peers().CAFile()));
    // The counter is static and earlier tests of the process may have raised it, so only
    // differences count. It is read after a first login, when the context for this CA exists in
    // either case.
    const uint64_t built = mail::TTCPBlockSocket::TlsContextsBuilt();
    ASSERT_TRUE(login(Peers().CAFile()));
    ASSERT_TRUE(login(Peers().CAFile()));
    EXPECT_EQ(mail::TTCPBlockSocket::TlsContextsBuilt(), built);

    // Another CA file: a context of its own, which still verifies the server.
    test::TempDir dir;
    const std::string copy = dir / "company-ca.pem";
    // The same bytes under another path: the additional context comes from the changed setting,
    // not from a different certificate.
    test::WriteAll(copy, test::ReadAll(Peers().CAFile()));
    ASSERT_TRUE(login(copy));
    EXPECT_EQ(mail::TTCPBlockSocket::TlsContextsBuilt(), built + 1);
    ASSERT_TRUE(login(copy));
    EXPECT_EQ(mail::TTCPBlockSocket::TlsContextsBuilt(), built + 1);
    // The file changed: read again; a file that holds no certificate trusts nothing.
    test::WriteAll(copy, "no certificate here\n");
    // The path is the one that has just logged in twice. A context looked up by path alone would
    // still let this login through.
    EXPECT_FALSE(login(copy));
    // No extra CA: the system store alone does not know the peers' CA.
    EXPECT_FALSE(login(""));
}

TEST_F(ImapTest, ImapPlainConnectionIsUpgradedWithStartTLS) {
    mail::TIMAPSend imap;
    imap.TargetHost = "localhost";
    // The plain port, with FullSSL left unset: the session starts unencrypted, and Login itself
    // has to upgrade it before IsTLS can be true.
    imap.TargetPort = Peers().Port("imap");
    imap.UserName = Peers().User();
    imap.Password = Peers().Password();
    imap.AutoTLS = true;
    imap.Sock().TrustedCAFile = Peers().CAFile();
    ASSERT_TRUE(imap.Login()) << imap.ResultString;
    EXPECT_TRUE(imap.Sock().IsTLS());
    EXPECT_TRUE(imap.Logout());

    // The provider with useSSL false on the plain port works the same way.
    auto p = NewProvider(Peers().CAFile());
    p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imap"), "", "", "", "", false);
    EXPECT_TRUE(p->Connected());
}

TEST_F(ImapTest, ImapWrongPasswordGivesTheServersLine) {
    auto p = NewProvider(Peers().CAFile());
    try {
        p->Connect(Peers().User(), "wrong", "localhost", Peers().Port("imaps"), "", "", "", "", true);
        FAIL() << "a wrong password connected";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        // The server's answer without the command's tag, compared in full, so nothing may be put
        // before or after it on the way to the caller.
        EXPECT_EQ(std::string(e.what()), "NO [AUTHENTICATIONFAILED] Authentication failed.");
    }
    EXPECT_FALSE(p->Connected());
}

TEST_F(ImapTest, ImapConnectFailsWithTheSmtpServersLine) {
    auto p = NewProvider(Peers().CAFile());
    // Only the SMTP password is wrong. The IMAP login is good, yet the whole Connect must fail and
    // leave the provider unconnected rather than half usable.
    p->SMTP_Password = "wrong";
    try {
        p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imaps"), "", "", "", "", true);
        FAIL() << "a refused SMTP login connected";
    } catch (const Exception& e) {
        // 535 is SMTP's reply code for refused credentials. Only the code and the space after it
        // are compared; the rest is the server's own wording.
        EXPECT_EQ(std::string(e.what()).substr(0, 4), "535 ") << e.what();
    }
    EXPECT_FALSE(p->Connected());
}

TEST_F(ImapTest, ImapUnreachableServerRaisesWithTheReason) {
    auto p = NewProvider(Peers().CAFile());
    // Limits the wait on a machine that drops the connection attempt instead of refusing it.
    p->TimeoutMs = 3000;
    const std::string port = "1";  // nothing listens there
    EXPECT_THROW(p->Connect(Peers().User(), Peers().Password(), "127.0.0.1", port, "", "", "", "", true), Exception);
    EXPECT_FALSE(p->Connected());
}

// ---- Fetching -----------------------------------------------------------------

struct FetchCase {
    const char* name;
    // The mail as delivered, before any decoding; the fields after it hold what the provider must
    // make of it, in UTF-8.
    std::string raw;
    // The sender is the bare address without the display name. The text is compared with LF line
    // ends and is empty when the mail has no plain part.
    std::string sender, subject, text;
};

TEST_F(ImapTest, ImapFetchesUnreadMailsAsThePartSays) {
    // Plain parts are joined in order with nothing between them: "first" and "second" give
    // "firstsecond", since the line break before a boundary belongs to the boundary, and the HTML
    // and binary parts are skipped. In the encoded subject the blank between two encoded words is
    // dropped, so the space before the last letter comes from the underscore. Literals such as
    // "\x9F" "e" are split because e is a hex digit and would otherwise be read as part of the
    // escape.
    const std::vector<FetchCase> cases = {
        {"plain", Mail("From: Alice <alice@example.com>\nSubject: Plain", "Hello\nWorld\n"), "alice@example.com",
         "Plain", "Hello\nWorld\n"},
        {"quoted-printable",
         Mail("From: bob@example.com\nSubject: QP\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
              "Content-Transfer-Encoding: quoted-printable",
              "Gr=C3=BC=C3=9Fe, a long line that is=\n continued\n"),
         "bob@example.com", "QP", "Gr\xC3\xBC\xC3\x9F" "e, a long line that is continued\n"},
        {"base64 latin-1",
         Mail("From: <carol@example.com>\nSubject: B64\nMIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64",
              "5OT2Cg==\n"),
         "carol@example.com", "B64", "\xC3\xA4\xC3\xA4\xC3\xB6\n"},
        {"multipart alternative with nested plain parts",
         Mail("From: dave@example.com\nSubject: Multi\nMIME-Version: 1.0\n"
              "Content-Type: multipart/mixed; boundary=\"outer\"",
              "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
              "--inner\nContent-Type: text/plain; charset=us-ascii\n\nfirst\n"
              "--inner\nContent-Type: text/html\n\n<p>html</p>\n--inner--\n"
              "--outer\nContent-Type: text/plain; charset=utf-8\n\nsecond\n"
              "--outer\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n"
              "--outer--\n"),
         "dave@example.com", "Multi", "firstsecond"},
        {"html only",
         Mail("From: erin@example.com\nSubject: Html\nMIME-Version: 1.0\nContent-Type: text/html", "<b>x</b>\n"),
         "erin@example.com", "Html", ""},
        {"encoded sender name and subject",
         Mail("From: =?utf-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.com>\n"
              "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?= =?iso-8859-1?Q?_=E4?=",
              "x\n"),
         "juergen@example.com", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xC3\xA4", "x\n"},
        {"quoted display name holding an address",
         Mail("From: \"Smith <boss@example.com>\" <smith@example.com>\nSubject: Spoof", "y\n"),
         "smith@example.com", "Spoof", "y\n"},
        {"undeclared 8-bit text",
         Mail("From: frank@example.com\nSubject: Raw\nMIME-Version: 1.0\nContent-Transfer-Encoding: 8bit",
              "caf\xE9\n"),
         "frank@example.com", "Raw", "caf\xC3\xA9\n"},
    };
    // Delivered in table order, and the fetch must return them in that order, because the results
    // are matched by index.
    for (const auto& c : cases) Peers().Deliver(c.raw);
    auto p = Connected();
    MailList mails = p->GetNewMails();
    // An ASSERT, since the loop below indexes mails by the number of cases.
    ASSERT_EQ(mails.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(mails[i]->GetRemoved());
        EXPECT_EQ(mails[i]->GetSender(), cases[i].sender);
        EXPECT_EQ(mails[i]->GetSubject(), cases[i].subject);
        std::string t = mails[i]->GetText();
        // The stored message has CR LF line ends.
        t = text::ReplaceAll(t, "\r\n", "\n");
        EXPECT_EQ(t, cases[i].text);
    }
    // Fetching leaves every mail unread.
    for (const auto& [uid, flags] : Peers().Messages()) EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << uid;
    // A mail counts as new until it is marked read, not until it is fetched, so a second fetch
    // returns the same number.
    EXPECT_EQ(p->GetNewMails().size(), cases.size());
}

TEST_F(ImapTest, ImapEmptyInboxAndUnconnectedProviderGiveEmptyLists) {
    auto p = Connected();
    EXPECT_TRUE(p->GetNewMails().empty());
    // Delivered before the session closes, so the second empty list is due to the closed session
    // and not to an empty inbox.
    Peers().Deliver(Mail("From: a@example.com\nSubject: s", "t\n"));
    p->CloseSession();
    EXPECT_TRUE(p->GetNewMails().empty());
}

// ---- Operations on fetched mails ----------------------------------------------

TEST_F(ImapTest, ImapSetMailReadMarksAndUnmarks) {
    Peers().Deliver(Mail("From: a@example.com\nSubject: one", "1\n"));
    Peers().Deliver(Mail("From: a@example.com\nSubject: two", "2\n"));
    auto p = Connected();
    auto mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);
    // MailID is the IMAP UID, the same number Messages() uses as its key.
    uint32_t first = AsImap(mails[0]).MailID();
    mails[0]->SetMailRead(true);
    EXPECT_NE(Peers().Messages()[first].find("\\Seen"), std::string::npos);
    auto again = p->GetNewMails();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->GetSubject(), "two");
    // Uses the object from the first fetch: a later fetch must not make earlier mails unusable.
    mails[0]->SetMailRead(false);
    EXPECT_EQ(Peers().Messages()[first].find("\\Seen"), std::string::npos);
    // The count also shows that both mails are still there, which the absence of a flag alone
    // would not.
    EXPECT_EQ(p->GetNewMails().size(), 2u);
}

TEST_F(ImapTest, ImapMoveToFolderCreatesTheFolderAndFollowsTheMail) {
    // The name holds a space, a letter outside ASCII and an ampersand. IMAP writes folder names in
    // modified UTF-7, where the ampersand opens an encoded run and must itself be escaped, so a
    // name sent unconverted would not come back equal.
    const std::string folder = "Verarbeitete SMS \xC3\xBC & Co";
    Peers().Deliver(Mail("From: a@example.com\nSubject: keep", "k\n"));
    Peers().Deliver(Mail("From: a@example.com\nSubject: move", "m\n"));
    auto p = Connected();
    auto mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);
    // Someone else's message flagged \Deleted must survive the move.
    uint32_t other = AsImap(mails[0]).MailID();
    // A plain EXPUNGE deletes everything flagged \Deleted in the folder, so a move that ended with
    // one would take this mail along.
    Peers().Doveadm("flags add -u '" + Peers().User() + "' '\\Deleted' mailbox INBOX uid " + std::to_string(other));

    ASSERT_TRUE(mails[1]->MoveToFolder(folder));
    auto folders = Peers().Folders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end());
    auto inbox = Peers().Messages();
    EXPECT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox.count(other));
    auto target = Peers().Messages(folder);
    ASSERT_EQ(target.size(), 1u);
    // A message gets a new UID in the folder it is moved to. The object has to take over both UID
    // and folder name, or its next operation would address the wrong message.
    EXPECT_EQ(AsImap(mails[1]).MailID(), target.begin()->first);
    EXPECT_EQ(AsImap(mails[1]).FolderName(), folder);

    // The mail now acts in its new folder, and moving into an existing folder works.
    mails[1]->SetMailRead(true);
    EXPECT_NE(Peers().Messages(folder).begin()->second.find("\\Seen"), std::string::npos);
    Peers().Deliver(Mail("From: a@example.com\nSubject: second", "s\n"));
    auto more = p->GetNewMails();
    // Also shows that the fetch reads the inbox again after the flag was set in the other folder,
    // and that \Deleted does not hide the kept mail. It was delivered first, so "second" is at
    // index 1.
    ASSERT_EQ(more.size(), 2u);  // the kept one is still unread
    EXPECT_EQ(more[1]->GetSubject(), "second");
    EXPECT_TRUE(more[1]->MoveToFolder(folder));
    EXPECT_EQ(Peers().Messages(folder).size(), 2u);
}

TEST_F(ImapTest, ImapRemoveDeletesOnlyThisMail) {
    Peers().Deliver(Mail("From: a@example.com\nSubject: gone", "g\n"));
    Peers().Deliver(Mail("From: a@example.com\nSubject: stays", "s\n"));
    auto p = Connected();
    auto mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);
    uint32_t stays = AsImap(mails[1]).MailID();
    // Same trap as in the move test: the second mail is already flagged \Deleted, and removing the
    // first must not expunge it too.
    Peers().Doveadm("flags add -u '" + Peers().User() + "' '\\Deleted' mailbox INBOX uid " + std::to_string(stays));
    EXPECT_TRUE(mails[0]->Remove());
    EXPECT_TRUE(mails[0]->GetRemoved());
    // Removing a mail empties its text as well, and a second Remove reports false instead of
    // sending the UID again.
    EXPECT_EQ(mails[0]->GetText(), "");
    EXPECT_FALSE(mails[0]->Remove());
    auto inbox = Peers().Messages();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox.count(stays));
}

TEST_F(ImapTest, ImapUidAbove2Pow31Works) {
    // 3000000000 is above 2147483647, the largest signed 32-bit number, but still fits an unsigned
    // one. Expunging does not lower the next UID, so later tests on the shared inbox get high UIDs
    // too and must not assume small ones.
    ASSERT_EQ(Peers().Doveadm("mailbox update --min-next-uid 3000000000 -u '" + Peers().User() + "' INBOX"), 0);
    Peers().Deliver(Mail("From: big@example.com\nSubject: big uid", "payload\n"));
    auto p = Connected();
    auto mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_GE(AsImap(mails[0]).MailID(), 3000000000u);
    EXPECT_EQ(mails[0]->GetSender(), "big@example.com");
    mails[0]->SetMailRead(true);
    EXPECT_NE(Peers().Messages().begin()->second.find("\\Seen"), std::string::npos);
    // The new folder numbers its messages itself, so the mail goes on under another UID; the
    // Remove below must use that one, in "Big".
    EXPECT_TRUE(mails[0]->MoveToFolder("Big"));
    EXPECT_EQ(Peers().Messages("Big").size(), 1u);
    EXPECT_TRUE(mails[0]->Remove());
    EXPECT_TRUE(Peers().Messages("Big").empty());
}

TEST_F(ImapTest, ImapMailWhoseFetchFailsIsRemoved) {
    Peers().Deliver(Mail("From: a@example.com\nSubject: s", "t\n"));
    // Logs in by hand because the mails below are built directly on a session, without a provider.
    // They share its ownership.
    auto imap = std::make_shared<mail::TIMAPSend>();
    imap->TargetHost = "localhost";
    imap->TargetPort = Peers().Port("imaps");
    imap->FullSSL = true;
    imap->UserName = Peers().User();
    imap->Password = Peers().Password();
    imap->Sock().TrustedCAFile = Peers().CAFile();
    ASSERT_TRUE(imap->Login()) << imap->ResultString;
    // The mails are named by UID, so the session must work with UIDs and not with sequence
    // numbers: the single message here has the sequence number 1, whatever its UID.
    imap->UID = true;
    ASSERT_TRUE(imap->SelectFolder("INBOX"));
    uint32_t existing = Peers().Messages().begin()->first;

    // The constructor does the fetch. The inbox holds one message, so a UID 100 higher belongs to
    // none, and the object must start out as removed and empty instead of throwing.
    TGmailMail missing(existing + 100, imap, "INBOX");
    EXPECT_TRUE(missing.GetRemoved());
    EXPECT_EQ(missing.GetText(), "");
    EXPECT_EQ(missing.GetSender(), "");
    EXPECT_EQ(missing.GetSubject(), "");
    EXPECT_FALSE(missing.MoveToFolder("Elsewhere"));
    EXPECT_FALSE(missing.Remove());
    missing.SetMailRead(true);  // does nothing

    // The same session again: a failed fetch must leave it usable for the next mail.
    TGmailMail present(existing, imap, "INBOX");
    EXPECT_FALSE(present.GetRemoved());
    EXPECT_EQ(Peers().Messages().size(), 1u);
    EXPECT_EQ(Peers().Messages().begin()->second.find("\\Seen"), std::string::npos);
}

TEST_F(ImapTest, ImapMailOperationsAfterFreeFailCleanly) {
    Peers().Deliver(Mail("From: a@example.com\nSubject: s", "t\n"));
    auto p = Connected();
    auto mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 1u);
    // The mail objects outlive the session they came from. What was fetched stays readable, while
    // whatever needs the server fails.
    p->Free();
    EXPECT_FALSE(p->Connected());
    EXPECT_EQ(mails[0]->GetSubject(), "s");  // the content was fetched before
    EXPECT_FALSE(mails[0]->Remove());
    EXPECT_FALSE(mails[0]->MoveToFolder("X"));
    // SetMailRead has no result to report a failure with, so it throws where Remove and
    // MoveToFolder return false. That differs from a removed mail, for which it does nothing.
    EXPECT_THROW(mails[0]->SetMailRead(true), Exception);
    EXPECT_EQ(Peers().Messages().size(), 1u);
    // A freed provider connects again when asked.
    p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imaps"), "", "", "", "", true);
    EXPECT_EQ(p->GetNewMails().size(), 1u);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// Servers that lack MOVE, UIDPLUS or both: the mail is moved, or copied, flagged
// and expunged, and its copy followed by the UID the server gives or else by its
// Message-ID (a server that does not announce UIDPLUS is not trusted with COPYUID).
TEST(ImapPlainServer, ImapMoveAndRemoveWithoutMoveOrUidplus) {
    // Replaces the server's whole capability list and names neither MOVE nor UIDPLUS; the cases
    // below add one of them or none.
    const std::string base = "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE NAMESPACE";
    // With MOVE added, the mail is moved in one step but found again by its Message-ID. With
    // UIDPLUS added, it is copied and expunged, and the new UID comes from the server's answer.
    const std::vector<std::pair<std::string, std::string>> servers = {
        {"neither MOVE nor UIDPLUS", base},
        {"no UIDPLUS", base + " MOVE"},
        {"no MOVE", base + " UIDPLUS"},
    };
    // The subject doubles as the Message-ID, so each mail of a case can be told from the others by
    // the ID that the following relies on.
    auto mail = [](const std::string& subject) {
        return "From: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@test>\n\nbody\n";
    };
    for (const auto& [name, capability] : servers) {
        SCOPED_TRACE(name);
        // The capability list is a start option, so each case runs its own server, which ends with
        // the loop's turn.
        test::MailPeers peers(std::vector<std::string>{"--imap-capability", capability});
        peers.Deliver(mail("older"), "INBOX");
        ASSERT_EQ(peers.Doveadm("mailbox create -u '" + peers.User() + "' Archive"), 0);
        // Puts a message into the target folder first. The moved mail then is not the only one
        // there, and taking the folder's first message for it would fail the checks below.
        peers.Deliver(mail("already archived"), "Archive");
        peers.Deliver(mail("to move"), "INBOX");
        peers.Deliver(mail("to remove"), "INBOX");

        auto p = NewProvider(peers, peers.CAFile());
        p->Connect(peers.User(), peers.Password(), "localhost", peers.Port("imap"), "", "", "", "", false);
        auto mails = p->GetNewMails();
        // Three of the four delivered mails, as the one in Archive is not fetched: index 0 is
        // "older", 1 "to move", 2 "to remove".
        ASSERT_EQ(mails.size(), 3u);
        auto& moved = dynamic_cast<TGmailMail&>(*mails[1]);
        ASSERT_EQ(moved.GetSubject(), "to move");

        ASSERT_TRUE(moved.MoveToFolder("Archive"));
        auto archive = peers.Messages("Archive");
        ASSERT_EQ(archive.size(), 2u);
        // New messages get rising UIDs, so the last entry is the copy that has just arrived and
        // the first is the mail that was there before.
        EXPECT_EQ(moved.MailID(), archive.rbegin()->first);
        EXPECT_EQ(peers.Messages().size(), 2u);
        moved.SetMailRead(true);
        archive = peers.Messages("Archive");
        EXPECT_NE(archive.rbegin()->second.find("\\Seen"), std::string::npos);
        EXPECT_EQ(archive.begin()->second.find("\\Seen"), std::string::npos);

        // The session last worked in Archive, yet this mail belongs to the inbox and must be
        // deleted there. Only "older" may remain, under the UID it was fetched with.
        EXPECT_TRUE(mails[2]->Remove());
        auto inbox = peers.Messages();
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_TRUE(inbox.count(dynamic_cast<TGmailMail&>(*mails[0]).MailID()));
    }
}

}  // namespace
}  // namespace talvo
