// The watchdog's check cycle on a real database: the built-in service manager runs
// copies of the test daemon as relaygate and modemgate, rows of watchdog_messages
// are seeded with their ages, one tick runs, and the rows left, the services'
// states, the processes killed and the log lines are checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/ServiceManager.h"
#include "core/SystemUtils.h"
#include "data/TestConnection.h"
#include "data/WatchdogHandshake.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/EngineLockHolder.h"
#include "support/FirebirdTestDb.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "watchdog/DADADaz.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using watchdog::TDADADaz;
namespace fs = std::filesystem;

const char* const kDaemon = TALVO_TESTDAEMON;
constexpr const char* kRelay = "TalvoService";
constexpr const char* kModem = "TalvoModemgate";

// How a service is found when the tick runs.
enum class Before {
    Stopped,   // never started
    Running,
    Crashed,   // started, then killed: its state file still says running
    Starting,  // its start handler is still busy
};

// What is expected of a service after the tick.
enum class After {
    Untouched,       // the same process, or still none
    StartedAgain,    // a new process runs (the old one, if any, was killed)
    Stopped,         // no process: stopped or killed
};

// ageMinutes: how long the watchdog has known the row (and its stored time as old).
struct Row {
    TWDMessageType type;
    TWDMessageSenderReceiver sender, receiver;
    int ageMinutes;
};

struct Scenario {
    const char* name;
    Before relay = Before::Stopped;
    Before modem = Before::Stopped;
    std::vector<Row> rows;
    // The rows left after the tick, "type:sender->receiver", sorted.
    std::vector<std::string> left;
    After relayAfter = After::Untouched;
    After modemAfter = After::Untouched;
    std::vector<std::string> logHas = {};
    std::vector<std::string> logHasNot = {};
    std::string relayBehaviour = "";
    std::string watchgateIni = "";
    std::string installationExtra = "";
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string RowText(int type, int sender, int receiver) {
    return std::to_string(type) + ":" + std::to_string(sender) + "->" + std::to_string(receiver);
}

void CopyExecutable(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

class WatchdogChecks : public ::testing::Test {
protected:
    void SetUp() override {
        app = app_.path() + "/";
        run = root / "run/";
        fs::create_directories(app + "Log");
        SetLogFileName(app + "Log/watchgate.log");
    }
    void TearDown() override {
        ReleaseEngineLocks();
        if (dog) {
            bool stopped = false;
            dog->ServiceStop(stopped);
            dog.reset();
        }
        // A check given up inside the engine comes back only once the engine sees its
        // holder gone; the program must not end before, or the engine's exit handlers
        // run beside it.
        EXPECT_TRUE(WaitUntil([] { return TDADADaz::ChecksInFlight() == 0; }, 60s))
            << "a check thread is still inside the engine";
        BuiltinServiceManager m(run, app + "services");
        for (const char* name : {kRelay, kModem}) KillDaemon(m, name);
        SetLogFileName("");
        datetime::SetClock({});
    }

    void Prepare(const std::string& installationExtra, const std::string& watchgateIni,
                 const std::string& relayBehaviour = "") {
        WriteAll(app + "installation.ini",
                 "[Service]\nManager=builtin\nRunFolder=" + run + "\n" + installationExtra);
        WriteAll(app + "Watchgate.ini", "[Main]\n" + watchgateIni + "LogLevel=0\n");
        TSystemUtils::UseInstallation(app);
        Install("relaygate", kRelay, relayBehaviour);
        Install("modemgate", kModem, "");
    }

    void Install(const std::string& exe, const std::string& service, const std::string& behaviour) {
        CopyExecutable(kDaemon, app + exe);
        WriteAll(app + exe + ".ini", "[Service]\nName=" + service + "\n[Behaviour]\n" + behaviour);
        const auto r = process::RunCommand({app + exe, "--install"}, 10s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    pid_t Pid(const char* service) { return BuiltinServiceManager(run, app + "services").RunningPid(service); }

    // Brings a service into the state; returns the pid of its process (0: none).
    pid_t Bring(const char* service, Before state) {
        if (state == Before::Stopped) return 0;
        EXPECT_TRUE(TSystemUtils::StartService(service));
        if (state == Before::Starting) {
            EXPECT_TRUE(WaitUntil([&] { return Pid(service) > 0; }, 10s));
            EXPECT_EQ(TSystemUtils::GetServiceState(service), ssStartPending);
            return Pid(service);
        }
        EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(service); }, 15s));
        const pid_t pid = Pid(service);
        if (state == Before::Crashed) {
            SignalProcess(pid, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceStopped(service); }, 10s));
            return 0;
        }
        return pid;
    }

    void Expect(const char* service, After after, pid_t before) {
        SCOPED_TRACE(service);
        switch (after) {
        case After::Untouched:
            EXPECT_EQ(Pid(service), before);
            if (before > 0) {
                EXPECT_TRUE(process::IsAlive(before));
            }
            break;
        case After::StartedAgain:
            EXPECT_TRUE(WaitUntil([&] { return Pid(service) > 0 && Pid(service) != before; }, 40s));
            if (before > 0) {
                EXPECT_FALSE(process::IsAlive(before));
            }
            break;
        case After::Stopped:
            EXPECT_TRUE(WaitUntil([&] { return Pid(service) == 0; }, 15s));
            if (before > 0) {
                EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(before); }, 10s));
            }
            break;
        }
    }

    // The watchdog, started as the service manager would start it.
    void StartDog() {
        dog = std::make_unique<TDADADaz>(loop, app);
        dog->fFirebirdStartWaitMs = 0;
        bool started = false;
        dog->ServiceStart(started);
        ASSERT_TRUE(started);
    }

    std::vector<std::string> Rows(TestConnection& db) {
        std::vector<std::string> out;
        fb::Dataset ds = db.QuerySQL("SELECT message_type, sender_id, receiver_id FROM watchdog_messages");
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(RowText(ds.FieldByName("message_type").AsInteger(), ds.FieldByName("sender_id").AsInteger(),
                                  ds.FieldByName("receiver_id").AsInteger()));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The ids of the rows, in the order they were written.
    std::vector<int32_t> Ids(TestConnection& db) {
        std::vector<int32_t> out;
        fb::Dataset ds = db.QuerySQL("SELECT id FROM watchdog_messages ORDER BY id");
        for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByIndex(0).AsInteger());
        return out;
    }

    // The watchdog's monotonic clock, moved by hand.
    void UseManualMonotonicClock() {
        dog->fMonotonicNow = [this] { return std::chrono::steady_clock::now() + monotonicAhead; };
    }

    std::string Log() const { return ReadAll(app + "Log/watchgate.log"); }

    size_t Count(const std::string& line) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    // A program that is not watched holds the engine locks.
    void HoldEngineLocks(TestConnection& db) {
        // The engine folder of the installation, as the programs use it.
        ASSERT_TRUE(db.ConnectToDB());
        holder = StartEngineLockHolder(app, root / "hold.sql");
        ASSERT_GT(holder, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string stat = ReadAll("/proc/" + std::to_string(holder) + "/stat");
                const size_t at = stat.rfind(')');
                return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
            },
            30s));
    }

    // Stops the service while the ticks run on the loop thread, once the tick has
    // connected this often; how long the stop took.
    std::chrono::steady_clock::duration StopWhileTicking(size_t connects) {
        dog->UtmrMain.SetInterval(10);
        std::thread ticker([&] { loop.Run(); });
        EXPECT_TRUE(WaitUntil([&] { return Count("Connecting to Firebird database...") >= connects; }, 10s));
        std::this_thread::sleep_for(500ms);
        const auto begin = std::chrono::steady_clock::now();
        bool stopped = false;
        dog->ServiceStop(stopped);
        const auto took = std::chrono::steady_clock::now() - begin;
        loop.Stop();
        ticker.join();
        EXPECT_TRUE(stopped);
        return took;
    }

    // Ends the holder before the test's own connection goes, which would wait for it.
    struct Unblock {
        WatchdogChecks& t;
        ~Unblock() { t.ReleaseEngineLocks(); }
    };
    void ReleaseEngineLocks() {
        if (holder <= 0) return;
        SignalProcess(holder, SIGKILL);
        Reap(holder);
        holder = 0;
    }

    // A heartbeat file as a daemon writes it, its last beat ago.
    void Beat(const char* service, std::chrono::milliseconds ago) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        WriteAll(watchdog::HeartbeatFile(app, service),
                 std::to_string((now - ago).count()) + "\n");
    }

    TempDir root;
    TempAppDir app_;
    std::string app, run;
    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    EventLoop loop;
    std::unique_ptr<TDADADaz> dog;
    pid_t holder = 0;
    std::chrono::steady_clock::duration monotonicAhead{};
};

const Scenario kScenarios[] = {
    {.name = "StartConfirmedWhenTheServiceRuns",
     .relay = Before::Running,
     .rows = {{wdmtWDogStartingService, wdmsrWatchdog, wdmsrRelaygate, 1}},
     .left = {},
     .logHas = {"CheckStartingServices. Successful TalvoService"}},
    {.name = "YoungStartWaits",
     .relay = Before::Starting,
     .rows = {{wdmtWDogStartingService, wdmsrWatchdog, wdmsrRelaygate, 3}},
     .left = {"5:1->2"},
     .logHasNot = {"Restarting hardly"},
     .relayBehaviour = "StartMs=60000\n"},
    {.name = "OverdueStartKillsAndStartsAgain",
     .relay = Before::Starting,
     .rows = {{wdmtWDogStartingService, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {"5:1->2"},
     .relayAfter = After::StartedAgain,
     .logHas = {"CheckStartingServices. Restarting hardly TalvoService",
                "CheckStartingServices. Stopping process TalvoService", "DoStartService. Starting TalvoService"},
     .relayBehaviour = "StartMs=60000\n"},
    {.name = "StopConfirmedWithoutStart",
     .rows = {{wdmtWDogStoppingService, wdmsrWatchdog, wdmsrModemService, 1}},
     .left = {},
     .logHas = {"CheckStoppingServices. Successful TalvoModemgate"},
     .logHasNot = {"DoStartService"}},
    {.name = "StopForRestartConfirmedStartsTheService",
     .rows = {{wdmtWDogStoppingServiceForRestart, wdmsrWatchdog, wdmsrRelaygate, 1}},
     .left = {"5:1->2"},
     .relayAfter = After::StartedAgain,
     .logHas = {"CheckStoppingServices. Successful TalvoService", "DoStartService. Starting TalvoService"}},
    {.name = "OverdueStopForRestartKillsAndStarts",
     .relay = Before::Running,
     .rows = {{wdmtWDogStoppingServiceForRestart, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {"5:1->2"},
     .relayAfter = After::StartedAgain,
     .logHas = {"CheckStoppingServices. Stopping hardly TalvoService",
                "CheckStoppingServices. Stopping process TalvoService"}},
    {.name = "OverdueStopKillsWithoutStart",
     .modem = Before::Running,
     .rows = {{wdmtWDogStoppingService, wdmsrWatchdog, wdmsrModemService, 9}},
     .left = {},
     .modemAfter = After::Stopped,
     .logHas = {"CheckStoppingServices. Stopping hardly TalvoModemgate"},
     .logHasNot = {"DoStartService"}},
    {.name = "YoungStopWaits",
     .relay = Before::Running,
     .rows = {{wdmtWDogStoppingService, wdmsrWatchdog, wdmsrRelaygate, 3}},
     .left = {"4:1->2"}},
    {.name = "RestartOnRequestOfARunningService",
     .relay = Before::Running,
     .rows = {{wdmtRestartMe, wdmsrRelaygate, wdmsrWatchdog, 0}},
     .left = {"6:1->2"},
     .relayAfter = After::Stopped,
     .logHas = {"CheckRestartMeMessages. Restarting TalvoService", "DoRestartService. Restarting TalvoService"}},
    {.name = "RestartRequestOfAStoppedServiceStartsIt",
     .rows = {{wdmtRestartMe, wdmsrModemService, wdmsrWatchdog, 0}},
     .left = {"5:1->3"},
     .modemAfter = After::StartedAgain,
     .logHas = {"CheckRestartMeMessages. Starting TalvoModemgate"}},
    {.name = "RestartRequestsOfOtherPartiesAreOnlyDeleted",
     .rows = {{wdmtRestartMe, wdmsrWatchdog, wdmsrWatchdog, 0},
              {wdmtRestartMe, static_cast<TWDMessageSenderReceiver>(9), wdmsrWatchdog, 0}},
     .left = {},
     .logHasNot = {"DoStartService", "DoRestartService"}},
    {.name = "YoungQuestionSurvives",
     .relay = Before::Running,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30}, {wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 3}},
     .left = {"1:1->2", "7:2->1"},
     .logHas = {"CheckWatchByMeMessages. Successful TalvoService"},
     .logHasNot = {"Send message for"}},
    {.name = "UnansweredQuestionKillsAndStartsAgain",
     .relay = Before::Running,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30}, {wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {"5:1->2", "7:2->1"},
     .relayAfter = After::StartedAgain,
     .logHas = {"CheckAreYouAliveMessages. Service down. Restarting TalvoService",
                "CheckAreYouAliveMessages. Stopping process TalvoService"},
     // Still starting when the later checks look at it.
     .relayBehaviour = "StartMs=3000\n"},
    {.name = "AnswerRemovesEveryQuestionToItsSender",
     .rows = {{wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, 9},
              {wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, 20},
              {wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 1},
              {wdmtImAlive, wdmsrModemService, wdmsrWatchdog, 0}},
     .left = {"1:1->2"},
     .logHas = {"CheckAreYouAliveMessages. Service answered successfully. TalvoModemgate"},
     .logHasNot = {"Service down"}},
    {.name = "DeliberatelyStoppedServiceIsLeftAlone",
     .rows = {{wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {},
     .logHas = {"CheckAreYouAliveMessages. Service stopped on purpose, question removed for TalvoService"},
     .logHasNot = {"Service down", "DoStartService"}},
    {.name = "CrashedServiceWithAnOpenQuestionIsStartedAgain",
     .relay = Before::Crashed,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30}, {wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {"5:1->2", "7:2->1"},
     .relayAfter = After::StartedAgain,
     .logHas = {"CheckAreYouAliveMessages. Service down. Restarting TalvoService"},
     .relayBehaviour = "StartMs=3000\n"},
    {.name = "CrashedServiceIsStartedAgain",
     .modem = Before::Crashed,
     .rows = {{wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog, 30}},
     .left = {"5:1->3", "7:3->1"},
     .modemAfter = After::StartedAgain,
     .logHas = {"CheckWatchByMeMessages. Starting service  TalvoModemgate"}},
    {.name = "ServiceTheWatchdogStartsIsNotStartedTwice",
     .relay = Before::Starting,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30},
              {wdmtWDogStartingService, wdmsrWatchdog, wdmsrRelaygate, 1}},
     .left = {"5:1->2", "7:2->1"},
     .logHasNot = {"DoStartService", "Starting service "},
     .relayBehaviour = "StartMs=60000\n"},
    {.name = "RunningWatchedServiceIsAsked",
     .relay = Before::Running,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30}},
     .left = {"1:1->2", "7:2->1"},
     .logHas = {"SendAreYouAliveMessages. Send message for TalvoService"}},
    {.name = "LongerTimeoutsFromTheSettings",
     .relay = Before::Running,
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30},
              {wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, 9},
              {wdmtWDogStoppingService, wdmsrWatchdog, wdmsrRelaygate, 9}},
     .left = {"1:1->2", "4:1->2", "7:2->1"},
     .logHasNot = {"Service down", "Stopping hardly"},
     .watchgateIni = "AreYouAliveTimeout=10\nServiceStoppingTimeout=0x0A\n"},
    {.name = "NoDatabaseServerTouchesNoRow",
     .rows = {{wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, 30}},
     .left = {"7:2->1"},
     .logHas = {"Unable to start FireBird server: ", "Firebird database is not connected."},
     .logHasNot = {"CheckWatchByMeMessages"},
     .installationExtra = "FirebirdService=NoSuchDatabaseServer\n"},
};

class WatchdogChecksTable : public WatchdogChecks, public ::testing::WithParamInterface<Scenario> {};

TEST_P(WatchdogChecksTable, OneTick) {
    const Scenario& s = GetParam();
    Prepare(s.installationExtra, s.watchgateIni, s.relayBehaviour);
    const pid_t relay = Bring(kRelay, s.relay);
    const pid_t modem = Bring(kModem, s.modem);

    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB()) << (db.errors.empty() ? "" : db.errors.back());
    for (const Row& r : s.rows)
        ASSERT_TRUE(db.AddWDMessage(r.type, r.sender, r.receiver, datetime::IncMinute(datetime::Now(), -r.ageMinutes)));

    StartDog();
    const std::vector<int32_t> ids = Ids(db);
    ASSERT_EQ(ids.size(), s.rows.size());
    for (size_t i = 0; i < ids.size(); ++i)
        dog->fFirstSeen[ids[i]] = std::chrono::steady_clock::now() - std::chrono::minutes(s.rows[i].ageMinutes);
    dog->UtmrMainTimer();
    EXPECT_TRUE(dog->UtmrMain.Enabled());

    EXPECT_EQ(Rows(db), s.left);
    Expect(kRelay, s.relayAfter, relay);
    Expect(kModem, s.modemAfter, modem);
    const std::string log = Log();
    for (const auto& line : s.logHas) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const auto& line : s.logHasNot) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Exception in"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, WatchdogChecksTable, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The tick's frame: its lines, the order of the checks, and the timer on again.
TEST_F(WatchdogChecks, TickLogsItsStepsInOrder) {
    Prepare("", "");
    StartDog();
    dog->UtmrMainTimer();
    const std::string log = Log();
    size_t at = 0;
    for (const char* line :
         {"Start iteration...", "Connecting to Firebird database...", "Firebird database is connected.",
          "CheckStartingServices. Starting...", "CheckStartingServices. Finished",
          "CheckStoppingServices. Starting...", "CheckRestartMeMessages. Starting...",
          "CheckAreYouAliveMessages. Starting...", "SendAreYouAliveMessages. Starting...",
          "CheckWatchByMeMessages. Starting...", "CheckWatchByMeMessages. Finished"}) {
        const size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << log;
        at = next;
    }
}

TEST_F(WatchdogChecks, StartAndStopLines) {
    Prepare("", "LogLevel=abc\n");
    StartDog();
    EXPECT_EQ(gLogLevel.load(), 2);
    bool stopped = false;
    dog->ServiceStop(stopped);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(dog->UtmrMain.Enabled());
    dog.reset();
    const std::string log = Log();
    EXPECT_NE(log.find("  [INFO]  " + std::string(38, '-') + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO]  Version info: " + TSystemUtils::GetFileVersion(paths::ExecutablePath()) + " (" +
                       paths::ExtractFileName(paths::ExecutablePath()) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO]  Service started"), std::string::npos);
    EXPECT_NE(log.find("[INFO]  Service stopped"), std::string::npos);
}

// CheckInterval in minutes becomes the timer's interval; values the timer cannot
// take give the default, and say so.
TEST_F(WatchdogChecks, CheckIntervalBecomesTheTimerInterval) {
    struct Case {
        const char* ini;
        uint32_t ms;
        bool logged;
    };
    const Case cases[] = {
        {"", 300000, false},
        {"CheckInterval=1\n", 60000, false},
        {"CheckInterval=abc\n", 300000, false},
        {"CheckInterval=$A\n", 600000, false},
        {"CheckInterval=35791\n", 35791u * 60000u, false},
        {"CheckInterval=0\n", 300000, true},
        {"CheckInterval=-3\n", 300000, true},
        {"CheckInterval=35792\n", 300000, true},
    };
    WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\n");
    TSystemUtils::UseInstallation(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        fs::remove(app + "Log/watchgate.log");
        WriteAll(app + "Watchgate.ini", std::string("[Main]\n") + c.ini);
        TDADADaz d(loop, app);
        bool started = false;
        d.ServiceStart(started);
        EXPECT_EQ(d.UtmrMain.Interval(), c.ms);
        EXPECT_TRUE(d.UtmrMain.Enabled());
        EXPECT_EQ(Log().find("is outside 1..35791 minutes; the default 5 is used") != std::string::npos, c.logged)
            << Log();
        bool stopped = false;
        d.ServiceStop(stopped);
    }
    // Without the file: the defaults, and the log at [INFO] and above.
    fs::remove(app + "Watchgate.ini");
    watchdog::TSettings settings(app + "Watchgate.ini");
    EXPECT_EQ(settings.LogLevel(), 2);
    EXPECT_EQ(settings.ServiceStartingTimeout(), 8);
    EXPECT_EQ(settings.ServiceStoppingTimeout(), 8);
    EXPECT_EQ(settings.AreYouAliveTimeout(), 8);
    EXPECT_FALSE(fs::exists(app + "Watchgate.ini"));  // the watchdog never writes it
}

// The connection's failures reach the log as errors, and the tick ends there.
TEST_F(WatchdogChecks, UnreachableDatabaseIsLoggedAndNothingIsChecked) {
    // A folder that is a file: the database can be neither opened nor created.
    Prepare("[Database]\nLocation=" + app + "Watchgate.ini/SMSSERVER.FDB\n", "");
    StartDog();
    dog->UtmrMainTimer();
    EXPECT_TRUE(dog->UtmrMain.Enabled());
    const std::string log = Log();
    EXPECT_NE(log.find("[ERROR]  Unable to connect to DB. "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]  Firebird database is not connected."), std::string::npos) << log;
    EXPECT_EQ(log.find("CheckStartingServices"), std::string::npos) << log;
}

// A database on which only the watchdog has connected lacks the scheduling columns.
TEST_F(WatchdogChecks, WatchdogAloneLeavesOutTheSchedulingColumns) {
    Prepare("", "");
    StartDog();
    dog->UtmrMainTimer();
    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB());
    auto columnCount = [&](const char* table, const char* field) {
        return db.Scalar("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = :t AND "
                         "RDB$FIELD_NAME = :f",
                         {{"t", std::string(table)}, {"f", std::string(field)}});
    };
    EXPECT_EQ(columnCount("WATCHDOG_MESSAGES", "MESSAGE_TIME"), 1);
    EXPECT_EQ(columnCount("HISTORY", "SEND_DATE"), 0);
    EXPECT_EQ(columnCount("HISTORY", "SCHEDULED_SMS_STATE"), 0);
    EXPECT_EQ(columnCount("HISTORY", "STATUS_EXPIRED_EMAIL_SENT"), 0);
}

// Ages are compared as instants: when the clocks go forward an hour, a question
// written three minutes before is three minutes old, not sixty-three.
TEST_F(WatchdogChecks, SummerTimeDoesNotAgeTheQuestions) {
    ScopedEnv tz("TZ", "Europe/Berlin");
    ::tzset();
    Prepare("", "");
    const pid_t relay = Bring(kRelay, Before::Running);
    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB());
    // 29.03.2026: 02:00 local becomes 03:00. Written at 01:58, the tick at 03:01.
    const TDateTime written = datetime::EncodeDateTime({2026, 3, 29, 1, 58, 0, 0});
    ASSERT_TRUE(db.AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, written));
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, written));
    const auto tickAt = datetime::ToTimePoint(datetime::EncodeDateTime({2026, 3, 29, 3, 1, 0, 0}));
    datetime::SetClock([tickAt] { return tickAt; });
    StartDog();
    dog->UtmrMainTimer();
    EXPECT_EQ(Rows(db), (std::vector<std::string>{"1:1->2", "7:2->1"}));
    Expect(kRelay, After::Untouched, relay);
    datetime::SetClock({});
    ::unsetenv("TZ");
    ::tzset();
}

// Time synchronisation steps the wall clock back (a clock that ran ahead) or forward.
// A question, and a start the watchdog waits for, are aged by the monotonic clock from
// the moment the watchdog wrote them: a daemon that never answers, or never comes up,
// is dealt with once the time-out has passed however the wall clock moved, and a step
// forward makes nothing fresh look old.
struct ClockStep {
    const char* name;
    bool start;  // a start the watchdog waits for, else a question
    std::chrono::minutes wallStep, passed;
    bool overdue;
};

void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.name; }

class WatchdogClockSteps : public WatchdogChecks, public ::testing::WithParamInterface<ClockStep> {};

TEST_P(WatchdogClockSteps, AgesByTheMonotonicClock) {
    const ClockStep& c = GetParam();
    // Still starting when the later checks look at it.
    Prepare("", "", "StartMs=3000\n");
    const pid_t relay = Bring(kRelay, c.start ? Before::Crashed : Before::Running);
    // Started by the watchdog, it stays in its start.
    if (c.start)
        WriteAll(app + "relaygate.ini", std::string("[Service]\nName=") + kRelay + "\n[Behaviour]\nStartMs=60000\n");
    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB());
    ASSERT_TRUE(db.AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, datetime::Now()));
    StartDog();
    UseManualMonotonicClock();
    // The first tick asks the running daemon, or starts the crashed one.
    dog->UtmrMainTimer();
    ASSERT_EQ(Rows(db), (std::vector<std::string>{c.start ? "5:1->2" : "1:1->2", "7:2->1"})) << Log();
    const pid_t starting = Pid(kRelay);

    const auto stepped = std::chrono::system_clock::now() + c.wallStep;
    datetime::SetClock([stepped] { return stepped; });
    monotonicAhead += c.passed;
    dog->UtmrMainTimer();
    const std::string log = Log();
    if (c.start) {
        EXPECT_EQ(log.find("CheckStartingServices. Restarting hardly TalvoService") != std::string::npos, c.overdue)
            << log;
        Expect(kRelay, c.overdue ? After::StartedAgain : After::Untouched, starting);
        EXPECT_EQ(Rows(db), (std::vector<std::string>{"5:1->2", "7:2->1"}));
    } else {
        EXPECT_EQ(log.find("CheckAreYouAliveMessages. Service down. Restarting TalvoService") != std::string::npos,
                  c.overdue)
            << log;
        Expect(kRelay, c.overdue ? After::StartedAgain : After::Untouched, relay);
        EXPECT_EQ(Rows(db), (std::vector<std::string>{c.overdue ? "5:1->2" : "1:1->2", "7:2->1"}));
    }
}

const ClockStep kClockSteps[] = {
    {"QuestionBackAnHour", false, -60min, 9min, true},
    {"QuestionBackADay", false, -24h, 9min, true},
    {"QuestionForwardAnHour", false, 60min, 1min, false},
    {"QuestionForwardADay", false, 24h, 1min, false},
    {"StartBackADay", true, -24h, 9min, true},
    {"StartForwardADay", true, 24h, 1min, false},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchdogClockSteps, ::testing::ValuesIn(kClockSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// A question the watchdog finds when it starts (written by its run before) is aged
// from then, whatever its stored time says.
TEST_F(WatchdogChecks, QuestionFoundAtStartIsAgedFromThen) {
    Prepare("", "", "StartMs=3000\n");
    const pid_t relay = Bring(kRelay, Before::Running);
    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB());
    ASSERT_TRUE(db.AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, datetime::IncDay(datetime::Now(), -1)));
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::IncDay(datetime::Now(), -1)));
    StartDog();
    UseManualMonotonicClock();
    dog->UtmrMainTimer();
    EXPECT_EQ(Rows(db), (std::vector<std::string>{"1:1->2", "7:2->1"}));
    Expect(kRelay, After::Untouched, relay);
    monotonicAhead += 9min;
    dog->UtmrMainTimer();
    EXPECT_NE(Log().find("CheckAreYouAliveMessages. Service down. Restarting TalvoService"), std::string::npos)
        << Log();
    Expect(kRelay, After::StartedAgain, relay);
}

// While the database is out of reach no service can answer: a question asked before
// an outage is aged from the first tick that reaches the database again, so a
// service that merely waited for the database is not killed when it comes back.
TEST_F(WatchdogChecks, OutageDoesNotAgeTheQuestions) {
    Prepare("", "");
    const pid_t relay = Bring(kRelay, Before::Running);
    TestWatchdogConnection db(app);
    ASSERT_TRUE(db.ConnectToDB());
    ASSERT_TRUE(
        db.AddWDMessage(wdmtWatchByMe, wdmsrRelaygate, wdmsrWatchdog, datetime::IncMinute(datetime::Now(), -30)));
    ASSERT_TRUE(
        db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::IncMinute(datetime::Now(), -9)));
    const std::string installation = ReadAll(app + "installation.ini");
    // A folder that is a file: the database cannot be reached.
    WriteAll(app + "installation.ini", installation + "[Database]\nLocation=" + app + "Watchgate.ini/SMSSERVER.FDB\n");
    StartDog();
    UseManualMonotonicClock();
    // Seen nine minutes ago, before the outage.
    dog->fFirstSeen[Ids(db).back()] = dog->fMonotonicNow() - 9min;
    dog->UtmrMainTimer();
    ASSERT_NE(Log().find("Firebird database is not connected."), std::string::npos) << Log();

    WriteAll(app + "installation.ini", installation);
    dog->UtmrMainTimer();
    EXPECT_EQ(Rows(db), (std::vector<std::string>{"1:1->2", "7:2->1"}));
    Expect(kRelay, After::Untouched, relay);
    EXPECT_EQ(Log().find("Service down"), std::string::npos) << Log();

    // Still unanswered a full time-out after the database came back: down.
    monotonicAhead += 9min;
    dog->UtmrMainTimer();
    EXPECT_NE(Log().find("CheckAreYouAliveMessages. Service down. Restarting TalvoService"), std::string::npos)
        << Log();
}

// The stop waits for a tick that runs, and frees the connection only after it.
TEST_F(WatchdogChecks, StopWaitsForTheRunningTick) {
    // The database server's service stands for one that takes a while to come up.
    Prepare("FirebirdService=TalvoModemgate\n", "CheckInterval=1\n");
    StartDog();
    dog->fFirebirdStartWaitMs = 1500;
    dog->UtmrMain.SetInterval(10);
    std::thread ticker([&] { loop.Run(); });
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Connecting to Firebird database...") != std::string::npos; }, 10s));
    bool stopped = false;
    dog->ServiceStop(stopped);
    // Nothing is waited for here: the tick has ended before the stop returned.
    const std::string log = Log();
    loop.Stop();
    ticker.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(dog->UtmrMain.Enabled());
    EXPECT_NE(log.find("Firebird database is connected."), std::string::npos) << log;
    EXPECT_NE(log.find("CheckWatchByMeMessages. Finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exception in"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvo::test

namespace talvo::test {
namespace {

// Another program creates or patches the schema for longer than the deadline: the
// check waits for it and then runs; it is not given up.
TEST_F(WatchdogChecks, SchemaLockWaitDoesNotCountAgainstTheDeadline) {
    Prepare("", "");
    StartDog();
    dog->UtmrMainTimer();  // creates the database
    // Longer than a connect takes, shorter than the wait for the lock.
    dog->fCheckDeadline = 3s;
    const std::string lockFile = Installation(app).DatabaseLocation() + ".schema.lock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const size_t connected = Count("Firebird database is connected.");
    std::thread release([fd] {
        std::this_thread::sleep_for(8s);
        ::close(fd);
    });
    dog->UtmrMainTimer();
    release.join();
    EXPECT_EQ(Count("Firebird database is connected."), connected + 1) << Log();
    EXPECT_EQ(Log().find("did not answer"), std::string::npos) << Log();
}

// Many ticks while a stopped program blocks the database: one check thread at most,
// and no new check while the given-up one is still inside the engine.
TEST_F(WatchdogChecks, BlockedTicksKeepOneCheckThread) {
    Prepare("", "");
    TestWatchdogConnection db(app);
    Unblock unblock{*this};
    StartDog();
    dog->UtmrMainTimer();
    dog->fCheckDeadline = 300ms;
    HoldEngineLocks(db);
    ASSERT_FALSE(HasFatalFailure());
    for (int tick = 0; tick < 6; ++tick) {
        dog->UtmrMainTimer();
        EXPECT_LE(TDADADaz::ChecksInFlight(), 1) << "tick " << tick;
    }
    EXPECT_EQ(Count("Connecting to Firebird database..."), 2u) << Log();
    EXPECT_EQ(Count("Firebird database did not answer within"), 1u) << Log();
    // Once the database answers again, the given-up check comes back and a tick
    // checks anew, on the same thread. With the system's own deadline again: on a
    // busy machine an attach to the engine alone can take longer than the short one.
    ReleaseEngineLocks();
    dog->fCheckDeadline = 30s;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dog->UtmrMainTimer();
            return Count("CheckWatchByMeMessages. Finished") >= 2;
        },
        30s, 200ms))
        << Log();
    EXPECT_EQ(TDADADaz::ChecksInFlight(), 1);
}

// A stop while the check is blocked takes at most the check's deadline.
TEST_F(WatchdogChecks, StopWhileBlockedTakesAtMostTheDeadline) {
    Prepare("", "");
    TestWatchdogConnection db(app);
    Unblock unblock{*this};
    StartDog();
    dog->UtmrMainTimer();
    dog->fCheckDeadline = 4s;
    HoldEngineLocks(db);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(StopWhileTicking(2), dog->fCheckDeadline + 1s);
    EXPECT_EQ(Log().find("Service hung"), std::string::npos) << Log();
}

// The same while the check waits outside the database (here for the database
// server's service to come up, far longer than the deadline).
TEST_F(WatchdogChecks, StopWhileTheCheckWaitsTakesAtMostTheDeadline) {
    Prepare("FirebirdService=TalvoModemgate\n", "CheckInterval=1\n");
    StartDog();
    dog->fCheckDeadline = 3s;
    dog->fFirebirdStartWaitMs = 10000;
    EXPECT_LT(StopWhileTicking(1), dog->fCheckDeadline + 1s);
}

// Who is killed when the check does not come back: only a daemon whose heartbeat
// has stopped or one that left a question unanswered for a whole check; never one
// that merely waits for the database.
struct Evidence {
    const char* name;
    // Heartbeat ages in seconds; negative: no heartbeat file.
    int relayBeat, modemBeat;
    // A question open when the last completed check began.
    bool relaySilent, modemSilent;
    After relayAfter, modemAfter;
};

class BlockedDatabaseEvidence : public WatchdogChecks, public ::testing::WithParamInterface<Evidence> {};

TEST_P(BlockedDatabaseEvidence, OnlyTheHungDaemonIsKilled) {
    const Evidence& c = GetParam();
    Prepare("", "");
    const pid_t relay = Bring(kRelay, Before::Running);
    const pid_t modem = Bring(kModem, Before::Running);
    TestWatchdogConnection db(app);
    Unblock unblock{*this};
    ASSERT_TRUE(db.ConnectToDB());
    for (const auto& [party, silent] : {std::pair{wdmsrRelaygate, c.relaySilent}, {wdmsrModemService, c.modemSilent}}) {
        ASSERT_TRUE(db.AddWDMessage(wdmtWatchByMe, party, wdmsrWatchdog, datetime::IncMinute(datetime::Now(), -30)));
        if (silent) {
            ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, party, datetime::Now()));
        }
    }
    StartDog();
    // The last completed check: it asks whom it has not asked yet.
    dog->UtmrMainTimer();
    dog->fCheckDeadline = 500ms;
    ASSERT_NE(Log().find("CheckWatchByMeMessages. Finished"), std::string::npos) << Log();
    for (const auto& [service, beat] : {std::pair{kRelay, c.relayBeat}, {kModem, c.modemBeat}}) {
        if (beat >= 0)
            Beat(service, std::chrono::seconds(beat));
        else
            fs::remove(watchdog::HeartbeatFile(app, service));
    }
    HoldEngineLocks(db);
    ASSERT_FALSE(HasFatalFailure());
    dog->UtmrMainTimer();
    ASSERT_NE(Log().find("Firebird database did not answer within"), std::string::npos) << Log();
    // A daemon killed on evidence beats again when it runs again (its new process
    // would): the next blocked tick leaves it alone.
    Expect(kRelay, c.relayAfter, relay);
    Expect(kModem, c.modemAfter, modem);
    const size_t hung = Count("Service hung. Restarting");
    for (const char* service : {kRelay, kModem}) Beat(service, 0s);
    dog->UtmrMainTimer();
    EXPECT_EQ(Count("Service hung. Restarting"), hung) << Log();
    EXPECT_EQ(Count("Firebird database did not answer within"), 1u) << Log();
    const bool nobody = c.relayAfter == After::Untouched && c.modemAfter == After::Untouched;
    EXPECT_EQ(Count("Every watched service is alive and waits for the database; nothing is done"), nobody ? 1u : 0u)
        << Log();
}

const Evidence kEvidence[] = {
    {"EveryHeartbeatFreshKillsNobody", 0, 0, false, false, After::Untouched, After::Untouched},
    {"SilentSinceTheLastCheckIsKilledThoughItBeats", 0, 0, true, false, After::StartedAgain, After::Untouched},
    {"StaleHeartbeatIsKilledAlone", 60, 0, false, false, After::StartedAgain, After::Untouched},
    {"StaleModemHeartbeatIsKilledAlone", 0, 60, false, false, After::Untouched, After::StartedAgain},
    {"WithoutHeartbeatsAnsweredDaemonsAreSpared", -1, -1, false, false, After::Untouched, After::Untouched},
    {"WithoutHeartbeatTheSilentOneIsKilled", -1, -1, true, false, After::StartedAgain, After::Untouched},
};

// A member of the group may put any name into run/ before a daemon beats there: it
// must not silence the beat, nor be written through.
TEST(HeartbeatFile, ANamePlantedInTheRunFolderIsReplacedNotFollowed) {
    TempDir dir;
    const std::string target = dir.path() + "/target";
    WriteAll(target, "root's\n");
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a link", [&](const std::string& f) { ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0); }},
        {"a FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0); }},
        {"another user's file",
         [](const std::string& f) {
             WriteAll(f, "99999999999\n");
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/TalvoService.heartbeat";
        c.plant(file);
        ASSERT_FALSE(HasFatalFailure());
        {
            watchdog::Heartbeat beat(file);
            const auto age = watchdog::HeartbeatAge(file);
            ASSERT_TRUE(age.has_value());
            EXPECT_LT(*age, watchdog::Heartbeat::kPeriod * 2);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(ReadAll(target), "root's\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockedDatabaseEvidence, ::testing::ValuesIn(kEvidence),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::test
