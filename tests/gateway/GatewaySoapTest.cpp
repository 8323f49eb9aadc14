// The SOAP client against the fake gateway over loopback: the eight operations on
// the wire, errors as exceptions, the namespace setting, HTTPS verification.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>

#include "FakeGateway.h"
#include "GatewayTestSupport.h"
#include "core/Crypto.h"
#include "core/Installation.h"
#include "gateway/GatewayAccess.h"
#include "gateway/TalvoRelaygate.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Sends real SOAP requests to a fake gateway on loopback and compares what the client returns with
// what the fake recorded. Credentials are sealed first, the client posts them with their salt, and
// the fake deciphers the fields for the checks. A client is created only after its fake has
// started, since only then is the URL known. The registration supplies namespace, time-outs and CA
// file, so it must be in place before a client is made. Later tests cover failures, environment
// proxies, namespaces and certificates.
class GatewaySoapClient : public ::testing::Test {
protected:
    void SetUp() override {
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        client = GetTalvoRelaygateSoap(false, fake.Url());
        ASSERT_TRUE(client);
    }
    // Runs after each test of the fixture, so a badly formed request fails even a test whose own
    // checks pass. Comparing with an empty list, instead of asking for empty(), prints the errors.
    void TearDown() override { EXPECT_EQ(fake.ProtocolErrors(), std::vector<std::string>{}); }

    // Declared first, so it is in place before the client is made and goes away after it.
    TRegistrationScope registration{TestRegistration("")};
    TFakeGateway fake;
    TalvoRelaygateSoapPtr client;
};

TEST_F(GatewaySoapClient, SendOperationsCarryTheSealedFieldsInTheirOrder) {
    // Mixes XML markup, quotes and characters of two to four UTF-8 bytes. An XML parser turns a
    // literal CR LF into LF, so getting this text back unchanged shows that the sealed form
    // protects it.
    const std::string text = "Grüße <b>&amp; \"Ünïcödé\" ✓ 😀\r\nzweite Zeile";
    // A call transmits one salt, so its fields must all be sealed by the same object.
    SealedCredentials k = SealedCredentials::Make("acme", "s3cret");
    EXPECT_EQ(client->GWT_NewSendSMSCrypt(k.login, k.password, k.Seal("alice@example.test"),
                                          k.Seal("41791234567"), k.Seal(text), k.Seal("ACME"), k.salt, 42),
              "1|OK");
    // The older operation takes the same sealed fields but no message id.
    SealedCredentials k1 = SealedCredentials::Make("acme", "s3cret");
    EXPECT_EQ(client->GWT_SendSMSCrypt(k1.login, k1.password, k1.Seal("bob@example.test"), k1.Seal("4930"),
                                       k1.Seal("old form"), k1.Seal("B"), k1.salt),
              "1|OK");

    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    const TFakeCall& c = calls[0];
    // The header value is the namespace directly followed by the operation, and the double quotes
    // are part of it.
    EXPECT_EQ(c.soapAction, std::string("\"") + Installation::kDefaultGatewayNamespace + "GWT_NewSendSMSCrypt\"");
    EXPECT_EQ(c.contentType, "text/xml; charset=utf-8");
    EXPECT_EQ(c.salt, k.salt);
    EXPECT_EQ(c.Plain("LoginName"), "acme");
    EXPECT_EQ(c.Plain("Password"), "s3cret");
    EXPECT_EQ(c.Plain("Sender"), "alice@example.test");
    EXPECT_EQ(c.Plain("Recipient"), "41791234567");
    EXPECT_EQ(c.Plain("Text"), text);
    EXPECT_EQ(c.Plain("Name"), "ACME");
    EXPECT_EQ(c.Param("UserMessageID"), "42");
    EXPECT_NE(c.Param("Text"), text);  // never in the clear
    EXPECT_TRUE(c.credentialsOk);

    EXPECT_EQ(calls[1].op, "GWT_SendSMSCrypt");
    EXPECT_EQ(calls[1].Plain("password"), "s3cret");  // this operation spells it in lower case
    EXPECT_EQ(calls[1].Plain("Text"), "old form");
}

TEST_F(GatewaySoapClient, AvailabilityAndAccountChecks) {
    EXPECT_TRUE(client->WebservicesEnabled());
    // Switched off, the gateway still answers: the result is false, not an exception.
    fake.SetWebservicesEnabled(false);
    EXPECT_FALSE(client->WebservicesEnabled());

    SealedCredentials good = SealedCredentials::Make("acme", "s3cret", 3, 7);
    EXPECT_TRUE(client->LoginExistCrypt(good.login, good.password, good.salt));
    // A wrong password is likewise an ordinary "false" here.
    SealedCredentials bad = SealedCredentials::Make("acme", "wrong", 3, 7);
    EXPECT_FALSE(client->LoginExistCrypt(bad.login, bad.password, bad.salt));

    auto checks = fake.Calls("LoginExistCrypt");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].Plain("name"), "acme");
    EXPECT_EQ(checks[0].Plain("pass"), "s3cret");
    EXPECT_EQ(checks[1].Plain("pass"), "wrong");
    EXPECT_TRUE(fake.Calls("WebservicesEnabled")[0].params.empty());
}

struct Delivery {
    int code, id;
    // EXPECT_EQ on vectors of this type needs the comparison.
    bool operator==(const Delivery&) const = default;
};

// Finds the reports by their SMSDelivery child, so the name of the surrounding element does not
// matter. A missing UserMessageID would be read as 0.
std::vector<Delivery> ReadDeliveries(const std::string& xml) {
    pugi::xml_document doc;
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed parse is recorded
    // here, and the comparison in the caller then works on what was read.
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<Delivery> out;
    for (auto n : doc.select_nodes("//*[SMSDelivery]"))
        out.push_back({n.node().child("SMSDelivery").text().as_int(), n.node().child("UserMessageID").text().as_int()});
    return out;
}

// Both the ID attribute and a Body child are required, so other elements that happen to have an ID
// are left out.
std::vector<int> ReadIncomingIds(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    std::vector<int> out;
    for (auto n : doc.select_nodes("//*[@ID and Body]")) out.push_back(n.node().attribute("ID").as_int());
    return out;
}

TEST_F(GatewaySoapClient, DeliveryReportsAndIncomingMessages) {
    fake.AddDelivery(5, 11);
    fake.AddDelivery(6, 55);
    fake.AddDelivery(5, 22);  // a second report for the same id comes later in the list
    // The bodies contain "&" and "<", which must survive the trip through the XML answer.
    fake.AddIncoming({900, "01.02.2024 10:11:12", "41791234567", "4940123", 1, "[alice] Thanks & bye", 0});
    fake.AddIncoming({901, "01.02.2024 10:12:00", "41790000000", "4940123", 2, "<second>", 0});

    SealedCredentials k = SealedCredentials::Make("acme", "s3cret");
    const TXMLData reports = client->SMS_ResultDelivery(k.login, k.password, "5,6,7", k.salt);
    // The reports follow the requested ids, not the order in which they were added: both for 5,
    // then the one for 6. Id 7 has no report and is simply absent.
    EXPECT_EQ(ReadDeliveries(reports), (std::vector<Delivery>{{11, 5}, {22, 5}, {55, 6}}));
    EXPECT_EQ(fake.Calls("SMS_ResultDelivery")[0].Param("ListUserID"), "5,6,7");  // ids travel in clear

    k = SealedCredentials::Make("acme", "s3cret");
    const TXMLData incoming = client->GetUncollectedIncomingMessages(k.login, k.password, k.salt);
    EXPECT_EQ(ReadIncomingIds(incoming), (std::vector<int>{900, 901}));
    pugi::xml_document doc;
    doc.load_string(incoming.c_str());
    auto first = doc.select_node("//*[@ID='900']").node();
    EXPECT_STREQ(first.attribute("Date").value(), "01.02.2024 10:11:12");
    EXPECT_STREQ(first.attribute("Sender").value(), "41791234567");
    EXPECT_STREQ(first.attribute("Recipient").value(), "4940123");
    EXPECT_EQ(first.attribute("Count").as_int(), 1);
    EXPECT_STREQ(first.child("Body").text().get(), "[alice] Thanks & bye");

    k = SealedCredentials::Make("acme", "s3cret");
    // Message ids are separated by semicolons here, whereas the delivery request above uses
    // commas.
    EXPECT_TRUE(client->UpdateIncomingMessagesStatus(k.login, k.password, k.salt, "900;901"));
    EXPECT_EQ(fake.Acknowledged(), (std::vector<int>{900, 901}));
    EXPECT_EQ(fake.Calls("UpdateIncomingMessagesStatus")[0].Param("messageIdentifiers"), "900;901");

    k = SealedCredentials::Make("acme", "s3cret");
    // Once acknowledged, the messages no longer count as uncollected.
    EXPECT_TRUE(ReadIncomingIds(client->GetUncollectedIncomingMessages(k.login, k.password, k.salt)).empty());
    k = SealedCredentials::Make("acme", "s3cret");
    // This operation still returns acknowledged messages, but only those after the given id: 900
    // itself is left out and 901 comes back.
    EXPECT_EQ(ReadIncomingIds(client->GetIncomingMessages(k.login, k.password, k.salt, 900)),
              (std::vector<int>{901}));
    EXPECT_EQ(fake.Calls("GetIncomingMessages")[0].Plain("userName"), "acme");

    // Every call carried its own salt.
    std::set<std::string> salts;
    for (const auto& c : fake.Calls()) salts.insert(c.salt);
    // All calls in this test carry credentials, so none has to be subtracted from the count.
    EXPECT_EQ(salts.size(), fake.CallCount());
}

struct FailureCase {
    const char* name;
    TFakeReaction reaction;
    // The client's limit in milliseconds; the TimeOut case sets it well below the delay of the
    // reaction.
    long timeoutMs;
    std::string exceptionClass;
    std::string messagePart;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GatewaySoapFailure : public ::testing::TestWithParam<FailureCase> {};

// A fault, an HTTP error or a time-out reaches the caller as an exception, never
// as an answer.
TEST_P(GatewaySoapFailure, SurfacesAsAnException) {
    const FailureCase& p = GetParam();
    // The time-out reaches the client through the registration, so this has to come before the
    // client is created.
    TRegistrationScope registration(TestRegistration("", p.timeoutMs));
    TFakeGateway fake;
    fake.Start();
    // Reactions are queued per operation, so each of the two calls below needs its own.
    fake.Queue("GWT_NewSendSMSCrypt", p.reaction);
    fake.Queue("WebservicesEnabled", p.reaction);
    auto client = GetTalvoRelaygateSoap(false, fake.Url());
    const SealedCredentials k = SealedCredentials::Make("gateway-user", "gateway-password");
    // One call with sealed parameters and one without any, so that both a text and a true/false
    // result are covered.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] {
                 client->GWT_NewSendSMSCrypt(k.login, k.password, k.Seal("a@b.test"), k.Seal("41"), k.Seal("x"),
                                             k.Seal("S"), k.salt, 0);
             },
             [&] { client->WebservicesEnabled(); }}) {
        try {
            call();
            // Reached only when the call returned normally.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // Catching the base class and comparing the name lets one table cover both exception
            // types.
            EXPECT_EQ(e.ClassName(), p.exceptionClass);
            EXPECT_NE(std::string(e.what()).find(p.messagePart), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(fake.ProtocolErrors(), std::vector<std::string>{});
}

// In the TimeOut case a good answer, "1|OK", is held back for 3000 ms while the client waits only
// 300 ms, so the caller must see the exception and not the answer. The other cases allow 5000 ms,
// so that their own error comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySoapFailure,
    ::testing::Values(
        FailureCase{"Fault", {std::nullopt, "Account locked", 0, 0}, 5000, "ERemotableException", "Account locked"},
        FailureCase{"ServiceUnavailable", {std::nullopt, std::nullopt, 503, 0}, 5000, "ESOAPHTTPException",
                    "HTTP error 503"},
        FailureCase{"NotFound", {std::nullopt, std::nullopt, 404, 0}, 5000, "ESOAPHTTPException", "HTTP error 404"},
        FailureCase{"TimeOut", {std::string("1|OK"), std::nullopt, 0, 3000}, 300, "ESOAPHTTPException",
                    "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GatewaySoapTransport, NothingListeningIsAnException) {
    TRegistrationScope registration(TestRegistration(""));
    auto client = GetTalvoRelaygateSoap(false, ClosedPortUrl());
    EXPECT_THROW(client->WebservicesEnabled(), ESOAPHTTPException);
    // Only HTTP and HTTPS are spoken.
    auto file = GetTalvoRelaygateSoap(false, "file:///etc/passwd");
    // The factory accepts such an address; the scheme is refused only when a call is made.
    EXPECT_THROW(file->WebservicesEnabled(), ESOAPHTTPException);
}

TEST(GatewaySoapTransport, ProxiesFromTheEnvironmentAreIgnored) {
    TRegistrationScope registration(TestRegistration(""));
    TFakeGateway fake;
    fake.Start();
    // Nothing accepts connections on this port, so a client that followed one of the variables
    // would fail to connect.
    const std::string dead = "http://127.0.0.1:" + std::to_string(RefusingPort());
    // The exemption variables are covered too: a leftover entry for loopback would bypass the dead
    // proxy, and the test would pass for the wrong reason.
    ScopedEnv a("http_proxy", dead.c_str()), b("HTTP_PROXY", dead.c_str()), c("ALL_PROXY", dead.c_str()),
        d("all_proxy", dead.c_str()), e("no_proxy", nullptr), f("NO_PROXY", nullptr);
    EXPECT_TRUE(GetTalvoRelaygateSoap(false, fake.Url())->WebservicesEnabled());
}

TEST(GatewaySoapTransport, TheNamespaceSettingDecidesActionAndElements) {
    TSoapRegistration r = TestRegistration("");
    // The trailing slash belongs to the setting, since no separator is added before the operation
    // name.
    r.nameSpace = "urn:operator:relay/";
    TRegistrationScope registration(r);

    TFakeGateway::Options same;
    same.nameSpace = "urn:operator:relay/";
    TFakeGateway operatorGateway(same);
    operatorGateway.Start();
    EXPECT_TRUE(GetTalvoRelaygateSoap(false, operatorGateway.Url())->WebservicesEnabled());
    EXPECT_EQ(operatorGateway.Calls()[0].soapAction, "\"urn:operator:relay/WebservicesEnabled\"");
    EXPECT_TRUE(operatorGateway.ProtocolErrors().empty());

    TFakeGateway ours;  // the default namespace: a different contract
    ours.Start();
    // The fake reads the foreign namespace as a protocol error and answers with a fault, hence
    // this exception type and not the HTTP one.
    EXPECT_THROW(GetTalvoRelaygateSoap(false, ours.Url())->WebservicesEnabled(), ERemotableException);
    EXPECT_EQ(ours.ProtocolErrors().size(), 1u);
}

TEST(GatewaySoapTransport, PlainHttpIsWarnedAboutOncePerAddress) {
    TRegistrationScope registration(TestRegistration(""));
    // The capture must exist before the first call, because the warning appears only once.
    TLogCapture log;
    TFakeGateway fake;
    fake.Start();
    auto client = GetTalvoRelaygateSoap(false, fake.Url());
    client->WebservicesEnabled();
    client->WebservicesEnabled();
    GetTalvoRelaygateSoap(false, fake.Url())->WebservicesEnabled();
    // Three calls through two clients give one warning, so what has been warned about is
    // remembered by address and outlives the client object.
    EXPECT_EQ(log.Count("is reached over plain HTTP"), 1u) << log.Text();
    EXPECT_TRUE(log.Contains(fake.Url()));
}

class GatewayHttps : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificate files must exist before the fake is constructed with their paths, which
        // is why it is held by pointer and made here.
        MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem");
        TFakeGateway::Options o;
        o.certFile = dir / "cert.pem";
        o.keyFile = dir / "key.pem";
        fake = std::make_unique<TFakeGateway>(o);
        fake->Start();
        ASSERT_TRUE(fake->Url().starts_with("https://"));
    }
    TempDir dir;
    std::unique_ptr<TFakeGateway> fake;
};

TEST_F(GatewayHttps, ASelfSignedCertificateIsRefusedUntilItsAuthorityIsConfigured) {
    {
        TRegistrationScope registration(TestRegistration(""));
        TLogCapture log;
        try {
            GetTalvoRelaygateSoap(false, fake->Url())->WebservicesEnabled();
            ADD_FAILURE() << "an unknown certificate was accepted";
        } catch (const ESOAPHTTPException& e) {
            // The message must mention the certificate; otherwise a refused connection would pass
            // for a failed verification.
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fake->CallCount(), 0u);  // nothing reached the gateway
        // The warning about plain HTTP must not appear for an HTTPS address.
        EXPECT_FALSE(log.Contains("plain HTTP"));
    }
    {
        TSoapRegistration r = TestRegistration("");
        // A self-signed certificate is its own issuer, so the same file can serve as the CA file.
        r.caFile = dir / "cert.pem";
        TRegistrationScope registration(r);
        EXPECT_TRUE(GetTalvoRelaygateSoap(false, fake->Url())->WebservicesEnabled());
    }
    // Only the call with the configured CA file got through.
    EXPECT_EQ(fake->CallCount(), 1u);
}

// Every tick calls the gateway: the CA file is read once per trust setting, not for
// every call (the file's content is taken from memory afterwards), and another
// CA file is read anew.
TEST_F(GatewayHttps, TheCAFileIsReadOncePerTrustSetting) {
    // A copy, because the test overwrites this file and the fake's own certificate should stay as
    // it is.
    const std::string ca = dir / "ca.pem";
    WriteAll(ca, ReadAll(dir / "cert.pem"));
    {
        TSoapRegistration r = TestRegistration("");
        r.caFile = ca;
        TRegistrationScope registration(r);
        EXPECT_TRUE(GetTalvoRelaygateSoap(false, fake->Url())->WebservicesEnabled());
        // The path stays the same but its content is now useless. The next call uses a new client
        // and still succeeds, so the certificate came from memory and is not tied to one client.
        WriteAll(ca, "no certificate here\n");
        EXPECT_TRUE(GetTalvoRelaygateSoap(false, fake->Url())->WebservicesEnabled());
    }
    {
        const std::string other = dir / "other-ca.pem";
        // The same useless content under a new path must fail, which shows that the remembered
        // certificate is not used for another setting.
        WriteAll(other, "no certificate here\n");
        TSoapRegistration r = TestRegistration("");
        r.caFile = other;
        TRegistrationScope registration(r);
        EXPECT_THROW(GetTalvoRelaygateSoap(false, fake->Url())->WebservicesEnabled(), ESOAPHTTPException);
    }
    // The two successful calls; the refused one did not reach the gateway.
    EXPECT_EQ(fake->CallCount(), 2u);
}

}  // namespace
