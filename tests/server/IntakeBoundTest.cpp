// The intake over a real IMAP session with the scripted IMAP server: a mailbox of
// 200,000 unread mails is worked through tick after tick within the tick's bound,
// and mails that are no requests stay unread without being fetched again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadRig.h"
#include "mail/ImapProvider.h"
#include "mail/ScriptImap.h"
#include "server/MailIntake.h"

namespace talvo::test {
namespace {

const std::string kSmsXml = "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>\r\n";

// The road's rig with the IMAP4/SMTP provider of each tick, on the scripted server.
class ImapRig : public RoadRig {
public:
    explicit ImapRig(const ScriptImap& server) : server_(server) {
        profile->Get_Server()->Set_ProcessNonSmsMails(0);
    }
    std::shared_ptr<IMailProvider> MailProvider() override { return imap; }
    bool MailProviderConnected() override { return imap && imap->Connected(); }

    // One read-mail tick of the intake, with a new provider as the service makes.
    void Tick(MailIntake& intake) {
        imap = std::make_shared<TIMAPProvider>();
        imap->SMTP_Domain = "127.0.0.1";
        imap->SMTP_Port = smtp_.Port();
        imap->Connect("smsbox", "secret", "127.0.0.1", server_.Port(), "", "", "", "", false);
        intake.ProcessNewMails();
        imap->Free();
    }

    std::shared_ptr<TIMAPProvider> imap;

private:
    const ScriptImap& server_;
    AnySmtp smtp_;
};

TEST(IntakeBound, TwoHundredThousandUnreadMailsAreWorkedThroughTickAfterTick) {
    // Two requests, then 200,000 mails that are none.
    ScriptImap server({{ScriptMessage("request-1", kSmsXml)}, {ScriptMessage("request-2", kSmsXml)}},
                      {"--generated", "200000"});
    IntakeLogCapture log;
    ImapRig rig(server);
    RecordingHandlers handlers;
    MailIntake intake(rig, handlers);
    intake.maxMailsPerTick = 300;

    rig.Tick(intake);
    EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"sms", "sms"}));
    EXPECT_NE(server.FlagsOf("request-1", "SMS").find("\\Seen"), std::string::npos);
    EXPECT_NE(server.FlagsOf("request-2", "SMS").find("\\Seen"), std::string::npos);
    EXPECT_EQ(intake.PassedOverRemembered(), 298u);

    rig.Tick(intake);
    rig.Tick(intake);
    EXPECT_EQ(handlers.calls.size(), 2u);
    EXPECT_EQ(intake.PassedOverRemembered(), 898u);
    const auto state = server.State();
    // 900 bodies, each sent once; the others are still unread and untouched.
    EXPECT_EQ(state["bodies"].size(), 900u);
    for (const auto& [key, count] : state["bodies"].items()) EXPECT_EQ(count.get<int>(), 1) << key;
    EXPECT_EQ(state["folders"]["INBOX"]["generated"].get<int>(), 200000);
    EXPECT_EQ(state["folders"]["INBOX"]["generated_seen"].get<int>(), 0);
    EXPECT_LT(state["max_line"].get<int>(), 256 * 1024);
    for (const std::string& line : log.NewLines()) EXPECT_EQ(line.rfind("[ERROR]", 0), std::string::npos) << line;
}

// Only a mail that no format takes, untroubled, is passed over: one whose text is
// empty (an HTML-only mail) too, but not one a format failed on, which the next
// tick fetches and offers again.
TEST(IntakeBound, OnlyMailsThatAreNoRequestsArePassedOver) {
    const std::string htmlOnly = "From: anna@example.com\r\nSubject: html\r\nMessage-ID: <html@script.test>\r\n"
                                 "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n";
    ScriptImap server({{ScriptMessage("newsletter", "Nothing to send.\r\n")},
                       {htmlOnly},
                       {ScriptMessage("request", kSmsXml)}});
    IntakeLogCapture log;
    ImapRig rig(server);
    RecordingHandlers handlers;
    bool refuse = true;
    handlers.on["sms"] = [&] {
        if (refuse) throw std::runtime_error("not now");
    };
    MailIntake intake(rig, handlers);
    rig.Tick(intake);
    rig.Tick(intake);
    EXPECT_EQ(intake.PassedOverRemembered(), 2u);
    EXPECT_EQ(server.BodiesSent("INBOX", 1), 1);
    EXPECT_EQ(server.BodiesSent("INBOX", 2), 1);
    EXPECT_EQ(server.BodiesSent("INBOX", 3), 2);
    EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"sms", "sms"}));
    refuse = false;
    rig.Tick(intake);
    EXPECT_NE(server.FlagsOf("request", "SMS").find("\\Seen"), std::string::npos);
    EXPECT_EQ(server.FlagsOf("newsletter"), "");
    EXPECT_EQ(server.FlagsOf("html"), "");
}

}  // namespace
}  // namespace talvo::test
