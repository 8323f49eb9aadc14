// The IMAP4/SMTP provider against the scripted IMAP server, for the manners a real
// server here cannot show: a large mail on a slow link, a body that trickles, a
// connection dropped in the middle of a fetch, a mailbox of 200,000 unread mails,
// servers without MOVE or UIDPLUS and a partial COPYUID, each with a stranger's
// mail landing in the target folder at the moment of a move.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "ScriptImap.h"
#include "ScriptedServer.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "mail/GmailMail.h"
#include "mail/ImapProvider.h"
#include "support/TempDir.h"

namespace talvo {
namespace {

using test::ScriptImap;
using test::ScriptMail;
using test::ScriptMessage;
using Clock = std::chrono::steady_clock;

// The program log of one test, in a file of its own.
class LogCapture {
public:
    LogCapture() : old_(LogFileName()) { SetLogFileName(dir_ / "relaygate.log"); }
    ~LogCapture() { SetLogFileName(old_); }
    std::string Text() const { return test::ReadAll(dir_ / "relaygate.log"); }
    // The lines holding the text.
    size_t Count(const std::string& what) const {
        size_t n = 0;
        for (const auto& line : text::Split(Text(), "\n"))
            if (line.find(what) != std::string::npos) ++n;
        return n;
    }

private:
    test::TempDir dir_;
    std::string old_;
};

// A provider whose IMAP socket raises on errors, as the Gmail provider's does.
class RaisingImapProvider : public TIMAPProvider {
public:
    void RaiseOnSocketErrors() { fIMAP->Sock().RaiseExcept = true; }
};

class ScriptedImap : public ::testing::Test {
protected:
    void TearDown() override { mail::SetMailTransportDefaults(saved_); }

    // The transport's time-out and minimum rate for the providers made afterwards.
    void Transport(int timeoutMs, int minRate) {
        mail::TransportDefaults d = saved_;
        d.timeoutMs = timeoutMs;
        d.minRateBytesPerSecond = minRate;
        mail::SetMailTransportDefaults(d);
    }

    std::shared_ptr<RaisingImapProvider> Connect(const ScriptImap& server) {
        auto p = std::make_shared<RaisingImapProvider>();
        p->SMTP_Domain = "127.0.0.1";
        p->SMTP_Port = smtp_.Port();
        p->Connect("smsbox", "secret", "127.0.0.1", server.Port(), "", "", "", "", false);
        EXPECT_TRUE(p->Connected());
        return p;
    }

    static std::vector<std::string> Subjects(const MailList& mails) {
        std::vector<std::string> out;
        for (const auto& m : mails) out.push_back(m->GetSubject());
        return out;
    }

    mail::TransportDefaults saved_ = mail::MailTransportDefaults();
    test::AnySmtp smtp_;
    LogCapture log_;
};

// ---- slow and broken fetches ------------------------------------------------------

// A reply's time grows with the size the server announced at the minimum rate; a
// mail slower than that is cut off alone; a connection that breaks in the middle of
// a group is opened again and the rest fetched, the cause logged once.
TEST_F(ScriptedImap, SlowLargeTricklingAndDroppedMailsLeaveTheOthersFetched) {
    const std::string large(1024 * 1024, 'L');
    const std::string trickle(100 * 1000, 'T');
    struct Case {
        const char* name;
        int minRate;
        std::vector<std::string> mails;  // subjects; the bodies follow from them
        bool raising;
        std::vector<std::string> fetched;
        const char* logged;  // once, or nothing when empty
        int atMostMs;
    };
    const std::vector<Case> cases = {
        {"a large mail sent slowly but steadily", 32 * 1024, {"small-1", "large", "small-2", "small-3"}, false,
         {"small-1", "large", "small-2", "small-3"}, "", 15000},
        {"a mail that trickles below the minimum rate", 100 * 1000, {"small-1", "trickle", "small-2"}, false,
         {"small-1", "small-2"}, "Cannot fetch the mails 1:3 of \"INBOX\" together: Connection timed out", 12000},
        {"a connection dropped in the middle of a group", 32 * 1024, {"small-1", "dropped", "small-2"}, false,
         {"small-1", "dropped", "small-2"}, "Cannot fetch the mails 1:3 of \"INBOX\" together:", 10000},
        {"the same with a socket that raises", 32 * 1024, {"small-1", "dropped", "small-2"}, true,
         {"small-1", "dropped", "small-2"}, "Cannot fetch the mails 1:3 of \"INBOX\" together:", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptMail> mails;
        for (const std::string& subject : c.mails) {
            if (subject == "large")
                mails.push_back({ScriptMessage(subject, large + "\r\n", "X-Script-Rate: 350000\r\n")});
            else if (subject == "trickle")
                mails.push_back({ScriptMessage(subject, trickle + "\r\n", "X-Script-Rate: 10000\r\n")});
            else if (subject == "dropped")
                mails.push_back({ScriptMessage(subject, "dropped once\r\n", "X-Script-Drop: once\r\n")});
            else
                mails.push_back({ScriptMessage(subject, subject + "\r\n")});
        }
        ScriptImap server(mails);
        // One second of silence, one second for a reply without a literal.
        Transport(1000, c.minRate);
        auto p = Connect(server);
        if (c.raising) p->RaiseOnSocketErrors();
        const size_t loggedBefore = c.logged[0] ? log_.Count(c.logged) : 0;
        const auto start = Clock::now();
        MailList fetched;
        ASSERT_NO_THROW(fetched = p->GetNewMails());
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(c.atMostMs));
        EXPECT_EQ(Subjects(fetched), c.fetched);
        for (const auto& m : fetched) {
            if (m->GetSubject() == "large") {
                EXPECT_EQ(m->GetText().size(), large.size() + 2);
            } else {
                EXPECT_FALSE(m->GetText().empty());
            }
        }
        if (c.logged[0]) {
            EXPECT_EQ(log_.Count(c.logged) - loggedBefore, 1u) << log_.Text();
        }
        EXPECT_EQ(log_.Count("Not connected"), 0u) << log_.Text();
        // The mails can be acted on after a reconnect.
        ASSERT_FALSE(fetched.empty());
        fetched.back()->SetMailRead(true);
        EXPECT_NE(server.FlagsOf(c.fetched.back()).find("\\Seen"), std::string::npos);
    }
}

// A service that stops or pauses does not wait for a slow mail: the fetch ends at
// once and leaves the mails for later.
TEST_F(ScriptedImap, AStopDoesNotWaitForASlowMail) {
    ScriptImap server({{ScriptMessage("large", std::string(1024 * 1024, 'L') + "\r\n", "X-Script-Rate: 100000\r\n")},
                       {ScriptMessage("small", "x\r\n")}});
    Transport(10000, 32 * 1024);
    auto p = Connect(server);
    const auto start = Clock::now();
    mail::CancelScope stop([&] { return Clock::now() - start > std::chrono::milliseconds(500); });
    MailList fetched = p->GetNewMails();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(log_.Count("could not be opened again"), 0u) << log_.Text();
}

// ---- a very large mailbox ---------------------------------------------------------

// 200,000 unread mails: a fetch takes the oldest within its bound, searched range by
// range (no SEARCH line near the reader's limit); mails passed over are listed but
// not fetched again, so the next fetch goes on with the next ones.
TEST_F(ScriptedImap, TwoHundredThousandUnreadMailsAreTakenInBoundedSteps) {
    ScriptImap server({}, {"--generated", "200000"});
    Transport(20000, 32 * 1024);
    auto p = Connect(server);
    PassedOverMails passedOver;
    FetchBound bound;
    bound.maxMails = 500;
    bound.passedOver = &passedOver;

    MailList first = p->FetchNewMails(bound);
    ASSERT_EQ(first.size(), 500u);
    EXPECT_EQ(first.front()->GetSubject(), "Newsletter 1");
    EXPECT_EQ(first.back()->GetSubject(), "Newsletter 500");
    for (auto& m : first) passedOver.Add(p->UnreadKeyOf(*m));
    EXPECT_EQ(passedOver.Size(), 500u);

    MailList second = p->FetchNewMails(bound);
    ASSERT_EQ(second.size(), 500u);
    EXPECT_EQ(second.front()->GetSubject(), "Newsletter 501");
    EXPECT_EQ(second.back()->GetSubject(), "Newsletter 1000");

    const auto state = server.State();
    // Each body once; the SEARCH answers stay small whatever the mailbox holds.
    EXPECT_EQ(state["bodies"].size(), 1000u);
    for (const auto& [key, count] : state["bodies"].items()) EXPECT_EQ(count.get<int>(), 1) << key;
    EXPECT_LT(state["max_line"].get<int>(), 256 * 1024);
    EXPECT_EQ(state["folders"]["INBOX"]["generated_seen"].get<int>(), 0);
}

// ---- following a moved mail -------------------------------------------------------

// Where the server gives no COPYUID the moved mail is followed by its Message-ID;
// the stranger's mail that lands in the folder at the same moment keeps its flags.
// A mail that cannot be followed is left alone: no other message takes its place.
TEST_F(ScriptedImap, AMovedMailIsFollowedByItsMessageIdNeverTakenForAnother) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"no UIDPLUS", {"--caps", "IMAP4rev1 MOVE", "--copyuid", "none", "--arrive-on-move"}},
        {"no MOVE, no COPYUID", {"--caps", "IMAP4rev1 UIDPLUS", "--copyuid", "none", "--arrive-on-move"}},
        {"neither", {"--caps", "IMAP4rev1", "--copyuid", "none", "--arrive-on-move"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptImap server({{ScriptMessage("request-1", "one\r\n")},
                           {ScriptMessage("no-id", "two\r\n", "", false)},
                           {ScriptMessage("old", "before\r\n"), "SMS"}},
                          c.options);
        Transport(10000, 32 * 1024);
        auto p = Connect(server);
        MailList mails = p->GetNewMails();
        ASSERT_EQ(Subjects(mails), (std::vector<std::string>{"request-1", "no-id"}));

        ASSERT_TRUE(mails[0]->MoveToFolder("SMS"));
        mails[0]->SetMailRead(true);
        EXPECT_NE(server.FlagsOf("request-1", "SMS").find("\\Seen"), std::string::npos);
        EXPECT_EQ(server.FlagsOf("Arrived meanwhile 1", "SMS"), "");
        EXPECT_EQ(server.FlagsOf("old", "SMS"), "");

        // Without a Message-ID nothing tells the copy: it stays unread, and so does
        // every other message.
        ASSERT_TRUE(mails[1]->MoveToFolder("SMS"));
        EXPECT_THROW(mails[1]->SetMailRead(true), Exception);
        EXPECT_FALSE(mails[1]->Remove());
        EXPECT_EQ(server.FlagsOf("no-id", "SMS"), "");
        EXPECT_EQ(server.FlagsOf("Arrived meanwhile 2", "SMS"), "");
        EXPECT_TRUE(server.Messages("INBOX").empty());
    }
}

// A batch moved with one UID MOVE whose COPYUID names only the first mail: the
// others are followed by their Message-ID, not disposed of a second time.
TEST_F(ScriptedImap, APartialCopyUidIsCompletedByMessageId) {
    ScriptImap server({{ScriptMessage("batch-1", "one\r\n")},
                       {ScriptMessage("batch-2", "two\r\n")},
                       {ScriptMessage("batch-3", "three\r\n", "", false)},
                       {ScriptMessage("old", "before\r\n"), "SMS"}},
                      {"--copyuid", "partial", "--arrive-on-move"});
    Transport(10000, 32 * 1024);
    auto p = Connect(server);
    MailList mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 3u);
    std::vector<TAbstractMail*> batch;
    for (auto& m : mails) batch.push_back(m.get());

    const auto outcome = p->DisposeOfMails(batch, "SMS");
    ASSERT_EQ(outcome.size(), 3u);
    EXPECT_EQ(outcome[0], MailDisposal::Done);
    EXPECT_EQ(outcome[1], MailDisposal::Done);
    // In the folder but not to be found there: the caller's read flag fails for it.
    EXPECT_EQ(outcome[2], MailDisposal::Moved);
    // What the intake does next with each mail the batch did not finish.
    for (size_t i = 0; i < outcome.size(); ++i) {
        try {
            if (outcome[i] == MailDisposal::Untouched) mails[i]->MoveToFolder("SMS");
            if (outcome[i] != MailDisposal::Done) mails[i]->SetMailRead(true);
        } catch (const Exception&) {
            // Logged by the intake.
        }
    }

    EXPECT_NE(server.FlagsOf("batch-1", "SMS").find("\\Seen"), std::string::npos);
    EXPECT_NE(server.FlagsOf("batch-2", "SMS").find("\\Seen"), std::string::npos);
    EXPECT_EQ(server.FlagsOf("batch-3", "SMS"), "");
    EXPECT_EQ(server.FlagsOf("Arrived meanwhile 1", "SMS"), "");
    EXPECT_EQ(server.FlagsOf("old", "SMS"), "");
    EXPECT_TRUE(server.Messages("INBOX").empty());
    // Nothing was moved twice.
    EXPECT_EQ(server.Messages("SMS").size(), 5u);
}

}  // namespace
}  // namespace talvo
