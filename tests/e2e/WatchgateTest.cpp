// watchgate, relaygate (and modemgate, once built) on one installation under the
// built-in service manager, with a check interval of one minute: a daemon killed
// with SIGKILL is running again within two check intervals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/ServiceManager.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWatchdog = "DADADaz";
constexpr const char* kRelay = "TalvoService";
// One check interval, and the slack a tick and a start of relaygate take.
constexpr auto kInterval = 60s;
constexpr auto kSlack = 30s;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return WaitUntil(condition, limit, 100ms);
}

class WatchgateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        Copy(WATCHGATE_PROGRAM, "watchgate");
        Copy(RELAYGATE_PROGRAM, "relaygate");
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        // The watchdog controls the services through the installation's manager.
        WriteAll(appDir + "/installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\n");
        WriteAll(appDir + "/Watchgate.ini", "[Main]\nCheckInterval=1\nAreYouAliveTimeout=1\nLogLevel=0\n");
        const std::vector<std::pair<std::string, std::string>> env = {{"TALVOSMS_REGISTRY", registry}};
        manager.Install({kWatchdog, "TalvoSMS Watchdog service", appDir + "/watchgate", stAutomatic, false, env});
        manager.Install({kRelay, "TalvoRelaygate", appDir + "/relaygate", stOnDemand, true, env});
    }
    void TearDown() override {
        for (const char* name : {kWatchdog, kRelay}) {
            if (const pid_t pid = manager.RunningPid(name)) {
                ::kill(pid, SIGCONT);
                ::kill(pid, SIGKILL);
            }
        }
    }

    void Copy(const std::string& from, const std::string& name) {
        fs::copy_file(from, appDir + "/" + name);
        fs::permissions(appDir + "/" + name, fs::perms::owner_all, fs::perm_options::add);
    }

    std::string Log(const std::string& program) const { return ReadAll(appDir + "/Log/" + program + ".log"); }

    size_t WatchMeRows(TestConnection& db) {
        return static_cast<size_t>(db.Scalar(
            "SELECT COUNT(*) FROM watchdog_messages WHERE message_type = 7 AND sender_id = 2 AND receiver_id = 1"));
    }

    // The watchdog runs, relaygate runs and has asked to be watched; returns relaygate's pid.
    pid_t StartBoth(TestConnection& db) {
        EXPECT_TRUE(manager.Start(kWatchdog));
        EXPECT_TRUE(WaitFor([&] { return Log("watchgate").find("[INFO]  Service started") != std::string::npos; },
                            30s))
            << Log("watchgate");
        EXPECT_TRUE(manager.Start(kRelay));
        EXPECT_TRUE(WaitFor([&] { return manager.GetState(kRelay) == ssRunning; }, 60s)) << Log("relaygate");
        fb::UseEngineFolder(appDir + "/firebird");
        EXPECT_TRUE(db.ConnectToDB()) << (db.errors.empty() ? "" : db.errors.back());
        EXPECT_TRUE(WaitFor([&] { return WatchMeRows(db) == 1; }, 30s));
        return manager.RunningPid(kRelay);
    }

    // relaygate runs again in another process within two check intervals, watched.
    void ExpectRelaygateBack(TestConnection& db, pid_t old) {
        EXPECT_TRUE(WaitFor(
            [&] {
                const pid_t now = manager.RunningPid(kRelay);
                return now > 0 && now != old && manager.GetState(kRelay) == ssRunning;
            },
            2 * kInterval + kSlack))
            << Log("watchgate");
        EXPECT_EQ(WatchMeRows(db), 1u);
        EXPECT_EQ(manager.GetState(kWatchdog), ssRunning);
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string run = root / "run";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    BuiltinServiceManager manager{root / "run"};
};

TEST_F(WatchgateE2E, RelaygateKilledIsStartedAgainWithinTwoIntervals) {
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return manager.GetState(kRelay) == ssStopped; }, 10s));
    ExpectRelaygateBack(db, pid);
    const std::string log = Log("watchgate");
    EXPECT_NE(log.find("CheckWatchByMeMessages. Starting service  TalvoService"), std::string::npos) << log;
    EXPECT_NE(log.find("DoStartService. Starting TalvoService"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// Disabled: with the embedded engine in Classic mode a process stopped by SIGSTOP
// keeps the page locks of what it last wrote, and the watchdog's first query of
// the next tick waits for them for ever, so the kill never comes. It passes only
// where the database is served by a Firebird server.
TEST_F(WatchgateE2E, DISABLED_RelaygateHungIsKilledAndStartedAgain) {
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    // Stopped by SIGSTOP it still counts as running, but answers nothing: the first
    // tick asks, the second finds the question a minute old.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ExpectRelaygateBack(db, pid);
    const std::string log = Log("watchgate");
    EXPECT_NE(log.find("SendAreYouAliveMessages. Send message for TalvoService"), std::string::npos) << log;
    EXPECT_NE(log.find("CheckAreYouAliveMessages. Service down. Restarting TalvoService"), std::string::npos) << log;
    EXPECT_NE(log.find("CheckAreYouAliveMessages. Stopping process TalvoService"), std::string::npos) << log;
}

// modemgate's half goes here once modemgate is built in this tree (the build then
// defines MODEMGATE_PROGRAM): the same installation with modemgate installed as
// "TalvoModemgate" on the fake modem, hung with SIGSTOP, killed and started again
// within two check intervals, as relaygate above.

}  // namespace
}  // namespace talvo::test
