// The tools of the console without Qt: the admin report request, the modem list
// and its INI migration, the modem state cells, the address-book search, list,
// loader and report, and the sign-in's code reading.
#include <gtest/gtest.h>

#include <filesystem>

#include "console/core/AddressBookImport.h"
#include "console/core/AdminReportRequest.h"
#include "console/core/GoogleSignInFlow.h"
#include "console/core/ModemList.h"
#include "console/core/ModemStatusCells.h"
#include "core/ModemSettings.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "support/TempDir.h"
#include "tests/console/FakeAddressBooks.h"

namespace talvo::console {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- admin report

TDateTime Day(int y, int m, int d) { return datetime::EncodeDate(y, m, d); }

// The address list is filled while the filter flag is false, so the flag alone decides: the check
// passes and the command data ends after the two dates, without a fourth field.
TEST(AdminReport, FilterOffGivesThreeFieldsEvenWithUsersChecked) {
    AdminReportRequest r{"boss@example.com", Day(2026, 3, 1), Day(2026, 3, 31), false, {"a@example.com"}};
    EXPECT_EQ(CheckAdminReportRequest(r), AdminReportProblem::None);
    // Fields are joined with semicolons and dates are written day first with leading zeros, so 1
    // March 2026 becomes 01.03.2026.
    EXPECT_EQ(AdminReportCommandData(r), "boss@example.com;01.03.2026;31.03.2026");
}

// The addresses go in as c, a, b and must come out in that order, so sorting them on the way would
// fail here.
TEST(AdminReport, FilterOnListsTheCheckedUsersInListOrder) {
    AdminReportRequest r{"boss@example.com", Day(2026, 12, 14), Day(2026, 12, 15), true,
                         {"c@example.com", "a@example.com", "b@example.com"}};
    EXPECT_EQ(AdminReportCommandData(r),
              "boss@example.com;14.12.2026;15.12.2026;c@example.com;a@example.com;b@example.com");
}

// The first case has two problems at once, an empty address and a filter without users, and
// expects InvalidEmail: the address is checked before the user list. The last case shows that an
// empty list is accepted while the filter is off. "boss@" shows that an at sign alone does not
// make an address valid.
TEST(AdminReport, ChecksInTheDialogsOrder) {
    struct Case {
        const char* email;
        bool filter;
        std::vector<std::string> users;
        AdminReportProblem problem;
    };
    const Case cases[] = {
        {"", true, {}, AdminReportProblem::InvalidEmail},
        {"boss.example.com", false, {}, AdminReportProblem::InvalidEmail},
        {"boss@", false, {}, AdminReportProblem::InvalidEmail},
        {"boss@example.com", true, {}, AdminReportProblem::NoUsers},
        {"boss@example.com", false, {}, AdminReportProblem::None},
    };
    for (const Case& c : cases) {
        // The cases share one assertion, so the trace names the address that failed.
        SCOPED_TRACE(c.email);
        AdminReportRequest r{c.email, Day(2026, 1, 1), Day(2026, 1, 2), c.filter, c.users};
        EXPECT_EQ(CheckAdminReportRequest(r), c.problem);
    }
}

// The texts are compared character by character, line breaks included: the stored text breaks with
// a bare line feed, the other one with carriage return and line feed.
TEST(AdminReport, AnswerTextsAndReportUsers) {
    EXPECT_EQ(AdminReportStoredText(true), "Report request was sent to the TalvoSMS Server.");
    EXPECT_EQ(AdminReportStoredText(false),
              "Report request was sent to the TalvoSMS Server.\nPlease start the TalvoSMS Server to get the report.");
    EXPECT_EQ(AdminReportNotStoredText(), "The report request cannot be sent.\r\nPlease check logs.");
    // The blank before the second address is trimmed, and the empty pieces left by the trailing
    // ";;" are dropped rather than returned as empty users.
    EXPECT_EQ(SplitReportUsers("a@x.com; b@x.com;;"), (std::vector<std::string>{"a@x.com", "b@x.com"}));
    EXPECT_TRUE(SplitReportUsers("").empty());
}

// ---------------------------------------------------------------- modem list

TEST(ModemList, FieldChecks) {
    struct Case {
        const char* port;
        const char* phone;
        bool ok;
    };
    // The port must be upper-case COM followed by a number, with no blank in front, so "com3",
    // "COMx" and " COM3" are refused. The phone number only has to be filled here: "1" passes.
    const Case cases[] = {
        {"COM3", "+41790000000", true},  {"COM12", "1", true},   {"com3", "+41790000000", false},
        {"COM", "+41790000000", false},  {"COMx", "1", false},   {" COM3", "1", false},
        {"COM3", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " / " + c.phone);
        ModemFields f;
        f.port = c.port;
        f.phone = c.phone;
        const std::string error = ValidateModemFields(f);
        // An empty string means the fields are valid. Otherwise it holds the message for the user,
        // which is streamed so that a wrongly refused case shows its reason.
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
    ModemFields portless;
    portless.phone = "1";
    EXPECT_EQ(ValidateModemFields(portless), "Please fill the COM port (\"COMxx\", where \"xx\" - port number).");
    ModemFields phoneless;
    phoneless.port = "COM1";
    EXPECT_EQ(ValidateModemFields(phoneless), "Please fill the modem phone number.");
}

TEST(ModemList, PrefixesKeepTheFirstOfEqualTexts) {
    EXPECT_EQ(DistinctPrefixes({"+41", "+41", "+43"}), (std::vector<std::string>{"+41", "+43"}));
    // The comparison ignores case: "AB" counts as a repeat of "ab", and the spelling that came
    // first stays.
    EXPECT_EQ(DistinctPrefixes({"ab", "AB", "+1"}), (std::vector<std::string>{"ab", "+1"}));
}

TEST(ModemList, BaudRateOutsideTheListShowsAsDefault) {
    // A stored rate that the list does not offer, such as 460800, falls back to 115200, while a
    // listed one such as 9600 is kept.
    EXPECT_EQ(SelectBaudRate(460800), 115200u);
    EXPECT_EQ(SelectBaudRate(9600), 9600u);
    int32_t s = 0;
    EXPECT_TRUE(ParseCheckInterval("30", s));
    EXPECT_EQ(s, 30);
    // Failure is told by the return value. The test does not look at s after a failed parse, so it
    // promises nothing about its content then.
    EXPECT_FALSE(ParseCheckInterval("abc", s));
    EXPECT_FALSE(ParseCheckInterval("", s));
}

// A caption is the modem's position plus one, with a star for the default, and "+" closes the row
// even when the list is empty. Marking the second modem takes the mark from the first, so two
// stars cannot stand together. After Remove(0) the former "2" becomes "1", so a caption must not
// be kept as a lasting identity of a modem.
TEST(ModemList, DefaultMarkMovesAndTabsFollow) {
    ModemListModel m;
    m.AddNewModem(0);
    m.AddNewModem(0);
    EXPECT_EQ(m.TabCaptions(), (std::vector<std::string>{"1", "2", "+"}));
    m.SetDefault(0, true);
    EXPECT_EQ(m.TabCaptions(), (std::vector<std::string>{"1*", "2", "+"}));
    m.SetDefault(1, true);
    EXPECT_EQ(m.TabCaptions(), (std::vector<std::string>{"1", "2*", "+"}));
    // Taking the mark away does not pass it to another modem: a list without a default is a valid
    // state.
    m.SetDefault(1, false);
    EXPECT_EQ(m.TabCaptions(), (std::vector<std::string>{"1", "2", "+"}));
    m.Remove(0);
    EXPECT_EQ(m.TabCaptions(), (std::vector<std::string>{"1", "+"}));
    EXPECT_EQ(ModemListModel().TabCaptions(), (std::vector<std::string>{"+"}));
}

TEST(ModemList, NewModemValues) {
    ModemListModel m;
    // The time is read once and handed to AddNewModem, which makes the exact comparison at the end
    // possible without a tolerance.
    const TDateTime now = datetime::Now();
    const int i = m.AddNewModem(now);
    const TModemSettings& s = m.At(i);
    EXPECT_EQ(s.COMName, "");
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.default_);
    EXPECT_EQ(s.baudRate, 115200u);
    EXPECT_EQ(s.sendSMSPeriodType, smsptDontSend);
    EXPECT_EQ(s.sendSMSTime, now);
}

// Builds a modem with a periodic SMS on days "2" and "5" at 07:30. The tests look for these values
// again after a list write or a migration, so changing them here means changing the expectations
// there. The baud parameter lets a test bring in a rate that the list does not offer.
ModemSettingsPtr PeriodicModem(const std::string& port, uint32_t baud = 9600) {
    return std::make_shared<TModemSettings>(port, "1234", "+41790000001", true, false,
                                            std::vector<std::string>{"+41"}, baud, smsptDayOfWeek,
                                            std::vector<std::string>{"2", "5"}, "+41790000099", "weekly check",
                                            datetime::EncodeTime(7, 30, 0, 0));
}

// Takes two modems the whole way round: settings to model with Load, model to form values with
// Fields, back with Store, and into the settings with WriteTo. The test edits only the prefixes
// and the default mark of the first modem, so the SMS type, days, phone, text and time must arrive
// unchanged.
TEST(ModemList, WritingTheListKeepsThePeriodicSms) {
    auto profile = Newprofile();
    profile->SetDefault();
    TSettingsXML settings(profile);
    settings.AddModem(PeriodicModem("COM1"));
    settings.SetModem(0, PeriodicModem("COM1"));
    settings.AddModem(PeriodicModem("COM2", 460800));
    settings.SetModem(1, PeriodicModem("COM2", 460800));

    ModemListModel m = ModemListModel::Load(settings);
    ASSERT_EQ(m.Count(), 2);
    EXPECT_EQ(m.Fields(1).baudRate, 115200u);  // shown as the list's default
    ModemFields f = m.Fields(0);
    f.prefixes = {"+41", "+41", "+43"};
    f.isDefault = true;
    m.Store(0, f);
    // Storing unedited fields still changes the modem: Fields already gave 115200 in place of
    // 460800, and that shown rate is what the settings hold afterwards.
    m.Store(1, m.Fields(1));
    m.WriteTo(settings);

    ASSERT_EQ(settings.GetModemsCount(), 2);
    auto first = settings.GetModem(0);
    EXPECT_EQ(first->prefixes, (std::vector<std::string>{"+41", "+43"}));
    EXPECT_TRUE(first->default_);
    EXPECT_EQ(first->sendSMSPeriodType, smsptDayOfWeek);
    EXPECT_EQ(first->sendSMSPeriods, (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(first->sendSMSPhone, "+41790000099");
    EXPECT_EQ(first->sendSMSText, "weekly check");
    EXPECT_EQ(FormatModemTime(first->sendSMSTime), "07:30");
    EXPECT_EQ(settings.GetModem(1)->baudRate, 115200u);
    EXPECT_EQ(settings.GetModem(1)->sendSMSText, "weekly check");
}

// Prepares an INI with one modem and a few general settings beside a default profile. GoogleTest
// builds a new fixture for each test, so a migration in one test does not use up the INI of the
// other.
class Migration : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the other steps, so that what is logged from here on goes to the test's own
        // directory.
        SetLogFileName(dir / "talvodesk.log");
        TSettingsIni ini(dir / "Modemgate.ini");
        ini.SetLogLevel(0);
        ini.SetModemCheckInterval(45);
        ini.SetStartMDWithSMSServer(true);
        ini.SetUseDefaultModem(udmAlways);
        ini.AddModem(PeriodicModem("COM4"));
        ini.Free();
        profile = Newprofile();
        profile->SetDefault();
        // The settings file exists before the migration starts, so its mere presence proves
        // nothing; a test has to read the values in it.
        profile->SaveProfile(dir / "settings.xml");
    }
    test::TempDir dir;
    std::shared_ptr<IXMLProfileType> profile;
};

TEST_F(Migration, SavesTheProfileBeforeTheIniGoes) {
    TSettingsXML dest(profile);
    bool iniPresentAtSave = false;
    // The callback is the migration's save step. It notes whether the INI is still there at the
    // moment of saving, which a check after the call could not show. If the INI were moved first,
    // an interruption before the save would leave the modems in neither place.
    const auto result = MigrateModemgateIni(dir.path(), dest, [&] {
        iniPresentAtSave = fs::exists(dir / "Modemgate.ini");
        profile->SaveProfile(dir / "settings.xml");
    });
    EXPECT_EQ(result, ModemIniMigration::Migrated);
    EXPECT_TRUE(iniPresentAtSave);
    EXPECT_FALSE(fs::exists(dir / "Modemgate.ini"));
    EXPECT_TRUE(fs::exists(dir / "Modemgate.ini.migrated"));
    // On disk, with every value of the modem.
    TSettingsXML saved(dir / "settings.xml");
    // Read through a new settings object from the file instead of through dest, so a value that
    // reached only the profile in memory would fail here.
    ASSERT_EQ(saved.GetModemsCount(), 1);
    EXPECT_EQ(saved.GetModem(0)->COMName, "COM4");
    EXPECT_EQ(saved.GetModem(0)->sendSMSText, "weekly check");
    EXPECT_EQ(saved.GetModemCheckInterval(), 45);
    EXPECT_EQ(saved.GetUseDefaultModem(), udmAlways);
    // A second run finds no file under the old name and reports NoFile, so repeating the migration
    // at a later start does not import the modems twice.
    EXPECT_EQ(MigrateModemgateIni(dir.path(), dest, [] {}), ModemIniMigration::NoFile);
}

// The save callback throws, and the migration must turn that into Failed instead of letting the
// exception out. The INI keeps its name, so a later run can try again.
TEST_F(Migration, AFailedSaveKeepsTheIni) {
    TSettingsXML dest(profile);
    std::string error;
    const auto result = MigrateModemgateIni(
        dir.path(), dest, [] { throw EInOutError("disk full"); }, &error);
    EXPECT_EQ(result, ModemIniMigration::Failed);
    // Searched for rather than compared, because the message may have other words around the
    // exception's text.
    EXPECT_NE(error.find("disk full"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "Modemgate.ini"));
    EXPECT_FALSE(fs::exists(dir / "Modemgate.ini.migrated"));
}

// ---------------------------------------------------------------- modem state cells

TEST(ModemStatusCells, NetworkStatus) {
    struct Case {
        std::optional<int32_t> status;
        const char* text;
        Rgb colour;
    };
    // An empty optional stands for a missing SIM card and has a stronger red than the error
    // states. Of the numbers, 1 and 5 are green, 2 is yellow, and 0, 3, 4 and 6 are light red.
    const Case cases[] = {
        {std::nullopt, "No SIM card", kRed}, {0, "Error", kLightRed},     {1, "Home network", kGreen},
        {2, "Searching...", kYellow},        {3, "Denied", kLightRed},    {4, "Error", kLightRed},
        {5, "Roaming", kGreen},              {6, "Error", kLightRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ModemStatusCell cell = ModemStatusCells::Network(c.status);
        // The network cell brings its own text and colour even in the good states, unlike the
        // ICCID cell, which is custom only when the card is missing.
        EXPECT_TRUE(cell.custom);
        EXPECT_EQ(cell.text, c.text);
        EXPECT_EQ(cell.colour, c.colour);
    }
}

TEST(ModemStatusCells, SimCardAndLastSuccess) {
    EXPECT_FALSE(ModemStatusCells::Iccid(std::string("8941")).custom);
    EXPECT_EQ(ModemStatusCells::Iccid(std::nullopt).text, "No SIM card");
    // An empty string counts as a missing card just like an absent value.
    EXPECT_EQ(ModemStatusCells::Iccid(std::string()).colour, kRed);

    // The check runs at 10:00:00, and a success up to one minute old is green: 09:59:00 still
    // passes, 61 seconds back does not. The limit is tried with a time got by subtraction and with
    // one encoded from calendar parts, so a rounding difference between the two must not turn the
    // cell red.
    const TDateTime check = datetime::EncodeDateTime({2026, 12, 15, 10, 0, 0, 0});
    auto at = [](int sec, int ms) { return datetime::EncodeDateTime({2026, 12, 15, 9, 59, sec, ms}); };
    EXPECT_EQ(ModemStatusCells::LastSuccess(check, check, "t").colour, kGreen);
    EXPECT_EQ(ModemStatusCells::LastSuccess(datetime::IncMinute(check, -1), check, "t").colour, kGreen);
    EXPECT_EQ(ModemStatusCells::LastSuccess(at(0, 0), check, "t").colour, kGreen);
    EXPECT_EQ(ModemStatusCells::LastSuccess(datetime::IncSecond(check, -61), check, "t").colour, kLightRed);
    EXPECT_EQ(ModemStatusCells::LastSuccess(std::nullopt, check, "").colour, kLightRed);
    // The third argument is shown as it is given; the two times only decide the colour.
    EXPECT_EQ(ModemStatusCells::LastSuccess(check, check, "15.12.2026 10:00").text, "15.12.2026 10:00");
}

// ---------------------------------------------------------------- address book

TEST(AddressBook, SearchIsAPrefixOfAddressOrName) {
    const std::vector<ContactRow> contacts = {
        {"john@example.com", "Smith, John"}, {"x@example.com", "John Doe"}, {"joe@example.com", "Joe"},
        {"maria@example.com", "Ajo Ajo"},    {"anne@example.com", "Änne"}};
    // The result holds positions in the input. "jo" finds the first contact by address, the second
    // by name and the third by both, while "Ajo Ajo" has it only inside a word and stays out.
    EXPECT_EQ(FilterContacts(contacts, "jo"), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(FilterContacts(contacts, "  JO "), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(FilterContacts(contacts, "ajo"), (std::vector<int>{3}));
    EXPECT_EQ(FilterContacts(contacts, "än"), (std::vector<int>{4}));
    // Case is ignored beyond ASCII too, so a byte-wise lower-casing of the UTF-8 text would not be
    // enough.
    EXPECT_EQ(FilterContacts(contacts, "ÄN"), (std::vector<int>{4}));
    EXPECT_EQ(FilterContacts(contacts, "").size(), contacts.size());
    EXPECT_TRUE(FilterContacts(contacts, "ohn").empty());
}

TEST(AddressBook, ListOfUsersToAdd) {
    UsersToAddList list;
    EXPECT_TRUE(list.Add({"a@example.com", "A"}));
    EXPECT_FALSE(list.Add({"a@example.com", "A again"}));
    EXPECT_TRUE(list.Add({"A@example.com", "exact comparison"}));
    EXPECT_TRUE(list.Add({"b@example.com", "B"}));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(UsersToAddList::CountText(list.Rows()[0]), "0");
    EXPECT_EQ(UsersToAddList::PeriodText(list.Rows()[0]), "30");

    list.ApplyLimits({0}, 100, 7);
    // Row 0 already has 100 and 7. The unlimited count replaces the 100, but the 5 passed along is
    // ignored.
    list.ApplyLimits({0, 2}, kUnlimited, 5);
    EXPECT_EQ(list.Rows()[0].limitsForPeriod, -1);
    EXPECT_EQ(list.Rows()[0].period, 7);  // unlimited keeps the period
    EXPECT_EQ(UsersToAddList::CountText(list.Rows()[0]), "Unlim");
    // The stored period is still 7; only its text is blank while the count is unlimited.
    EXPECT_EQ(UsersToAddList::PeriodText(list.Rows()[0]), "");
    EXPECT_EQ(list.Rows()[1].limitsForPeriod, 0);
    list.ApplyLimitsToAll(20, 10);
    for (const UserToAdd& u : list.Rows()) EXPECT_EQ(u.period, 10);
    // Positions refer to the list as it was before the call and may come in any order. Removing
    // row 0 first and then counting anew would make row 2 point past the end; the former row 1
    // must be what remains.
    list.Remove({2, 0});
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Rows()[0].email, "A@example.com");
}

TEST(AddressBook, LimitsInput) {
    struct Case {
        bool unlimited;
        const char* limits;
        const char* days;
        bool ok;
        int32_t count, period;
    };
    // Unlimited ignores both inputs and yields -1. Otherwise both must be filled, and "12a" or
    // "-5" is refused as a whole instead of being read in part.
    const Case cases[] = {
        {true, "", "", true, -1, 0},   {false, "10", "7", true, 10, 7}, {false, "", "7", false, 0, 0},
        {false, "10", "", false, 0, 0}, {false, "12a", "7", false, 0, 0}, {false, "-5", "7", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limits) + "/" + c.days);
        int32_t count = 0, period = 0;
        EXPECT_EQ(ParseLimitsInput({c.unlimited, c.limits, c.days}, count, period), c.ok);
        if (c.ok) {
            EXPECT_EQ(count, c.count);
            // No period is expected for unlimited, which fits ApplyLimits keeping the old period
            // in that case.
            if (!c.unlimited) {
                EXPECT_EQ(period, c.period);
            }
        }
    }
}

// Gives the tests complete Exchange settings and one fake provider with a filled and an empty
// book. The factory hands out this same shared object, so a test can set its flags before the load
// and read its counters afterwards.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFileName(dir / "talvodesk.log");
        settings.connectionType = ExchangeProvider;
        settings.ewsLogin = "smsbox";
        settings.ewsPassword = "pw";
        settings.ewsUrl = "https://mail.example.com/EWS/Exchange.asmx";
        fake->AddBook("Global Address List", {{"anna@example.com", "Anna"}, {"bob@example.com", "bob@example.com"}});
        fake->AddBook("Team", {});
    }
    MailProviderFactory Factory() {
        // The provider type number is ignored. The lambda holds a pointer to the fixture, so it
        // must not outlive the test.
        return [this](int) { return std::static_pointer_cast<IMailProvider>(fake); };
    }
    test::TempDir dir;
    MailCheckSettings settings;
    std::shared_ptr<test::FakeAddressBooks> fake = std::make_shared<test::FakeAddressBooks>();
};

// Without a provider the loader makes one through the factory and connects it; without a book name
// it takes the first of the list. The provider comes back in the result, so that the next load can
// reuse it.
TEST_F(Loader, ConnectsAndLoadsTheFirstBook) {
    AddressBookLoad load = LoadAddressBook(nullptr, settings, "", Factory());
    EXPECT_EQ(load.result, "");
    EXPECT_TRUE(load.needShowResult);
    EXPECT_EQ(load.provider, fake);
    EXPECT_EQ(load.books, (std::vector<std::string>{"Global Address List", "Team"}));
    EXPECT_EQ(load.bookName, "Global Address List");
    ASSERT_EQ(load.contacts.size(), 2u);
    EXPECT_EQ(load.contacts[0].email, "anna@example.com");
    EXPECT_EQ(load.contacts[0].name, "Anna");
    EXPECT_EQ(fake->lastLogin, "smsbox");
}

TEST_F(Loader, AConnectedProviderIsUsedAsItIs) {
    fake->connected = true;
    int made = 0;
    AddressBookLoad load =
        LoadAddressBook(fake, settings, "Team", [&made](int) { return ++made, std::shared_ptr<IMailProvider>(); });
    EXPECT_EQ(load.result, "");
    EXPECT_EQ(made, 0);
    EXPECT_EQ(fake->connects, 0);
    EXPECT_TRUE(load.books.empty());  // a named book needs no list
    EXPECT_TRUE(load.contacts.empty());
    EXPECT_TRUE(load.needShowResult);  // an empty book shows an empty grid
}

// The blocks share one fake, so a flag set in a block is reset at its end; otherwise the refused
// connection would hide the later failures.
TEST_F(Loader, Failures) {
    {
        fake->refuseConnect = true;
        AddressBookLoad load = LoadAddressBook(nullptr, settings, "", Factory());
        EXPECT_EQ(load.result, "Unable to connect to Exchange. Please check settings.");
        EXPECT_FALSE(load.needShowResult);
        EXPECT_EQ(load.provider, fake);  // handed back, not connected
        fake->refuseConnect = false;
    }
    {
        // A copy, so that the blocks below still find the Exchange type in the fixture's settings.
        MailCheckSettings unknown = settings;
        unknown.connectionType = 0;
        EXPECT_EQ(LoadAddressBook(nullptr, unknown, "", Factory()).result, "Unknown email provider");
    }
    {
        fake->failBookList = true;
        AddressBookLoad load = LoadAddressBook(nullptr, settings, "", Factory());
        // A thrown error reaches the result with its class name in brackets and its message.
        EXPECT_EQ(load.result, "Cannot load address books: (EConvertError) the folder list cannot be read");
        fake->failBookList = false;
    }
    {
        AddressBookLoad load = LoadAddressBook(nullptr, settings, "Nowhere", Factory());
        EXPECT_EQ(load.result, "Cannot load address book Nowhere: no address book Nowhere");
        EXPECT_FALSE(load.needShowResult);
    }
    {
        // Here connecting and listing succeed but there is no book to pick, so the message has no
        // exception part.
        auto empty = std::make_shared<test::FakeAddressBooks>();
        AddressBookLoad load = LoadAddressBook(nullptr, settings, "", [empty](int) { return empty; });
        EXPECT_EQ(load.result, "Cannot load address books");
    }
    // The user's text for a refused connection only advises checking the settings; the cause, 401
    // Unauthorized, must be found in the log.
    const std::string log = test::ReadAll(dir / "talvodesk.log");
    EXPECT_NE(log.find("Error connection to Exchange: (EConvertError) 401 Unauthorized"), std::string::npos) << log;
}

TEST(AddressBook, ImportReport) {
    struct Case {
        ImportCounters c;
        const char* caption;
        const char* text;
        bool warning;
    };
    // The counters are added, already existing and failed users, in that order. A failure decides
    // first: it sets the warning, the caption "Import result" and a slightly different wording for
    // the added users. Without failures the caption depends on whether somebody was added, and
    // lines with a zero count are left out. Three zeros give empty texts, which leaves nothing to
    // show.
    const Case cases[] = {
        {{2, 0, 0}, "Import success", "2 user(s) successfuly added.", false},
        {{2, 1, 0}, "Import success", "2 user(s) successfuly added.\r\n1 user(s) already exist.", false},
        {{0, 3, 0}, "Import", "3 user(s) already exist.", false},
        {{1, 1, 2},
         "Import result",
         "1 users successfuly added.\r\n1 user(s) already exist.\r\n2 error(s) during import.",
         true},
        {{0, 0, 0}, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ImportReport r = ImportResultReport(c.c);
        EXPECT_EQ(r.caption, c.caption);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.warning, c.warning);
    }
}

TEST(AddressBook, EmailSettingsComplete) {
    MailCheckSettings s;
    EXPECT_FALSE(EmailSettingsComplete(s));
    s.connectionType = GMailProvider;
    s.gmailLogin = "box@gmail.com";
    s.gmailRefreshToken = "r";
    EXPECT_TRUE(EmailSettingsComplete(s));
    // The token is still set, so the login's domain alone makes the Gmail settings incomplete.
    s.gmailLogin = "box@example.com";
    EXPECT_FALSE(EmailSettingsComplete(s));
    // The provider type selects which values count: the Gmail ones left over from above do not
    // help, and Exchange needs login, password and URL together.
    s.connectionType = ExchangeProvider;
    s.ewsLogin = "l";
    s.ewsPassword = "p";
    EXPECT_FALSE(EmailSettingsComplete(s));
    s.ewsUrl = "https://x/EWS/Exchange.asmx";
    EXPECT_TRUE(EmailSettingsComplete(s));
}

// ---------------------------------------------------------------- sign-in

TEST(SignIn, CodeFromTheTitle) {
    EXPECT_EQ(SuccessCodeFromTitle("Success code=4/abc-DEF  "), "4/abc-DEF");
    // An empty code and no value differ: the first is a success title without a code, the second a
    // title of some other page.
    EXPECT_EQ(SuccessCodeFromTitle("Success code="), "");
    EXPECT_EQ(SuccessCodeFromTitle("Sign in - Google Accounts"), std::nullopt);
}

TEST(SignIn, CodeFromTheRedirect) {
    // The code is found by its name between other parameters and is percent-decoded: "%2F" becomes
    // "/" and "%2B" becomes "+". Passing it on undecoded would give a different code.
    RedirectAnswer a = ParseRedirectRequest("GET /?state=s1&code=4%2F0Ab-x%2By&scope=email HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(a.isRedirect);
    EXPECT_EQ(a.code, "4/0Ab-x+y");
    // A refusal by the user is also a redirect, so the sign-in can end with the error instead of
    // waiting on.
    a = ParseRedirectRequest("GET /?error=access_denied&state=s1 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(a.isRedirect);
    EXPECT_EQ(a.error, "access_denied");
    // Browsers request the icon on their own, so this must not be taken for the answer; neither
    // must a POST, even with a code in its query.
    EXPECT_FALSE(ParseRedirectRequest("GET /favicon.ico HTTP/1.1\r\n\r\n").isRedirect);
    EXPECT_FALSE(ParseRedirectRequest("POST /?code=1 HTTP/1.1\r\n\r\n").isRedirect);
    // The port goes behind the host, and the result ends in exactly one slash whether or not the
    // base address had one.
    EXPECT_EQ(LoopbackRedirectUri("http://127.0.0.1", 8123), "http://127.0.0.1:8123/");
    EXPECT_EQ(LoopbackRedirectUri("http://127.0.0.1/", 8123), "http://127.0.0.1:8123/");
}

}  // namespace
}  // namespace talvo::console
