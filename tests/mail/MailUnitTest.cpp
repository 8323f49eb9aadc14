// The provider contract, and the pieces of the mail transport that need no
// real server: names, encodings, sender addresses, MIME, and protocol situations
// played by a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/GmailMail.h"
#include "mail/ImapClient.h"
#include "mail/ImapProvider.h"
#include "mail/MailProvider.h"
#include "mail/Mime.h"
#include "mail/Punycode.h"
#include "mail/SmtpClient.h"
#include "ScriptedServer.h"
#include "support/TempDir.h"

namespace talvo {
namespace {

using test::ImapTag;
using test::ScriptedServer;

// ---- Provider contract ----------------------------------------------------------

TEST(MailProviderFactory, KindsTable) {
    struct Case {
        int kind;
        bool created;
        std::string name;
    };
    // Name and factory are asked separately: kind 1 has a name but yields no provider, while 0, 5
    // and -1 yield neither.
    const std::vector<Case> cases = {
        {0, false, ""}, {1, false, "GroupWise"}, {2, true, "GMail"}, {3, true, "IMAP4/SMTP"},
        {4, true, "Exchange"}, {5, false, ""}, {-1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(ProviderNameOf(c.kind), c.name);
        auto p = MakeMailProvider(c.kind);
        EXPECT_EQ(p != nullptr, c.created);
        // Rows without a provider end here, since the calls below need an object.
        if (p) {
            EXPECT_EQ(p->GetProviderType(), c.kind);
            EXPECT_EQ(p->GetProviderName(), c.name);
            EXPECT_FALSE(p->Connected());
        }
    }
}

// An unconnected provider must answer each call with false or an empty list and not try to connect
// by itself. The proof is the counter of connection attempts, compared with its value at the start
// because other tests in the same process may have raised it.
TEST(MailProviderImap, NeverConnectedSendsNothingAndOpensNoSocket) {
    auto before = mail::TTCPBlockSocket::ConnectAttempts();
    auto p = MakeMailProvider(IMAP4Provider);
    // The SMTP fields belong to the concrete class. A cast to a reference throws if the factory
    // made something else, so a wrong type cannot slip through as null.
    auto& imap = dynamic_cast<TIMAPProvider&>(*p);
    // Server and port are filled in, so that the refusals below cannot come from a missing
    // address.
    imap.SMTP_Domain = "127.0.0.1";
    imap.SMTP_Port = "25";
    test::TempDir dir;
    // The attachment really exists on disk, which rules out a missing file as the reason for the
    // second refusal.
    test::WriteAll(dir / "Text.htm", "<p>x</p>");
    TAttachment attachment(dir / "Text.htm", "Text.htm");
    EXPECT_FALSE(p->SendMessage("text", "user@example.com", "subject", "", "TalvoSMSOK", nullptr));
    EXPECT_FALSE(p->SendMessage("", "user@example.com", "subject", "x", "TalvoSMSOK", &attachment));
    EXPECT_TRUE(p->GetNewMails().empty());
    EXPECT_TRUE(p->GetAddressBookList().empty());
    EXPECT_FALSE(p->SetCurrentAddressBook("Company"));
    EXPECT_TRUE(p->GetContacts("Company").empty());
    // Closing and freeing must also work without a session. Free does not end the object's life,
    // as Connected is still asked afterwards.
    p->CloseSession();
    p->Free();
    EXPECT_FALSE(p->Connected());
    EXPECT_EQ(mail::TTCPBlockSocket::ConnectAttempts(), before);
}

// ---- Encodings --------------------------------------------------------------------

TEST(MailImapUtf7, FolderNamesTable) {
    // IMAP's modified UTF-7 writes "&" as "&-" and other non-ASCII text as UTF-16BE in base64,
    // without padding and with "," in place of "/". So U+00FC, bytes 00 FC, becomes "&APw-", and
    // U+1F600 goes through its surrogate pair D83D DE00 to "&2D3eAA-".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"INBOX", "INBOX"},
        {"Sent & Received", "Sent &- Received"},
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
    };
    for (const auto& [utf8, mutf7] : cases) {
        // Both directions are checked on each row, because folder names are encoded in commands
        // and decoded from LIST replies.
        EXPECT_EQ(mail::EncodeImapUtf7(utf8), mutf7) << utf8;
        EXPECT_EQ(mail::DecodeImapUtf7(mutf7), utf8) << mutf7;
    }
    // A broken shift sequence stays as it was.
    EXPECT_EQ(mail::DecodeImapUtf7("a&%%-b"), "a&%%-b");
}

TEST(MailPunycode, DomainsTable) {
    // Just the labels with non-ASCII letters are converted; the others keep their spelling, and
    // empty labels and dots stay in place. The literal of the second row is broken after \xBC
    // because the "c" that follows would be taken as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mail.example.com", "mail.example.com"},
        {"b\xC3\xBC" "cher.example.com", "xn--bcher-kva.example.com"},
        {"host.m\xC3\xBC" "nchen", "host.xn--mnchen-3ya"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp", "xn--wgv71a119e.jp"},
        {"Ab\xC3\xBC", "xn--Ab-yka"},
        {"", ""},
        {"a..b", "a..b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mail::PunycodeEncodeDomain(in), out) << in;
}

TEST(MailSmtpData, DotStuffingAndLineEnds) {
    // A line holding a single dot ends the DATA phase, so a dot at the start of a line is doubled.
    // Lone CR and lone LF become CR LF, and a last line without an end gets one: "..two\n.one"
    // turns into "...two\r\n..one\r\n". Dots inside a line are left alone, and empty input stays
    // empty without a line end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\nb", "a\r\nb\r\n"},
        {".", "..\r\n"},
        {"x\r\n.\r\ny\r\n", "x\r\n..\r\ny\r\n"},
        {"..two\n.one", "...two\r\n..one\r\n"},
        {"lf\ncr\rcrlf\r\n", "lf\r\ncr\r\ncrlf\r\n"},
        {"mid.dot", "mid.dot\r\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mail::TSMTPSend::StuffData(in), out) << in;
}

// ---- Sender address of a fetched mail ----------------------------------------------

TEST(MailSender, FromHeaderTable) {
    // Brackets inside a quoted name or a comment do not count, so a display name that holds an
    // address is not taken for the sender. An escaped quote does not close the quoted name. Where
    // no filled pair of brackets in the right order is found, as in "Nobody <>" or "a> b <c", the
    // whole header is returned.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"boss@example.com", "boss@example.com"},
        {"Boss <boss@example.com>", "boss@example.com"},
        {"\"Smith <boss@example.com>\" <smith@example.com>", "smith@example.com"},
        {"\"Smith \\\" <boss@example.com>\" <smith@example.com>", "smith@example.com"},
        {"(comment <boss@example.com>) Smith <smith@example.com>", "smith@example.com"},
        {"=?utf-8?B?SsO8cmdlbg==?= <juergen@example.com>", "juergen@example.com"},
        {"Folded\r\n <folded@example.com>", "folded@example.com"},
        {"Nobody <>", "Nobody <>"},
        {"a> b <c", "a> b <c"},
        {"just text", "just text"},
    };
    for (const auto& [header, sender] : cases) EXPECT_EQ(mail::ExtractSenderAddress(header), sender) << header;
}

// ---- MIME -------------------------------------------------------------------------

TEST(MailMime, ReplyReadsBackAndRefusesLineBreaksInHeaders) {
    mail::ReplyMessage r;
    r.fromName = "SMS Server";
    r.fromAddress = "box@example.com";
    r.to = "user@example.com";
    r.subject = "Deliv: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // The text holds a line with a single dot and a non-ASCII sign. Both must come back unchanged
    // from the parser, so the builder has to encode the sign and must not double the dot; that
    // belongs to the sending step, StuffData.
    r.text = "line one\r\n.\r\n\xE2\x82\xAC 5\r\n";
    r.html = "<p>\xE2\x82\xAC</p>";
    std::string raw = mail::BuildMimeMessage(r);
    // CR LF everywhere, 7-bit on the wire.
    for (size_t i = 0; i < raw.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xE2 would be negative there and
        // pass as less than 0x80.
        ASSERT_LT(static_cast<unsigned char>(raw[i]), 0x80) << i;
        if (raw[i] == '\n') {
            ASSERT_EQ(raw[i - 1], '\r') << i;
        }
    }
    EXPECT_NE(raw.find("Content-Type: multipart/alternate"), std::string::npos);
    EXPECT_NE(raw.find("From: SMS Server <box@example.com>"), std::string::npos);
    mail::MimeMessage parsed;
    ASSERT_TRUE(parsed.Parse(raw));
    EXPECT_EQ(parsed.Subject(), r.subject);
    EXPECT_EQ(parsed.Text(), r.text);
    // The address is read back through the same function that is used on fetched mails, so what is
    // built and what is parsed agree on the form of From.
    EXPECT_EQ(mail::ExtractSenderAddress(parsed.FromHeader()), "box@example.com");

    // A line break in a header value has to be refused, not folded or dropped: the third value
    // would otherwise add a Bcc header of its own. Each case starts again from the good reply, so
    // a single field is bad at a time.
    for (const char* bad : {"a\rb", "a\nb", "a\r\nBcc: x@example.com"}) {
        mail::ReplyMessage s = r;
        s.subject = bad;
        EXPECT_THROW(mail::BuildMimeMessage(s), mail::EMailFormatError);
        s = r;
        s.to = std::string("user@example.com") + bad;
        EXPECT_THROW(mail::BuildMimeMessage(s), mail::EMailFormatError);
        s = r;
        s.fromName = bad;
        EXPECT_THROW(mail::BuildMimeMessage(s), mail::EMailFormatError);
    }
    // The length 3 is given because the string would otherwise end at the NUL and hold nothing but
    // "a".
    mail::ReplyMessage nul = r;
    nul.subject = std::string("a\0b", 3);
    EXPECT_THROW(mail::BuildMimeMessage(nul), mail::EMailFormatError);
}

// A reply to a comma-separated list names every recipient in To, as its
// envelope does.
TEST(MailMime, ReplyToSeveralRecipientsNamesThemAllInTo) {
    // The list has a comma inside quotes and an empty item between two commas. SplitRecipients
    // keeps empty items, but To must not show them, so three addresses are expected.
    const mail::ReplyMessage r{"SMS Server", "box@example.com",
                               "a@example.com, \"Doe, Jane\" <jane@example.com>, , k@example.com", "Deliv", "ok",
                               std::nullopt};
    const std::string raw = mail::BuildMimeMessage(r);
    // The leading CR LF ties the match to the start of a header line, so that a header merely
    // ending in "To: " is not found. The pattern is 6 characters long, hence at + 6 below.
    const size_t at = raw.find("\r\nTo: ");
    ASSERT_NE(at, std::string::npos) << raw;
    std::string to;  // unfolded
    for (size_t i = at + 6; i < raw.size(); ++i) {
        if (raw.compare(i, 2, "\r\n") == 0) {
            // A line break followed by a space or tab is a fold. The ++i here and the one of the
            // loop step over CR and LF, and the white space stays as part of the value. Any other
            // line break ends the header.
            if (i + 2 < raw.size() && (raw[i + 2] == ' ' || raw[i + 2] == '\t')) {
                ++i;
                continue;
            }
            break;
        }
        to += raw[i];
    }
    EXPECT_EQ(to, "a@example.com, \"Doe, Jane\" <jane@example.com>, k@example.com");
}

TEST(MailMime, HtmlFileEncodings) {
    test::TempDir dir;
    const std::string utf8 = "<p>\xC3\xBC</p>";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // All five rows spell the same eight characters. The UTF-16 rows give their length, 2 bytes of
    // mark and 8 times 2 of text, because the literals contain NULs. In the last row a lone 0xFC
    // is no valid UTF-8, so the bytes have to be read in a code page.
    const std::vector<Case> cases = {
        {"utf-8 with mark", "\xEF\xBB\xBF" + utf8},
        {"utf-8 without mark", utf8},
        {"utf-16le with mark", std::string("\xFF\xFE<\0p\0>\0\xFC\0<\0/\0p\0>\0", 18)},
        {"utf-16be with mark", std::string("\xFE\xFF\0<\0p\0>\0\xFC\0<\0/\0p\0>", 18)},
        {"code page", "<p>\xFC</p>"},
    };
    for (const auto& c : cases) {
        test::WriteAll(dir / "f.htm", c.bytes);
        EXPECT_EQ(mail::ReadTextFileAsUtf8(dir / "f.htm"), utf8) << c.name;
    }
    // A file that is not there gives an empty text instead of an exception, so the caller cannot
    // tell it from an empty file by the result.
    EXPECT_EQ(mail::ReadTextFileAsUtf8(dir / "missing.htm"), "");
}

// A forwarded mail attached as message/rfc822 must not lend its "@@" tags and text
// to the request; the sender's own text/plain parts still count.
// A mail's subject, text and sender are handed on as valid UTF-8 whatever the mail
// declares: 5- and 6-byte forms and code points above U+10FFFF are replaced.
TEST(MailMime, SubjectTextAndSenderAreAlwaysValidUtf8) {
    // The last two of the five groups are a UTF-8 encoded surrogate, U+D800, and an overlong
    // two-byte form. Both look well formed by their lead bytes and are still invalid. The bars
    // between the groups keep them from running into one another.
    const std::string bad = "\xF8\x88\x80\x80\x80|\xFC\x84\x80\x80\x80\x80|\xF4\x90\x80\x80|\xED\xA0\x80|\xC0\xAF";
    for (const char* charset : {"utf-8", "UTF8", "us-ascii", "iso-8859-1", ""}) {
        SCOPED_TRACE(charset);
        const std::string out = mail::BodyToUtf8("a" + bad + "z", charset);
        EXPECT_TRUE(text::IsValidUtf8(out)) << out;
        // The letters at both ends must survive: a broken sequence may not swallow its neighbours
        // when it is replaced.
        EXPECT_EQ(out.front(), 'a');
        EXPECT_EQ(out.back(), 'z');
    }
    for (const char* charset : {"utf-8", "windows-1252", "x-unknown"}) {
        SCOPED_TRACE(charset);
        // The raw bytes go into the display name, the subject and an 8bit body at once, so that no
        // transfer encoding hides them. The charsets cover a declared UTF-8 that is wrong, a
        // single-byte one and one that is unknown.
        const std::string raw = "From: J" + bad + " <user@example.com>\r\nSubject: [sms] " + bad +
                                "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
                                "\r\nContent-Transfer-Encoding: 8bit\r\n\r\nbody " + bad + "\r\n";
        mail::MimeMessage parsed;
        ASSERT_TRUE(parsed.Parse(raw));
        EXPECT_TRUE(text::IsValidUtf8(parsed.Subject())) << parsed.Subject();
        EXPECT_TRUE(text::IsValidUtf8(parsed.Text())) << parsed.Text();
        EXPECT_TRUE(text::IsValidUtf8(parsed.FromHeader())) << parsed.FromHeader();
        // Replacing the bytes must not cost the usable parts around them: the address is still
        // needed for the reply, and the good start of the body must stay.
        EXPECT_NE(parsed.FromHeader().find("<user@example.com>"), std::string::npos) << parsed.FromHeader();
        EXPECT_NE(parsed.Text().find("body "), std::string::npos) << parsed.Text();
    }
}

TEST(MailMime, AttachedMessagesContributeNoText) {
    // The tag and the word "secret" are the markers that the checks below look for in the
    // extracted text.
    const std::string forwarded =
        "From: old@example.com\r\nSubject: earlier\r\nContent-Type: text/plain\r\n\r\n"
        "@@to:+4915100000@@\r\nsecret text\r\n";
    struct Case {
        const char* name;
        std::string raw;
        std::string text;
    };
    const std::string head = "From: user@example.com\r\nSubject: [sms]\r\nMIME-Version: 1.0\r\n";
    // The rows place the forwarded mail after the text, between two texts and as the whole body.
    // In the second, the part after the attachment must still count, which gives "firstlast". The
    // last row shows that descending into a nested multipart is still allowed and that its HTML
    // twin adds no second "inner".
    const std::vector<Case> cases = {
        {"attached message after the text",
         head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                "--b1\r\nContent-Type: text/plain\r\n\r\nmine\r\n"
                "--b1\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" +
             forwarded + "--b1--\r\n",
         "mine"},
        {"inline message without disposition",
         head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                "--b1\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                "--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
             forwarded + "--b1\r\nContent-Type: text/plain\r\n\r\nlast\r\n--b1--\r\n",
         "firstlast"},
        {"whole body is a message", head + "Content-Type: message/rfc822\r\n\r\n" + forwarded, ""},
        {"nested multipart text stays",
         head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                "--b2\r\nContent-Type: text/plain\r\n\r\ninner\r\n"
                "--b2\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n--b2--\r\n"
                "--b1--\r\n",
         "inner"},
    };
    for (const auto& c : cases) {
        mail::MimeMessage parsed;
        ASSERT_TRUE(parsed.Parse(c.raw)) << c.name;
        const std::string text = parsed.Text();
        std::string letters = text;
        // Line ends between joined parts are not what is tested here, so they are removed before
        // the comparison. The markers are searched in the text as it was returned.
        std::erase_if(letters, [](char ch) { return ch == '\r' || ch == '\n'; });
        EXPECT_EQ(letters, c.text) << c.name;
        EXPECT_EQ(text.find("@@"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("secret"), std::string::npos) << c.name;
    }
}

// ---- Protocol situations with a scripted peer ----------------------------------------

void ImapTo(mail::TIMAPSend& imap, const ScriptedServer& server) {
    imap.TargetHost = "127.0.0.1";
    imap.TargetPort = server.Port();
    imap.UserName = "user";
    imap.Password = "secret";
    // With AutoTLS on, a script that announces STARTTLS is asked for it before any login; a script
    // that does not is used in plain text.
    imap.AutoTLS = true;
    // Short, so that a script without a fitting answer fails its test after seconds instead of
    // holding up the run.
    imap.Sock().TimeoutMs = 3000;
}

// An IMAP server's script: CAPABILITY is answered with the capabilities given;
// every other line goes to `other` (line and tag), and where it has no answer
// the command succeeds.
ScriptedServer::Reply ImapScript(std::string capabilities,
                                 std::function<std::string(const std::string&, const std::string&)> other = {}) {
    // The capabilities and the handler are captured by value because the returned function
    // outlives this call. What a handler itself captures by reference must live as long as the
    // server.
    return [capabilities, other](const std::string& line) -> std::string {
        const std::string tag = ImapTag(line);
        // Answered before the handler is asked, so a handler does not see CAPABILITY and cannot
        // change its answer.
        if (line.find("CAPABILITY") != std::string::npos)
            return "* CAPABILITY " + capabilities + "\r\n" + tag + " OK done\r\n";
        std::string answer = other ? other(line, tag) : std::string();
        // An empty answer means success, not silence: a handler that wants to refuse a command has
        // to return a reply of its own, tag included.
        return answer.empty() ? tag + " OK\r\n" : answer;
    };
}

// The fields are plain defaults, set before Login; a test that needs other names, another timeout
// or AutoTLS changes them after this call.
void SmtpTo(mail::TSMTPSend& smtp, const ScriptedServer& server) {
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = server.Port();
    smtp.UserName = "user";
    smtp.Password = "secret";
    smtp.Sock().TimeoutMs = 3000;
}

// PLAIN is announced, but LOGINDISABLED forbids LOGIN and no STARTTLS is on offer. The login must
// fail with that reason in the result. The search for "LOGIN" in all received lines would also
// catch an AUTHENTICATE LOGIN.
TEST(MailImapLogin, LoginIsNeverSentWhereTheServerDisablesIt) {
    ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1 LOGINDISABLED AUTH=PLAIN"));
    mail::TIMAPSend imap;
    ImapTo(imap, server);
    EXPECT_FALSE(imap.Login());
    EXPECT_NE(imap.ResultString.find("LOGINDISABLED"), std::string::npos);
    for (const auto& l : server.Received()) EXPECT_EQ(l.find("LOGIN"), std::string::npos) << l;
}

TEST(MailImapLogin, PreauthSkipsLoginAndQuotesOrLiteralsArguments) {
    {
        // PREAUTH in the greeting says that the session is already authenticated. Login must then
        // succeed and set AuthDone without sending the credentials.
        ScriptedServer server("* PREAUTH welcome\r\n", ImapScript("IMAP4rev1"));
        mail::TIMAPSend imap;
        ImapTo(imap, server);
        EXPECT_TRUE(imap.Login());
        EXPECT_TRUE(imap.AuthDone());
        for (const auto& l : server.Received()) EXPECT_EQ(l.find("LOGIN"), std::string::npos) << l;
    }
    {
        // A quoted password with escapes, and an 8-bit one as a literal after the
        // server's continuation.
        auto loginTag = std::make_shared<std::string>();
        // A LOGIN that announces a literal pauses for "+" before the rest is sent. The literal's
        // line carries no tag, so the tag of the command is kept to complete it; without it the
        // client would wait for an answer that does not come.
        auto login = [loginTag](const std::string& line, const std::string& tag) -> std::string {
            if (line.find(" LOGIN ") != std::string::npos) {
                *loginTag = tag;
                return "+ go ahead\r\n";
            }
            if (!loginTag->empty()) return *loginTag + " OK logged in\r\n";
            return "";
        };
        ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1", login));
        mail::TIMAPSend imap;
        ImapTo(imap, server);
        imap.UserName = "us\"er\\x";
        imap.Password = "p\xC3\xA4ss";
        EXPECT_TRUE(imap.Login()) << imap.ResultString;
        auto got = server.Received();
        ASSERT_GE(got.size(), 3u);
        EXPECT_NE(got[1].find("LOGIN \"us\\\"er\\\\x\" {5}"), std::string::npos) << got[1];
        EXPECT_EQ(got[2], "p\xC3\xA4ss");  // the literal's own CR LF ends the line here
    }
}

TEST(MailImapLogin, SilentServerTimesOut) {
    // Neither a greeting nor a reply is sent, so the client is left waiting for the first line.
    ScriptedServer server("", [](const std::string&) { return std::string(); });
    mail::TIMAPSend imap;
    ImapTo(imap, server);
    imap.Sock().TimeoutMs = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(imap.Login());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The bound is ten times the timeout of 300 ms, which leaves room for a busy machine and still
    // shows that the wait was cut short.
    EXPECT_LT(ms, 3000);
    EXPECT_NE(imap.ResultString.find("timed out"), std::string::npos) << imap.ResultString;
}

// A server that never finishes its reply, quickly (the reply's size limit ends
// it) or slowly (the command's deadline ends it): the call ends well before the
// server gives up, with the connection closed and the reason in the result.
TEST(MailPeerBabble, ImapAndSmtpRepliesEndWithinTheirLimits) {
    struct Case {
        bool imap;
        int pauseMs;
        const char* reason;
    };
    // In the slow rows a line arrives about every 50 ms, far within the timeout of 1000 ms, so a
    // limit on single reads would not end them. It takes a deadline over the whole reply.
    for (const auto& c : std::vector<Case>{{true, 0, "too long"},
                                           {true, 50, "in time"},
                                           {false, 0, "too long"},
                                           {false, 50, "in time"}}) {
        SCOPED_TRACE(std::string(c.imap ? "IMAP" : "SMTP") + (c.pauseMs ? " slow" : " fast"));
        // The fast one sends many lines at a time.
        std::string lines;
        // Neither line can complete a reply: "* OK" lacks the command's tag, and the hyphen in
        // "250-" announces a further line.
        for (int i = 0; i < (c.pauseMs ? 1 : 512); ++i) lines += c.imap ? "* OK still talking\r\n" : "250-still talking\r\n";
        // The script refers to the string built above. That is declared before the server and so
        // is destroyed after it, at the end of the row.
        ScriptedServer server(c.imap ? "* OK ready\r\n" : "220 ready\r\n",
                              [&lines](const std::string&) { return "<babble>" + lines; });
        // Set before the client connects, so the first reply already runs with these values.
        server.babblePauseMs = c.pauseMs;
        // The fast one's deadline is far: reading up to the size limit took more than
        // eight seconds under ThreadSanitizer on a busy machine.
        server.babbleForMs = 120000;
        const int fastDeadlineMs = 50000;
        const auto start = std::chrono::steady_clock::now();
        std::string result;
        if (c.imap) {
            mail::TIMAPSend imap;
            ImapTo(imap, server);
            imap.Sock().TimeoutMs = c.pauseMs ? 1000 : fastDeadlineMs;
            EXPECT_FALSE(imap.Login());
            EXPECT_FALSE(imap.Sock().Connected());
            result = imap.ResultString;
        } else {
            mail::TSMTPSend smtp;
            SmtpTo(smtp, server);
            smtp.Sock().TimeoutMs = c.pauseMs ? 1000 : fastDeadlineMs;
            EXPECT_FALSE(smtp.Login());
            EXPECT_FALSE(smtp.Sock().Connected());
            // Lines of a reply that did not finish must not be left for a caller to read as an
            // answer.
            EXPECT_TRUE(smtp.FullResult.empty());
            result = smtp.ResultString;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Half of 120000 is 60000 ms, above the 50000 ms deadline of the fast rows and far below
        // the time after which the server would stop by itself. Raising one of the numbers means
        // looking at the others.
        EXPECT_LT(ms, server.babbleForMs / 2);
        EXPECT_NE(result.find(c.reason), std::string::npos) << result;
        // What the server managed to send is bounded too, which shows that the client stopped
        // reading instead of taking in everything on offer.
        EXPECT_LT(server.Babbled(), 64u * 1024u * 1024u);
    }
}

TEST(MailImapLogin, StartTlsRefusalEndsTheLogin) {
    // The server offers STARTTLS and then refuses it. Going on in plain text would put the
    // password on an unencrypted line, so the login has to end here, without any LOGIN command.
    auto startTls = [](const std::string& line, const std::string& tag) -> std::string {
        if (line.find("STARTTLS") != std::string::npos) return tag + " BAD not now\r\n";
        return "";
    };
    ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1 STARTTLS", startTls));
    mail::TIMAPSend imap;
    ImapTo(imap, server);
    EXPECT_FALSE(imap.Login());
    for (const auto& l : server.Received()) EXPECT_EQ(l.find("LOGIN"), std::string::npos) << l;
}

TEST(MailSmtpLogin, MechanismsAreTriedInTheFixedOrder) {
    // Offered as LOGIN, PLAIN, XOAUTH2: tried XOAUTH2, PLAIN, then LOGIN.
    ScriptedServer server("220 ready\r\n", [](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250-SIZE 1000\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n";
        // A refused token is answered with a 334 challenge first, not with the final code. The
        // client has to send an empty line to get the 535, and only then is the session ready for
        // the next mechanism.
        if (line.rfind("AUTH XOAUTH2", 0) == 0) return "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n";
        if (line.empty()) return "535 5.7.8 token refused\r\n";
        if (line.rfind("AUTH PLAIN", 0) == 0) return "535 5.7.8 no\r\n";
        // AUTH LOGIN asks twice and takes one line each time. The script matches both lines
        // exactly, so any other content gets a 500 and the login fails.
        if (line == "AUTH LOGIN") return "334 VXNlcm5hbWU6\r\n";
        if (line == "dXNlcg==") return "334 UGFzc3dvcmQ6\r\n";
        if (line == "c2VjcmV0") return "235 2.7.0 ok\r\n";
        if (line == "QUIT") return "221 bye\r\n";
        return "500 what\r\n";
    });
    mail::TSMTPSend smtp;
    SmtpTo(smtp, server);
    // EHLO takes an ASCII host name, so the accented one must arrive in its Punycode form.
    smtp.SystemName = "r\xC3\xA9lais.example.com";
    ASSERT_TRUE(smtp.Login()) << smtp.ResultString;
    EXPECT_TRUE(smtp.AuthDone);
    EXPECT_TRUE(smtp.ESMTPSize);
    EXPECT_EQ(smtp.MaxSize, 1000);
    auto got = server.Received();
    // Seven lines are expected: EHLO, XOAUTH2 and its empty line, PLAIN, LOGIN and the two lines
    // that follow it. The order in the EHLO reply has no influence.
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[0], "EHLO xn--rlais-bsa.example.com");
    EXPECT_EQ(got[1].rfind("AUTH XOAUTH2 ", 0), 0u);
    EXPECT_EQ(got[2], "");
    EXPECT_EQ(got[3].rfind("AUTH PLAIN ", 0), 0u);
    EXPECT_EQ(got[4], "AUTH LOGIN");
}

// A server without AUTH has nothing to log in to, so Login succeeds while AuthDone stays false. A
// caller that needs to know whether credentials were accepted has to read AuthDone, not the result
// of Login.
TEST(MailSmtpLogin, NoAuthCapabilityAcceptsTheLogin) {
    ScriptedServer server("220 ready\r\n", [](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250 8BITMIME\r\n";
        return "250 ok\r\n";
    });
    mail::TSMTPSend smtp;
    SmtpTo(smtp, server);
    EXPECT_TRUE(smtp.Login());
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_FALSE(smtp.ESMTPSize);
}

TEST(MailSocket, TlsRefusesPlainBytesSentAheadOfTheHandshake) {
    // A STARTTLS answer followed at once by injected plain text.
    ScriptedServer server("220 ready\r\n", [](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250 STARTTLS\r\n";
        // Both lines go out in one reply, so the second may already be in the client's buffer when
        // the handshake is due. Kept there, it would be read afterwards as if it had come through
        // the encrypted connection.
        if (line == "STARTTLS") return "220 go ahead\r\n250 injected\r\n";
        return "250 ok\r\n";
    });
    mail::TSMTPSend smtp;
    SmtpTo(smtp, server);
    smtp.AutoTLS = true;
    EXPECT_FALSE(smtp.Login());
    // The reason is checked as well, because a plain failure of the handshake with this script
    // would make Login return false too.
    EXPECT_NE(smtp.ResultString.find("before the TLS handshake"), std::string::npos) << smtp.ResultString;
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(MailTransportSettings, ComeFromTheInstallation) {
    test::TempDir dir;
    Installation inst(dir.path());
    // The defaults hold for the whole process, so they are kept and put back at the end. The
    // checks in between are EXPECTs, which do not leave the function when they fail.
    auto saved = mail::MailTransportDefaults();
    // Nothing has been set yet: no CA file and 60000 ms are what an empty installation gives.
    mail::ApplyMailTransportSettings(inst);
    EXPECT_EQ(mail::MailTransportDefaults().trustedCAFile, "");
    EXPECT_EQ(mail::MailTransportDefaults().timeoutMs, 60000);
    inst.Set("Mail", "TrustedCAFile", "/etc/talvosms/company-ca.pem");
    // The setting is in seconds and the socket counts milliseconds, so "15" becomes 15000.
    inst.Set("Mail", "Timeout", "15");
    mail::ApplyMailTransportSettings(inst);
    EXPECT_EQ(mail::MailTransportDefaults().trustedCAFile, "/etc/talvosms/company-ca.pem");
    EXPECT_EQ(mail::MailTransportDefaults().timeoutMs, 15000);
    // A socket takes the timeout from the defaults in force when it is made.
    mail::TTCPBlockSocket s;
    EXPECT_EQ(s.TimeoutMs, 15000);
    mail::SetMailTransportDefaults(saved);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// Responses as servers write them: literals holding protocol-looking text,
// unsolicited FETCH responses, odd SEARCH entries, LIST names as literals.
TEST(MailImapResponses, LiteralsSearchListAndCopyUid) {
    // The body holds what a careless reader would stop at: a closing parenthesis, a literal size
    // in braces and a line that looks like a tagged OK. The client must take exactly the announced
    // number of bytes and look at none of them.
    const std::string body = "Subject: x\r\n\r\nA ) paren, a {12} brace\r\nA0003 OK fake tag\r\n";
    auto commands = [&body](const std::string& line, const std::string& tag) -> std::string {
        // UIDs are unsigned 32-bit numbers. 4294967295 is the largest and is kept; 4294967296, -1
        // and x12 are skipped without spoiling the rest of the list.
        if (line.find("UID SEARCH") != std::string::npos)
            return "* SEARCH 7 x12 4294967295 4294967296 -1 3000000000\r\n" + tag + " OK done\r\n";
        // An unasked flag update for another mail comes first, and more items follow the literal.
        // The body has to be taken from the response that carries UID 7.
        if (line.find("UID FETCH 7 ") != std::string::npos)
            return "* 1 FETCH (FLAGS (\\Seen) UID 5)\r\n* 2 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) +
                   "}\r\n" + body + " FLAGS ())\r\n" + tag + " OK done\r\n";
        // An OK without any data means that the mail is gone, which FetchMess must report as false
        // although the command succeeded.
        if (line.find("UID FETCH 8 ") != std::string::npos) return tag + " OK nothing\r\n";
        // The first name is a literal of 15 bytes with NIL as its delimiter, the second a quoted
        // string. The name is decoded from modified UTF-7 after it is read, so the size counts the
        // encoded form.
        if (line.find("LIST") != std::string::npos)
            return "* LIST (\\HasNoChildren) NIL {15}\r\nArchiv &AOQ-hnl\r\n* LIST () \"/\" \"Plain\"\r\n" + tag +
                   " OK done\r\n";
        if (line.find("UID COPY 7") != std::string::npos) return tag + " OK [COPYUID 99 7 42] done\r\n";
        return "";
    };
    test::ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1 UIDPLUS", commands));
    mail::TIMAPSend imap;
    ImapTo(imap, server);
    ASSERT_TRUE(imap.Login()) << imap.ResultString;
    // Switches the calls below to their UID forms, the ones this script has answers for.
    imap.UID = true;
    std::vector<uint32_t> uids;
    ASSERT_TRUE(imap.SearchMess("UNSEEN", uids));
    EXPECT_EQ(uids, (std::vector<uint32_t>{7, 4294967295u, 3000000000u}));
    std::string message;
    ASSERT_TRUE(imap.FetchMess(7, message));
    EXPECT_EQ(message, body);
    EXPECT_FALSE(imap.FetchMess(8, message));
    std::vector<std::string> folders;
    ASSERT_TRUE(imap.List("", "*", folders));
    EXPECT_EQ(folders, (std::vector<std::string>{"Archiv \xC3\xA4hnl", "Plain"}));
    std::optional<uint32_t> copy;
    ASSERT_TRUE(imap.CopyMess(7, "Plain", &copy));
    // Of "COPYUID 99 7 42" the last number is the UID of the copy; 99 belongs to the folder and 7
    // is the source.
    EXPECT_EQ(copy, std::optional<uint32_t>(42));
    // The connection is still in step after all of it.
    EXPECT_TRUE(imap.NoOp());
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// The COPYUID response code of a move of several mails: its uid-sets spelled out
// and paired in order, or no pairing at all when they cannot be trusted.
TEST(MailImapResponses, CopyUidSetsArePairedInOrder) {
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* text;
        Pairs pairs;
    };
    const Case cases[] = {
        {"OK [COPYUID 38505 304 3956] Done", {{304, 3956}}},
        {"OK [COPYUID 38505 304,319:320 3956:3958] Done", {{304, 3956}, {319, 3957}, {320, 3958}}},
        {"* OK [copyuid 1 1:3,7 10,12:14] Moved", {{1, 10}, {2, 12}, {3, 13}, {7, 14}}},
        // Either end of a range may come first.
        {"OK [COPYUID 1 5:3 20:22] x", {{3, 20}, {4, 21}, {5, 22}}},
        {"OK [COPYUID 1 1:3 10:11] lengths differ", {}},
        {"OK [COPYUID 1 1:4294967295 1:4294967295] more than asked", {}},
        {"OK [COPYUID 1 1,,2 3:4] empty item", {}},
        {"OK [COPYUID 1 0 5] zero", {}},
        {"OK [COPYUID 1 a:3 5:7] garbage", {}},
        {"OK [COPYUID 1 1:* 5:7] star", {}},
        {"OK [COPYUID x 1 5] no validity", {}},
        {"OK [COPYUID 1 1 5 unclosed", {}},
        {"OK [COPYUID 1 1] short", {}},
        {"OK Done", {}},
    };
    // The 8 limits how many mails may be paired. It also keeps a range such as 1:4294967295 from
    // being spelled out into billions of entries. With 304,319:320 and 3956:3958 both sides give
    // three UIDs, paired by position; unequal lengths or one bad item void the whole result.
    for (const Case& c : cases) EXPECT_EQ(mail::ParseCopyUid(c.text, 8), c.pairs) << c.text;
    // The UIDs are sorted, the repeated 2 is dropped and neighbours are joined: 1, 2, 3 become
    // 1:3, and 9, 10 become 9:10.
    EXPECT_EQ(mail::FormatUidSet({7, 3, 1, 2, 9, 10, 2}), "1:3,7,9:10");
}

// The commands a handled mail costs: the selected folder is not selected again,
// and the target folder is looked for and made only when the move is refused.
TEST(MailImapMail, HandlingSendsOnlyTheFlagAndTheMoveWhileTheTargetExists) {
    // The state of the server: "SMS" is there from the start, and "Made" joins once it is created.
    // "Refusing" is not in the set, since the script reports it through LIST and refuses the move
    // before looking here.
    std::set<std::string> folders{"SMS"};
    std::mutex lock;
    auto commands = [&](const std::string& line, const std::string& tag) -> std::string {
        std::lock_guard<std::mutex> g(lock);
        // One character is taken as the UID, here and in the move below, so the mails of this test
        // must keep one-digit UIDs. The literal size 20 is the exact length of the small message.
        if (line.find("UID FETCH") != std::string::npos)
            return "* 1 FETCH (UID " + line.substr(line.find("FETCH ") + 6, 1) +
                   " BODY[] {20}\r\nSubject: s\r\n\r\nbody\r\n)\r\n" + tag + " OK done\r\n";
        for (const char* target : {"SMS", "Made", "Refusing"}) {
            if (line.find(std::string("UID MOVE ") ) == std::string::npos ||
                line.find(std::string("\"") + target + "\"") == std::string::npos)
                continue;
            // Refused without TRYCREATE, while LIST shows the folder: the client has to conclude
            // that creating it would not help.
            if (std::string(target) == "Refusing") return tag + " NO over quota\r\n";
            if (!folders.count(target)) return tag + " NO [TRYCREATE] no such mailbox\r\n";
            return tag + " OK [COPYUID 1 " + line.substr(line.find("MOVE ") + 5, 1) + " 50] moved\r\n";
        }
        // There is no return here: the line falls through to the empty answer, which the script
        // turns into an OK.
        if (line.find("CREATE \"Made\"") != std::string::npos) folders.insert("Made");
        if (line.find("LIST") != std::string::npos && line.find("Refusing") != std::string::npos)
            return "* LIST () \"/\" \"Refusing\"\r\n" + tag + " OK done\r\n";
        return "";
    };
    test::ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1 MOVE UIDPLUS", commands));
    auto imap = std::make_shared<mail::TIMAPSend>();
    ImapTo(*imap, server);
    imap->AutoTLS = false;
    ASSERT_TRUE(imap->Login()) << imap->ResultString;
    imap->UID = true;
    ASSERT_TRUE(imap->SelectFolder("INBOX"));
    // The mails share one connection and name the folder they lie in. They are made before the
    // first mark, so what their construction sends is not counted below.
    TGmailMail first(7, imap, "INBOX"), second(8, imap, "INBOX"), third(9, imap, "INBOX");
    ASSERT_FALSE(first.GetRemoved());

    // Commands without their tags, from the n-th received line on.
    auto sentFrom = [&](size_t n) {
        std::vector<std::string> out;
        const auto lines = server.Received();
        // The tags are cut off at the first space because they change with each command; the
        // checks compare the commands themselves.
        for (size_t i = n; i < lines.size(); ++i) out.push_back(lines[i].substr(lines[i].find(' ') + 1));
        return out;
    };
    size_t mark = server.Received().size();
    first.SetMailRead(true);
    EXPECT_TRUE(first.MoveToFolder("SMS"));
    EXPECT_EQ(sentFrom(mark), (std::vector<std::string>{"UID STORE 7 +FLAGS (\\Seen)", "UID MOVE 7 \"SMS\""}));
    // After the move the mail goes by its UID in the new folder, taken from COPYUID. Keeping 7
    // would address a different mail or none.
    EXPECT_EQ(50u, first.MailID());

    // A missing folder is made, and the move tried once more.
    mark = server.Received().size();
    EXPECT_TRUE(second.MoveToFolder("Made"));
    // The empty LIST answer is what leads to CREATE. The move is then repeated once.
    EXPECT_EQ(sentFrom(mark), (std::vector<std::string>{"UID MOVE 8 \"Made\"", "LIST \"\" \"Made\"",
                                                        "CREATE \"Made\"", "UID MOVE 8 \"Made\""}));
    EXPECT_EQ("Made", second.FolderName());

    // A folder that exists and still refuses the mail: nothing is made, the mail stays.
    mark = server.Received().size();
    EXPECT_FALSE(third.MoveToFolder("Refusing"));
    // LIST finds the folder, so neither a CREATE nor a second move follows, and the mail keeps its
    // old folder name.
    EXPECT_EQ(sentFrom(mark), (std::vector<std::string>{"UID MOVE 9 \"Refusing\"", "LIST \"\" \"Refusing\""}));
    EXPECT_EQ("INBOX", third.FolderName());

    // A mail of another folder selects its own first.
    mark = server.Received().size();
    // This mail now lies in "Made" under UID 50, while INBOX is still selected. A UID has a
    // meaning only within its folder, so the SELECT must come before the STORE.
    second.SetMailRead(true);
    EXPECT_EQ(sentFrom(mark), (std::vector<std::string>{"SELECT \"Made\"", "UID STORE 50 +FLAGS (\\Seen)"}));
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(MailSocket, ProxyTunnelPlugsInThroughTheConnector) {
    test::ScriptedServer target("* OK target\r\n", [](const std::string&) { return std::string(); });
    mail::TTCPBlockSocket s;
    s.TimeoutMs = 3000;
    // Names under .invalid are reserved and do not resolve. The target itself is listening, so
    // "host not found" can come only from looking up the proxy.
    s.HTTPTunnelIP = "proxy.invalid";
    s.HTTPTunnelPort = "3128";
    // The HTTP tunnel reaches for the proxy, never for the target, and a proxy
    // that cannot be found is the reason of the failure.
    EXPECT_FALSE(s.Connect("127.0.0.1", target.Port()));
    EXPECT_EQ(s.LastError(), mail::cErrHostNotFound);
    EXPECT_FALSE(s.HTTPTunnel);

    // A tunnel unit installs its connector; here one that reaches the target
    // directly stands for an opened tunnel.
    std::string seenHost, seenPort;
    // The connector is set for the whole process and refers to the strings above, so it must be
    // removed before they go. It calls ConnectRaw because Connect would lead back to the
    // connector.
    mail::SetHTTPTunnelConnector([&](mail::TTCPBlockSocket& sock, const std::string& host, const std::string& port) {
        seenHost = host;
        seenPort = port;
        return sock.ConnectRaw(host, port);
    });
    EXPECT_TRUE(s.Connect("127.0.0.1", target.Port()));
    EXPECT_TRUE(s.HTTPTunnel);
    EXPECT_EQ(s.HTTPTunnelRemoteIP, "127.0.0.1");
    EXPECT_EQ(seenPort, target.Port());
    std::string line;
    // Reading the greeting shows that the socket handed back by the connector is the one used from
    // here on.
    EXPECT_TRUE(s.RecvLine(line));
    EXPECT_EQ(line, "* OK target");
    mail::SetHTTPTunnelConnector(nullptr);
}

TEST(MailSocket, OverlongLineAndClosedPeer) {
    // The greeting is 1536000 bytes without a line end. RecvLine must give up and close the
    // connection, as the rest of such a line could not be told from the next reply.
    test::ScriptedServer server(std::string(1500 * 1024, 'x'), [](const std::string&) { return std::string(); });
    mail::TTCPBlockSocket s;
    s.TimeoutMs = 3000;
    ASSERT_TRUE(s.Connect("127.0.0.1", server.Port()));
    std::string line;
    EXPECT_FALSE(s.RecvLine(line));
    EXPECT_FALSE(s.Connected());
    // Until now failures came back as false. With this switch the same kind of failure throws,
    // here on sending over the closed connection.
    s.RaiseExcept = true;
    EXPECT_THROW(s.SendString("x"), mail::ESocketError);
}

// A name lookup that takes long (a name server that does not answer) gives way to
// a pause or stop as any other wait does; without one it is waited for.
TEST(MailSocket, ASlowNameLookupGivesWayToAStop) {
    test::ScriptedServer server("* OK ready\r\n", [](const std::string&) { return std::string(); });
    // Just this name is delayed, by 1500 ms, so connections made by address are not held up.
    mail::SetNameLookupHook([](const std::string& host) {
        if (host == "localhost") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    using Clock = std::chrono::steady_clock;
    mail::TTCPBlockSocket s;
    s.TimeoutMs = 10000;
    {
        const auto start = Clock::now();
        // The condition turns true after 200 ms, while the lookup needs 1500. Returning within
        // 1000 ms proves that Connect left the running lookup instead of checking for the stop
        // afterwards.
        mail::CancelScope stop([&] { return Clock::now() - start > std::chrono::milliseconds(200); });
        EXPECT_FALSE(s.Connect("localhost", server.Port()));
        EXPECT_EQ(s.LastError(), mail::cErrCancelled);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    }
    {
        // The same socket is used again after the cancelled attempt. With a condition that stays
        // false, the lookup is waited for, well within the timeout of 10000 ms.
        mail::CancelScope never([] { return false; });
        EXPECT_TRUE(s.Connect("localhost", server.Port())) << s.LastErrorDesc();
    }
    // The hook holds for the whole process and would delay later tests that connect to localhost.
    mail::SetNameLookupHook(nullptr);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(MailImapLogin, RefusedXoauth2FallsBackToLogin) {
    auto auth = [](const std::string& line, const std::string& tag) -> std::string {
        // The empty line that answers the challenge has no tag, so the NO that ends the command
        // needs the tag kept from AUTHENTICATE.
        static std::string pending;
        if (line.find("AUTHENTICATE XOAUTH2") != std::string::npos) {
            pending = tag;
            return "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n";
        }
        if (line.empty()) return pending + " NO [AUTHENTICATIONFAILED] token refused\r\n";
        if (line.find(" LOGIN ") != std::string::npos) return tag + " OK logged in\r\n";
        return "";
    };
    test::ScriptedServer server("* OK ready\r\n", ImapScript("IMAP4rev1 AUTH=XOAUTH2", auth));
    mail::TIMAPSend imap;
    ImapTo(imap, server);
    // The blanks around name and token are trimmed for XOAUTH2, but LOGIN sends the user name
    // exactly as it was set.
    imap.UserName = " user@example.com ";
    imap.OAuth2AccessToken = " token ";
    ASSERT_TRUE(imap.Login()) << imap.ResultString;
    auto got = server.Received();
    ASSERT_GE(got.size(), 4u);
    const std::string sasl = got[1].substr(got[1].find("XOAUTH2 ") + 8);
    // The fields are parted by the byte 0x01 and closed by two of them. The literal is broken
    // after \x01 because the "a" of "auth" would count as a hex digit.
    EXPECT_EQ(base64::DecodeLenient(sasl), "user=user@example.com\x01" "auth=Bearer token\x01\x01");
    EXPECT_EQ(got[2], "");
    EXPECT_NE(got[3].find("LOGIN \" user@example.com \" \"secret\""), std::string::npos) << got[3];
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(MailSmtpLogin, NtlmPlugsIntoItsPlaceInTheOrder) {
    test::ScriptedServer server("220 ready\r\n", [](const std::string& line) -> std::string {
        // The list is announced in the form "AUTH=" with an equals sign, and both names in it must
        // be recognised.
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250 AUTH=PLAIN NTLM\r\n";
        if (line == "AUTH NTLM stand-in") return "235 2.7.0 ok\r\n";
        return "535 5.7.8 no\r\n";
    });
    mail::TSMTPSend smtp;
    SmtpTo(smtp, server);
    smtp.UserName = "DOMAIN\\user";
    // Without an exchange for it, NTLM is passed over.
    smtp.SetAuthMechanism("NTLM", nullptr);
    EXPECT_FALSE(smtp.Login());
    // The exchange is set on this object, and the same object logs in again after the failed
    // attempt. It reports success by returning whether the server answered 235.
    smtp.SetAuthMechanism("NTLM", [](mail::TSMTPSend& s) { return s.SendCommand("AUTH NTLM stand-in") == 235; });
    EXPECT_TRUE(smtp.Login()) << smtp.ResultString;
    auto got = server.Received();
    // Two logins of two lines each, EHLO and one AUTH. A further line would mean that a second
    // mechanism was tried.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].rfind("AUTH PLAIN ", 0), 0u);  // first login: PLAIN only
    EXPECT_EQ(got[3], "AUTH NTLM stand-in");        // second: NTLM before PLAIN
}

}  // namespace
}  // namespace talvo
