// Pictures of the console for docs/console: the main window with each tab over a
// seeded database, the services shown as running, and the small windows.
//   console_screenshots OUTPUT_FOLDER   (under xvfb-run, or QT_QPA_PLATFORM=offscreen)
#include <QApplication>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QLocale>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <string>

#include "console/core/ConsoleEnv.h"
#include "console/core/TemplateEditorModel.h"
#include "console/ui/AdminReportDialog.h"
#include "console/ui/GoogleSignInForm.h"
#include "console/ui/ImportFromMail.h"
#include "console/ui/MainWindow.h"
#include "console/ui/ModemDialogs.h"
#include "console/ui/SettingsDialog.h"
#include "console/ui/SmallForms.h"
#include "console/ui/UserDialogs.h"
#include "core/ModemSettings.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "support/FirebirdTestDb.h"
#include "tests/console/FakeAddressBooks.h"
#include "tests/console/FakeServices.h"
#include "tests/data/TestConnection.h"

using namespace talvo;
using namespace talvo::console;

namespace {

// Keeps the event loop turning for at least ms milliseconds, so that layout, painting and queued
// events are done before a picture is taken. It waits for time alone, not for a condition.
void Settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Renders the widget itself rather than the screen, and Qt picks the image format from the suffix
// in name. A failed write is printed and returned as false; nothing is thrown.
bool Save(QWidget& w, const std::string& folder, const char* name) {
    const std::string file = folder + "/" + name;
    const bool ok = w.grab().save(QString::fromStdString(file));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

// Needs an open connection. The history rows refer to users by address, so the users are added
// first.
void Seed(test::TestConnection& c) {
    c.AddUser("anna.keller@example.com", "Anna Keller", 120, 30, "ANNA", "", "", "", "", 0);
    c.AddUser("bruno.meier@example.com", "Bruno Meier", 4, 30, "BRUNO", "", "", "", "", 0);
    c.AddUser("claire.dubois@example.com", "Claire Dubois", -1, 30, "", "", "", "", "", 0);
    c.AddUser("dispatch@example.com", "", 35, 7, "DISPATCH", "", "", "", "", 0);
    // Inserts n HISTORY rows for one user in a single block on the server. cols and vals each
    // begin with a comma and must name the same number of columns; vals may use :i, the row number
    // from 0. For :i = 3 the number is 3 * 7919 = 23757, padded to +41790023757, and sms_count is
    // 1 + 0 = 1.
    auto rows = [&c](const std::string& user, int n, const std::string& cols, const std::string& vals) {
        c.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(n) +
                  ") DO BEGIN INSERT INTO HISTORY (id, user_id, receipient, sms_count" + cols +
                  ") VALUES (GEN_ID(gen_history_id, 1), '" + user + "', '+4179' || LPAD(:i * 7919, 7, '0'), 1 + MOD(:i, 3)" +
                  vals + "); i = i + 1; END END");
    };
    // Times count back from 16:48 today (0.7 of a day) in steps of 9 minutes, so row 39 falls at
    // 10:57 and all 40 stay on today's date whenever the program runs. The outer IIF wins: row 1
    // gets 4, row 3 gets 8, row 31 fits both tests and gets 8, and row 0 gets 11.
    rows("anna.keller@example.com", 40, ", is_sent, date_time, delivered_id, sender_id",
         ", 1, DATEADD(-:i * 9 MINUTE TO CAST('TODAY' AS TIMESTAMP) + 0.7), IIF(MOD(:i, 7) = 3, 8, IIF(MOD(:i, 5) = 1, 4, 11)), 'ANNA'");
    // Unsent rows whose send_date is already 5 minutes past, which sets them apart from the ones
    // below that lie in the future.
    rows("bruno.meier@example.com", 6, ", is_sent, date_time, send_date, scheduled_sms_state, remove_in",
         ", 0, CURRENT_TIMESTAMP, DATEADD(-5 MINUTE TO CURRENT_TIMESTAMP), 0, DATEADD(2 DAY TO CURRENT_TIMESTAMP)");
    // Unsent rows due one to five days ahead. Row 2, due in three days, is the one with state 1,
    // so both states appear.
    rows("anna.keller@example.com", 5, ", is_sent, date_time, send_date, scheduled_sms_state, sender_id",
         ", 0, DATEADD(-1 DAY TO CURRENT_TIMESTAMP), DATEADD(:i + 1 DAY TO CURRENT_TIMESTAMP), IIF(:i = 2, 1, 0), 'ANNA'");
    c.SendMessageToAdminPanel("Sms service: Available", 0);
    c.SendMessageToAdminPanel("IMAP4/SMTP: available", 0);
    c.SendMessageToAdminPanel("Queue updated", 0);
    c.SendMessageToAdminPanel("New mail from anna.keller@example.com", 1);
    c.SendMessageToAdminPanel("Sms to +41791234567 sent (1 part)", 1);
    // Flushed while the connection is still open; main disconnects it right after Seed.
    c.FlushPanelMessages();
}

// The user dialogs: add, edit of a limited user with its id lists, add limits.
bool UserDialogShots(TSDIAppForm& window, const std::string& out) {
    const std::vector<RoutingModem> modems = {{"COM3", "+41791110003"}, {"COM5", "+41791110005"}};
    TfrmUser add(nullptr, &window, true);
    add.SetTemplates({"Short report", "Full report"});
    add.SetIncomingTemplates({"Forward as mail"});
    add.SetModems(modems);
    add.show();
    Settle();
    bool ok = Save(add, out, "user-add.png");
    add.hide();

    TfrmUser edit(nullptr, &window, true);
    edit.SetTemplates({"Short report", "Full report"});
    edit.SetIncomingTemplates({"Forward as mail"});
    edit.SetModems(modems);
    UserRecord u;
    u.email = "bruno.meier@example.com";
    u.name = "Bruno Meier";
    u.sender_id = "BRUNO";
    u.short_name = "BM";
    u.limits_for_period = 100;
    u.limits_left = 4;
    u.period = 30;
    u.period_begin = datetime::Now() - 12;
    // Names one of the templates given to SetTemplates above, as COM5 below names one of the
    // modems given to SetModems.
    u.default_template = "Full report";
    u.send_with = "COM5";
    u.limit_send_to_one_number = 20;
    edit.PrepareForEdit(u, {"+41445550100"}, {"+41791234567", "+41797654321"});
    edit.show();
    Settle();
    ok &= Save(edit, out, "user-edit.png");
    edit.hide();

    TfrmAddLimmits limits(&window, true);
    limits.tbxLimmitsCount->setText("25");
    limits.show();
    Settle();
    ok &= Save(limits, out, "user-add-limits.png");
    return ok;
}

// The tools dialogs: modem list and states, admin report request, address-book
// import and Google sign-in.
bool ToolsShots(QWidget& window, const std::string& dir, std::shared_ptr<IXMLProfileType> profile,
                const std::string& out) {
    {
        // The block closes this connection before the dialogs below open their own on the same
        // database.
        test::TestConnection c(dir);
        if (!c.ConnectToDB()) return false;
        // Ends inside the value list: each use must supply the remaining nine values in column
        // order and the closing bracket.
        const std::string insert =
            "INSERT INTO modem_statuses (id, com_port, vendor_name, equipment_name, equipment_imei, last_check_time, "
            "last_success_time, iccid, network_status) VALUES (GEN_ID(gen_modem_statuses_id, 1), ";
        c.ExecSQL(insert + "'COM3', 'Fakecom', 'FM-1', '351234567890123', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, "
                           "'8949000012345678901', 1)");
        // The last success lies three hours before the last check, unlike COM3, where both are
        // now.
        c.ExecSQL(insert + "'COM4', 'Fakecom', 'FM-2', '351234567890456', CURRENT_TIMESTAMP, "
                           "DATEADD(-3 HOUR TO CURRENT_TIMESTAMP), '8949000012345678902', 2)");
        // Gives just the port, to show a modem with none of the other details filled in.
        c.ExecSQL("INSERT INTO modem_statuses (id, com_port) VALUES (GEN_ID(gen_modem_statuses_id, 1), 'COM5')");
        c.Disconnect();
    }
    {
        // Writes into the shared profile, which the modem form below is built on, so the modems
        // must be added before its LoadSettings.
        TSettingsXML settings(profile);
        settings.SetModemCheckInterval(30);
        auto modem = [](const char* port, const char* phone, bool isDefault, std::vector<std::string> prefixes) {
            return std::make_shared<TModemSettings>(port, "1234", phone, true, isDefault, std::move(prefixes), 115200,
                                                    smsptDontSend, std::vector<std::string>{}, "", "", 0);
        };
        settings.AddModem(modem("COM3", "+41790000003", true, {"+41", "+423"}));
        settings.AddModem(modem("COM4", "+49151000004", false, {"+49"}));
    }
    bool ok = true;
    TModemsForm modems(profile, dir + "/", &window);
    modems.LoadSettings();
    modems.show();
    Settle();
    ok &= Save(modems, out, "modems.png");
    modems.hide();

    // Declared before the states form, which keeps a pointer to it during its life, and so
    // destroyed after it.
    ConsoleConnection db(dir);
    db.ConnectToDB();
    TFormModemStatuses states(&db, &window);
    states.show();
    Settle();
    ok &= Save(states, out, "modem-statuses.png");
    states.hide();

    TFormAdminReportCustomRequest report(true, &window);
    report.AllUsers = {"anna.keller@example.com", "bruno.meier@example.com", "claire.dubois@example.com",
                       "dispatch@example.com"};
    // Both addresses also occur in AllUsers, so the picture shows a list with two of its four
    // users chosen.
    report.CheckedUsers = {"anna.keller@example.com", "dispatch@example.com"};
    report.ReportEmail = "it-admin@example.com";
    report.UseUserFilter = true;
    report.show();
    Settle();
    ok &= Save(report, out, "admin-report-request.png");
    report.hide();

    // The lambda below holds its own reference and hands out this same provider for whatever
    // number it is called with.
    auto books = std::make_shared<test::FakeAddressBooks>();
    books->AddBook("Global Address List", {{"anna.keller@example.com", "Anna Keller"},
                                            {"emma.fischer@example.com", "Emma Fischer"},
                                            {"felix.huber@example.com", "Felix Huber"},
                                            {"greta.wolf@example.com", "Greta Wolf"},
                                            {"hannes.roth@example.com", "Hannes Roth"}});
    // A second book with no contacts, so the choice of books has more than one entry.
    books->AddBook("Field staff", {});
    MailCheckSettings mail;
    mail.connectionType = ExchangeProvider;
    mail.ewsLogin = "smsbox";
    TImportFromMail import(mail, nullptr, [books](int) { return std::static_pointer_cast<IMailProvider>(books); },
                           &window);
    import.show();
    QElapsedTimer t;
    // Contacts may arrive after show(), so the loop turns events in 50 ms steps until loading has
    // ended and rows exist. The selections of rows 1 and 3 depend on that. After 5 seconds it goes
    // on regardless, so a stuck load cannot hang the run.
    t.start();
    while ((import.Loading() || import.Contacts().rowCount() == 0) && t.elapsed() < 5000) Settle(50);
    import.dbgUsers->selectRow(1);
    import.AddSelected();
    import.dbgUsers->selectRow(3);
    import.AddSelected();
    import.cbxUnlimmited->setChecked(false);
    import.tbxLimits->setText("50");
    import.tbxDays->setText("30");
    import.ApplyLimits(true);
    import.dbgUsers->clearSelection();
    Settle();
    ok &= Save(import, out, "import-from-mail.png");
    import.hide();

    TOAuthAuthorizeForm signIn(&window, "", "", "", "", false);
    // Stands in for opening a browser and reports success. It is set before show(), so that taking
    // the picture starts no real sign-in page.
    signIn.openBrowser = [](const QUrl&) { return true; };
    signIn.show();
    Settle();
    ok &= Save(signIn, out, "google-sign-in.png");
    signIn.hide();
    return ok;
}

// The settings dialog, one picture per section, over a profile and templates
// that look like an installation in use.
bool SettingsShots(const std::string& out, const std::string& dir, std::shared_ptr<IXMLProfileType> profile,
                   QWidget* parent) {
    // These setters change the profile object that main also gave to the main window, for instance
    // the connection type from 0 to 3. Pictures that need the earlier values have to be taken
    // before this call.
    auto server = profile->Get_Server();
    server->Set_Service_login("office@example.com");
    server->Set_Service_password("secret");
    server->Set_Global_Sender_Id("EXAMPLE");
    server->Set_Mail_Connection_Type(3);
    server->Set_Proxy_Address("proxy.example.com");
    server->Set_Proxy_Port(3128);
    server->Set_Use_Proxy(1);
    server->Set_IsNotifyByEmail(true);
    server->Set_NotifyEmailAddress("admin@example.com");
    server->Set_DefaultIncomingAddress("sms@example.com");
    server->SetShortNameStartTag("[");
    server->SetShortNameEndTag("]");
    auto imap = profile->Get_IMAP_connection();
    imap->Set_IMAPDomain("mail.example.com");
    imap->Set_IMAPLogin("sms@example.com");
    imap->Set_IMAPPassword("secret");
    imap->Set_SMTPDomain("mail.example.com");
    imap->Set_SMTPLogin("sms@example.com");
    imap->Set_SMTPPassword("secret");
    auto reports = profile->Get_Reports();
    reports->SetReportEmail("admin@example.com");
    reports->SetReportPeriodType(2);
    reports->SetUseUserFilter(true);
    // Addresses are separated by semicolons; both belong to users that Seed adds.
    reports->SetUsersForReport("anna.keller@example.com;dispatch@example.com");
    {
        TTemplateProvider p;
        auto office = std::make_shared<TDeliveryTemplate>();
        // Defaults go in first and the setters follow, so that the chosen name, flag and texts are
        // what remains.
        office->FillWithDefaultData();
        office->SetTemplateName("Office");
        office->SetIsDefault(true);
        office->GetStatusesList()[tpDeliveredToMobile] = "Arrived on the phone";
        auto brief = std::make_shared<TDeliveryTemplate>();
        brief->FillWithDefaultData();
        brief->SetTemplateName("Brief");
        brief->SetTemplateString("%sms_status%: %phone_number%");
        auto forward = std::make_shared<TIncomingTemplate>();
        forward->FillWithDefaultData();
        forward->SetTemplateName("Forward");
        forward->SetIsDefault(true);
        p.Templates() = {office, brief, forward};
        // dir must end with a slash here, because the folder name is simply appended. ToolsShots
        // takes its folder without one and adds it itself.
        paths::ForceDirectories(dir + "Templates");
        // The file has to be written before the dialog is prepared with the same folder below.
        p.SaveToXmlFile(DeliveryTemplatesPath(dir));
    }
    ConsoleConnection db(dir);
    db.ConnectToDB();
    TfrmSettings dialog(true, parent);
    dialog.SetApplicationPath(dir);
    dialog.SetQuietBoxes(true);
    dialog.Prepare(profile, &db);
    dialog.show();
    // The position in this list is the section number given to ShowSection, so the order and the
    // count of six must follow the dialog's sections.
    const std::array<const char*, 6> names = {"settings-server.png",     "settings-proxy.png",
                                              "settings-email.png",      "settings-delivery-templates.png",
                                              "settings-notifications.png", "settings-incoming.png"};
    bool ok = true;
    for (int section = 0; section < 6; ++section) {
        dialog.ShowSection(section);
        if (section == ssServer) {
            // Writes the gateway's state by hand, after the section is shown and just before the
            // picture, as no gateway is asked here.
            dialog.Gateways()->item(0)->setText(
                QString::fromStdString(GatewayItemText(dialog.GetGatewayName(0), "Available")));
        }
        Settle();
        ok &= Save(dialog, out, names[static_cast<size_t>(section)]);
    }
    // Dismisses the dialog without accepting it, before the connection it was given is closed.
    dialog.reject();
    db.Disconnect();
    return ok;
}

}  // namespace

// Seeds a temporary installation, then opens each window over it and saves its picture. Returns 0
// when all pictures were saved, 1 when the database could not be opened or a picture failed, and 2
// when the output folder is not given.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string out = argv[1];
    QApplication qapp(argc, argv);
    // Pinned so that dates and numbers look the same whatever the locale of the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // Declared ahead of the profile and the windows, so it outlives everything that works in its
    // folder.
    test::TempAppDir app;
    SetLogFileName(app / "talvodesk.log");
    {
        test::TestConnection seed(app.path());
        if (!seed.ConnectToDB()) {
            std::fprintf(stderr, "cannot create the database\n");
            return 1;
        }
        Seed(seed);
        seed.Disconnect();
    }
    // The about box reads the versions of the installation's programs.
    for (const char* program : {"talvodesk", "relaygate", "modemgate"})
        std::filesystem::create_symlink(paths::ExecutablePath(), app / program);
    auto profile = LoadSettingsProfile(app.path());
    profile->Get_Server()->Set_Mail_Connection_Type(0);
    // The fake starts with just the Firebird service known; other names read as not found until a
    // state is set, hence the two lines below. The context keeps a plain pointer to it, so it must
    // outlive the window.
    test::FakeServiceControl services;
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    services.states[TSystemUtils::cTalvoModemgateName] = ssRunning;

    ConsoleContext ctx;
    const std::string dir = app.path() + "/";
    ctx.applicationPath = [dir] { return dir; };
    ctx.profile = profile;
    ctx.services = &services;
    ctx.quietBoxes = true;
    bool statusBarOk = false;
    {
        // The status bar at the window's default size with the services stopped, where
        // its texts are longest: each reads whole.
        test::FakeServiceControl stopped;
        stopped.states[TSystemUtils::cTalvoRelaygateName] = ssStopped;
        stopped.states[TSystemUtils::cTalvoModemgateName] = ssStopped;
        // A copy that differs in its services alone; ctx itself stays as the main window needs it.
        // The window in this block is gone before the stopped services are.
        ConsoleContext c = ctx;
        c.services = &stopped;
        TSDIAppForm fresh(c);
        fresh.show();
        Settle();
        statusBarOk = Save(*fresh.statusBar(), out, "status-bar.png");
    }
    TSDIAppForm window(ctx);
    // Set by hand, since no mail provider is connected in this program.
    window.SetMailProviderStatus(mpsAvailable, "IMAP4/SMTP");
    window.resize(1100, 680);
    window.show();
    // Called directly, so the picture does not depend on a timer firing while Settle waits.
    window.timLogScannerTimer();
    // Anna is selected because Seed gives her the 40 sent messages; the view is refreshed after
    // the selection and before a journal row is picked.
    const int anna = window.Users().RowOf("anna.keller@example.com");
    window.UsersGrid()->setCurrentIndex(window.Users().index(anna, 0));
    window.RefreshCurrentView(false);
    // Row 2 is the third row, so this needs at least three messages in the journal.
    window.JournalGrid()->setCurrentIndex(window.Journal().index(2, jcDate));
    Settle();
    bool ok = Save(window, out, "main-history.png");
    window.Tabs()->setCurrentIndex(1);
    Settle();
    ok &= Save(window, out, "main-queue.png");
    window.Tabs()->setCurrentIndex(2);
    Settle();
    ok &= Save(window, out, "main-scheduled.png");

    TAboutBox about(dir, &window);
    about.show();
    Settle();
    ok &= Save(about, out, "about.png");
    // Owned by the main window as its Qt parent, so it is not deleted here. It stays open while
    // the user dialogs are pictured and is closed after them.
    auto* info = new TtextForm(&window);
    info->ShowFormText("ANNA", "+41791234567", datetime::Now(), 0, 2, "Delivered to the phone");
    Settle();
    ok &= Save(*info, out, "sms-information.png");
    // The &= evaluates its right side even when ok is already false, so one failed picture does
    // not stop the later ones.
    ok &= UserDialogShots(window, out);
    info->close();
    // Takes the folder without the closing slash, unlike SettingsShots below.
    ok &= ToolsShots(window, app.path(), profile, out);
    ok &= SettingsShots(out, dir, profile, &window);
    // Reads as (ok && statusBarOk) ? 0 : 1, so a failed status bar picture fails the run too.
    return ok && statusBarOk ? 0 : 1;
}
