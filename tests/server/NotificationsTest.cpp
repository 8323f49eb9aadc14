// Admin notifications on their two worker threads: e-mail through a scripted
// mailbox that the test can replace the way a tick replaces the service's
// provider, SMS through the fake gateway on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeGateway.h"
#include "core/Profile.h"
#include "gateway/GatewayTestSupport.h"
#include "messages/RepliesSupport.h"
#include "server/AdminNotify.h"
#include "server/RoadRig.h"
#include "support/Wait.h"

using namespace talvo;
using namespace talvo::test;
using namespace std::chrono_literals;

namespace {

const std::string kAdmin = "admin@example.com";
const std::string kPhone = "41790000001";

// The service as the workers see it from their threads: the provider is read and
// replaced under the e-mail lock, the connected state is atomic.
class NotifyRig : public RoadRig {
public:
    std::shared_ptr<IMailProvider> MailProvider() override {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        return current;
    }
    bool MailProviderConnected() override { return connectedAtLastAttempt; }

    // What a tick does: closes the provider in use and puts another in its place.
    std::shared_ptr<ScriptedMailProvider> Replace(bool connected) {
        auto next = std::make_shared<ScriptedMailProvider>();
        next->connected = connected;
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        if (current) current->connected = false;
        current = next;
        return next;
    }
    // Reads or changes a provider the workers may be using.
    template <class F>
    auto Locked(F f) {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        return f();
    }
    std::vector<std::string> MailTexts(const std::shared_ptr<ScriptedMailProvider>& p) {
        return Locked([&] {
            std::vector<std::string> out;
            for (const auto& s : p->sent) out.push_back(s.text);
            return out;
        });
    }

    std::shared_ptr<ScriptedMailProvider> current = provider;
    std::atomic<bool> connectedAtLastAttempt{true};
};

class NotificationsFixture : public ::testing::Test {
protected:
    NotificationsFixture() {
        fake.SetAccount("acme", "s3cret");
        fake.Start();
        auto server = rig.profile->Get_Server();
        server->Set_IsNotifyByEmail(true);
        server->Set_NotifyEmailAddress(kAdmin);
        server->Set_IsNotifyBySMS(true);
        server->Set_NotifySMSPhone(kPhone);
        server->Set_Service_login("acme");
        server->Set_Service_password("s3cret");
        rig.gateway.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
    }

    // What must happen: ends as soon as it does, long enough for a loaded machine
    // under the sanitizers.
    static constexpr auto kPatience = 30s;

    std::vector<std::string> SmsTexts() {
        std::vector<std::string> out;
        for (const auto& c : fake.Calls("GWT_NewSendSMSCrypt")) out.push_back(c.Plain("Text"));
        return out;
    }
    bool MailsAre(const std::vector<std::string>& texts, const std::shared_ptr<ScriptedMailProvider>& p = nullptr) {
        return WaitUntil([&] { return rig.MailTexts(p ? p : rig.current) == texts; }, kPatience);
    }
    bool SmsAre(const std::vector<std::string>& texts) {
        return WaitUntil([&] { return SmsTexts() == texts; }, kPatience);
    }
    // Longer than a few polls of the workers, for what must not happen.
    static void Settle() { std::this_thread::sleep_for(350ms); }

    CapturedLog log;
    TRegistrationScope registration{TestRegistration("")};
    TFakeGateway fake;
    NotifyRig rig;
    AdminNotifier notifier{rig};
};

// ------------------------------------------------------------------ batching

using NotificationsBatching = NotificationsFixture;

TEST_F(NotificationsBatching, TwoTextsWithinAPollGoOutAsOneMessagePerChannel) {
    {
        // The e-mail worker takes its texts under this lock: held, it cannot poll
        // between the two texts however slow this thread runs (sanitizers).
        std::lock_guard<std::recursive_mutex> hold(gCriticalSectionAdminNotifyEmail);
        notifier.SendAdminNotification("Mailbox gone", true, true);
        notifier.SendAdminNotification("Gateway gone", true, true);
    }

    ASSERT_TRUE(MailsAre({"Mailbox gone\r\nGateway gone"})) << log.Text();
    rig.Locked([&] {
        const auto& mail = rig.current->sent.at(0);
        EXPECT_EQ(mail.recipient, kAdmin);
        EXPECT_EQ(mail.subject, "TalvoSMS server error reports");
        EXPECT_EQ(mail.sender, "TalvoSMS server");
        EXPECT_EQ(mail.type, "GW.MESSAGE.MAIL");
        EXPECT_EQ(mail.attachmentFile, "");
    });

    ASSERT_TRUE(SmsAre({"Mailbox gone\r\nGateway gone"})) << log.Text();
    const TFakeCall call = fake.Calls("GWT_NewSendSMSCrypt").at(0);
    EXPECT_TRUE(call.credentialsOk);
    EXPECT_EQ(call.protocolError, "");
    EXPECT_EQ(call.Plain("Sender"), "Admin notification");
    EXPECT_EQ(call.Plain("Recipient"), kPhone);
    EXPECT_EQ(call.Plain("Name"), "TalvoSMS server");
    EXPECT_EQ(call.Param("UserMessageID"), "0");
    EXPECT_GE(call.salt.size(), 4u);
    EXPECT_LE(call.salt.size(), 6u);

    Settle();
    EXPECT_EQ(rig.MailTexts(rig.current).size(), 1u);
    EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), 1u);
    EXPECT_NE(log.Text().find("Admin notification was sent by email. Email: \"admin@example.com\"; From: \"TalvoSMS "
                              "server\"; Subject: \"TalvoSMS server error reports\"; Text: \"Mailbox gone"),
              std::string::npos);
    EXPECT_NE(log.Text().find("Admin notification was sent by SMS. From: \"TalvoSMS server\"; To: \"41790000001\"; "
                              "Text: \"Mailbox gone"),
              std::string::npos);
}

TEST_F(NotificationsBatching, EachChannelOnlyWhenAskedForAndSwitchedOn) {
    struct Case {
        const char* name;
        bool byEmail, bySMS, emailOn, smsOn;
        size_t mails, sms;
    };
    const Case cases[] = {
        {"e-mail asked", true, false, true, true, 1, 0},
        {"SMS asked", false, true, true, true, 0, 1},
        {"e-mail switched off", true, true, false, true, 0, 1},
        {"SMS switched off", true, true, true, false, 1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = rig.Replace(true);
        fake.ClearCalls();
        rig.profile->Get_Server()->Set_IsNotifyByEmail(c.emailOn);
        rig.profile->Get_Server()->Set_IsNotifyBySMS(c.smsOn);
        notifier.SendAdminNotification("Text " + std::to_string(++n), c.byEmail, c.bySMS);
        // What is due is waited for, so that a slow send is not counted in the next
        // case; then nothing more may come.
        const auto counts = [&] {
            return std::make_pair(rig.MailTexts(provider).size(), fake.CallCount("GWT_NewSendSMSCrypt"));
        };
        EXPECT_TRUE(WaitUntil([&] { return counts() == std::make_pair(c.mails, c.sms); }, kPatience));
        Settle();
        EXPECT_EQ(rig.MailTexts(provider).size(), c.mails);
        EXPECT_EQ(fake.CallCount("GWT_NewSendSMSCrypt"), c.sms);
    }
}

// ------------------------------------------------------------------ suppression

using NotificationsSuppression = NotificationsFixture;

TEST_F(NotificationsSuppression, ARepeatInOtherLetterCaseIsSentOncePerChannel) {
    notifier.SendAdminNotification("Mailbox gone", true, true);
    notifier.SendAdminNotification("MAILBOX GONE", true, true);
    ASSERT_TRUE(MailsAre({"Mailbox gone"}));
    ASSERT_TRUE(SmsAre({"Mailbox gone"}));

    notifier.SendAdminNotification("mailbox Gone", true, true);
    Settle();
    EXPECT_EQ(rig.MailTexts(rig.current), std::vector<std::string>{"Mailbox gone"});
    EXPECT_EQ(SmsTexts(), std::vector<std::string>{"Mailbox gone"});

    // Only the previous text counts: after another, the first is news again.
    notifier.SendAdminNotification("Gateway gone", true, true);
    ASSERT_TRUE(MailsAre({"Mailbox gone", "Gateway gone"}));
    ASSERT_TRUE(SmsAre({"Mailbox gone", "Gateway gone"}));
    notifier.SendAdminNotification("Mailbox gone", true, true);
    ASSERT_TRUE(MailsAre({"Mailbox gone", "Gateway gone", "Mailbox gone"}));
    ASSERT_TRUE(SmsAre({"Mailbox gone", "Gateway gone", "Mailbox gone"}));
}

TEST_F(NotificationsSuppression, WithoutAConnectedProviderOnlyTheSmsChannelSends) {
    rig.connectedAtLastAttempt = false;
    notifier.SendAdminNotification("Mailbox gone", true, true);
    ASSERT_TRUE(SmsAre({"Mailbox gone"}));
    Settle();
    EXPECT_TRUE(rig.MailTexts(rig.current).empty());

    // Not sent on e-mail, so not the e-mail channel's last text either.
    rig.connectedAtLastAttempt = true;
    notifier.SendAdminNotification("Mailbox gone", true, true);
    ASSERT_TRUE(MailsAre({"Mailbox gone"}));
    Settle();
    EXPECT_EQ(SmsTexts(), std::vector<std::string>{"Mailbox gone"});
}

TEST_F(NotificationsSuppression, WithoutAGatewayClientOnlyTheEmailChannelSends) {
    rig.gateway.SetSMSGateway(nullptr);
    notifier.SendAdminNotification("Gateway gone", true, true);
    ASSERT_TRUE(MailsAre({"Gateway gone"}));

    rig.gateway.SetSMSGateway(GetTalvoRelaygateSoap(false, fake.Url()));
    notifier.SendAdminNotification("Gateway gone", true, true);
    ASSERT_TRUE(SmsAre({"Gateway gone"}));
    Settle();
    EXPECT_EQ(rig.MailTexts(rig.current), std::vector<std::string>{"Gateway gone"});
}

// ------------------------------------------------------------------ failures

using NotificationsFailures = NotificationsFixture;

TEST_F(NotificationsFailures, ATextWhoseSendFailedIsReportedAgainLater) {
    rig.Locked([&] { rig.current->refuseSend = true; });
    fake.Queue("GWT_NewSendSMSCrypt", {std::string("0|Busy"), std::nullopt, 0, 0});
    notifier.SendAdminNotification("Queue error", true, true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string t = log.Text();
            return t.find("Unable to send email admin notification. Email: \"admin@example.com\"") !=
                       std::string::npos &&
                   t.find("Unable to send SMS admin notification. From: \"TalvoSMS server\"; To: \"41790000001\"; "
                          "Text: \"Queue error\"; ServiceRes: \"Busy\"") != std::string::npos;
        },
        kPatience))
        << log.Text();

    // After the outage the same failure comes back and is sent.
    rig.Locked([&] { rig.current->refuseSend = false; });
    notifier.SendAdminNotification("Queue error", true, true);
    ASSERT_TRUE(MailsAre({"Queue error"})) << log.Text();
    ASSERT_TRUE(SmsAre({"Queue error", "Queue error"})) << log.Text();
}

TEST_F(NotificationsFailures, AnErrorEndsTheWorkerAndTheNextTextStartsAnother) {
    rig.Locked([&] { rig.current->failSend = true; });
    fake.Queue("GWT_NewSendSMSCrypt", {std::nullopt, std::string("Server busy"), 0, 0});
    notifier.SendAdminNotification("Send queue error", true, true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string t = log.Text();
            return t.find("Unable to send email admin notification: send refused") != std::string::npos &&
                   t.find("Unable to send SMS admin notification: ") != std::string::npos;
        },
        kPatience))
        << log.Text();

    rig.Locked([&] { rig.current->failSend = false; });
    notifier.SendAdminNotification("Send queue error", true, true);
    ASSERT_TRUE(MailsAre({"Send queue error"})) << log.Text();
    ASSERT_TRUE(SmsAre({"Send queue error", "Send queue error"})) << log.Text();
}

// ------------------------------------------------------------------ provider

using NotificationsProvider = NotificationsFixture;

TEST_F(NotificationsProvider, TheEmailWorkerSendsThroughTheProviderOfTheMoment) {
    auto first = rig.current;
    notifier.SendAdminNotification("One", true, false);
    ASSERT_TRUE(MailsAre({"One"}, first));

    // A tick closes the provider and puts a new one in its place; the worker lives on.
    auto second = rig.Replace(true);
    notifier.SendAdminNotification("Two", true, false);
    ASSERT_TRUE(MailsAre({"Two"}, second)) << log.Text();

    // While no connected provider is there, the text waits; it goes out with the next one.
    auto down = rig.Replace(false);
    notifier.SendAdminNotification("Three", true, false);
    Settle();
    auto third = rig.Replace(true);
    ASSERT_TRUE(MailsAre({"Three"}, third)) << log.Text();
    EXPECT_EQ(rig.MailTexts(first), std::vector<std::string>{"One"});
    EXPECT_EQ(rig.MailTexts(second), std::vector<std::string>{"Two"});
    EXPECT_TRUE(rig.MailTexts(down).empty());
}

// ------------------------------------------------------------------ stop

using NotificationsStop = NotificationsFixture;

TEST_F(NotificationsStop, StopWaitsForTheWorkersAndDropsWhatWaits) {
    // The SMS is on its way when stop comes; the mail waits for a provider.
    fake.Queue("GWT_NewSendSMSCrypt", {std::string("1|OK"), std::nullopt, 0, 600});
    rig.Locked([&] { rig.current->connected = false; });
    notifier.SendAdminNotification("Slow", true, true);
    ASSERT_TRUE(WaitUntil([&] { return fake.CallCount("WebservicesEnabled") >= 1; }, kPatience));
    std::this_thread::sleep_for(100ms);
    notifier.Stop();
    // The send under way finished before stop returned.
    EXPECT_NE(log.Text().find("Admin notification was sent by SMS."), std::string::npos) << log.Text();

    rig.Locked([&] { rig.current->connected = true; });
    Settle();
    EXPECT_TRUE(rig.MailTexts(rig.current).empty());

    // Dropped texts are not the channel's last: after stop a new worker sends them.
    notifier.SendAdminNotification("Slow", true, false);
    ASSERT_TRUE(MailsAre({"Slow"})) << log.Text();
}

}  // namespace
