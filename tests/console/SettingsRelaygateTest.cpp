// The settings dialog and a running relaygate: a profile imported in the dialog
// and confirmed with OK is saved by the main window, and the server takes it at
// its next continue.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "console/core/ConsoleEnv.h"
#include "console/core/SettingsModel.h"
#include "console/ui/MainWindow.h"
#include "console/ui/SettingsDialog.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/ServiceManager.h"
#include "core/SystemUtils.h"
#include "data/fb/Firebird.h"
#include "peers/gateway/FakeGateway.h"
#include "support/Daemons.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tests/console/FakeServices.h"

namespace talvo::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "TalvoService";

// Runs a copy of the real relaygate program as a service, with a registry file, a log and a
// service manager of its own in a temporary folder. The members depend on their order: root is
// built first because the paths, the environment variable and the manager are made from it, and it
// is destroyed last.
class RelaygateTakesSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt reads the platform name while the QApplication is built, so this has to come first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and not locals of this function.
        static int argc = 1;
        static char name[] = "console_settings_e2e_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(RELAYGATE_PROGRAM, appDir + "/relaygate");
        fs::permissions(appDir + "/relaygate", fs::perms::owner_all, fs::perm_options::add);
        // The environment variable already names this file, but its content has to be there before
        // a test starts the daemon, and AppDir ends in a slash.
        test::WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        manager.Install({kService, "TalvoRelaygate", appDir + "/relaygate", stOnDemand, true});
        SetLogFileName(root / "talvodesk.log");
    }
    void TearDown() override {
        // Also ends the daemon when an ASSERT left the test early, while the temporary folder it
        // runs in still exists.
        test::KillDaemon(manager, kService);
    }
    std::string Log() const { return test::ReadAll(appDir + "/Log/relaygate.log"); }
    // Reads the whole log again every 20 ms until the text turns up or the limit passes. With from
    // set to an earlier log size, older lines with the same text don't count.
    bool LogHas(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
        return test::WaitUntil([&] { return Log().find(text, from) != std::string::npos; }, limit, 20ms);
    }

    static QApplication* app_;
    test::TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    test::ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    BuiltinServiceManager manager{root / "run", appDir + "/services"};
};
QApplication* RelaygateTakesSettings::app_ = nullptr;

TEST_F(RelaygateTakesSettings, ImportedProfileReachesTheServerAtItsNextContinue) {
    {
        // Debug lines in the server's log show each step should this fail.
        auto initial = Newprofile();
        // The server must find a settings file at its start, so the default profile is saved
        // before Start.
        initial->SetDefault();
        initial->Get_Server()->SetLogLevel(1);
        initial->SaveProfile(appDir + "/settings.xml");
    }
    ASSERT_TRUE(manager.Start(kService));
    ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    ASSERT_TRUE(test::WaitUntil([&] { return manager.GetState(kService) == ssRunning; }, 10s, 20ms));
    // The failed connection with the default profile shows that the server is working with the old
    // settings before the dialog changes them.
    ASSERT_TRUE(LogHas("Unable to connect to GMail. Please check settings.", 30s)) << Log();

    // A profile from elsewhere whose gateway is the fake one.
    test::TFakeGateway gateway;
    // The same login and password go into the exported profile below.
    gateway.SetAccount("office@example.com", "s3cret");
    gateway.Start();
    auto other = Newprofile();
    other->SetDefault();
    other->Get_Server()->Set_Sms_GateWay(gateway.Url());
    other->Get_Server()->Set_All_GateWays(gateway.Url());
    other->Get_Server()->Set_Global_Sender_Id("IMPORTED");
    other->Get_Server()->Set_Service_login("office@example.com");
    other->Get_Server()->Set_Service_password("s3cret");
    ExportProfile(*other, root / "office.smssrv");

    // The console shares the server's database.
    fb::UseEngineFolder(appDir + "/firebird");
    // The window sees these faked states, while the real daemon is driven through the fixture's
    // manager.
    test::FakeServiceControl services;
    services.states[TSystemUtils::cTalvoRelaygateName] = ssRunning;
    services.states[TSystemUtils::cTalvoModemgateName] = ssStopped;
    ConsoleContext ctx;
    const std::string dir = appDir + "/";
    ctx.applicationPath = [dir] { return dir; };
    ctx.profile = LoadSettingsProfile(dir);
    ctx.services = &services;
    ctx.quietBoxes = true;
    TSDIAppForm window(ctx);
    window.CheckServicesState(true);
    window.SetSettingsDialogHook([&](TfrmSettings& dialog) {
        // The zero timer fires once the dialog's event loop runs, so the import and OK happen
        // inside UmniSettingsClick, which then returns with the file saved.
        QTimer::singleShot(0, &dialog, [&] {
            EXPECT_TRUE(dialog.ImportFrom(root / "office.smssrv"));
            dialog.accept();
        });
    });
    window.UmniSettingsClick();
    auto saved = Loadprofile(appDir + "/settings.xml");
    ASSERT_EQ("IMPORTED", saved->Get_Server()->Get_Global_Sender_Id());
    EXPECT_EQ(gateway.Url(), saved->Get_Server()->Get_Sms_GateWay());
    ASSERT_FALSE(window.Boxes().empty());
    EXPECT_EQ("To apply new settings please restart TalvoSMS server.", window.Boxes().back().second);

    // Until it continues, the server keeps the profile it read at its start.
    EXPECT_EQ(0u, gateway.CallCount());
    // Searches from here on skip what the server logged before the pause.
    const size_t mark = Log().size();
    ASSERT_TRUE(manager.Pause(kService));
    ASSERT_TRUE(test::WaitUntil([&] { return manager.GetState(kService) == ssPaused; }, 10s, 20ms));
    ASSERT_TRUE(manager.Continue(kService));
    ASSERT_TRUE(LogHas("[INFO]  Service restarted", 10s, mark)) << Log();
    // The gateway had no calls before the pause, so a call now proves that the imported address is
    // in use.
    EXPECT_TRUE(test::WaitUntil([&] { return gateway.CallCount("WebservicesEnabled") > 0; }, 30s, 20ms))
        << Log();
    EXPECT_TRUE(LogHas("Sms service: Available", 30s, mark)) << Log().substr(mark);
    ASSERT_TRUE(manager.Stop(kService));
    EXPECT_TRUE(test::WaitUntil([&] { return manager.RunningPid(kService) == 0; }, 10s, 20ms));
}

}  // namespace
}  // namespace talvo::console
