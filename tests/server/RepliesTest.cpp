// The reply step against the real database: status replies and the template
// choice, the response queue and its sending through a scripted mail provider
// (limits footer, HTML attachment, refused sends, expired rows), the automatic
// journal and the mails for lost delivery statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "server/PendingCloses.h"
#include "server/Replies.h"
#include "server/RoadRig.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

// Separates a reply's text from its limits line: CRLF, 29 underscores, CRLF. RepliesFooter
// compares whole bodies with it, so the count of underscores and both line ends have to match what
// the sending step writes.
const std::string kFooterLine = "\r\n" + std::string(29, '_') + "\r\n";

// The automatic journal as the query step answers it: it records the call and
// moves the request's rows on, as the real one does after queuing its mail.
class RecordedJournal : public JournalRequests {
public:
    // Holds its own lists rather than references, so a test can still check a call after the
    // request object that carried it is gone.
    struct Call {
        std::string sender;
        std::vector<std::string> ids, guids;
        bool automatic = false;
    };
    // Keeps a reference only, so the connection must outlive this object.
    explicit RecordedJournal(FBConnection& db) : db_(db) {}
    // Records the call first and then marks the rows through the database. The marking matters to
    // the tests: a later report of the same request finds its rows already journalled, so a second
    // call would show up as a real repeat.
    void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) override {
        calls.push_back({sender, request.ListOfRequestedId(), request.ListOfRequestedGUIDs(), automatic});
        // A request without GUIDs is marked by its client id alone, with an empty GUID.
        const std::string guid = request.ListOfRequestedGUIDs().empty() ? "" : request.ListOfRequestedGUIDs()[0];
        // Relies on at least one requested id being there and being a number: an empty list would
        // be indexed out of range, and std::stoi throws on text that does not start with a number.
        db_.MarkAutoJournalAsSent(guid, std::stoi(request.ListOfRequestedId()[0]), sender);
    }
    std::vector<Call> calls;

private:
    FBConnection& db_;
};

// One response_queue row as stored.
struct Row {
    int id = 0;
    std::string text, to, from, subject, type;
    bool html = false;
};

// Runs one Replies against the rig's database, mail provider, panel and templates. Tests queue
// through Put or replies, drive a pass with one of the Operate calls, then look at what the
// provider got, what Queue still holds and what went to the panel or the log.
class RepliesTest : public ::testing::Test {
protected:
    // Saves the global log settings before the first assertion, since gtest runs TearDown even
    // when SetUp fails and would otherwise put back values that were never saved. A failed ASSERT
    // here also keeps the test body from running.
    void SetUp() override {
        oldLog_ = LogFileName();
        SetLogFileName(logDir_ / "relaygate.log");
        oldLevel_ = gLogLevel.load();
        gLogLevel = llDebug;
        auto& db = rig.db;
        // The number after the name is the user's SMS limit, and the 30 after it is the period in
        // days. The footer tests rely on 5 and 0 giving a "sms left" line and on -1 giving none.
        ASSERT_TRUE(db.AddUser("five@example.com", "Five", 5, 30, "", "", "", "", "", 0));
        ASSERT_TRUE(db.AddUser("zero@example.com", "Zero", 0, 30, "", "", "", "", "", 0));
        ASSERT_TRUE(db.AddUser("free@example.com", "Free", -1, 30, "", "", "", "", "", 0));
        // The last two names are the user's own delivery and incoming templates. "Mine" differs in
        // case from the template a test adds as "MINE", to show that the lookup ignores case.
        ASSERT_TRUE(db.AddUser("mine@example.com", "Mine", -1, 30, "", "", "Mine", "MyIncoming", "", 0));
        // No test adds a template called "Gone", so this user has names that lead nowhere and must
        // get the defaults.
        ASSERT_TRUE(db.AddUser("lost@example.com", "Lost", -1, 30, "", "", "Gone", "Gone", "", 0));
        // A fixed period so that the footer's date is known: 1 March 2027 + 30 days.
        db.ExecSQL("UPDATE USERS SET period_begin = '2027-03-01'");
    }
    // Puts the global log name back before the members are destroyed, so that it does not go on
    // pointing into this test's folder.
    void TearDown() override {
        SetLogFileName(oldLog_);
        gLogLevel = oldLevel_;
    }

    std::string Log() const { return ReadAll(logDir_ / "relaygate.log"); }

    // Another program's transaction holds the reply row `id` until it is rolled back.
    struct RowHold {
        std::unique_ptr<TestConnection> other;
        // Declared after the connection and so destroyed before it: the transaction ends while its
        // connection still exists.
        std::unique_ptr<fb::Transaction> lock;
    };
    // Opens a second connection and leaves an update of the row uncommitted, so Replies cannot
    // delete the row until the lock is rolled back. If the connection fails the lock stays null,
    // which is why callers assert hold.lock before going on.
    RowHold HoldReply(int64_t id) {
        RowHold hold{std::make_unique<TestConnection>(rig.app.path() + "/"), nullptr};
        if (!hold.other->ConnectToDB()) return hold;
        hold.lock = hold.other->PrepareQuery();
        // Sets the column to its own value: the row's content stays the same, but the uncommitted
        // change is enough to make a delete from another transaction fail.
        hold.other->DB().Execute(*hold.lock, "UPDATE response_queue SET to_field = to_field WHERE id = :id",
                                 {{"id", id}});
        return hold;
    }

    // Reads the table itself rather than asking Replies, in id order, so that rows can be checked
    // by their position in the queue.
    std::vector<Row> Queue() {
        std::vector<Row> out;
        fb::Dataset ds = rig.db.QuerySQL("SELECT * FROM response_queue ORDER BY id");
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back({ds.FieldByName("id").AsInteger(), ds.FieldByName("mail_text").AsString(),
                           ds.FieldByName("to_field").AsString(), ds.FieldByName("from_field").AsString(),
                           ds.FieldByName("subject_field").AsString(), ds.FieldByName("sms_type").AsString(),
                           ds.FieldByName("is_html").AsBoolean()});
        return out;
    }

    // Queues with a fixed subject, sender title and type, which the footer test expects to find
    // again in the sent mail.
    bool Put(const std::string& text, const std::string& to, bool html = false) {
        return replies.PutToResponseQueue(text, to, "Stat: Hello", "Anna", TUtils::SMS_SENT_OK, html);
    }

    // A journal row of five@example.com; returns its id.
    int Journal(const std::string& guid, int clientId, int mailCount, bool autoJournal, int suppress = 0,
                int expiredEmailSent = 0) {
        // The journal keeps text and subject enciphered with the installation's pass phrase.
        const std::string pass = rig.PassPhrase();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void. A failed save is therefore reported but does not stop the helper, and the id
        // returned below would then not be a new row's.
        EXPECT_EQ(rig.db.SaveHistory("five@example.com", "+4917012345", TCryptoUtils::EncryptText("Hi there", pass),
                                     true, datetime::Now(), datetime::IncHour(datetime::Now(), 12), true, "Anna",
                                     TCryptoUtils::EncryptText("Greetings", pass), clientId,
                                     guid, autoJournal, mailCount, 1, "", suppress, expiredEmailSent, false),
                  1);
        // Takes the highest id as the row just saved, which holds as long as nothing else adds
        // history rows in between.
        return static_cast<int>(rig.db.Scalar("SELECT MAX(id) FROM HISTORY"));
    }

    // Builds the SMS as the sending step would hand it over, matching a row saved by Journal.
    // GUID, client id and mail count have to be the ones given to Journal, as they tie the SMS to
    // the rows of its request.
    TSms AutoJournalSms(const std::string& guid, int clientId, int mailCount) {
        TSms sms;
        sms.SetRecipient("+4917012345");
        sms.SetRecipientName("Anna");
        sms.SetText("Hi there");
        sms.SetSubject("Greetings");
        sms.SetClientSmsGUID(guid);
        sms.SetClientSmsId(clientId);
        sms.SetMailCountInSms(mailCount);
        // Turns the report into a trigger for the journal: SendJournalToUser then queues no status
        // reply for this SMS.
        sms.SetAutoJournal(1);
        return sms;
    }

    TempDir logDir_;
    std::string oldLog_;
    int oldLevel_ = llInfo;
    RoadRig rig;
    // Must stay below rig: members are built in order of declaration, and Replies takes the rig as
    // its host.
    Replies replies{rig};
};

// ---------------------------------------------------------------- the limits footer

struct FooterCase {
    const char* name;
    const char* user;
    const char* footer;  // nullptr: none
};
// gtest prints the parameter with this. Without it a failure would show the struct's raw bytes,
// which are mostly pointer values.
void PrintTo(const FooterCase& c, std::ostream* os) { *os << c.user; }

class RepliesFooter : public RepliesTest, public ::testing::WithParamInterface<FooterCase> {};

TEST_P(RepliesFooter, PlainReplyCarriesTheUsersLimitsLeft) {
    const FooterCase& c = GetParam();
    ASSERT_TRUE(Put("Your SMS was sent.", c.user));
    replies.OperateResponseQueue();

    ASSERT_EQ(rig.provider->sent.size(), 1u);
    const auto& sent = rig.provider->sent[0];
    const std::string expected =
        c.footer ? "Your SMS was sent." + kFooterLine + c.footer : std::string("Your SMS was sent.");
    EXPECT_EQ(sent.text, expected);
    EXPECT_EQ(sent.recipient, c.user);
    EXPECT_EQ(sent.subject, "Stat: Hello");
    EXPECT_EQ(sent.sender, "Anna");
    EXPECT_EQ(sent.type, "TalvoSMSOK");
    EXPECT_TRUE(sent.attachmentTitle.empty());
    // A reply that went is removed from the queue in the same pass.
    EXPECT_TRUE(Queue().empty());
    EXPECT_NE(Log().find(std::string("Response for ") + c.user + " sent to recipient."), std::string::npos);
}

// A limit of 0 still gets its line, while an unlimited user and an address that is no user get the
// bare text. Both of the latter are still sent, so a missing user must not count as an error.
INSTANTIATE_TEST_SUITE_P(Users, RepliesFooter,
                         ::testing::Values(FooterCase{"FiveLeft", "five@example.com", "5 sms left till 31.03.2027"},
                                           FooterCase{"NoneLeft", "zero@example.com", "0 sms left till 31.03.2027"},
                                           FooterCase{"Unlimited", "free@example.com", nullptr},
                                           FooterCase{"NoUser", "stranger@example.com", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- HTML replies

// Looks at the attachment's file while the provider has it.
class FileCheckingProvider : public ScriptedMailProvider {
public:
    // The look has to happen during the send, as the file is deleted by the time
    // OperateResponseQueue returns. The call then goes on to the base class, which records it like
    // any other send.
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override {
        if (attachment) {
            struct stat st {};
            // lstat does not follow links, so a symbolic link in place of the file would be seen
            // as a link and leave regular false.
            if (::lstat(attachment->FileName().c_str(), &st) == 0) {
                // Keeps the permission bits together with the set-id and sticky bits and drops the
                // file type, so the result can be compared with 0600 directly.
                mode = st.st_mode & 07777;
                regular = S_ISREG(st.st_mode);
            }
        }
        return ScriptedMailProvider::SendMessage(text, recipient, subject, sender, messageType, attachment);
    }
    // The starting values fail the test's checks, so a send without an attachment cannot pass
    // unnoticed.
    mode_t mode = 0;
    bool regular = false;
};

TEST_F(RepliesTest, HtmlReplyGoesAsPrivateAttachmentWithEmptyBodyAndNoFooter) {
    // A private temporary area for this test (the engine is already attached).
    TempDir tmp;
    // Has to be set before GetSMSTempPath is asked below, so that the folder it answers lies in
    // this test's own area.
    ScopedEnv env("TMPDIR", tmp.path().c_str());
    const std::string folder = TUtils::GetSMSTempPath();
    // A name planted in the folder is neither followed nor overwritten.
    WriteAll(tmp / "target.txt", "keep me");
    // The link carries the same name as the attachment's title. If the file were simply created
    // under that title, the HTML would end up in target.txt, which the check for "keep me" further
    // down would show.
    ASSERT_EQ(::symlink((tmp / "target.txt").c_str(), (folder + "Text.htm").c_str()), 0);

    // Kept under its own type as well, since the rig's pointer gives no access to mode and
    // regular.
    auto provider = std::make_shared<FileCheckingProvider>();
    rig.provider = provider;
    // Holds a two-byte UTF-8 letter and an entity, so that any re-encoding or escaping on the way
    // into the file would break the byte-for-byte comparison.
    const std::string html = "<html><body><p>Journal \xD0\x96 &amp; more</p></body></html>";
    ASSERT_TRUE(replies.PutToResponseQueue(html, "five@example.com", "Re: Journal request", "",
                                           TUtils::SMS_SENT_OK, true));
    replies.OperateResponseQueue();

    ASSERT_EQ(provider->sent.size(), 1u);
    const auto& sent = provider->sent[0];
    EXPECT_EQ(sent.text, "");
    EXPECT_EQ(sent.attachmentTitle, "Text.htm");
    EXPECT_EQ(sent.attachmentContent, html);
    EXPECT_EQ(sent.subject, "Re: Journal request");
    // The folder's path ends with a slash, so its parent_path is the folder itself: for "/a/b/" it
    // is "/a/b". The file must lie directly in it, under whatever name.
    EXPECT_EQ(std::filesystem::path(sent.attachmentFile).parent_path(),
              std::filesystem::path(folder).parent_path());
    EXPECT_TRUE(provider->regular);
    // Readable and writable by the owner only.
    EXPECT_EQ(provider->mode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(sent.attachmentFile));
    EXPECT_EQ(ReadAll(tmp / "target.txt"), "keep me");
    EXPECT_TRUE(Queue().empty());

    // Removes the planted link itself, not its target. With that gone, an empty folder proves that
    // the send left nothing behind.
    std::filesystem::remove(folder + "Text.htm");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// When no file can be written the reply is not lost: the HTML goes as the mail's body, without
// attachment and without footer, and its row is removed as after any other send.
TEST_F(RepliesTest, HtmlReplyFallsBackToTheBodyWhenNoPrivateFileCanBeMade) {
    // The temporary area is no folder: no private folder, and no file, may be made.
    TempDir tmp;
    std::filesystem::create_directory(tmp / "elsewhere");
    WriteAll(tmp / "not-a-folder", "");
    // Unset so that it cannot offer another place for the folder and make the test pass by a
    // different route.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    // Points at a regular file, so creating a folder below it fails on any account, even one that
    // ignores permissions.
    ScopedEnv env("TMPDIR", (tmp / "not-a-folder").c_str());

    const std::string html = "<p>Scheduled SMS list</p>";
    ASSERT_TRUE(replies.PutToResponseQueue(html, "five@example.com", "Scheduled SMS list", "",
                                           TUtils::SMS_SENT_OK, true));
    replies.OperateResponseQueue();

    ASSERT_EQ(rig.provider->sent.size(), 1u);
    EXPECT_EQ(rig.provider->sent[0].text, html);
    EXPECT_TRUE(rig.provider->sent[0].attachmentTitle.empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
    EXPECT_TRUE(Queue().empty());
}

// ---------------------------------------------------------------- queuing

TEST_F(RepliesTest, InvalidAddressIsLoggedAndDropped) {
    // One case for each way to be wrong: empty, no at sign, no domain, no local part, and a space
    // inside.
    for (const char* bad : {"", "not-an-address", "anna@", "@example.com", "a b@example.com"}) {
        EXPECT_FALSE(Put("text", bad)) << bad;
        // The address is logged just as it was given. For the empty one the line therefore has two
        // spaces in a row, "for  to queue".
        EXPECT_NE(Log().find(std::string("Cannot put response for ") + bad + " to queue."), std::string::npos)
            << bad;
    }
    EXPECT_TRUE(Queue().empty());
    // A dropped reply leaves the queue as it was, so the panel is not told to refresh.
    EXPECT_TRUE(rig.panel.empty());
}

// Checks the stored row before any pass runs. The text is still exactly "text" although this user
// has a limit, since the footer only comes with the sending.
TEST_F(RepliesTest, QueuedReplyKeepsItsFieldsUntilTheLiveTimeEnds) {
    rig.profile->Get_Server()->Set_Sms_live_time_in_server(12);
    const TDateTime before = datetime::Now();
    ASSERT_TRUE(replies.PutToResponseQueue("text", "five@example.com", "Deliv: Hello", "Anna",
                                           TUtils::SMS_SENT_ERROR, false));

    const auto rows = Queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "text");
    EXPECT_EQ(rows[0].to, "five@example.com");
    EXPECT_EQ(rows[0].from, "Anna");
    EXPECT_EQ(rows[0].subject, "Deliv: Hello");
    EXPECT_EQ(rows[0].type, "TalvoSMSERR");
    EXPECT_FALSE(rows[0].html);
    const TDateTime keepTo = rig.db.QuerySQL("SELECT keep_to FROM response_queue").FieldByIndex(0).AsDateTime();
    // TDateTime counts in days, so a live time of 12 hours is 0.5. The tolerance is one minute
    // (1/24/60 of a day) for the time that passes between reading the clock and queuing.
    EXPECT_NEAR(keepTo - before, 0.5, 1.0 / 24 / 60);
    EXPECT_NE(Log().find("Response for five@example.com was put to queue."), std::string::npos);
    ASSERT_EQ(rig.panel.size(), 1u);
    EXPECT_EQ(rig.panel[0].text, "Responses updated");
    // With both flags off the message only signals that the queue changed. Failed sends set both
    // flags instead.
    EXPECT_FALSE(rig.panel[0].toPanel);
    EXPECT_FALSE(rig.panel[0].toLog);
}

// The letter takes two bytes, so cyrillic has 800 bytes and longText 16000. The subject is cut to
// 350 bytes (175 letters) and the sender to 100 bytes (50 letters). Both limits are even, so no
// letter is split here. The text must not be cut at all.
TEST_F(RepliesTest, LongMultiByteFieldsFitTheirColumnsAndTheTextStaysWhole) {
    std::string cyrillic;
    for (int i = 0; i < 400; ++i) cyrillic += "\xD0\x96";  // 800 bytes
    std::string longText;
    for (int i = 0; i < 20; ++i) longText += cyrillic;
    ASSERT_TRUE(replies.PutToResponseQueue(longText, "five@example.com", cyrillic, cyrillic,
                                           TUtils::SMS_SENT_OK, false));
    replies.OperateResponseQueue();

    ASSERT_EQ(rig.provider->sent.size(), 1u);
    const auto& sent = rig.provider->sent[0];
    // Compares only the beginning, as this user's footer follows the text.
    EXPECT_EQ(sent.text.substr(0, longText.size()), longText);
    EXPECT_EQ(sent.subject, cyrillic.substr(0, 350));
    EXPECT_EQ(sent.sender, cyrillic.substr(0, 100));
}

// ---------------------------------------------------------------- sending

struct FailureCase {
    const char* name;
    // The two ways a send can fail: the provider answers that it did not send, or it throws. In
    // both the reply has to stay queued.
    bool refuse, raise;
    const char* panelText;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RepliesSendFailure : public RepliesTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs one pass with a failing provider and one with a working one. Nothing may be lost or
// reordered in between.
TEST_P(RepliesSendFailure, UnsentReplyStaysQueuedAndGoesOnTheNextTick) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(Put("first", "free@example.com"));
    ASSERT_TRUE(Put("second", "five@example.com"));
    rig.provider->refuseSend = c.refuse;
    rig.provider->failSend = c.raise;
    // Queuing has already put "Responses updated" there, so without clearing, the first entry
    // would not be the failure.
    rig.panel.clear();
    replies.OperateResponseQueue();

    EXPECT_TRUE(rig.provider->sent.empty());
    EXPECT_EQ(Queue().size(), 2u);
    ASSERT_GE(rig.panel.size(), 1u);
    // The message names the reply with the lowest id, as that one is tried first.
    EXPECT_EQ(rig.panel[0].text, c.panelText);
    EXPECT_TRUE(rig.panel[0].toPanel);
    EXPECT_TRUE(rig.panel[0].toLog);

    rig.provider->refuseSend = rig.provider->failSend = false;
    replies.OperateResponseQueue();
    ASSERT_EQ(rig.provider->sent.size(), 2u);
    EXPECT_EQ(rig.provider->sent[0].text, "first");  // id order
    EXPECT_EQ(rig.provider->sent[1].recipient, "five@example.com");
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(rig.panel.back().text, "Responses updated");
}

// The expected texts differ in their ending: when the provider throws, the reason follows after a
// colon, and a plain refusal has none to give.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RepliesSendFailure,
    ::testing::Values(FailureCase{"Refused", true, false, "Cannot send response to free@example.com."},
                      FailureCase{"Raised", false, true, "Cannot send response to free@example.com :send refused."}),
    [](const auto& info) { return std::string(info.param.name); });

// While the mail server refuses, the failure is told once, not for every reply on
// every tick; after a reply went, the next failure is told again.
TEST_F(RepliesTest, ARefusingMailServerIsReportedOnceUntilASendSucceeds) {
    ASSERT_TRUE(Put("first", "free@example.com"));
    ASSERT_TRUE(Put("second", "five@example.com"));
    rig.provider->refuseSend = true;
    rig.panel.clear();
    // Two replies over three ticks could give up to six failures, of which one is reported.
    for (int tick = 0; tick < 3; ++tick) replies.OperateResponseQueue();
    // Counts over the whole panel each time it is called. The panel is not cleared again in this
    // test, so the count goes on from 1 to 2.
    auto told = [&] {
        size_t n = 0;
        for (const auto& l : rig.panel) n += l.text.starts_with("Cannot send response to");
        return n;
    };
    EXPECT_EQ(told(), 1u);

    rig.provider->refuseSend = false;
    // Both replies go here, and that success is what makes the next failure worth reporting again.
    replies.OperateResponseQueue();
    EXPECT_EQ(rig.provider->sent.size(), 2u);
    ASSERT_TRUE(Put("third", "free@example.com"));
    rig.provider->refuseSend = true;
    replies.OperateResponseQueue();
    EXPECT_EQ(told(), 2u);
}

// The mail server took a reply but its row could not be removed (another
// transaction holds it): the next pass removes it without sending it again.
TEST_F(RepliesTest, AReplyWhoseRemovalFailedIsNotSentAgain) {
    ASSERT_TRUE(Put("held", "free@example.com"));
    ASSERT_TRUE(Put("free", "free@example.com"));
    // The reply queued first has the lowest id, so this is the row of "held".
    const int64_t held = rig.db.Scalar("SELECT MIN(id) FROM response_queue");
    RowHold hold = HoldReply(held);
    ASSERT_TRUE(hold.lock);
    auto& lock = hold.lock;

    replies.OperateResponseQueue();
    EXPECT_EQ(rig.provider->sent.size(), 2u);
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].id, held);

    lock->Rollback();
    replies.OperateResponseQueue();
    EXPECT_EQ(rig.provider->sent.size(), 2u);
    EXPECT_TRUE(Queue().empty());
}

// The same across a restart: the reply whose removal failed is kept on disk, and
// the service started again (while the row is still held, and after) removes it
// instead of sending it again. Removals that succeed write nothing to disk.
TEST_F(RepliesTest, AReplyWhoseRemovalFailedIsNotSentAgainAfterARestart) {
    const std::string file = rig.app.path() + "/run/" + PendingCloses::kFileName;
    ASSERT_TRUE(Put("first", "free@example.com"));
    {
        // Declared before running, which holds a pointer to it, and so destroyed after it.
        PendingCloses pending(file);
        Replies running(rig, &pending);
        running.OperateResponseQueue();
        EXPECT_EQ(rig.provider->sent.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    ASSERT_TRUE(Put("held", "free@example.com"));
    const int64_t held = rig.db.Scalar("SELECT MIN(id) FROM response_queue");
    RowHold hold = HoldReply(held);
    ASSERT_TRUE(hold.lock);
    auto& lock = hold.lock;
    // Run 0 sends the reply and fails to remove its row. Run 1 learns from the file that it was
    // sent and fails to remove it again. Run 2 finds the row released and removes it.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        if (run == 2) lock->Rollback();
        PendingCloses pending(file);
        Replies running(rig, &pending);
        running.OperateResponseQueue();
        EXPECT_EQ(rig.provider->sent.size(), 2u);
        EXPECT_EQ(Queue().size(), run < 2 ? 1u : 0u);
    }
    // Read from disk once more: the note has to go with the row, or it would outlive the reply it
    // stands for.
    EXPECT_TRUE(PendingCloses(file).RepliesSent().empty());
}

// The database goes right after the mail server took the first reply: the pass
// ends there, and afterwards the first is removed without going again.
TEST_F(RepliesTest, TheDatabaseGoneAfterASendEndsThePassAndTheReplyGoesOnce) {
    ASSERT_TRUE(Put("first", "five@example.com"));
    ASSERT_TRUE(Put("second", "five@example.com"));
    rig.provider->onSend = [&] {
        rig.db.Disconnect();
        rig.provider->onSend = nullptr;
    };
    replies.OperateResponseQueue();
    EXPECT_EQ(rig.provider->sent.size(), 1u);

    // Still gone: the footer cannot be read, so nothing goes.
    replies.OperateResponseQueue();
    EXPECT_EQ(rig.provider->sent.size(), 1u);

    ASSERT_TRUE(rig.db.ConnectToDB());
    replies.OperateResponseQueue();
    ASSERT_EQ(rig.provider->sent.size(), 2u);
    // Only the first six characters, as the footer follows.
    EXPECT_EQ(rig.provider->sent[1].text.substr(0, 6), "second");
    EXPECT_TRUE(Queue().empty());
}

TEST_F(RepliesTest, ExpiredRowsAreDroppedUnsent) {
    const TDateTime now = datetime::Now();
    // Put straight into the database, because the call on Replies works out the end of the live
    // time by itself. Minus 1 is a day ago and plus 1 a day ahead.
    ASSERT_TRUE(rig.db.PutToResponseQueue("old", "five@example.com", "s", "", "TalvoSMSOK", false, now - 1));
    ASSERT_TRUE(rig.db.PutToResponseQueue("fresh", "five@example.com", "s", "", "TalvoSMSOK", false, now + 1));
    replies.OperateResponseQueue();

    ASSERT_EQ(rig.provider->sent.size(), 1u);
    EXPECT_EQ(rig.provider->sent[0].text.substr(0, 5), "fresh");
    // Both rows are gone for different reasons: "old" was deleted without a send, "fresh" after
    // its send.
    EXPECT_TRUE(Queue().empty());
}

// Each condition is tried alone: first a provider that is not connected, then a connected one
// while the service is pausing. The row has to survive both, so neither may count as a failed or
// finished send.
TEST_F(RepliesTest, NothingIsSentWithoutAConnectedProviderOrWhilePausing) {
    ASSERT_TRUE(Put("text", "five@example.com"));

    rig.provider->connected = false;
    replies.OperateResponseQueue();
    rig.provider->connected = true;
    rig.pauseOrStop = true;
    replies.OperateResponseQueue();

    EXPECT_TRUE(rig.provider->sent.empty());
    EXPECT_EQ(Queue().size(), 1u);
}

// ---------------------------------------------------------------- status replies and templates

TEST_F(RepliesTest, StatusReplyIsRenderedAndQueuedWithPrefixedSubject) {
    TSms sms;
    sms.SetRecipient("+4917012345");
    sms.SetRecipientName("Anna");
    sms.SetText("Hi there");
    sms.SetSubject("Greetings");
    sms.SetClientSmsGUID("G-7");
    // The last argument is the prefix, joined to the SMS's own subject with a colon and a space:
    // "Deliv" and "Greetings" give "Deliv: Greetings".
    replies.SendJournalToUser("five@example.com", sms, tpDeliveryFailed, TUtils::SMS_SENT_ERROR, "Deliv");

    const auto rows = Queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "Deliv: Greetings");
    EXPECT_EQ(rows[0].from, "Anna");
    EXPECT_EQ(rows[0].type, "TalvoSMSERR");
    EXPECT_FALSE(rows[0].html);
    const TemplatePtr def = rig.templates.GetDefaultDeliveryTemplate();
    EXPECT_EQ(rows[0].text, def->Convert({{tpPhone, "+4917012345"}, {tpName, "Anna"}, {tpText, "Hi there"},
                                          {tpGUID, "G-7"}, TTemplateParameter(tpDeliveryFailed)}));
}

TEST_F(RepliesTest, UsersOwnTemplateIsChosenByNameElseTheDefault) {
    auto mine = std::make_shared<TDeliveryTemplate>();
    mine->FillWithDefaultData();
    mine->SetTemplateName("MINE");  // names match ignoring case
    mine->SetTemplateString("Mine: %phone_number% %name% %sms_text% %sms_guid% %sms_status%");
    // Replaces this template's own wording for one status. The render below then ends in "too
    // late", which shows that the status text comes from the chosen template.
    mine->GetStatusesList()[tpExpired] = "too late";
    auto marked = std::make_shared<TDeliveryTemplate>();
    marked->FillWithDefaultData();
    marked->SetTemplateName("House");
    // Marks the template the fallback has to find. Its text is short and unlike the other one, so
    // each render tells which template was used.
    marked->SetIsDefault(true);
    marked->SetTemplateString("House: %phone_number%");
    auto incoming = std::make_shared<TIncomingTemplate>();
    incoming->FillWithDefaultData();
    incoming->SetTemplateName("MyIncoming");
    rig.templates.AddTemplatesList({marked, mine, incoming});

    const StatusReply reply{"+4917012345", "Anna", "Hi", "G-1", tpExpired, "Stat: x", "Anna", "TalvoSMSERR", {}};
    // The placeholders are filled in the order of the template: phone, name, text, GUID and
    // status, giving "+4917012345 Anna Hi G-1 too late" after "Mine: ".
    EXPECT_EQ(replies.RenderStatusReply("mine@example.com", reply), "Mine: +4917012345 Anna Hi G-1 too late");
    // Three ways to the same default: a name that matches no template, a user without a name, and
    // an address that is no user.
    EXPECT_EQ(replies.RenderStatusReply("lost@example.com", reply), "House: +4917012345");
    EXPECT_EQ(replies.RenderStatusReply("five@example.com", reply), "House: +4917012345");
    EXPECT_EQ(replies.RenderStatusReply("stranger@example.com", reply), "House: +4917012345");

    // Compares pointers, so it must be the very template that was added. The fallback below is
    // compared by name only.
    EXPECT_EQ(replies.GetDefaultIncomingTemplate("mine@example.com"), incoming);
    EXPECT_EQ(replies.GetDefaultIncomingTemplate("lost@example.com")->Name(),
              rig.templates.GetDefaultIncomingTemplate()->Name());
    // The user's delivery template name does not pick a template of the other kind.
    EXPECT_EQ(replies.GetDefaultDeliveryTemplate("mine@example.com"), mine);
}

// ---------------------------------------------------------------- the automatic journal

struct JournalCase {
    const char* name;
    // When empty, the rows of the request can only be found by the client id.
    const char* guid;
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class RepliesAutoJournal : public RepliesTest, public ::testing::WithParamInterface<JournalCase> {};

// With a mail count of 2, the first report finds one row ready out of two and does nothing, and
// the second starts the journal. The third report, of delivery to the mobile, must not start it
// again, which depends on RecordedJournal having marked the rows.
TEST_P(RepliesAutoJournal, RunsOnceWhenAllMailsOfTheRequestAreReadyAndSendsNoStatusReply) {
    const std::string guid = GetParam().guid;
    RecordedJournal journal(rig.db);
    replies.SetJournalRequests(&journal);
    const int first = Journal(guid, 7, 2, true);
    const int second = Journal(guid, 7, 2, true);
    const TSms sms = AutoJournalSms(guid, 7, 2);

    ASSERT_TRUE(rig.db.MarkMessageAsReadyForAutoJournal(first));
    replies.SendJournalToUser("five@example.com", sms, tpDeliveredUpstream, TUtils::SMS_SENT_OK, "Stat");
    EXPECT_TRUE(journal.calls.empty());

    ASSERT_TRUE(rig.db.MarkMessageAsReadyForAutoJournal(second));
    replies.SendJournalToUser("five@example.com", sms, tpDeliveredUpstream, TUtils::SMS_SENT_OK, "Stat");
    // A later delivery report of the same request finds its rows journalled.
    replies.SendJournalToUser("five@example.com", sms, tpDeliveredToMobile, TUtils::SMS_SENT_OK, "Deliv");

    ASSERT_EQ(journal.calls.size(), 1u);
    EXPECT_EQ(journal.calls[0].sender, "five@example.com");
    EXPECT_EQ(journal.calls[0].ids, std::vector<std::string>{"7"});
    // A list of one element in both cases: without a GUID the request carries one empty string,
    // not an empty list.
    EXPECT_EQ(journal.calls[0].guids, std::vector<std::string>{guid});
    EXPECT_TRUE(journal.calls[0].automatic);
    EXPECT_TRUE(Queue().empty());
}

// A row of the request deleted before it was sent (the limit check at send time)
// is not waited for: the journal goes once the rows still there are done.
TEST_P(RepliesAutoJournal, GoesWhenARowOfTheRequestIsGone) {
    const std::string guid = GetParam().guid;
    RecordedJournal journal(rig.db);
    replies.SetJournalRequests(&journal);
    std::vector<int> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(Journal(guid, 7, 3, true));
    rig.db.RemoveSmsFromHistory(rows[1]);

    for (int id : {rows[0], rows[2]}) {
        // Checked at the start of each round, so after the first report too: one ready row out of
        // the two remaining is not enough.
        EXPECT_TRUE(journal.calls.empty());
        ASSERT_TRUE(rig.db.MarkMessageAsReadyForAutoJournal(id));
        replies.SendJournalToUser("five@example.com", AutoJournalSms(guid, 7, 3), tpDeliveredUpstream,
                                  TUtils::SMS_SENT_OK, "Stat");
    }

    ASSERT_EQ(journal.calls.size(), 1u);
    EXPECT_EQ(journal.calls[0].guids, std::vector<std::string>{guid});
    EXPECT_TRUE(Queue().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, RepliesAutoJournal,
                         ::testing::Values(JournalCase{"ByGuid", "G-1"}, JournalCase{"ByClientId", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// SetJournalRequests is not called here. The report must then be passed over quietly, and must not
// turn into an ordinary status reply instead.
TEST_F(RepliesTest, AutoJournalWithoutTheQueryStepSendsNothing) {
    const int id = Journal("G-2", 8, 1, true);
    ASSERT_TRUE(rig.db.MarkMessageAsReadyForAutoJournal(id));
    replies.SendJournalToUser("five@example.com", AutoJournalSms("G-2", 8, 1), tpDeliveredUpstream,
                              TUtils::SMS_SENT_OK, "Stat");
    EXPECT_TRUE(Queue().empty());
}

// ---------------------------------------------------------------- lost delivery statuses

TEST_F(RepliesTest, StatusExpiredMailGoesOnceEvenWhenRepliesAreSuppressed) {
    // Two hours is the limit against which the ages of the rows below are measured, and the number
    // that appears in the mail's text.
    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(2);
    // Turns a saved row into one sent some hours ago with the given delivery state. The row has to
    // be rewritten because Journal saves it with the current time.
    auto sentWaiting = [&](int id, int hoursAgo, int status) {
        rig.db.ExecSQL("UPDATE HISTORY SET is_sent = 1, delivered_id = :s, date_time = :t WHERE id = :id",
                       {{"s", int64_t{status}},
                        {"t", fb::Timestamp{datetime::IncHour(datetime::Now(), -hoursAgo)}},
                        {"id", int64_t{id}}});
    };
    // The only row that qualifies: 3 hours old with a limit of 2, in state 10 and not yet mailed.
    // It is also the one with replies suppressed, so the mail goes in spite of that.
    const int lost = Journal("G-3", 9, 1, false, /*suppress=*/2);
    sentWaiting(lost, 3, 10);
    sentWaiting(Journal("G-4", 10, 1, false), 1, 10);                    // not late yet
    sentWaiting(Journal("G-5", 11, 1, false), 3, 11);                    // delivered
    // Late and in state 10 like the first, but already marked as mailed, so it gets nothing. A
    // mark of 2 counts just as the 1 that the step writes itself.
    sentWaiting(Journal("G-6", 12, 1, false, 0, /*stored with 0 h=*/2), 3, 10);

    replies.OperateExpiredStatuses();
    // The second pass finds the row marked and must add nothing, hence the single row expected
    // below.
    replies.OperateExpiredStatuses();

    const auto rows = Queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].to, "five@example.com");
    EXPECT_EQ(rows[0].subject, "Stat: Greetings");
    EXPECT_EQ(rows[0].from, "Anna");
    EXPECT_EQ(rows[0].type, "TalvoSMSERR");
    EXPECT_FALSE(rows[0].html);
    const TemplatePtr def = rig.templates.GetDefaultDeliveryTemplate();
    // The notice comes before the ordinary status reply, rendered with the state the SMS had
    // reached before its report went missing.
    EXPECT_EQ(rows[0].text,
              "Unfortunately the status message of this SMS has not been received for 2 hour(s). "
              "Possible reason: failed delivery.\r\n\r\n" +
                  def->Convert({{tpPhone, "+4917012345"}, {tpName, "Anna"}, {tpText, "Hi there"}, {tpGUID, "G-3"},
                                TTemplateParameter(tpDeliveredUpstream)}));
    EXPECT_EQ(rig.db.Scalar("SELECT status_expired_email_sent FROM HISTORY WHERE id = :id", {{"id", int64_t{lost}}}),
              1);
}

// The reply step with a look at the database as each reply is queued, and a queue
// that can be told to refuse.
class WatchedReplies : public Replies {
public:
    using Replies::Replies;
    // Looks first and refuses second, so the state is recorded for refused attempts too. The
    // refusal never reaches the real queue, so the debt passed in settles stays open.
    bool PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                            const std::string& fromTitle, const std::string& replyType, bool isHtml,
                            const OwedReply& settles) override {
        if (beforeQueueing) beforeQueueing();
        if (refuse) return false;
        return Replies::PutToResponseQueue(text, to, subject, fromTitle, replyType, isHtml, settles);
    }
    std::function<void()> beforeQueueing;
    bool refuse = false;
};

// The mail is owed in the commit that marks its row and settled in the commit that
// queues it: neither a failed queueing nor a crash between the two loses it or
// sends it twice.
TEST_F(RepliesTest, StatusExpiredMailIsOwedWithItsMarkAndSettledWithItsQueueing) {
    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(2);
    WatchedReplies watched{rig};
    const int lost = Journal("G-10", 16, 1, false);
    rig.db.ExecSQL("UPDATE HISTORY SET is_sent = 1, delivered_id = 10, date_time = :t",
                   {{"t", fb::Timestamp{datetime::IncHour(datetime::Now(), -3)}}});
    // Gives the row's mark and the number of open debts as one pair: {1, 1} is marked but not yet
    // queued, {1, 0} is done.
    auto markAndDebt = [&] {
        return std::make_pair(rig.db.Scalar("SELECT status_expired_email_sent FROM HISTORY WHERE id = :id",
                                            {{"id", int64_t{lost}}}),
                              rig.db.Scalar("SELECT COUNT(*) FROM pending_status_expired_mails"));
    };
    std::vector<std::pair<int64_t, int64_t>> seen;
    watched.beforeQueueing = [&] { seen.push_back(markAndDebt()); };

    watched.refuse = true;
    watched.OperateExpiredStatuses();
    EXPECT_TRUE(Queue().empty());
    // At 5 hours the row, 3 hours old, would no longer count as late. The mail must still go, and
    // must still say 2 hours, so both facts have to come from the stored debt.
    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(5);  // the owed mail keeps its hours
    watched.refuse = false;
    watched.OperateExpiredStatuses();
    watched.OperateExpiredStatuses();

    // Both attempts saw the mark and the debt already in place, which shows that they are written
    // before the queueing and not along with it.
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, 1}}));
    EXPECT_EQ(markAndDebt(), std::make_pair(int64_t{1}, int64_t{0}));
    const auto rows = Queue();
    ASSERT_EQ(rows.size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(rows[0].text.rfind("Unfortunately the status message of this SMS has not been received for 2 hour(s).",
                                 0),
              0u)
        << rows[0].text;

    // A debt whose row is gone is dropped.
    rig.db.ExecSQL("INSERT INTO pending_status_expired_mails (history_id, hours) VALUES (999999, 2)");
    // The invented debt points to history id 999999, which does not exist. It has to disappear
    // without a mail, or it would be tried again on every pass.
    watched.OperateExpiredStatuses();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM pending_status_expired_mails"), 0);
    EXPECT_EQ(Queue().size(), 1u);
}

// The row is 30 hours old and so late for a period of 24. A period of 0 turns the mails off
// however old a row is. The first two passes must not mark the row either, or the last one would
// have nothing to send.
TEST_F(RepliesTest, StatusExpiredMailsWaitForTheProviderAndNeedAPeriod) {
    const int lost = Journal("G-7", 13, 1, false);
    rig.db.ExecSQL("UPDATE HISTORY SET is_sent = 1, delivered_id = 10, date_time = :t WHERE id = :id",
                   {{"t", fb::Timestamp{datetime::IncHour(datetime::Now(), -30)}}, {"id", int64_t{lost}}});

    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(0);
    replies.OperateExpiredStatuses();
    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(24);
    rig.provider->connected = false;
    replies.OperateExpiredStatuses();
    EXPECT_TRUE(Queue().empty());

    rig.provider->connected = true;
    replies.OperateExpiredStatuses();
    EXPECT_EQ(Queue().size(), 1u);
}

// The unreadable row has the lower id and is likely to be met first. Its error must stay its own:
// the other row still gets its mail and its mark.
TEST_F(RepliesTest, UnreadableLostRowDoesNotKeepTheOthersFromTheirMail) {
    rig.profile->Get_Server()->SetSmsStatusExpirationPeriod(2);
    const int broken = Journal("G-8", 14, 1, false);
    const int good = Journal("G-9", 15, 1, false);
    // Text that is no cipher text: the row cannot be read as an SMS.
    rig.db.ExecSQL("UPDATE HISTORY SET text = 'plain words' WHERE id = :id", {{"id", int64_t{broken}}});
    // Has no WHERE on purpose of the case: both rows become late at once.
    rig.db.ExecSQL("UPDATE HISTORY SET is_sent = 1, delivered_id = 10, date_time = :t",
                   {{"t", fb::Timestamp{datetime::IncHour(datetime::Now(), -3)}}});

    replies.OperateExpiredStatuses();

    const auto rows = Queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].text.find("G-9"), std::string::npos);
    EXPECT_EQ(rig.db.Scalar("SELECT status_expired_email_sent FROM HISTORY WHERE id = :id", {{"id", int64_t{good}}}),
              1);
    // Stays unmarked because no mail was queued for it.
    EXPECT_EQ(rig.db.Scalar("SELECT status_expired_email_sent FROM HISTORY WHERE id = :id",
                            {{"id", int64_t{broken}}}),
              0);
    // The error is not swallowed: it is written to the log, which is the only trace of the row
    // that was passed over.
    EXPECT_NE(Log().find("OperateExpiredStatuses: unhandled error: "), std::string::npos);
}

}  // namespace
}  // namespace talvo::test
