// The intake over a real IMAP session with the scripted IMAP server: a mailbox of
// 200,000 unread mails is worked through tick after tick within the tick's bound,
// and mails that are no requests stay unread without being fetched again; a mail
// the server will not give does not hold the others back; a mailbox rebuilt under
// a reconnect loses nothing; the bound counts what comes, and a trickling server
// holds a tick only as long as the sizes it reported allow.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadRig.h"
#include "mail/ImapProvider.h"
#include "mail/ScriptImap.h"
#include "mail/net/Socket.h"
#include "server/MailIntake.h"

namespace talvo::test {
namespace {

const std::string kSmsXmlLine = "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>\r\n";

std::string SmsXml(const std::string& text) {
    return "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>" + text + "</Text></SMS>";
}

using Clock = std::chrono::steady_clock;

// The transport's time-out and minimum rate while it lives.
class TransportFor {
public:
    TransportFor(int timeoutMs, int minRate) : saved_(mail::MailTransportDefaults()) {
        mail::TransportDefaults d = saved_;
        d.timeoutMs = timeoutMs;
        d.minRateBytesPerSecond = minRate;
        mail::SetMailTransportDefaults(d);
    }
    ~TransportFor() { mail::SetMailTransportDefaults(saved_); }

private:
    mail::TransportDefaults saved_;
};

// The log lines that start with the level and hold the text.
size_t Count(const std::vector<std::string>& lines, const std::string& level, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines)
        if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) ++n;
    return n;
}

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
    ScriptImap server({{ScriptMessage("request-1", kSmsXmlLine)}, {ScriptMessage("request-2", kSmsXmlLine)}},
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
                       {ScriptMessage("request", kSmsXmlLine)}});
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

// ---- one mail the server will not give ------------------------------------------

// A mail the server refuses, announces above the client's limit or sends too
// slowly for its size is set aside: the request behind it is handled in the same
// tick, the failure is logged once, and the mail stays unread, tried again later.
TEST(IntakeBound, AMailTheServerWillNotGiveHoldsNoRequestBack) {
    struct Case {
        const char* name;
        std::string body, headers;
    };
    const Case cases[] = {
        {"NO to its fetch, 40 MB by its size", "Attachment\r\n",
         "X-Script-Size: 41943040\r\nX-Script-Fetch: no\r\n"},
        {"a literal above the client's limit", "Attachment\r\n",
         "X-Script-Size: 300000000\r\nX-Script-Literal: 300000000\r\n"},
        {"a link too slow for its size", std::string(200 * 1000, 'S') + "\r\n",
         "X-Script-Size: 2097152\r\nX-Script-Rate: 4000\r\n"},
        {"a literal shorter than its body (its line ends counted as one byte)", "Attachment\r\n",
         "X-Script-Literal-Off: short\r\n"},
        {"a literal longer than its body", "Attachment\r\n", "X-Script-Literal-Off: long\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptImap server({{ScriptMessage("stuck", c.body, c.headers)}, {ScriptMessage("request", kSmsXmlLine)}});
        IntakeLogCapture log;
        TransportFor transport(1000, 1024 * 1024);
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);
        intake.maxBytesPerTick = 1024 * 1024;

        rig.Tick(intake);
        EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"sms"}));
        EXPECT_NE(server.FlagsOf("request", "SMS").find("\\Seen"), std::string::npos);
        for (int i = 0; i < 4; ++i) rig.Tick(intake);
        EXPECT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(server.FlagsOf("stuck"), "");
        const auto lines = log.NewLines();
        EXPECT_EQ(Count(lines, "[ERROR]", "Cannot fetch the mail 1 from \"INBOX\""), 1u);
        // Passed over by the next tick, tried again after it.
        EXPECT_EQ(Count(lines, "[DEBUG]", "Cannot fetch the mail 1 from \"INBOX\""), 1u);
    }
}

// A literal that does not match the body behind it gives no mail: a request cut
// short is no request, and taken as the whole it would be passed over until the
// service restarts. The fetch fails, the mail is set aside and tried again, and
// handled whole once the server counts right.
TEST(IntakeBound, ABodyCutShortIsFetchedAgainNotTakenForTheWhole) {
    for (const char* off : {"short", "long"}) {
        SCOPED_TRACE(off);
        ScriptImap server({{ScriptMessage("request", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi,\r\n"
                                                     "this is the\r\nwhole text</Text></SMS>\r\n",
                                          std::string("X-Script-Literal-Off: ") + off + " once\r\n")}});
        IntakeLogCapture log;
        TransportFor transport(1000, 1024 * 1024);
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);
        for (int i = 0; i < 4; ++i) rig.Tick(intake);
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_NE(handlers.calls[0].detail.find("this is the"), std::string::npos) << handlers.calls[0].detail;
        EXPECT_NE(handlers.calls[0].detail.find("whole text"), std::string::npos) << handlers.calls[0].detail;
        EXPECT_NE(server.FlagsOf("request", "SMS").find("\\Seen"), std::string::npos);
        EXPECT_EQ(Count(log.NewLines(), "[ERROR]", "literal does not end where its data does"), 1u);
    }
}

// ---- a mailbox rebuilt under a reconnect -----------------------------------------

// The connection drops while the second mail comes, and the server it reconnects to
// has rebuilt INBOX: a new UIDVALIDITY, the UIDs given in the reverse order, so that
// the first mail's UID now names the third, not yet handled. The first mail is not
// disposed of by its old UID, the third is not touched; the next tick disposes of
// the first (handled before) and handles the others, each once. A server that tells
// no UIDVALIDITY at all may have done the same unseen: after a reconnect no mail
// listed before is touched by its UID.
TEST(IntakeBound, AMailboxRebuiltUnderAReconnectLosesNoRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool deleteSms;
    };
    const Case cases[] = {
        {"moved together (MOVE, UIDPLUS)", {}, false},
        {"moved one by one (COPY)", {"--caps", "IMAP4rev1 UIDPLUS"}, false},
        {"deleted", {}, true},
        {"moved, the server telling no UIDVALIDITY", {"--no-uidvalidity"}, false},
        {"deleted, the server telling no UIDVALIDITY", {"--no-uidvalidity"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without sizes each mail comes on its own.
        const std::string each = "X-Script-Size: none\r\n";
        ScriptImap server({{ScriptMessage("request-a", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>A</Text></SMS>",
                                          each)},
                           {ScriptMessage("request-b", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>B</Text></SMS>",
                                          each + "X-Script-Rebuild: once\r\n")},
                           {ScriptMessage("request-c", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>C</Text></SMS>",
                                          each)}},
                          c.options);
        IntakeLogCapture log;
        TransportFor transport(5000, 32 * 1024);
        ImapRig rig(server);
        rig.profile->Get_Server()->Set_IsNeedDeleteSMS(c.deleteSms ? 1 : 0);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);

        rig.Tick(intake);
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(handlers.calls[0].detail, "A");
        EXPECT_EQ(server.FlagsOf("request-b"), "");
        EXPECT_EQ(server.FlagsOf("request-c"), "");
        // The first mail, known by its new UID only where the server told the change,
        // is listed again and disposed of by that one.
        const bool told = c.options.empty() || c.options[0] != "--no-uidvalidity";
        if (told) {
            EXPECT_EQ(server.Messages("INBOX").size(), 3u);
        }

        rig.Tick(intake);
        std::vector<std::string> texts;
        for (const auto& call : handlers.calls) texts.push_back(call.detail);
        // The rebuilt folder lists C before B.
        EXPECT_EQ(texts, (std::vector<std::string>{"A", "C", "B"}));
        EXPECT_TRUE(server.Messages("INBOX").empty());
        for (const char* subject : {"request-a", "request-b", "request-c"})
            EXPECT_EQ(server.FlagsOf(subject, "SMS") != "missing", !c.deleteSms) << subject;
        const auto lines = log.NewLines();
        if (told) {
            EXPECT_EQ(Count(lines, "[ERROR]", "changed meanwhile"), 1u);
        }
    }
}

// INBOX numbered anew while the second mail comes, and the connection dropped: the
// UIDs listed before may name other mails on a new connection, here the last one
// names an alert handled before and left read in the inbox. Where no UIDVALIDITY
// vouches for them there (the server tells none at all, or the new connection's
// SELECT tells none) the rest of the listing waits for the next tick, which lists the
// folder anew; the read mail is never fetched, and each request is handled once.
TEST(IntakeBound, UidsListedWithoutUidValidityAreNotFetchedOnANewConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* logged;
    };
    const Case cases[] = {
        {"no UIDVALIDITY ever", {"--no-uidvalidity"}, "did not tell its UIDVALIDITY"},
        {"none on the new connection", {"--inbox-selects", "told,untold"}, "could not be opened again"},
    };
    const std::string each = "X-Script-Size: none\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptImap server({{ScriptMessage("alert", SmsXml("handled before"), each, false), "INBOX", {"\\Seen"}},
                           {ScriptMessage("request-a", SmsXml("A"), each)},
                           {ScriptMessage("request-b", SmsXml("B"), each + "X-Script-Rebuild: once\r\n")},
                           {ScriptMessage("request-c", SmsXml("C"), each)}},
                          c.options);
        IntakeLogCapture log;
        TransportFor transport(5000, 32 * 1024);
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);

        rig.Tick(intake);
        EXPECT_EQ(handlers.Details(), (std::vector<std::string>{"A"}));
        for (int i = 0; i < 2; ++i) rig.Tick(intake);
        // The rebuilt folder lists C before B.
        EXPECT_EQ(handlers.Details(), (std::vector<std::string>{"A", "C", "B"}));
        EXPECT_EQ(server.FlagsOf("alert"), "\\Seen ");
        for (const char* subject : {"request-a", "request-b", "request-c"})
            EXPECT_NE(server.FlagsOf(subject, "SMS").find("\\Seen"), std::string::npos) << subject;
        EXPECT_EQ(Count(log.NewLines(), "[ERROR]", c.logged), 1u);
    }
}

// INBOX numbered anew on the same connection while handled mails are disposed of:
// the SELECT before the second mail's disposal tells a new UIDVALIDITY (the UIDs
// given in the reverse order, so that its UID now names the third mail, not yet
// listed), and the SELECT after it tells none. A SELECT that tells nothing does not
// vouch again for UIDs that another UIDVALIDITY made void: the third mail is neither
// marked read nor moved in the second's place, and every request is handled.
TEST(IntakeBound, UidsMadeVoidOnTheSameConnectionStayVoidWhenTheServerStopsTellingUidValidity) {
    struct Case {
        const char* name;
        const char* caps;
        bool messageIds;  // without them each mail is disposed of as soon as it is handled
        std::vector<std::string> handled;
    };
    // The rebuilt folder lists d and c before b. Without a Message-ID, b, handled and
    // not disposed of when the folder was rebuilt, is handled again (as documented).
    const Case cases[] = {
        {"copied one by one", "IMAP4rev1 UIDPLUS", true, {"a", "b", "d", "c"}},
        {"moved one by one", "IMAP4rev1 MOVE UIDPLUS", false, {"a", "b", "d", "c", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptMail> mails;
        for (const char* name : {"a", "b", "c", "d"})
            mails.push_back({ScriptMessage(std::string("request-") + name, SmsXml(name), "", c.messageIds)});
        ScriptImap server(mails, {"--caps", c.caps, "--inbox-selects", "told,rebuild,untold"});
        IntakeLogCapture log;
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);
        intake.maxMailsPerTick = 2;

        rig.Tick(intake);
        EXPECT_EQ(server.FlagsOf("request-c"), "");
        EXPECT_EQ(server.FlagsOf("request-d"), "");
        for (int i = 0; i < 3; ++i) rig.Tick(intake);
        EXPECT_EQ(handlers.Details(), c.handled);
        EXPECT_TRUE(server.Messages("INBOX").empty());
        for (const char* subject : {"request-a", "request-b", "request-c", "request-d"})
            EXPECT_NE(server.FlagsOf(subject, "SMS").find("\\Seen"), std::string::npos) << subject;
    }
}

// A server without MOVE copies the handled mail to the SMS folder and then refuses
// to flag or expunge the original: the mail has not moved. The original, read where
// it is or still known as handled, is never handled again, even without a
// Message-ID to know it by.
TEST(IntakeBound, ACopyWhoseOriginalStaysIsNotHandledAgain) {
    for (const char* refused : {"EXPUNGE", "STORE"}) {
        SCOPED_TRACE(std::string("refused: ") + refused);
        ScriptImap server({{ScriptMessage("request", kSmsXmlLine, "", false)}}, {"--caps", "IMAP4rev1", "--refuse", refused});
        IntakeLogCapture log;
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);
        for (int i = 0; i < 3; ++i) rig.Tick(intake);
        EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"sms"}));
        if (std::string(refused) == "EXPUNGE") {
            EXPECT_NE(server.FlagsOf("request").find("\\Seen"), std::string::npos);
        }
    }
}

// ---- the bound counts what comes --------------------------------------------------

// A server that gives no sizes, or understates them, does not make a tick hold more
// than its bound: what comes is counted, and the fetch ends once it is reached; the
// rest comes in the next ticks.
TEST(IntakeBound, TheBoundCountsTheBytesThatComeNotTheSizesClaimed) {
    for (const char* size : {"none", "100"}) {
        SCOPED_TRACE(std::string("RFC822.SIZE ") + size);
        std::vector<ScriptMail> mails;
        for (int i = 0; i < 12; ++i)
            mails.push_back({ScriptMessage("news-" + std::to_string(i), std::string(100 * 1000, 'N') + "\r\n",
                                           std::string("X-Script-Size: ") + size + "\r\n")});
        ScriptImap server(mails);
        IntakeLogCapture log;
        ImapRig rig(server);
        RecordingHandlers handlers;
        MailIntake intake(rig, handlers);
        intake.maxBytesPerTick = 300 * 1000;

        rig.Tick(intake);
        EXPECT_GE(intake.PassedOverRemembered(), 1u);
        EXPECT_LE(intake.PassedOverRemembered(), 3u);
        for (int i = 0; i < 12 && intake.PassedOverRemembered() < 12; ++i) rig.Tick(intake);
        EXPECT_EQ(intake.PassedOverRemembered(), 12u);
        for (const auto& m : server.Messages()) EXPECT_TRUE(m["flags"].empty()) << m["subject"];
    }
}

// ---- a trickling server --------------------------------------------------------------

// A mail's time grows by the size the server reported, not by the larger literal it
// then announces: a mail that comes slower than that is given up in about a
// time-out, not in the time its literal would take.
TEST(IntakeBound, AMailsTimeGrowsByItsReportedSizeOnly) {
    ScriptImap server({{ScriptMessage("slow", std::string(2 * 1000 * 1000, 'S') + "\r\n",
                                      "X-Script-Size: 1000\r\nX-Script-Rate: 200000\r\n")}});
    IntakeLogCapture log;
    TransportFor transport(1000, 32 * 1024);
    ImapRig rig(server);
    RecordingHandlers handlers;
    MailIntake intake(rig, handlers);
    const auto start = Clock::now();
    rig.Tick(intake);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(handlers.calls.empty());
    EXPECT_EQ(server.FlagsOf("slow"), "");
}

// A tick starts no new mail after its time: mails that each come in time, but
// together would hold the tick long, are taken over several ticks.
TEST(IntakeBound, ATickStartsNoMailAfterItsTime) {
    std::vector<ScriptMail> mails;
    for (int i = 0; i < 4; ++i)
        mails.push_back({ScriptMessage("request-" + std::to_string(i),
                                       "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>\r\n" +
                                           std::string(100 * 1000, ' ') + "\r\n",
                                       "X-Script-Size: none\r\nX-Script-Rate: 100000\r\n")});
    ScriptImap server(mails);
    IntakeLogCapture log;
    TransportFor transport(5000, 32 * 1024);
    ImapRig rig(server);
    RecordingHandlers handlers;
    MailIntake intake(rig, handlers);
    intake.maxTimePerTick = std::chrono::milliseconds(1500);

    rig.Tick(intake);
    EXPECT_GE(handlers.calls.size(), 1u);
    EXPECT_LE(handlers.calls.size(), 2u);
    for (int i = 0; i < 4 && handlers.calls.size() < 4; ++i) rig.Tick(intake);
    EXPECT_EQ(handlers.calls.size(), 4u);
}

// ---- passed-over mails of a folder rebuilt every session ---------------------------

// A server that gives INBOX a new UIDVALIDITY at every SELECT, with more unread mails
// that are no requests than one tick lists: the keys of the old UIDVALIDITY name
// nothing any more, and are not kept.
TEST(IntakeBound, PassedOverMailsOfAFolderRebuiltEverySessionAreNotKept) {
    ScriptImap server({}, {"--generated", "1500", "--rebuild-at-select"});
    IntakeLogCapture log;
    ImapRig rig(server);
    RecordingHandlers handlers;
    MailIntake intake(rig, handlers);
    intake.maxMailsPerTick = 300;
    for (int i = 0; i < 4; ++i) rig.Tick(intake);
    EXPECT_EQ(intake.PassedOverRemembered(), 300u);
}

}  // namespace
}  // namespace talvo::test
