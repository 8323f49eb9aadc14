// Relaygate killed at one exact step of a request mail's handling, then started
// again: the step is a seam that ends the handling as the kill would (nothing after
// it runs, nothing held in memory survives), and a fresh intake handles the mailbox
// as the restarted process would. Real database; the private dovecot for the mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IntakeSupport.h"
#include "RoadHandlers.h"
#include "RoadRig.h"
#include "core/Crypto.h"
#include "core/Installation.h"
#include "mail/GmailMail.h"
#include "mail/ImapProvider.h"
#include "mail/MailPeers.h"
#include "server/MailIntake.h"
#include "server/QueryRequests.h"
#include "server/SmsAcceptance.h"

namespace talvo::test {
namespace {

// What a SIGKILL does to the handling: it ends there. Not an std::exception, so no
// handler of the intake takes it for a failure of the mail.
struct Killed {};

// The reply step, killed right after its first reply was queued.
class KilledAfterQueueing : public Replies {
public:
    using Replies::Replies;
    bool PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                            const std::string& fromTitle, const std::string& replyType, bool isHtml,
                            const OwedReply& settles) override {
        const bool queued = Replies::PutToResponseQueue(text, to, subject, fromTitle, replyType, isHtml, settles);
        if (armed) {
            armed = false;
            throw Killed{};
        }
        return queued;
    }
    bool armed = false;
};

class IntakeCrash : public ::testing::Test {
protected:
    IntakeCrash() {
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/LightBlue.html",
                                   rig.app.path() + "/Templates/LightBlue.html");
        EXPECT_TRUE(rig.db.AddUser("anna@example.com", "Anna", -1, 30, "", "anna", "", "", "", 0));
        EXPECT_TRUE(rig.db.AddUser("ben@example.com", "Ben", 0, 30, "", "ben", "", "", "", 0));
    }
    void Put(const std::string& sender, const std::string& body, const std::string& messageId) {
        auto mail = std::make_unique<RecordingMail>("Req", body, std::make_shared<MailRecord>(), sender);
        mail->messageId = messageId;
        rig.provider->inbox.push_back(std::move(mail));
    }
    int64_t QueuedFor(const std::string& to) {
        return rig.db.Scalar("SELECT COUNT(*) FROM response_queue WHERE to_field = '" + to + "'");
    }

    IntakeLogCapture log;
    RoadRig rig;
    KilledAfterQueueing replies{rig};
    SmsAcceptance acceptance{rig, replies};
    QueryRequests queries{rig, replies, [this](const std::string& s) { return acceptance.CheckUserInWhiteList(s); },
                          rig.app.path()};
    RoadHandlers handlers{acceptance, queries};
};

// Killed right after the reply a request earns at intake was queued: after the
// restart the mail is handled again and the sender has that reply once, next to
// the rows the request was due.
TEST_F(IntakeCrash, AReplyQueuedAtIntakeGoesOnceWhateverTheKill) {
    struct Case {
        const char* name;
        std::string sender, body;
        int64_t rows;
        bool journalled = false;  // a sent SMS of GUID G1 is in the journal
    };
    const Case cases[] = {
        {"wrong number", "anna@example.com", "<SMS><PhoneNumber>12ab</PhoneNumber><Text>Hi</Text></SMS>", 0},
        {"bulk with a wrong number", "anna@example.com",
         "<BulkSMS><Recipients><R><P>0</P></R><R><P>0791234567</P></R></Recipients><Text>All</Text></BulkSMS>", 1},
        {"no limits left", "ben@example.com", "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>", 0},
        {"journal request", "anna@example.com", "<Journal><Guid>G1</Guid></Journal>", 1, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.db.ExecSQL("DELETE FROM response_queue");
        rig.db.ExecSQL("DELETE FROM HISTORY");
        if (c.journalled)
            rig.db.ExecSQL("INSERT INTO HISTORY (id, user_id, receipient, text, client_sms_guid, is_sent) "
                           "VALUES (GEN_ID(gen_history_id, 1), 'anna@example.com', '+41791234567', :t, 'G1', 1)",
                           {{"t", TCryptoUtils::EncryptText("Hi", rig.PassPhrase())}});
        const std::string id = "crash-" + std::to_string(++n) + "@example.com";

        replies.armed = true;
        Put(c.sender, c.body, id);
        EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);

        Put(c.sender, c.body, id);
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(QueuedFor(c.sender), 1);
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), c.rows);

        // Read once more (killed before its disposal): disposed of, not answered again.
        Put(c.sender, c.body, id);
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(QueuedFor(c.sender), 1);
    }
}

// ---------------------------------------------------------------- the mailbox side

MailPeers& Peers() { return MailPeers::Shared(); }

// A mail of the real mailbox whose first disposal step (read flag, move or remove)
// is the last thing the process does.
class KilledAtDisposal : public TAbstractMail {
public:
    explicit KilledAtDisposal(std::unique_ptr<TAbstractMail> mail) : mail_(std::move(mail)) {}
    TAbstractMail& Inner() { return *mail_; }
    void SetMailRead(bool read) override {
        mail_->SetIsRead(read);
        if (read) throw Killed{};
    }
    std::string GetText() override { return mail_->Text(); }
    std::string GetSender() override { return mail_->Sender(); }
    std::string GetSubject() override { return mail_->Subject(); }
    std::string GetMessageId() override { return mail_->MessageId(); }
    bool GetRemoved() override { return false; }
    bool MoveToFolder(const std::string& folder) override {
        mail_->MoveToFolder(folder);
        throw Killed{};
    }
    bool Remove() override {
        mail_->Remove();
        throw Killed{};
    }

private:
    std::unique_ptr<TAbstractMail> mail_;
};

// A mail of the real mailbox whose text is never read: the process ends there.
class KilledAtText : public TAbstractMail {
public:
    std::string GetText() override { throw Killed{}; }
    void SetMailRead(bool) override {}
    std::string GetSender() override { return {}; }
    std::string GetSubject() override { return {}; }
    bool GetRemoved() override { return false; }
    bool MoveToFolder(const std::string&) override { return false; }
    bool Remove() override { return false; }
};

class KillingProvider : public ScriptedMailProvider {
public:
    explicit KillingProvider(std::shared_ptr<IMailProvider> real) : real_(std::move(real)) {}
    MailList GetNewMails() override {
        MailList mails = real_->GetNewMails();
        if (killAtText > 0 && mails.size() >= killAtText) mails[killAtText - 1] = std::make_unique<KilledAtText>();
        if (!kill) return mails;
        MailList wrapped;
        for (auto& m : mails) wrapped.push_back(std::make_unique<KilledAtDisposal>(std::move(m)));
        return wrapped;
    }
    std::vector<MailDisposal> DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                             const std::string& folder) override {
        if (killAtDisposal > 0 && ++disposals == killAtDisposal) throw Killed{};
        if (beforeDisposal) beforeDisposal(mails, folder);
        return real_->DisposeOfMails(mails, folder);
    }
    MailList FetchUnreadIn(const std::string& folder, const FetchBound& bound) override {
        return real_->FetchUnreadIn(folder, bound);
    }
    std::string UnreadKeyOf(TAbstractMail& mail) override {
        if (placeless) return {};
        if (auto* wrapped = dynamic_cast<KilledAtDisposal*>(&mail)) return real_->UnreadKeyOf(wrapped->Inner());
        return real_->UnreadKeyOf(mail);
    }
    bool kill = false;
    size_t killAtText = 0;      // 1-based; 0: none
    size_t killAtDisposal = 0;  // the disposal of several mails together, 1-based; 0: none
    size_t disposals = 0;
    bool placeless = false;  // tells no mail's place in the mailbox, as a server without UIDVALIDITY
    std::function<void(const std::vector<TAbstractMail*>&, const std::string&)> beforeDisposal;

private:
    std::shared_ptr<IMailProvider> real_;
};

class IntakeCrashMailbox : public IntakeCrash {
protected:
    IntakeCrashMailbox() {
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
        ConnectTo(Peers());
    }
    void ConnectTo(MailPeers& peers) {
        imap = std::make_shared<CountingImap>();
        imap->TrustedCAFile = peers.CAFile();
        imap->TimeoutMs = 10000;
        imap->SMTP_Login = peers.User();
        imap->SMTP_Password = peers.Password();
        imap->SMTP_Domain = "localhost";
        imap->SMTP_Port = peers.Port("submission");
        imap->SMTP_UseSSL = false;
        imap->Connect(peers.User(), peers.Password(), "localhost", peers.Port("imaps"), "", "", "", "", true);
        killing = std::make_shared<KillingProvider>(imap);
        rig.provider = killing;
    }
    // The IMAP commands the provider has sent.
    class CountingImap : public TIMAPProvider {
    public:
        unsigned Commands() const { return fIMAP ? fIMAP->CommandsSent() : 0; }
        // The first command of a disposal of several mails alone: the move.
        void MoveOnly(const std::vector<TAbstractMail*>& mails, const std::string& folder) {
            std::vector<uint32_t> uids;
            for (TAbstractMail* m : mails) uids.push_back(dynamic_cast<TGmailMail&>(*m).MailID());
            std::vector<std::pair<uint32_t, uint32_t>> moved;
            ASSERT_TRUE(fIMAP->SelectFolder("INBOX"));
            ASSERT_TRUE(fIMAP->MoveMessages(uids, folder, moved));
        }
    };
    static std::string Mail(const std::string& id) {
        return "From: anna@example.com\r\nTo: sms@example.test\r\nSubject: Req\r\nMessage-ID: <" + id +
               ">\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "<SMS><PhoneNumber>0791234567</PhoneNumber><Text>Hi</Text></SMS>\r\n";
    }
    // A mail as alert scripts send them, without a Message-ID.
    static std::string KeylessMail(const std::string& number) {
        return "From: anna@example.com\r\nTo: sms@example.test\r\nSubject: Alert\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
               "<SMS><PhoneNumber>" + number + "</PhoneNumber><Text>Disk full</Text></SMS>\r\n";
    }
    std::shared_ptr<CountingImap> imap;
    std::shared_ptr<KillingProvider> killing;
};

// Killed at the first step of a handled mail's disposal, then two ticks of the
// restarted process: the mail is not left in the inbox, read or unread, and its
// SMS is journalled once, whether it goes to the SMS folder or is deleted.
TEST_F(IntakeCrashMailbox, AHandledMailIsNeverLeftReadInTheInbox) {
    for (const int deleteSms : {0, 1}) {
        SCOPED_TRACE(deleteSms);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(deleteSms);
        Peers().Deliver(Mail("disposal-" + std::to_string(deleteSms) + "@example.com"));

        killing->kill = true;
        EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
        killing->kill = false;
        MailIntake(rig, handlers).ProcessNewMails();
        MailIntake(rig, handlers).ProcessNewMails();

        EXPECT_TRUE(Peers().Messages("INBOX").empty());
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 1);
        if (deleteSms == 0) {
            // Killed between the move and the mark: read there all the same.
            const auto sms = Peers().Messages("SMS");
            ASSERT_EQ(sms.size(), 1u);
            EXPECT_NE(sms.begin()->second.find("\\Seen"), std::string::npos);
        }
    }
}

// Killed between the move of a tick's handled mails to the SMS folder (one command
// for all) and their read mark there, a mail with a Message-ID and one without:
// the restarted process marks both read in the SMS folder without handling them
// again, and leaves alone an unread mail someone put there that was never handled.
// So too where the mailbox tells no mail's place (a server that gives no
// UIDVALIDITY): the mail without a Message-ID is still found by its content.
TEST_F(IntakeCrashMailbox, HandledMailsLeftUnreadInTheSmsFolderAreMarkedReadThere) {
    rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(0);
    for (const bool placeless : {false, true}) {
        SCOPED_TRACE(placeless ? "the mailbox tells no place" : "the mailbox tells each mail's place");
        rig.db.ExecSQL("DELETE FROM HISTORY");
        Peers().Doveadm("expunge -u '" + Peers().User() + "' mailbox '*' all");
        Peers().Doveadm("mailbox create -u '" + Peers().User() + "' SMS");
        killing->placeless = placeless;
        const std::string n = placeless ? "2" : "1";
        Peers().Deliver(Mail("left-unread-" + n + "@example.com"));
        Peers().Deliver(KeylessMail("079100001" + n));
        const std::string stranger = "From: ben@example.com\r\nTo: sms@example.test\r\nSubject: Mine\r\nMessage-ID: "
                                     "<stranger-" + n + "@example.com>\r\n\r\nNot for the server.\r\n";
        Peers().Deliver(stranger, "SMS");

        killing->beforeDisposal = [&](const std::vector<TAbstractMail*>& mails, const std::string& folder) {
            imap->MoveOnly(mails, folder);
            throw Killed{};
        };
        EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
        killing->beforeDisposal = nullptr;
        EXPECT_TRUE(Peers().Messages("INBOX").empty());
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 2);

        log.NewLines();
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 2);
        size_t read = 0, unread = 0;
        for (const auto& [uid, flags] : Peers().Messages("SMS"))
            (flags.find("\\Seen") != std::string::npos ? read : unread)++;
        EXPECT_EQ(read, 2u);
        EXPECT_EQ(unread, 1u);
        size_t told = 0;
        for (const std::string& line : log.NewLines()) told += line.find("was left unread in \"SMS\"") != std::string::npos;
        EXPECT_EQ(told, 2u);
    }
}

// The new mails of a tick are fetched together and the handled ones leave the
// inbox together: moved to the SMS folder and read there, or deleted, in a few
// commands whatever their number. A server without MOVE and UIDPLUS, and a move the server
// refuses (no SMS folder yet), take the old road: each mail on its own.
TEST_F(IntakeCrashMailbox, TheHandledMailsOfATickAreDisposedOfTogether) {
    constexpr int kMails = 12;
    struct Case {
        const char* name;
        bool plainServer;
        bool smsFolderThere;
        int deleteSms;
        bool together;
    };
    const Case cases[] = {
        {"moved", false, true, 0, true},
        {"deleted", false, true, 1, true},
        {"no SMS folder yet", false, false, 0, false},
        {"no MOVE, no UIDPLUS", true, true, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MailPeers> plain;
        MailPeers* peers = &Peers();
        if (c.plainServer) {
            plain = std::make_unique<MailPeers>(true);
            peers = plain.get();
            ConnectTo(*peers);
        }
        rig.db.ExecSQL("DELETE FROM HISTORY");
        peers->Doveadm("expunge -u '" + peers->User() + "' mailbox '*' all");
        if (!c.smsFolderThere) peers->Doveadm("mailbox delete -u '" + peers->User() + "' SMS");
        else peers->Doveadm("mailbox create -u '" + peers->User() + "' SMS");
        rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(c.deleteSms);
        for (int i = 0; i < kMails; ++i)
            peers->Deliver(Mail("together-" + std::to_string(++n) + "@example.com"));

        const unsigned before = imap->Commands();
        MailIntake(rig, handlers).ProcessNewMails();
        const unsigned commands = imap->Commands() - before;

        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), kMails);
        EXPECT_TRUE(peers->Messages("INBOX").empty());
        const auto sms = peers->Messages("SMS");
        EXPECT_EQ(sms.size(), c.deleteSms ? 0u : static_cast<size_t>(kMails));
        for (const auto& [uid, flags] : sms) EXPECT_NE(flags.find("\\Seen"), std::string::npos) << uid;
        // SELECT, SEARCH, the sizes, one fetch, then the disposal.
        if (c.together) EXPECT_LE(commands, 10u);
        else EXPECT_GE(commands, 3u * kMails);
    }
}

// Killed after some mails of a tick committed and before they were disposed of:
// they wait unread in the inbox, and the next tick disposes of them without
// handling them again, together with the mails it handles itself.
TEST_F(IntakeCrashMailbox, MailsCommittedButNotYetDisposedOfWaitForTheNextTick) {
    constexpr int kMails = 5;
    rig.db.ExecSQL("DELETE FROM HISTORY");
    rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(0);
    for (int i = 0; i < kMails; ++i) Peers().Deliver(Mail("waiting-" + std::to_string(i) + "@example.com"));

    killing->killAtText = 3;
    EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
    killing->killAtText = 0;
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 2);
    const auto inbox = Peers().Messages("INBOX");
    EXPECT_EQ(inbox.size(), static_cast<size_t>(kMails));
    for (const auto& [uid, flags] : inbox) EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << uid;

    log.NewLines();
    MailIntake(rig, handlers).ProcessNewMails();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), kMails);
    EXPECT_TRUE(Peers().Messages("INBOX").empty());
    const auto sms = Peers().Messages("SMS");
    EXPECT_EQ(sms.size(), static_cast<size_t>(kMails));
    for (const auto& [uid, flags] : sms) EXPECT_NE(flags.find("\\Seen"), std::string::npos) << uid;
    int handledBefore = 0;
    for (const std::string& line : log.NewLines())
        if (line.find("was handled before; it is disposed of") != std::string::npos) ++handledBefore;
    EXPECT_EQ(handledBefore, 2);
}

// Mails without a Message-ID, two of them alike (the same alert twice): killed after
// some committed and before they were disposed of, the next tick handles none of
// those twice and each of the others once. Once disposed of, a mail alike is a new
// request.
TEST_F(IntakeCrashMailbox, MailsWithoutAMessageIdAreHandledOnceWhateverTheKill) {
    rig.db.ExecSQL("DELETE FROM HISTORY");
    rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(0);
    const std::vector<std::string> numbers = {"0791000001", "0791000002", "0791000003", "0791000004",
                                              "0791000005", "0791000005"};
    for (const std::string& n : numbers) Peers().Deliver(KeylessMail(n));

    killing->killAtText = 6;
    EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
    killing->killAtText = 0;
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), 5);

    MailIntake(rig, handlers).ProcessNewMails();
    for (const char* n : {"0791000001", "0791000002", "0791000003", "0791000004"})
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = :n", {{"n", std::string(n)}}), 1)
            << n;
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '0791000005'"), 2);
    EXPECT_TRUE(Peers().Messages("INBOX").empty());
    EXPECT_EQ(Peers().Messages("SMS").size(), numbers.size());

    // The same alert again is another mail: sent again.
    Peers().Deliver(KeylessMail("0791000001"));
    MailIntake(rig, handlers).ProcessNewMails();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '0791000001'"), 2);
}

// An alert storm: more alike mails without a Message-ID than one disposal takes, in
// one tick, and the process killed before the second disposal's move. The restarted
// process disposes of the mails committed before the kill without handling them
// again and handles the rest: one SMS per mail.
TEST_F(IntakeCrashMailbox, AnAlertStormKilledBetweenItsDisposalsSendsEachMailOnce) {
    const int storm = static_cast<int>(MailIntake::kDisposalBatch) * 3 / 2;
    rig.db.ExecSQL("DELETE FROM HISTORY");
    rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(0);
    Peers().DeliverMany(std::vector<std::string>(storm, KeylessMail("0791000009")));

    killing->killAtDisposal = 2;
    EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
    killing->killAtDisposal = 0;
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), storm);
    EXPECT_EQ(Peers().Messages("INBOX").size(), static_cast<size_t>(storm) - MailIntake::kDisposalBatch);

    MailIntake(rig, handlers).ProcessNewMails();
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY"), storm);
    EXPECT_TRUE(Peers().Messages("INBOX").empty());
    EXPECT_EQ(Peers().Messages("SMS").size(), static_cast<size_t>(storm));
}

// Killed after a mail without a Message-ID was moved, before anything else: what is
// left of its handling must not take the same alert, sent again later, for it.
TEST_F(IntakeCrashMailbox, AnAlertHandledBeforeAKillDoesNotSwallowTheSameAlertLater) {
    for (const int deleteSms : {0, 1}) {
        SCOPED_TRACE(deleteSms);
        rig.db.ExecSQL("DELETE FROM HISTORY");
        rig.Profile().Get_Server()->Set_IsNeedDeleteSMS(deleteSms);
        Peers().Deliver(KeylessMail("0791000007"));
        killing->kill = true;
        EXPECT_THROW(MailIntake(rig, handlers).ProcessNewMails(), Killed);
        killing->kill = false;
        EXPECT_TRUE(Peers().Messages("INBOX").empty());

        Peers().Deliver(KeylessMail("0791000007"));
        MailIntake(rig, handlers).ProcessNewMails();
        EXPECT_EQ(rig.db.Scalar("SELECT COUNT(*) FROM HISTORY WHERE receipient = '0791000007'"), 2);
        EXPECT_TRUE(Peers().Messages("INBOX").empty());
    }
}

}  // namespace
}  // namespace talvo::test
