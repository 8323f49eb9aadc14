// watchgate, relaygate and modemgate (on the fake modem) on one installation under
// the built-in service manager, in their test builds (a daemon can be made to hang
// inside a write; the watchdog's minute is shortened): a daemon killed with SIGKILL,
// or hung with SIGSTOP (also inside a write transaction on the embedded engine), is
// running again within two check intervals, and only that daemon; a database out of
// reach or blocked by another program for a while, and a long send of the modem
// driver, kill no daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/ModemSettings.h"
#include "core/ServiceManager.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#ifdef MODEMGATE_PROGRAM
#include "modem/FakeModem.h"
#endif
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/EngineLockHolder.h"
#include "support/FirebirdServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWatchdog = "DADADaz";
constexpr const char* kRelay = "TalvoService";
constexpr const char* kModem = "TalvoModemgate";
// The watch-me rows' sender of each daemon.
constexpr int kRelaySender = 2;
constexpr int kModemSender = 3;
// The watchdog's minute in these tests: one check interval and one are-you-alive
// time-out (Watchgate.ini says 1 for both); the check's deadline is half of it.
// relaygate answers every 15 s.
constexpr auto kInterval = 30s;
constexpr auto kDeadline = kInterval / 2;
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
        manager.Install({kWatchdog, "TalvoSMS Watchdog service", appDir + "/watchgate", stAutomatic, false, Env()});
        manager.Install({kRelay, "TalvoRelaygate", appDir + "/relaygate", stOnDemand, true, Env()});
    }
    void TearDown() override {
        for (const char* name : {kWatchdog, kRelay, kModem}) KillDaemon(manager, name);
    }

    // What the records give the daemons (the built-in manager hands them nothing of
    // their starter's): the registry, and the test seams' variables, so that a daemon
    // can be made to hang inside the write of its next answer and the watchdog's
    // minute is short.
    std::vector<std::pair<std::string, std::string>> Env() const {
        return {{"TALVOSMS_REGISTRY", registry},
                {"TALVOSMS_TEST_HANG_IN_ANSWER", hangFlag},
                {"TALVOSMS_TEST_WATCHDOG_MINUTE_MS",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval).count())}};
    }

    void Copy(const std::string& from, const std::string& name) {
        fs::copy_file(from, appDir + "/" + name);
        fs::permissions(appDir + "/" + name, fs::perms::owner_all, fs::perm_options::add);
    }

    // The installation's database through a Firebird server of the test instead of
    // the embedded engine: a stopped daemon then holds no engine locks the watchdog
    // would wait for. False (and the test skipped) where the server is missing.
    bool UseServer() {
        if (!FirebirdServer::Installed()) return false;
        server = std::make_unique<FirebirdServer>();
        EXPECT_TRUE(server->ready());
        const std::string file = appDir + "/DB/SMSSERVER.FDB";
        EXPECT_TRUE(server->CreateDatabase(file));
        server->UseFor(appDir, file);
        return true;
    }

    std::string Log(const std::string& program) const { return ReadAll(appDir + "/Log/" + program + ".log"); }

    static bool Stopped(pid_t pid) {
        const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        const size_t at = stat.rfind(')');
        return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
    }

    // The daemon answers the watchdog's next question inside a write transaction and
    // stops itself before the commit, holding its engine locks.
    void HangInAnswer(pid_t pid, const std::string& program) {
        WriteAll(hangFlag + "." + program, "");
        ASSERT_TRUE(WaitFor([&] { return Stopped(pid); }, 3 * kInterval)) << Log(program) << Log("watchgate");
    }

    size_t Count(const std::string& program, const std::string& line) const {
        const std::string log = Log(program);
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    size_t WatchMeRows(TestConnection& db, int sender) {
        return static_cast<size_t>(
            db.Scalar("SELECT COUNT(*) FROM watchdog_messages WHERE message_type = 7 AND sender_id = " +
                      std::to_string(sender) + " AND receiver_id = 1"));
    }

    void StartWatchdog(TestConnection& db) {
        ASSERT_TRUE(manager.Start(kWatchdog));
        ASSERT_TRUE(WaitFor([&] { return Log("watchgate").find("[INFO]  Service started") != std::string::npos; },
                            30s))
            << Log("watchgate");
        fb::UseEngineFolder(appDir + "/firebird");
        ASSERT_TRUE(db.ConnectToDB()) << (db.errors.empty() ? "" : db.errors.back());
    }

    // The daemon runs and has asked to be watched; returns its pid.
    pid_t StartDaemon(TestConnection& db, const char* service, const std::string& program, int sender) {
        EXPECT_TRUE(manager.Start(service));
        EXPECT_TRUE(WaitFor([&] { return manager.GetState(service) == ssRunning; }, 60s)) << Log(program);
        EXPECT_TRUE(WaitFor([&] { return WatchMeRows(db, sender) == 1; }, 60s)) << Log(program);
        return manager.RunningPid(service);
    }

    // The watchdog runs, relaygate runs and has asked to be watched; returns relaygate's pid.
    pid_t StartBoth(TestConnection& db) {
        StartWatchdog(db);
        if (HasFatalFailure()) return 0;
        return StartDaemon(db, kRelay, "relaygate", kRelaySender);
    }

    // The daemon runs again in another process within two check intervals, watched.
    void ExpectBack(TestConnection& db, const char* service, pid_t old, int sender) {
        const bool back = WaitFor(
            [&] {
                const pid_t now = manager.RunningPid(service);
                return now > 0 && now != old && manager.GetState(service) == ssRunning;
            },
            2 * kInterval + kSlack);
        EXPECT_TRUE(back) << Log("watchgate");
        // A daemon still hung inside a write would block this test's own queries.
        if (!back) return;
        EXPECT_TRUE(WaitFor([&] { return WatchMeRows(db, sender) == 1; }, 30s));
        EXPECT_EQ(manager.GetState(kWatchdog), ssRunning);
    }
    void ExpectRelaygateBack(TestConnection& db, pid_t old) { ExpectBack(db, kRelay, old, kRelaySender); }

    // The log lines of a hung service found by the watchdog: asked on one tick, found
    // unanswered on the next, its process killed and the service started again.
    void ExpectHungRestartLogged(const std::string& service) {
        const std::string log = Log("watchgate");
        EXPECT_NE(log.find("SendAreYouAliveMessages. Send message for " + service), std::string::npos) << log;
        EXPECT_NE(log.find("CheckAreYouAliveMessages. Service down. Restarting " + service), std::string::npos)
            << log;
        EXPECT_NE(log.find("CheckAreYouAliveMessages. Stopping process " + service), std::string::npos) << log;
    }

    // The lines of a daemon that hung inside a write: the watchdog's check did not
    // come back, and the daemon asked before was killed and started again.
    void ExpectHungInWriteLogged(const std::string& service) {
        const std::string log = Log("watchgate");
        EXPECT_NE(log.find("Firebird database did not answer within"), std::string::npos) << log;
        EXPECT_NE(log.find("UtmrMainTimer. Service hung. Restarting " + service), std::string::npos) << log;
        EXPECT_NE(log.find("UtmrMainTimer. Stopping process " + service), std::string::npos) << log;
    }

    // A program that is not watched holds the engine locks.
    pid_t HoldEngineLocks() {
        const pid_t pid = StartEngineLockHolder(appDir, root / "hold.sql");
        EXPECT_TRUE(WaitFor([&] { return Stopped(pid); }, 30s));
        return pid;
    }

    void ExpectNobodyKilled() {
        const std::string log = Log("watchgate");
        for (const char* line : {"Service down", "Stopping process", "Service hung"})
            EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }

    size_t Rows(TestConnection& db, const std::string& where) {
        return static_cast<size_t>(db.Scalar("SELECT COUNT(*) FROM " + where));
    }

#ifdef MODEMGATE_PROGRAM
    // modemgate serving COM7 of the fake modem, every second.
    void InstallModemgate(const FakeModem& fake) {
        Copy(MODEMGATE_PROGRAM, "modemgate");
        Installation(appDir).Set("Modem", "DeviceFolder", fake.Folder());
        TSettingsXML settings(appDir + "/settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        settings.SetLogLevel(1);
        auto m = std::make_shared<TModemSettings>("COM7", "1234", "+4915100000", true, true,
                                                  std::vector<std::string>{}, 115200, smsptDontSend,
                                                  std::vector<std::string>{}, "", "", 0);
        settings.AddModem(m);
        ASSERT_TRUE(settings.SaveSettings());
        manager.Install({kModem, "TalvoSMS ModemDriver service", appDir + "/modemgate", stOnDemand, true, Env()});
    }
    static nlohmann::json ModemScenario() {
        return {{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}}}, {"reports", {{"status", 0}}}};
    }
#endif

    TempDir root;
    std::string appDir = root / "app";
    std::string run = root / "run";
    std::string registry = root / "registry.ini";
    std::string hangFlag = root / "hang-in-answer";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    // A secret in the environment of whoever starts the watchdog, which no daemon it
    // starts may get.
    ScopedEnv secret{"TALVO_TEST_SECRET", "s3cret"};
    BuiltinServiceManager manager{root / "run", appDir + "/services"};
    std::unique_ptr<FirebirdServer> server;
};

TEST_F(WatchgateE2E, RelaygateKilledIsStartedAgainWithinTwoIntervals) {
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    SignalProcess(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return manager.GetState(kRelay) == ssStopped; }, 10s));
    ExpectRelaygateBack(db, pid);
    // Started again by the watchdog, with an environment made from nothing, as the
    // watchdog's own is.
    for (const char* service : {kWatchdog, kRelay}) {
        const std::string environment = ReadAll("/proc/" + std::to_string(manager.RunningPid(service)) + "/environ");
        EXPECT_EQ(environment.find("TALVO_TEST_SECRET"), std::string::npos) << service;
        EXPECT_NE(environment.find(std::string("TALVOSMS_REGISTRY=") + registry + '\0'), std::string::npos)
            << service;
    }
    const std::string log = Log("watchgate");
    EXPECT_NE(log.find("CheckWatchByMeMessages. Starting service  TalvoService"), std::string::npos) << log;
    EXPECT_NE(log.find("DoStartService. Starting TalvoService"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// Through a server only the server holds locks: the database stays usable and the
// unanswered question finds the hung daemon.
TEST_F(WatchgateE2E, RelaygateHungIsKilledAndStartedAgain) {
    if (!UseServer()) GTEST_SKIP() << "the Firebird server is not installed";
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    // Stopped by SIGSTOP it still counts as running, but answers nothing: the first
    // tick asks, the second finds the question a minute old.
    ASSERT_TRUE(SignalProcess(pid, SIGSTOP));
    ExpectRelaygateBack(db, pid);
    ExpectHungRestartLogged(kRelay);
}

// On the embedded engine a daemon stopped inside a write transaction blocks the
// watchdog's queries: the check is given up after its deadline and the daemon killed
// and started again all the same.
TEST_F(WatchgateE2E, RelaygateHungInAWriteOnTheEmbeddedEngineIsKilledAndStartedAgain) {
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    HangInAnswer(pid, "relaygate");
    ASSERT_FALSE(HasFatalFailure());
    ExpectRelaygateBack(db, pid);
    ExpectHungInWriteLogged(kRelay);
}

// A stop of the watchdog while its check is blocked by such a daemon ends within the
// check's deadline, and kills nothing on the way out.
TEST_F(WatchgateE2E, WatchgateStopsWhileItsCheckIsBlocked) {
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    HangInAnswer(pid, "relaygate");
    ASSERT_FALSE(HasFatalFailure());
    const std::string tick = "Start iteration...";
    const size_t ticks = Count("watchgate", tick);
    ASSERT_TRUE(WaitFor([&] { return Count("watchgate", tick) > ticks; }, kInterval + kSlack)) << Log("watchgate");
    // Well inside the check, well before its deadline.
    std::this_thread::sleep_for(5s);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.Stop(kWatchdog)) << Log("watchgate");
    EXPECT_TRUE(WaitFor([&] { return manager.GetState(kWatchdog) == ssStopped; }, 2 * kInterval)) << Log("watchgate");
    // At most the deadline, not the tick's wait and then the check thread's.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kDeadline + 5s);
    EXPECT_EQ(manager.RunningPid(kRelay), pid);
    const std::string log = Log("watchgate");
    EXPECT_NE(log.find("Service stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Service hung"), std::string::npos) << log;
}

// The database server stopped for longer than the answer time-out, then started
// again: relaygate merely waited for it and is not killed.
TEST_F(WatchgateE2E, DatabaseOutageKillsNoDaemon) {
    if (!UseServer()) GTEST_SKIP() << "the Firebird server is not installed";
    TestConnection db(appDir);
    const pid_t pid = StartBoth(db);
    ASSERT_GT(pid, 0);
    // Asked before the outage.
    ASSERT_TRUE(WaitFor([&] { return Count("watchgate", "Send message for TalvoService") > 0; }, 2 * kInterval))
        << Log("watchgate");
    db.Disconnect();
    server->Stop();
    const std::string notConnected = "Firebird database is not connected.";
    EXPECT_TRUE(WaitFor([&] { return Count("watchgate", notConnected) >= 2; }, 3 * kInterval + kSlack))
        << Log("watchgate");
    ASSERT_TRUE(server->Start());
    const std::string connected = "Firebird database is connected.";
    const size_t before = Count("watchgate", connected);
    EXPECT_TRUE(WaitFor([&] { return Count("watchgate", connected) >= before + 2; }, 2 * kInterval + kSlack))
        << Log("watchgate");
    EXPECT_EQ(manager.RunningPid(kRelay), pid);
    const std::string log = Log("watchgate");
    for (const char* line : {"Service down", "Stopping process", "Service hung", "Starting service "})
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

// The shipped daemons carry no test seam; their test builds do.
TEST(ShippedPrograms, HoldNoTestSeam) {
    struct Program {
        const char* path;
        bool testBuild;
    };
    const Program programs[] = {{SHIPPED_RELAYGATE, false}, {SHIPPED_WATCHGATE, false},
#ifdef SHIPPED_MODEMGATE
                                {SHIPPED_MODEMGATE, false},
#endif
                                {RELAYGATE_PROGRAM, true}, {WATCHGATE_PROGRAM, true}};
    for (const Program& p : programs) {
        const std::string image = ReadAll(p.path);
        ASSERT_FALSE(image.empty()) << p.path;
        EXPECT_EQ(image.find("TALVOSMS_TEST_") != std::string::npos, p.testBuild) << p.path;
    }
}

#ifdef MODEMGATE_PROGRAM
// Both daemons healthy, and a program that is not watched holds the database's
// engine locks for longer than the check's deadline: nobody is killed, and the
// watchdog says so once.
TEST_F(WatchgateE2E, DatabaseBlockedByAnotherProgramKillsNobody) {
    FakeModem fake(ModemScenario());
    InstallModemgate(fake);
    ASSERT_FALSE(HasFatalFailure());
    TestConnection db(appDir);
    const pid_t relay = StartBoth(db);
    const pid_t modem = StartDaemon(db, kModem, "modemgate", kModemSender);
    ASSERT_GT(relay, 0);
    ASSERT_GT(modem, 0);
    // Both asked, and both answered, before the database is blocked.
    ASSERT_TRUE(WaitFor([&] { return Count("watchgate", "Service answered successfully. TalvoModemgate") > 0 &&
                                     Count("watchgate", "Service answered successfully. TalvoService") > 0; },
                        4 * kInterval))
        << Log("watchgate");
    const pid_t holder = HoldEngineLocks();
    ASSERT_FALSE(HasFatalFailure());
    const std::string blocked = "Firebird database did not answer within";
    EXPECT_TRUE(WaitFor([&] { return Count("watchgate", blocked) > 0; }, 2 * kInterval + kSlack)) << Log("watchgate");
    // Two more ticks while it stays blocked.
    const size_t ticks = Count("watchgate", "Start iteration...");
    EXPECT_TRUE(WaitFor([&] { return Count("watchgate", "Start iteration...") >= ticks + 2; }, 3 * kInterval));
    SignalProcess(holder, SIGKILL);
    Reap(holder);
    const size_t finished = Count("watchgate", "CheckWatchByMeMessages. Finished");
    EXPECT_TRUE(WaitFor([&] { return Count("watchgate", "CheckWatchByMeMessages. Finished") > finished; },
                        2 * kInterval + kSlack))
        << Log("watchgate");
    EXPECT_EQ(manager.RunningPid(kRelay), relay);
    EXPECT_EQ(manager.RunningPid(kModem), modem);
    EXPECT_EQ(Count("watchgate", blocked), 1u) << Log("watchgate");
    EXPECT_EQ(Count("watchgate", "Every watched service is alive and waits for the database; nothing is done"), 1u);
    ExpectNobodyKilled();
}

// relaygate hangs inside a write while modemgate is healthy: only relaygate is
// killed, also when it was started after the last check that came back.
class WatchgateHungE2E : public WatchgateE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchgateHungE2E, OnlyTheHungDaemonIsKilled) {
    const bool startedAfterLastCheck = GetParam();
    FakeModem fake(ModemScenario());
    InstallModemgate(fake);
    ASSERT_FALSE(HasFatalFailure());
    TestConnection db(appDir);
    StartWatchdog(db);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t modem = StartDaemon(db, kModem, "modemgate", kModemSender);
    ASSERT_GT(modem, 0);
    pid_t relay = 0;
    if (startedAfterLastCheck) {
        // Right after a check that came back, relaygate starts and stops itself before
        // the next one ever asks it (a stopped daemon holds its engine locks).
        const size_t finished = Count("watchgate", "CheckWatchByMeMessages. Finished");
        ASSERT_TRUE(WaitFor([&] { return Count("watchgate", "CheckWatchByMeMessages. Finished") > finished; },
                            2 * kInterval));
        relay = StartDaemon(db, kRelay, "relaygate", kRelaySender);
        ASSERT_GT(relay, 0);
        ASSERT_TRUE(SignalProcess(relay, SIGSTOP));
    } else {
        relay = StartDaemon(db, kRelay, "relaygate", kRelaySender);
        ASSERT_GT(relay, 0);
        HangInAnswer(relay, "relaygate");
        ASSERT_FALSE(HasFatalFailure());
    }
    ExpectRelaygateBack(db, relay);
    EXPECT_EQ(manager.RunningPid(kModem), modem);
    const std::string log = Log("watchgate");
    EXPECT_EQ(log.find("Restarting TalvoModemgate"), std::string::npos) << log;
    EXPECT_EQ(log.find("Stopping process TalvoModemgate"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(When, WatchgateHungE2E, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "StartedAfterLastCheck" : "Asked"); });

// A long bulk through the modem (every SMS takes its time on the air) outlasts the
// are-you-alive time-out: the driver answers between the rows and is not killed.
TEST_F(WatchgateE2E, BusyModemgateIsNotKilled) {
    auto scenario = ModemScenario();
    scenario["air_time"] = 5.0;
    FakeModem fake(scenario);
    InstallModemgate(fake);
    ASSERT_FALSE(HasFatalFailure());
    TestConnection db(appDir);
    StartWatchdog(db);
    ASSERT_FALSE(HasFatalFailure());
    // Queued before the driver starts: its first tick sends them all.
    constexpr int kBulk = 16;
    const TDateTime expires = datetime::IncDay(datetime::Now(), 1);
    for (int i = 0; i < kBulk; ++i)
        ASSERT_TRUE(db.AddSMSToModemSMSes(0, 1, "COM7", "+4915100000", "4917000000" + std::to_string(10 + i),
                                          "bulk " + std::to_string(i), expires));
    const pid_t modem = StartDaemon(db, kModem, "modemgate", kModemSender);
    ASSERT_GT(modem, 0);
    const auto sent = [&] { return Rows(db, "modem_smses WHERE sms_type = 4"); };
    EXPECT_TRUE(WaitFor([&] { return sent() == static_cast<size_t>(kBulk); }, kBulk * 5s + 2 * kInterval + kSlack))
        << sent() << "\n" << Log("watchgate");
    EXPECT_EQ(manager.RunningPid(kModem), modem);
    // Asked, and answered, while the bulk went.
    EXPECT_GT(Count("watchgate", "Service answered successfully. TalvoModemgate"), 1u) << Log("watchgate");
    ExpectNobodyKilled();
}

// modemgate serving COM7 of the fake modem, hung (with SIGSTOP through a server, or
// inside the write of its answer on the embedded engine): killed and started again,
// and the new process opens the port again.
class WatchgateModemE2E : public WatchgateE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchgateModemE2E, ModemgateHungIsKilledAndStartedAgain) {
    const bool embedded = GetParam();
    if (!embedded && !UseServer()) GTEST_SKIP() << "the Firebird server is not installed";
    FakeModem fake(ModemScenario());
    InstallModemgate(fake);
    ASSERT_FALSE(HasFatalFailure());

    TestConnection db(appDir);
    StartWatchdog(db);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = StartDaemon(db, kModem, "modemgate", kModemSender);
    ASSERT_GT(pid, 0);
    const auto commands = [&] { return fake.Commands().size(); };
    ASSERT_TRUE(WaitFor([&] { return commands() > 0; }, 30s)) << Log("modemgate");

    if (embedded) {
        HangInAnswer(pid, "modemgate");
        ASSERT_FALSE(HasFatalFailure());
    } else {
        ASSERT_TRUE(SignalProcess(pid, SIGSTOP));
    }
    // Nothing is sent while it hangs; the next process talks to the modem again.
    const size_t before = commands();
    ExpectBack(db, kModem, pid, kModemSender);
    if (embedded)
        ExpectHungInWriteLogged(kModem);
    else
        ExpectHungRestartLogged(kModem);
    EXPECT_TRUE(WaitFor([&] { return commands() > before; }, 30s)) << Log("modemgate");
    EXPECT_FALSE(fake.Exited());
}

INSTANTIATE_TEST_SUITE_P(Engine, WatchgateModemE2E, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Embedded" : "Server"); });
#endif

}  // namespace
}  // namespace talvo::test
