// The tools dialogs on the offscreen platform over a real database: the modem list
// with its INI migration, the modem states, the admin report request, and the
// address-book import with an in-memory provider, alone and from the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTest>
#include <QThread>
#include <filesystem>

#include "console/core/AddressBookImport.h"
#include "console/core/AdminReportRequest.h"
#include "console/core/ConsoleEnv.h"
#include "console/ui/AdminReportDialog.h"
#include "console/ui/GoogleSignInForm.h"
#include "console/ui/ImportFromMail.h"
#include "console/ui/MainWindow.h"
#include "console/ui/ModemDialogs.h"
#include "console/ui/SmallForms.h"
#include "core/ModemSettings.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "mail/ProcessProxy.h"
#include "tests/console/ConsoleDbFixture.h"
#include "tests/console/FakeAddressBooks.h"
#include "tests/console/FakeServices.h"
#include "tests/console/QtTestSupport.h"
#include "tests/console/WindowFixture.h"

namespace talvo::console {
namespace {

namespace fs = std::filesystem;

// Gives null when no modal widget is open or when it is of another type, so a timer callback can
// tell whether the expected dialog came up.
template <class T>
T* ModalOf() {
    return qobject_cast<T*>(QApplication::activeModalWidget());
}

// Gives the tests a main window whose mail providers are replaced by in-memory address books. The
// profile, database and faked services come from the base fixture.
class ToolsTest : public test::ConsoleWindowFixture {
protected:
    TSDIAppForm& Window() {
        // The window is built at the first call, so a test can still change the profile or the
        // service states beforehand. Later calls return the same window with its collected boxes.
        if (!window_) {
            ConsoleContext ctx = WindowContext();
            // The connection type is ignored: whichever one the profile names, the window gets the
            // same books object that the test can change.
            ctx.mailProviders = [this](int) { return std::static_pointer_cast<IMailProvider>(books); };
            window_ = std::make_unique<TSDIAppForm>(ctx);
        }
        return *window_;
    }
    // The caption has to match in full, the text only in part, and the box may stand anywhere in
    // the list.
    bool HasBox(const std::vector<std::pair<std::string, std::string>>& boxes, const std::string& caption,
                const std::string& text) {
        for (const auto& b : boxes)
            if (b.first == caption && b.second.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts in the profile in memory; tests that care about the saved state open settings.xml
    // themselves.
    int ModemsInProfile() { return TSettingsXML(profile).GetModemsCount(); }

    std::shared_ptr<test::FakeAddressBooks> books = std::make_shared<test::FakeAddressBooks>();
};

// A complete modem with a periodic SMS: phone +41790000099, text "monthly check", time 09:15. Only
// the port and the kind of period vary, so a test can check that the other values survive a
// migration or an OK.
ModemSettingsPtr Modem(const std::string& port, TModemSendSMSPeriodType periodic = smsptDontSend) {
    return std::make_shared<TModemSettings>(port, "", "+41790000001", true, false, std::vector<std::string>{"+41"},
                                            9600, periodic, std::vector<std::string>{"3"}, "+41790000099",
                                            "monthly check", datetime::EncodeTime(9, 15, 0, 0));
}

// ---------------------------------------------------------------- modem list

TEST_F(ToolsTest, ModemListMigratesTheIniAndCancelKeepsTheMigratedModems) {
    {
        // The INI has to be in the app folder before LoadSettings, because that call does the
        // migration.
        TSettingsIni ini(app / "Modemgate.ini");
        ini.SetModemCheckInterval(40);
        ini.AddModem(Modem("COM4", smsDayOfMonth));
        ini.Free();
    }
    TModemsForm form(profile, app.path() + "/");
    form.boxes.quiet = true;
    form.LoadSettings();
    EXPECT_EQ(form.Migration(), ModemIniMigration::Migrated);
    // One tab for the migrated modem and one for "+".
    EXPECT_EQ(form.UtbModems->count(), 2);
    EXPECT_EQ(form.UedtComPort->text(), "COM4");
    EXPECT_EQ(form.UedtCheckInterval->text(), "40");
    // The old file is renamed, not deleted, so a second load finds no INI to migrate while its
    // content is kept.
    EXPECT_FALSE(fs::exists(app / "Modemgate.ini"));
    EXPECT_TRUE(fs::exists(app / "Modemgate.ini.migrated"));
    // Cancel drops edits made in the dialog, but the migration was already stored, so the modem
    // stays in the profile.
    form.reject();
    EXPECT_EQ(ModemsInProfile(), 1);
    // Saved before the INI went, with the periodic SMS.
    TSettingsXML onDisk(app / "settings.xml");
    ASSERT_EQ(onDisk.GetModemsCount(), 1);
    EXPECT_EQ(onDisk.GetModem(0)->sendSMSPeriodType, smsDayOfMonth);
    EXPECT_EQ(onDisk.GetModem(0)->sendSMSText, "monthly check");
}

// Takes one form through adding, checking, switching, marking as default and saving. Each step
// builds on the tabs and fields the step before left behind, so their order matters.
TEST_F(ToolsTest, ModemListEditing) {
    TModemsForm form(profile, app.path() + "/");
    form.boxes.quiet = true;
    form.LoadSettings();
    form.show();
    ASSERT_EQ(form.UtbModems->count(), 1);  // only "+"
    EXPECT_FALSE(form.UedtComPort->isEnabled());
    // With a single tab, "+" is already current and setCurrentIndex(0) would emit no change; a
    // real click is needed to add the first modem.
    QTest::mouseClick(form.UtbModems, Qt::LeftButton, {}, form.UtbModems->tabRect(0).center());
    ASSERT_EQ(form.UtbModems->count(), 2);
    EXPECT_EQ(form.UtbModems->currentIndex(), 0);
    EXPECT_TRUE(form.UedtComPort->isEnabled());
    // A new modem starts with 115200, the rate that is also shown for a rate the box doesn't list.
    EXPECT_EQ(form.UcbxBaudRate->currentText(), "115200");

    // A lower-case port keeps the modem's tab.
    form.UedtComPort->setText("com3");
    form.UedtPhone->setText("+41790000003");
    // Index 1 is "+" here. Leaving a tab checks its fields first, so the bad port brings the
    // selection back to tab 0 and no modem is added.
    form.UtbModems->setCurrentIndex(1);
    EXPECT_EQ(form.UtbModems->currentIndex(), 0);
    ASSERT_FALSE(form.boxes.shown.empty());
    EXPECT_EQ(form.boxes.shown.back().second, "Please fill the COM port (\"COMxx\", where \"xx\" - port number).");

    form.UedtComPort->setText("COM3");
    // The second "+41" is there on purpose: the duplicate must be gone when the modem is shown
    // again and when it is saved.
    for (const char* p : {"+41", "+41", "+43"}) form.AddPrefix(p);
    form.UtbModems->setCurrentIndex(1);  // "+" adds the second modem
    ASSERT_EQ(form.UtbModems->count(), 3);
    EXPECT_EQ(form.UtbModems->currentIndex(), 1);
    form.UedtComPort->setText("COM5");
    form.UedtPhone->setText("+41790000005");
    // Marking the second modem takes the mark from the first, so the star moves from tab 1 to tab
    // 2. The click further down moves it back.
    form.UchbDefault->click();
    EXPECT_EQ(form.UtbModems->tabText(0), "1");
    EXPECT_EQ(form.UtbModems->tabText(1), "2*");
    // Switching back stores the second modem's fields and loads the first modem again, which is
    // where its prefixes show up without the duplicate.
    form.UtbModems->setCurrentIndex(0);
    EXPECT_EQ(form.UlvPrefixes->count(), 2);  // stored distinct
    form.UchbDefault->click();
    EXPECT_EQ(form.UtbModems->tabText(0), "1*");
    EXPECT_EQ(form.UtbModems->tabText(1), "2");

    // A bad interval: the driver values are set, the modem list is not written.
    form.UcbxLogLevel->setCurrentIndex(3);
    form.UedtCheckInterval->setText("abc");
    form.UbtnOkClick();
    // The result is still 0, its value before any OK, so the form was not accepted and can be
    // corrected.
    EXPECT_EQ(form.result(), 0);
    EXPECT_EQ(form.boxes.shown.back().second,
              "Please fill the \"Check modems every ... sec\" option with a valid integer value.");
    // The log level is written before the interval is checked, so it stays in the profile although
    // this OK was refused. The two modems are still only in the form, hence the count of 0.
    EXPECT_EQ(TSettingsXML(profile).GetLogLevel(), 3);
    EXPECT_EQ(ModemsInProfile(), 0);

    // With a valid interval the same form can be confirmed, and now both modems reach the profile.
    form.UedtCheckInterval->setText("30");
    form.UbtnOkClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    TSettingsXML saved(profile);
    ASSERT_EQ(saved.GetModemsCount(), 2);
    EXPECT_EQ(saved.GetModemCheckInterval(), 30);
    EXPECT_EQ(saved.GetModem(0)->COMName, "COM3");
    EXPECT_TRUE(saved.GetModem(0)->default_);
    // The duplicate is dropped and the order of entry is kept.
    EXPECT_EQ(saved.GetModem(0)->prefixes, (std::vector<std::string>{"+41", "+43"}));
    EXPECT_FALSE(saved.GetModem(1)->default_);
}

TEST_F(ToolsTest, ModemListOkKeepsThePeriodicSmsAndShowsUnlistedRatesAsDefault) {
    {
        TSettingsXML s(profile);
        auto m = Modem("COM7", smsptEveryDay);
        // A rate that the form's list doesn't offer.
        m->baudRate = 460800;
        // AddModem returns the place of the new entry, and SetModem then writes the modem's values
        // there.
        s.SetModem(s.AddModem(m), m);
    }
    TModemsForm form(profile, app.path() + "/");
    form.boxes.quiet = true;
    form.LoadSettings();
    // The box falls back to 115200, and OK stores what the box shows, so 460800 is replaced even
    // though nobody touched the field.
    EXPECT_EQ(form.UcbxBaudRate->currentText(), "115200");
    form.UbtnOkClick();
    ASSERT_EQ(form.result(), QDialog::Accepted);
    auto m = TSettingsXML(profile).GetModem(0);
    EXPECT_EQ(m->baudRate, 115200u);
    // The form's OK must carry over the periodic SMS values that this test never edits.
    EXPECT_EQ(m->sendSMSPeriodType, smsptEveryDay);
    EXPECT_EQ(m->sendSMSPhone, "+41790000099");
    EXPECT_EQ(FormatModemTime(m->sendSMSTime), "09:15");
}

TEST_F(ToolsTest, ModemListFromTheMainWindowSavesTheProfileAndSetsTheStartType) {
    // With the modem service running, the closing message asks to restart it as well as the
    // server.
    services.states[TSystemUtils::cTalvoModemgateName] = ssRunning;
    profile->Get_Server()->Set_Start_with_Windows(1);
    Window().CheckServicesState(true);
    bool seen = false;
    // The trigger below blocks while the dialog is modal, so the dialog has to be driven from a
    // timer that fires in its event loop. The flag proves that the dialog really opened.
    QTimer::singleShot(0, [&] {
        auto* form = ModalOf<TModemsForm>();
        if (!form) return;
        seen = true;
        form->UchbStartWithServer->setChecked(true);
        QTest::mouseClick(form->UtbModems, Qt::LeftButton, {}, form->UtbModems->tabRect(0).center());
        form->UedtComPort->setText("COM9");
        form->UedtPhone->setText("+41790000009");
        form->UbtnOkClick();
        // If OK was refused, the form would stay open and the trigger would never return; closing
        // it lets the checks below fail instead.
        if (form->isVisible()) form->reject();
    });
    Window().Action("UactModems")->trigger();
    ASSERT_TRUE(seen);
    TSettingsXML onDisk(app / "settings.xml");
    ASSERT_EQ(onDisk.GetModemsCount(), 1);
    EXPECT_EQ(onDisk.GetModem(0)->COMName, "COM9");
    // The faked service control records its calls as text, here "auto " and the service name, so
    // the tick in the form can be checked without a real service.
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(),
                        std::string("auto ") + TSystemUtils::cTalvoModemgateName),
              services.calls.end());
    EXPECT_TRUE(HasBox(Window().Boxes(), "Settings",
                       "To apply new settings please restart modem service and TalvoSMS server."));
}

// ---------------------------------------------------------------- modem states

TEST_F(ToolsTest, ModemStatesShowTheRowsTheDriverWrote) {
    // The id comes from the generator and the values must follow the column order from com_port to
    // network_status.
    auto insert = [this](const std::string& values) {
        seed.ExecSQL("INSERT INTO modem_statuses (id, com_port, vendor_name, equipment_name, equipment_imei, "
                     "last_check_time, last_success_time, iccid, network_status) VALUES (GEN_ID(gen_modem_statuses_id, 1), " +
                     values + ")");
    };
    // COM1 gets three checks of different age: two days, one hour and now. Only the newest may
    // appear in the short list.
    insert("'COM1', 'Old', 'M1', '1', DATEADD(-2 DAY TO CURRENT_TIMESTAMP), NULL, NULL, NULL");
    insert("'COM1', 'Acme', 'M2', '35', DATEADD(-1 HOUR TO CURRENT_TIMESTAMP), DATEADD(-2 HOUR TO CURRENT_TIMESTAMP), '8941', 1");
    insert("'COM1', 'Acme', 'M2', '35', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '8941', 5");
    // A port with no values at all, to show how missing data is displayed.
    seed.ExecSQL("INSERT INTO modem_statuses (id, com_port) VALUES (GEN_ID(gen_modem_statuses_id, 1), 'COM2')");
    ASSERT_TRUE(db.ConnectToDB());

    TFormModemStatuses form(&db);
    form.show();
    ModemStatusesModel& m = form.Model();
    // Four rows in the table but two ports, so the short list holds one row per port.
    ASSERT_EQ(m.rowCount(), 2);
    auto text = [&m](int r, int c) { return m.data(m.index(r, c), Qt::DisplayRole).toString().toStdString(); };
    auto colour = [&m](int r, int c) { return m.data(m.index(r, c), Qt::BackgroundRole).value<QColor>(); };
    EXPECT_EQ(m.headerData(mscIccid, Qt::Horizontal, Qt::DisplayRole).toString(), "SIM card ICCID");
    EXPECT_EQ(text(0, mscComPort), "COM1");
    // Status 5 is shown as roaming, and status 1 in the older row as the home network.
    EXPECT_EQ(text(0, mscNetwork), "Roaming");
    EXPECT_EQ(colour(0, mscNetwork), QColor(0, 255, 0));
    // This row was written with the same timestamp for check and success, so the last check
    // succeeded and the cell is green.
    EXPECT_EQ(colour(0, mscLastSuccess), QColor(0, 255, 0));
    EXPECT_EQ(text(0, mscIccid), "8941");
    EXPECT_EQ(text(1, mscComPort), "COM2");
    EXPECT_EQ(text(1, mscIccid), "No SIM card");
    EXPECT_EQ(text(1, mscNetwork), "No SIM card");
    // COM2 never had a success, which gives the same colour as a success older than the last
    // check.
    EXPECT_EQ(colour(1, mscLastSuccess), QColor(240, 128, 128));

    // Within a port the newest check comes first: COM1 now, COM1 an hour ago, COM1 two days ago,
    // then COM2.
    form.UchbShowRecentInfo->click();  // every row of every port
    ASSERT_EQ(m.rowCount(), 4);
    EXPECT_EQ(text(1, mscNetwork), "Home network");
    EXPECT_EQ(colour(1, mscLastSuccess), QColor(240, 128, 128));  // an hour between success and check
    EXPECT_EQ(text(2, mscVendor), "Old");
}

TEST_F(ToolsTest, ModemStatesFromTheMainWindow) {
    bool seen = false;
    // Runs inside the modal dialog that the trigger opens. No rows were inserted in this test, so
    // the list is empty, and accept lets the trigger return.
    QTimer::singleShot(0, [&] {
        auto* form = ModalOf<TFormModemStatuses>();
        if (!form) return;
        seen = true;
        EXPECT_EQ(form->windowTitle(), "Modems Statuses");
        EXPECT_EQ(form->Model().rowCount(), 0);
        form->accept();
    });
    Window().Action("UactModemStatuses")->trigger();
    EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------- admin report

TEST_F(ToolsTest, AdminReportStoresACommandForTheServer) {
    TFormAdminReportCustomRequest form(false);
    form.boxes.quiet = true;
    form.AllUsers = {"anna@example.com", "bob@example.com", "carl@example.com"};
    // The case differs from the entry in AllUsers on purpose: carl must still come up checked.
    form.CheckedUsers = {"CARL@example.com", "anna@example.com"};
    form.ReportEmail = "boss@example.com";
    form.UseUserFilter = true;
    form.DBConnection = &db;
    form.show();
    ASSERT_EQ(form.UchlAdminReportUsers->count(), 3);
    EXPECT_EQ(form.UchlAdminReportUsers->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(form.UchlAdminReportUsers->item(1)->checkState(), Qt::Unchecked);
    EXPECT_EQ(form.UchlAdminReportUsers->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(form.UdedEndDate->date(), QDate::currentDate());
    // The proposed period runs from yesterday to today.
    EXPECT_EQ(form.UdedBEginDate->date(), QDate::currentDate().addDays(-1));

    // Without an "@" the address is refused, and no command may reach the database.
    form.UedtAdminReportEmail->setText("boss.example.com");
    form.UbtnAdminReportRequestClick();
    EXPECT_EQ(form.boxes.shown.back(),
              std::make_pair(std::string("input invalid"),
                             std::string("Please provide valid input for field \"Administrator's Email\"")));
    EXPECT_TRUE(db.GetCommands(csrRelaygate, csrAdminPanel).empty());

    form.UedtAdminReportEmail->setText("boss@example.com");
    form.UdedBEginDate->setDate(QDate(2026, 11, 1));
    form.UdedEndDate->setDate(QDate(2026, 11, 30));
    form.UbtnAdminReportRequestClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(form.boxes.shown.back().first, "TalvoSMS Server");
    EXPECT_EQ(form.boxes.shown.back().second, AdminReportStoredText(false));
    const CommandList commands = db.GetCommands(csrRelaygate, csrAdminPanel);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->commandType, ctAdminReportRequest);
    // The fields are joined with ";": address, first day, last day as dd.MM.yyyy, then the checked
    // users. Carl appears in the spelling of AllUsers, not in that of CheckedUsers.
    EXPECT_EQ(commands[0]->commandData, "boss@example.com;01.11.2026;30.11.2026;anna@example.com;carl@example.com");
}

TEST_F(ToolsTest, AdminReportFromTheMainWindow) {
    auto reports = profile->Get_Reports();
    reports->SetReportEmail("boss@example.com");
    // With the filter off the command ends after the last day, so it has only the two separators
    // between address, first day and last day.
    reports->SetUseUserFilter(false);
    Window();
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* form = ModalOf<TFormAdminReportCustomRequest>();
        if (!form) return;
        seen = true;
        EXPECT_EQ(form->AllUsers.size(), 3u);
        EXPECT_EQ(form->UedtAdminReportEmail->text(), "boss@example.com");
        form->UbtnAdminReportRequestClick();
        // Ends the modal dialog if the request was refused, so that the trigger returns and the
        // test fails in its checks.
        if (form->isVisible()) form->reject();
    });
    Window().Action("UactAdminReport")->trigger();
    ASSERT_TRUE(seen);
    const CommandList commands = db.GetCommands(csrRelaygate, csrAdminPanel);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::count(commands[0]->commandData.begin(), commands[0]->commandData.end(), ';'), 2);
    // No service was set to running here, so the command is stored and the message asks to start
    // the server.
    EXPECT_TRUE(HasBox(Window().Boxes(), "TalvoSMS Server", "Please start the TalvoSMS Server to get the report."));
}

// ---------------------------------------------------------------- address-book import

TEST_F(ToolsTest, ImportCountsExistingRefusedAndAddedUsers) {
    // Each row stands for one outcome: two are added, one exists, and three are refused for a
    // period of 0 with a limit, a missing address and a name of 400 characters. A refused row
    // doesn't stop the import of the others.
    std::vector<UserToAdd> rows = {
        {"anna@example.com", "Anna again", 10, 30},        // exists
        {"dora@example.com", "Dora", 20, 7},               // added
        {"emil@example.com", "Emil", kUnlimited, 30},      // added
        {"fritz@example.com", "Fritz", 5, 0},              // limited, period 0
        {"", "Nobody", 1, 1},                              // no address
        {"gina@example.com", std::string(400, 'g'), 1, 1}, // the database refuses it
    };
    const ImportCounters c = ImportUsersToDb(app.path(), rows);
    // The counters stand for added, existing and refused users, in this order.
    EXPECT_EQ(c, (ImportCounters{2, 1, 3}));
    std::string real;
    EXPECT_TRUE(db.IsUserExist("dora@example.com", real));
    EXPECT_FALSE(db.IsUserExist("fritz@example.com", real));
    EXPECT_FALSE(db.IsUserExist("gina@example.com", real));
    const UserRecord* anna = db.GetWhiteList().Find("anna@example.com");
    ASSERT_NE(anna, nullptr);
    EXPECT_EQ(anna->name, "Anna");  // not changed
    const UserRecord* dora = db.GetWhiteList().Find("dora@example.com");
    ASSERT_NE(dora, nullptr);
    EXPECT_EQ(dora->limits_for_period, 20);
    EXPECT_EQ(dora->period, 7);
    // An unlimited user is stored with a limit of -1.
    EXPECT_EQ(db.GetWhiteList().Find("emil@example.com")->limits_for_period, -1);
}

// Adds complete Exchange settings and two address books, one with three contacts and one with a
// single contact. Tests may open the import dialog directly through Factory or from the main
// window.
class ImportDialogTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        settings.connectionType = ExchangeProvider;
        settings.ewsLogin = "smsbox";
        settings.ewsPassword = "pw";
        settings.ewsUrl = "https://mail.example.com/EWS/Exchange.asmx";
        // "Ajo Maria" has "jo" inside a word, so a search for "jo" that looked for the text at any
        // place would find three contacts and not two.
        books->AddBook("Global Address List", {{"john@example.com", "John"},
                                                {"joe@example.com", "Joe"},
                                                {"maria@example.com", "Ajo Maria"}});
        books->AddBook("Team", {{"team@example.com", "Team"}});
    }
    MailProviderFactory Factory() {
        return [this](int) { return std::static_pointer_cast<IMailProvider>(books); };
    }
    MailCheckSettings settings;
};

TEST_F(ImportDialogTest, PicksContactsWithLimits) {
    TImportFromMail dialog(settings, nullptr, Factory());
    dialog.boxes.quiet = true;
    dialog.show();
    // The contacts are loaded while the event loop runs, so the test has to wait both for the end
    // of loading and for the rows.
    ASSERT_TRUE(WaitFor([&] { return !dialog.Loading() && dialog.Contacts().rowCount() == 3; }));
    EXPECT_EQ(dialog.cbxAddressBooks->count(), 2);
    EXPECT_EQ(dialog.MailProvider(), books);

    dialog.tbxSearch->setText("jo");
    dialog.ApplySearch();
    ASSERT_EQ(dialog.Contacts().rowCount(), 2);
    dialog.dbgUsers->selectAll();
    dialog.AddSelected();
    dialog.AddSelected();  // no duplicates
    UsersToAddModel& selected = dialog.Selected();
    ASSERT_EQ(selected.rowCount(), 2);
    // A user just added starts with a limit of 0 and a period of 30 days.
    EXPECT_EQ(selected.data(selected.index(0, 2), Qt::DisplayRole).toString(), "0");
    EXPECT_EQ(selected.data(selected.index(0, 3), Qt::DisplayRole).toString(), "30");

    // Limits: missing values warn; unlimited shows "Unlim" and no period.
    dialog.cbxUnlimmited->setChecked(false);
    // "12a" is no number and counts as missing, so the warning appears although both fields hold
    // text.
    dialog.tbxLimits->setText("12a");
    dialog.tbxDays->setText("7");
    dialog.ApplyLimits(true);
    EXPECT_EQ(dialog.boxes.shown.back(), std::make_pair(std::string("Not enough data"),
                                                        std::string("Please fill limits and period fields")));
    dialog.tbxLimits->setText("50");
    // True applies the limits to all users in the table, which is why row 1 is checked although
    // nothing was selected there.
    dialog.ApplyLimits(true);
    EXPECT_EQ(selected.data(selected.index(1, 2), Qt::DisplayRole).toString(), "50");
    EXPECT_EQ(selected.data(selected.index(1, 3), Qt::DisplayRole).toString(), "7");
    dialog.cbxUnlimmited->setChecked(true);
    // With false only the chosen row changes, so a current row has to be set first.
    dialog.dbgSelected->setCurrentIndex(selected.index(0, 0));
    dialog.ApplyLimits(false);
    EXPECT_EQ(selected.data(selected.index(0, 2), Qt::DisplayRole).toString(), "Unlim");
    EXPECT_EQ(selected.data(selected.index(0, 3), Qt::DisplayRole).toString(), "");
    EXPECT_EQ(dialog.UsersToAdd()[0].period, 7);  // kept in the table

    // Another book.
    dialog.cbxAddressBooks->setCurrentIndex(1);
    // Qt emits activated only when a user picks an entry, not for setCurrentIndex, so the signal
    // is sent by hand to load the other book.
    emit dialog.cbxAddressBooks->activated(1);
    ASSERT_TRUE(WaitFor([&] { return !dialog.Loading(); }));
    ASSERT_EQ(dialog.Contacts().rowCount(), 0);  // the search "jo" still applies
    dialog.tbxSearch->clear();
    dialog.ApplySearch();
    EXPECT_EQ(dialog.Contacts().rowCount(), 1);
    dialog.accept();
    // The users picked from the first book are still there after the change of book and after OK.
    EXPECT_EQ(dialog.UsersToAdd().size(), 2u);
}

// Delete and Ctrl+A belong to the grid of users to add, Ctrl+Insert to the contacts.
TEST_F(ImportDialogTest, GridKeysActOnlyInTheirOwnGrid) {
    TImportFromMail dialog(settings, nullptr, Factory());
    dialog.boxes.quiet = true;
    dialog.show();
    ASSERT_TRUE(WaitFor([&] { return !dialog.Loading() && dialog.Contacts().rowCount() == 3; }));
    // Key focus needs an active window, and the grids are told apart by their focus here.
    QApplication::setActiveWindow(&dialog);
    UsersToAddModel& selected = dialog.Selected();
    dialog.dbgUsers->setFocus();
    dialog.dbgUsers->selectAll();
    QTest::keyClick(dialog.dbgUsers, Qt::Key_Insert, Qt::ControlModifier);
    ASSERT_EQ(selected.rowCount(), 3);
    // A row is selected in the other grid first, so a Delete that went to the wrong grid would
    // show up as a missing user.
    dialog.dbgSelected->selectRow(0);
    dialog.dbgUsers->setFocus();
    QTest::keyClick(dialog.dbgUsers, Qt::Key_Delete);
    EXPECT_EQ(selected.rowCount(), 3);
    dialog.dbgSelected->setFocus();
    dialog.dbgSelected->selectRow(0);
    QTest::keyClick(dialog.dbgSelected, Qt::Key_Delete);
    EXPECT_EQ(selected.rowCount(), 2);
    // Ctrl+A in the contacts selects all contacts, as in any grid.
    dialog.dbgUsers->clearSelection();
    dialog.dbgUsers->setFocus();
    QTest::keyClick(dialog.dbgUsers, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(dialog.dbgUsers->selectionModel()->selectedRows().size(), 3);
    dialog.reject();
}

TEST_F(ImportDialogTest, AFailedFirstLoadClosesTheDialog) {
    // Has to be set before the dialog is shown, because the first load connects to the provider.
    books->refuseConnect = true;
    TImportFromMail dialog(settings, nullptr, Factory());
    dialog.boxes.quiet = true;
    dialog.show();
    // The test doesn't close the dialog itself; it waits for the dialog to go after the failed
    // load.
    ASSERT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    ASSERT_FALSE(dialog.boxes.shown.empty());
    EXPECT_EQ(dialog.boxes.shown[0],
              std::make_pair(std::string("E-mail server"),
                             std::string("Unable to connect to Exchange. Please check settings.")));
}

TEST_F(ImportDialogTest, FromTheMainWindowWithTheReport) {
    auto ews = profile->Get_ExchangeEWS_connection();
    ews->Set_Login("smsbox");
    ews->Set_Password("pw");
    ews->Set_Url("https://mail.example.com/EWS/Exchange.asmx");
    profile->Get_Server()->Set_Mail_Connection_Type(ExchangeProvider);
    // The import opens after a check connected a provider with address books.
    Window().StartMailConnectionCheck();
    // The check runs in the background, and the import action is enabled only when its result has
    // arrived.
    ASSERT_TRUE(WaitFor([&] { return Window().ImportFromMailAllowed(); }));
    EXPECT_TRUE(Window().Action("UactImportFromMail")->isEnabled());
    bool seen = false;
    // Tries again every 20 ms until the dialog is open and has contacts. It is a std::function so
    // that it can pass itself to the next timer, and it has to live until the trigger returns.
    std::function<void()> drive = [&] {
        auto* dialog = ModalOf<TImportFromMail>();
        if (!dialog || dialog->Loading() || dialog->Contacts().rowCount() == 0) {
            QTimer::singleShot(20, drive);
            return;
        }
        seen = true;
        dialog->dbgUsers->selectAll();
        dialog->AddSelected();
        // Anna is already in the database, so the import has to report one existing user next to
        // the three contacts that are added.
        dialog->Selected().List().Add({"anna@example.com", "Anna"});  // already a user
        dialog->accept();
    };
    QTimer::singleShot(0, drive);
    Window().Action("UactImportFromMail")->trigger();
    ASSERT_TRUE(seen);
    // The wait window is up and the main window stays usable under it.
    auto* wait = Window().findChild<TfrmWait*>();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return HasBox(Window().Boxes(), "Import success", "successfuly added"); }))
        << (Window().Boxes().empty() ? "" : Window().Boxes().back().second);
    EXPECT_TRUE(HasBox(Window().Boxes(), "Import success", "3 user(s) successfuly added.\r\n1 user(s) already exist."));
    // Three users from the fixture's database and three imported ones; the existing user adds no
    // row.
    EXPECT_EQ(Window().Users().rowCount(), 6);
    EXPECT_GE(Window().Users().RowOf("maria@example.com"), 0);
}

TEST_F(ImportDialogTest, IncompleteSettingsAsk) {
    auto ews = profile->Get_ExchangeEWS_connection();
    ews->Set_Login("smsbox");
    ews->Set_Password("pw");
    ews->Set_Url("https://mail.example.com/EWS/Exchange.asmx");
    profile->Get_Server()->Set_Mail_Connection_Type(ExchangeProvider);
    Window().StartMailConnectionCheck();
    ASSERT_TRUE(WaitFor([&] { return Window().ImportFromMailAllowed(); }));
    // The address is cleared only after the check has enabled the action, so the click itself has
    // to notice that the settings are incomplete. No import dialog opens, which is why no timer is
    // needed to close one.
    ews->Set_Url("");
    Window().Action("UactImportFromMail")->trigger();
    EXPECT_TRUE(HasBox(Window().Boxes(), "TalvoSMS server", "Enter e-mail settings."));
}

// ---------------------------------------------------------------- sign-in

TEST(SignInWindow, TakesTheTypedProxyForTheProcessAndItsRequests) {
    // The proxy setting belongs to the whole process, so it is reset to keep values from other
    // tests out.
    mail::TWindowsInternetSettings::SetProxyForCurrentProcess("", "", false);
    {
        TOAuthAuthorizeForm form(nullptr, "10.0.0.8", "3128", "proxyuser", "pw", true);
        const mail::ProcessProxySetting p = mail::TWindowsInternetSettings::Current();
        EXPECT_EQ(p.accessType, 3);
        // Host and port are joined with a colon; the user name and password appear neither here
        // nor in the address for curl.
        EXPECT_EQ(p.proxyText, "10.0.0.8:3128");
        EXPECT_EQ(mail::TWindowsInternetSettings::CurlProxy(), "http://10.0.0.8:3128");
    }
    // The same host and port, but with the proxy switched off: the fields alone must not count,
    // and the setting of the first form is replaced.
    TOAuthAuthorizeForm direct(nullptr, "10.0.0.8", "3128", "", "", false);
    EXPECT_EQ(mail::TWindowsInternetSettings::Current().accessType, 1);
#ifndef TALVO_CONSOLE_WEBENGINE
    // Without a browser (and no page of its own) the window says so and stays open.
    direct.boxes.quiet = true;
    // Plays a system that can't open a browser. It has to be set before show, which makes the
    // attempt.
    direct.openBrowser = [](const QUrl&) { return false; };
    direct.show();
    ASSERT_EQ(direct.boxes.shown.size(), 1u);
    EXPECT_EQ(direct.boxes.shown[0].first, "Authorization error");
    EXPECT_TRUE(direct.isVisible());
    // The redirect goes to this machine; the port isn't fixed, so only the part before it is
    // compared.
    EXPECT_TRUE(direct.RedirectUrl().toString().startsWith("http://127.0.0.1:"));
    // It does not claim that a browser opened, and its link can be selected to copy it.
    EXPECT_FALSE(direct.Info()->text().contains("that has opened"));
    EXPECT_TRUE(direct.Info()->text().contains("could not be opened"));
    // The text is HTML, so an "&" in the link stands there as "&amp;" and the expected link has to
    // be escaped in the same way.
    EXPECT_TRUE(direct.Info()->text().contains(direct.AccessUrl().toString(QUrl::FullyEncoded).toHtmlEscaped()));
    EXPECT_TRUE(direct.Info()->textInteractionFlags() & Qt::TextSelectableByMouse);
#endif
}

}  // namespace
}  // namespace talvo::console
