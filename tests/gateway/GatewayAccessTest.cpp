// The server's use of the gateway against fakes over loopback: sending one SMS
// and reading the answer, and the search for a working gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "FakeGateway.h"
#include "GatewayTestSupport.h"
#include "core/Crypto.h"
#include "core/Profile.h"
#include "core/Text.h"
#include "messages/Sms.h"
#include "gateway/GatewayAccess.h"

using namespace talvo;
using namespace talvo::test;

namespace {

// The login and password equal those the fakes are given through SetAccount. A test makes a bad
// login by changing the fake's side alone. GLOBAL is the sender name expected for a user without
// an entry in host.senderIds.
GatewayConfig Account() {
    GatewayConfig s;
    s.serviceLogin = "acme";
    s.servicePassword = "s3cret";
    s.globalSenderId = "GLOBAL";
    return s;
}

// ---------------------------------------------------------------- sending

class GatewaySendFixture {
protected:
    // The gateway is set directly, without a search, so these tests exercise sending alone. The
    // fake is started before its Url() is asked for. A derived fixture may pass a shorter
    // time-out; otherwise that of a default TSoapRegistration applies.
    explicit GatewaySendFixture(long timeoutMs = TSoapRegistration().timeoutMs)
        : registration(TestRegistration("", timeoutMs)) {
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        host.settings = Account();
        // Alice alone has a sender id of her own; any other user name sent through this fixture
        // falls back to the global one.
        host.senderIds["alice@example.test"] = "ALICE";
        access.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
    }

    // The access fills the result through its reference parameter. The recipient and text are
    // fixed, so the tests vary just the user, the wish for a delivery report and the id.
    GatewaySendResult Send(const std::string& user = "alice@example.test", bool withDelivery = true,
                            int id = 17) {
        GatewaySendResult r;
        access.SendSmsToGateway(user, GatewaySms{"41791234567", "Hello Bob", withDelivery}, id, r);
        return r;
    }

    // Members are built in this order and destroyed in reverse. The registration therefore stands
    // before the access exists and until after it is gone, and host must stay above access, which
    // is constructed from it.
    TRegistrationScope registration;
    TFakeGateway fake;
    TRecordingHost host;
    GatewayAccess access{host};
    TLogCapture log;
};

// One gateway answer and what the server must make of it. keep is compared only when successful is
// false, so its value in the success rows has no effect. A count of -1 stands for an answer that
// gave no readable number.
struct AnswerCase {
    const char* name;
    std::string answer;
    bool successful;
    bool keep;
    int count;
    std::string panel;
    std::vector<TNotification> notifications;
};

// GoogleTest finds this by argument-dependent lookup. The quotes make an empty answer or one with
// blanks visible in a failure message.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << '"' << c.answer << '"'; }

// The sending fixture does not derive from testing::Test itself, so the same setup can be joined
// with a parameterised base here and with the plain one for the TEST_F cases.
class GatewaySendAnswer : public GatewaySendFixture, public ::testing::TestWithParam<AnswerCase> {};

TEST_P(GatewaySendAnswer, GivesSuccessQueueAndPartCount) {
    const AnswerCase& p = GetParam();
    // The reaction's fields are the answer, a fault text, an HTTP error status and a delay; here
    // it is a plain answer at once.
    fake.Queue("GWT_NewSendSMSCrypt", {p.answer, std::nullopt, 0, 0});
    const GatewaySendResult r = Send();
    // This holds for the refused and the empty answer too: it says the message took the gateway's
    // way, not that it was accepted.
    EXPECT_TRUE(r.isSentByService);
    EXPECT_EQ(r.isSuccessful, p.successful);
    if (!p.successful) {
        EXPECT_EQ(r.keepSMSInQueue, p.keep);
    }
    EXPECT_EQ(r.smsCount, p.count);
    // The whole list is compared, so a second panel line would fail the test as much as a wrong
    // one.
    EXPECT_EQ(host.lines, (std::vector<TPanelLine>{{p.panel, true, true}}));
    EXPECT_EQ(host.notifications, p.notifications);
    EXPECT_EQ(fake.ProtocolErrors(), std::vector<std::string>{});
}

// The answer is split at the bars. "2|OK" gives count 2 and text OK, while "OK" alone gives -1. In
// "1|  okay, queued" blanks and letter case do not matter for success, yet the panel shows the
// text with its blanks. "0|Busy|1" is a failure whose third field marks it temporary: the SMS
// stays queued and a notification goes out. "0|Bad number" lacks that field, so the SMS is dropped
// without a notification.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewaySendAnswer,
    ::testing::Values(
        AnswerCase{"CountAndOk", "2|OK", true, true, 2,
                   "Message from alice@example.test sent to service. Result - OK", {}},
        AnswerCase{"OkWithoutCount", "OK", true, true, -1,
                   "Message from alice@example.test sent to service. Result - OK", {}},
        AnswerCase{"OkAnyCaseAfterBlanks", "1|  okay, queued", true, true, 1,
                   "Message from alice@example.test sent to service. Result -   okay, queued", {}},
        AnswerCase{"CountIsNoNumber", "two|OK", true, true, -1,
                   "Message from alice@example.test sent to service. Result - OK", {}},
        AnswerCase{"TemporaryErrorKeepsQueued", "0|Busy|1", false, true, 0,
                   "Message from alice@example.test. Service: Busy. Message remains in queue.",
                   {{"Message from alice@example.test. Service: Busy.", true, false}}},
        AnswerCase{"TemporaryMarkInLowerCase", "0|try later|1", false, true, 0,
                   "Message from alice@example.test. Service: try later. Message remains in queue.",
                   {{"Message from alice@example.test. Service: try later.", true, false}}},
        AnswerCase{"PermanentError", "0|Bad number", false, false, 0,
                   "Message from alice@example.test. Service: Bad number.", {}},
        // The gateway took the call but gave no result: failed for good, not sent again.
        AnswerCase{"EmptyAnswer", "", false, false, -1, "Message from alice@example.test. Service: .", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A call that yields no usable answer. logPart must turn up both in the notification and in the
// log, so the cause reaches the administrator and not just the general sentence.
struct BrokenCase {
    const char* name;
    TFakeReaction reaction;
    std::string logPart;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class GatewaySendBroken : public GatewaySendFixture, public ::testing::TestWithParam<BrokenCase> {
protected:
    // 400 ms is far below the 3000 the TimeOut row makes the fake wait, so its "1|OK" comes too
    // late to count as a success.
    GatewaySendBroken() : GatewaySendFixture(400) {}
};

// A fault, an HTTP error or a time-out never counts as sent: the SMS stays queued.
TEST_P(GatewaySendBroken, KeepsTheSmsQueued) {
    fake.Queue("GWT_NewSendSMSCrypt", GetParam().reaction);
    const GatewaySendResult r = Send();
    EXPECT_TRUE(r.isSentByService);
    EXPECT_FALSE(r.isSuccessful);
    EXPECT_TRUE(r.keepSMSInQueue);
    // A failed call reports 0 parts, unlike an answer without a number, which reports -1.
    EXPECT_EQ(r.smsCount, 0);
    EXPECT_EQ(host.lines, (std::vector<TPanelLine>{
                              {"Message from alice@example.test. SMS service is not available. Message remains in queue.",
                               true, true}}));
    // This has to be an ASSERT, since the lines below index the first element.
    ASSERT_EQ(host.notifications.size(), 1u);
    EXPECT_TRUE(host.notifications[0].text.starts_with("Unable to send message to SMS gateway: "));
    EXPECT_NE(host.notifications[0].text.find(GetParam().logPart), std::string::npos) << host.notifications[0].text;
    EXPECT_TRUE(host.notifications[0].byEmail);
    EXPECT_FALSE(host.notifications[0].bySMS);
    EXPECT_TRUE(log.Contains("Unable to send message to SMS gateway: ")) << log.Text();
    EXPECT_TRUE(log.Contains(GetParam().logPart)) << log.Text();
}

// Each row sets a different field of the reaction: the fault text, the HTTP status, or the delay.
// The last one also carries a good answer, which shows that the time-out decides and not what
// arrives later.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySendBroken,
    ::testing::Values(BrokenCase{"Fault", {std::nullopt, std::string("Gateway overloaded"), 0, 0}, "Gateway overloaded"},
                      BrokenCase{"HttpError", {std::nullopt, std::nullopt, 502, 0}, "HTTP error 502"},
                      BrokenCase{"TimeOut", {std::string("1|OK"), std::nullopt, 0, 3000}, "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

class GatewaySend : public GatewaySendFixture, public ::testing::Test {};

// Plain() gives a parameter deciphered and Param() gives it as it was sent. UserMessageID is
// compared through Param() because it travels as a readable number.
TEST_F(GatewaySend, TheGatewayDeciphersEveryFieldWithAFreshSalt) {
    Send("alice@example.test", true, 17);
    Send("carol@example.test", false, 18);  // no own sender id, no report wished
    Send("alice@example.test", true, 19);

    const auto calls = fake.Calls("GWT_NewSendSMSCrypt");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].Plain("LoginName"), "acme");
    EXPECT_EQ(calls[0].Plain("Password"), "s3cret");
    EXPECT_EQ(calls[0].Plain("Sender"), "alice@example.test");
    EXPECT_EQ(calls[0].Plain("Recipient"), "41791234567");
    EXPECT_EQ(calls[0].Plain("Text"), "Hello Bob");
    EXPECT_EQ(calls[0].Plain("Name"), "ALICE");
    EXPECT_EQ(calls[0].Param("UserMessageID"), "17");
    EXPECT_EQ(calls[1].Plain("Sender"), "carol@example.test");
    EXPECT_EQ(calls[1].Plain("Name"), "GLOBAL");
    // The id passed was 18, but without a wish for a delivery report the call carries 0. A change
    // that always sent the id would fail here.
    EXPECT_EQ(calls[1].Param("UserMessageID"), "0");
    EXPECT_EQ(calls[2].Param("UserMessageID"), "19");

    // Sets drop duplicates, so a size of 3 means that the three calls all differ. The login is the
    // same each time, so three different ciphered logins show that the salt really enters the
    // cipher.
    std::set<std::string> salts, logins;
    for (const auto& c : calls) {
        EXPECT_GE(c.salt.size(), 4u);
        EXPECT_LE(c.salt.size(), 6u);
        EXPECT_EQ(c.salt.find_first_not_of(TCryptoUtils::cSaltAlphabet), std::string::npos) << c.salt;
        EXPECT_NE(c.Param("LoginName"), "acme");
        salts.insert(c.salt);
        logins.insert(c.Param("LoginName"));
    }
    EXPECT_EQ(salts.size(), 3u);
    EXPECT_EQ(logins.size(), 3u);
    EXPECT_EQ(fake.ProtocolErrors(), std::vector<std::string>{});
}

// With no gateway set there is nothing to call, and the SMS must be kept rather than counted as
// failed for good.
TEST_F(GatewaySend, WithoutAChosenGatewayTheSmsWaits) {
    access.SetSMSGateway(nullptr);
    const GatewaySendResult r = Send();
    EXPECT_FALSE(r.isSuccessful);
    EXPECT_TRUE(r.keepSMSInQueue);
    EXPECT_EQ(fake.CallCount(), 0u);
}

TEST_F(GatewaySend, TheCallWaitsForTheGatewayLock) {
    // The mutex is recursive, so the thread that holds it could lock it again without waiting. The
    // send therefore has to run in a second thread for the test to show anything.
    std::unique_lock<std::recursive_mutex> held(gCriticalSectionAdminNotifySMS);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Send();
        done = true;
    });
    // The admin SMS worker holds the lock: no call goes out meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The checks made while the thread runs are EXPECTs on purpose of control flow: an ASSERT
    // would return early and destroy a joinable std::thread, which ends the whole program.
    EXPECT_FALSE(done);
    EXPECT_EQ(fake.CallCount(), 0u);
    // The lock must go before the join, or the sender would wait for the lock and this thread for
    // the sender.
    held.unlock();
    sender.join();
    EXPECT_EQ(fake.CallCount(), 1u);
}

// ---------------------------------------------------------------- the walk

enum class Behaviour { Works, Disabled, BadLogin, Down };

// One search: the settings, how each gateway behaves, and the expected course. A label missing
// from behaviour works. A Down gateway has no fake to record calls, so it never shows up in tried
// even when the walk reached it.
struct WalkCase {
    const char* name;
    std::string smsGateway;   // a label: "" (the built-in one), "D", "A", "B", "C"
    std::string allGateways;  // labels joined by ","
    std::map<std::string, Behaviour> behaviour;
    std::vector<std::string> tried;  // WebservicesEnabled calls in order
    std::string chosen;              // label, or "" for none
    std::vector<TPanelLine> lines;
    // 0 means no stop. In the table, 1 ends the walk after one gateway and 2 after two, both
    // without a panel line.
    int stopFromProbe = 0;
    bool withCredentials = true;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class GatewayWalk : public ::testing::TestWithParam<WalkCase> {};

// Labels D (the built-in default), A, B and C are four fakes; a "Down" one is a
// port where nothing listens.
TEST_P(GatewayWalk, TriesTheGatewaysInOrder) {
    const WalkCase& p = GetParam();
    std::map<std::string, std::unique_ptr<TFakeGateway>> fakes;
    std::map<std::string, std::string> urls;
    for (const char* label : {"D", "A", "B", "C"}) {
        const Behaviour b = p.behaviour.count(label) ? p.behaviour.at(label) : Behaviour::Works;
        if (b == Behaviour::Down) {
            urls[label] = ClosedPortUrl();
            continue;
        }
        auto f = std::make_unique<TFakeGateway>();
        // The host keeps sending s3cret, so a fake that knows another password refuses the login.
        f->SetAccount("acme", b == Behaviour::BadLogin ? "other" : "s3cret");
        f->SetWebservicesEnabled(b != Behaviour::Disabled);
        f->Start();
        urls[label] = f->Url();
        fakes[label] = std::move(f);
    }
    // The registration needs D's address, so it can be made only after the loop has started the
    // fakes.
    TRegistrationScope registration(TestRegistration(urls["D"]));
    // Turns labels into addresses piece by piece and leaves the blanks around them alone. " B ,
    // ,C" becomes B's address still between its blanks, a blank piece, and C's address, so the
    // code under test has to do the trimming and skipping itself.
    auto url = [&](const std::string& labels) {
        std::vector<std::string> out;
        for (const auto& piece : text::Split(labels, ",")) {
            const std::string label = text::Trim(piece);
            out.push_back(label.empty() ? piece : text::ReplaceAll(piece, label, urls[label]));
        }
        return text::Join(out, ",");
    };

    TRecordingHost host;
    host.settings = Account();
    if (!p.withCredentials) host.settings.serviceLogin = host.settings.servicePassword = "";
    host.settings.smsGateway = url(p.smsGateway);
    host.settings.allGateways = url(p.allGateways);
    host.stopFromProbe = p.stopFromProbe;
    GatewayAccess access(host);
    TLogCapture log;

    TalvoRelaygateSoapPtr chosen = access.FindWorkingGateway(true);

    // Each fake knows just its own calls. Sorting the pairs by sequence number merges them into
    // the one order in which the gateways were asked.
    std::vector<std::pair<uint64_t, std::string>> seen;
    for (const auto& [label, f] : fakes)
        for (const auto& c : f->Calls("WebservicesEnabled")) seen.emplace_back(c.sequence, label);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> tried;
    for (const auto& s : seen) tried.push_back(s.second);
    EXPECT_EQ(tried, p.tried);

    if (p.chosen.empty()) {
        EXPECT_EQ(chosen, nullptr);
    } else {
        // The client interface does not give the address here, so the test casts to THTTPRIO to
        // learn which gateway was chosen.
        auto rio = std::dynamic_pointer_cast<THTTPRIO>(chosen);
        ASSERT_TRUE(rio);
        EXPECT_EQ(rio->URL(), urls[p.chosen]);
    }
    EXPECT_EQ(host.lines, p.lines);
    for (const auto& [label, f] : fakes) EXPECT_EQ(f->ProtocolErrors(), std::vector<std::string>{}) << label;
    // This applies to the row where C is the configured gateway and down. NoneWorks also has C
    // down, but as a list entry, and is not checked for the log line.
    if (p.behaviour.count("C") && p.behaviour.at("C") == Behaviour::Down && p.smsGateway == "C") {
        EXPECT_TRUE(log.Contains("Service not available: ")) << log.Text();
    }
}

// A walk that is not stopped ends with either kUp or kDown, and kBadLogin comes before it.
const TPanelLine kUp{"Sms service: Available", false, true};
const TPanelLine kDown{"Sms service: Not available", false, true};
const TPanelLine kBadLogin{"SMS service: Login or password is incorrect. Check settings.", true, true};

// A bad login matters by place: at the configured gateway it ends the walk with kBadLogin and
// kDown, but at a list entry the walk goes on, as with D disabled, A refusing and B chosen. In
// NoneWorks the tried list is A and B although C was in the settings, since nothing listens there
// to record a call.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayWalk,
    ::testing::Values(
        WalkCase{"ConfiguredWorks", "A", "B,C", {}, {"A"}, "A", {kUp}},
        // Empty sms_gateway: the built-in one stands for the first entry, which is
        // skipped even though it works.
        WalkCase{"EmptyConfiguredSkipsTheFirstEntry", "", "A,B", {{"D", Behaviour::Disabled}}, {"D", "B"}, "B", {kUp}},
        WalkCase{"ConfiguredEntryIsNotTriedTwice", "A", "A,B", {{"A", Behaviour::Disabled}}, {"A", "B"}, "B", {kUp}},
        WalkCase{"UnreachableConfiguredGoesOn", "C", "A,B", {{"C", Behaviour::Down}}, {"A"}, "A", {kUp}},
        WalkCase{"BadLoginAtTheConfiguredStopsTheWalk", "A", "B,C", {{"A", Behaviour::BadLogin}}, {"A"}, "",
                 {kBadLogin, kDown}},
        WalkCase{"BadLoginAtAnEntryGoesOn", "D", "A,B", {{"D", Behaviour::Disabled}, {"A", Behaviour::BadLogin}},
                 {"D", "A", "B"}, "B", {kBadLogin, kUp}},
        WalkCase{"NoneWorks", "A", "B,C",
                 {{"A", Behaviour::Disabled}, {"B", Behaviour::Disabled}, {"C", Behaviour::Down}}, {"A", "B"}, "",
                 {kDown}},
        WalkCase{"StopEndsTheWalkSilently", "A", "B,C", {{"A", Behaviour::Disabled}}, {"A"}, "", {}, 1},
        WalkCase{"StopBetweenEntries", "A", "B,C", {{"A", Behaviour::Disabled}, {"B", Behaviour::Disabled}},
                 {"A", "B"}, "", {}, 2},
        WalkCase{"NoCredentialsTriesNothing", "A", "B,C", {}, {}, "", {kDown}, 0, false},
        WalkCase{"BlanksAndEmptyEntriesAreIgnored", "A", " B , ,C", {{"A", Behaviour::Disabled},
                 {"B", Behaviour::Disabled}}, {"A", "B", "C"}, "C", {kUp}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayWalkNotice, BadLoginNotifiesTheAdministratorByMailOnly) {
    TRegistrationScope registration(TestRegistration(""));
    TFakeGateway fake;
    fake.SetAccount("acme", "another");
    fake.Start();
    TRecordingHost host;
    host.settings = Account();
    host.settings.smsGateway = fake.Url();
    GatewayAccess access(host);
    // It starts as true so that the false expected below can come only from the call. The next
    // test starts from false for the same reason.
    bool searchFurther = true;
    TalvoRelaygateSoapPtr client;
    EXPECT_FALSE(access.IsWebServiceEnabled(fake.Url(), searchFurther, client));
    EXPECT_FALSE(searchFurther);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(host.notifications, (std::vector<TNotification>{
                                      {"SMS service: Login or password is incorrect. Check settings.", true, false}}));
    const auto check = fake.Calls("LoginExistCrypt");
    ASSERT_EQ(check.size(), 1u);
    // The login check accepts a salt from 3 characters on, whereas the sending test asks for at
    // least 4.
    EXPECT_GE(check[0].salt.size(), 3u);
    EXPECT_LE(check[0].salt.size(), 6u);
    EXPECT_EQ(check[0].Plain("name"), "acme");
    EXPECT_EQ(check[0].Plain("pass"), "s3cret");
}

TEST(GatewayWalkNotice, DisabledServiceIsLoggedWithItsAddress) {
    TRegistrationScope registration(TestRegistration(""));
    TFakeGateway fake;
    fake.SetAccount("acme", "s3cret");
    fake.SetWebservicesEnabled(false);
    fake.Start();
    TRecordingHost host;
    host.settings = Account();
    GatewayAccess access(host);
    TLogCapture log;
    bool searchFurther = false;
    TalvoRelaygateSoapPtr client;
    EXPECT_FALSE(access.IsWebServiceEnabled(fake.Url(), searchFurther, client));
    EXPECT_TRUE(searchFurther);
    EXPECT_TRUE(log.Contains("Sms service " + fake.Url() + " : Not available")) << log.Text();
    // The account is right here, so the missing login check shows that a disabled service is
    // turned down before the login is asked about.
    EXPECT_EQ(fake.CallCount("LoginExistCrypt"), 0u);
}

}  // namespace

namespace {

// The service's view: values from settings.xml as the console or an administrator
// left them, read afresh for every use.
class TProfileHost : public TRecordingHost {
public:
    explicit TProfileHost(std::shared_ptr<IXMLProfileType> p) : profile(std::move(p)) {}
    // The settings are built from the profile at each call, so a change in the profile shows at
    // the next use. The settings member inherited from the base plays no part in this override.
    GatewayConfig GatewaySettings() override { return GatewaySettingsFromProfile(*profile->Get_Server()); }
    std::shared_ptr<IXMLProfileType> profile;
};

TEST(GatewayProfileWalk, AHandWrittenProfileFindsTheGatewayAndSends) {
    TRegistrationScope registration(TestRegistration(""));
    TFakeGateway disabled, working;
    disabled.SetAccount("acme", "s3cret");
    disabled.SetWebservicesEnabled(false);
    working.SetAccount("acme", "s3cret");
    disabled.Start();
    working.Start();

    TempDir dir;
    // An account typed into the file in the clear is read as it stands.
    WriteAll(dir / "settings.xml", "<?xml version=\"1.0\"?>\n<profile><server>"
                                   "<service_login>acme</service_login>"
                                   "<service_password>s3cret</service_password>"
                                   "<sms_gateway>" + disabled.Url() + "</sms_gateway>"
                                   "<all_gateways>" + disabled.Url() + "," + working.Url() + "</all_gateways>"
                                   "<global_sender_id>ACME</global_sender_id>"
                                   "</server></profile>\n");
    TProfileHost host(Loadprofile(dir / "settings.xml", std::string("test phrase")));
    GatewayAccess access(host);
    // The search hands back a client, and sending uses the one set here, so both steps are needed
    // before SendSmsToGateway.
    access.SetSMSGateway(access.FindWorkingGateway(true));
    auto rio = std::dynamic_pointer_cast<THTTPRIO>(access.SMSGateway());
    ASSERT_TRUE(rio);
    EXPECT_EQ(rio->URL(), working.Url());
    // The disabled gateway is both the configured one and the first list entry, yet it must be
    // asked once.
    EXPECT_EQ(disabled.CallCount("WebservicesEnabled"), 1u);  // not tried twice

    TSms sms;
    sms.SetRecipient("41791234567");
    sms.SetText("Hello Bob");
    sms.SetWithDelivery(true);
    GatewaySendResult r;
    // This passes a TSms where the fixture passes a GatewaySms. Carol has no sender id of her own,
    // so the name expected below is the profile's global_sender_id.
    access.SendSmsToGateway("carol@example.test", sms, 31, r);
    EXPECT_TRUE(r.isSuccessful);
    const auto sent = working.Calls("GWT_NewSendSMSCrypt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Plain("Recipient"), "41791234567");
    EXPECT_EQ(sent[0].Plain("Text"), "Hello Bob");
    EXPECT_EQ(sent[0].Plain("Name"), "ACME");
    EXPECT_EQ(sent[0].Param("UserMessageID"), "31");
    EXPECT_TRUE(sent[0].credentialsOk);
}

}  // namespace
