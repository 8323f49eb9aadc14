// The settings dialog's logic without widgets: the OK checks, reading and writing
// the profile, the gateway names, the Exchange address helper, the account cache,
// profile export and import, and the reply template editor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "console/core/ConsoleEnv.h"
#include "console/core/SettingsModel.h"
#include "console/core/TemplateEditorModel.h"
#include "core/Paths.h"
#include "core/Text.h"
#include "support/TempDir.h"

namespace talvo::console {
namespace {

// Values that pass every check.
SettingsValues Valid() {
    // Fields not set here keep the defaults of SettingsValues, and the table below leans on them.
    // The case that sets only the start tag, for example, expects the end tag to be reported, so
    // both tags have to start out empty.
    SettingsValues v;
    v.queueHours = "12";
    v.statusExpiryHours = "24";
    v.proxyPort = "80";
    v.useUserFilter = false;
    v.accounts.gwPort = "1677";
    v.accounts.imapPort = "143";
    v.accounts.imapSMTPPort = "25";
    v.providerItem = 2;
    return v;
}

// One row of the table. The name only labels a failure in the test output; the change is applied
// to a fresh result of Valid(), so no row sees what another one set.
struct ValidationCase {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*apply)(SettingsValues&);
    const char* field;  // nullptr: passes; "" the report users text
};

const ValidationCase kValidation[] = {
    {"valid", [](SettingsValues&) {}, nullptr},
    {"proxy port", [](SettingsValues& v) { v.proxyPort = "8o"; }, "Proxy port"},
    {"empty proxy port", [](SettingsValues& v) { v.proxyPort = ""; }, "Proxy port"},
    {"queue hours pasted", [](SettingsValues& v) { v.queueHours = "abc"; }, "Save sms in queue for"},
    {"queue hours blanks", [](SettingsValues& v) { v.queueHours = " 24 "; }, nullptr},
    {"status expiry", [](SettingsValues& v) { v.statusExpiryHours = ""; }, "SMS status expire in"},
    {"notify email",
     [](SettingsValues& v) {
         // The address is checked because the box is ticked. The next case types the same half
         // address with the box off and passes.
         v.notifyByEmail = true;
         v.notifyEmail = "admin@";
     },
     "Administrator's e-mail address"},
    {"notify email unchecked",
     [](SettingsValues& v) {
         v.notifyByEmail = false;
         v.notifyEmail = "admin@";
     },
     nullptr},
    {"notify phone",
     [](SettingsValues& v) {
         v.notifyBySms = true;
         v.notifyPhone = "call me";
     },
     "Administrator's phone number"},
    {"incoming address", [](SettingsValues& v) { v.defaultIncomingAddress = "nobody"; },
     "Default email address for incoming messages"},
    {"start tag alone", [](SettingsValues& v) { v.shortNameStartTag = "<<"; }, "Short Name end tag"},
    {"end tag alone", [](SettingsValues& v) { v.shortNameEndTag = " >> "; }, "Short Name start tag"},
    {"both tags",
     [](SettingsValues& v) {
         v.shortNameStartTag = "<<";
         v.shortNameEndTag = ">>";
     },
     nullptr},
    {"report without address", [](SettingsValues& v) { v.reportPeriodType = 1; }, "Email for Administrator's Report"},
    {"report address bad",
     [](SettingsValues& v) {
         v.reportPeriodType = 2;
         v.reportEmail = "x@";
     },
     "Email for Administrator's Report"},
    {"no report, no address", [](SettingsValues& v) { v.reportPeriodType = 0; }, nullptr},
    {"filter without users",
     [](SettingsValues& v) {
         // The list holds a user, but none is checked, and that is what fails. The next case
         // checks one of two and passes.
         v.useUserFilter = true;
         v.reportUsers = {{"a@example.com", false}};
     },
     ""},
    {"filter with a user",
     [](SettingsValues& v) {
         v.useUserFilter = true;
         v.reportUsers = {{"a@example.com", false}, {"b@example.com", true}};
     },
     nullptr},
    {"imap port", [](SettingsValues& v) { v.accounts.imapPort = "14x"; }, "IMAP port"},
    {"smtp port", [](SettingsValues& v) { v.accounts.imapSMTPPort = ""; }, "SMTP port"},
    {"groupwise port editable",
     [](SettingsValues& v) {
         // An empty GroupWise port counts as an error only while its field can be edited. Without
         // this flag the same empty port passes, so nobody is stopped by a field they cannot
         // reach.
         v.groupWiseEditable = true;
         v.accounts.gwPort = "";
     },
     "GroupWise port"},
    {"groupwise port out of reach", [](SettingsValues& v) { v.accounts.gwPort = ""; }, nullptr},
    // The first failure wins.
    {"proxy before queue",
     [](SettingsValues& v) {
         // Both values are bad, and only the proxy port may be reported. This row and the two
         // after it pin the order of the checks, so moving a check in Validate can break them.
         v.proxyPort = "x";
         v.queueHours = "y";
     },
     "Proxy port"},
    {"tags before report",
     [](SettingsValues& v) {
         // Three failures at once: an end tag without a start tag, a report period without an
         // address, and an empty IMAP port. The tag check has to come first.
         v.shortNameEndTag = "]";
         v.reportPeriodType = 3;
         v.accounts.imapPort = "";
     },
     "Short Name start tag"},
    {"email before phone",
     [](SettingsValues& v) {
         // Both boxes are ticked with nothing typed for either, so the e-mail and the phone check
         // would each fail.
         v.notifyByEmail = true;
         v.notifyBySms = true;
     },
     "Administrator's e-mail address"},
};

TEST(SettingsValidation, FirstFailureWinsAndNothingIsWritten) {
    for (const ValidationCase& c : kValidation) {
        SCOPED_TRACE(c.name);
        SettingsValues v = Valid();
        c.apply(v);
        const std::optional<SettingsError> error = Validate(v);
        // A null field means that the values must pass. It has to be handled before the code below
        // reads the first character through the pointer.
        if (!c.field) {
            EXPECT_FALSE(error.has_value()) << (error ? error->text : "");
            continue;
        }
        // An assertion rather than an expectation, because the lines below read through the
        // optional. A failure here ends the whole test, so the remaining rows are not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ("input invalid", error->caption);
        EXPECT_EQ(c.field, error->field);
        // An empty field name marks the one error that belongs to no single input and therefore
        // has its own sentence instead of the common one.
        if (*c.field)
            EXPECT_EQ(std::string("Please provide valid input for field \"") + c.field + "\"", error->text);
        else
            EXPECT_EQ("Please choose some user(s) in \"Report for Administrator\"", error->text);
    }
}

// Each test gets its own directory and a profile loaded from it, so what one test writes to disk
// cannot reach the next.
class SettingsProfile : public ::testing::Test {
protected:
    // Tests below read settings.xml from this directory without creating it, so loading must leave
    // that file behind.
    void SetUp() override { profile = LoadSettingsProfile(dir.path() + "/"); }
    // Declared before the profile, so it is destroyed after it: the directory outlives the
    // fixture's hold on the profile.
    test::TempDir dir;
    std::shared_ptr<IXMLProfileType> profile;
};

TEST_F(SettingsProfile, ReadThenWriteKeepsTheFile) {
    const std::string before = test::ReadAll(dir / "settings.xml");
    SettingsValues v = ReadSettings(*profile, {"a@example.com"});
    ASSERT_FALSE(Validate(Valid()));
    WriteSettings(v, *profile);
    // Saved under a second name and loaded again, so that the comparison sees what reached the
    // disk and not what the object in memory still holds.
    profile->SaveProfile(dir / "again.xml");
    // Sealed values are enciphered afresh on every write: compare what they hold.
    auto again = Loadprofile(dir / "again.xml");
    // The user list must be the same as in the first read, because the report users and their
    // check marks are built from it and are part of the compared values.
    EXPECT_EQ(v, ReadSettings(*again, {"a@example.com"}));
    EXPECT_FALSE(before.empty());
}

TEST_F(SettingsProfile, WritesWhatTheControlsHold) {
    // Five users, so that checking entries 1 and 3 below picks b and d and leaves unchecked ones
    // before, between and after them.
    SettingsValues v = ReadSettings(*profile, {"a@example.com", "b@example.com", "c@example.com", "d@example.com",
                                               "e@example.com"});
    // Blanks around a number are dropped: this is stored as 36. The service login below is trimmed
    // in the same way.
    v.queueHours = " 36 ";
    v.logLevelItem = -1;  // a stored 0 comes back as 0
    v.proxyPort = "3128";
    v.serviceLogin = "  account@example.com ";
    v.defaultGateway = "https://gw2.example.com/service.asmx";
    v.shortNameStartTag = "<";
    // Set together with the start tag, since Validate refuses one without the other.
    v.shortNameEndTag = ">";
    v.reportPeriodType = 2;
    v.reportEmail = "boss@example.com";
    v.useUserFilter = true;
    v.reportUsers[1].second = true;
    v.reportUsers[3].second = true;
    v.language = "German";  // not changed: not written
    v.providerItem = 2;
    v.accounts.imapLogin = "imap-user";
    v.accounts.exchangeEWSUrl = "https://mail.example.com/EWS/Exchange.asmx ";
    // The message is evaluated only when the assertion fails, that is, when there is an error, so
    // reading through the optional is fine here.
    ASSERT_FALSE(Validate(v)) << Validate(v)->text;
    WriteSettings(v, *profile);
    // Fetched once and used again after the second WriteSettings, which therefore has to change
    // this same server object and not put a new one in its place.
    auto server = profile->Get_Server();
    EXPECT_EQ(36, server->Get_Sms_live_time_in_server());
    EXPECT_EQ(0, server->GetLogLevel());
    EXPECT_EQ(3128, server->Get_Proxy_Port());
    EXPECT_EQ("account@example.com", server->Get_Service_login());
    EXPECT_EQ("https://gw2.example.com/service.asmx", server->Get_Sms_GateWay());
    EXPECT_EQ("<", server->GetShortNameStartTag());
    // The position in the provider list is not the stored number: item 2 is written as connection
    // type 3.
    EXPECT_EQ(3, server->Get_Mail_Connection_Type());
    EXPECT_NE("German", server->Get_Default_language());
    EXPECT_EQ("imap-user", profile->Get_IMAP_connection()->Get_IMAPLogin());
    // The Exchange values are written as typed.
    EXPECT_EQ("https://mail.example.com/EWS/Exchange.asmx ", profile->Get_ExchangeEWS_connection()->Get_Url());
    // The checked users are joined with semicolons in list order; the unchecked ones leave no
    // trace.
    auto reports = profile->Get_Reports();
    EXPECT_EQ("b@example.com;d@example.com", reports->GetUsersForReport());
    EXPECT_EQ(2, reports->GetReportPeriodType());
    // The language is the one value here that needs a flag: the first write left it alone although
    // the text was already "German".
    v.languageChanged = true;
    WriteSettings(v, *profile);
    EXPECT_EQ("German", server->Get_Default_language());
}

TEST_F(SettingsProfile, ReportUsersAreCheckedByTheProfile) {
    // The stored list names one user who is passed in below and one who is not. The result follows
    // the passed names in their order, so zed gets no entry.
    profile->Get_Reports()->SetUsersForReport("b@example.com;zed@example.com");
    const SettingsValues v = ReadSettings(*profile, {"a@example.com", "b@example.com"});
    ASSERT_EQ(2u, v.reportUsers.size());
    EXPECT_FALSE(v.reportUsers[0].second);
    EXPECT_TRUE(v.reportUsers[1].second);
}

TEST_F(SettingsProfile, ExportEqualsTheLoadedFileAndIsTheOwnersAlone) {
    const std::string loaded = test::ReadAll(dir / "settings.xml");
    // An existing export file that others could read is made private too.
    {
        // The unnamed stream is closed at the end of this statement, so the content is on file
        // before the mode is changed.
        std::ofstream(dir / "Settings.smssrv") << "old";
        ::chmod((dir / "Settings.smssrv").c_str(), 0644);
    }
    // The first name exists already with mode 0644, the second does not exist yet. Both must end
    // up with the same bytes and the same mode.
    for (const char* name : {"Settings.smssrv", "fresh.smssrv"}) {
        SCOPED_TRACE(name);
        ExportProfile(*profile, dir / name);
        // Byte for byte: an export may not encipher sealed values again, as WriteSettings does,
        // because that would change the text.
        EXPECT_EQ(loaded, test::ReadAll(dir / name));
        struct stat st {};
        ASSERT_EQ(0, ::stat((dir / name).c_str(), &st));
        // The mask drops the file type bits that stat delivers along with the permissions.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // Exporting must not redirect the profile: its own path still names the settings file.
    EXPECT_EQ(dir / "settings.xml", profile->Get_Path());
}

TEST_F(SettingsProfile, ImportTakesTheOldPath) {
    auto other = Newprofile();
    other->SetDefault();
    other->Get_Server()->Set_Global_Sender_Id("IMPORTED");
    ExportProfile(*other, dir / "other.smssrv");
    // The second argument becomes the path of the new profile, so it points to the settings file
    // and not to the export it was read from.
    auto imported = ImportProfile(dir / "other.smssrv", profile->Get_Path());
    EXPECT_EQ("IMPORTED", imported->Get_Server()->Get_Global_Sender_Id());
    EXPECT_EQ(profile->Get_Path(), imported->Get_Path());
    // Neither element is closed. The import has to throw and not hand back a half-filled profile.
    std::ofstream(dir / "broken.smssrv") << "<profile><server>";
    EXPECT_ANY_THROW(ImportProfile(dir / "broken.smssrv", profile->Get_Path()));
}

TEST(GatewayList, Naming) {
    const std::vector<std::string> four = SplitGateways("https://a/s, https://b/s ,https://c/s,https://d/s");
    ASSERT_EQ(4u, four.size());
    EXPECT_EQ("https://b/s", four[1]);
    std::vector<std::string> names;
    // With an empty default the first gateway takes the mark. The names go by the index counted
    // from 0, so the third entry is "User defined2".
    for (int i = 0; i < 4; ++i) names.push_back(GetGatewayName(four, i, ""));
    EXPECT_EQ((std::vector<std::string>{"Primary [Default]", "Secondary", "User defined2", "User defined3"}), names);
    // Once the third entry is the default, the first one loses the mark it had above.
    EXPECT_EQ("Primary", GetGatewayName(four, 0, "https://c/s"));
    EXPECT_EQ("User defined2 [Default]", GetGatewayName(four, 2, "https://c/s"));
    // A default that is not in the list marks none.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string::npos, GetGatewayName(four, i, "https://x/s").find("["));
    EXPECT_EQ("Secondary - checking...", GatewayItemText(GetGatewayName(four, 1, ""), "checking..."));
    EXPECT_TRUE(SplitGateways("  ").empty());
    // An empty part between commas keeps its place, so later entries keep their index and with it
    // their name. Text of blanks alone, however, gives an empty list.
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), SplitGateways("a,,b"));
}

TEST(GatewayList, CheckUsesTheProxyOnlyWhenChecked) {
    // Usable proxy values are passed in on purpose: with the box off they must be dropped, leaving
    // no host and port 0.
    const CheckProxy off = GatewayCheckProxy(false, "proxy.example.com", "3128", "u", "p");
    EXPECT_TRUE(off.host.empty());
    EXPECT_EQ(0, off.port);
    const CheckProxy on = GatewayCheckProxy(true, " proxy.example.com ", "x", " u ", "p");
    EXPECT_EQ("proxy.example.com", on.host);
    EXPECT_EQ(80, on.port);  // not a number
    EXPECT_EQ("u", on.login);
}

TEST(ExchangeUrl, Helper) {
    // What is typed, the text expected back, and the selection expected in it. A length of 0 is a
    // bare caret.
    struct Case {
        const char* typed;
        const char* text;
        int start, length;
    };
    const Case cases[] = {
        {"mail", "mail", 4, 0},
        {"mail.example.com", "https://mail.example.com", 24, 0},
        {"https://mail.example.com/", "https://mail.example.com/EWS/Exchange.asmx", 25, 17},
        {"http://mail.example.com/", "http://mail.example.com/EWS/Exchange.asmx", 24, 17},
        {"exchange/", "exchange/EWS/Exchange.asmx", 9, 17},
        {"http", "http", 4, 0},
        {"https", "https", 5, 0},
        {"http:", "http:", 5, 0},
        {"http:/", "http:/", 6, 0},
        {"https://", "https://", 8, 0},
        {"https://mail.example.com/owa", "https://mail.example.com/owa", 3, 0},
        {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The caret stands at the end of the typed text, as after a keystroke. The one exception
        // puts it at 3 to show that unchanged text leaves the caret where it was.
        const int caret = std::string(c.typed) == "https://mail.example.com/owa" ? 3 : static_cast<int>(std::string(c.typed).size());
        const ExchangeUrlEdit e = ExchangeUrlHelper(c.typed, caret);
        EXPECT_EQ(c.text, e.text);
        EXPECT_EQ(c.start, e.selectionStart);
        EXPECT_EQ(c.length, e.selectionLength);
        EXPECT_EQ(std::string(c.typed) != c.text, e.changed);
    }
    // Typing a bare host and then "/" ends with the standard address.
    std::string t;
    // Adds one character at a time at the end and lets the helper react to each. By the time the
    // slash arrives the scheme is in place, and the slash then brings the path.
    for (char ch : std::string("mail.example.com/")) {
        t += ch;
        ExchangeUrlEdit e = ExchangeUrlHelper(t, static_cast<int>(t.size()));
        // The helper is fed its own result until it reports no change. If it kept altering what it
        // had just produced, this loop would never end.
        while (e.changed) {
            t = e.text;
            e = ExchangeUrlHelper(t, e.selectionStart + e.selectionLength);
        }
    }
    EXPECT_EQ("https://mail.example.com/EWS/Exchange.asmx", t);
}

TEST(MailAccounts, EachProviderKeepsWhatWasTyped) {
    MailAccounts a;
    a.imapLogin = "imap";
    a.imapPort = "143";
    a.gwLogin = "gw";
    MailAccountCache cache(a);
    // The panel is a copy: changes to it reach the cache only through Store, which therefore has
    // to be called before another provider's panel is shown.
    AccountPanel imap = cache.Panel(kImapKind);
    EXPECT_EQ("imap", imap.login);
    imap.login = "typed";
    imap.smtpPort = "587";
    imap.smtpUseSsl = true;
    cache.Store(kImapKind, imap);  // the switch away from IMAP
    AccountPanel gw = cache.Panel(kGroupWiseKind);
    EXPECT_EQ("gw", gw.login);
    gw.login = "gw-typed";
    cache.Store(kGroupWiseKind, gw);
    // Storing the GroupWise panel in between must not disturb the IMAP one, including the port and
    // SSL choice typed there.
    EXPECT_EQ(imap, cache.Panel(kImapKind));  // and back
    EXPECT_EQ("gw-typed", cache.Accounts().gwLogin);
    cache.SetGmail("me@gmail.example", "token");
    AccountPanel gmail = cache.Panel(kGmailKind);
    gmail.login = "me@gmail.example";
    cache.Store(kGmailKind, gmail);
    // The token came in through SetGmail, and storing the panel afterwards must not wipe it.
    EXPECT_EQ("token", cache.Accounts().gmailRefreshToken);
    // A kind that stands for none of the providers gives an empty panel.
    EXPECT_EQ(AccountPanel{}, cache.Panel(0));
}

TEST(ScannerTime, BelowFifteenGivesFifteen) {
    // The lower limit also serves as the answer for input that is empty or not a number; 30 is
    // above it and stays.
    EXPECT_EQ(15, ScannerTimeOnExit("5"));
    EXPECT_EQ(15, ScannerTimeOnExit(""));
    EXPECT_EQ(15, ScannerTimeOnExit("abc"));
    EXPECT_EQ(30, ScannerTimeOnExit("30"));
}

// ---------------------------------------------------------------- templates

class Templates : public ::testing::Test {
protected:
    // Only works out the path. The file and its folder come into being when a test calls Write.
    void SetUp() override { file = DeliveryTemplatesPath(dir.path()); }
    // A file written by the program's own writer.
    void Write(const std::vector<std::tuple<TTemplateType, std::string, bool>>& list) {
        TTemplateProvider p;
        for (const auto& [kind, name, isDefault] : list) {
            // Both branches are converted to the common pointer type, because the conditional
            // operator cannot join two unrelated shared pointer types by itself.
            TemplatePtr t = kind == ttDelivery ? TemplatePtr(std::make_shared<TDeliveryTemplate>())
                                               : TemplatePtr(std::make_shared<TIncomingTemplate>());
            // The defaults go in first so that they cannot overwrite the name, mark and text set
            // next.
            t->FillWithDefaultData();
            t->SetTemplateName(name);
            t->SetIsDefault(isDefault);
            t->SetTemplateString("text of " + name);
            p.Templates().push_back(t);
        }
        paths::ForceDirectories(paths::ExtractFilePath(file));
        // A failed assertion leaves only this helper; the calling test goes on and then fails at
        // its own Load or comparison.
        ASSERT_TRUE(p.SaveToXmlFile(file));
    }
    test::TempDir dir;
    std::string file;
};

TEST_F(Templates, LoadShowsTheLastDefaultAndMarksIt) {
    // Two delivery templates carry the default mark. Both keep it in their captions, and the later
    // one decides which tab is shown.
    Write({{ttDelivery, "Short", true}, {ttDelivery, "Long", true}, {ttIncoming, "Forward", false}});
    TemplateEditorModel delivery(ttDelivery);
    ASSERT_TRUE(delivery.Load(file));
    // The built-in template is always tab 0, so two templates from the file make three tabs and
    // the first of them is tab 1.
    ASSERT_EQ(3, delivery.Count());
    EXPECT_TRUE(delivery.ReadOnly(0));
    EXPECT_EQ("* Short", delivery.TabCaption(1));
    EXPECT_EQ("* Long", delivery.TabCaption(2));
    EXPECT_EQ(2, delivery.Shown());
    TemplateEditorModel incoming(ttIncoming);
    ASSERT_TRUE(incoming.Load(file));
    EXPECT_EQ(2, incoming.Count());
    // No incoming template is marked as default, so the built-in one is shown.
    EXPECT_EQ(0, incoming.Shown());
    TemplateEditorModel none(ttIncoming);
    // A file that does not exist counts as a successful load without templates, unlike a damaged
    // one, which makes Load return false.
    EXPECT_TRUE(none.Load(dir / "missing.xml"));
    EXPECT_FALSE(none.HasTemplates());
}

TEST_F(Templates, NamesPerKind) {
    Write({{ttDelivery, "Office", false}, {ttIncoming, "Forward", false}});
    TemplateEditorModel delivery(ttDelivery);
    ASSERT_TRUE(delivery.Load(file));
    // Names are compared without outer blanks and without regard to case, so " office " collides
    // with "Office".
    EXPECT_EQ(TemplateEditorModel::NameCheck::Duplicate, delivery.CheckNewName(" office "));
    EXPECT_EQ(TemplateEditorModel::NameCheck::Empty, delivery.CheckNewName("  "));
    EXPECT_EQ(TemplateEditorModel::NameCheck::Ok, delivery.CheckNewName("Forward"));  // an incoming name
    TemplateEditorModel incoming(ttIncoming);
    ASSERT_TRUE(incoming.Load(file));
    EXPECT_EQ(TemplateEditorModel::NameCheck::Ok, incoming.CheckNewName("Office"));
    EXPECT_EQ(TemplateEditorModel::NameCheck::Duplicate, incoming.CheckNewName("FORWARD"));
    // The new template is appended after the built-in one and "Office", so its index is 2. It is
    // shown at once and does not become the default.
    const int added = delivery.AddTemplate("  Night ");
    EXPECT_EQ(2, added);
    EXPECT_EQ("Night", delivery.TabCaption(added));
    EXPECT_EQ(added, delivery.Shown());
    EXPECT_TRUE(delivery.Edited());
    EXPECT_FALSE(delivery.Fields(added).isDefault);
}

TEST_F(Templates, DefaultMarksMove) {
    Write({{ttDelivery, "A", true}, {ttDelivery, "B", false}, {ttDelivery, "C", false}});
    TemplateEditorModel m(ttDelivery);
    ASSERT_TRUE(m.Load(file));
    // Neither the built-in template nor the current default can be made the default.
    EXPECT_FALSE(m.CanSetDefault(0));
    EXPECT_FALSE(m.CanSetDefault(1));
    EXPECT_TRUE(m.CanSetDefault(3));
    // The result lists the tabs whose captions changed, so the caller can redraw just these: tab 1
    // lost the mark and tab 3 gained it.
    EXPECT_EQ((std::vector<int>{1, 3}), m.SetDefault(3));
    EXPECT_EQ("A", m.TabCaption(1));
    EXPECT_EQ("* C", m.TabCaption(3));
    // Returns the tab that lost the mark, or -1 when no template had one.
    EXPECT_EQ(3, m.ClearDefault());
    EXPECT_EQ("C", m.TabCaption(3));
    EXPECT_EQ(-1, m.ClearDefault());
    EXPECT_FALSE(m.CanRemove(0));
}

TEST_F(Templates, RemovingLeftOfTheShownKeepsItShown) {
    Write({{ttDelivery, "A", false}, {ttDelivery, "B", false}, {ttDelivery, "C", false}});
    TemplateEditorModel m(ttDelivery);
    ASSERT_TRUE(m.Load(file));
    m.SetShown(3);
    // Shown is "C" at tab 3. Removing tab 1 moves it to tab 2, so the shown index must go down by
    // one to stay on the same template.
    EXPECT_EQ(2, m.Remove(1));
    EXPECT_EQ("C", m.TabCaption(m.Shown()));
    // The shown one removed: the one now at its place, or the one before.
    EXPECT_EQ(1, m.Remove(2));  // it was the last: the one before
    EXPECT_EQ("B", m.TabCaption(m.Shown()));
}

TEST_F(Templates, StoringAClearedStatusSavesTheBuiltInText) {
    Write({{ttDelivery, "A", false}});
    TemplateEditorModel m(ttDelivery);
    ASSERT_TRUE(m.Load(file));
    // StoreShown takes no index and writes to the shown tab, so the tab has to be chosen first.
    m.SetShown(1);
    TemplateFields f = m.Fields(1);
    EXPECT_TRUE(ShowsBuiltIn(f.statuses[tpExpired], BuiltInStatusText(tpExpired)));
    // Blanks alone count as cleared, and so does the empty caption below. Both come back as the
    // built-in wording, so a reply never carries a blank status.
    f.statuses[tpExpired] = "   ";
    f.statuses[tpDeliveredToMobile] = "On the phone";
    f.captions[tpStatusField] = "";
    f.text = "Hello %name%";
    m.StoreShown(f);
    const TemplateFields stored = m.Fields(1);
    EXPECT_EQ(BuiltInStatusText(tpExpired), stored.statuses[tpExpired]);
    // Spelled out besides the comparison above, which would also hold if both sides were empty.
    EXPECT_EQ("Blocked by server (expired in queue)", stored.statuses[tpExpired]);
    EXPECT_EQ("On the phone", stored.statuses[tpDeliveredToMobile]);
    EXPECT_EQ("Status", stored.captions[tpStatusField]);
    EXPECT_EQ("Hello %name%", stored.text);
    // The built-in template stays as it is.
    m.SetShown(0);
    m.StoreShown(f);
    EXPECT_NE("Hello %name%", m.Fields(0).text);
}

TEST_F(Templates, EditingOnlyIncomingLeavesDeliveryBytes) {
    Write({{ttDelivery, "A", true}, {ttIncoming, "Forward", false}, {ttDelivery, "B", false}});
    const std::string before = test::ReadAll(file);
    // Collects the text of the delivery templates. The blank in the search string keeps
    // "<Templates>" and "<TemplateString>" from matching. Incoming templates must not match
    // either, or the added "Night" would make the two results differ.
    const auto deliveryPart = [](const std::string& s) {
        std::string out;
        for (size_t p = s.find("<Template "); p != std::string::npos; p = s.find("<Template ", p + 1))
            out += s.substr(p, s.find("</Template>", p) - p);
        return out;
    };
    TemplateEditorModel incoming(ttIncoming);
    ASSERT_TRUE(incoming.Load(file));
    std::string error;
    // Loading alone is no edit, so nothing is written. The null pointer stands for the delivery
    // editor that was not opened.
    EXPECT_EQ(TemplateSaveResult::NothingToSave, SaveReplyTemplates(file, nullptr, &incoming, false, error));
    incoming.AddTemplate("Night");
    ASSERT_EQ(TemplateSaveResult::Saved, SaveReplyTemplates(file, nullptr, &incoming, false, error)) << error;
    const std::string after = test::ReadAll(file);
    EXPECT_NE(before, after);
    EXPECT_EQ(deliveryPart(before), deliveryPart(after));
    TemplateEditorModel check(ttIncoming);
    ASSERT_TRUE(check.Load(file));
    EXPECT_EQ(3, check.Count());
    EXPECT_EQ("Night", check.TabCaption(2));
    TemplateEditorModel deliveryCheck(ttDelivery);
    ASSERT_TRUE(deliveryCheck.Load(file));
    // The built-in template plus A and B: saving without a delivery model carries the delivery
    // templates over from the file.
    EXPECT_EQ(3, deliveryCheck.Count());
}

TEST_F(Templates, AFileReadOnlyInPartIsNotSilentlyReplaced) {
    Write({{ttDelivery, "A", false}});
    std::string broken = test::ReadAll(file);
    // Puts a template with an element nested in its text before the closing tag, followed by a
    // bare "<Template" that runs into that tag, so the file is no longer well-formed while "A"
    // before it is intact.
    broken.insert(broken.find("</Templates>"), "<Template Name=\"Half\"><TemplateString>x<b>y</b></TemplateString></Template><Template");
    std::ofstream(file, std::ios::trunc) << broken;
    TemplateEditorModel delivery(ttDelivery);
    EXPECT_FALSE(delivery.Load(file));
    EXPECT_TRUE(delivery.LoadFailed());
    EXPECT_FALSE(delivery.LoadError().empty());
    // Adding still works after a failed load, so the model has something to save and the refusal
    // below is about the file, not about a lack of changes.
    delivery.AddTemplate("New");
    std::string error;
    EXPECT_EQ(TemplateSaveResult::SourceIncomplete, SaveReplyTemplates(file, &delivery, nullptr, false, error));
    EXPECT_EQ(broken, test::ReadAll(file));
    // The same through the kind that was never opened.
    TemplateEditorModel incoming(ttIncoming);
    // Load was never called on this model, so it knows of no failure. The save itself has to read
    // the file and notice that it is damaged.
    incoming.AddTemplate("Fwd");
    EXPECT_EQ(TemplateSaveResult::SourceIncomplete, SaveReplyTemplates(file, nullptr, &incoming, false, error));
    EXPECT_EQ(broken, test::ReadAll(file));
    // With the flag set to true the caller accepts the loss, and the same save that was refused
    // above now replaces the file.
    EXPECT_EQ(TemplateSaveResult::Saved, SaveReplyTemplates(file, &delivery, nullptr, true, error));
    EXPECT_NE(broken, test::ReadAll(file));
}

}  // namespace
}  // namespace talvo::console
