// Pieces of the SMTP functions, the OAuth2 client and the process proxy that
// need no real peer: text tables, and SMTP AUTH NTLM against a scripted server.
#include <gtest/gtest.h>

#include "core/Crypto.h"
#include "core/Text.h"
#include "mail/Ntlm.h"
#include "mail/OAuth2.h"
#include "mail/ProcessProxy.h"
#include "mail/SmtpClient.h"
#include "ScriptedServer.h"

namespace talvo {
namespace {

using mail::TOAuth;

// Both parts come back trimmed, so " smtp.example.com : 587 " gives "smtp.example.com" and "587".
// The port stays text, and a missing port and a bare trailing colon both give an empty one.
TEST(MailSmtpRaw, HostAndPortTable) {
    struct Case {
        std::string in, host, port;
    };
    for (const auto& c : std::vector<Case>{{"smtp.example.com:465", "smtp.example.com", "465"},
                                           {" smtp.example.com : 587 ", "smtp.example.com", "587"},
                                           {"smtp.example.com", "smtp.example.com", ""},
                                           {"smtp.example.com:", "smtp.example.com", ""},
                                           {"", "", ""}}) {
        // Fresh strings for each row keep the result of the row before from passing as an answer.
        std::string host, port;
        mail::SplitHostAndPort(c.in, host, port);
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(MailSmtpRaw, RecipientSplittingTable) {
    struct Case {
        std::string in;
        std::vector<std::string> items;
    };
    for (const auto& c : std::vector<Case>{
             {"a@example.com", {"a@example.com"}},
             {"a@example.com, b@example.com", {"a@example.com", "b@example.com"}},
             {", a@example.com", {"", "a@example.com"}},
             {"a@example.com, , c@example.com", {"a@example.com", "", "c@example.com"}},
             {"\"Doe, Jane\" <jane@example.com>, k@example.com", {"\"Doe, Jane\" <jane@example.com>", "k@example.com"}},
         }) {
        EXPECT_EQ(mail::SplitRecipients(c.in), c.items) << c.in;
    }
    // The address is what stands between the angle brackets. Without brackets the text is trimmed,
    // and with an opening bracket alone it comes back whole.
    EXPECT_EQ(mail::BareAddress("\"Doe, Jane\" <jane@example.com>"), "jane@example.com");
    EXPECT_EQ(mail::BareAddress("  k@example.com "), "k@example.com");
    EXPECT_EQ(mail::BareAddress("SMS Server <box@example.com>"), "box@example.com");
    EXPECT_EQ(mail::BareAddress("broken <box@example.com"), "broken <box@example.com");
}

// The client sends its negotiate message, gets the challenge in a 334 reply and answers with a
// message that the script keeps. PLAIN is offered too but refused, so a successful login must have
// gone through NTLM.
TEST(MailSmtpRaw, AuthNtlmExchange) {
    // A challenge with the NTLM2 session flag and Unicode.
    std::string challenge(56, '\0');
    // The explicit length 8 keeps the signature's closing NUL, which a plain literal would lose.
    challenge.replace(0, 8, std::string("NTLMSSP\0", 8));
    // Type and flags are little-endian: the type at offset 8 reads 2, and the three bytes from
    // offset 20 read 0x00080201. The zero fill supplies the rest.
    challenge[8] = 2;
    challenge[20] = 0x01;
    challenge[21] = 0x02;
    challenge[22] = 0x08;
    std::string sent3;
    test::ScriptedServer server("220 ready\r\n", [&](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250 AUTH NTLM PLAIN\r\n";
        if (line.rfind("AUTH NTLM ", 0) == 0) return "334 " + base64::Encode(challenge) + "\r\n";
        if (line.rfind("AUTH PLAIN", 0) == 0) return "535 no\r\n";
        if (line == "QUIT") return "221 bye\r\n";
        // No branch above matches the bare base64 of the client's last message, so it lands here.
        sent3 = line;
        return "235 2.7.0 ok\r\n";
    });
    mail::TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = server.Port();
    smtp.Sock().TimeoutMs = 3000;
    // Domain and user travel in one string and are split at the backslash; the checks below find
    // them as separate fields.
    smtp.UserName = "CORP\\alice";
    smtp.Password = "secret";
    smtp.SystemName = "ws7";
    ASSERT_TRUE(smtp.Login()) << smtp.ResultString;
    const auto got = server.Received();
    ASSERT_GE(got.size(), 3u);
    const std::string negotiate = base64::DecodeLenient(got[1].substr(10));
    EXPECT_EQ(negotiate.size(), 40u);  // version 3, without domain and workstation
    const std::string m = base64::DecodeLenient(sent3);
    // Guards the index and the substr calls below. The names follow one another in UTF-16LE: 8
    // bytes of domain from 72, 10 of user from 80, 6 of workstation from 90.
    ASSERT_GT(m.size(), 72u);
    EXPECT_EQ(m[8], 3);
    EXPECT_EQ(m.substr(72, 8), std::string("C\0O\0R\0P\0", 8));
    EXPECT_EQ(m.substr(80, 10), std::string("a\0l\0i\0c\0e\0", 10));
    // The literal is broken before the 7 because "\07" would be read as a single octal escape.
    EXPECT_EQ(m.substr(90, 6), std::string("w\0s\0" "7\0", 6));
}

// A lone "*" is how a client cancels a SASL exchange. Exactly three lines, EHLO, AUTH and "*",
// show that nothing was sent after it.
TEST(MailSmtpRaw, AuthNtlmMalformedChallengeIsAborted) {
    test::ScriptedServer server("220 ready\r\n", [&](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0) return "250-hello\r\n250 AUTH NTLM\r\n";
        if (line.rfind("AUTH NTLM ", 0) == 0) return "334 bm90IG50bG0=\r\n";
        if (line == "*") return "501 5.7.0 aborted\r\n";
        return "500 what\r\n";
    });
    mail::TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = server.Port();
    smtp.Sock().TimeoutMs = 3000;
    smtp.UserName = "alice";
    smtp.Password = "secret";
    EXPECT_FALSE(smtp.Login());
    const auto got = server.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "*");
}

// Numbers come back as their text, 3599 as "3599". A missing member, a null, a nested member, an
// array and text that is no JSON all give an empty string.
TEST(GmailOAuthText, JsonValueTable) {
    struct Case {
        std::string name, json, value;
    };
    for (const auto& c : std::vector<Case>{
             {"access_token", R"({"access_token": "ya29.a0", "expires_in": 3599, "token_type": "Bearer"})", "ya29.a0"},
             {"expires_in", R"({"access_token": "ya29.a0", "expires_in": 3599, "token_type": "Bearer"})", "3599"},
             {"expires_in", R"({"access_token": "x"})", ""},
             // The member, not the first place the name occurs.
             {"email", R"({"verified_email": true, "email": "box@example.com"})", "box@example.com"},
             {"access_token", R"({"note": "access_token inside", "access_token": "t"})", "t"},
             {"access_token", R"({"inner": {"access_token": "nested"}})", ""},
             {"access_token", "not json", ""},
             {"access_token", R"(["access_token"])", ""},
             {"refresh_token", R"({"refresh_token": null})", ""},
         }) {
        EXPECT_EQ(TOAuth::GetJSONParamValue(c.name, c.json), c.value) << c.json;
    }
}

// Values are percent-encoded, with a space as %20 and not as "+", while parameter names stay as
// they are. An empty list still yields the leading "?".
TEST(GmailOAuthText, EncodedUrlsAndParams) {
    mail::GoogleServiceSettings s;
    s.authEndpoint = "https://auth.example/o";
    s.clientId = "id 1&x";
    s.redirectUri = "http://127.0.0.1:8085";
    s.scope = "a b";
    TOAuth o(s);
    EXPECT_EQ(o.GetAccessURL(),
              "https://auth.example/o?client_id=id%201%26x&redirect_uri=http%3A%2F%2F127.0.0.1%3A8085&scope=a%20b"
              "&response_type=code");
    EXPECT_EQ(TOAuth::PrepareParams({"q=a b", "personFields=names,emailAddresses"}),
              "?q=a%20b&personFields=names%2CemailAddresses");
    EXPECT_EQ(TOAuth::PrepareParams({}), "?");
}

TEST(GmailProcessProxy, RecordTable) {
    struct Case {
        std::string address, port;
        bool use;
        int accessType;
        std::string text, curl;
    };
    for (const auto& c : std::vector<Case>{
             {"proxy.example", "3128", true, 3, "proxy.example:3128", "http://proxy.example:3128"},
             {"proxy.example", "", true, 3, "proxy.example:", "http://proxy.example:"},
             {"proxy.example", "3128", false, 1, "proxy.example:3128", ""},
             {"", "", false, 1, ":", ""},
         }) {
        // The record belongs to the whole process and is replaced by each call. The text is built
        // even with the proxy off, but CurlProxy is then empty. The last row leaves the proxy off
        // for whatever runs next.
        mail::TWindowsInternetSettings::SetProxyForCurrentProcess(c.address, c.port, c.use);
        const auto r = mail::TWindowsInternetSettings::Current();
        EXPECT_EQ(r.accessType, c.accessType) << c.address;
        EXPECT_EQ(r.proxyText, c.text);
        EXPECT_EQ(r.bypassText, "");
        EXPECT_EQ(mail::TWindowsInternetSettings::CurlProxy(), c.curl);
    }
}

}  // namespace
}  // namespace talvo
