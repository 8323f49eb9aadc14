// Sending through the IMAP4/SMTP provider and the SMTP client: dovecot's
// submission service relays to the sink, which stores what arrives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Text.h"
#include "mail/ImapProvider.h"
#include "mail/SmtpClient.h"
#include "MailPeers.h"
#include "support/Wait.h"

namespace talvo {
namespace {

using test::MailPeers;
using nlohmann::json;

// Every test reaches the same peers through this one object, so the sink may already hold mails of
// earlier tests. Tests that count mails therefore compare with a count taken just before sending.
MailPeers& Peers() { return MailPeers::Shared(); }

// The message as Python's e-mail parser sees it.
json Describe(const std::string& data) {
    test::TempDir dir;
    test::WriteAll(dir / "m.eml", data);
    // The data goes through a file and the script's standard output comes back through the pipe,
    // so the checks rest on a parser independent of the code that built the message.
    std::string cmd = std::string("/usr/bin/python3 ") + TALVO_MAIL_PARSE_SCRIPT + " " + (dir / "m.eml");
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    // Output that is not JSON, such as none at all from a script that failed, makes parse throw,
    // which fails the calling test instead of returning an empty description.
    return json::parse(out);
}

class SmtpTest : public ::testing::Test {
protected:
    // Gives a provider logged in to both sides. All SMTP fields are set before Connect, because
    // the provider checks its SMTP account while connecting. The port and smtpSsl must match:
    // "submissions" goes with true, "submission" with false.
    std::shared_ptr<TIMAPProvider> Connected(const std::string& smtpPort, bool smtpSsl) {
        auto p = std::make_shared<TIMAPProvider>();
        p->TrustedCAFile = Peers().CAFile();
        p->TimeoutMs = 10000;
        p->SMTP_Login = Peers().User();
        p->SMTP_Password = Peers().Password();
        p->SMTP_Domain = "localhost";
        p->SMTP_Port = smtpPort;
        p->SMTP_UseSSL = smtpSsl;
        p->Connect(Peers().User(), Peers().Password(), "localhost", Peers().Port("imaps"), "", "", "", "", true);
        // EXPECT and not ASSERT: the fatal macros return without a value, which a function with a
        // result cannot do.
        EXPECT_TRUE(p->Connected());
        return p;
    }

    size_t SinkCount() { return Peers().SinkMessages().size(); }
};

TEST_F(SmtpTest, SmtpReplyArrivesWithFromPartsAndStructure) {
    auto p = Connected(Peers().Port("submission"), false);
    test::TempDir dir;
    // The line with a single dot would end the SMTP data if it were sent as it stands, so it must
    // survive the trip in the HTML part as well as in the text.
    const std::string html = "<html><body><p>Journal \xC3\xBC</p>\n.\n</body></html>";
    // The file starts with the UTF-8 byte order mark, but the part is later compared with html
    // alone, so the mark must not reach the mail.
    test::WriteAll(dir / "Text.htm", "\xEF\xBB\xBF" + html);
    TAttachment attachment(dir / "Text.htm", "Text.htm");
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: \x9Fe would be read as one value too large for a char.
    const std::string text = "Your SMS was sent.\n.\n..two dots\nGr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\n";
    const std::string subject = "Stat: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
    size_t before = SinkCount();
    ASSERT_TRUE(p->SendMessage(text, "user@example.org", subject, "Relay \xC3\x9C", "TalvoSMSOK", &attachment));
    // The submission service relays after it has accepted the mail, so SendMessage can return
    // before the sink has it.
    auto sink = Peers().WaitSink(before + 1);
    ASSERT_EQ(sink.size(), before + 1);
    const auto& m = sink.back();
    EXPECT_EQ(m.mailFrom, Peers().User());
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"user@example.org"});

    json d = Describe(m.data);
    EXPECT_EQ(d["from_name"], "Relay \xC3\x9C");
    EXPECT_EQ(d["from_address"], Peers().User());
    EXPECT_EQ(d["to"], "user@example.org");
    EXPECT_EQ(d["subject"], subject);
    EXPECT_TRUE(d["defects"].empty()) << d.dump();
    const json& body = d["body"];
    EXPECT_EQ(body["content_type"], "multipart/alternate");
    // Fatal on purpose: the next lines index both parts, and reading past the end of a const json
    // array is undefined.
    ASSERT_EQ(body["parts"].size(), 2u);
    const json& plain = body["parts"][0];
    const json& htmlPart = body["parts"][1];
    EXPECT_EQ(plain["content_type"], "text/plain");
    EXPECT_EQ(plain["description"], "Message text");
    EXPECT_EQ(plain["disposition"], "inline");
    EXPECT_EQ(plain["encoding"], "quoted-printable");
    EXPECT_EQ(plain["charset"], "utf-8");
    // Line breaks travel as CR LF while the source text has bare LF, so they are brought back to
    // LF before comparing.
    EXPECT_EQ(text::ReplaceAll(plain["text"].get<std::string>(), "\r\n", "\n"), text);
    EXPECT_EQ(htmlPart["content_type"], "text/html");
    EXPECT_EQ(htmlPart["description"], "HTML text");
    EXPECT_EQ(htmlPart["disposition"], "inline");
    EXPECT_EQ(htmlPart["encoding"], "quoted-printable");
    EXPECT_EQ(htmlPart["charset"], "utf-8");
    EXPECT_EQ(text::ReplaceAll(htmlPart["text"].get<std::string>(), "\r\n", "\n"), html);
}

TEST_F(SmtpTest, SmtpSingleBodiesAndDefaultSenderName) {
    auto p = Connected(Peers().Port("submissions"), true);  // implicit TLS
    test::TempDir dir;
    test::WriteAll(dir / "Text.htm", "<p>caf\xE9</p>");  // no mark, not UTF-8: the code page
    TAttachment attachment(dir / "Text.htm", "Text.htm");
    size_t before = SinkCount();
    // A null attachment leaves one text/plain body and an empty sender name falls back to "SMS
    // Server". The next call has an empty text with an attachment and must give one text/html
    // body, with no multipart around either.
    ASSERT_TRUE(p->SendMessage("only text", "a@example.org", "s1", "", "TalvoSMSERR", nullptr));
    ASSERT_TRUE(p->SendMessage("", "a@example.org", "s2", "", "TalvoSMSOK", &attachment));
    auto sink = Peers().WaitSink(before + 2);
    ASSERT_EQ(sink.size(), before + 2);
    json textOnly = Describe(sink[before].data);
    EXPECT_EQ(textOnly["from_name"], "SMS Server");
    EXPECT_EQ(textOnly["body"]["content_type"], "text/plain");
    EXPECT_EQ(text::Trim(textOnly["body"]["text"].get<std::string>()), "only text");
    json htmlOnly = Describe(sink[before + 1].data);
    EXPECT_EQ(htmlOnly["body"]["content_type"], "text/html");
    EXPECT_EQ(htmlOnly["body"]["description"], "HTML text");
    // The lone byte E9 is read as U+00E9, which is C3 A9 in UTF-8.
    EXPECT_EQ(text::Trim(htmlOnly["body"]["text"].get<std::string>()), "<p>caf\xC3\xA9</p>");
}

TEST_F(SmtpTest, SmtpRefusedRecipientsAndHeadersSendNothing) {
    auto p = Connected(Peers().Port("submission"), false);
    size_t before = SinkCount();
    // One entry for each way to be refused: empty, no address, a line break that would start a
    // second SMTP command, a bracket that would close the path early, an address already in
    // brackets, and a bare LF that would start a new header.
    const std::vector<std::string> recipients = {
        "", "not an address", "a@example.org\r\nRCPT TO:<evil@example.org>", "a@example.org>", "<a@example.org>",
        "a@example.org\nBcc: evil@example.org"};
    for (const auto& r : recipients) EXPECT_FALSE(p->SendMessage("t", r, "s", "", "TalvoSMSOK", nullptr)) << r;
    // Subject and sender name end up in header lines too, so a line break in either must stop the
    // whole send, even with a valid recipient.
    EXPECT_FALSE(p->SendMessage("t", "a@example.org", "s\r\nBcc: evil@example.org", "", "TalvoSMSOK", nullptr));
    EXPECT_FALSE(p->SendMessage("t", "a@example.org", "s", "Name\nBcc: evil@example.org", "TalvoSMSOK", nullptr));
    // There is no event to wait for when nothing is sent. The pause gives a mail that slipped
    // through time to pass the relay and show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(SinkCount(), before);
}

TEST_F(SmtpTest, SmtpClientStuffsDotsAndAnnouncesTheSize) {
    // Straight to the sink: no authentication offered, so the login succeeds
    // without one, and the sink sees the envelope as sent.
    mail::TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = Peers().Port("sink");
    smtp.UserName = "ignored";
    smtp.Password = "ignored";
    ASSERT_TRUE(smtp.Login()) << smtp.ResultString;
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_TRUE(smtp.ESMTPSize);
    // Covers the line forms that need care: a single dot, two dots, a dot before text, a bare LF,
    // a bare CR, and a last line without an end.
    const std::string data = "Subject: dots\r\n\r\n.\r\n..\r\n.x\nlone LF\rlone CR\r\nend";
    // The size is the caller's figure and not measured from the data: 1234 is far more than the
    // text above and must appear unchanged as SIZE=1234.
    ASSERT_TRUE(smtp.MailFrom("from@example.org", 1234));
    ASSERT_TRUE(smtp.MailTo("to@example.org"));
    ASSERT_TRUE(smtp.MailData(data));
    smtp.Logout();
    auto sink = Peers().WaitSink(1);
    ASSERT_FALSE(sink.empty());
    const auto& m = sink.back();
    // The dots come back as they were, since the one added to each such line is taken off by the
    // receiver. The bare LF and bare CR have each become CR LF, and the last line has gained its
    // end.
    EXPECT_EQ(m.data, "Subject: dots\r\n\r\n.\r\n..\r\n.x\r\nlone LF\r\nlone CR\r\nend\r\n");
    EXPECT_EQ(m.mailOptions, std::vector<std::string>{"SIZE=1234"});
    EXPECT_FALSE(smtp.MailTo("bad\r\nDATA"));
}

TEST_F(SmtpTest, SmtpLoginMechanismsAndTls) {
    struct Case {
        const char* name;
        std::string port;
        bool fullSsl;
        std::string ca;
        std::string password;
        bool ok;
    };
    // The first two rows show both ways into TLS working. Each later row changes one thing, the CA
    // or the password, so its failure can only come from that.
    const std::vector<Case> cases = {
        {"STARTTLS on the plain port", Peers().Port("submission"), false, Peers().CAFile(), Peers().Password(), true},
        {"implicit TLS", Peers().Port("submissions"), true, Peers().CAFile(), Peers().Password(), true},
        {"implicit TLS without the CA", Peers().Port("submissions"), true, "", Peers().Password(), false},
        {"STARTTLS without the CA", Peers().Port("submission"), false, "", Peers().Password(), false},
        {"wrong password", Peers().Port("submission"), false, Peers().CAFile(), "wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mail::TSMTPSend smtp;
        smtp.TargetHost = "localhost";
        smtp.TargetPort = c.port;
        smtp.FullSSL = c.fullSsl;
        smtp.AutoTLS = true;
        smtp.UserName = Peers().User();
        smtp.Password = c.password;
        // With an empty CA file the peers' certificate cannot be verified, so Login has to fail
        // although the password is right.
        smtp.Sock().TrustedCAFile = c.ca;
        smtp.Sock().TimeoutMs = 10000;
        // Non-fatal, so that one failing row does not hide the results of those after it.
        EXPECT_EQ(smtp.Login(), c.ok) << smtp.ResultString;
        if (c.ok) {
            EXPECT_TRUE(smtp.AuthDone);
            // Offered PLAIN LOGIN CRAM-MD5: the fixed order takes CRAM-MD5. The server's log
            // process may write the line a little after the answer.
            EXPECT_TRUE(test::WaitUntil(
                [] { return text::FindNoCase(Peers().Log(), "method=CRAM-MD5") != std::string::npos; },
                std::chrono::seconds(10)))
                << Peers().Log();
            // Matters most for the STARTTLS row, where the connection begins in plain text and
            // must have been upgraded by the end of Login.
            EXPECT_TRUE(smtp.Sock().IsTLS());
            EXPECT_TRUE(smtp.Logout());
        }
    }
}

}  // namespace
}  // namespace talvo
