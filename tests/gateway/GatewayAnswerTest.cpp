// Reading the gateway's answers, the availability indicators and the factory:
// everything that needs no peer.
#include <gtest/gtest.h>

#include "GatewayTestSupport.h"
#include "core/Crypto.h"
#include "core/Installation.h"
#include "core/Profile.h"
#include "core/Text.h"
#include "gateway/GatewayAccess.h"
#include "gateway/TalvoRelaygate.h"
#include "support/TempDir.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// Covers the parts of the gateway client that run without a network peer. A table feeds answers to
// the part-count reader, and a recording host collects the panel lines that changes of
// availability produce. The factory tests read back a client's URL and the registration, which is
// state shared by the whole process, so each of them that changes it holds a TRegistrationScope.
// The remaining tests decipher sealed credentials with their own salt and copy a profile's server
// element into a GatewayConfig.
struct CountCase {
    std::string answer;
    // -1 stands for "no usable count", which keeps it apart from a real count of 0 as in
    // "0|Busy|1".
    int count;
    // What the call must leave in its argument, which it edits in place: the text behind the first
    // bar, or the whole answer when there is no bar.
    std::string rest;
};

// GoogleTest finds this by argument-dependent lookup. The quotes keep the empty answer and the
// leading blank visible in a failure message.
void PrintTo(const CountCase& c, std::ostream* os) { *os << '"' << c.answer << '"'; }

class GatewayAnswerCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(GatewayAnswerCount, TakesThePartCountBeforeTheFirstBar) {
    // GetParam returns a const reference, but the reader cuts the count off the string it is
    // given, so it needs a copy.
    std::string answer = GetParam().answer;
    EXPECT_EQ(GatewayAccess::GetSmsCountFromGatewayResponse(answer), GetParam().count);
    EXPECT_EQ(answer, GetParam().rest);
}

// The part before the bar is removed even when it is no number: "x|OK" gives -1 and leaves "OK".
// Later bars stay, so "0|Busy|1" gives 0 and leaves "Busy|1". 99999999999 does not fit a 32-bit
// int and must count as no number instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Answers, GatewayAnswerCount,
    ::testing::Values(CountCase{"2|OK", 2, "OK"}, CountCase{"OK", -1, "OK"},
                      CountCase{"0|Busy|1", 0, "Busy|1"}, CountCase{"0|Bad number", 0, "Bad number"},
                      CountCase{"|OK", -1, "OK"}, CountCase{"x|OK", -1, "OK"},
                      CountCase{" 3|OK", 3, "OK"},  // blanks before a number are allowed
                      CountCase{"3 |OK", -1, "OK"}, CountCase{"", -1, ""}, CountCase{"1|", 1, ""},
                      CountCase{"99999999999|OK", -1, "OK"}));

// ShowGatewayAccessible writes each change once; "not available" also while the
// first check is under way.
TEST(GatewayAvailability, IndicatorsAreWrittenOncePerChange) {
    TRecordingHost host;
    GatewayAccess access(host);
    struct Step {
        bool firstTimeCheck;
        bool available;
        std::vector<TPanelLine> written;
    };
    const TPanelLine up{"Sms service: Available", false, true};
    const TPanelLine down{"Sms service: Not available", false, true};
    // All steps share one GatewayAccess, so their order matters: step 4 writes nothing because
    // step 3 already reported "up", and step 7 writes again because step 5 went down in between.
    const std::vector<Step> steps = {
        {true, false, {down}},  // first check: reported although nothing was up before
        {true, false, {down}},  // still the first check
        {false, false, {}},     // nothing changed
        {false, true, {up}},
        {false, true, {}},
        {false, false, {down}},
        {false, false, {}},
        {false, true, {up}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        // Without this the lines of earlier steps would pile up and the comparison would no longer
        // show what this one call wrote.
        host.lines.clear();
        host.firstTimeCheck = steps[i].firstTimeCheck;
        access.ShowGatewayAccessible(steps[i].available);
        EXPECT_EQ(host.lines, steps[i].written) << "step " << i;
        // The state has to be kept even in the steps that write nothing.
        EXPECT_EQ(access.SMSGatewayAvailable(), steps[i].available) << "step " << i;
    }
}

TEST(GatewayFactory, EmptyAddressMeansTheRegisteredDefault) {
    TRegistrationScope scope(TestRegistration("https://default.example/relaygate.asmx"));
    // The factory hands out the interface; the URL can only be read from the concrete THTTPRIO,
    // hence the cast and the check for null before it is used.
    auto client = std::dynamic_pointer_cast<THTTPRIO>(GetTalvoRelaygateSoap(false, ""));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->URL(), "https://default.example/relaygate.asmx");

    auto other = std::dynamic_pointer_cast<THTTPRIO>(GetTalvoRelaygateSoap(false, "https://gw2.example/x"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->URL(), "https://gw2.example/x");
}

// A given object is pointed at the new address and returned, not replaced. Asking for the service
// description yields null and a log entry, not an exception.
TEST(GatewayFactory, ReusesAGivenRemoteObjectAndRefusesTheServiceDescription) {
    auto rio = std::make_shared<THTTPRIO>(TalvoRelaygateSoapRegistration());
    TalvoRelaygateSoapPtr client = GetTalvoRelaygateSoap(false, "http://gw.example/a", rio);
    EXPECT_EQ(client.get(), rio.get());
    EXPECT_EQ(rio->URL(), "http://gw.example/a");

    TLogCapture log;
    EXPECT_EQ(GetTalvoRelaygateSoap(true, "http://gw.example/a"), nullptr);
    EXPECT_TRUE(log.Contains("GetTalvoRelaygateSoap:"));
}

TEST(GatewayFactory, RegistrationComesFromTheInstallation) {
    TempDir dir;
    // RegisterTalvoRelaygateSoap below overwrites the shared registration, so the test holds a
    // scope around it.
    TRegistrationScope keep(TalvoRelaygateSoapRegistration());

    Installation fresh(dir.path());
    RegisterTalvoRelaygateSoap(fresh);
    TSoapRegistration r = TalvoRelaygateSoapRegistration();
    EXPECT_EQ(r.nameSpace, Installation::kDefaultGatewayNamespace);
    EXPECT_EQ(r.defaultAddress, Installation::kDefaultGatewayAddress);
    EXPECT_EQ(r.caFile, "");

    // The keys must be set before registering. The r read earlier is a copy, so it has to be
    // fetched again to see them.
    Installation inst(dir.path());
    inst.Set("Gateway", "Namespace", "urn:operator:sms/");
    inst.Set("Gateway", "DefaultAddress", "https://sms.operator.example/api.asmx");
    inst.Set("Gateway", "CAFile", "/etc/talvosms/operator-ca.pem");
    RegisterTalvoRelaygateSoap(inst);
    r = TalvoRelaygateSoapRegistration();
    EXPECT_EQ(r.nameSpace, "urn:operator:sms/");
    EXPECT_EQ(r.defaultAddress, "https://sms.operator.example/api.asmx");
    EXPECT_EQ(r.caFile, "/etc/talvosms/operator-ca.pem");
    // Neither time-out is set above; both must still come out positive.
    EXPECT_GT(r.timeoutMs, 0);
    EXPECT_GT(r.connectTimeoutMs, 0);
}

// Make encrypts login and password with one salt, and Seal uses that same salt for further fields,
// so k.salt alone is enough to decipher them.
TEST(GatewayCredentials, EachFieldIsSealedWithTheCallsOwnSalt) {
    const SealedCredentials k = SealedCredentials::Make("acme", "secret");
    EXPECT_GE(k.salt.size(), 4u);
    EXPECT_LE(k.salt.size(), 6u);
    EXPECT_NE(k.login, "acme");
    EXPECT_EQ(TCryptoUtils::DecryptText(k.login, k.salt), "acme");
    EXPECT_EQ(TCryptoUtils::DecryptText(k.password, k.salt), "secret");
    EXPECT_EQ(TCryptoUtils::DecryptText(k.Seal("Grüße"), k.salt), "Grüße");

    // The upper bound is exclusive: 3 and 7 allow lengths 3 to 6. Salts differ from call to call,
    // so many are drawn, and ASSERT stops at the first bad one.
    for (int i = 0; i < 200; ++i) {
        const SealedCredentials c = SealedCredentials::Make("a", "b", 3, 7);
        ASSERT_GE(c.salt.size(), 3u);
        ASSERT_LE(c.salt.size(), 6u);
        ASSERT_EQ(c.salt.find_first_not_of(TCryptoUtils::cSaltAlphabet), std::string::npos);
    }
}

}  // namespace

namespace {

TEST(GatewayProfile, TakesTheServerElementsValues) {
    auto profile = Newprofile(std::string("test phrase"));
    auto server = profile->Get_Server();
    // An untouched server element gives empty strings, but the gateway list and the proxy port
    // have defaults of their own while the proxy stays off.
    GatewayConfig fresh = GatewaySettingsFromProfile(*server);
    EXPECT_EQ(fresh.serviceLogin, "");
    EXPECT_EQ(fresh.servicePassword, "");
    EXPECT_EQ(fresh.smsGateway, "");
    EXPECT_EQ(fresh.allGateways, kDefaultAllGateways);
    EXPECT_EQ(fresh.useProxy, 0);
    EXPECT_EQ(fresh.proxyPort, 80);

    // The values differ from field to field, so swapping, say, the service login and the proxy
    // login would show.
    server->Set_Service_login("acme");
    server->Set_Service_password("s3cret");
    server->Set_Sms_GateWay("https://gw.example/a.asmx");
    server->Set_All_GateWays("https://gw.example/a.asmx,https://gw.example/b.asmx");
    server->Set_Global_Sender_Id("ACME");
    server->Set_Use_Proxy(1);
    server->Set_Proxy_Address("proxy.example");
    server->Set_Proxy_Port(3128);
    server->Set_Proxy_Login("bob");
    server->Set_Proxy_Password("pw");
    const GatewayConfig s = GatewaySettingsFromProfile(*server);
    EXPECT_EQ(s.serviceLogin, "acme");
    EXPECT_EQ(s.servicePassword, "s3cret");
    EXPECT_EQ(s.smsGateway, "https://gw.example/a.asmx");
    EXPECT_EQ(s.allGateways, "https://gw.example/a.asmx,https://gw.example/b.asmx");
    EXPECT_EQ(s.globalSenderId, "ACME");
    EXPECT_EQ(s.useProxy, 1);
    EXPECT_EQ(s.proxyAddress, "proxy.example");
    EXPECT_EQ(s.proxyPort, 3128);
    EXPECT_EQ(s.proxyLogin, "bob");
    EXPECT_EQ(s.proxyPassword, "pw");
}

// With an empty "sms_gateway" the built-in endpoint stands in for the first entry
// of the built-in list, which the search therefore skips.
TEST(GatewayProfile, TheBuiltInEndpointHeadsTheBuiltInList) {
    // Fails when one of the two constants is changed without the other.
    EXPECT_EQ(text::Split(kDefaultAllGateways, ",").front(), Installation::kDefaultGatewayAddress);
}

}  // namespace
