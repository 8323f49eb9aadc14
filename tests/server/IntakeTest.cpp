// The read-mail tick's handling of fetched mail, driven without the service: a
// real database, a scripted mailbox, recording mails and handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadRig.h"
#include "core/DateTime.h"
#include "core/Utils.h"
#include "data/TestConnection.h"
#include "server/MailIntake.h"

namespace talvo::test {
namespace {

const std::string kSmsXml = "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>";
const std::string kBulkXml = "<BulkSMS><Recipients><R><P>0791234567</P></R></Recipients><Text>All</Text></BulkSMS>";

// A mail every format takes: journal, e-mail SMS, discussion thread, scheduled
// list, scheduled command, bulk SMS and single SMS.
const std::string kEveryFormatSubject = "[sms] Team";
const std::string kEveryFormatBody =
    "@@rc 0791234567@@ Hello\r\n"
    "<Journal><Id>1</Id></Journal>\r\n"
    "<DiscussionThreadRequest><Interlocutors><I><P>0791234567</P></I></Interlocutors></DiscussionThreadRequest>\r\n"
    "<ScheduledSmsListRequest></ScheduledSmsListRequest>\r\n"
    "<ScheduledSmsCommand><Command>3</Command><GuidList>{A1}</GuidList></ScheduledSmsCommand>\r\n" +
    kBulkXml + "\r\n" + kSmsXml;

const std::vector<std::string> kFormatHandlers = {"journal", "bulk", "thread", "list", "command", "bulk", "sms"};
const std::vector<std::string> kFormatErrorLines = {
    "[ERROR]  Error during converting journal. refused",
    "[ERROR]  Error during converting EmailSMS. refused",
    "[ERROR]  Error during converting to discussion thread request. refused",
    "[ERROR]  Error during converting to scheduled Sms list request. refused",
    "[ERROR]  refused",
    "[ERROR]  Error during converting bulk SMS. refused",
    "[ERROR]  Error during converting sms. refused",
};

// The road's rig with a reconnect the test can watch and a database it can take away.
class IntakeRig : public RoadRig {
public:
    bool ReconnectMailProvider() override {
        if (onReconnect) onReconnect();
        return RoadRig::ReconnectMailProvider();
    }
    FBConnection& Database() override { return offline ? offlineDb : RoadRig::Database(); }

    std::function<void()> onReconnect;
    bool offline = false;
    TestConnection offlineDb{app.path() + "/"};  // never connected
};

// A mailbox whose fetch notes whether the e-mail lock was held.
class LockProbingProvider : public ScriptedMailProvider {
public:
    MailList GetNewMails() override {
        fetchedUnderLock = EmailLockHeldElsewhere();
        return ScriptedMailProvider::GetNewMails();
    }
    bool fetchedUnderLock = false;
};

class IntakeTest : public ::testing::Test {
protected:
    IntakeTest() { rig.provider = probe; }

    std::shared_ptr<MailRecord> Put(const std::string& subject, const std::string& body,
                                    const std::string& sender = "anna@example.com") {
        auto record = std::make_shared<MailRecord>();
        rig.provider->inbox.push_back(std::make_unique<RecordingMail>(subject, body, record, sender));
        return record;
    }
    std::vector<std::string> ErrorLines() {
        std::vector<std::string> out;
        for (const std::string& l : log.NewLines())
            if (l.rfind("[ERROR]", 0) == 0) out.push_back(l);
        return out;
    }
    struct ReplyRow {
        std::string to, subject, type, from;
        bool html = true;
        bool operator==(const ReplyRow&) const = default;
    };
    std::vector<ReplyRow> ReplyRows() {
        std::vector<ReplyRow> rows;
        fb::Dataset ds = rig.db.QuerySQL("SELECT to_field, subject_field, sms_type, from_field, is_html "
                                         "FROM response_queue ORDER BY id");
        for (ds.First(); !ds.Eof(); ds.Next())
            rows.push_back({ds.FieldByIndex(0).AsString(), ds.FieldByIndex(1).AsString(),
                            ds.FieldByIndex(2).AsString(), ds.FieldByIndex(3).AsString(),
                            ds.FieldByIndex(4).AsBoolean()});
        return rows;
    }

    IntakeLogCapture log;
    IntakeRig rig;
    std::shared_ptr<LockProbingProvider> probe = std::make_shared<LockProbingProvider>();
    RecordingHandlers handlers;
    MailIntake intake{rig, handlers};
};

// ---------------------------------------------------------------- formats

using IntakeFormats = IntakeTest;

// The formats in their fixed order: a handler that raises hands the mail to the
// next format; the first that handles it ends the offers and disposes of the mail.
TEST_F(IntakeFormats, OfferedInOrderAHandlerErrorPassesTheMailOn) {
    for (size_t taker = 0; taker <= kFormatHandlers.size(); ++taker) {
        SCOPED_TRACE(taker);
        handlers.calls.clear();
        // The first `taker` handler calls raise.
        size_t refusals = 0;
        for (const std::string& name : kFormatHandlers)
            handlers.on[name] = [&] {
                if (refusals++ < taker) throw Exception("refused");
            };
        auto mail = Put(kEveryFormatSubject, kEveryFormatBody);
        log.NewLines();
        intake.ProcessNewMails();

        const size_t offered = std::min(taker + 1, kFormatHandlers.size());
        EXPECT_EQ(handlers.Names(), std::vector<std::string>(kFormatHandlers.begin(), kFormatHandlers.begin() + offered));
        EXPECT_EQ(ErrorLines(), std::vector<std::string>(kFormatErrorLines.begin(), kFormatErrorLines.begin() + taker));
        for (const auto& call : handlers.calls) {
            EXPECT_EQ(call.sender, "anna@example.com");
            EXPECT_TRUE(call.lockFree) << call.handler;
        }
        ASSERT_FALSE(handlers.calls.empty());
        EXPECT_EQ(handlers.calls[0].detail, "asked");  // the journal on request, not automatic
        if (taker < kFormatHandlers.size())
            EXPECT_EQ(mail->calls, (std::vector<std::string>{"move SMS", "read"}));
        else  // nobody took it: process_non-sms_mails (default 1) marks it read, where it is
            EXPECT_EQ(mail->calls, std::vector<std::string>{"read"});
        EXPECT_TRUE(mail->unlockedCalls.empty());
        EXPECT_TRUE(mail->destroyed);
    }
}

// Which handler gets what: the e-mail SMS and the bulk SMS both as a bulk SMS.
TEST_F(IntakeFormats, EachFormatReachesItsHandler) {
    struct Case {
        std::string subject, body, handler, detail;
    };
    const Case cases[] = {
        {"x", "@@jr {A1}@@", "journal", "asked"},
        {"[sms] Meeting", "@@rc 0791234567@@ Hello", "bulk", "Hello"},
        {"x", "@@dtr 0791234567@@", "thread", ""},
        {"x", "@@sslr@@", "list", ""},
        {"x", "@@ssc {A1}@@ @@del@@", "command", ""},
        {"Team", kBulkXml, "bulk", "All"},
        {"x", "Dear server, " + kSmsXml, "sms", "Hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        handlers.calls.clear();
        Put(c.subject, c.body, "Bob.Smith@example.org");
        intake.ProcessNewMails();
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(handlers.calls[0].handler, c.handler);
        EXPECT_EQ(handlers.calls[0].detail, c.detail);
        EXPECT_EQ(handlers.calls[0].sender, "Bob.Smith@example.org");
    }
}

// A conversion that raises (a number named twice in a thread request) is logged
// with its format's line and the mail goes on to the next formats.
TEST_F(IntakeFormats, AConversionErrorPassesTheMailOn) {
    auto mail = Put("x", "@@dtr 0791234567,0791234567@@ " + kBulkXml);
    log.NewLines();
    intake.ProcessNewMails();
    const std::vector<std::string> errors = ErrorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("[ERROR]  Error during converting to discussion thread request. ", 0), 0u) << errors[0];
    EXPECT_EQ(handlers.Names(), std::vector<std::string>{"bulk"});
    EXPECT_EQ(mail->calls, (std::vector<std::string>{"move SMS", "read"}));
}

// ---------------------------------------------------------------- mails

using IntakeMails = IntakeTest;

TEST_F(IntakeMails, AnEmptyTextLeavesTheMailUnread) {
    for (bool failRead : {false, true}) {
        SCOPED_TRACE(failRead);
        auto empty = Put(kSmsXml, "");
        empty->failRead = failRead;
        auto next = Put("x", kSmsXml);
        log.NewLines();
        handlers.calls.clear();
        intake.ProcessNewMails();
        EXPECT_EQ(empty->calls, std::vector<std::string>{"unread"});
        EXPECT_TRUE(empty->unlockedCalls.empty());
        EXPECT_EQ(handlers.Names(), std::vector<std::string>{"sms"});  // only the next mail's
        const std::vector<std::string> lines = log.NewLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[DEBUG]  mailMessage.Text = EmptyStr"), lines.end());
        const bool logged =
            std::find(lines.begin(), lines.end(), "[ERROR]  Cannot set mail read false: flag refused") != lines.end();
        EXPECT_EQ(logged, failRead);
    }
}

// One unreadable text per tick is skipped; the second reconnects the provider and
// ends the tick, after the fetched mails (which hold the old session) are gone.
TEST_F(IntakeMails, OneTextFailureIsToleratedTheSecondReconnects) {
    auto first = Put("x", kSmsXml);
    first->failText = true;
    auto handled = Put("x", kSmsXml);
    auto second = Put("x", kSmsXml);
    second->failText = true;
    auto untouched = Put("x", kSmsXml);
    bool mailsGoneAtReconnect = false;
    rig.onReconnect = [&] { mailsGoneAtReconnect = first->destroyed && untouched->destroyed; };
    log.NewLines();

    intake.ProcessNewMails();
    EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"[ERROR]  Cannot get message text: body lost",
                                                      "[ERROR]  Cannot get message text: body lost"}));
    EXPECT_EQ(rig.reconnects, 1);
    EXPECT_TRUE(mailsGoneAtReconnect);
    EXPECT_EQ(handlers.Names(), std::vector<std::string>{"sms"});
    EXPECT_EQ(handled->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_TRUE(first->calls.empty());
    EXPECT_TRUE(second->calls.empty());
    EXPECT_FALSE(untouched->textRead);
    EXPECT_TRUE(untouched->calls.empty());
    EXPECT_EQ(rig.queueTimerSwitchedOn, 0);

    // The count is the tick's: one failure on the next tick is tolerated again.
    auto again = Put("x", kSmsXml);
    again->failText = true;
    Put("x", kSmsXml);
    intake.ProcessNewMails();
    EXPECT_EQ(rig.reconnects, 1);
    EXPECT_EQ(rig.queueTimerSwitchedOn, 1);
}

// A pause between two mails leaves the rest untouched for the next tick.
TEST_F(IntakeMails, APauseLeavesTheRestUntouched) {
    auto first = Put("x", kSmsXml);
    auto rest1 = Put("x", kSmsXml);
    auto rest2 = Put("x", "plain mail");
    handlers.on["sms"] = [&] { rig.pauseOrStop = true; };
    intake.ProcessNewMails();
    EXPECT_EQ(handlers.Names(), std::vector<std::string>{"sms"});
    EXPECT_EQ(first->calls, (std::vector<std::string>{"move SMS", "read"}));
    for (const auto& rest : {rest1, rest2}) {
        EXPECT_FALSE(rest->textRead);
        EXPECT_TRUE(rest->calls.empty());
    }
    EXPECT_EQ(rig.queueTimerSwitchedOn, 0);
}

// The send-queue timer goes on after the loop only when the fetch brought mails.
TEST_F(IntakeMails, TheSendQueueTimerGoesOnOnlyWhenMailsCame) {
    intake.ProcessNewMails();
    EXPECT_EQ(rig.queueTimerSwitchedOn, 0);
    Put("Lunch?", "See you at noon.");
    intake.ProcessNewMails();
    EXPECT_EQ(rig.queueTimerSwitchedOn, 1);
    EXPECT_TRUE(probe->fetchedUnderLock);
}

TEST_F(IntakeMails, NoProviderNoFetch) {
    Put("x", kSmsXml);
    rig.provider.reset();
    intake.ProcessNewMails();
    EXPECT_TRUE(handlers.calls.empty());
    EXPECT_EQ(rig.reconnects, 0);
    EXPECT_EQ(rig.queueTimerSwitchedOn, 0);
}

// ---------------------------------------------------------------- fetch

TEST_F(IntakeTest, AFetchFailureIsLoggedNotifiedAndReconnects) {
    Put("x", kSmsXml);
    probe->failFetch = true;
    log.NewLines();
    intake.ProcessNewMails();
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"[ERROR]  Unable to get to the mailbox: mailbox gone"});
    ASSERT_EQ(rig.notifications.size(), 1u);
    EXPECT_EQ(rig.notifications[0].text, "Unable to get to the mailbox: mailbox gone");
    EXPECT_TRUE(rig.notifications[0].byEmail);
    EXPECT_TRUE(rig.notifications[0].bySMS);
    EXPECT_EQ(rig.reconnects, 1);
    EXPECT_TRUE(handlers.calls.empty());
    EXPECT_EQ(rig.queueTimerSwitchedOn, 0);
}

// ---------------------------------------------------------------- disposal

using IntakeDisposal = IntakeTest;

// process_non-sms_mails x delete_sms x sms_folder: a handled mail is deleted, or
// moved and then marked read; a mail of no format is only marked read or unread, where
// it is. (The settings give "SMS" back for an empty sms_folder.)
TEST_F(IntakeDisposal, SettingsDecideWhatHappensToAMail) {
    struct Case {
        int processNonSms;
        int deleteSms;
        std::string folder;
        std::vector<std::string> handled;
        std::vector<std::string> other;
    };
    const Case cases[] = {
        {0, 0, "SMS", {"move SMS", "read"}, {"unread"}},
        {0, 0, "Done", {"move Done", "read"}, {"unread"}},
        {0, 1, "SMS", {"remove"}, {"unread"}},
        {1, 0, "SMS", {"move SMS", "read"}, {"read"}},
        {1, 0, "Done", {"move Done", "read"}, {"read"}},
        {1, 1, "SMS", {"remove"}, {"read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.processNonSms << " " << c.deleteSms << " '" << c.folder << "'");
        auto server = rig.Profile().Get_Server();
        server->Set_ProcessNonSmsMails(c.processNonSms);
        server->Set_IsNeedDeleteSMS(c.deleteSms);
        server->Set_SmsFolder(c.folder);
        auto handled = Put("x", kSmsXml);
        auto other = Put("Lunch?", "See you at noon.");
        intake.ProcessNewMails();
        EXPECT_EQ(handled->calls, c.handled);
        EXPECT_EQ(other->calls, c.other);
        EXPECT_TRUE(handled->unlockedCalls.empty());
        EXPECT_TRUE(other->unlockedCalls.empty());
    }
}

// Each failed step of a disposal is logged and the next still runs; a failed
// disposal does not hand the handled mail to another format.
TEST_F(IntakeDisposal, FailuresAreLoggedAndTheTickGoesOn) {
    struct Case {
        const char* what;
        int deleteSms;
        std::function<void(MailRecord&)> arrange;
        std::vector<std::string> calls;
        std::string line;
    };
    const Case cases[] = {
        {"read flag", 0, [](MailRecord& r) { r.failRead = true; }, {"move SMS", "read"},
         "[ERROR]  Cannot set mail read true: flag refused"},
        {"remove raises", 1, [](MailRecord& r) { r.failRemove = true; }, {"remove", "read"},
         "[ERROR]  Cannot remove message: store refused"},
        {"remove refused", 1, [](MailRecord& r) { r.refuseRemove = true; }, {"remove", "read"},
         "[ERROR]  Cannot remove message: the mailbox did not remove it"},
        {"move raises", 0, [](MailRecord& r) { r.failMove = true; }, {"move SMS", "read"},
         "[ERROR]  Cannot move message to folder SMS:no such folder"},
        {"move refused", 0, [](MailRecord& r) { r.refuseMove = true; }, {"move SMS", "read"},
         "[ERROR]  Cannot move message to folder SMS:the mailbox did not move it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(c.deleteSms);
        handlers.calls.clear();
        // Both the bulk and the single SMS format would take it.
        auto mail = Put("x", kBulkXml + kSmsXml);
        c.arrange(*mail);
        auto next = Put("x", kSmsXml);
        log.NewLines();
        intake.ProcessNewMails();
        EXPECT_EQ(mail->calls, c.calls);
        EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"bulk", "sms"}));  // the second is the next mail's
        EXPECT_EQ(next->calls.front(), c.deleteSms ? "remove" : "move SMS");
    }
}

TEST_F(IntakeDisposal, AFailedStatusOfAMailOfNoFormatIsInfo) {
    auto mail = Put("Lunch?", "See you at noon.");
    mail->failRead = true;
    log.NewLines();
    intake.ProcessNewMails();
    const std::vector<std::string> lines = log.NewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO]  Unable to set mail status: flag refused"), lines.end());
    EXPECT_EQ(mail->calls, std::vector<std::string>{"read"});
}

TEST_F(IntakeDisposal, ProceedMailMessageAlone) {
    auto record = std::make_shared<MailRecord>();
    RecordingMail mail("x", kSmsXml, record);
    intake.ProceedMailMessage(mail);
    EXPECT_EQ(record->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_TRUE(record->unlockedCalls.empty());
}

// ---------------------------------------------------------------- rows not stored

using IntakeStoreFailure = IntakeTest;

// A mail whose SMS rows cannot be stored stays unread and goes to no other format;
// on the third tick in a row it is answered with an error and disposed of.
TEST_F(IntakeStoreFailure, UnreadUntilTheThirdTickThenAnsweredAndDisposedOf) {
    rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(1);
    handlers.on["bulk"] = [] { throw EJournalStoreError("journal row lost"); };
    const std::string subject = "[sms] Meeting";
    // The e-mail SMS format takes it; the single SMS format would too.
    const std::string body = "@@rc 0791234567@@ Hello " + kSmsXml;

    for (int tick = 1; tick <= MailIntake::kStoreFailureLimit; ++tick) {
        SCOPED_TRACE(tick);
        handlers.calls.clear();
        auto mail = Put(subject, body);
        log.NewLines();
        intake.ProcessNewMails();
        EXPECT_EQ(handlers.Names(), std::vector<std::string>{"bulk"});
        const std::vector<std::string> errors = ErrorLines();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], "[ERROR]  Error during converting EmailSMS. journal row lost");
        if (tick < MailIntake::kStoreFailureLimit) {
            EXPECT_EQ(mail->calls, std::vector<std::string>{"unread"});
            EXPECT_TRUE(ReplyRows().empty());
            EXPECT_EQ(intake.StoreFailuresRemembered(), 1u);
        } else {
            EXPECT_EQ(mail->calls, (std::vector<std::string>{"remove"}));
            EXPECT_EQ(ReplyRows(), (std::vector<ReplyRow>{
                                       {"anna@example.com", "Stat: [sms] Meeting", TUtils::SMS_SENT_ERROR, "", false}}));
            EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE mail_text CONTAINING 'could not be "
                                    "stored' AND keep_to > DATEADD(11 HOUR TO CURRENT_TIMESTAMP) AND keep_to < "
                                    "DATEADD(13 HOUR TO CURRENT_TIMESTAMP)"),
                      1);
            EXPECT_EQ(intake.StoreFailuresRemembered(), 0u);
            ASSERT_FALSE(rig.panel.empty());  // the console's queue indicator
            EXPECT_EQ(rig.panel.back().text, "Responses updated");
            EXPECT_FALSE(rig.panel.back().toPanel || rig.panel.back().toLog);
        }
    }
    // The same mail once more starts a new count.
    auto mail = Put(subject, body);
    intake.ProcessNewMails();
    EXPECT_EQ(mail->calls, std::vector<std::string>{"unread"});
    EXPECT_EQ(ReplyRows().size(), 1u);
}

// The count is per mail (sender, subject and text) and of ticks in a row: a tick
// without the failure starts it again.
TEST_F(IntakeStoreFailure, CountedPerMailAndTickInARow) {
    handlers.on["sms"] = [] { throw EJournalStoreError("journal row lost"); };
    auto putA = [&] { return Put("Order", kSmsXml); };
    auto putB = [&] { return Put("Order", "Please: " + kSmsXml); };  // same sender and subject, other text
    auto putC = [&] { return Put("Order", kSmsXml, "bob@example.com"); };  // other sender

    putA();
    putC();
    intake.ProcessNewMails();  // A 1, C 1
    putA();
    putB();
    intake.ProcessNewMails();  // A 2, B 1; C's run is broken
    putC();
    putB();
    auto a = putA();
    intake.ProcessNewMails();  // C 1, B 2, A 3
    EXPECT_EQ(a->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(ReplyRows().size(), 1u);
    auto b = putB();
    auto c = putC();
    intake.ProcessNewMails();  // B 3, C 2
    EXPECT_EQ(b->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(c->calls, std::vector<std::string>{"unread"});
    EXPECT_EQ(ReplyRows().size(), 2u);
}

// A tick cut short by a pause keeps the counts of the mails it did not reach.
TEST_F(IntakeStoreFailure, APauseDoesNotBreakTheRun) {
    handlers.on["sms"] = [] { throw EJournalStoreError("journal row lost"); };
    Put("Order", kSmsXml);
    intake.ProcessNewMails();
    Put("Order", kSmsXml);
    intake.ProcessNewMails();
    rig.pauseOrStop = true;
    Put("Order", kSmsXml);
    intake.ProcessNewMails();
    EXPECT_EQ(intake.StoreFailuresRemembered(), 1u);
    rig.pauseOrStop = false;
    rig.provider->inbox.clear();
    auto mail = Put("Order", kSmsXml);
    intake.ProcessNewMails();
    EXPECT_EQ(mail->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(ReplyRows().size(), 1u);
}

// The answer needs the database: while it cannot be queued the mail stays unread
// and is tried again. A sender that cannot be answered is disposed of unanswered,
// once the mark that it was handled is written.
TEST_F(IntakeStoreFailure, UnansweredMails) {
    handlers.on["sms"] = [] { throw EJournalStoreError("journal row lost"); };
    std::shared_ptr<MailRecord> waiting, unanswerable;
    for (int tick = 1; tick <= MailIntake::kStoreFailureLimit; ++tick) {
        waiting = Put("Order", kSmsXml);
        unanswerable = Put("Order", kSmsXml, "not an address");
        rig.offline = tick == MailIntake::kStoreFailureLimit;
        log.NewLines();
        intake.ProcessNewMails();
    }
    const std::vector<std::string> errors = ErrorLines();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "[ERROR]  Cannot put response for anna@example.com to queue."),
              errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "[ERROR]  Cannot put response for not an address to queue."),
              errors.end());
    EXPECT_EQ(waiting->calls, std::vector<std::string>{"unread"});
    EXPECT_EQ(unanswerable->calls, std::vector<std::string>{"unread"});
    EXPECT_TRUE(ReplyRows().empty());

    rig.offline = false;
    auto answered = Put("Order", kSmsXml);
    unanswerable = Put("Order", kSmsXml, "not an address");
    intake.ProcessNewMails();
    EXPECT_EQ(answered->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(unanswerable->calls, (std::vector<std::string>{"move SMS", "read"}));
    EXPECT_EQ(ReplyRows(), (std::vector<ReplyRow>{
                               {"anna@example.com", "Stat: Order", TUtils::SMS_SENT_ERROR, "", false}}));
}

// ---------------------------------------------------------------- read again after a crash

class IntakeReadAgain : public IntakeTest {
protected:
    IntakeReadAgain() {
        EXPECT_TRUE(rig.db.AddUser("anna@example.com", "Anna", -1, 30, "", "anna", "", "", "", 0));
        // The SMS handlers store rows as acceptance does, one per recipient.
        handlers.on["sms"] = [&] { Store({"0791234567"}); };
        handlers.on["bulk"] = [&] { Store({"0791111111", "0792222222"}); };
    }
    void Store(const std::vector<std::string>& numbers) {
        if (numbers.size() == 1) {
            rig.db.SaveHistory("anna@example.com", numbers[0], "x", false, datetime::Now(),
                               datetime::IncHour(datetime::Now(), 12), false, "", "", 0, "", false, 1, 1, "", 0, 2,
                               false);
            return;
        }
        std::vector<TBulkSmsRecipient> recipients;
        for (const auto& n : numbers) recipients.push_back({n, ""});
        rig.db.SaveHistory("anna@example.com", recipients, "x", false, datetime::Now(),
                           datetime::IncHour(datetime::Now(), 12), false, "", 0, "", false, 1, 1, "", 0, 2, false);
    }
    // A mail that the mailbox would not mark read: the crash before its disposal.
    std::shared_ptr<MailRecord> PutWithId(const std::string& subject, const std::string& body,
                                          const std::string& messageId, const std::string& sender = "anna@example.com") {
        auto record = std::make_shared<MailRecord>();
        auto mail = std::make_unique<RecordingMail>(subject, body, record, sender);
        mail->messageId = messageId;
        rig.provider->inbox.push_back(std::move(mail));
        return record;
    }
    int64_t Rows() { return rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"); }
};

// A request mail handled but not disposed of (relaygate was killed in between) is
// read again: it is disposed of, its request is not handled a second time, whether
// its rows were stored, its handling remembered, or both.
TEST_F(IntakeReadAgain, AMailHandledBeforeIsOnlyDisposedOf) {
    struct Case {
        const char* name;
        std::string subject, body;
        int64_t rows;
        bool forgetHandled;  // the crash came between the rows' commit and the remembering
    };
    const Case cases[] = {
        {"single SMS", "Order", kSmsXml, 1, false},
        {"single SMS, rows only", "Order", kSmsXml, 1, true},
        {"bulk SMS, rows only", "Team", kBulkXml, 2, true},
        {"e-mail SMS", "[sms] Team", "@@rc 0791234567@@ Hello", 2, false},
        {"request answered without rows", "Journal", "<Journal><Id>1</Id></Journal>", 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        const std::string id = "m" + std::to_string(++n) + "@example.com";
        handlers.calls.clear();
        PutWithId(c.subject, c.body, id);
        intake.ProcessNewMails();
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(Rows(), c.rows);
        if (c.forgetHandled) rig.db.ExecSQL("DELETE FROM handled_mails");

        auto again = PutWithId(c.subject, c.body, id);
        log.NewLines();
        intake.ProcessNewMails();
        EXPECT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(again->calls, (std::vector<std::string>{"move SMS", "read"}));
        const auto lines = log.NewLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[INFO]  The mail \"" + c.subject +
                                "\" from anna@example.com was handled before; it is disposed of without being "
                                "handled again."),
                  lines.end());
    }
}

// What tells a mail apart is its sender and Message-ID: another sender's mail with
// the same Message-ID, and mails without one, are handled each time; the rows of a
// handled mail carry its key, those of a bulk SMS all of them.
TEST_F(IntakeReadAgain, OnlyTheSameSendersSameMessageIdIsSkipped) {
    EXPECT_TRUE(rig.db.AddUser("bert@example.com", "Bert", -1, 30, "", "bert", "", "", "", 0));
    PutWithId("Team", kBulkXml, "same@example.com");
    intake.ProcessNewMails();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(DISTINCT mail_key) FROM HISTORY WHERE mail_key IS NOT NULL"), 1);
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key IS NOT NULL"), 2);

    handlers.calls.clear();
    PutWithId("Team", kBulkXml, "same@example.com", "bert@example.com");
    PutWithId("Order", kSmsXml, "");
    PutWithId("Order", kSmsXml, "");
    intake.ProcessNewMails();
    EXPECT_EQ(handlers.Names(), (std::vector<std::string>{"bulk", "sms", "sms"}));
    // Rows of no mail key are stored as before.
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE mail_key IS NULL"), 2);
}

// A mail without a Message-ID from a mailbox that tells no identity of its mails
// has nothing the inbox could know it by: it is marked by its content only (which
// only the SMS folder's look consults, so alike mails are each a request), and it
// leaves the inbox right after its commit, before the next mail is handled, so that
// a kill can handle again only the one mail being moved.
TEST_F(IntakeReadAgain, AMailWithNeitherMessageIdNorIdentityIsDisposedOfAtOnce) {
    rig.provider->giveIdentities = false;
    const auto first = PutWithId("Order", kSmsXml, "");
    const auto keyed = PutWithId("Order", kSmsXml, "keyed@example.com");
    const auto last = PutWithId("Order", kSmsXml, "");
    std::vector<std::vector<std::string>> firstSeen;
    handlers.on["sms"] = [&] { firstSeen.push_back(first->calls); };
    intake.ProcessNewMails();
    EXPECT_EQ(firstSeen, (std::vector<std::vector<std::string>>{
                             {}, {"move SMS", "read"}, {"move SMS", "read"}}));
    for (const auto& mail : {first, keyed, last}) EXPECT_EQ(mail->calls, (std::vector<std::string>{"move SMS", "read"}));
    // The keyed mail's mark, and one content mark for the two alike ones.
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM handled_mails"), 2);
}

}  // namespace
}  // namespace talvo::test
