#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/Exceptions.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "support/TempDir.h"

using namespace talvo;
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

static std::string Own() { return "TalvoSMS-" + std::to_string(::geteuid()); }

TEST_F(UtilsPlatform, TempPathIsPrivateAndRefusesPlantedNames) {
    {
        ScopedEnv tmp("TMPDIR", dir_.path().c_str());
        EXPECT_EQ(TUtils::GetSMSTempPath(), dir_.path() + "/" + Own() + "/");
        struct stat st {};
        ASSERT_EQ(::lstat((dir_ / Own()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    TempDir other;
    ASSERT_EQ(::symlink(dir_.path().c_str(), (other / Own()).c_str()), 0);
    ScopedEnv tmp("TMPDIR", other.path().c_str());
    EXPECT_THROW(TUtils::GetSMSTempPath(), EInOutError);
}

// Another user who makes a folder first never takes ours: the name is per user,
// and a folder under our name that is not ours is refused.
TEST_F(UtilsPlatform, TempPathIsPerUserAndRefusesForeignOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    ASSERT_EQ(::mkdir((dir_ / "TalvoSMS").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir_ / "TalvoSMS").c_str(), 65534, 65534), 0);
    ScopedEnv tmp("TMPDIR", dir_.path().c_str());
    EXPECT_EQ(TUtils::GetSMSTempPath(), dir_.path() + "/" + Own() + "/");
    ASSERT_EQ(::chown((dir_ / Own()).c_str(), 65534, 65534), 0);
    EXPECT_THROW(TUtils::GetSMSTempPath(), EInOutError);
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
