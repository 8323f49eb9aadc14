// The GroupWise provider and mail against the in-memory client: the calls they
// make, their fallbacks, and what this platform says without a client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"
#include "mail/MailProvider.h"
#include "mail/groupwise/GroupWiseProvider.h"
#include "messages/Sms.h"
#include "GroupWiseFake.h"
#include "support/TempDir.h"

namespace talvo {
namespace {

using test::gwfake::MessageData;
using test::gwfake::State;
using test::gwfake::StatePtr;

// The program log written into a private file while the object lives.
class CapturedLog {
public:
    // The old name is read in the initializer list, before the switch below replaces it. The level
    // is set to debug because the tests look for trace lines as well as errors.
    CapturedLog() : file_(dir_ / "test.log"), old_(LogFileName()) {
        SetLogFileName(file_);
        gLogLevel = llDebug;
    }
    // Runs before the members are destroyed, so the log no longer points into dir_ when that goes
    // away.
    ~CapturedLog() { SetLogFileName(old_); }
    std::string Text() const { return test::ReadAll(file_); }
    bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

private:
    // Must stay the first member, because file_ is built from it.
    test::TempDir dir_;
    std::string file_;
    std::string old_;
};

// Every test starts with a State of its own. Tests that loop over cases put a new one in its place
// for each case, so calls and mails do not add up.
class GroupWiseTest : public ::testing::Test {
protected:
    GroupWiseTest() : state(std::make_shared<State>()) {}

    // The factory captures the State that is current at this moment. A test must therefore replace
    // it, or refuse a step of the login, before calling this; later changes inside the same State
    // still reach the provider.
    std::unique_ptr<TGroupWiseApiProvider> Connected(int version = 8) {
        state->majorVersion = version;
        auto p = std::make_unique<TGroupWiseApiProvider>(test::gwfake::FactoryOf(state));
        p->Connect("sms", "secret", "gw.example.com", "1677", "proxy", "8080", "pl", "pp", true);
        return p;
    }

    // The first unread mail of the inbox, through the provider.
    std::unique_ptr<TAbstractMail> FirstMail(TGroupWiseApiProvider& p) {
        MailList mails = p.GetNewMails();
        // Null means nothing unread was found. Otherwise the first mail is moved out of the list
        // and the others are dropped with it.
        if (mails.empty()) return nullptr;
        return std::move(mails.front());
    }

    StatePtr state;
    test::TempDir tmp;
    // Declared after tmp because it takes its path.
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

// ---- Connect ----------------------------------------------------------------------

TEST_F(GroupWiseTest, ConnectLogsInWithTheCommandLineAndReadsTheVersion) {
    // Has to exist before Connected, or the lines written during the login would miss this file.
    CapturedLog log;
    auto p = Connected(8);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(state->loginUser, "sms");
    EXPECT_EQ(state->loginPassword, "secret");
    // Domain and port appear behind /ipa- and /ipp-; the proxy values given to Connect do not
    // appear.
    EXPECT_EQ(state->commandLine, "/ipa-gw.example.com /ipp-1677");
    EXPECT_TRUE(state->addressBookSupport);
    EXPECT_EQ(p->GetProviderMajorVersion(), 8);
    EXPECT_EQ(p->GetProviderType(), GWProvider);
    EXPECT_EQ(p->GetProviderName(), "GroupWise");
    // Comparing the whole list also shows that the version is read once, after the login, and that
    // no other recorded call is made.
    EXPECT_EQ(state->calls, (std::vector<std::string>{"CreateSession", "Session.MultiLogin", "Session.MajorVersion"}));
    for (const char* line : {"TGroupWiseApiProvider.Connect: CreateOleObject",
                             "TGroupWiseApiProvider.Connect: fSession.MultiLogin",
                             "TGroupWiseApiProvider.Connect: fSession.MajorVersion"})
        EXPECT_TRUE(log.Has(line)) << line;
}

TEST_F(GroupWiseTest, VersionThatCannotBeReadCountsAsSeven) {
    // Must be set before Connected, since the version is read during the login.
    state->failing.insert("Session.MajorVersion");
    auto p = Connected(9);
    EXPECT_TRUE(p->Connected());
    // The client would report 9, but the refused read leaves 7, which is below the 8 from which
    // replies get their own class and AddEx is used.
    EXPECT_EQ(p->GetProviderMajorVersion(), 7);
}

TEST_F(GroupWiseTest, RefusedLoginRaisesAndLeavesItNotConnected) {
    state->refuseLogin = true;
    TGroupWiseApiProvider p(test::gwfake::FactoryOf(state));
    // Caught by hand, because the class name and the text are checked as well as the type.
    try {
        p.Connect("sms", "wrong", "gw.example.com", "1677", "", "", "", "", false);
        FAIL() << "no exception";
    } catch (const gw::Error& e) {
        EXPECT_STREQ(e.ClassName(), "EOleException");
        EXPECT_NE(std::string(e.what()).find("Login refused"), std::string::npos);
    }
    EXPECT_FALSE(p.Connected());
    // Without a login, sending answers false and fetching gives an empty list; neither raises.
    EXPECT_FALSE(p.SendMessage("t", "a@example.com", "s", "", "TalvoSMSOK", nullptr));
    EXPECT_TRUE(p.GetNewMails().empty());
}

// Domain and port go into a command line: nothing that could add an option passes.
TEST_F(GroupWiseTest, DomainAndPortThatWouldChangeTheCommandLineAreRefused) {
    struct Case {
        std::string domain, port;
    };
    // In the domain an empty value, a space, a tab, a line end or a slash is refused. The port has
    // to be plain decimal digits from 1 to 65535: 0 and 65536 lie just outside, and "+1677" and
    // "0x68D" are refused although both could be read as 1677.
    const std::vector<Case> cases = {
        {"gw example.com", "1677"}, {"gw.example.com/ipp-1", "1677"}, {"", "1677"},
        {"gw\texample.com", "1677"}, {"gw.example.com\n", "1677"}, {"gw.example.com", "16 77"},
        {"gw.example.com", "1677 /x"}, {"gw.example.com", "abc"}, {"gw.example.com", ""},
        {"gw.example.com", "0"}, {"gw.example.com", "65536"}, {"gw.example.com", "-1"},
        {"gw.example.com", "+1677"}, {"gw.example.com", "0x68D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.domain + "]:[" + c.port + "]");
        // All cases share one State, so the record is emptied to make the check for a login below
        // speak of this case alone.
        state->calls.clear();
        TGroupWiseApiProvider p(test::gwfake::FactoryOf(state));
        EXPECT_THROW(p.Connect("sms", "secret", c.domain, c.port, "", "", "", "", false), EArgumentException);
        EXPECT_FALSE(p.Connected());
        // The arguments are checked before the login, so a refused value never reaches the client.
        EXPECT_FALSE(state->Called("Session.MultiLogin"));
    }
    // The lowest and the highest port pass, and so does a dash inside a host name.
    EXPECT_EQ(TGroupWiseApiProvider::LoginCommandLine("10.0.0.5", "1"), "/ipa-10.0.0.5 /ipp-1");
    EXPECT_EQ(TGroupWiseApiProvider::LoginCommandLine("po-1.example.com", "65535"), "/ipa-po-1.example.com /ipp-65535");
}

TEST_F(GroupWiseTest, WithoutAClientConnectSaysSoClearly) {
    // Holds only while no client is registered in the process, which is why a test that registers
    // one has to take it away again.
    ASSERT_FALSE(gw::Available());
    EXPECT_FALSE(TUtils::IsGroupWiseExist());
    EXPECT_EQ(MakeMailProvider(GWProvider), nullptr);
    TGroupWiseApiProvider p;
    try {
        p.Connect("sms", "secret", "gw.example.com", "1677", "", "", "", "", false);
        FAIL() << "no exception";
    } catch (const gw::Error& e) {
        // A missing client has another class name than a refused login, which gives EOleException.
        EXPECT_STREQ(e.ClassName(), "EOleSysError");
        EXPECT_NE(std::string(e.what()).find("GroupWise client is not available"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(p.Connected());
    // Both may be called on a provider that never connected, and neither may raise.
    p.CloseSession();
    p.Free();
}

TEST_F(GroupWiseTest, RegisteredClientMakesTheProviderAvailable) {
    // The registration is global, not part of the fixture, so it outlives this test unless undone.
    gw::RegisterClient(test::gwfake::FactoryOf(state));
    ASSERT_TRUE(gw::Available());
    auto p = MakeMailProvider(GWProvider);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetProviderName(), "GroupWise");
    // Making the provider does not log in; that takes a Connect of its own.
    EXPECT_FALSE(p->Connected());
    p->Connect("sms", "secret", "gw.example.com", "1677", "", "", "", "", false);
    EXPECT_TRUE(p->Connected());
    p->Free();
    // An empty factory withdraws the client, so the tests that follow see none.
    gw::RegisterClient({});
    EXPECT_FALSE(gw::Available());
    EXPECT_EQ(MakeMailProvider(GWProvider), nullptr);
}

TEST_F(GroupWiseTest, CloseSessionQuitsAndIgnoresItsError) {
    auto p = Connected();
    // Stays in force to the end, so each quit below raises inside the client and the error must be
    // swallowed.
    state->failing.insert("Session.Quit");
    p->CloseSession();
    EXPECT_FALSE(p->Connected());
    EXPECT_EQ(state->quitCalls, 1);
    p->Free();
    // Free quits once more after CloseSession, which makes two attempts, both counted although
    // both were refused.
    EXPECT_EQ(state->quitCalls, 2);
    p.reset();  // nothing is left to quit
    EXPECT_EQ(state->quitCalls, 2);
}

// ---- Sending ----------------------------------------------------------------------

TEST_F(GroupWiseTest, ReplyClassAndAttachmentFollowTheVersion) {
    struct Case {
        int version;
        bool versionFails;
        std::string type;
        std::string messageClass;
        bool viaAddEx;
    };
    // The border lies between 7 and 8: below it a reply has the plain class and goes through Add,
    // from 8 on the type is appended and AddEx is used. A client of version 8 whose version cannot
    // be read is treated like 7. The last case shows that the type is appended even when it is
    // itself the plain class.
    const std::vector<Case> cases = {
        {7, false, "TalvoSMSOK", "GW.MESSAGE.MAIL", false},
        {8, false, "TalvoSMSOK", "GW.MESSAGE.MAIL.TalvoSMSOK", true},
        {12, false, "TalvoSMSERR", "GW.MESSAGE.MAIL.TalvoSMSERR", true},
        {8, true, "TalvoSMSOK", "GW.MESSAGE.MAIL", false},
        {8, false, "GW.MESSAGE.MAIL", "GW.MESSAGE.MAIL.GW.MESSAGE.MAIL", true},
    };
    test::TempDir dir;
    // The file is never created; the fake only notes its path and title.
    TAttachment attachment(dir / "Text.htm", "Text.htm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageClass + (c.versionFails ? " (version unreadable)" : ""));
        // Replaced before Connected, which captures it, so outgoing holds exactly one mail in each
        // case.
        state = std::make_shared<State>();
        if (c.versionFails) state->failing.insert("Session.MajorVersion");
        auto p = Connected(c.version);
        ASSERT_TRUE(p->SendMessage("body", "user@example.com", "Re: 1", "", c.type, &attachment));
        ASSERT_EQ(state->outgoing.size(), 1u);
        const MessageData& m = *state->outgoing[0];
        EXPECT_EQ(m.className, c.messageClass);
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].viaAddEx, c.viaAddEx);
        EXPECT_EQ(m.attachments[0].path, dir / "Text.htm");
        EXPECT_EQ(m.attachments[0].title, "Text.htm");
        // The type goes with AddEx only; Add has no argument for it, so the field stays empty.
        EXPECT_EQ(m.attachments[0].mimeType, c.viaAddEx ? "text/html" : "");
        EXPECT_TRUE(m.sent);
    }
}

TEST_F(GroupWiseTest, SendFillsTheMessageAndResolvesTheRecipient) {
    struct Case {
        std::string sender, fromText, text;
        bool bodySet;
    };
    // An empty sender becomes "SMS Server", and a space is added behind either name, so "Help
    // Desk" is expected as "Help Desk ". With an empty text the body is not set at all.
    const std::vector<Case> cases = {
        {"", "SMS Server ", "hello", true},
        {"Help Desk", "Help Desk ", "hello", true},
        {"", "SMS Server ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fromText + "/" + c.text);
        state = std::make_shared<State>();
        auto p = Connected();
        ASSERT_TRUE(p->SendMessage(c.text, "user@example.com", "Subject", c.sender, "TalvoSMSOK", nullptr));
        const MessageData& m = *state->outgoing.at(0);
        EXPECT_EQ(m.fromText, c.fromText);
        EXPECT_EQ(m.subject, "Subject");
        EXPECT_EQ(m.body, c.text);
        // The body reads as empty whether it was set to "" or left alone, so only the record of
        // calls can tell the two apart.
        EXPECT_EQ(state->Called("Message.BodyText"), c.bodySet);
        EXPECT_EQ(m.recipients, std::vector<std::string>{"user@example.com"});
        EXPECT_TRUE(m.resolved);
        EXPECT_TRUE(m.attachments.empty());
        // Resolved before sending.
        auto resolve = std::find(state->calls.begin(), state->calls.end(), "Recipients.Resolve");
        auto send = std::find(state->calls.begin(), state->calls.end(), "Message.Send");
        // The record keeps the order of the calls, so the earlier position is the earlier call.
        EXPECT_LT(resolve, send);
    }
}

TEST_F(GroupWiseTest, SendRaisesTheClientsError) {
    auto p = Connected();
    // Set after the login so that only the sending fails. The error passes through SendMessage and
    // is not turned into false.
    state->failing.insert("Message.Send");
    EXPECT_THROW(p->SendMessage("t", "user@example.com", "s", "", "TalvoSMSOK", nullptr), gw::Error);
    // Assigning replaces the whole set, so the send would work again and the failure now comes
    // from creating the mail. The name carries the class that version 8 gives.
    state->failing = {"Messages.Add(GW.MESSAGE.MAIL.TalvoSMSOK)"};
    EXPECT_THROW(p->SendMessage("t", "user@example.com", "s", "", "TalvoSMSOK", nullptr), gw::Error);
}

// ---- Fetching ---------------------------------------------------------------------

TEST_F(GroupWiseTest, FetchTakesTheUnreadMailsAndSkipsAnUnreadableOne) {
    state->AddIncoming({.subject = "one", .body = "b1", .senderEmail = "a@example.com"});
    state->AddIncoming({.subject = "old", .read = true});
    state->AddIncoming({.subject = "bad"});
    state->AddIncoming({.subject = "three", .senderEmail = "c@example.com"});
    auto p = Connected();
    // The number counts within the search result, not the mailbox: "old" is read and left out, so
    // the list is "one", "bad", "three" and item 2 is "bad".
    state->failing.insert("MessageList.Item(2)");
    CapturedLog log;
    MailList mails = p->GetNewMails();
    EXPECT_TRUE(state->Called("Messages.Find((BOX_TYPE = INCOMING AND NOT READ))"));
    // One mail that cannot be read is logged and skipped, and the one behind it is still fetched.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0]->Subject(), "one");
    EXPECT_EQ(mails[0]->Sender(), "a@example.com");
    EXPECT_EQ(mails[0]->Text(), "b1");
    EXPECT_FALSE(mails[0]->GetRemoved());
    EXPECT_EQ(mails[1]->Subject(), "three");
    EXPECT_TRUE(log.Has("[ERROR]  Error on read new mail: Fake client refused MessageList.Item(2)")) << log.Text();

    mails[0]->SetIsRead(true);
    // The mail writes through to the client's record instead of keeping a flag of its own only.
    EXPECT_TRUE(state->mailbox->items[0]->read);
    // When the search itself fails there is nothing to skip, so the error reaches the caller.
    state->failing.insert("Messages.Find((BOX_TYPE = INCOMING AND NOT READ))");
    EXPECT_THROW(p->GetNewMails(), gw::Error);
}

TEST_F(GroupWiseTest, MailsAreKnownByTheClientsMessageId) {
    state->AddIncoming({.subject = "one", .senderEmail = "a@example.com"});
    state->AddIncoming({.subject = "two", .senderEmail = "a@example.com"});
    auto p = Connected();
    MailList mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);
    // The ids are those given by AddIncoming, "msg-1" and "msg-2".
    EXPECT_EQ(mails[0]->MessageId(), state->mailbox->items[0]->id);
    EXPECT_EQ(mails[1]->MessageId(), state->mailbox->items[1]->id);
    EXPECT_NE(mails[0]->MessageId(), mails[1]->MessageId());
    EXPECT_FALSE(mails[0]->MessageId().empty());
}

TEST_F(GroupWiseTest, DeletedMessageIsRemovedFromTheStart) {
    auto data = std::make_shared<MessageData>();
    data->deleted = true;
    // Built directly on a fake message, because the search leaves deleted mails out and one would
    // never arrive through GetNewMails.
    TGroupWiseMail mail(std::make_shared<test::gwfake::FakeMessage>(state, data));
    EXPECT_TRUE(mail.GetRemoved());
}

// ---- Text -------------------------------------------------------------------------

TEST_F(GroupWiseTest, BlankBodyTakesTheTextOfTheHtmlAttachment) {
    // A body of nothing but spaces, tabs and line ends counts as blank.
    MessageData m{.subject = "s", .body = " \r\n\t \r\n"};
    m.attachments.push_back({.fileName = "logo.png", .content = "PNG"});
    // The name matches without regard to case, the picture before it is passed over, and the first
    // match wins over the later text.htm.
    m.attachments.push_back({.fileName = "TEXT.HTM", .content = "<html><p>Line &amp; one</p>\r\n<p>two</p></html>"});
    m.attachments.push_back({.fileName = "text.htm", .content = "<p>not this one</p>"});
    state->AddIncoming(m);
    auto p = Connected();
    auto mail = FirstMail(*p);
    ASSERT_NE(mail, nullptr);
    // Tags are dropped, &amp; is decoded and each paragraph ends in a line break.
    EXPECT_EQ(mail->Text(), "Line & one\r\ntwo\r\n");
    // Read again on purpose: the second call gives the same text and saves the attachment a second
    // time, hence the two paths below.
    EXPECT_EQ(mail->Text(), "Line & one\r\ntwo\r\n");

    // Saved into a private file of a unique name in the system's temporary folder,
    // and gone afterwards.
    ASSERT_EQ(state->savedPaths.size(), 2u);
    const std::string folder = TUtils::GetSMSTempPath();
    for (const auto& path : state->savedPaths) {
        // Searching backwards from position 0 can match only at the start, so 0 means the path
        // begins with the folder.
        EXPECT_EQ(path.rfind(folder, 0), 0u) << path;
        EXPECT_NE(paths::ExtractFileName(path), "tempHTML.htm");
        EXPECT_FALSE(paths::FileExists(path)) << path;
    }
    // Even two reads of the same mail use different names.
    EXPECT_NE(state->savedPaths[0], state->savedPaths[1]);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the owner may enter, list or change the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GroupWiseTest, PlantedFileOfTheOldFixedNameIsNeitherReadNorOverwritten) {
    // A file already stands under the fixed name before the mail is read. Saving to that name
    // would truncate it, as FakeAttachment::save does with any existing file.
    const std::string planted = TUtils::GetSMSTempPath() + "tempHTML.htm";
    test::WriteAll(planted, "<p>planted</p>");
    MessageData m{.body = ""};
    m.attachments.push_back({.fileName = "text.htm", .content = "<p>real</p>"});
    state->AddIncoming(m);
    auto p = Connected();
    EXPECT_EQ(FirstMail(*p)->Text(), "real\r\n");
    // The text came from the attachment, and the planted content is still there unchanged.
    EXPECT_EQ(test::ReadAll(planted), "<p>planted</p>");
}

TEST_F(GroupWiseTest, TextWithoutTheHtmlAttachmentStaysAsRead) {
    struct Case {
        std::string body;
        std::vector<std::string> attachmentNames;
        std::string text;
    };
    // A body with text wins over the attachment. A blank body without one is returned as it is,
    // white space included. The whole file name must match, so neither "text.html" nor
    // "mytext.htm" will do.
    const std::vector<Case> cases = {
        {"plain text", {"text.htm"}, "plain text"},
        {" \r\n", {}, " \r\n"},
        {"", {"text.html", "mytext.htm"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        state = std::make_shared<State>();
        MessageData m{.body = c.body};
        for (const auto& name : c.attachmentNames) m.attachments.push_back({.fileName = name, .content = "<p>x</p>"});
        state->AddIncoming(m);
        auto p = Connected();
        EXPECT_EQ(FirstMail(*p)->Text(), c.text);
        // Nothing is written to disk when the body is used as it stands.
        EXPECT_TRUE(state->savedPaths.empty());
    }
}

TEST_F(GroupWiseTest, FailedSaveOfTheHtmlAttachmentRaisesAndLeavesNoFile) {
    MessageData m{.body = ""};
    m.attachments.push_back({.fileName = "text.htm", .content = "<p>x</p>"});
    state->AddIncoming(m);
    auto p = Connected();
    auto mail = FirstMail(*p);
    // The fake raises before it opens the file, so anything found below was made by the mail
    // itself.
    state->failing.insert("Attachment.Save");
    EXPECT_THROW(mail->Text(), gw::Error);
    // The folder has to be empty after the failure, so every entry in it counts as an error.
    for (const auto& entry : std::filesystem::directory_iterator(TUtils::GetSMSTempPath()))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// ---- Moving and removing ----------------------------------------------------------

TEST_F(GroupWiseTest, MoveFindsOrCreatesTheFolder) {
    // Only "SMS" exists at the start, so the first move finds its folder and the second has to
    // create one.
    state->folders["SMS"] = std::make_shared<test::gwfake::FolderData>(test::gwfake::FolderData{"SMS", {}});
    // The records are kept so that the folders can be compared by identity and not merely by
    // number.
    auto first = state->AddIncoming({.subject = "1"});
    auto second = state->AddIncoming({.subject = "2"});
    auto p = Connected();
    MailList mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);

    EXPECT_TRUE(mails[0]->MoveToFolder("SMS"));
    EXPECT_FALSE(state->Called("Folders.Add(SMS)"));
    EXPECT_EQ(state->folders["SMS"]->items, (std::vector<std::shared_ptr<MessageData>>{first}));

    EXPECT_TRUE(mails[1]->MoveToFolder("Processed"));
    EXPECT_TRUE(state->Called("Folders.ItemByName(Processed)"));
    // The lookup raises for an unknown name, and that error leads to the folder being created
    // instead of ending the move.
    EXPECT_TRUE(state->Called("Folders.Add(Processed)"));
    EXPECT_EQ(state->folders["Processed"]->items, (std::vector<std::shared_ptr<MessageData>>{second}));
    EXPECT_TRUE(state->mailbox->items.empty());

    // The mail now holds the moved object: a further move starts from the new folder.
    EXPECT_TRUE(mails[1]->MoveToFolder("SMS"));
    // FakeMessages::move raises when the mail is not in the folder it starts from, so this move
    // works only because the mail looks in "Processed" and no longer in the mailbox.
    EXPECT_EQ(state->folders["SMS"]->items.size(), 2u);
    EXPECT_TRUE(state->folders["Processed"]->items.empty());
}

TEST_F(GroupWiseTest, MoveThatFailsLogsAndLeavesTheMailWhereItIs) {
    struct Case {
        const char* name;
        std::set<std::string> failing;
        std::string logLine;
    };
    // No case has an "SMS" folder beforehand. The first refuses to create it, and the log line
    // then names the folder; the others fail elsewhere in the move, and the line names the sender
    // too. All give the class and text of the client's error.
    const std::vector<Case> cases = {
        {"folder neither found nor created",
         {"Folders.Add(SMS)"},
         "[ERROR]  Folder \"SMS\" could not be created (EOleException: Fake client refused Folders.Add(SMS))"},
        {"move refused",
         {"Messages.Move"},
         "[ERROR]  Message from \"Ann <ann@example.com>\" could not be moved to folder \"SMS\" (EOleException: Fake "
         "client refused Messages.Move)"},
        {"no parent",
         {"Message.Parent"},
         "[ERROR]  Message from \"Ann <ann@example.com>\" could not be moved to folder \"SMS\" (EOleException: Fake "
         "client refused Message.Parent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<State>();
        state->AddIncoming({.subject = "1", .fromText = "Ann <ann@example.com>"});
        auto p = Connected();
        auto mail = FirstMail(*p);
        // Set once the mail is fetched, so that only the move is affected.
        state->failing = c.failing;
        CapturedLog log;
        EXPECT_FALSE(mail->MoveToFolder("SMS"));
        EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
        // The mail is neither lost nor doubled.
        EXPECT_EQ(state->mailbox->items.size(), 1u);
    }
}

TEST_F(GroupWiseTest, RemoveDeletesAndPurgesTheTrash) {
    // A fixed id makes the name of the trash lookup known in advance.
    auto data = state->AddIncoming({.id = "m-42", .subject = "1"});
    auto p = Connected();
    auto mail = FirstMail(*p);
    EXPECT_FALSE(mail->GetRemoved());
    // Two steps lie behind this: the client's delete puts the mail in the trash, then its entry is
    // looked up by id and removed there.
    EXPECT_TRUE(mail->Remove());
    EXPECT_TRUE(mail->GetRemoved());
    EXPECT_TRUE(data->deleted);
    EXPECT_TRUE(state->mailbox->items.empty());
    EXPECT_TRUE(state->trash.empty());
    EXPECT_EQ(state->purged, std::vector<std::string>{"m-42"});
    auto del = std::find(state->calls.begin(), state->calls.end(), "Message.Delete");
    auto purge = std::find(state->calls.begin(), state->calls.end(), "TrashEntries.ItemEx(m-42)");
    // The trash can be searched for the mail only once the delete has put it there.
    EXPECT_LT(del, purge);
}

TEST_F(GroupWiseTest, RemoveThatFailsLogsAndReturnsFalse) {
    // Either step may fail. With "TrashEntry.Delete" the mail has already left the inbox and lies
    // in the trash, yet the result is false all the same.
    for (const std::string failing : {"Message.Delete", "TrashEntry.Delete"}) {
        SCOPED_TRACE(failing);
        state = std::make_shared<State>();
        state->AddIncoming({.subject = "1", .fromText = "Bob"});
        auto p = Connected();
        auto mail = FirstMail(*p);
        state->failing = {failing};
        CapturedLog log;
        EXPECT_FALSE(mail->Remove());
        // In the second case the client's record is already marked deleted, so the mail answers
        // from its own state here and does not ask the client again.
        EXPECT_FALSE(mail->GetRemoved());
        EXPECT_TRUE(log.Has("[ERROR]  Message from \"Bob\" could not deleted from inbox (EOleException: Fake client "
                            "refused " + failing + ")"))
            << log.Text();
    }
}

// ---- Old request format -----------------------------------------------------------

TEST_F(GroupWiseTest, OldFormatMailIsAnSmsWithAShortenedSubject) {
    // Longer than the 160 characters a subject may keep, so the shortening shows.
    const std::string body(200, 'x');
    // The class is written in mixed case to show that case does not matter. The next mail has the
    // same kind of subject but the plain class, so the class alone decides.
    state->AddIncoming({.className = "gw.message.mail.TalvoSms", .subject = "+358401234567", .body = body});
    state->AddIncoming({.className = "GW.MESSAGE.MAIL", .subject = "+358401234567", .body = "b"});
    auto p = Connected();
    MailList mails = p->GetNewMails();
    ASSERT_EQ(mails.size(), 2u);

    TSms sms;
    // Both are set beforehand to show that the conversion resets them.
    sms.SetWithDelivery(true);
    sms.SetRecipientName("someone");
    ASSERT_TRUE(mails[0]->ConvertOldMailFormatToSMS(sms));
    EXPECT_EQ(sms.Recipient(), "+358401234567");
    EXPECT_EQ(sms.Text(), body);
    // The subject is made from the start of the text, while the mail's own subject becomes the
    // recipient.
    EXPECT_EQ(sms.Subject(), std::string(160, 'x'));
    EXPECT_FALSE(sms.WithDelivery());
    EXPECT_EQ(sms.RecipientName(), "");

    TSms other;
    EXPECT_FALSE(mails[1]->ConvertOldMailFormatToSMS(other));
    // A mail that is not in the old format leaves the message untouched.
    EXPECT_EQ(other.Recipient(), "");
}

TEST_F(GroupWiseTest, OldFormatSubjectCountsCharactersNotBytes) {
    std::string body;
    // 170 letters of two bytes each make 340 bytes.
    for (int i = 0; i < 170; ++i) body += "\xD0\x96";  // a Cyrillic letter, two bytes
    state->AddIncoming({.className = "GW.MESSAGE.MAIL.TALVOSMS", .subject = "123", .body = body});
    auto p = Connected();
    TSms sms;
    ASSERT_TRUE(FirstMail(*p)->ConvertOldMailFormatToSMS(sms));
    // 160 letters take 320 bytes; a cut at 160 bytes would have kept only 80 letters.
    EXPECT_EQ(sms.Subject(), body.substr(0, 320));
}

// ---- Address books ----------------------------------------------------------------

TEST_F(GroupWiseTest, AddressBookListSkipsAnUnreadableBook) {
    state->books = {{"Company", {}}, {"Broken", {}}, {"Frequent Contacts", {}}};
    auto p = Connected();
    // Refuses the second book, "Broken", by its number, counted from 1 as in the log line below.
    state->failing.insert("AddressBooks.Item(2)");
    CapturedLog log;
    // The remaining books keep their order.
    EXPECT_EQ(p->GetAddressBookList(), (std::vector<std::string>{"Company", "Frequent Contacts"}));
    EXPECT_TRUE(log.Has("[ERROR]  Cannot load address book [2]: Fake client refused AddressBooks.Item(2)"))
        << log.Text();
}

TEST_F(GroupWiseTest, AddressBooksOfNoAccountOrNoneAreEmpty) {
    // Never connected, so there is no account to ask; each call answers with empty, false or 0 and
    // none raises.
    TGroupWiseApiProvider never(test::gwfake::FactoryOf(state));
    EXPECT_TRUE(never.GetAddressBookList().empty());
    EXPECT_FALSE(never.SetCurrentAddressBook("Company"));
    EXPECT_TRUE(never.GetContacts("Company").empty());
    EXPECT_EQ(never.GetCurrentAddressBookContactsCount(), 0);

    // Here the account gives null for its address books. Once the flag is set back it gives an
    // object that counts 0, and both must read as an empty list.
    state->hasAddressBooks = false;
    auto p = Connected();
    EXPECT_TRUE(p->GetAddressBookList().empty());
    state->hasAddressBooks = true;
    EXPECT_TRUE(p->GetAddressBookList().empty());  // no books at all
    // The fake answers an unknown name with null, which becomes false here and an empty list
    // below.
    EXPECT_FALSE(p->SetCurrentAddressBook("Missing"));
    EXPECT_TRUE(p->GetContacts("Missing").empty());
}

TEST_F(GroupWiseTest, ContactsAreTheUsersWithAnAddress) {
    // Ann and Bob are ordinary. "All staff" has the other type and the fourth entry has no
    // address, so both are left out. The fifth has a blank name and is shown by its address. The
    // sixth cannot be read, so three contacts remain.
    state->books = {{"Company",
                     {{1, "ann@example.com", "Ann Smith"},
                      {2, "group@example.com", "All staff"},
                      {1, "bob@example.com", "Bob Jones"},
                      {1, "", "No Address"},
                      {1, "cy@example.com", " "},
                      {1, "dee@example.com", "Dee"}}}};
    auto p = Connected();
    // The client counts from 1 and the provider from 0, so the refused item 6 is logged as
    // contact[5].
    state->failing.insert("AddressBookEntries.Item(6)");
    CapturedLog log;
    const std::vector<ContactPair> contacts = p->GetContacts("Company");
    std::vector<std::string> rendered;
    for (const auto& c : contacts) rendered.push_back(c.Key + "=" + c.Value);
    EXPECT_EQ(rendered, (std::vector<std::string>{"ann@example.com=Ann Smith", "bob@example.com=Bob Jones",
                                                  "cy@example.com=cy@example.com"}));
    EXPECT_TRUE(log.Has("[ERROR]  Cannot load contact[5] from address book \"Company\": Fake client refused "
                        "AddressBookEntries.Item(6)"))
        << log.Text();
    EXPECT_TRUE(log.Has("TGroupWiseApiProvider. GetContacts(). count = 6.")) << log.Text();
    EXPECT_TRUE(log.Has("TGroupWiseApiProvider. GetContacts(). GetCurrentAddressBookContact(1).")) << log.Text();
    EXPECT_TRUE(log.Has("TGroupWiseApiProvider. GetCurrentAddressBookContact(). gwContact is null or empty."));
    EXPECT_TRUE(log.Has("TGroupWiseApiProvider. SetCurrentAddressBook(). fAddressBookEntries := AddressBookEntries."));

    // Counts all entries of the book, including those that give no contact, so it stays 6 while
    // the list holds three.
    EXPECT_EQ(p->GetCurrentAddressBookContactsCount(), 6);
    // Counted from 0, so 1 is the second entry. An entry that is no contact gives an empty pair
    // and does not shift the numbers of those behind it.
    EXPECT_EQ(p->GetCurrentAddressBookContact(1).Key, "");  // the group
    EXPECT_EQ(p->GetCurrentAddressBookContact(2).Value, "Bob Jones");
}

}  // namespace
}  // namespace talvo
