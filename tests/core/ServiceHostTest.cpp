// The service host in one process: handlers, threads and reported states, with
// controls delivered through Control() instead of signals.
#include "core/ServiceHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Process.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using namespace talvo;
using talvo::test::ScopedEnv;
using talvo::test::WaitUntil;

namespace {

// Records the reported states; everything else is never used by the host.
class RecordingManager : public ServiceManagerBackend {
public:
    std::string Kind() const override { return "recording"; }
    void Install(const ServiceDefinition&) override {}
    void Uninstall(const std::string&) override {}
    bool Start(const std::string&) override { return false; }
    bool Stop(const std::string&) override { return false; }
    bool Pause(const std::string&) override { return false; }
    bool Continue(const std::string&) override { return false; }
    bool SetStartType(const std::string&, ServiceStartType) override { return false; }
    int GetStartType(const std::string&) override { return 0; }
    TServiceState GetState(const std::string&) override { return ssNotFound; }
    bool IsSystemShuttingDown() override { return false; }

    std::unique_ptr<ServiceStatusReporter> OpenReporter(const std::string&, std::string& error) override {
        if (refuse) {
            error = "refused";
            return nullptr;
        }
        return std::make_unique<Reporter>(*this);
    }

    std::vector<int> States() {
        std::lock_guard<std::mutex> g(lock);
        return states;
    }
    bool WaitForReports(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return states.size() >= n; });
    }
    bool WaitForState(TServiceState s, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return !states.empty() && states.back() == s; });
    }

    bool refuse = false;

private:
    struct Reporter : ServiceStatusReporter {
        explicit Reporter(RecordingManager& m) : owner(m) {}
        void Report(TServiceState s) override {
            {
                std::lock_guard<std::mutex> g(owner.lock);
                owner.states.push_back(s);
            }
            owner.changed.notify_all();
        }
        RecordingManager& owner;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> states;
};

class ServiceHostTest : public ::testing::Test {
protected:
    ServiceHostTest() : host(Definition(), loop) {
        host.SetHandleSignals(false);
        host.SetServiceManager(manager);
    }
    ~ServiceHostTest() override {
        if (runner.joinable()) {
            host.Control(ServiceControl::Stop);
            runner.join();
        }
    }
    static ServiceDefinition Definition() {
        ServiceDefinition d;
        d.name = "TalvoHostTest";
        d.displayName = "Host test";
        return d;
    }
    void Start() {
        runner = std::thread([this] {
            mainThread = std::this_thread::get_id();
            exitCode = host.RunService();
        });
    }
    int Join() {
        runner.join();
        return exitCode;
    }
    void Trace(const std::string& e) {
        std::lock_guard<std::mutex> g(traceLock);
        trace.push_back(e);
    }
    std::vector<std::string> Traced() {
        std::lock_guard<std::mutex> g(traceLock);
        return trace;
    }

    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    ScopedEnv noRunFolder{kEnvRunFolder, nullptr};
    ScopedEnv noLockFd{kEnvLockFd, nullptr};
    EventLoop loop;
    std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
    ServiceHost host;
    std::thread runner;
    std::atomic<std::thread::id> mainThread{};
    std::atomic<int> exitCode{-1};
    std::mutex traceLock;
    std::vector<std::string> trace;
};

using ServiceHostLifecycle = ServiceHostTest;

TEST_F(ServiceHostLifecycle, HandlersRunOnTheControlThreadAndTimersOnTheMainThread) {
    std::atomic<std::thread::id> startThread{}, stopThread{}, tickThread{};
    std::atomic<int> ticks{0};
    TTimer timer(loop, 5, [&] {
        tickThread = std::this_thread::get_id();
        ++ticks;
    });
    host.OnStart = [&](bool&) {
        startThread = std::this_thread::get_id();
        timer.SetEnabled(true);
    };
    host.OnStop = [&](bool&) {
        stopThread = std::this_thread::get_id();
        timer.SetEnabled(false);
        while (timer.Busy()) std::this_thread::sleep_for(50ms);
    };
    Start();
    WaitUntil([&] { return ticks > 0; }, 5s, 10ms);
    ASSERT_GT(ticks.load(), 0);
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(tickThread.load(), mainThread.load());
    EXPECT_EQ(startThread.load(), stopThread.load());
    EXPECT_NE(startThread.load(), mainThread.load());
}

TEST_F(ServiceHostLifecycle, ReportsEveryStateInOrder) {
    Start();
    ASSERT_TRUE(manager->WaitForState(ssRunning));
    host.Control(ServiceControl::Pause);
    ASSERT_TRUE(manager->WaitForState(ssPaused));
    EXPECT_EQ(host.Status(), ssPaused);
    host.Control(ServiceControl::Continue);
    ASSERT_TRUE(manager->WaitForReports(6));
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 6, 7, 5, 4, 3, 1}));
    EXPECT_TRUE(host.Terminated());
}

TEST_F(ServiceHostLifecycle, RefusedChangesReturnToTheFormerState) {
    std::atomic<int> pauses{0}, continues{0}, stops{0};
    host.OnPause = [&](bool& ok) { ok = pauses++ > 0; };
    host.OnContinue = [&](bool& ok) { ok = continues++ > 0; };
    host.OnStop = [&](bool& ok) { ok = stops++ > 0; };
    Start();
    ASSERT_TRUE(manager->WaitForReports(2));
    const ServiceControl script[] = {ServiceControl::Pause,    ServiceControl::Pause,
                                      ServiceControl::Continue, ServiceControl::Continue,
                                      ServiceControl::Stop,     ServiceControl::Stop};
    size_t expected = 2;
    for (ServiceControl c : script) {
        host.Control(c);
        expected += 2;
        ASSERT_TRUE(manager->WaitForReports(expected));
    }
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 6, 4, 6, 7, 5, 7, 5, 4, 3, 4, 3, 1}));
}

TEST_F(ServiceHostLifecycle, ControlsThatDoNotApplyCallNoHandler) {
    ServiceDefinition d = Definition();
    d.allowPause = false;
    EventLoop otherLoop;
    ServiceHost noPause(d, otherLoop);
    noPause.SetHandleSignals(false);
    noPause.SetServiceManager(manager);
    std::atomic<int> calls{0};
    noPause.OnPause = [&](bool&) { ++calls; };
    noPause.OnContinue = [&](bool&) { ++calls; };
    std::thread t([&] { noPause.RunService(); });
    ASSERT_TRUE(manager->WaitForReports(2));
    noPause.Control(ServiceControl::Continue);  // not paused
    noPause.Control(ServiceControl::Pause);     // pausing not allowed
    ASSERT_TRUE(manager->WaitForReports(4));
    noPause.Control(ServiceControl::Stop);
    t.join();
    EXPECT_EQ(calls.load(), 0);
    // Each ignored control reports the unchanged state again, which repairs a
    // state the service manager may have written in advance.
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 4, 4, 3, 1}));
}

TEST_F(ServiceHostLifecycle, ExecuteHandlerServesRequestsUntilTerminated) {
    host.OnStart = [&](bool&) { Trace("start"); };
    host.OnStop = [&](bool&) { Trace("stop"); };
    host.OnExecute = [&] {
        Trace("execute");
        while (!host.Terminated()) host.ProcessRequests(true);
        Trace("execute-end");
    };
    Start();
    ASSERT_TRUE(manager->WaitForState(ssRunning));
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(Traced(), (std::vector<std::string>{"start", "execute", "stop", "execute-end"}));
}

using ServiceHostStop = ServiceHostTest;

TEST_F(ServiceHostStop, NoTimerStartsOnceTheStopHasBegun) {
    std::atomic<bool> stopping{false};
    std::atomic<int> ticks{0}, ticksDuringStop{0};
    TTimer timer(loop, 1, [&] {
        ++ticks;
        if (stopping) ++ticksDuringStop;
        std::this_thread::sleep_for(2ms);
    });
    host.OnStart = [&](bool&) { timer.SetEnabled(true); };
    host.OnStop = [&](bool&) {
        // The timer is left on on purpose: the host alone must keep it quiet.
        while (timer.Busy()) std::this_thread::sleep_for(1ms);
        stopping = true;
        std::this_thread::sleep_for(200ms);
    };
    Start();
    WaitUntil([&] { return ticks >= 5; }, 5s, 10ms);
    ASSERT_GE(ticks.load(), 5);
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(ticksDuringStop.load(), 0);
}

TEST_F(ServiceHostStop, RefusedStopLetsTheTimersRunAgain) {
    std::atomic<int> ticks{0};
    std::atomic<bool> refuse{true};
    TTimer timer(loop, 5, [&] { ++ticks; });
    host.OnStart = [&](bool&) { timer.SetEnabled(true); };
    host.OnStop = [&](bool& stopped) { stopped = !refuse; };
    Start();
    ASSERT_TRUE(manager->WaitForState(ssRunning));
    host.Control(ServiceControl::Stop);
    ASSERT_TRUE(manager->WaitForReports(4));  // 2 4 3 4
    const int before = ticks;
    WaitUntil([&] { return ticks >= before + 3; }, 5s, 10ms);
    EXPECT_GE(ticks.load(), before + 3);
    refuse = false;
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
}

TEST_F(ServiceHostStop, AStopHandlerThatThrowsStillEndsTheService) {
    host.OnStop = [&](bool&) { throw std::runtime_error("cannot close"); };
    Start();
    ASSERT_TRUE(manager->WaitForState(ssRunning));
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 3, 1}));
}

TEST_F(ServiceHostStop, ShutdownRunsTheShutdownHandlerInsteadOfTheStop) {
    host.OnStop = [&](bool&) { Trace("stop"); };
    host.OnShutdown = [&] { Trace("shutdown"); };
    Start();
    ASSERT_TRUE(manager->WaitForState(ssRunning));
    host.Control(ServiceControl::Shutdown);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(Traced(), (std::vector<std::string>{"shutdown"}));
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 3, 1}));
}

using ServiceHostStart = ServiceHostTest;

TEST_F(ServiceHostStart, StopDuringTheStartIsServedAfterTheStart) {
    host.OnStart = [&](bool&) {
        Trace("start-begin");
        std::this_thread::sleep_for(300ms);
        Trace("start-end");
    };
    host.OnStop = [&](bool&) { Trace("stop"); };
    Start();
    ASSERT_TRUE(manager->WaitForReports(1));
    host.Control(ServiceControl::Stop);
    EXPECT_EQ(Join(), 0);
    EXPECT_EQ(Traced(), (std::vector<std::string>{"start-begin", "start-end", "stop"}));
    EXPECT_EQ(manager->States(), (std::vector<int>{2, 4, 3, 1}));
}

TEST_F(ServiceHostStart, RefusedOrFailedStartEndsWithExitCodeOne) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "refuses");
        EventLoop l;
        auto m = std::make_shared<RecordingManager>();
        ServiceHost h(Definition(), l);
        h.SetHandleSignals(false);
        h.SetServiceManager(m);
        bool stopCalled = false;
        h.OnStart = [&](bool& started) {
            if (throws) throw std::runtime_error("no database");
            started = false;
        };
        h.OnStop = [&](bool&) { stopCalled = true; };
        EXPECT_EQ(h.RunService(), 1);
        EXPECT_FALSE(stopCalled);
        EXPECT_EQ(m->States(), (std::vector<int>{2, 1}));
    }
}

TEST_F(ServiceHostStart, NoRunWhenTheStateCannotBeReported) {
    manager->refuse = true;
    bool started = false;
    host.OnStart = [&](bool&) { started = true; };
    EXPECT_EQ(host.RunService(), 1);
    EXPECT_FALSE(started);
}

// ---------------------------------------------------------------------------

struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '[' << c.line << ']'; }

class ServiceRunProcessCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ServiceRunProcessCommandLine, SplitsLikeTheWindowsRuntime) {
    EXPECT_EQ(process::SplitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRunProcessCommandLine,
    ::testing::Values(
        SplitCase{"prog a b", {"prog", "a", "b"}},
        SplitCase{"  prog \t a  ", {"prog", "a"}},
        SplitCase{"", {}},
        SplitCase{"   ", {}},
        SplitCase{R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
        SplitCase{R"(prog "a b" c)", {"prog", "a b", "c"}},
        SplitCase{R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        SplitCase{R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        SplitCase{R"(prog a\b c\\)", {"prog", R"(a\b)", R"(c\\)"}},
        SplitCase{R"(prog "a""b")", {"prog", R"(a"b)"}},
        SplitCase{R"(prog "" x)", {"prog", "", "x"}},
        SplitCase{R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
        SplitCase{"prog $(id) ;rm `x` |y", {"prog", "$(id)", ";rm", "`x`", "|y"}}));

TEST(ServiceSystemdUnitFile, QuotesThePathAndDoublesSpecifiers) {
    ServiceDefinition d;
    d.name = "TalvoService";
    d.displayName = "Talvo 100% Relaygate";
    d.executable = R"(/opt/talvo sms/relay%gate$HOME"x\y)";
    const std::string unit = SystemdServiceManager::UnitFileText(d);
    EXPECT_NE(unit.find("ExecStart=\"/opt/talvo sms/relay%%gate$$HOME\\\"x\\\\y\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Talvo 100%% Relaygate\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("Restart=no\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

    d.executable = "/opt/talvo\n[Service]\nExecStartPre=/bin/evil";
    EXPECT_THROW(SystemdServiceManager::UnitFileText(d), EServiceError);
}

TEST(ServiceSystemdUnitFile, EnvironmentIsQuotedAndNeverBreaksTheUnit) {
    ServiceDefinition d;
    d.name = "TalvoService";
    d.executable = "/opt/talvo/relaygate";
    d.environment = {{"TALVOSMS_REGISTRY", R"(/etc/talvo 100%/"reg"\x.ini)"}};
    const std::string unit = SystemdServiceManager::UnitFileText(d);
    EXPECT_NE(unit.find("Environment=\"TALVOSMS_REGISTRY=/etc/talvo 100%%/\\\"reg\\\"\\\\x.ini\"\n"),
              std::string::npos)
        << unit;
    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
             {"TALVOSMS_REGISTRY", "/x\n[Service]\nExecStartPre=/bin/evil"}, {"A=B", "x"}, {"", "x"}, {"A B", "x"}}) {
        d.environment = {bad};
        EXPECT_THROW(SystemdServiceManager::UnitFileText(d), EServiceError) << bad.first;
    }
}

// --help tells what this host does with each signal.
TEST(ServiceHostHelp, NamesTheSignalsAsTheHostHandlesThem) {
    struct Case {
        bool allowPause, reload;
        std::vector<std::string> present, absent;
    } cases[] = {
        {true, true, {"SIGUSR1", "SIGUSR2", "SIGHUP              read the settings again"}, {"ignored"}},
        {false, false, {"SIGTERM, SIGINT", "SIGHUP              ignored"}, {"SIGUSR1", "SIGUSR2"}},
    };
    for (const auto& c : cases) {
        EventLoop loop;
        ServiceHost host({"DADADaz", "Watchdog", "", stAutomatic, c.allowPause}, loop);
        host.SetHelp("A test service.", {{"TALVO_TEST_VAR", "what the test reads"}});
        if (c.reload) host.OnReload = [] {};
        const std::string help = host.HelpText();
        for (const auto& p : c.present) EXPECT_NE(help.find(p), std::string::npos) << p << "\n" << help;
        for (const auto& a : c.absent) EXPECT_EQ(help.find(a), std::string::npos) << a << "\n" << help;
        for (const char* always : {"A test service.", "--install", "--uninstall", "-h, --help", "-V, --version",
                                   "TALVOSMS_REGISTRY", "TALVO_TEST_VAR      what the test reads", "Log: "})
            EXPECT_NE(help.find(always), std::string::npos) << always;
    }
}

TEST(ServiceNames, OnlyPlainNamesAreServiceNames) {
    for (const char* ok : {"TalvoService", "DADADaz", "firebird3.0", "a_b-c"}) EXPECT_TRUE(IsValidServiceName(ok)) << ok;
    for (const char* bad : {"", "-h", ".hidden", "../x", "a/b", "a b", "x;rm", "ä"})
        EXPECT_FALSE(IsValidServiceName(bad)) << bad;
}

}  // namespace
