/*
 * Exercises the XML profile through its public interface. A typical test writes a small document
 * into the fixture's temporary folder, loads it, reads or sets values, saves it, and judges the
 * result by a fresh load and by an independent pugixml parse of the written file. Reading is not
 * neutral: a getter may add a default element or seal a value found in plain text, so the order of
 * get, save and inspect is part of what is tested. The pass phrase is process-wide state, which
 * the fixture puts back after every test. The locking tests use a second thread in the role of
 * another program and rely on short sleeps to order the steps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "core/CodePage.h"
#include "core/Crypto.h"
#include "core/Exceptions.h"
#include "core/Installation.h"
#include "core/Profile.h"
#include "core/Utils.h"
#include "support/OpensslOracle.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::TempDir;
using talvo::test::WriteAll;
using talvo::test::OpensslStoredValue;
using talvo::test::RunShell;

namespace {

// Asks an outside parser, so that a mistake shared by the program's reader and writer still shows.
// The status starts at -1, which makes a run that reports nothing count as a refusal. The path
// goes into the shell command between single quotes and so must not contain one.
bool XmllintAccepts(const std::string& file) {
    int status = -1;
    RunShell("xmllint --noout '" + file + "' 2>&1", &status);
    return status == 0;
}

// Builds the stored form a test expects to find in the file. Text and phrase are both converted to
// the ANSI code page before the encryption, so a UTF-8 letter such as \xC3\xA4 goes in as one
// byte. Comparing the result with the file's text works because the same text and phrase give the
// same stored string each time.
std::string Sealed(const std::string& plain, const std::string& phrase = TUtils::cCryptoKey) {
    return EncryptWithRijndaelBase64(codepage::ToAnsi(plain), codepage::ToAnsi(phrase));
}

// The saved file as a document, to look at elements by path.
struct SavedFile {
    // The default parse flags drop text made only of white space and turn literal CR and CRLF into
    // LF, so a carriage return is seen here only if the file holds it as a character reference. A
    // failed parse is recorded but does not stop the test; the lookups that follow then find
    // nothing.
    explicit SavedFile(const std::string& file) {
        const auto r = doc.load_file(file.c_str(), pugi::parse_default | pugi::parse_declaration);
        EXPECT_TRUE(r) << r.description();
    }
    // Gives the first match in document order, or a null node when there is none. pugixml answers
    // questions to a null node with empty values instead of failing, and the two helpers below
    // rely on that.
    pugi::xml_node Node(const std::string& path) const { return doc.select_node(path.c_str()).node(); }
    // An absent element and an empty one both give the empty string. Where the difference matters,
    // a test has to check Node as well.
    std::string Text(const std::string& path) const { return Node(path).child_value(); }
    // Only the exact value 1 counts. The program's own reader is more lenient: it takes an element
    // as encrypted when the attribute is there at all, so this helper checks what is written, not
    // what would be accepted.
    bool Marked(const std::string& path) const {
        return std::string(Node(path).attribute("encrypted").value()) == "1";
    }
    // The nodes handed out are handles into this document and are valid only as long as it lives.
    // Text returns a copy, which is why SavedFile(...).Text(...) on a temporary is fine, while a
    // kept node needs a named SavedFile.
    pugi::xml_document doc;
};

// Common ground of the four suites: files in a folder of their own, a save that is checked by a
// second parser, and the reset of the shared pass phrase.
class ProfileTestBase : public ::testing::Test {
protected:
    // A test may have changed the phrase for the whole process. Without this reset, later tests in
    // the same run would seal with that phrase while Sealed still computes its expectation with
    // the built-in one. It also runs after a failed ASSERT, which leaves the test body early.
    void TearDown() override { SetInstallationPassPhrase(TUtils::cCryptoKey); }

    // A profile file with the given body inside <profile>.
    std::string Fixture(const std::string& body, const std::string& name = "settings.xml") {
        // The body is inserted as raw markup, so callers escape text themselves. A second call
        // with the same name replaces the earlier file, which the table-driven tests use to feed
        // one case after another through settings.xml.
        const std::string file = dir_ / name;
        WriteAll(file, "<?xml version=\"1.0\"?>\n<profile>" + body + "</profile>\n");
        return file;
    }
    // Saves under a name in the test folder and has xmllint judge the bytes before any test looks
    // at them. A refusal prints the file and lets the test go on. Since the profile is given an
    // explicit name, the file it was loaded from is not the one written, unless the names are the
    // same.
    std::string Save(const std::shared_ptr<IXMLProfileType>& p, const std::string& name = "saved.xml") {
        const std::string file = dir_ / name;
        p->SaveProfile(file);
        EXPECT_TRUE(XmllintAccepts(file)) << ReadAll(file);
        return file;
    }

    // googletest builds a new fixture object for each test, so each test starts with its own
    // folder and files of the same name in two tests do not meet.
    TempDir dir_;
};

// The four suites add nothing to the base; their separate names group the tests in the report and
// let one group be run alone with a filter.
class ProfileDocument : public ProfileTestBase {};
class ProfileServer : public ProfileTestBase {};
class ProfileElements : public ProfileTestBase {};
class ProfileModems : public ProfileTestBase {};

// Hand edits: line breaks, blanks or a comment around or instead of elements.
TEST_F(ProfileElements, HandEditedWhitespaceIsNoValueAndNoModem) {
    struct Case {
        const char* what;
        std::string list;
        int modems;
    } cases[] = {
        {"line breaks only", "\n\n", 0},
        {"blanks only", "   ", 0},
        {"a comment only", "<!-- none yet -->", 0},
        {"a modem between line breaks", "\n  <modem><COM_name>COM3</COM_name></modem>\n", 1},
    };
    for (const Case& c : cases) {
        const auto p = Loadprofile(Fixture("<modems><modem_list>" + c.list + "</modem_list></modems>"));
        const auto list = p->Get_Modems()->Get_ModemList();
        // An ASSERT, because the modem at index 0 is read next, which makes sense only if the
        // count is right.
        ASSERT_EQ(list->GetModemsCount(), c.modems) << c.what;
        if (c.modems) {
            EXPECT_EQ(list->GetModem(0)->GetCOMName(), "COM3") << c.what;
        }
        // The count is also the first index past the end: 0 for the three lists without a modem, 1
        // for the last case. The same line therefore checks the upper bound of both an empty and a
        // filled list.
        EXPECT_THROW(list->GetModem(c.modems), EListError) << c.what;
    }
}

// Integer, Boolean and plain text keys holding only blanks take their defaults;
// free text keeps what it holds.
TEST_F(ProfileElements, HandEditedBlankValuesTakeTheirDefaults) {
    // The notify_by_email value holds a line feed as well as blanks, so both kinds of white space
    // are tried. In the modem, BaudRate and smsText hold blanks alike, yet only the number falls
    // back to its default.
    const auto p = Loadprofile(Fixture("<server><log_level> </log_level><notify_by_email>\n  </notify_by_email>"
                                       "<language>  </language><short_name_start_tag> </short_name_start_tag>"
                                       "</server>"
                                       "<modems><modem_list><modem><BaudRate> </BaudRate><smsText>  </smsText>"
                                       "</modem></modem_list></modems>"));
    EXPECT_EQ(p->Get_Server()->GetLogLevel(), 2);
    EXPECT_FALSE(p->Get_Server()->Get_IsNotifyByEmail());
    EXPECT_EQ(p->Get_Server()->Get_Default_language(), "English");
    EXPECT_EQ(p->Get_Server()->GetShortNameEndTag(), " ");  // the tags are stored crosswise
    const auto modem = p->Get_Modems()->Get_ModemList()->GetModem(0);
    EXPECT_EQ(modem->GetBaudRate(), 115200u);
    EXPECT_EQ(modem->GetsendSMSText(), "  ");
}

}  // namespace

// ---------------------------------------------------------------------------
// The document

TEST_F(ProfileDocument, NewProfileWithDefaultsIsWrittenPrivatelyAndReadsBack) {
    auto p = Newprofile();
    // Needed before the save: SetDefault is what puts the settings and the empty account elements
    // into the document. A new profile alone would not hold the elements looked up below.
    p->SetDefault();
    const std::string file = Save(p, "settings.xml");

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions. 0640 means the owner reads and
    // writes, the group reads, and others get nothing, which fits a file that holds accounts.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with" and anything else is npos. The same idiom checks the declaration in several
    // tests below. The closing ?> right after the version shows that no encoding is named.
    EXPECT_EQ(ReadAll(file).rfind("<?xml version=\"1.0\"?>", 0), 0u) << "no encoding named: UTF-8";

    SavedFile saved(file);
    EXPECT_EQ(saved.Text("/profile/GW_connection/port"), "1677");
    EXPECT_EQ(saved.Text("/profile/IMAP_connection/imapport"), "143");
    EXPECT_EQ(saved.Text("/profile/IMAP_connection/smtpport"), "25");
    for (const char* path : {"/profile/GW_connection/login", "/profile/GW_connection/password",
                             "/profile/GMail_connection/login", "/profile/GMail_connection/password",
                             "/profile/server/service_login", "/profile/server/service_password"}) {
        // The element has to be proved present first, because Text would return the same empty
        // string for a missing one.
        ASSERT_TRUE(saved.Node(path)) << path;
        EXPECT_TRUE(saved.Marked(path)) << path;
        EXPECT_EQ(saved.Text(path), "") << "the encryption of the empty text is empty";
    }
    EXPECT_TRUE(saved.Node("/profile/GW_connection/domain"));
    // The domain is the counterpart to the six elements above: it is written as well, but as plain
    // text, so it must carry no mark at all.
    EXPECT_FALSE(saved.Node("/profile/GW_connection/domain").attribute("encrypted"));
    const std::pair<const char*, const char*> server[] = {
        {"delete_sms", "0"},       {"sms_folder", "SMS"}, {"sms_live_time_in_server", "12"},
        {"start_with_windows", "0"}, {"sms_gateway", ""},  {"scanner_time", "15"},
        {"use_proxy", "0"},        {"proxy_port", "80"},  {"mail_connection_type", "2"},
    };
    for (const auto& [name, value] : server) {
        ASSERT_TRUE(saved.Node(std::string("/profile/server/") + name)) << name;
        EXPECT_EQ(saved.Text(std::string("/profile/server/") + name), value) << name;
    }
    EXPECT_FALSE(saved.Node("/profile/modems")) << "defaults of the modems come from the getters";

    auto back = Loadprofile(file);
    // This value and the GroupWise port below can only come from the file. Their getters have no
    // default and raise EConvertError when the element is missing, so reading them back proves
    // that SetDefault stored them.
    EXPECT_EQ(back->Get_Server()->Get_Sms_live_time_in_server(), 12);
    EXPECT_EQ(back->Get_GW_connection()->Get_Port(), 1677);
    EXPECT_EQ(back->Get_Server()->Get_Service_login(), "");
}

TEST_F(ProfileDocument, LoadFailuresRaise) {
    struct Case {
        const char* what;
        std::string content;  // nullopt-like: "-" means no file
        const char* messagePart;
    };
    const Case cases[] = {
        {"missing file", "-", "Cannot open"},
        {"empty file", "", "No document element"},
        {"broken XML", "<profile><server></profile>", "line 1"},
        {"another document", "<?xml version=\"1.0\"?><Templates/>", "not \"profile\""},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-no-such-thing\"?><profile/>", "encoding"},
    };
    for (const auto& c : cases) {
        const std::string file = dir_ / "case.xml";
        // The cases share one file name, so the file of the previous round has to go; otherwise
        // the missing-file case could meet a leftover.
        std::remove(file.c_str());
        if (c.content != "-") WriteAll(file, c.content);
        try {
            Loadprofile(file);
            // Reached only when the load returned. It notes the failure and lets the remaining
            // cases run. An exception of another type is not caught here and fails the test, so
            // the type is checked along with the message.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const EXMLDocError& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// One file, several programs: a save holds the file from reading to writing

// A save in progress (another program's: a lock of another thread is one) writes in
// place; a read meanwhile waits for it and meets the whole file, not the half written.
TEST_F(ProfileDocument, AReadWaitsForASaveInProgress) {
    const std::string file = Fixture("<server><language>German</language></server>");
    const std::string whole = ReadAll(file);
    std::atomic<bool> holding{false};
    std::thread saver([&] {
        // The lock is taken before the first byte changes and is released when the lambda ends,
        // after the second write. Everything between is the stretch a reader must not see.
        const ProfileFileLock lock(file, ProfileFileLock::Exclusive);
        // Half of the text is cut off before the closing tags, so a load that did not wait would
        // meet broken XML here.
        WriteAll(file, whole.substr(0, whole.size() / 2));
        // Set only once the lock is held and the file is broken. The main thread waits for this
        // flag, so its load is sure to start after the lock was taken and not before.
        holding = true;
        // Keeps the file broken long enough for the load in the main thread to run into the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteAll(file, std::regex_replace(whole, std::regex("German"), "French"));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The language is the proof of the order: German would mean that the content from before the
    // save was read, while French exists only after the second write.
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Default_language(), "French");
    saver.join();
}

// An editor takes no lock: a file it has half written is read again while it changes;
// one that stays broken is an error, after a short while.
TEST_F(ProfileDocument, AFileHalfWrittenByAnEditorIsReadAgain) {
    const std::string file = Fixture("<server><language>German</language></server>");
    const std::string whole = ReadAll(file);
    // The first ten characters are <?xml vers, which is no document, so the load below cannot
    // succeed on its first look unless the editor has already moved on.
    WriteAll(file, whole.substr(0, 10));
    std::thread editor([&] {
        // Parts 2, 3 and 4 write two, three and four quarters of the text, about 20 ms apart. The
        // file is therefore whole only after some 60 ms, and the load has to keep trying through
        // two more incomplete versions that it may meet on the way.
        for (size_t part = 2; part <= 4; ++part) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            WriteAll(file, whole.substr(0, whole.size() * part / 4));
        }
    });
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Default_language(), "German");
    // Joined before the file is broken again; otherwise the editor's last write could still come
    // and repair it, and the expected error would not appear.
    editor.join();
    WriteAll(file, whole.substr(0, 10));
    // Nothing changes the file any more, so trying again has no prospect and the load has to give
    // up with the document error.
    EXPECT_THROW(Loadprofile(file), EXMLDocError);
}

// The lock is flock of the file itself: a waiter whose file was replaced meanwhile (a
// save in a folder that takes new files renames its file over the name) ends up
// holding the new one, a missing file is stood for by its folder until it is made,
// and nobody waits longer than the wait.
TEST_F(ProfileDocument, TheFileLockFollowsTheNameAndIsBounded) {
    const std::string file = Fixture("<server/>");
    // Tells whether somebody holds a lock on what the name refers to now. An flock belongs to the
    // opened file, not to the process, so a try through a fresh descriptor collides even with a
    // lock held by this very thread. The name must exist, since a failed open would also read as
    // locked. O_RDONLY lets the same probe open a folder, which the last block needs.
    auto lockedElsewhere = [](const std::string& name) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        // LOCK_NB makes the try return at once instead of waiting. If it does succeed, the close
        // after it gives the lock up again, so probing leaves nothing behind.
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    };
    {
        const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        // Shared is the weaker request, yet it cannot pass the exclusive lock held through the
        // other descriptor. Since that lock stays for the whole block, the wait must end at its
        // limit of 200 ms. Running out of time is reported by TimedOut and not by an exception.
        const ProfileFileLock waiter(file, ProfileFileLock::Shared, std::chrono::milliseconds(200));
        EXPECT_TRUE(waiter.TimedOut());
        ::close(other);
    }
    {
        // Holds the lock on the file that is about to be replaced. The saver thread first renames
        // the new file over the name and only then closes this descriptor, so the waiter gets its
        // lock when the file it was waiting on no longer has the name.
        const int old = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(old, LOCK_EX), 0);
        std::thread saver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            WriteAll(file + ".new", "<profile/>");
            ::rename((file + ".new").c_str(), file.c_str());
            ::close(old);
        });
        // Twenty seconds is only a ceiling for a slow machine. The lock comes free after about 100
        // ms, so a waiter that follows the name is done long before.
        const ProfileFileLock waiter(file, ProfileFileLock::Exclusive, std::chrono::seconds(20));
        saver.join();
        EXPECT_FALSE(waiter.TimedOut());
        // The probe opens by name and so tests the new file. A waiter that had settled for the
        // lock on the replaced file would leave this one free.
        EXPECT_TRUE(lockedElsewhere(file)) << "the new file is the one held";
        // Held by this thread: taking it again is no wait.
        const ProfileFileLock again(file, ProfileFileLock::Shared, std::chrono::milliseconds(0));
        // A second flock through another descriptor would collide with the first, even in one
        // thread. With a wait of 0 ms this can only succeed if the lock class recognises what its
        // own thread already holds.
        EXPECT_FALSE(again.TimedOut());
    }
    {
        // Third situation: there is no file to lock. The creator then holds the folder in its
        // place, makes the file while holding it, and lets go.
        std::remove(file.c_str());
        std::atomic<bool> first{false};
        std::thread creator([&] {
            const ProfileFileLock lock(file, ProfileFileLock::Exclusive);
            // Raised after the creator has its lock, so that the main thread becomes the second in
            // line and not the first.
            first = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            WriteAll(file, "<profile/>");
        });
        while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const ProfileFileLock second(file, ProfileFileLock::Exclusive, std::chrono::seconds(20));
        creator.join();
        EXPECT_FALSE(second.TimedOut());
        // Both probes are needed. The first shows that the second holder moved on to the file once
        // it existed; the next shows that it did not keep the folder, which would hold up others
        // working on other names there.
        EXPECT_TRUE(lockedElsewhere(file)) << "once made, the file is the one held";
        EXPECT_FALSE(lockedElsewhere(dir_.path()));
    }
}

TEST_F(ProfileDocument, SaveTargetsModeAndFailures) {
    const std::string file = Fixture("<server><language>German</language></server>");
    ::chmod(file.c_str(), 0664);
    auto p = Loadprofile(file);
    p->Get_Server()->Set_Default_language("French");
    // Points the profile's path to another place, so that the save with an empty name has two
    // candidates to choose from: the path set here and the file it was loaded from.
    p->Set_Path("/elsewhere/settings.xml");
    p->SaveProfile("");  // the file it was loaded from, whatever the path says
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Default_language(), "French");
    EXPECT_EQ(p->Get_Path(), "/elsewhere/settings.xml");
    EXPECT_EQ(ReadAll(file).find("elsewhere"), std::string::npos) << "the path is never stored";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file was set to 0664 above. 0664 & 0640 is 0640: write for the group (020) and read for
    // others (004) are gone, while the owner's rights and the group's read stay.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a group-writable profile loses the bits beyond 0640";

    // An export goes to the name given and leaves the loaded file alone.
    p->Get_Server()->Set_Default_language("Italian");
    // The language was changed twice since the load. French was saved to the loaded file and
    // Italian goes only to the export, so the two loads below can tell which save reached which
    // file.
    Save(p, "Settings.smssrv");
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Default_language(), "French");
    EXPECT_EQ(Loadprofile(dir_ / "Settings.smssrv")->Get_Server()->Get_Default_language(), "Italian");

    EXPECT_THROW(Newprofile()->SaveProfile(""), EXMLDocError) << "a new profile has no file of its own";
    // The two failures have different types: a profile without a file of its own is a document
    // error, while a folder that does not exist is an input/output error. Callers that catch only
    // one of them miss the other.
    EXPECT_THROW(p->SaveProfile(dir_ / "no-such-folder/settings.xml"), EInOutError);
}

TEST_F(ProfileDocument, DeclaredEightBitEncodingIsKept) {
    const std::string file = dir_ / "cp.xml";
    // In windows-1252 the byte \xE9 is one letter. Once loaded, the same letter is the two UTF-8
    // bytes \xC3\xA9, so the values in memory are UTF-8 whatever the file declares.
    WriteAll(file, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
                   "<profile><server><global_sender_id>Caf\xE9</global_sender_id></server></profile>");
    auto p = Loadprofile(file);
    auto server = p->Get_Server();
    EXPECT_EQ(server->Get_Global_Sender_Id(), "Caf\xC3\xA9");
    server->Set_Default_language("\xD0\x96 \xE2\x82\xAC");  // a Cyrillic letter has no place in the code page
    p->SaveProfile("");
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("Caf\xE9"), std::string::npos);
    // The UTF-8 pair \xD0\x96 is 0x10 * 64 + 0x16 = 1046. The code page has no byte for that
    // letter, so it is written as the reference &#1046;. The euro sign does have one, \x80, and
    // goes out as that single byte.
    EXPECT_NE(bytes.find("&#1046; \x80"), std::string::npos) << bytes;
    EXPECT_TRUE(XmllintAccepts(file));
    // The profile itself is a temporary here and its pointer is gone after this statement, so the
    // reads below also depend on the server element staying usable on its own.
    auto back = Loadprofile(file)->Get_Server();
    EXPECT_EQ(back->Get_Default_language(), "\xD0\x96 \xE2\x82\xAC");
    EXPECT_EQ(back->Get_Global_Sender_Id(), "Caf\xC3\xA9");
}

// A declared encoding is taken only as a clean name, and the file saves under the
// name it was loaded with, so what the program writes it reads again.
TEST_F(ProfileDocument, DeclaredEncodingOnlyAsACleanNameThatSavesAsLoaded) {
    // Takes blanks off both ends, as the program is expected to do with the declared name: "
    // windows-1252 " has to come back as "windows-1252". A text of blanks only ends up empty,
    // because npos + 1 is 0 and the second erase then starts at the beginning.
    const auto Trimmed = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    const std::string file = dir_ / "enc.xml";
    const std::string body = "<profile><server><global_sender_id>Caf\xE9</global_sender_id></server></profile>";
    // The byte \xE9 means the same letter in all of these, so one body and one expected value
    // serve every name. Beyond the outer blanks the spelling is kept: a file declared as latin1 is
    // saved as latin1 and not under some other name for that encoding.
    for (const char* name : {"windows-1252", "ISO-8859-1", "latin1", "CP1252", " windows-1252 "}) {
        SCOPED_TRACE(name);
        WriteAll(file, std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>\n" + body);
        auto p = Loadprofile(file);
        p->SaveProfile("");
        const std::string bytes = ReadAll(file);
        EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"" + Trimmed(name) + "\"?>", 0), 0u) << bytes;
        std::shared_ptr<IXMLProfileType> back;
        ASSERT_NO_THROW(back = Loadprofile(file));
        EXPECT_EQ(back->Get_Server()->Get_Global_Sender_Id(), "Caf\xC3\xA9");
    }
    // Each name is spoiled in its own way: a byte beyond ASCII, a markup character, an entity
    // reference, a control character and a blank in the middle. In "latin\x01" "1" the literal is
    // split because a hex escape takes every hex digit that follows, and the 1 would become part
    // of it.
    for (const std::string& name : {std::string("windows-1252\x81"), std::string("l<atin1"), std::string("wind&lt;ows-1252"),
                                   std::string("latin\x01" "1"), std::string("windows 1252")}) {
        SCOPED_TRACE(name);
        WriteAll(file, "<?xml version=\"1.0\" encoding=\"" + name + "\"?>\n" + body);
        try {
            Loadprofile(file);
            ADD_FAILURE() << "loaded";
        } catch (const EXMLDocError& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported encoding"), std::string::npos) << e.what();
            // The message has to name the file as well, so that a user with several profiles can
            // tell which one was refused.
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

TEST_F(ProfileDocument, ValuesThatXmlCannotCarryStillGiveAReadableFile) {
    auto p = Newprofile();
    // XML 1.0 has no way to carry the control characters 1 and 31, not even as references, so each
    // comes back as a blank. The markup characters can be escaped and return unchanged. The
    // literal is split before b and c because both are hex digits and would otherwise join the
    // escape before them.
    p->Get_Server()->Set_Global_Sender_Id("a\x01" "b\x1F" "c & <d>");
    const std::string file = Save(p);
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Global_Sender_Id(), "a b c & <d>");
}

TEST_F(ProfileDocument, CarriageReturnsInValuesAreWrittenAsReferences) {
    auto p = Newprofile();
    p->Get_Server()->Set_Global_Sender_Id("one\r\ntwo\rthree\n");
    const std::string file = Save(p);
    const std::string bytes = ReadAll(file);
    // An XML reader turns a literal CR or CRLF into a single LF, so a raw carriage return would be
    // lost on the next load. No such byte may be in the file.
    EXPECT_EQ(bytes.find('\r'), std::string::npos) << bytes;
    // Only the carriage returns become references; the line feed after the first one stays a real
    // line break.
    EXPECT_NE(bytes.find("one&#13;\ntwo&#13;three"), std::string::npos) << bytes;
    EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Global_Sender_Id(), "one\r\ntwo\rthree\n");
    // Any other reader sees the same text.
    EXPECT_EQ(SavedFile(file).Text("/profile/server/global_sender_id"), "one\r\ntwo\rthree\n");
}

// A legacy file in an 8-bit code page with bytes that do not decode (U+FFFD once
// loaded) in names and a CDATA section still saves into a file that loads.
TEST_F(ProfileDocument, UndecodableBytesOutsideValuesStillSaveALoadableFile) {
    const std::string file = dir_ / "legacy.xml";
    // The bytes \x81 and \x8D stand for no character in windows-1252. They are placed in an
    // attribute name, an attribute value, element text, a CDATA section and an element name,
    // because each place allows a different way out.
    WriteAll(file, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
                   "<profile><server x\x81y=\"v\x81\"><global_sender_id>A\x81</global_sender_id>"
                   "<language><![CDATA[B\x81<]]></language></server>"
                   "<odd\x8Dname>kept</odd\x8Dname></profile>");
    auto p = Loadprofile(file);
    EXPECT_EQ(p->Get_Server()->Get_Global_Sender_Id(), "A\xEF\xBF\xBD");
    p->SaveProfile("");
    const std::string bytes = ReadAll(file);
    EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", 0), 0u) << bytes;
    // A name cannot hold a reference, so the undecodable byte becomes an underscore there. In a
    // value it becomes the reference &#65533;, which is U+FFFD, so the fact that something was
    // unreadable is kept.
    EXPECT_NE(bytes.find("<server x_y=\"v&#65533;\">"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("<odd_name>kept</odd_name>"), std::string::npos) << bytes;
    // References are not recognised inside CDATA, so the section is given up and written as
    // ordinary text. That in turn means its < has to be escaped, while the text a reader gets
    // stays the same.
    EXPECT_NE(bytes.find("<language>B&#65533;&lt;</language>"), std::string::npos) << bytes;
    EXPECT_TRUE(XmllintAccepts(file)) << bytes;
    auto back = Loadprofile(file)->Get_Server();
    EXPECT_EQ(back->Get_Global_Sender_Id(), "A\xEF\xBF\xBD");
    EXPECT_EQ(back->Get_Default_language(), "B\xEF\xBF\xBD<");
}

TEST_F(ProfileDocument, OnlyARealDeclarationNamesTheEncoding) {
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"a style sheet instruction", "<?xml-stylesheet href=\"s.xsl\" encoding=\"windows-1251\"?>\n"},
        {"the word inside another value", "<?xml version=\"1.0\" standalone=\"encoding='koi8-r'\"?>\n"},
        {"a declaration later in the file", "<!-- x --><?xml version=\"1.0\" encoding=\"koi8-r\"?>"},
        {"no declaration", ""},
    };
    // Read as koi8-r or windows-1251, these four bytes would be four other characters and not two
    // Cyrillic letters. Getting the same string back therefore shows that the encoding named in
    // the wrong place was not used.
    const std::string cyrillic = "\xD0\x96\xD0\xB8";  // UTF-8; other bytes in the named code pages
    for (const Case& c : cases) {
        const std::string file = dir_ / "decl.xml";
        WriteAll(file, c.head + "<profile><server><global_sender_id>" + cyrillic +
                           "</global_sender_id></server></profile>");
        try {
            auto p = Loadprofile(file);
            EXPECT_EQ(p->Get_Server()->Get_Global_Sender_Id(), cyrillic) << c.name;
            p->SaveProfile("");
            EXPECT_EQ(Loadprofile(file)->Get_Server()->Get_Global_Sender_Id(), cyrillic) << c.name;
        } catch (const EXMLDocError& e) {
            // A declaration that is not at the start is an error of the document.
            EXPECT_STREQ(c.name, "a declaration later in the file") << e.what();
        }
    }
}

// Save then load gives the same content, whatever the values and the encoding of
// the file: random values of every kind of character over the text keys.
TEST_F(ProfileDocument, SaveThenLoadKeepsRandomProfiles) {
    // A text key with the means to write and read it. The lambdas in the table capture nothing, so
    // they convert to plain function pointers.
    struct Key {
        const char* name;
        void (*set)(IXMLProfileType&, const std::string&);
        std::string (*get)(IXMLProfileType&);
    };
    const Key keys[] = {
        {"global_sender_id", [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_Global_Sender_Id(v); },
         [](IXMLProfileType& p) { return p.Get_Server()->Get_Global_Sender_Id(); }},
        {"default_language", [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_Default_language(v); },
         [](IXMLProfileType& p) { return p.Get_Server()->Get_Default_language(); }},
        {"proxy_address", [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_Proxy_Address(v); },
         [](IXMLProfileType& p) { return p.Get_Server()->Get_Proxy_Address(); }},
        {"sms_folder", [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_SmsFolder(v); },
         [](IXMLProfileType& p) { return p.Get_Server()->Get_SmsFolder(); }},
        {"notify_phone", [](IXMLProfileType& p, const std::string& v) { p.Get_Server()->Set_NotifySMSPhone(v); },
         [](IXMLProfileType& p) { return p.Get_Server()->Get_NotifySMSPhone(); }},
        {"gw_domain", [](IXMLProfileType& p, const std::string& v) { p.Get_GW_connection()->Set_Domain(v); },
         [](IXMLProfileType& p) { return p.Get_GW_connection()->Get_Domain(); }},
        {"imap_login", [](IXMLProfileType& p, const std::string& v) { p.Get_IMAP_connection()->Set_IMAPLogin(v); },
         [](IXMLProfileType& p) { return p.Get_IMAP_connection()->Get_IMAPLogin(); }},
        {"ews_url", [](IXMLProfileType& p, const std::string& v) { p.Get_ExchangeEWS_connection()->Set_Url(v); },
         [](IXMLProfileType& p) { return p.Get_ExchangeEWS_connection()->Get_Url(); }},
        {"report_users", [](IXMLProfileType& p, const std::string& v) { p.Get_Reports()->SetUsersForReport(v); },
         [](IXMLProfileType& p) { return p.Get_Reports()->GetUsersForReport(); }},
    };
    // Pieces of text: plain letters, blanks and line breaks, markup, letters inside
    // and outside the code pages, the replacement character, beyond the BMP.
    const std::vector<std::string> pieces = {
        "a", "Z", "7", " ", "  ", "\t", "\n", "\r", "\r\n", "&", "<", ">", "\"", "'", "]]>", "&#13;",
        "\xC3\xA9", "\xE2\x82\xAC", "\xD0\x96", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE4\xB8\xAD"};
    // The files the profiles start from: new (UTF-8), and declared in code pages or UTF-16.
    auto startFile = [&](int kind) -> std::shared_ptr<IXMLProfileType> {
        // Kind 0 starts without a file; the other three are loaded from one, so the encoding they
        // declare is carried into the later save.
        if (kind == 0) return Newprofile();
        const std::string file = dir_ / "start.xml";
        const std::string body = "<profile><server><scanner_time>5</scanner_time></server></profile>\n";
        if (kind == 1) WriteAll(file, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" + body);
        if (kind == 2) WriteAll(file, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" + body);
        if (kind == 3) {
            std::string utf16;
            EXPECT_TRUE(codepage::FromUtf8("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body, "UTF-16LE",
                                           utf16, [](char32_t) { return std::string("?"); }));
            WriteAll(file, "\xFF\xFE" + utf16);
        }
        return Loadprofile(file);
    };
    // A fixed seed makes a failing round repeat. The values are taken with % from the generator
    // itself, whose sequence the C++ standard fixes, whereas the results of the standard
    // distributions may differ between libraries.
    std::mt19937 random(20260314);
    for (int round = 0; round < 160; ++round) {
        // The 160 rounds go through the four kinds in turn, 40 for each. For example, round 6
        // starts from kind 2, the windows-1251 file.
        const int kind = round % 4;
        SCOPED_TRACE("round " + std::to_string(round) + ", start file kind " + std::to_string(kind));
        auto p = startFile(kind);
        for (const Key& k : keys) {
            // Leaves out about a third of the keys, so that profiles with missing elements are
            // tried too.
            if (random() % 3 == 0) continue;
            std::string v;
            // Joins 0 to 9 pieces; the count is drawn once, before the loop. With 0 the key is set
            // to the empty text, which is not the same as leaving it out above.
            for (unsigned n = random() % 10; n > 0; --n) v += pieces[random() % pieces.size()];
            k.set(*p, v);
        }
        // Other readers check a few of the files (each check starts a program).
        const std::string file = round < 8 ? Save(p, "round.xml") : dir_ / "round.xml";
        if (round >= 8) p->SaveProfile(file);
        auto back = Loadprofile(file);
        // Saving what was loaded gives the same bytes again (before any getter adds
        // its default), and every value reads the same.
        back->SaveProfile(dir_ / "again.xml");
        EXPECT_EQ(ReadAll(dir_ / "again.xml"), ReadAll(file));
        // The measure is what the first profile itself returns, not the random text that was put
        // in. The test is thus about saving and loading; a change made already when the value was
        // set does not count as a failure here.
        for (const Key& k : keys) EXPECT_EQ(k.get(*back), k.get(*p)) << k.name;
        // Stops at the first bad round, so the log shows one set of values and not the same
        // trouble many times over.
        if (HasFailure()) break;
    }
}

// Stray text beside the elements of a group, and an element a getter adds to it:
// saving the loaded file again gives the bytes of the first save. A text of blanks
// and line feeds only beside other nodes would be gone after the reload (and with
// it the mixed layout), so the first save leaves it out; a later declaration loses
// every code page it names, not only the first.
TEST_F(ProfileDocument, SavingTheSavedFileAgainGivesTheSameBytes) {
    // The texts cover a group with blanks only, stray text with and without elements beside it,
    // blanks around the group itself, a value of blanks, and a carriage return given as a
    // reference.
    const char* cases[] = {
        "<profile><server> </server></profile>",
        "<profile><server>\n</server></profile>",
        "<profile><server> \t\n <sms_folder>X</sms_folder>\n</server></profile>",
        "<profile><server>stray</server></profile>",
        "<profile><server>a <log_level>1</log_level> b</server></profile>",
        "<profile> <server/> </profile>",
        "<profile><server><language> </language></server><reports>\n</reports></profile>",
        "<profile><server>&#13;</server></profile>",
        // A declaration after the root that names two code pages.
        "<profile><server/></profile><?xml version=\"1.0\" encoding=\"x-one\" encoding=\"x-two\"?>",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        WriteAll(dir_ / "in.xml", c);
        auto p = Loadprofile(dir_ / "in.xml");
        const std::string language = p->Get_Server()->Get_Default_language();  // adds <language> when missing
        // Called for what it may do to the document, so its result is not used. Like the language
        // read before it, it comes ahead of the first save, so that anything it adds is part of
        // the first file.
        p->Get_Reports()->GetUsersForReport();
        p->SaveProfile(dir_ / "first.xml");
        auto back = Loadprofile(dir_ / "first.xml");
        // Saved before any getter runs on the reloaded profile. A getter could add an element, and
        // the second file would then differ for a reason that has nothing to do with saving.
        back->SaveProfile(dir_ / "second.xml");
        EXPECT_EQ(ReadAll(dir_ / "second.xml"), ReadAll(dir_ / "first.xml"));
        EXPECT_EQ(back->Get_Server()->Get_Default_language(), language);
    }
}

TEST_F(ProfileDocument, PassPhraseComesFromTheInstallationOrTheCaller) {
    // installation.ini names the phrase; Apply makes the process use it.
    Installation inst(dir_.path());
    // The phrase holds a letter outside ASCII on purpose: it is UTF-8 in the settings and in
    // memory, and the comparison with Sealed below holds only if it is converted to the ANSI code
    // page before use.
    inst.Set("Security", "PassPhrase", "Geheim\xC3\xA4 42");
    inst.Apply();
    EXPECT_EQ(InstallationPassPhrase(), "Geheim\xC3\xA4 42");

    auto p = Newprofile();
    p->Get_IMAP_connection()->Set_IMAPPassword("mailbox secret");
    const std::string file = Save(p);
    EXPECT_EQ(SavedFile(file).Text("/profile/IMAP_connection/imappassword"),
              Sealed("mailbox secret", "Geheim\xC3\xA4 42"));
    EXPECT_EQ(Loadprofile(file)->Get_IMAP_connection()->Get_IMAPPassword(), "mailbox secret");

    // An explicit phrase wins over the process-wide one.
    EXPECT_NE(Loadprofile(file, std::string(TUtils::cCryptoKey))->Get_IMAP_connection()->Get_IMAPPassword(),
              "mailbox secret");
    auto q = Newprofile(std::string("caller phrase"));
    q->Get_Server()->Set_Service_password("pw");
    const std::string other = Save(q, "other.xml");
    EXPECT_EQ(SavedFile(other).Text("/profile/server/service_password"), Sealed("pw", "caller phrase"));
    EXPECT_EQ(Loadprofile(other, std::string("caller phrase"))->Get_Server()->Get_Service_password(), "pw");

    // From here on the file's phrase and the process's phrase differ again. The same file that
    // read well above no longer gives the password, so the earlier success did depend on the
    // installation's phrase.
    SetInstallationPassPhrase(TUtils::cCryptoKey);
    EXPECT_NE(Loadprofile(file)->Get_IMAP_connection()->Get_IMAPPassword(), "mailbox secret");
}

TEST_F(ProfileDocument, ValuesSealedByAnotherInstallationAreRead) {
    // Computed without our code: the stored form of an exported profile.
    const std::string phrase = codepage::ToAnsi(TUtils::cCryptoKey);
    // The umlauts and the euro sign are two and three bytes long in UTF-8 but one byte each in the
    // ANSI form that is encrypted. Reading them back right needs the conversion in both
    // directions.
    const std::string password = "P\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC";  // Windows-1252 has all of it
    // Plain ASCII, which is the same in UTF-8 and in the code page, so it is handed to the oracle
    // below without a conversion.
    const std::string token = "1//0gLongRefreshToken-_x";
    const std::string file =
        Fixture("<IMAP_connection><imappassword encrypted=\"1\">" +
                OpensslStoredValue(dir_.path(), codepage::ToAnsi(password), phrase) +
                "</imappassword></IMAP_connection><GMail_connection><refresh_token encrypted=\"1\">" +
                OpensslStoredValue(dir_.path(), token, phrase) + "</refresh_token></GMail_connection>");
    auto p = Loadprofile(file);
    EXPECT_EQ(p->Get_IMAP_connection()->Get_IMAPPassword(), password);
    EXPECT_EQ(p->Get_GMail_connection()->GetRefreshToken(), token);
}

// ---------------------------------------------------------------------------
// The server element

TEST_F(ProfileServer, ScannerTimeBelowOneBecomesFifteenInTheDocument) {
    struct Case {
        std::string element;
        int32_t value;
        const char* stored;
    };
    // A number below 1, an empty or missing element, and an element with only a child element all
    // end at 15, and the getter writes that back. A usable number is left as it was typed: " 45 "
    // reads as 45 and keeps its blanks in the file.
    const Case cases[] = {
        {"<scanner_time>0</scanner_time>", 15, "15"},
        {"<scanner_time>-3</scanner_time>", 15, "15"},
        {"<scanner_time/>", 15, "15"},
        {"", 15, "15"},
        {"<scanner_time><x>7</x></scanner_time>", 15, "15"},
        {"<scanner_time>30</scanner_time>", 30, "30"},
        {"<scanner_time> 45 </scanner_time>", 45, " 45 "},
    };
    for (const auto& c : cases) {
        auto p = Loadprofile(Fixture("<server>" + c.element + "</server>"));
        // Has to come before the save, because it is this read that corrects the document. Saved
        // without it, the element would not have been through the getter.
        EXPECT_EQ(p->Get_Server()->Get_Scanner_Time(), c.value) << c.element;
        EXPECT_EQ(SavedFile(Save(p)).Text("/profile/server/scanner_time"), c.stored) << c.element;
    }
    auto p = Loadprofile(Fixture("<server><scanner_time>abc</scanner_time></server>"));
    EXPECT_THROW(p->Get_Server()->Get_Scanner_Time(), EConvertError);
    // Text that is no number is an error and not a reason for the default. The failed read must
    // not touch the element, so that what the user typed is still there to be corrected.
    EXPECT_EQ(SavedFile(Save(p)).Text("/profile/server/scanner_time"), "abc") << "unchanged after the error";
}

TEST_F(ProfileServer, UnmarkedServiceLoginIsEncryptedAndMarked) {
    auto p = Loadprofile(Fixture("<server><service_login>abc</service_login></server>"));
    auto server = p->Get_Server();
    // The value carries no mark, so it is taken as plain text and returned as it is. The same read
    // seals it in the document, and the save below finds it sealed and marked.
    EXPECT_EQ(server->Get_Service_login(), "abc");
    SavedFile saved(Save(p));
    EXPECT_TRUE(saved.Marked("/profile/server/service_login"));
    EXPECT_EQ(saved.Text("/profile/server/service_login"), Sealed("abc"));
    // The second read takes the other way: the element is now marked and has to be decrypted.
    // Without the mark, the sealed text itself would be returned as the login.
    EXPECT_EQ(server->Get_Service_login(), "abc") << "read again";
    EXPECT_EQ(Loadprofile(dir_ / "saved.xml")->Get_Server()->Get_Service_login(), "abc");

    // A marked value is taken as encrypted, whatever the attribute's value.
    auto q = Loadprofile(Fixture("<server><service_password encrypted=\"0\">" + Sealed("pw") +
                                 "</service_password></server>"));
    EXPECT_EQ(q->Get_Server()->Get_Service_password(), "pw");
}

TEST_F(ProfileServer, MissingServerElementReadsDefaultsAndKeepsThem) {
    auto p = Loadprofile(Fixture(""));
    auto s = p->Get_Server();
    // Every getter is called on a document without a server element. The values are checked here;
    // the elements these calls leave behind are checked on the saved file below.
    EXPECT_EQ(s->Get_Scanner_Time(), 15);
    EXPECT_EQ(s->Get_ProcessNonSmsMails(), 1);
    EXPECT_EQ(s->Get_Proxy_Address(), "");
    EXPECT_EQ(s->Get_Proxy_Login(), "");
    EXPECT_EQ(s->Get_Proxy_Password(), "");
    EXPECT_EQ(s->Get_Proxy_Port(), 80);
    EXPECT_EQ(s->Get_Use_Proxy(), 0);
    EXPECT_EQ(s->Get_Service_login(), "");
    EXPECT_EQ(s->Get_Service_password(), "");
    EXPECT_EQ(s->Get_Start_with_Windows(), 0);
    EXPECT_EQ(s->Get_Mail_Connection_Type(), 2);
    EXPECT_EQ(s->Get_NotifyEmailAddress(), "");
    EXPECT_EQ(s->Get_NotifySMSPhone(), "");
    EXPECT_EQ(s->Get_DefaultIncomingAddress(), "");
    EXPECT_EQ(s->Get_Default_language(), "English");
    EXPECT_EQ(s->Get_Sms_GateWay(), "");
    EXPECT_EQ(s->Get_Global_Sender_Id(), "");
    EXPECT_EQ(s->GetLogLevel(), 2);
    EXPECT_EQ(s->GetShortNameStartTag(), "");
    EXPECT_EQ(s->GetShortNameEndTag(), "");
    EXPECT_EQ(s->GetSmsStatusExpirationPeriod(), 0);
    EXPECT_EQ(s->Get_All_GateWays(), kDefaultAllGateways);
    EXPECT_EQ(s->Get_IsNeedDeleteSMS(), 0);
    EXPECT_FALSE(s->Get_IsNotifyByEmail());
    EXPECT_FALSE(s->Get_IsNotifyBySMS());
    EXPECT_EQ(s->Get_SmsFolder(), "SMS");

    SavedFile saved(Save(p));
    const std::pair<const char*, std::string> written[] = {
        {"scanner_time", "15"},     {"process_non-sms_mails", "1"}, {"proxy_port", "80"},
        {"use_proxy", "0"},         {"start_with_windows", "0"},    {"mail_connection_type", "2"},
        {"language", "English"},    {"log_level", "2"},             {"sms_status_expiration_period", "0"},
        {"all_gateways", kDefaultAllGateways}, {"delete_sms", "0"}, {"notify_by_email", "false"},
        {"notify_by_sms", "false"}, {"sms_folder", "SMS"},
    };
    for (const auto& [name, value] : written)
        EXPECT_EQ(saved.Text(std::string("/profile/server/") + name), value) << name;
    EXPECT_TRUE(saved.Marked("/profile/server/service_login"));
    // This key is stored encrypted but never marked, so even after the getter has made the element
    // there must be no attribute.
    EXPECT_FALSE(saved.Node("/profile/server/notify_email_address").attribute("encrypted"));

    // Keys without a default raise when missing or empty, and when not a number.
    for (const std::string body : {"", "<sms_live_time_in_server/>", "<sms_live_time_in_server>12h</sms_live_time_in_server>"}) {
        auto q = Loadprofile(Fixture("<server>" + body + "</server>"));
        EXPECT_THROW(q->Get_Server()->Get_Sms_live_time_in_server(), EConvertError) << body;
    }
    auto gw = Loadprofile(Fixture(""))->Get_GW_connection();
    EXPECT_THROW(gw->Get_Port(), EConvertError);
}

TEST_F(ProfileServer, ShortNameTagsAreStoredCrosswise) {
    auto p = Newprofile();
    auto s = p->Get_Server();
    s->SetShortNameStartTag("[");
    s->SetShortNameEndTag("]");
    SavedFile saved(Save(p));
    // The setter for the start tag writes the element called end tag, and the other way round. The
    // getters are crossed in the same manner, so callers see nothing of it. Changing only one
    // side, or only the element names, would swap the tags of existing profiles.
    EXPECT_EQ(saved.Text("/profile/server/short_name_end_tag"), "[");
    EXPECT_EQ(saved.Text("/profile/server/short_name_start_tag"), "]");

    // As the console lays them out: read the same way.
    auto q = Loadprofile(Fixture("<server><short_name_start_tag>&gt;&gt;</short_name_start_tag>"
                                 "<short_name_end_tag>&lt;&lt;</short_name_end_tag></server>"));
    EXPECT_EQ(q->Get_Server()->GetShortNameStartTag(), "<<");
    EXPECT_EQ(q->Get_Server()->GetShortNameEndTag(), ">>");
}

TEST_F(ProfileServer, ProxyPortAndProxyPassword) {
    auto p = Newprofile();
    auto s = p->Get_Server();
    // The lowest port that is kept is 1; 0 and -5 are both stored as 80. This happens in the
    // setter, so the next read gives the corrected number.
    for (const auto& [given, stored] : {std::pair{0, 80}, {-5, 80}, {1, 1}, {8080, 8080}}) {
        s->Set_Proxy_Port(given);
        EXPECT_EQ(s->Get_Proxy_Port(), stored) << given;
    }
    s->Set_Proxy_Password("pr\xC3\xB6xy");
    SavedFile saved(Save(p));
    EXPECT_EQ(saved.Text("/profile/server/proxy_password"), Sealed("pr\xC3\xB6xy"));
    EXPECT_FALSE(saved.Node("/profile/server/proxy_password").attribute("encrypted")) << "sealed, unmarked";
    EXPECT_EQ(s->Get_Proxy_Password(), "pr\xC3\xB6xy");

    // What cannot be decrypted reads as the empty text, and nothing is written.
    struct Case {
        std::string element;
        std::string stored;
    };
    const Case cases[] = {
        {"<proxy_password>typed by hand</proxy_password>", "typed by hand"},
        {"<proxy_password>" + Sealed("x") + "=</proxy_password>", Sealed("x") + "="},
        {"<proxy_password><a/></proxy_password>", ""},
        {"<proxy_password/>", ""},
    };
    for (const auto& c : cases) {
        auto q = Loadprofile(Fixture("<server>" + c.element + "</server>"));
        EXPECT_EQ(q->Get_Server()->Get_Proxy_Password(), "") << c.element;
        // The stored text is compared after the failed read. A value that cannot be decrypted,
        // perhaps only because the phrase is a different one, stays in the file as it was.
        EXPECT_EQ(SavedFile(Save(q)).Text("/profile/server/proxy_password"), c.stored) << c.element;
    }
}

TEST_F(ProfileServer, SetDefaultForSettingsKeepsAccounts) {
    // Each setting that is reset starts with a value unlike its default, for example 600 against
    // 15 and 993 against 143, so one that was left out of the reset would show.
    auto p = Loadprofile(Fixture(
        "<server><scanner_time>600</scanner_time><proxy_port>3128</proxy_port><use_proxy>1</use_proxy>"
        "<sms_gateway>https://gw.example/x</sms_gateway><sms_folder>Done</sms_folder>"
        "<delete_sms>1</delete_sms><sms_live_time_in_server>36</sms_live_time_in_server>"
        "<start_with_windows>1</start_with_windows><mail_connection_type>3</mail_connection_type>"
        "<service_login encrypted=\"1\">" + Sealed("me@example.com") + "</service_login>"
        "<proxy_address>proxy.local</proxy_address><log_level>1</log_level></server>"
        "<IMAP_connection><imapport>993</imapport><smtpport>465</smtpport>"
        "<imappassword encrypted=\"1\">" + Sealed("keep") + "</imappassword></IMAP_connection>"
        "<GW_connection><port>1</port></GW_connection>"));
    // The narrower of the two resets: it returns the settings to their defaults and leaves
    // accounts alone. SetDefault at the end of the test also empties the service login.
    p->SetDefaultForSettings();
    auto s = p->Get_Server();
    EXPECT_EQ(s->Get_Scanner_Time(), 15);
    EXPECT_EQ(s->Get_Proxy_Port(), 80);
    EXPECT_EQ(s->Get_Use_Proxy(), 0);
    EXPECT_EQ(s->Get_Sms_GateWay(), "");
    EXPECT_EQ(s->Get_SmsFolder(), "SMS");
    EXPECT_EQ(s->Get_IsNeedDeleteSMS(), 0);
    EXPECT_EQ(s->Get_Sms_live_time_in_server(), 12);
    EXPECT_EQ(s->Get_Start_with_Windows(), 0);
    EXPECT_EQ(s->Get_Mail_Connection_Type(), 2) << "no GroupWise client here";
    EXPECT_EQ(p->Get_IMAP_connection()->Get_IMAPPort(), 143);
    EXPECT_EQ(p->Get_IMAP_connection()->Get_SMTPPort(), 25);
    EXPECT_EQ(p->Get_GW_connection()->Get_Port(), 1677);
    // Accounts and what the reset does not name stay.
    EXPECT_EQ(s->Get_Service_login(), "me@example.com");
    EXPECT_EQ(p->Get_IMAP_connection()->Get_IMAPPassword(), "keep");
    EXPECT_EQ(s->Get_Proxy_Address(), "proxy.local");
    EXPECT_EQ(s->GetLogLevel(), 1);

    p->SetDefault();
    // The element was fetched before this second reset and still shows the new state, so it is a
    // view of the document and not a copy of it.
    EXPECT_EQ(s->Get_Service_login(), "");
    EXPECT_EQ(p->Get_IMAP_connection()->Get_IMAPPassword(), "keep") << "SetDefault leaves the IMAP account";
}

// ---------------------------------------------------------------------------
// Mail-connection and reports elements: every key lands in its own element

namespace {

// One row of the key table: where a key lives in the file, how it is stored there, and how it is
// set and read. The getter's result is turned into text, so that all keys can be compared in one
// loop.
struct KeyCase {
    const char* path;  // element of the saved file
    // Plain is stored as it is. Marked is stored encrypted with encrypted="1". Unmarked is stored
    // encrypted but without the attribute, so nothing in the file tells that it is.
    enum Kind { Plain, Marked, Unmarked } kind;
    std::function<void(IXMLProfileType&)> set;
    std::function<std::string(IXMLProfileType&)> get;
    std::string expected;  // what get returns, and the plain text in the file
};

// These two give the text form used in the file, with booleans as words and numbers in decimal.
// That is why a single expected text can be compared with both the getter's result and the
// element's content.
std::string B(bool v) { return v ? "true" : "false"; }
std::string I(int64_t v) { return std::to_string(v); }

// The table behind the tests that go over all keys; a new key is covered by adding a row. Key
// names that occur in several groups, such as login, password and log_level, have a different
// value in each, so a mix-up shows. The text of a Marked row is also pasted into XML as it stands
// by the test for hand edits, so it must not contain markup characters.
std::vector<KeyCase> AllKeys() {
    using P = IXMLProfileType;
    return {
        {"/profile/GW_connection/login", KeyCase::Marked, [](P& p) { p.Get_GW_connection()->Set_Login("gw-user"); },
         [](P& p) { return p.Get_GW_connection()->Get_Login(); }, "gw-user"},
        {"/profile/GW_connection/password", KeyCase::Marked, [](P& p) { p.Get_GW_connection()->Set_Password("gw-pw"); },
         [](P& p) { return p.Get_GW_connection()->Get_Password(); }, "gw-pw"},
        {"/profile/GW_connection/port", KeyCase::Plain, [](P& p) { p.Get_GW_connection()->Set_Port(1678); },
         [](P& p) { return I(p.Get_GW_connection()->Get_Port()); }, "1678"},
        {"/profile/GW_connection/domain", KeyCase::Plain, [](P& p) { p.Get_GW_connection()->Set_Domain("gw.local"); },
         [](P& p) { return p.Get_GW_connection()->Get_Domain(); }, "gw.local"},
        {"/profile/GMail_connection/login", KeyCase::Marked, [](P& p) { p.Get_GMail_connection()->Set_Login("g@gmail.com"); },
         [](P& p) { return p.Get_GMail_connection()->Get_Login(); }, "g@gmail.com"},
        {"/profile/GMail_connection/password", KeyCase::Marked, [](P& p) { p.Get_GMail_connection()->Set_Password("g-pw"); },
         [](P& p) { return p.Get_GMail_connection()->Get_Password(); }, "g-pw"},
        {"/profile/GMail_connection/refresh_token", KeyCase::Marked,
         [](P& p) { p.Get_GMail_connection()->SetRefreshToken("1//tok"); },
         [](P& p) { return p.Get_GMail_connection()->GetRefreshToken(); }, "1//tok"},
        {"/profile/IMAP_connection/imaplogin", KeyCase::Marked, [](P& p) { p.Get_IMAP_connection()->Set_IMAPLogin("il"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_IMAPLogin(); }, "il"},
        {"/profile/IMAP_connection/imappassword", KeyCase::Marked, [](P& p) { p.Get_IMAP_connection()->Set_IMAPPassword("ip"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_IMAPPassword(); }, "ip"},
        {"/profile/IMAP_connection/imapport", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_IMAPPort(993); },
         [](P& p) { return I(p.Get_IMAP_connection()->Get_IMAPPort()); }, "993"},
        {"/profile/IMAP_connection/imapdomain", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_IMAPDomain("imap.local"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_IMAPDomain(); }, "imap.local"},
        {"/profile/IMAP_connection/imapusessl", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_IMAPUseSSL(true); },
         [](P& p) { return B(p.Get_IMAP_connection()->Get_IMAPUseSSL()); }, "true"},
        {"/profile/IMAP_connection/smtplogin", KeyCase::Marked, [](P& p) { p.Get_IMAP_connection()->Set_SMTPLogin("sl"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_SMTPLogin(); }, "sl"},
        {"/profile/IMAP_connection/smtppassword", KeyCase::Marked, [](P& p) { p.Get_IMAP_connection()->Set_SMTPPassword("sp"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_SMTPPassword(); }, "sp"},
        {"/profile/IMAP_connection/smtpport", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_SMTPPort(465); },
         [](P& p) { return I(p.Get_IMAP_connection()->Get_SMTPPort()); }, "465"},
        {"/profile/IMAP_connection/smtpdomain", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_SMTPDomain("smtp.local"); },
         [](P& p) { return p.Get_IMAP_connection()->Get_SMTPDomain(); }, "smtp.local"},
        {"/profile/IMAP_connection/smtpusessl", KeyCase::Plain, [](P& p) { p.Get_IMAP_connection()->Set_SMTPUseSSL(true); },
         [](P& p) { return B(p.Get_IMAP_connection()->Get_SMTPUseSSL()); }, "true"},
        {"/profile/ExchangeEWS_connection/login", KeyCase::Marked,
         [](P& p) { p.Get_ExchangeEWS_connection()->Set_Login("user@corp"); },
         [](P& p) { return p.Get_ExchangeEWS_connection()->Get_Login(); }, "user@corp"},
        {"/profile/ExchangeEWS_connection/password", KeyCase::Marked,
         [](P& p) { p.Get_ExchangeEWS_connection()->Set_Password("ews-pw"); },
         [](P& p) { return p.Get_ExchangeEWS_connection()->Get_Password(); }, "ews-pw"},
        {"/profile/ExchangeEWS_connection/Url", KeyCase::Plain,
         [](P& p) { p.Get_ExchangeEWS_connection()->Set_Url("https://mail.corp/EWS/Exchange.asmx"); },
         [](P& p) { return p.Get_ExchangeEWS_connection()->Get_Url(); }, "https://mail.corp/EWS/Exchange.asmx"},
        {"/profile/Exchange_connection/exchange_profile_name", KeyCase::Plain,
         [](P& p) { p.Get_Exchange_connection()->Set_ProfileName("Outlook"); },
         [](P& p) { return p.Get_Exchange_connection()->Get_ProfileName(); }, "Outlook"},
        {"/profile/Exchange_connection/password", KeyCase::Marked,
         [](P& p) { p.Get_Exchange_connection()->Set_Password("ex-pw"); },
         [](P& p) { return p.Get_Exchange_connection()->Get_Password(); }, "ex-pw"},
        {"/profile/server/sms_live_time_in_server", KeyCase::Plain,
         [](P& p) { p.Get_Server()->Set_Sms_live_time_in_server(24); },
         [](P& p) { return I(p.Get_Server()->Get_Sms_live_time_in_server()); }, "24"},
        {"/profile/server/process_non-sms_mails", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_ProcessNonSmsMails(0); },
         [](P& p) { return I(p.Get_Server()->Get_ProcessNonSmsMails()); }, "0"},
        {"/profile/server/proxy_address", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Proxy_Address("10.0.0.1"); },
         [](P& p) { return p.Get_Server()->Get_Proxy_Address(); }, "10.0.0.1"},
        {"/profile/server/proxy_login", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Proxy_Login("pl"); },
         [](P& p) { return p.Get_Server()->Get_Proxy_Login(); }, "pl"},
        {"/profile/server/proxy_password", KeyCase::Unmarked, [](P& p) { p.Get_Server()->Set_Proxy_Password("pp"); },
         [](P& p) { return p.Get_Server()->Get_Proxy_Password(); }, "pp"},
        {"/profile/server/use_proxy", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Use_Proxy(1); },
         [](P& p) { return I(p.Get_Server()->Get_Use_Proxy()); }, "1"},
        {"/profile/server/service_login", KeyCase::Marked, [](P& p) { p.Get_Server()->Set_Service_login("sv"); },
         [](P& p) { return p.Get_Server()->Get_Service_login(); }, "sv"},
        {"/profile/server/service_password", KeyCase::Marked, [](P& p) { p.Get_Server()->Set_Service_password("svp"); },
         [](P& p) { return p.Get_Server()->Get_Service_password(); }, "svp"},
        {"/profile/server/start_with_windows", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Start_with_Windows(1); },
         [](P& p) { return I(p.Get_Server()->Get_Start_with_Windows()); }, "1"},
        {"/profile/server/mail_connection_type", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Mail_Connection_Type(4); },
         [](P& p) { return I(p.Get_Server()->Get_Mail_Connection_Type()); }, "4"},
        {"/profile/server/notify_email_address", KeyCase::Unmarked,
         [](P& p) { p.Get_Server()->Set_NotifyEmailAddress("admin@corp"); },
         [](P& p) { return p.Get_Server()->Get_NotifyEmailAddress(); }, "admin@corp"},
        {"/profile/server/notify_sms_phone", KeyCase::Unmarked, [](P& p) { p.Get_Server()->Set_NotifySMSPhone("+4179"); },
         [](P& p) { return p.Get_Server()->Get_NotifySMSPhone(); }, "+4179"},
        {"/profile/server/default_incoming_address", KeyCase::Unmarked,
         [](P& p) { p.Get_Server()->Set_DefaultIncomingAddress("in@corp"); },
         [](P& p) { return p.Get_Server()->Get_DefaultIncomingAddress(); }, "in@corp"},
        {"/profile/server/language", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Default_language("German"); },
         [](P& p) { return p.Get_Server()->Get_Default_language(); }, "German"},
        {"/profile/server/sms_gateway", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Sms_GateWay("https://gw/1"); },
         [](P& p) { return p.Get_Server()->Get_Sms_GateWay(); }, "https://gw/1"},
        {"/profile/server/global_sender_id", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_Global_Sender_Id("ACME"); },
         [](P& p) { return p.Get_Server()->Get_Global_Sender_Id(); }, "ACME"},
        {"/profile/server/log_level", KeyCase::Plain, [](P& p) { p.Get_Server()->SetLogLevel(3); },
         [](P& p) { return I(p.Get_Server()->GetLogLevel()); }, "3"},
        {"/profile/server/sms_status_expiration_period", KeyCase::Plain,
         [](P& p) { p.Get_Server()->SetSmsStatusExpirationPeriod(48); },
         [](P& p) { return I(p.Get_Server()->GetSmsStatusExpirationPeriod()); }, "48"},
        {"/profile/server/all_gateways", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_All_GateWays("https://a,https://b"); },
         [](P& p) { return p.Get_Server()->Get_All_GateWays(); }, "https://a,https://b"},
        {"/profile/server/delete_sms", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_IsNeedDeleteSMS(1); },
         [](P& p) { return I(p.Get_Server()->Get_IsNeedDeleteSMS()); }, "1"},
        {"/profile/server/notify_by_email", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_IsNotifyByEmail(true); },
         [](P& p) { return B(p.Get_Server()->Get_IsNotifyByEmail()); }, "true"},
        {"/profile/server/notify_by_sms", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_IsNotifyBySMS(true); },
         [](P& p) { return B(p.Get_Server()->Get_IsNotifyBySMS()); }, "true"},
        {"/profile/server/sms_folder", KeyCase::Plain, [](P& p) { p.Get_Server()->Set_SmsFolder("Processed"); },
         [](P& p) { return p.Get_Server()->Get_SmsFolder(); }, "Processed"},
        {"/profile/modems/log_level", KeyCase::Plain, [](P& p) { p.Get_Modems()->SetLogLevel(0); },
         [](P& p) { return I(p.Get_Modems()->GetLogLevel()); }, "0"},
        {"/profile/modems/modem_check_interval", KeyCase::Plain, [](P& p) { p.Get_Modems()->SetModemCheckInterval(60); },
         [](P& p) { return I(p.Get_Modems()->GetModemCheckInterval()); }, "60"},
        {"/profile/modems/start_md_with_sms_server", KeyCase::Plain,
         [](P& p) { p.Get_Modems()->SetStartMDWithSMSServer(true); },
         [](P& p) { return B(p.Get_Modems()->GetStartMDWithSMSServer()); }, "true"},
        {"/profile/modems/use_default_modem", KeyCase::Plain, [](P& p) { p.Get_Modems()->SetUseDefaultModem(2); },
         [](P& p) { return I(p.Get_Modems()->GetUseDefaultModem()); }, "2"},
        {"/profile/reports/report_email", KeyCase::Plain, [](P& p) { p.Get_Reports()->SetReportEmail("boss@corp"); },
         [](P& p) { return p.Get_Reports()->GetReportEmail(); }, "boss@corp"},
        {"/profile/reports/period_type", KeyCase::Plain, [](P& p) { p.Get_Reports()->SetReportPeriodType(3); },
         [](P& p) { return I(p.Get_Reports()->GetReportPeriodType()); }, "3"},
        {"/profile/reports/users_for_report", KeyCase::Plain, [](P& p) { p.Get_Reports()->SetUsersForReport("a@x;b@x"); },
         [](P& p) { return p.Get_Reports()->GetUsersForReport(); }, "a@x;b@x"},
        {"/profile/reports/use_user_filter", KeyCase::Plain, [](P& p) { p.Get_Reports()->SetUseUserFilter(true); },
         [](P& p) { return B(p.Get_Reports()->GetUseUserFilter()); }, "true"},
    };
}

}  // namespace

TEST_F(ProfileElements, EveryKeyHasItsElementKindAndGroup) {
    auto p = Newprofile();
    const auto keys = AllKeys();
    // All keys are set before anything is checked. A setter that wrote into the element of another
    // key would then be noticed on that other key.
    for (const auto& k : keys) k.set(*p);
    SavedFile saved(Save(p));
    auto back = Loadprofile(dir_ / "saved.xml");
    for (const auto& k : keys) {
        const pugi::xml_node n = saved.Node(k.path);
        ASSERT_TRUE(n) << k.path;
        // A missing attribute reads as the empty string, which is what both Plain and Unmarked
        // keys must give.
        EXPECT_EQ(std::string(n.attribute("encrypted").value()), k.kind == KeyCase::Marked ? "1" : "") << k.path;
        // The raw content is compared, not the decrypted one: Marked and Unmarked keys must both
        // hold the sealed text. The read through the getter follows separately.
        EXPECT_EQ(n.child_value(), k.kind == KeyCase::Plain ? k.expected : Sealed(k.expected)) << k.path;
        EXPECT_EQ(k.get(*back), k.expected) << k.path;
    }
}

TEST_F(ProfileElements, HandEditedPlainSecretsAreSealedWhenReadAndWhenSaved) {
    // Every marked key of a profile whose values were typed in by hand.
    std::map<std::string, std::string> groups;
    for (const auto& k : AllKeys()) {
        if (k.kind != KeyCase::Marked) continue;
        const std::string path = k.path;
        // Cuts the path into group and key. For /profile/GW_connection/login the prefix has 9
        // characters, the next slash is at 22, the group is the 13 characters from 9 on, and the
        // name starts at 23.
        const size_t a = std::string("/profile/").size(), slash = path.find('/', a);
        const std::string group = path.substr(a, slash - a), name = path.substr(slash + 1);
        // The keys are collected by group first, so that each group becomes one element holding
        // all its keys. Written one by one they would give several elements of the same name, of
        // which only the first counts.
        groups[group] += "<" + name + ">" + k.expected + "</" + name + ">";
    }
    std::string body;
    for (const auto& [group, keys] : groups) body += "<" + group + ">" + keys + "</" + group + ">";
    auto p = Loadprofile(Fixture(body));
    for (const auto& k : AllKeys()) {
        if (k.kind == KeyCase::Marked) {
            // Reads each plain value once, which seals it. The file saved afterwards shows the
            // work of the getters; the second half of the test does the same without any read.
            EXPECT_EQ(k.get(*p), k.expected) << k.path;
        }
    }
    SavedFile saved(Save(p));
    for (const auto& k : AllKeys()) {
        if (k.kind != KeyCase::Marked) continue;
        EXPECT_TRUE(saved.Marked(k.path)) << k.path;
        EXPECT_EQ(saved.Text(k.path), Sealed(k.expected)) << k.path;
    }
    // Saved without being read (a program that reads other settings, a merge that
    // took the file's element): sealed all the same; a later duplicate too.
    auto unread = Loadprofile(Fixture(body + "<server><service_password>dup</service_password></server>", "unread.xml"));
    const std::string unreadFile = Save(unread, "unread-saved.xml");
    SavedFile sealedUnread(unreadFile);
    for (const auto& k : AllKeys()) {
        if (k.kind != KeyCase::Marked) continue;
        EXPECT_TRUE(sealedUnread.Marked(k.path)) << k.path;
        EXPECT_EQ(sealedUnread.Text(k.path), Sealed(k.expected)) << k.path;
    }
    // Looked for in the raw bytes, because a lookup by path gives the first element and would
    // never show the duplicate.
    EXPECT_EQ(ReadAll(unreadFile).find(">dup<"), std::string::npos) << ReadAll(unreadFile);

    // A new profile's refresh token: an empty, marked element.
    auto q = Newprofile();
    EXPECT_EQ(q->Get_GMail_connection()->GetRefreshToken(), "");
    SavedFile fresh(Save(q, "fresh.xml"));
    EXPECT_TRUE(fresh.Marked("/profile/GMail_connection/refresh_token"));
    EXPECT_EQ(fresh.Text("/profile/GMail_connection/refresh_token"), "");
}

TEST_F(ProfileElements, BooleansReadWordsAndNumbers) {
    struct Case {
        std::string element;  // content of imapusessl; "-" for a missing element
        int expected;         // 0 false, 1 true, -1 conversion error
        const char* stored;
    };
    // Words count in any case of letters, and a number is true when it is not zero: -1 and " 2 "
    // are true, 0.0 is false. Any other word raises. An empty or missing element is false and is
    // written as such, while a readable value keeps its spelling.
    const Case cases[] = {
        {"True", 1, "True"}, {"1", 1, "1"},     {"true", 1, "true"},  {"FALSE", 0, "FALSE"},
        {"0", 0, "0"},       {" 2 ", 1, " 2 "}, {"-1", 1, "-1"},      {"0.0", 0, "0.0"},
        {"yes", -1, "yes"},  {"", 0, "false"},  {"-", 0, "false"},
    };
    for (const auto& c : cases) {
        const std::string body = c.element == "-" ? "" : "<imapusessl>" + c.element + "</imapusessl>";
        auto p = Loadprofile(Fixture("<IMAP_connection>" + body + "</IMAP_connection>"));
        if (c.expected < 0)
            EXPECT_THROW(p->Get_IMAP_connection()->Get_IMAPUseSSL(), EConvertError) << c.element;
        else
            EXPECT_EQ(p->Get_IMAP_connection()->Get_IMAPUseSSL(), c.expected == 1) << c.element;
        // Runs for the failing case too: after the error the word yes must still be in the file.
        EXPECT_EQ(SavedFile(Save(p)).Text("/profile/IMAP_connection/imapusessl"), c.stored) << c.element;
    }
}

TEST_F(ProfileElements, GroupsWithTheSameKeyNamesStayApart) {
    // GW_connection, GMail_connection and ExchangeEWS_connection each have an element called
    // login. One is loaded and two are set afterwards, so a setter that searched by key name alone
    // would overwrite the first.
    auto p = Loadprofile(Fixture("<GW_connection><login encrypted=\"1\">" + Sealed("gw") +
                                 "</login></GW_connection>"));
    p->Get_GMail_connection()->Set_Login("gmail");
    p->Get_ExchangeEWS_connection()->Set_Login("ews");
    EXPECT_EQ(p->Get_GW_connection()->Get_Login(), "gw");
    EXPECT_EQ(p->Get_GMail_connection()->Get_Login(), "gmail");
    EXPECT_EQ(p->Get_ExchangeEWS_connection()->Get_Login(), "ews");
    // The first element of a name counts; the order of elements carries no meaning.
    auto q = Loadprofile(Fixture("<server><language>German</language><language>French</language></server>"
                                 "<IMAP_connection><imapport>110</imapport></IMAP_connection>"
                                 "<server><language>Dutch</language></server>"));
    // There are three candidates: German and French in the first server element and Dutch in a
    // second one. The first key in the first group wins, and the IMAP group standing between the
    // two does no harm.
    EXPECT_EQ(q->Get_Server()->Get_Default_language(), "German");
    EXPECT_EQ(q->Get_IMAP_connection()->Get_IMAPPort(), 110);
}

// ---------------------------------------------------------------------------
// Modems and reports

TEST_F(ProfileModems, ModemListOperations) {
    auto p = Loadprofile(Fixture("<server/>"));
    auto modems = p->Get_Modems();
    auto list = modems->Get_ModemList();
    EXPECT_EQ(list->GetModemsCount(), 0);
    // This read puts the default of 30 into the document, which is why the save on the next line
    // finds the element although the loaded file had no modems at all.
    EXPECT_EQ(modems->GetModemCheckInterval(), 30);
    EXPECT_EQ(SavedFile(Save(p)).Text("/profile/modems/modem_check_interval"), "30");

    // AddModem returns the index of the new entry, so it can be passed to GetModem directly. The
    // first one is 0.
    EXPECT_EQ(list->AddModem(), 0);
    auto m = list->GetModem(0);
    EXPECT_EQ(m->GetCOMName(), "");
    EXPECT_FALSE(m->GetEnabled());
    EXPECT_FALSE(m->GetIsDefault());
    EXPECT_EQ(m->GetBaudRate(), 115200u);
    EXPECT_EQ(m->GetsendSMSTime(), "15:00");
    EXPECT_EQ(m->GetsendSMSPeriodType(), 0);
    EXPECT_EQ(m->GetPINCode(), "");
    EXPECT_EQ(m->GetPhoneNumber(), "");
    EXPECT_EQ(m->GetPrefixes(), "");
    EXPECT_EQ(m->GetsendSMSPeriods(), "");
    EXPECT_EQ(m->GetsendSMSPhone(), "");
    EXPECT_EQ(m->GetsendSMSText(), "");
    // The number is above 2147483647, the largest signed 32-bit value, and below 4294967295. A
    // conversion through a signed type on the way in or out would not return it.
    m->SetBaudRate(4000000000u);
    EXPECT_EQ(m->GetBaudRate(), 4000000000u) << "unsigned 32-bit";
    EXPECT_EQ(list->AddModem(), 1);
    list->ClearModems();
    EXPECT_EQ(list->GetModemsCount(), 0);
    // After clearing, the indexes start at 0 again, so an index kept from before the clearing may
    // now mean another modem.
    EXPECT_EQ(list->AddModem(), 0);
    EXPECT_EQ(list->AddModem(), 1);
    // With two modems only 0 and 1 are valid. The refused ones are below the range, just past its
    // end, and far outside.
    for (int bad : {-1, 2, 100}) EXPECT_THROW(list->GetModem(bad), EListError) << bad;

    const std::string file = Save(p);
    SavedFile saved(file);
    // Counted in the file and not through the list. Had ClearModems only reset a counter, the two
    // earlier modems would be here as well and the count would be 4.
    EXPECT_EQ(saved.doc.select_nodes("/profile/modems/modem_list/modem").size(), 2u);
    EXPECT_EQ(Loadprofile(file)->Get_Modems()->Get_ModemList()->GetModemsCount(), 2);
}

TEST_F(ProfileModems, HandEditedListCountsItsNodes) {
    auto p = Loadprofile(Fixture(
        "\n  <modems>\n    <modem_list>\n      <!-- the office modem -->\n      <modem>\n"
        "        <COM_name>COM3</COM_name>\n        <BaudRate>9600</BaudRate>\n        <enabled>1</enabled>\n"
        "      </modem>\n      <modem/>\n    </modem_list>\n  </modems>\n"));
    auto list = p->Get_Modems()->Get_ModemList();
    EXPECT_EQ(list->GetModemsCount(), 2) << "layout and comments are no entries";
    EXPECT_EQ(list->GetModem(0)->GetCOMName(), "COM3");
    EXPECT_EQ(list->GetModem(0)->GetBaudRate(), 9600u);
    EXPECT_TRUE(list->GetModem(0)->GetEnabled());
    // The second modem is an empty element. It counts as an entry, and its values come from the
    // defaults.
    EXPECT_EQ(list->GetModem(1)->GetBaudRate(), 115200u);

    auto q = Loadprofile(Fixture("<modems><modem_list><modem><BaudRate>fast</BaudRate>"
                                 "<smsPeriodType>x</smsPeriodType></modem>text</modem_list></modems>"));
    auto list2 = q->Get_Modems()->Get_ModemList();
    EXPECT_EQ(list2->GetModemsCount(), 1) << "stray text is no modem";
    // A rate that is no number raises, whereas one of blanks takes the default. The error comes
    // when the value is read; loading the file and counting the modems work in spite of it.
    EXPECT_THROW(list2->GetModem(0)->GetBaudRate(), EConvertError);
    EXPECT_THROW(list2->GetModem(0)->GetsendSMSPeriodType(), EConvertError);
    EXPECT_THROW(list2->GetModem(1), EListError);
}

TEST_F(ProfileModems, ReportsDefaults) {
    auto p = Newprofile();
    auto r = p->Get_Reports();
    // The four reads put the defaults into the new profile, so they have to stand before the save
    // whose result is looked at below.
    EXPECT_EQ(r->GetReportEmail(), "");
    EXPECT_EQ(r->GetReportPeriodType(), 0);
    EXPECT_EQ(r->GetUsersForReport(), "");
    EXPECT_FALSE(r->GetUseUserFilter());
    SavedFile saved(Save(p));
    EXPECT_EQ(saved.Text("/profile/reports/period_type"), "0");
    EXPECT_EQ(saved.Text("/profile/reports/use_user_filter"), "false");
    // Checked with Node because the value is empty: Text could not tell an empty element from one
    // that was never written.
    EXPECT_TRUE(saved.Node("/profile/reports/report_email"));
}

TEST_F(ProfileDocument, DocumentTypeEntitiesAreNeverExpanded) {
    const std::string file = dir_ / "settings.xml";
    WriteAll(file, "<?xml version=\"1.0\"?>\n<!DOCTYPE profile [ <!ENTITY xxe SYSTEM \"file:///etc/passwd\"> ]>\n"
                   "<profile><server><language>&xxe;</language></server></profile>\n");
    auto p = Loadprofile(file);
    // The entity is declared in the document type and points to a local file. The getter must
    // return the five characters of the reference as they were written; content of that file in
    // the value would mean that the loader had followed it.
    EXPECT_EQ(p->Get_Server()->Get_Default_language(), "&xxe;");
}
