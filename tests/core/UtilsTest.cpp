#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::ScopedEnv;
using talvo::test::TempDir;
using talvo::test::WriteAll;

struct Case {
    const char* input;
    bool expected;
};

TEST(UtilsPure, IsEmailValid) {
    const Case cases[] = {
        {"", false},
        {"@example.com", false},
        {"a@b@example.com", false},
        {"user@localhost", false},
        {"user@.example.com", false},
        {"user@example.", false},
        {"us er@example.com", false},
        {"user@exa mple.com", false},
        {"user+tag@example.com", false},
        {"jos\xC3\xA9@example.com", false},       // é is not among the accepted letters
        {"\xE2\x82\xAC@example.com", false},      // above U+00FF
        {"user@example.com", true},
        {"first.last-x_y~z@mail.example.com", true},
        {"user@example.com.", true},              // later dots are not examined
        {"m\xC3\xBCller@b\xC3\xA4" "ckerei.de", true},  // müller@bäckerei.de
        {"STRASSE\xC3\x9F@\xC3\x96L.AT", true},
    };
    for (const auto& c : cases) EXPECT_EQ(TUtils::IsEmailValid(c.input), c.expected) << c.input;
}

TEST(UtilsPure, CheckPhoneNumber) {
    const Case cases[] = {
        {"+4915112345678", true}, {"004915112345678", true}, {"+", true}, {"0", true},
        {"+0", true},             {"", false},               {"   ", false},
        {" 0151", false},         {"0151 123", false},       {"<0151123>", false},
        {"++49151", false},       {"49a151", false},         {"0151-123", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TUtils::CheckPhoneNumber(c.input), c.expected) << c.input;
}

TEST(UtilsPure, PhoneNumberCutFirstPlusAndZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"+", ""}, {"+0012", "12"}, {"000", ""}, {"++12", "+12"}, {"0049 1", "49 1"}};
    for (auto [in, out] : cases) EXPECT_EQ(TUtils::PhoneNumberCutFirstPlusAndZeros(in), out) << in;
}

TEST(UtilsPure, GetSmsCountCountsUtf16Units) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::pair<std::string, int> cases[] = {
        {"", 1},
        {std::string(160, 'a'), 1},
        {std::string(161, 'a'), 2},
        {std::string(306, 'a'), 2},
        {std::string(307, 'a'), 3},
        {euro, 1},
        {std::string(69, 'a') + euro, 1},
        {std::string(70, 'a') + euro, 2},
        {std::string(134, 'a') + euro, 3},
        {"\xC4\x80" + std::string(159, 'a'), 1},  // U+0100 still counts as a 160 text
        {emoji + std::string(68, 'a'), 1},          // 70 units
        {emoji + std::string(69, 'a'), 2},          // 71 units
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(TUtils::GetSmsCount(text), parts) << text.size() << " bytes";
}

TEST(UtilsPure, Recipients) {
    EXPECT_EQ(TUtils::GetReceipientsCount(""), 1);
    EXPECT_EQ(TUtils::GetReceipientsCount("a@x.de,b@x.de"), 2);
    EXPECT_EQ(TUtils::GetReceipientsCount("a@x.de,b@x.de,"), 3);
    EXPECT_EQ(TUtils::ConvertReceipients("12@sms.example.com, 34@sms.example.com"), "12,34");
    EXPECT_EQ(TUtils::ConvertReceipients("  12@a.de  "), "12");
    EXPECT_EQ(TUtils::ConvertReceipients("12@a.de,34@b.de,"), "12,34,");
}

TEST(UtilsPure, ConvertTextToHttpSymbolCodes) {
    EXPECT_EQ(TUtils::ConvertTextToHttpSymbolCodes(""), "");
    EXPECT_EQ(TUtils::ConvertTextToHttpSymbolCodes("Hi"), "&#72;&#105;");
    EXPECT_EQ(TUtils::ConvertTextToHttpSymbolCodes("<\xC3\xA4>"), "&#60;&#228;&#62;");
    // One reference per character, never two halves of a surrogate pair.
    EXPECT_EQ(TUtils::ConvertTextToHttpSymbolCodes("\xF0\x9F\x98\x80!"), "&#128512;&#33;");
}

TEST(UtilsPure, GetSubstringBetweenTags) {
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("Dear [Name], hello", "[", "]"), "Name");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("Dear [Name, hello", "[", "]"), "");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("a] b [c", "[", "]"), "");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("[]", "[", "]"), "");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("x<%a%>y<%b%>", "<%", "%>"), "a");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("abc", "", "]"), "");
    EXPECT_EQ(TUtils::GetSubstringBetweenTags("@@a@@", "@@", "@@"), "a");
}

TEST(UtilsPure, Constants) {
    EXPECT_STREQ(TUtils::SMS_SENT_OK, "TalvoSMSOK");
    EXPECT_STREQ(TUtils::SMS_SENT_ERROR, "TalvoSMSERR");
    EXPECT_STREQ(TUtils::SMS_INCOMING, "TalvoSMSINC");
    EXPECT_STREQ(TUtils::cTEMPLATE_SENDERID, "%sender_id%");
}

class UtilsPlatform : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(UtilsPlatform, RegistryRoundTripAndFirstClosing) {
    ScopedEnv reg("TALVOSMS_REGISTRY", (dir_ / "etc/registry.ini").c_str());
    EXPECT_EQ(TUtils::ReadRegKey("AppDir"), "");
    TUtils::WriteRegKey("AppDir", "/opt/talvosms/");
    EXPECT_EQ(TUtils::ReadRegKey("AppDir"), "/opt/talvosms/");
    EXPECT_EQ(TUtils::ReadRegKey("appdir"), "/opt/talvosms/") << "value names ignore case";
    EXPECT_TRUE(TUtils::IsFirstClosing());
    EXPECT_EQ(TUtils::ReadRegKey("AlreadyWasClosed"), "1");
    EXPECT_FALSE(TUtils::IsFirstClosing());
    TUtils::WriteRegKey("AlreadyWasClosed", "0");
    EXPECT_FALSE(TUtils::IsFirstClosing()) << "\"0\" also counts as closed";
}

TEST_F(UtilsPlatform, RegistryWriteFailureRaises) {
    WriteAll(dir_ / "notafolder", "x");
    ScopedEnv reg("TALVOSMS_REGISTRY", (dir_ / "notafolder/registry.ini").c_str());
    EXPECT_EQ(TUtils::ReadRegKey("AppDir"), "");
    try {
        TUtils::WriteRegKey("AppDir", "/x");
        FAIL() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'AppDir'");
    }
    EXPECT_THROW(TUtils::IsFirstClosing(), ERegistryException);
}

// The private temporary folder is never a fixed name in a shared folder: another
// user who makes the old per-user name, or any other, first takes nothing from us.
TEST_F(UtilsPlatform, TempPathIsAFreshPrivateFolderNeverAFixedName) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", dir_.path().c_str());
    if (::geteuid() == 0) {
        for (const std::string& name : {std::string("TalvoSMS"), "TalvoSMS-" + std::to_string(::geteuid())}) {
            ASSERT_EQ(::mkdir((dir_ / name).c_str(), 0700), 0);
            ASSERT_EQ(::chown((dir_ / name).c_str(), 65534, 65534), 0);
        }
    }
    const std::string folder = TUtils::GetSMSTempPath();
    EXPECT_EQ(folder.rfind(dir_.path() + "/TalvoSMS-", 0), 0u) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(TUtils::GetSMSTempPath(), folder);  // one per process
    if (::geteuid() == 0) {
        // Handed to another user meanwhile: a new one is made, never theirs used.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        const std::string again = TUtils::GetSMSTempPath();
        EXPECT_NE(again, folder);
        ASSERT_EQ(::lstat(again.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST_F(UtilsPlatform, TempPathInTheUsersRuntimeFolder) {
    const std::string run = dir_ / "run-user";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
        EXPECT_EQ(TUtils::GetSMSTempPath(), run + "/TalvoSMS/");
        struct stat st {};
        ASSERT_EQ(::lstat((run + "/TalvoSMS").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A link under the name is not taken.
        ASSERT_EQ(::rmdir((run + "/TalvoSMS").c_str()), 0);
        ASSERT_EQ(::symlink(dir_.path().c_str(), (run + "/TalvoSMS").c_str()), 0);
        EXPECT_THROW(TUtils::GetSMSTempPath(), EInOutError);
    }
    // A runtime folder others may enter is no private folder: the fresh one serves.
    ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
    ScopedEnv tmp("TMPDIR", dir_.path().c_str());
    EXPECT_EQ(TUtils::GetSMSTempPath().rfind(dir_.path() + "/TalvoSMS-", 0), 0u);
}

TEST_F(UtilsPlatform, ProxyDataFromEnvironment) {
    struct P {
        const char* env;
        bool enabled;
        const char* server;
        int port;
    };
    const P cases[] = {
        {nullptr, false, "", 0},
        {"http://proxy.corp:3128/", true, "proxy.corp", 3128},
        {"http://user:secret@proxy.corp:8080", true, "proxy.corp", 8080},
        {"proxy.corp:abc", true, "proxy.corp", 0},
        {"proxy.corp", true, "proxy.corp", 0},
        {"http=proxy.corp:8080;https=other:443", true, "proxy.corp", 8080},
    };
    for (const auto& c : cases) {
        ScopedEnv lower("http_proxy", c.env);
        ScopedEnv upper("HTTP_PROXY", nullptr);
        const TProxyData d = TUtils::GetProxyData();
        EXPECT_EQ(d.proxyEnabled, c.enabled) << (c.env ? c.env : "unset");
        EXPECT_EQ(d.proxyServer, c.server) << (c.env ? c.env : "unset");
        EXPECT_EQ(d.proxyPort, c.port) << (c.env ? c.env : "unset");
    }
}

TEST_F(UtilsPlatform, LanguagesAndCatalogueTranslation) {
    auto mkdirs = [&](const std::string& p) {
        ASSERT_EQ(std::system(("mkdir -p '" + p + "'").c_str()), 0);
    };
    mkdirs(dir_ / "locale/de/LC_MESSAGES");
    mkdirs(dir_ / "locale/ru/LC_MESSAGES");
    mkdirs(dir_ / "locale/fr");  // no catalogue
    WriteAll(dir_ / "locale/de/LC_MESSAGES/default.po",
             "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
             "msgid \"delivered upstream\"\nmsgstr \"weitergeleitet\"\n");
    ASSERT_EQ(std::system(("msgfmt -o '" + dir_.path() + "/locale/de/LC_MESSAGES/default.mo' '" +
                           dir_.path() + "/locale/de/LC_MESSAGES/default.po'")
                              .c_str()),
              0);
    WriteAll(dir_ / "locale/ru/LC_MESSAGES/default.po", "");
    auto langs = TUtils::GetLanguages(dir_.path() + "/");
    std::sort(langs.begin(), langs.end());
    EXPECT_EQ(langs, (std::vector<std::string>{"de", "ru"}));
    EXPECT_TRUE(TUtils::GetLanguages(dir_ / "nothing/").empty());

    ASSERT_TRUE(i18n::UseLanguage(dir_ / "locale", "de"));
    EXPECT_EQ(TUtils::SmsSentOK(), "weitergeleitet");
    EXPECT_EQ(TUtils::SmsSentBlocked(), "was blocked. Reason - SMS limit reached");
    EXPECT_FALSE(i18n::UseLanguage(dir_ / "locale", "ru")) << "a .po alone is no catalogue";
    EXPECT_EQ(TUtils::SmsSentOK(), "delivered upstream");
    i18n::UseLanguage("", "");
}

// What a program takes as its own file in a folder others may write to.
TEST_F(UtilsPlatform, OwnFileRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
    const std::string file = shared + "/x.pid";
    struct Case {
        const char* what;
        uid_t owner, folderOwner;
        mode_t mode;
        bool secondLink;
        bool trusted;
        const char* refusal;  // nullptr: taken
    } cases[] = {
        {"root's", 0, 0, 0644, false, true, nullptr},
        {"the folder owner's", 65533, 65533, 0644, false, true, nullptr},
        {"another user's", 65534, 65533, 0644, false, false, "it belongs to another user (uid 65534)"},
        {"a second link", 0, 0, 0644, true, false, "it has 2 links"},
        {"group may write, trusted", 0, 0, 0664, false, true, "it is writable by others"},
        {"group may write, untrusted", 0, 0, 0664, false, false, nullptr},
        {"others may write, trusted", 0, 0, 0646, false, true, "it is writable by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        ::unlink((dir_ / "other-link").c_str());
        WriteAll(file, "1\n");
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
        if (c.secondLink) {
            ASSERT_EQ(::link(file.c_str(), (dir_ / "other-link").c_str()), 0);
        }
        std::string error;
        const int fd = paths::OpenOwnFile(file, O_RDONLY, 0, c.trusted, error);
        if (fd >= 0) ::close(fd);
        if (c.refusal) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(error, c.refusal);
        } else {
            EXPECT_GE(fd, 0) << error;
        }
    }
}

// A program that is not root opens its file in a sticky folder of its own (a log in
// Log/, a heartbeat in run/): a name someone else put there first that it may not
// even open is replaced, never left to stop it; its own file it cannot open stays.
TEST_F(UtilsPlatform, OpenOrReplaceReplacesWhatItMayNotOpenButKeepsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kCaller = 65534, kPlanter = 65533;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string shared = dir_ / "Log";
    ASSERT_EQ(::mkdir(shared.c_str(), 01770), 0);
    ASSERT_EQ(::chown(shared.c_str(), kCaller, kCaller), 0);
    const std::string file = shared + "/relaygate.log";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool fifo;
        bool replaced;
    } cases[] = {
        {"another user's 0600 file", kPlanter, 0600, false, true},
        {"another user's 0600 FIFO", kPlanter, 0600, true, true},
        {"root's 0600 file", 0, 0600, false, true},
        {"its own file it may not write", kCaller, 0400, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), c.mode), 0);
        } else {
            WriteAll(file, "theirs\n");
        }
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(kCaller) != 0 || ::setuid(kCaller) != 0) ::_exit(2);
            std::string error;
            const int fd = paths::OpenOrReplaceOwnFile(file, O_WRONLY | O_APPEND, 0640, false, error);
            if (fd < 0) ::_exit(errno == EACCES ? 3 : 4);
            ::_exit(paths::WriteAll(fd, "ours\n") ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode)) << "still the planted name";
            EXPECT_EQ(st.st_uid, kCaller);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(ReadAll(file), "ours\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 3) << "the reason of the failed open";
            EXPECT_EQ(st.st_uid, kCaller);
            EXPECT_EQ(ReadAll(file), "theirs\n");
        }
    }
}

// Whether only root may change a folder (and so a root process may use it).
TEST_F(UtilsPlatform, OnlyRootMayChangeTheFolderAndEveryFolderAbove) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to others";
    const std::string top = dir_ / "app";
    const std::string inner = top + "/Log";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    struct Case {
        const char* what;
        mode_t topMode, innerMode;
        gid_t innerGroup;
        uid_t innerOwner;
        const char* check;
        bool only;
    } cases[] = {
        {"root's folders", 0755, 0755, 0, 0, "app/Log", true},
        {"group root may write", 0755, 02770, 0, 0, "app/Log", true},
        {"another group may write", 0755, 02770, 65534, 0, "app/Log", false},
        {"sticky, another group", 0755, 03770, 65534, 0, "app/Log", false},
        {"another owner", 0755, 0755, 0, 65534, "app/Log", false},
        {"everyone may write above", 0777, 0755, 0, 0, "app/Log", false},
        {"sticky above is enough", 01777, 0755, 0, 0, "app/Log", true},
        {"a folder not made yet", 0755, 0755, 0, 0, "app/Log/new/deeper", true},
        {"a folder not made yet in a shared one", 0755, 02770, 65534, 0, "app/Log/new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(top.c_str(), c.topMode), 0);
        ASSERT_EQ(::chown(inner.c_str(), c.innerOwner, c.innerGroup), 0);
        ASSERT_EQ(::chmod(inner.c_str(), c.innerMode), 0);
        std::string reason;
        EXPECT_EQ(paths::OnlyRootMayChange(dir_ / c.check, reason), c.only) << reason;
    }
    // A link is followed to where it leads.
    ASSERT_EQ(::chown(inner.c_str(), 65534, 0), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(inner.c_str(), (dir_ / "link").c_str()), 0);
    std::string reason;
    EXPECT_FALSE(paths::OnlyRootMayChange(dir_ / "link", reason));
    EXPECT_NE(reason.find("app/Log belongs to"), std::string::npos) << reason;
}
