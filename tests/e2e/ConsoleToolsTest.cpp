// The console's tools with the real services: an admin report requested in the
// console's dialog is mailed by the running relaygate, and the modem states dialog
// shows what the running modemgate wrote about the fake modem.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QLocale>
#include <chrono>
#include <filesystem>
#include <functional>

#include "console/core/ConsoleConnection.h"
#include "console/ui/AdminReportDialog.h"
#include "console/ui/ModemDialogs.h"
#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/ModemSettings.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/ServiceManager.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/MailPeers.h"
#include "mail/MailProvider.h"
#include "modem/FakeModem.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tests/console/QtTestSupport.h"
#include "tests/e2e/RoadKit.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real service programs in an application folder of their own and checks them through the
// console's dialogs. Console and service meet in the database of that folder: one test stores a
// request there before relaygate starts and waits for the mail, the other lets modemgate write the
// modem's state and then opens the dialog on it. Settings have to be saved before the program that
// uses them is started. Since the services work at their own pace, results are polled for with a
// time limit.
class ConsoleTools : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        fb::UseEngineFolder(appDir + "/firebird");
    }
    void TearDown() override {
        // The program is first asked to stop and gets up to 10 seconds for it; Terminate follows
        // in either case. The pointer is null in a test that starts its service through the
        // manager.
        if (program) {
            program->Signal(SIGTERM);
            WaitUntil([&] { return program->Exited(); }, 10s, 50ms);
            program->Terminate();
        }
        // Also covers a test that an assertion ended before its own Stop.
        KillDaemon(manager, "TalvoModemgate");
    }
    // Adds the owner's rights to those the file already has, so the copy can be run. copy_file
    // throws if the target exists, so a name can be copied once per test.
    void Copy(const char* from, const char* name) {
        fs::copy_file(from, appDir + "/" + name);
        fs::permissions(appDir + "/" + name, fs::perms::owner_all, fs::perm_options::add);
    }
    std::string Log(const char* program) const { return ReadAll(appDir + "/Log/" + program + ".log"); }

    // The order of these members matters: the paths are built from root, and env takes its pointer
    // from registry. They are destroyed in reverse, so the program and the manager go before the
    // folder does.
    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    BuiltinServiceManager manager{root / "run", appDir + "/services"};
    std::unique_ptr<TChildProcess> program;
};

TEST_F(ConsoleTools, AnAdminReportRequestedInTheConsoleArrivesFromTheRunningServer) {
    // The mail peers are shared, so the sink is emptied below; a mail left there would otherwise
    // count as the report.
    MailPeers& peers = MailPeers::Shared();
    Copy(RELAYGATE_PROGRAM, "relaygate");
    Installation installation(appDir);
    installation.Set("Mail", "TrustedCAFile", peers.CAFile());
    installation.Set("Mail", "Timeout", "10");
    installation.Apply();
    fs::remove_all(peers.SinkDir());
    fs::create_directories(peers.SinkDir());
    fs::create_directories(appDir + "/Templates");
    for (const auto& e : fs::directory_iterator(std::string(TALVO_SOURCE_DIR) + "/templates"))
        fs::copy_file(e.path(), appDir + "/Templates/" + e.path().filename().string());
    WriteRoadSettings(appDir, peers, "http://127.0.0.1:1/gateway.asmx");
    console::ConsoleConnection db(appDir);
    ASSERT_TRUE(db.ConnectToDB());
    ASSERT_TRUE(db.AddUser("alice@example.test", "Alice", 10, 30, "", "", "", "", "", 0));
    ASSERT_TRUE(db.AddUser("bob@example.test", "Bob", -1, 30, "", "", "", "", "", 0));

    // The request while the server is stopped: stored, and the box says to start it.
    console::TFormAdminReportCustomRequest form(false);
    // With quiet set, the texts of the message boxes are read from boxes.shown below.
    form.boxes.quiet = true;
    form.AllUsers = {"alice@example.test", "bob@example.test"};
    // Bob alone is checked and the filter is on, so the request must name him and leave out Alice,
    // as the log line further down shows.
    form.CheckedUsers = {"bob@example.test"};
    form.ReportEmail = "boss@example.test";
    form.UseUserFilter = true;
    form.DBConnection = &db;
    form.show();
    form.UdedBEginDate->setDate(QDate(2026, 1, 1));
    form.UdedEndDate->setDate(QDate(2026, 12, 31));
    // The click handler is called directly and the form is shown without exec, so no dialog loop
    // blocks the test.
    form.UbtnAdminReportRequestClick();
    ASSERT_EQ(form.result(), QDialog::Accepted);
    EXPECT_NE(form.boxes.shown.back().second.find("Please start the TalvoSMS Server to get the report."),
              std::string::npos);

    // Started after the request was stored, so relaygate has to find a request that was already
    // waiting.
    program = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/relaygate"}, false);
    // Waits up to 90 seconds. The count is asserted because mails[0] is read next.
    const auto mails = peers.WaitSink(1, 90000);
    ASSERT_EQ(mails.size(), 1u) << Log("relaygate");
    EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"boss@example.test"});
    EXPECT_NE(mails[0].data.find("Subject: Admin Report (01.01.2026 - 31.12.2026)"), std::string::npos)
        << mails[0].data;
    // The request's data is one text with ";" between its parts: report address, first day, last
    // day, then the chosen user.
    EXPECT_NE(Log("relaygate").find("Admin report request received with data: "
                                    "boss@example.test;01.01.2026;31.12.2026;bob@example.test"),
              std::string::npos)
        << Log("relaygate");
    // The command may still be there for a moment after the mail has arrived, so its removal is
    // polled for.
    ASSERT_TRUE(WaitUntil([&] { return db.GetCommands(csrRelaygate, csrAdminPanel).empty(); }, 30s, 100ms));
}

TEST_F(ConsoleTools, TheModemStatesShowWhatTheRunningModemDriverWrote) {
    Copy(MODEMGATE_PROGRAM, "modemgate");
    FakeModem fake({{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}}}, {"reports", {{"status", 0}}}});
    // Makes modemgate look for its devices in the fake modem's folder.
    Installation(appDir).Set("Modem", "DeviceFolder", fake.Folder());
    manager.Install({"TalvoModemgate", "TalvoSMS ModemDriver service", appDir + "/modemgate", stOnDemand, true});
    {
        // Saved and closed in a scope of its own before the service is started, which finds COM7
        // in this file.
        TSettingsXML settings(appDir + "/settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        auto m = std::make_shared<TModemSettings>("COM7", "", "+4915100000", true, true, std::vector<std::string>{},
                                                  115200, smsptDontSend, std::vector<std::string>{}, "", "", 0);
        settings.SetModem(settings.AddModem(m), m);
        ASSERT_TRUE(settings.SaveSettings());
    }
    ASSERT_TRUE(manager.Start("TalvoModemgate"));
    console::ConsoleConnection db(appDir);
    ASSERT_TRUE(db.ConnectToDB());
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The row can appear before all its values are known, so the wait goes on until both
            // the network status and the ICCID are filled in. The dataset belongs to one round of
            // the poll and is released at its end.
            ReleasedDataset ds(db, db.GetModemStatuses(true));
            return ds && ds->RecordCount() > 0 && !ds->FieldByName("NETWORK_STATUS").IsNull() &&
                   !ds->FieldByName("ICCID").IsNull();
        },
        90s, 200ms))
        << Log("modemgate");

    // Opened after the wait, so the form's first reading already finds the complete row and needs
    // no refresh.
    console::TFormModemStatuses form(&db);
    form.show();
    console::ModemStatusesModel& m = form.Model();
    // Asserted, because the cells of row 0 are read below.
    ASSERT_EQ(m.rowCount(), 1);
    auto text = [&m](int c) { return m.data(m.index(0, c), Qt::DisplayRole).toString().toStdString(); };
    EXPECT_EQ(text(console::mscComPort), "COM7");
    EXPECT_EQ(text(console::mscVendor), "Fakecom");
    EXPECT_EQ(text(console::mscModel), "FM-1");
    EXPECT_EQ(text(console::mscImei), "351234567890123");
    EXPECT_EQ(text(console::mscIccid), "8949000012345678901");
    EXPECT_EQ(text(console::mscNetwork), "Home network");
    // Green is the background expected for a modem whose last success is recent.
    EXPECT_EQ(m.data(m.index(0, console::mscLastSuccess), Qt::BackgroundRole).value<QColor>(), QColor(0, 255, 0));
    ASSERT_TRUE(manager.Stop("TalvoModemgate"));
}

}  // namespace
}  // namespace talvo::test
