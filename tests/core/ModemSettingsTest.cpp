/*
 * Checks the text forms of modem lists and times, then the modem settings over their two stores,
 * an XML profile and an ini file. The stores answer the same calls but keep different rules: the
 * profile holds copies and its changes reach the file through SaveSettings, while the ini store
 * keeps the caller's objects and writes a changed modem or main value at once. The tests therefore
 * look at both the object and the file. The last one moves settings from the ini store into a
 * profile, where both sets of rules meet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cstdlib>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "core/ModemSettings.h"
#include "core/Profile.h"
#include "support/TempDir.h"

using namespace talvo;
using talvo::test::ReadAll;
using talvo::test::TempDir;
using talvo::test::WriteAll;

namespace {

// The sample differs from what the stores fill in by default, such as 08:05 against 15:00 and
// smsptDayOfWeek against smsptDontSend, so a field that was dropped shows in the comparison.
ModemSettingsPtr Modem(const std::string& com, std::vector<std::string> prefixes = {},
                        const std::string& text = "", TDateTime time = datetime::EncodeTime(8, 5, 0, 0)) {
    return std::make_shared<TModemSettings>(com, "1234", "+41790000000", true, false, std::move(prefixes), 9600,
                                            smsptDayOfWeek, std::vector<std::string>{"1", "3"}, "+41791111111",
                                            text, time);
}

// Lets times be compared as text to the minute, so neither a date part nor the fraction behind the
// raw value matters. In this format nn is the minutes.
std::string HourMinute(TDateTime t) { return datetime::Format("hh:nn", t); }

class ModemSettingsXml : public ::testing::Test {
protected:
    TempDir dir_;
    std::string file_ = dir_ / "settings.xml";
};

class ModemSettingsIni : public ::testing::Test {
protected:
    TempDir dir_;
    std::string file_ = dir_ / "Modemgate.ini";
};

}  // namespace

// ---------------------------------------------------------------------------
// Comma lists

TEST(ModemSettingsCommaText, WrittenAndReadBack) {
    struct Case {
        std::vector<std::string> items;
        const char* text;
    };
    // Items holding a blank, tab, comma or quote are quoted, with inner quotes doubled. One empty
    // item needs "" to differ from an empty list, but between commas it is written bare, as in
    // a,,b.
    const Case cases[] = {
        {{"+41", "+43"}, "+41,+43"},
        {{"+41 79"}, "\"+41 79\""},
        {{""}, "\"\""},
        {{}, ""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"a,b", "c"}, "\"a,b\",c"},
        {{"a", "", "b"}, "a,,b"},
        {{"tab\there"}, "\"tab\there\""},
        {{"Z\xC3\xBCrich", "1"}, "Z\xC3\xBCrich,1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToCommaText(c.items), c.text);
        EXPECT_EQ(FromCommaText(c.text), c.items) << c.text;
    }
}

TEST(ModemSettingsCommaText, ReadingHandEditedLists) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    // Blanks separate items as commas do, but blanks around a comma add no empty item. A closing
    // comma does: "a," gives two items. A closing quote ends its item even without a separator, so
    // "ab"cd,e gives three, and an unclosed quote runs to the end of the text.
    const Case cases[] = {
        {"a b", {"a", "b"}},
        {"  +41 ,  +43  ", {"+41", "+43"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {"a,,", {"a", "", ""}},
        {"\"open", {"open"}},
        {"\"ab\"cd,e", {"ab", "cd", "e"}},
        {"\"a b\" c", {"a b", "c"}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(FromCommaText(c.text), c.items) << c.text;
}

TEST(ModemSettingsCommaText, TimesOfDay) {
    struct Case {
        const char* text;
        bool ok;
        const char* asWritten;
    };
    // Hours run to 23 and minutes to 59, with seconds optional. Writing cuts the seconds off and
    // does not round: 23:59:59 comes back as 23:59.
    const Case cases[] = {
        {"15:00", true, "15:00"}, {"7:05", true, "07:05"}, {"23:59:59", true, "23:59"},
        {" 8:30 ", true, "08:30"}, {"24:00", false, ""},   {"12:60", false, ""},
        {"noon", false, ""},      {"15", false, ""},       {"", false, ""},
        {"1:2:3:4", false, ""},   {"-1:00", false, ""},
    };
    for (const auto& c : cases) {
        TDateTime t = 0;
        EXPECT_EQ(TryParseModemTime(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(FormatModemTime(t), c.asWritten) << c.text;
        }
    }
    EXPECT_EQ(FormatModemTime(DefaultModemSMSTime()), "15:00");
    EXPECT_EQ(FormatModemTime(datetime::EncodeDateTime({2024, 5, 1, 9, 7, 0, 0})), "09:07") << "the date is ignored";
}

// ---------------------------------------------------------------------------
// Over the profile

TEST_F(ModemSettingsXml, MissingProfileFileIsCreatedWithDefaults) {
    // The constructor itself makes the file, with no SaveSettings call. Reading it back below with
    // Loadprofile shows that the defaults are stored in it and not just held in memory.
    TSettingsXML settings(file_);
    // Needs xmllint on the path: a missing command gives a nonzero status too and fails the check.
    // The quotes keep a blank in the folder's name from splitting the argument.
    int status = std::system(("xmllint --noout '" + file_ + "'").c_str());
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(settings.GetModemsCount(), 0);
    EXPECT_EQ(settings.GetLogLevel(), 2);
    EXPECT_EQ(settings.GetModemCheckInterval(), 30);
    EXPECT_FALSE(settings.GetStartMDWithSMSServer());
    EXPECT_EQ(settings.GetUseDefaultModem(), udmNever);
    EXPECT_EQ(settings.GetDefaultLanguage(), "English");
    EXPECT_EQ(settings.Profile()->Get_Path(), file_);
    auto saved = Loadprofile(file_);
    EXPECT_EQ(saved->Get_Server()->Get_Sms_live_time_in_server(), 12) << "the defaults of a new profile";
    EXPECT_EQ(saved->Get_IMAP_connection()->Get_IMAPPort(), 143);

    // Only the file is created when missing, not its folder, and a file that cannot be parsed is
    // an error, not a reason to fall back on defaults.
    EXPECT_THROW(TSettingsXML(dir_ / "missing-folder/settings.xml"), EInOutError);
    WriteAll(dir_ / "broken.xml", "<profile>");
    EXPECT_THROW(TSettingsXML(dir_ / "broken.xml"), EXMLDocError);
}

TEST_F(ModemSettingsXml, AddModemKeepsOnlyTheConnectionKeysSetModemAll) {
    TSettingsXML settings(file_);
    auto modem = Modem("COM3", {"+41", "+43"}, "daily check");
    modem->default_ = true;
    EXPECT_EQ(settings.AddModem(modem), 0);
    modem->COMName = "COM9";  // the settings hold a copy
    auto added = settings.GetModem(0);
    EXPECT_NE(added, modem);
    EXPECT_EQ(added->COMName, "COM3");
    EXPECT_EQ(added->PINCode, "1234");
    EXPECT_EQ(added->phoneNumber, "+41790000000");
    EXPECT_TRUE(added->enabled);
    EXPECT_TRUE(added->default_);
    EXPECT_EQ(added->prefixes, (std::vector<std::string>{"+41", "+43"}));
    EXPECT_EQ(added->baudRate, 9600u);
    // The modem passed in had a day-of-week plan, a phone and a text, and 08:05 as its time.
    // AddModem drops all of that and the periodic fields get their defaults; SetModem below is
    // what stores them.
    EXPECT_EQ(added->sendSMSPeriodType, smsptDontSend);
    EXPECT_TRUE(added->sendSMSPeriods.empty());
    EXPECT_EQ(added->sendSMSPhone, "");
    EXPECT_EQ(added->sendSMSText, "");
    EXPECT_EQ(HourMinute(added->sendSMSTime), "15:00");

    settings.SetModem(0, modem);
    auto set = settings.GetModem(0);
    EXPECT_EQ(set->COMName, "COM9");
    EXPECT_EQ(set->sendSMSPeriodType, smsptDayOfWeek);
    EXPECT_EQ(set->sendSMSPeriods, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(set->sendSMSPhone, "+41791111111");
    EXPECT_EQ(set->sendSMSText, "daily check");
    EXPECT_EQ(HourMinute(set->sendSMSTime), "08:05");

    // The list holds one modem, so 1 is just past its end. This store refuses such an index, where
    // the ini store appends on SetModem and returns null from GetModem.
    EXPECT_THROW(settings.SetModem(1, modem), EListError);
    EXPECT_THROW(settings.GetModem(1), EListError);
    EXPECT_THROW(settings.GetModem(-1), EListError);

    // Nothing reaches the file before SaveSettings.
    EXPECT_EQ(Loadprofile(file_)->Get_Modems()->Get_ModemList()->GetModemsCount(), 0);
    EXPECT_TRUE(settings.SaveSettings());
    pugi::xml_document doc;
    // The file is read with pugixml alone, so the element names are checked apart from the classes
    // that write them. A missing child would read as empty text and fail.
    ASSERT_TRUE(doc.load_file(file_.c_str()));
    const pugi::xml_node m = doc.select_node("/profile/modems/modem_list/modem").node();
    EXPECT_STREQ(m.child_value("prefixes"), "+41,+43");
    EXPECT_STREQ(m.child_value("smsPeriods"), "1,3");
    EXPECT_STREQ(m.child_value("smsTime"), "08:05");
    EXPECT_STREQ(m.child_value("default"), "true");
    EXPECT_STREQ(m.child_value("BaudRate"), "9600");
}

TEST_F(ModemSettingsXml, StoredListsAndTimes) {
    // A time out of range, 25:99, must not stop the load; it falls back to the default. Stored
    // numbers map onto the enums: use_default_modem 1 is udmIfNoGateway and smsPeriodType 4 is
    // smsptDayOfYear.
    WriteAll(file_, "<?xml version=\"1.0\"?><profile><modems><modem_list>"
                    "<modem><COM_name>COM1</COM_name><smsTime>25:99</smsTime>"
                    "<prefixes>\"+41 79\",+43</prefixes><smsPeriods> 1 2 ,3 </smsPeriods></modem>"
                    "<modem><smsTime>6:30</smsTime><smsPeriodType>4</smsPeriodType></modem>"
                    "</modem_list><use_default_modem>1</use_default_modem></modems></profile>");
    TSettingsXML settings(file_);
    EXPECT_EQ(settings.GetUseDefaultModem(), udmIfNoGateway);
    auto first = settings.GetModem(0);
    EXPECT_EQ(HourMinute(first->sendSMSTime), "15:00") << "a time that is no time";
    EXPECT_EQ(first->prefixes, (std::vector<std::string>{"+41 79", "+43"}));
    EXPECT_EQ(first->sendSMSPeriods, (std::vector<std::string>{"1", "2", "3"}));
    auto second = settings.GetModem(1);
    EXPECT_EQ(HourMinute(second->sendSMSTime), "06:30");
    EXPECT_EQ(second->sendSMSPeriodType, smsptDayOfYear);

    // A prefix holding a blank is stored quoted; the list text loses its outer blanks.
    first->prefixes = {" +41 79", "+43"};
    // One empty item is not the same as no items: it is stored as a pair of quotes and so comes
    // back as one empty string.
    first->sendSMSPeriods = {""};
    settings.SetModem(0, first);
    auto profile = settings.Profile()->Get_Modems()->Get_ModemList()->GetModem(0);
    EXPECT_EQ(profile->GetPrefixes(), "\" +41 79\",+43");
    EXPECT_EQ(profile->GetsendSMSPeriods(), "\"\"");
    EXPECT_EQ(settings.GetModem(0)->sendSMSPeriods, std::vector<std::string>{""});
}

TEST_F(ModemSettingsXml, OverAProfileTheCallerHolds) {
    WriteAll(file_, "<?xml version=\"1.0\"?><profile><server><language>German</language></server></profile>");
    auto profile = Loadprofile(file_);
    // The settings receive no file name here, so the profile has to carry the path before
    // SaveSettings can write.
    profile->Set_Path(file_);
    TSettingsXML settings(profile);
    EXPECT_EQ(settings.GetDefaultLanguage(), "German");
    settings.SetLogLevel(0);
    settings.SetModemCheckInterval(45);
    settings.SetStartMDWithSMSServer(true);
    settings.SetUseDefaultModem(udmAlways);
    settings.AddModem(Modem("COM4"));
    EXPECT_EQ(profile->Get_Modems()->GetModemCheckInterval(), 45) << "the caller's profile is changed";
    EXPECT_TRUE(settings.SaveSettings());
    TSettingsXML reread(file_);
    EXPECT_EQ(reread.GetLogLevel(), 0);
    EXPECT_EQ(reread.GetModemCheckInterval(), 45);
    EXPECT_TRUE(reread.GetStartMDWithSMSServer());
    EXPECT_EQ(reread.GetUseDefaultModem(), udmAlways);
    EXPECT_EQ(reread.GetModem(0)->COMName, "COM4");
    settings.ClearModems();
    EXPECT_EQ(settings.GetModemsCount(), 0);
    EXPECT_THROW(settings.AddModem(nullptr), EArgumentException);
}

// ---------------------------------------------------------------------------
// Over Modemgate.ini

TEST_F(ModemSettingsIni, LoadsModemSectionsInFileOrderAndRewritesThem) {
    WriteAll(file_,
             "[Main]\r\nLogLevel=3\r\n\r\n"
             "[Modem#5]\r\nCOMName=COM5\r\nPrefix#7=+49\r\nPrefix#3=+41\r\nBaudRate=0x2580\r\n\r\n"
             "[OldModem#1]\r\nCOMName=COM1\r\n\r\n"
             "[Modem#2]\r\nCOMName=COM2\r\nEnabled=0\r\nDefault=1\r\nSMSTime=noon\r\nSMSPeriodType=2\r\n"
             "SMSPeriods=1,5\r\nSMSText=Hello\r\nSMSPhone=+4100\r\nPINCode=0000\r\nPhoneNumber=+4177\r\n\r\n"
             "[Other]\r\nKeep=yes\r\n");
    // Sections are taken in file order, so Modem#5 becomes index 0 and Modem#2 index 1. Prefix
    // keys go by position in the same way, #7 before #3. The rate 0x2580 is 9600: 2*4096 + 5*256 +
    // 8*16.
    TSettingsIni settings(file_);
    ASSERT_EQ(settings.GetModemsCount(), 2) << "OldModem#1 is no modem section";
    auto a = settings.GetModem(0), b = settings.GetModem(1);
    EXPECT_EQ(a->COMName, "COM5");
    EXPECT_EQ(a->prefixes, (std::vector<std::string>{"+49", "+41"})) << "in the order of the keys";
    EXPECT_TRUE(a->enabled) << "Enabled defaults to true here";
    EXPECT_EQ(a->baudRate, 9600u);
    EXPECT_EQ(HourMinute(a->sendSMSTime), "15:00");
    EXPECT_EQ(b->COMName, "COM2");
    EXPECT_FALSE(b->enabled);
    EXPECT_TRUE(b->default_);
    EXPECT_EQ(HourMinute(b->sendSMSTime), "15:00");
    EXPECT_EQ(b->sendSMSPeriodType, smsptDayOfWeek);
    EXPECT_EQ(b->sendSMSPeriods, (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(b->sendSMSText, "Hello");
    EXPECT_EQ(b->sendSMSPhone, "+4100");
    EXPECT_EQ(b->PINCode, "0000");
    EXPECT_EQ(b->phoneNumber, "+4177");
    // Past the end this store gives null instead of throwing. The second call shows that asking
    // does not lengthen the list.
    EXPECT_EQ(settings.GetModem(2), nullptr);
    EXPECT_EQ(settings.GetModem(2), nullptr);
    EXPECT_EQ(settings.GetModem(1), b) << "the list's own object";

    // Saving removes the old modem sections and writes the list again at the end, numbered from 0,
    // with the prefixes renumbered as well. OldModem#1 goes too, although loading passed it over,
    // while Main and Other stay. The second modem had no BaudRate and gets 115200 written out.
    EXPECT_TRUE(settings.SaveSettings());
    EXPECT_EQ(ReadAll(file_),
              "[Main]\r\nLogLevel=3\r\n\r\n[Other]\r\nKeep=yes\r\n\r\n"
              "[Modem#0]\r\nCOMName=COM5\r\nPINCode=\r\nPhoneNumber=\r\nEnabled=1\r\nDefault=0\r\n"
              "BaudRate=9600\r\nPrefix#0=+49\r\nPrefix#1=+41\r\nSMSPeriodType=0\r\nSMSPeriods=\r\n"
              "SMSPhone=\r\nSMSText=\r\nSMSTime=15:00\r\n\r\n"
              "[Modem#1]\r\nCOMName=COM2\r\nPINCode=0000\r\nPhoneNumber=+4177\r\nEnabled=0\r\nDefault=1\r\n"
              "BaudRate=115200\r\nSMSPeriodType=2\r\nSMSPeriods=1,5\r\nSMSPhone=+4100\r\nSMSText=Hello\r\n"
              "SMSTime=15:00\r\n");
    TSettingsIni reread(file_);
    EXPECT_EQ(reread.GetModem(0)->prefixes, (std::vector<std::string>{"+49", "+41"}));
}

TEST_F(ModemSettingsIni, MainValuesDefaultsAndNumberForms) {
    TSettingsIni empty(file_);
    EXPECT_EQ(empty.GetModemsCount(), 0);
    EXPECT_EQ(empty.GetLogLevel(), 1) << "1 here, 2 in the profile";
    EXPECT_EQ(empty.GetModemCheckInterval(), 30);
    EXPECT_FALSE(empty.GetStartMDWithSMSServer());
    EXPECT_EQ(empty.GetUseDefaultModem(), udmNever);
    EXPECT_EQ(empty.GetDefaultLanguage(), "English");
    EXPECT_TRUE(empty.SaveSettings());
    EXPECT_NE(::access(file_.c_str(), F_OK), 0) << "no modems to write: no file made";

    struct Case {
        const char* value;
        int32_t interval;
        bool start;
    };
    // The same text goes into a number and a flag. Hex is read in both spellings, a number other
    // than 0 turns the flag on, even -2, and empty or unreadable text gives the defaults, 30 and
    // off.
    const Case cases[] = {
        {"0x1F", 31, true}, {"$1F", 31, true}, {"abc", 30, false}, {"", 30, false},
        {"0", 0, false},    {" 12 ", 12, true}, {"-2", -2, true},
    };
    for (const auto& c : cases) {
        WriteAll(file_, std::string("[Main]\nModemCheckInterval=") + c.value + "\nStartMDWithSMSServer=" + c.value +
                            "\nLogLevel=" + c.value + "\nDefaultLanguage=German\n");
        TSettingsIni s(file_);
        EXPECT_EQ(s.GetModemCheckInterval(), c.interval) << c.value;
        EXPECT_EQ(s.GetStartMDWithSMSServer(), c.start) << c.value;
        EXPECT_EQ(s.GetDefaultLanguage(), "German");
    }

    TSettingsIni s(file_);
    // No SaveSettings follows these setters: the file is read straight after them. Its lines came
    // in ending in LF, and the ones written end in CRLF.
    s.SetUseDefaultModem(udmAlways);
    s.SetLogLevel(4);
    s.SetModemCheckInterval(90);
    s.SetStartMDWithSMSServer(true);
    const std::string content = ReadAll(file_);
    EXPECT_NE(content.find("UseDefaultModem=2\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("LogLevel=4\r\n"), std::string::npos);
    EXPECT_NE(content.find("ModemCheckInterval=90\r\n"), std::string::npos);
    EXPECT_NE(content.find("StartMDWithSMSServer=1\r\n"), std::string::npos);
    EXPECT_EQ(s.GetUseDefaultModem(), udmAlways);
}

TEST_F(ModemSettingsIni, ModemChangesReachTheFileAtOnce) {
    TSettingsIni settings(file_);
    auto modem = Modem("COM7", {"+41", "+43", "+49"}, "line one\r\nline two");
    EXPECT_EQ(settings.AddModem(modem), 0);
    EXPECT_EQ(settings.GetModem(0), modem) << "the list keeps the object it was given";
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "SIM PINs: not for everybody";
    std::string content = ReadAll(file_);
    EXPECT_NE(content.find("Prefix#0=+41\r\nPrefix#1=+43\r\nPrefix#2=+49\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("SMSText=line one line two\r\n"), std::string::npos) << "no line break reaches the file";
    EXPECT_NE(content.find("SMSTime=08:05\r\n"), std::string::npos);
    EXPECT_NE(content.find("SMSPeriods=1,3\r\n"), std::string::npos);

    // COM8 comes without prefixes, so all three old Prefix# keys have to go with the modem it
    // replaces. Index 5 lies beyond the list of one, so COM9 lands at index 1.
    settings.SetModem(0, Modem("COM8"));
    settings.SetModem(5, Modem("COM9"));  // beyond the list: appended
    ASSERT_EQ(settings.GetModemsCount(), 2);
    TSettingsIni reread(file_);
    ASSERT_EQ(reread.GetModemsCount(), 2);
    EXPECT_EQ(reread.GetModem(0)->COMName, "COM8");
    EXPECT_EQ(reread.GetModem(1)->COMName, "COM9");
    EXPECT_EQ(reread.GetModem(1)->sendSMSPeriods, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(ReadAll(file_).find("Prefix#"), std::string::npos) << "the old modem's prefixes went with it";

    settings.ClearModems();
    EXPECT_EQ(ReadAll(file_).find("Modem#"), std::string::npos);
    EXPECT_EQ(TSettingsIni(file_).GetModemsCount(), 0);
    EXPECT_THROW(settings.GetModem(-1), EListError);
    // Free must leave the object itself usable: it lives on the stack and is asked for its count
    // afterwards.
    settings.Free();
    EXPECT_EQ(settings.GetModemsCount(), 0);
}

TEST_F(ModemSettingsIni, MigrationIntoTheProfileDropsThePeriodicSms) {
    WriteAll(file_, "[Main]\nLogLevel=0\nModemCheckInterval=20\nStartMDWithSMSServer=1\nUseDefaultModem=1\n"
                    "DefaultLanguage=German\n[Modem#0]\nCOMName=COM3\nPrefix#0=+41\nSMSText=hi\nSMSPeriodType=1\n"
                    "[Modem#1]\nCOMName=COM4\nEnabled=0\n");
    auto profile = Newprofile();
    TSettingsXML dest(profile);
    // A modem already in the target: the count of 2 afterwards shows that copying replaces the
    // list and does not add to it.
    dest.AddModem(Modem("COM1"));
    TSettingsIni source(file_);
    CopyModemSettings(source, dest);
    EXPECT_EQ(dest.GetLogLevel(), 0);
    EXPECT_EQ(dest.GetModemCheckInterval(), 20);
    EXPECT_TRUE(dest.GetStartMDWithSMSServer());
    EXPECT_EQ(dest.GetUseDefaultModem(), udmIfNoGateway);
    EXPECT_EQ(dest.GetDefaultLanguage(), "English") << "the language is not copied";
    ASSERT_EQ(dest.GetModemsCount(), 2);
    EXPECT_EQ(dest.GetModem(0)->COMName, "COM3");
    EXPECT_EQ(dest.GetModem(0)->prefixes, std::vector<std::string>{"+41"});
    EXPECT_TRUE(dest.GetModem(0)->enabled);
    // The source had the text hi and period type 1. Both end as defaults, the same outcome as for
    // a modem that AddModem puts into the profile.
    EXPECT_EQ(dest.GetModem(0)->sendSMSText, "");
    EXPECT_EQ(dest.GetModem(0)->sendSMSPeriodType, smsptDontSend);
    EXPECT_FALSE(dest.GetModem(1)->enabled);
}
