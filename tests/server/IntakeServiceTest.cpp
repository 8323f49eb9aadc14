// The intake inside the service's read-mail tick: the preparation's steps in their
// order before the mails, and the connection types without a provider, which
// fetch nothing and reach none of the steps that need the provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadRig.h"
#include "ServerTestSupport.h"
#include "server/MailIntake.h"

namespace talvo::test {
namespace {

const std::string kSmsRequest = "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>";

// The service with its tick work recorded, its own provider connect over scripted
// mailboxes and a real intake behind ProcessNewMails, as relaygate wires it.
class IntakeService : public RecordingService {
public:
    explicit IntakeService(EventLoop& loop) : RecordingService(loop) {}

    RecordingHandlers handlers;
    MailIntake intake{*this, handlers};
    MailList nextInbox;  // the inbox of the next provider made
    bool nextFetchFails = false;
    std::vector<int> kindsMade;

protected:
    bool ConnectToMailProvider() override {
        Step("ConnectToMailProvider");
        return tTalvoService::ConnectToMailProvider();
    }
    std::shared_ptr<IMailProvider> NewMailProvider(int kind) override {
        kindsMade.push_back(kind);
        auto provider = std::make_shared<ScriptedMailProvider>();
        provider->connected = false;
        provider->inbox = std::move(nextInbox);
        nextInbox.clear();
        provider->failFetch = nextFetchFails;
        return provider;
    }
    void ProcessNewMails() override {
        Step("ProcessNewMails");
        intake.ProcessNewMails();
    }
};

using IntakeServiceRig = ServiceRig<IntakeService>;

const std::vector<std::string> kPreparation = {
    "FindWorkingGateway(shown)",   "ConnectToMailProvider", "CheckGatewayAccessible", "OperateDeliveryReports",
    "OperateIncomingSMSes",        "OperateUnSentIncomingSMSes", "OperatePeriodicAdminReports",
    "OperateCommands"};

std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
}

std::shared_ptr<MailRecord> Put(MailList& inbox, const std::string& subject, const std::string& body) {
    auto record = std::make_shared<MailRecord>();
    inbox.push_back(std::make_unique<RecordingMail>(subject, body, record));
    return record;
}

void ExchangeSettings(IXMLProfileType& p, int kind) {
    p.Get_Server()->Set_Mail_Connection_Type(kind);
    auto ews = p.Get_ExchangeEWS_connection();
    ews->Set_Login("relay@example.com");
    ews->Set_Password("secret");
    ews->Set_Url("https://mail.example.com/EWS/Exchange.asmx");
}

TEST(IntakeServiceTick, PreparesThenHandsTheMailsOn) {
    IntakeServiceRig run;
    run.app.WriteSettings(5, [](IXMLProfileType& p) { ExchangeSettings(p, ExchangeProvider); });
    IntakeService& s = run.service;
    s.responseQueue = 1;
    run.Start();
    s.ClearSteps();
    auto sms = Put(s.nextInbox, "Hello", kSmsRequest);
    auto plain = Put(s.nextInbox, "Lunch?", "See you at noon.");

    run.Tick();
    EXPECT_EQ(s.Steps(), With(kPreparation, {"OperateExpiredStatuses", "OperateResponseQueue", "ProcessNewMails"}));
    EXPECT_TRUE(s.MailProviderConnected());
    EXPECT_EQ(s.handlers.Names(), std::vector<std::string>{"sms"});
    EXPECT_EQ(sms->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(plain->calls, std::vector<std::string>{"read"});
    EXPECT_TRUE(s.UtmrOperateQueue.Enabled());
    EXPECT_TRUE(s.UtmrReadMail.Enabled());

    // A fetch failure: notified on both channels, and the provider made anew at once.
    s.ClearSteps();
    s.nextFetchFails = true;
    const size_t made = s.kindsMade.size();
    run.Tick();
    const std::vector<std::string> steps = s.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "ConnectToMailProvider"), 2);
    EXPECT_EQ(s.Notifications("Unable to get to the mailbox"),
              std::vector<std::string>{"SendAdminNotification(Unable to get to the mailbox: mailbox gone,email,sms)"});
    EXPECT_EQ(s.kindsMade.size(), made + 2);
    EXPECT_NE(run.app.Log().find("[ERROR]  Unable to get to the mailbox: mailbox gone"), std::string::npos);
}

// 0 and 5 name no provider: the tick ends after the commands, before the steps
// that need the provider (expired statuses, the reply queue) and the fetch.
TEST(IntakeServiceTick, ConnectionTypesWithoutAProviderFetchNothing) {
    for (int kind : {0, 5}) {
        SCOPED_TRACE(kind);
        IntakeServiceRig run;
        run.app.WriteSettings(5, [&](IXMLProfileType& p) { ExchangeSettings(p, kind); });
        IntakeService& s = run.service;
        s.responseQueue = 2;
        run.Start();
        s.ClearSteps();
        auto mail = Put(s.nextInbox, "Hello", kSmsRequest);

        run.Tick();
        EXPECT_EQ(s.Steps(), kPreparation);
        s.ClearSteps();
        run.Tick();
        std::vector<std::string> steps = s.Steps();
        std::erase(steps, "OperateSendQueue");  // the send-queue tick the first tick switched on
        EXPECT_EQ(steps, std::vector<std::string>(kPreparation.begin() + 1, kPreparation.end()));

        EXPECT_TRUE(s.kindsMade.empty());
        EXPECT_EQ(s.MailProvider(), nullptr);
        EXPECT_FALSE(s.MailProviderConnected());
        EXPECT_TRUE(s.handlers.calls.empty());
        EXPECT_FALSE(mail->textRead);
        EXPECT_TRUE(mail->calls.empty());
        EXPECT_TRUE(s.UtmrReadMail.Enabled());
    }
}

}  // namespace
}  // namespace talvo::test
