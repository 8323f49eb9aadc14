// Service and process control against real processes: the test daemon under the
// built-in manager, systemd's notification socket, a stub systemctl for the
// systemd backend, processes by image name, RunProcess and file versions.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "core/Process.h"
#include "core/ProgramLog.h"
#include "core/ServiceManager.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/ForeignProcesses.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "talvo/Version.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace talvo;
using talvo::test::LockHolder;
using talvo::test::KillDaemon;
using talvo::test::Reap;
using talvo::test::SignalsPending;
using talvo::test::StuckProgram;
using talvo::test::SpawnChild;
using talvo::test::ReadAll;
using talvo::test::ScopedEnv;
using talvo::test::SignalProcess;
using talvo::test::TempDir;
using talvo::test::WaitUntil;
using talvo::test::WriteAll;

namespace {

// The build supplies the path. Tests that run the daemon run a copy under a service's program
// name, since its settings and events files are named after the copy and lie beside it.
const char* const kDaemon = TALVO_TESTDAEMON;

// Overwriting writes into the existing file, which the kernel refuses while that file is being
// executed. To replace a running program, copy to another name and rename, or unlink first.
// copy_file throws on failure, which gtest reports as a failed test.
void CopyExecutable(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// Dropping empty pieces removes the one after the final newline, so "a\nb\n" gives two lines and
// callers may compare the result with an exact list.
std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> out;
    for (auto& l : text::Split(ReadAll(file), "\n"))
        if (!l.empty()) out.push_back(l);
    return out;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// Gives -1 for an absent line, which is smaller than any real position. A test of order by "less
// than" therefore also needs a check that the first line is there.
long IndexOf(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}

// The lines of /proc/<pid>/status by their names.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
    std::map<std::string, std::string> status;
    for (const auto& line : Lines("/proc/" + std::to_string(pid) + "/status")) {
        const size_t colon = line.find(':');
        // Only the ends are trimmed. A value with several columns keeps its inner tabs, so Uid
        // reads as four numbers joined by tabs.
        if (colon != std::string::npos) status[line.substr(0, colon)] = text::Trim(line.substr(colon + 1));
    }
    return status;
}

// The states of a service from now until it reaches `until`, each once.
std::vector<int> StatesUntil(const std::string& name, TServiceState until, std::chrono::milliseconds timeout = 15s) {
    // Folds repeats that follow each other; a state that comes back later is listed again. A state
    // shorter than the polling interval can be missed, which is why tests that want a pending
    // state give the handlers a second or more. After a timeout the list ends in something other
    // than `until`, so callers check back().
    std::vector<int> seen;
    WaitUntil([&] {
        const int s = TSystemUtils::GetServiceState(name);
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        return s == until;
    }, timeout);
    return seen;
}

// ---------------------------------------------------------------------------
// Built-in manager

class ServiceBuiltin : public ::testing::Test {
protected:
    // Both paths end in a slash because the tests build file names by plain concatenation. The run
    // folder is named in the settings but not created here; tests that put files into it
    // beforehand create it themselves.
    void SetUp() override {
        app = tmp / "app/";
        run = tmp / "run/";
        std::filesystem::create_directories(app);
        WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\n");
        TSystemUtils::UseInstallation(app);
    }
    // Ends daemons that a failed assertion left running, while the temporary folder still exists.
    // The manager is built from the two folders directly, so it does not depend on what a test
    // last wrote into installation.ini.
    void TearDown() override {
        BuiltinServiceManager m(run, app + "services");
        for (const auto& name : installed) KillDaemon(m, name);
    }

    // Copies the test daemon into the installation as `exe` and installs it as
    // `service`; returns its events file. A copy already there stays: the daemon an
    // earlier step refused may still be ending (slowly on a busy machine), and a
    // program that runs cannot be written.
    std::string Install(const std::string& exe, const std::string& service, const std::string& behaviour = "",
                        const std::string& serviceExtra = "") {
        if (!std::filesystem::exists(app + exe)) CopyExecutable(kDaemon, app + exe);
        // serviceExtra lands inside [Service] and directly before the next heading, so it must
        // consist of whole lines with their newline, such as "AllowPause=0\n". The behaviour text
        // follows the same form under [Behaviour].
        WriteAll(app + exe + ".ini", "[Service]\nName=" + service + "\nDisplayName=Test " + service + "\n" +
                                         serviceExtra + "[Behaviour]\n" + behaviour);
        // The daemon registers itself: its --install writes the service record that the manager
        // later reads. The check is an EXPECT because this helper returns a value, so the test
        // goes on after a failure here.
        const auto r = process::RunCommand({app + exe, "--install"}, 10s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // A service installed twice is listed twice, so TearDown may go over the same name again.
        installed.push_back(service);
        return app + exe + ".events";
    }

    // Asks a manager made for this one question, and gives 0 when no process runs the service.
    pid_t Pid(const std::string& service) { return BuiltinServiceManager(run, app + "services").RunningPid(service); }

    // The installation names the account nobody, whose run and log folders are its
    // own (3770), as the installer makes them. False when there is no such account.
    bool UseAccountNobody() {
        // The record getpwnam returns lies in static storage that a later lookup may overwrite, so
        // uid and gid are copied at once. Callers check for root first, since giving folders to
        // the account needs it.
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) return false;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(app.c_str(), 0755);
        for (const std::string& folder : {run, app + "Log"}) {
            std::filesystem::create_directories(folder);
            EXPECT_EQ(::chown(folder.c_str(), uid, gid), 0);
            // Sets the full mode explicitly, as create_directories follows the umask. 3770 is
            // set-group-ID, sticky, and all rights for owner and group: members may add files but
            // not remove one another's.
            EXPECT_EQ(::chmod(folder.c_str(), 03770), 0);
        }
        WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\nAccount=nobody\n");
        ::chmod((app + "installation.ini").c_str(), 0644);
        TSystemUtils::UseInstallation(app);
        return true;
    }

    // The installation's daemon from the command line, as root or as a member of the
    // account's group who is not the account (uid 65533).
    process::CommandResult Cli(const std::string& option, bool asMember = false) {
        // A member carries the account's group but neither its user id nor root's, and
        // --clear-groups drops the groups inherited from the test. The limit of 150 s is longer
        // than the 100 s a --stop may wait, so the command's own answer comes first.
        std::vector<std::string> argv;
        if (asMember) argv = {"setpriv", "--reuid=65533", "--regid=" + std::to_string(gid), "--clear-groups"};
        argv.push_back(app + "relaygate");
        if (!option.empty()) argv.push_back(option);
        return process::RunCommand(argv, 150s);
    }
    // What the account itself (the watchdog) gets from the manager, in a process of its
    // own: fn's result as the exit status.
    int AsAccount(const std::function<int()>& fn) {
        // A separate process is needed because the change of identity cannot be undone. Whatever
        // fn changes stays in the child, and only its result comes back, so it must fit an exit
        // status of 0 to 255. 99 stands for a failed change of identity and -1 for a death by
        // signal.
        const pid_t child = ::fork();
        if (child == 0) {
            // Groups, then group, then user: once the user is changed the process has lost the
            // right to do the other two.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
            ::_exit(fn());
        }
        const int status = Reap(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Takes NOTIFY_SOCKET away for the length of the test. Where the tests themselves run under
    // systemd, a daemon would otherwise find the variable and report there instead of to the
    // built-in manager.
    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    TempDir tmp;
    std::string app, run;
    std::vector<std::string> installed;
    // Both stay 0, root's, until UseAccountNobody fills them in.
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(ServiceBuiltin, StartAndStopPassThroughTheirPendingStates) {
    // The handlers take 1000 ms and 1500 ms, long enough for polling to catch both pending states.
    const std::string events = Install("relaygate", TSystemUtils::cTalvoRelaygateName, "StartMs=1000\nStopMs=1500\n");
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssStopped);
    EXPECT_TRUE(TSystemUtils::IsServiceStopped(name));

    ASSERT_TRUE(TSystemUtils::StartService(name));
    // The start returns at once, while the start handler still works.
    EXPECT_EQ(StatesUntil(name, ssRunning), (std::vector<int>{ssStartPending, ssRunning}));
    EXPECT_TRUE(TSystemUtils::IsServiceActive(name));
    const pid_t pid = Pid(name);
    ASSERT_GT(pid, 0);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(TSystemUtils::StopService(name));
    // The stop request itself waits half a second before it returns. Of the 1500 ms stop handler
    // about 1000 ms are then left, in which the pending state can still be seen.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    // Half a second later the stop handler (1.5 s) still runs.
    EXPECT_EQ(StatesUntil(name, ssStopped), (std::vector<int>{ssStopPending, ssStopped}));
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(pid); }, 10s));
    EXPECT_EQ(Lines(events), (std::vector<std::string>{"start-begin control", "start-end control",
                                                       "stop-begin control", "stop-end control", "exit 0 main"}));
}

TEST_F(ServiceBuiltin, StopDuringATwoSecondTickWaitsForTheTick) {
    // The tick comes due after 100 ms and works for 2000 ms, so the stop, sent once the first tick
    // has begun, falls inside it.
    const std::string events = Install("modemgate", TSystemUtils::cTalvoModemgateName,
                                       "TickIntervalMs=100\nTickWorkMs=2000\n");
    const std::string name = TSystemUtils::cTalvoModemgateName;
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_TRUE(WaitUntil([&] { return IndexOf(Lines(events), "tick-begin main") >= 0; }, 10s));
    ASSERT_TRUE(TSystemUtils::StopService(name));
    // After the request's own half second the tick still has over a second to go, so the service
    // cannot have stopped yet.
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssStopPending);
    EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    const auto ev = Lines(events);
    const long tickBegin = IndexOf(ev, "tick-begin main"), stopBegin = IndexOf(ev, "stop-begin control");
    const long tickEnd = IndexOf(ev, "tick-end main"), stopEnd = IndexOf(ev, "stop-end control");
    // The stop handler begins while the tick still works, but may end only after it. The wait
    // above proved that tickBegin is not -1, so the chain of comparisons also proves that the
    // other three events exist.
    EXPECT_TRUE(tickBegin < stopBegin && stopBegin < tickEnd && tickEnd < stopEnd) << text::Join(ev, " | ");
    // With an interval of 100 ms a second tick would be due at once when the first ends, so a
    // count of one shows that the stop holds it back.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "tick-begin main"), 1) << "a tick started after the stop";
}

TEST_F(ServiceBuiltin, PauseAndContinueReportPausedAndRunning) {
    const std::string events = Install("relaygate", TSystemUtils::cTalvoRelaygateName, "TickIntervalMs=50\n");
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);

    ASSERT_TRUE(TSystemUtils::PauseService(name));
    EXPECT_EQ(StatesUntil(name, ssPaused).back(), ssPaused);
    EXPECT_TRUE(TSystemUtils::IsServicePaused(name));
    EXPECT_TRUE(TSystemUtils::IsServiceStoppedOrPaused(name));
    EXPECT_FALSE(TSystemUtils::IsServiceActive(name));
    EXPECT_FALSE(TSystemUtils::PauseService(name));  // already paused

    ASSERT_TRUE(TSystemUtils::ResumeService(name));
    EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    EXPECT_FALSE(TSystemUtils::ResumeService(name));  // not paused

    ASSERT_TRUE(TSystemUtils::StopService(name));
    EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    const auto ev = Lines(events);
    // Read this with the next check: pause at 0 or later and before continue means that both were
    // recorded, in that order.
    EXPECT_LT(IndexOf(ev, "pause control"), IndexOf(ev, "continue control"));
    EXPECT_GE(IndexOf(ev, "pause control"), 0);
}

// A terminal hang-up or a log-rotation habit must not end a daemon.
TEST_F(ServiceBuiltin, SighupReachesTheReloadHandlerAndNeverEndsTheDaemon) {
    // The same two signals go to a daemon with a reload handler and to one without; in both cases
    // it has to live on in the state it was in.
    struct Case {
        const char* behaviour;
        bool handled;
    } cases[] = {{"Reload=1\n", true}, {"Reload=0\n", false}};
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Install runs again each round to write the new behaviour. The events file is removed
        // afterwards, or the second round would count the first one's reloads.
        const std::string events = Install("relaygate", name, c.behaviour);
        ::unlink(events.c_str());
        ASSERT_TRUE(TSystemUtils::StartService(name));
        ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        const pid_t pid = Pid(name);
        // The first of two hang-ups, sent while the service runs; the second follows in the paused
        // state. Hence the count of 2 further down.
        ASSERT_TRUE(SignalProcess(pid, SIGHUP));
        ASSERT_TRUE(TSystemUtils::PauseService(name));
        ASSERT_EQ(StatesUntil(name, ssPaused).back(), ssPaused);
        ASSERT_TRUE(SignalProcess(pid, SIGHUP));  // paused: read again, still paused
        // The expected result is that nothing changes, so there is no state to poll for and a
        // fixed wait has to do.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(process::IsAlive(pid));
        EXPECT_EQ(TSystemUtils::GetServiceState(name), ssPaused);
        const auto ev = Lines(events);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "reload control"), c.handled ? 2 : 0) << text::Join(ev, " | ");
        if (!c.handled) {
            // The log is not emptied between the rounds, but the round with a handler writes no
            // such line, so both belong to this one.
            EXPECT_EQ(Count(ReadAll(app + "Log/relaygate.log"), "SIGHUP ignored"), 2u);
        }
        ASSERT_TRUE(TSystemUtils::StopService(name));
        EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
        // Stopped is reported before the process is gone. The next round starts the same service,
        // which needs the old copy to have ended.
        EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(pid); }, 10s));
    }
}

TEST_F(ServiceBuiltin, PauseIsRefusedWhenTheServiceDoesNotAllowIt) {
    const std::string events = Install("watchgate", TSystemUtils::cTalvoWDServiceName, "", "AllowPause=0\n");
    const std::string name = TSystemUtils::cTalvoWDServiceName;
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    // Refused by the manager, because the service was registered with AllowPause=0. The signal
    // sent next goes past the manager and tests the daemon's own refusal.
    EXPECT_FALSE(TSystemUtils::PauseService(name));
    // A pause signal from elsewhere is ignored as well.
    ASSERT_TRUE(SignalProcess(Pid(name), SIGUSR1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssRunning);
    EXPECT_EQ(IndexOf(Lines(events), "pause control"), -1);
}

TEST_F(ServiceBuiltin, StartTypePersistsAndLeavesTheRestOfTheRecord) {
    Install("watchgate", TSystemUtils::cTalvoWDServiceName);
    const std::string name = TSystemUtils::cTalvoWDServiceName;
    // The record is the text file in which the manager keeps what it knows of the service, named
    // after the service and not after its program.
    const std::string record = app + "services/" + name + ".unit";
    const std::string before = ReadAll(record);
    EXPECT_EQ(TSystemUtils::ServiceManager()->GetStartType(name), stOnDemand);

    ASSERT_TRUE(TSystemUtils::SetLoadType(true, name));
    EXPECT_EQ(BuiltinServiceManager(run, app + "services").GetStartType(name), stAutomatic);  // read afresh from the file
    ASSERT_TRUE(TSystemUtils::SetLoadType(false, name));
    EXPECT_EQ(BuiltinServiceManager(run, app + "services").GetStartType(name), stOnDemand);
    // Going to automatic and back must give the same bytes, so a change of the start type may not
    // reorder, drop or reformat the other lines.
    EXPECT_EQ(ReadAll(record), before);
    EXPECT_NE(before.find("ExecStart=" + app + "watchgate\n"), std::string::npos) << before;
}

TEST_F(ServiceBuiltin, UnknownServicesAreNotFoundAndAcceptNothing) {
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    // Besides a plain unknown name the list has one with a path out of the record folder, one that
    // is a record's file name, and an empty one. None may be resolved to a file, although a real
    // service is installed next to them.
    for (const char* name : {"NoSuchService", "../run/TalvoService", "TalvoService.unit", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TSystemUtils::GetServiceState(name), ssNotFound);
        EXPECT_FALSE(TSystemUtils::IsServiceStopped(name));
        EXPECT_FALSE(TSystemUtils::IsServiceStoppedOrPaused(name));
        EXPECT_FALSE(TSystemUtils::StartService(name));
        EXPECT_FALSE(TSystemUtils::StopService(name));
        EXPECT_FALSE(TSystemUtils::PauseService(name));
        EXPECT_FALSE(TSystemUtils::ResumeService(name));
        EXPECT_FALSE(TSystemUtils::SetLoadType(true, name));
    }
}

// Tries a second copy in two ways, through the manager and by running the program directly. Both
// must fail while the first copy keeps its process id and its state.
TEST_F(ServiceBuiltin, ASecondCopyIsRefusedWhileOneRuns) {
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    const pid_t pid = Pid(name);
    EXPECT_FALSE(TSystemUtils::StartService(name));
    const auto byHand = process::RunCommand({app + "relaygate"}, 10s);
    EXPECT_EQ(byHand.exitCode, 1);
    EXPECT_NE(byHand.err.find("already running"), std::string::npos) << byHand.err;
    EXPECT_EQ(Pid(name), pid);
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssRunning);
}

TEST_F(ServiceBuiltin, RefusedStartLeavesNoProcess) {
    const std::string events = Install("relaygate", TSystemUtils::cTalvoRelaygateName, "RefuseStart=1\n");
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    // The request succeeds although the service will not run: StartService returns once the daemon
    // is launched, and the daemon's refusal shows only later as a return to Stopped.
    ASSERT_TRUE(TSystemUtils::StartService(name));
    EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    // The state can read Stopped while the process is still finishing, so the test waits for the
    // exit event before it asks for the pid.
    EXPECT_TRUE(WaitUntil([&] { return IndexOf(Lines(events), "exit 1 main") >= 0; }, 10s));
    EXPECT_EQ(Pid(name), 0);
}

TEST_F(ServiceBuiltin, KilledDaemonCountsAsStoppedAndStartsAgain) {
    Install("modemgate", TSystemUtils::cTalvoModemgateName);
    const std::string name = TSystemUtils::cTalvoModemgateName;
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    const pid_t pid = Pid(name);
    ASSERT_GT(pid, 0);
    // SIGKILL leaves the daemon no chance to record its end, so the manager has to judge by the
    // process and not by what the state file says.
    SignalProcess(pid, SIGKILL);
    EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);  // its state file still says running
    ASSERT_TRUE(TSystemUtils::StartService(name));
    EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    EXPECT_NE(Pid(name), pid);
}

TEST_F(ServiceBuiltin, TheDaemonDoesNotInheritTheCallersNotifySocket) {
    // A console started under systemd carries NOTIFY_SOCKET; the service it
    // starts must report to its own manager.
    const std::string sock = tmp / "notify";
    // The socket does not block, so the recv at the end fails at once when nothing was sent. By
    // then the daemon has reached Running, the point at which it would have reported itself ready.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is kept back, so the path ends in a NUL. A temporary
    // folder with a very long name would be cut here, as sun_path is a short fixed array.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    ScopedEnv notify("NOTIFY_SOCKET", sock.c_str());
    ASSERT_TRUE(TSystemUtils::StartService(TSystemUtils::cTalvoRelaygateName));
    EXPECT_EQ(StatesUntil(TSystemUtils::cTalvoRelaygateName, ssRunning).back(), ssRunning);
    char buf[256];
    EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
}

TEST_F(ServiceBuiltin, UninstallRemovesTheService) {
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssStopped);
    EXPECT_EQ(process::RunCommand({app + "relaygate", "--uninstall"}, 10s).exitCode, 0);
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssNotFound);
    // Uninstalling twice shows that the second run finds no record and says so with exit code 1,
    // rather than reporting a success.
    const auto again = process::RunCommand({app + "relaygate", "--uninstall"}, 10s);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("not installed"), std::string::npos) << again.err;
}

TEST_F(ServiceBuiltin, RecordThatOthersCouldHaveWrittenIsIgnored) {
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    ::chmod((app + "services/" + TSystemUtils::cTalvoRelaygateName + ".unit").c_str(), 0666);
    // The record itself is intact. Its mode 0666 alone is enough for it to count as absent,
    // because a record decides which program gets started.
    EXPECT_EQ(TSystemUtils::GetServiceState(TSystemUtils::cTalvoRelaygateName), ssNotFound);
    EXPECT_FALSE(TSystemUtils::StartService(TSystemUtils::cTalvoRelaygateName));
}

// run/ is the group's to write: a pid file another user planted, or one naming a
// process that does not run the service's program, never gets a signal sent.
TEST_F(ServiceBuiltin, PlantedPidFileNeverGetsItsProcessSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const std::string log = tmp / "control.log";
    // The control calls run inside the test process, so their refusals go to this process's log; a
    // file of its own makes them countable.
    SetLogFileName(log);
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string pidFile = run + name + ".pid";
    const pid_t victim = SpawnChild({"/bin/sleep", "300"});
    ASSERT_GT(victim, 0);
    // The two cases stop at different checks. A file of uid 65534 is rejected for its owner before
    // its content counts, while one of root's passes that check and is rejected because the
    // process it names runs /bin/sleep.
    struct Case {
        const char* what;
        uid_t owner;
        const char* line;
    };
    for (const Case& c : {Case{"foreign owner", 65534, "Ignoring the service file " },
                          Case{"other program", 0, "Not signalling process "}}) {
        SCOPED_TRACE(c.what);
        ::unlink(pidFile.c_str());
        WriteAll(pidFile, std::to_string(victim) + "\n");
        ASSERT_EQ(::chown(pidFile.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const int fd = ::open(pidFile.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // The lock belongs to the open file description, not to the process. An ordinary fcntl
        // lock would not stand in the way of the manager, which runs in this same process and
        // would see no conflict. The zeroed structure matters too: this command requires l_pid to
        // be 0.
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);  // looks like a running daemon's
        EXPECT_FALSE(TSystemUtils::StopService(name));
        // Gives a signal sent by mistake the time to end the victim before it is checked.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(process::IsAlive(victim));
        // The log keeps growing over both rounds, so each case counts its own kind of line.
        EXPECT_EQ(Count(ReadAll(log), c.line), 1u) << ReadAll(log);
        ::close(fd);
    }
    ::unlink(pidFile.c_str());
    SetLogFileName("");
    SignalProcess(victim, SIGKILL);
    Reap(victim);
}

// A pid file that a member of the group made while the service was down (run/ is the
// group's) no longer keeps the manager from starting the service: the name is
// removed and the daemon's own file takes its place.
TEST_F(ServiceBuiltin, PlantedPidFileDoesNotKeepTheServiceFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    Install("relaygate", TSystemUtils::cTalvoRelaygateName);
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string pidFile = run + name + ".pid";
    const std::string target = tmp / "root-only";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // In the first case the planted file is writable to everyone and names process 1; in the
    // second the name leads to a file that a daemon running as root could overwrite.
    const std::vector<Case> cases = {
        {"another user's file", [&] {
             WriteAll(pidFile, "1\n");
             ASSERT_EQ(::chown(pidFile.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(pidFile.c_str(), 0666), 0);
         }},
        {"a link", [&] { ASSERT_EQ(::symlink(target.c_str(), pidFile.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(target, "secret\n");
        ::unlink(pidFile.c_str());
        c.plant();
        // Nothing holds a lock on the planted name, so the service must read as stopped before a
        // start is tried.
        EXPECT_EQ(TSystemUtils::GetServiceState(name), ssStopped);
        ASSERT_TRUE(TSystemUtils::StartService(name));
        EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        struct stat st {};
        // lstat examines the name itself: a link still in place would show up here, whereas stat
        // would report its target as a regular file.
        ASSERT_EQ(::lstat(pidFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // This installation names no account, so the daemon runs as root and its own pid file is
        // root's.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadAll(target), "secret\n");
        // The next round plants its object while the service is down, so the daemon has to be
        // stopped first.
        ASSERT_TRUE(TSystemUtils::StopService(name));
        EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    }
}

// Root's --stop signals only a process of the account that itself holds the pid
// file's lock (as the kernel tells, whatever the file says) and runs the service's
// program. The account may move its daemon's pid file aside and lock one that names
// another process: another user's copy of the program, or its own daemon while
// another process of its holds the lock. Root refuses, signals nobody and never says
// that the service stopped.
TEST_F(ServiceBuiltin, RootStopSignalsOnlyTheAccountsLockHolderThatRunsTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and other accounts";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string exe = app + "relaygate", pidFile = run + name + ".pid";
    // The events go to the run folder because the daemon runs as the account here, and the
    // installation folder is not the account's to write.
    Install("relaygate", name, "Events=" + run + "relaygate.events\n");
    ASSERT_EQ(Cli("--start").exitCode, 0);
    const pid_t daemon = Pid(name);
    ASSERT_GT(daemon, 0);
    // A process of a third user that really runs the service's program. A check of the program
    // alone would accept it as the daemon.
    StuckProgram stranger("65532", "65532", {exe, "--help"});
    ASSERT_TRUE(stranger.Stuck(exe, 10000));
    const struct {
        const char* named;
        pid_t pid;
    } cases[] = {{"another user's process that runs the program", stranger.Pid()},
                 {"the daemon, while another process of the account holds the lock", daemon}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        // Acts as the account: it moves the daemon's pid file to `aside`, puts its own file with
        // c.pid under the name and holds a write lock on that. The real daemon keeps running and
        // still has its lock, but on the file that was moved.
        LockHolder fake({uid, gid, pidFile, F_WRLCK, false, true, std::to_string(c.pid) + "\n", run + "aside"});
        ASSERT_TRUE(fake.Holding(10000)) << fake.Error();
        const auto r = Cli("--stop");
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        // The pid in the message is the lock holder's, not the one written in the file. This shows
        // that root asked the kernel who holds the lock, because the file names c.pid.
        EXPECT_EQ(r.err.rfind("Cannot stop service TalvoService (builtin): Not signalling process " +
                                  std::to_string(fake.Pid()),
                              0),
                  0u)
            << r.err;
        for (const pid_t p : {stranger.Pid(), fake.Pid(), daemon}) {
            EXPECT_TRUE(process::IsAlive(p)) << p;
            // Being alive is not enough: a process that blocks a signal or is held up survives it
            // for a while, but the signal then shows as pending.
            EXPECT_FALSE(SignalsPending(p)) << p;
        }
        fake.End();  // the daemon's own pid file comes back
    }
    // With its own pid file back, the same command stops the same daemon, so the refusals came
    // from the planted file and not from the daemon.
    const auto r = Cli("--stop");
    EXPECT_EQ(r.out, "Service TalvoService stopped (builtin)\n") << r.err;
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(daemon); }, 10s));
}

// A member's lock on the pid file counts for nothing: a reader's lock on the last
// run's file, one granted while the daemon was killed, or the member's own file
// planted and locked on a fresh installation. The service reads as stopped to root
// and to the account (the watchdog), both start it, and the status follows the daemon.
TEST_F(ServiceBuiltin, AMembersLockNeitherRunsNorKeepsTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and other accounts";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string pidFile = run + name + ".pid";
    Install("relaygate", name, "Events=" + run + "relaygate.events\n");
    const uid_t member = 65533;
    // Three ways for a member to hold a lock: on the file a finished run left behind, on that of a
    // daemon at the moment it dies, and on a file the member made.
    enum class Plant { ReaderAfterARun, ReaderWhenKilled, OwnFileOnAFreshInstallation };
    const struct {
        const char* what;
        Plant plant;
        bool rootStarts;
    } cases[] = {{"a reader's lock on the last run's pid file", Plant::ReaderAfterARun, true},
                 {"a reader's lock granted when the daemon was killed", Plant::ReaderWhenKilled, false},
                 {"the member's own locked pid file on a fresh installation", Plant::OwnFileOnAFreshInstallation, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each round, so the holder lives through the start, the status and the stop,
        // and goes at the end of the round.
        std::unique_ptr<LockHolder> lock;
        if (c.plant == Plant::OwnFileOnAFreshInstallation) {
            ::unlink(pidFile.c_str());
            lock = std::make_unique<LockHolder>(LockHolder::Plan{member, gid, pidFile, F_WRLCK, false, true, "1\n"});
            ASSERT_TRUE(lock->Holding(10000)) << lock->Error();
        } else {
            ASSERT_EQ(Cli("--start").exitCode, 0);
            // The pid is read while the daemon runs, as the manager can no longer tell it after
            // the stop or the kill.
            const pid_t daemon = Pid(name);
            const bool killed = c.plant == Plant::ReaderWhenKilled;
            if (!killed) {
                ASSERT_EQ(Cli("--stop").exitCode, 0);
                // Stopped is reported before the process ends and lets go of its lock.
                ASSERT_TRUE(WaitUntil([&] { return !process::IsAlive(daemon); }, 10s));
            }
            // With `killed` set the holder queues for its read lock behind the daemon's write
            // lock, and the kernel grants it when the daemon dies. Otherwise the daemon has
            // already ended and the lock is free to take.
            lock = std::make_unique<LockHolder>(LockHolder::Plan{member, gid, pidFile, F_RDLCK, killed});
            if (killed) {
                ASSERT_TRUE(lock->Waiting(10000)) << lock->Error();
                // Waiting is reported just before the holder is blocked in the kernel, so a moment
                // more makes sure that it is queued when the daemon dies.
                std::this_thread::sleep_for(200ms);
                SignalProcess(daemon, SIGKILL);
            }
            ASSERT_TRUE(lock->Holding(10000)) << lock->Error();
        }
        // The state is asked twice, here as root from the command line and next inside a process
        // of the account, because both must see past the member's lock.
        EXPECT_EQ(Cli("--status").out, "Service TalvoService: Stopped (builtin)\n");
        EXPECT_EQ(AsAccount([&] { return TSystemUtils::GetServiceState(name); }), ssStopped);
        if (c.rootStarts) {
            const auto r = Cli("--start");
            EXPECT_EQ(r.out, "Service TalvoService started (builtin)\n") << r.err;
        } else {
            EXPECT_EQ(AsAccount([&] { return TSystemUtils::StartService(name) ? 0 : 1; }), 0);
        }
        EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        const pid_t daemon = Pid(name);
        // A pid above 0 shows that the manager now finds the daemon behind the name and not the
        // member's lock.
        EXPECT_GT(daemon, 0);
        EXPECT_EQ(Cli("--status").out, "Service TalvoService: Running (builtin)\n");
        // The daemon's pid file is the account's, made afresh, and no one else's to lock.
        struct stat st {};
        ASSERT_EQ(::stat(pidFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const auto stop = Cli("--stop");
        EXPECT_EQ(stop.out, "Service TalvoService stopped (builtin)\n") << stop.err;
        EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(daemon); }, 10s));
        // The member's process held a lock through start and stop; a signal waiting for it would
        // mean that the stop was aimed at the holder of the wrong file.
        EXPECT_FALSE(SignalsPending(lock->Pid()));
    }
}

// Under the built-in manager a daemon runs in the foreground only as the account it
// runs as (or as root in an installation of root's alone): a member is told who may,
// on a fresh installation as after the service has run, and the account's own
// foreground run and the service keep each other out.
TEST_F(ServiceBuiltin, OnlyTheAccountRunsADaemonInTheForeground) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and other accounts";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string exe = app + "relaygate";
    Install("relaygate", name, "Events=" + run + "relaygate.events\n");
    // The text is compared whole, because it has to name the account and give a command that can
    // be copied, with the program's full path.
    const std::string refusal = "Service TalvoService cannot run: it runs as the account nobody here; run it as that "
                                "account (sudo -u nobody " + exe + "), with the service stopped\n";
    // The first round meets an empty run folder, the second the files a finished run left there;
    // the refusal must not depend on either.
    for (const bool afterARun : {false, true}) {
        SCOPED_TRACE(afterARun ? "after the service has run" : "on a fresh installation");
        if (afterARun) {
            ASSERT_EQ(Cli("--start").exitCode, 0);
            ASSERT_EQ(Cli("--stop").exitCode, 0);
        }
        // Without an option the program would run as a daemon in the foreground. If the refusal
        // failed, the 10 s limit would end the command instead of leaving the test hanging.
        const auto r = process::RunCommand({"setpriv", "--reuid=65533", "--regid=" + std::to_string(gid),
                                            "--clear-groups", exe},
                                           10s);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    }
    // The account's own foreground run is the service's one copy.
    const std::vector<std::string> asAccount = {"setpriv", "--reuid=" + std::to_string(uid),
                                                "--regid=" + std::to_string(gid), "--clear-groups"};
    std::vector<std::string> foreground = asAccount;
    foreground.push_back(exe);
    foreground.front() = "/usr/bin/setpriv";
    // setpriv changes the identity and then executes the program in the same process, so this pid
    // is the daemon's own and the SIGTERM below reaches it.
    const pid_t copy = SpawnChild(foreground);
    ASSERT_GT(copy, 0);
    EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    // The manager did not start this copy, yet it must recognize it as the service and start no
    // second one.
    auto r = Cli("--start");
    EXPECT_EQ(r.out, "Service TalvoService is already running (builtin)\n") << r.err;
    SignalProcess(copy, SIGTERM);
    Reap(copy);
    ASSERT_EQ(Cli("--start").exitCode, 0);
    // The opposite order: the service runs already, and now the foreground copy has to give way.
    r = process::RunCommand(foreground, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Service TalvoService cannot run: The service TalvoService is already running"),
              std::string::npos)
        << r.err;
}

// The daemon's environment is made from nothing, whoever starts it (root, or the
// account as the watchdog does): a fixed PATH, the locale, TZ, the registry, and the
// account's HOME, USER and LOGNAME, never the starter's own variables and secrets;
// and it can gain no privileges (no-new-privileges, as the systemd unit says).
TEST_F(ServiceBuiltin, TheDaemonsEnvironmentIsMadeFromNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the account";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const passwd* pw = ::getpwnam("nobody");
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    Install("relaygate", name, "Events=" + run + "relaygate.events\n");
    const std::string registry = tmp / "registry.ini";
    // The starter's environment is filled with variables that must not pass, among them two
    // made-up secrets, working folders of root and a PATH with /root/bin in front, and with three
    // that must: LANG, TZ and the registry.
    ScopedEnv secret("TALVO_TEST_SECRET", "s3cret"), engine("ISC_PASSWORD", "masterkey"),
        path("PATH", ("/root/bin:" + std::string(std::getenv("PATH"))).c_str()), pwd("PWD", "/root"),
        old("OLDPWD", "/root/previous"), lang("LANG", "C.UTF-8"), tz("TZ", "Europe/Berlin"),
        reg("TALVOSMS_REGISTRY", registry.c_str());
    // The whole map is compared, so an additional variable fails the test as surely as a wrong or
    // absent one. A new variable for the daemon has to be added here.
    const std::map<std::string, std::string> expected = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"LANG", "C.UTF-8"},
        {"TZ", "Europe/Berlin"},
        {"TALVOSMS_REGISTRY", registry},
        {"HOME", pw->pw_dir},
        {"USER", "nobody"},
        {"LOGNAME", "nobody"},
        {kEnvRunFolder, run},
        {kEnvLockFd, "3"}};
    // Two start paths are compared: root has to change to the account first, while the account
    // starts the daemon as itself. The environment must come out the same.
    for (const bool byAccount : {false, true}) {
        SCOPED_TRACE(byAccount ? "started by the account" : "started by root");
        if (byAccount)
            ASSERT_EQ(AsAccount([&] { return TSystemUtils::StartService(name) ? 0 : 1; }), 0);
        else
            ASSERT_TRUE(TSystemUtils::StartService(name));
        ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        const pid_t daemon = Pid(name);
        ASSERT_GT(daemon, 0);
        std::map<std::string, std::string> environment;
        // The kernel separates the entries by NUL bytes. The separator is built as a string of
        // length one, since the literal "\0" converted to a string would be empty. The file shows
        // what the process was given when it was executed.
        for (const auto& entry : text::Split(ReadAll("/proc/" + std::to_string(daemon) + "/environ"), std::string(1, '\0'))) {
            const size_t eq = entry.find('=');
            // Leaves out the empty piece after the last NUL.
            if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        EXPECT_EQ(environment, expected);
        EXPECT_EQ(ProcessStatus(daemon)["NoNewPrivs"], "1");
        ASSERT_TRUE(TSystemUtils::StopService(name));
        ASSERT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    }
}

// Until the record folder exists an earlier version's records in the run folder
// count, but only one that is root's alone: a record with a second name (a hard
// link, which the account can make where the kernel lets it) is ignored.
TEST_F(ServiceBuiltin, AnEarlierRecordWithASecondNameIsIgnored) {
    // The run folder is created but no services folder, which is the condition under which records
    // in the run folder count at all.
    std::filesystem::create_directories(run);
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\n");
    const std::string elsewhere = tmp / "elsewhere.unit";
    WriteAll(elsewhere, "[Service]\nName=TalvoService\nExecStart=" + app + "relaygate\nStartType=3\nAllowPause=1\n");
    ::chmod(elsewhere.c_str(), 0644);
    // The hard link makes the record one file with two names. Owner, mode and content are what a
    // good record needs, so the second name is the only reason left for ignoring it.
    ASSERT_EQ(::link(elsewhere.c_str(), (run + "TalvoService.unit").c_str()), 0);
    const std::string log = tmp / "control.log";
    SetLogFileName(log);
    EXPECT_EQ(TSystemUtils::GetServiceState("TalvoService"), ssNotFound);
    EXPECT_FALSE(TSystemUtils::StartService("TalvoService"));
    SetLogFileName("");
    EXPECT_NE(ReadAll(log).find("Service record " + run + "TalvoService.unit ignored: it has 2 names"),
              std::string::npos)
        << ReadAll(log);
    // With one name it counts.
    ASSERT_EQ(::unlink(elsewhere.c_str()), 0);
    // Nothing was rewritten: removing the other name took the link count from 2 to 1, and the same
    // file is accepted.
    EXPECT_EQ(TSystemUtils::GetServiceState("TalvoService"), ssStopped);
}

// A stop the daemon never answers (stopped by SIGSTOP) is not called a refusal, of
// which its log would say nothing: the command says it has not stopped in time.
TEST_F(ServiceBuiltin, StopThatTheDaemonNeverAnswersSaysItHasNotStoppedInTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the account";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    Install("relaygate", name, "Events=" + run + "relaygate.events\n");
    ASSERT_EQ(Cli("--start").exitCode, 0);
    const pid_t daemon = Pid(name);
    // A process stopped this way still exists and still holds its lock, but SIGTERM stays pending
    // until it is continued.
    ASSERT_TRUE(SignalProcess(daemon, SIGSTOP));
    // This call takes the full 100 s that the command allows a stop.
    const auto r = Cli("--stop");
    // Done before the checks, so that the pending SIGTERM takes effect and the daemon is not left
    // frozen if one of them fails.
    SignalProcess(daemon, SIGCONT);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Service TalvoService has not stopped within 100 s (builtin): it never took the stop up; see its "
                     "log " + app + "Log/relaygate.log\n");
}

// An upgrade replaces the program file while the daemon runs (cmake --install
// writes a new file under the name): the manager still pauses, continues and stops
// the daemon that runs the old one.
TEST_F(ServiceBuiltin, DaemonWhoseProgramWasReplacedIsStillControlled) {
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    struct Case {
        const char* how;
        std::function<void(const std::string&)> replace;
    };
    // Both ways put a new file under the name while the running process keeps the old one; writing
    // into the running file would be refused. Linux then shows the process's executable with "
    // (deleted)" appended, so a plain comparison of paths would no longer recognize the daemon.
    const std::vector<Case> cases = {
        {"rename over", [&](const std::string& exe) {
             CopyExecutable(kDaemon, exe + ".new");
             ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
         }},
        {"remove, then copy", [&](const std::string& exe) {
             ASSERT_EQ(::unlink(exe.c_str()), 0);
             CopyExecutable(kDaemon, exe);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // In the second round the program file is already there and is kept; the events file is
        // cleared so that the last check sees this round's stop.
        const std::string events = Install("relaygate", name);
        ::unlink(events.c_str());
        ASSERT_TRUE(TSystemUtils::StartService(name));
        ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        const pid_t pid = Pid(name);
        c.replace(app + "relaygate");
        ASSERT_TRUE(TSystemUtils::PauseService(name));
        EXPECT_EQ(StatesUntil(name, ssPaused).back(), ssPaused);
        ASSERT_TRUE(TSystemUtils::ResumeService(name));
        EXPECT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
        ASSERT_TRUE(TSystemUtils::StopService(name));
        EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
        EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(pid); }, 10s));
        const auto ev = Lines(events);
        // The daemon went through its own stop handler to the end, so it was asked to stop rather
        // than killed.
        EXPECT_GE(IndexOf(ev, "stop-end control"), 0) << text::Join(ev, " | ");
    }
}

// Root starts the daemons of an installation that names an account as that account:
// its groups, its group and its user, nothing of root's left; nobody else may start
// them, and root still stops them.
TEST_F(ServiceBuiltin, RootStartsTheDaemonAsTheInstallationsAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the account";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const passwd* pw = ::getpwnam("nobody");
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string events = run + "relaygate.events";
    Install("relaygate", name, "Events=" + events + "\n");

    // Another user may not start it under their own name.
    const pid_t other = ::fork();
    // The child's exit status is the result: 0 when the start was refused, 1 when it was wrongly
    // accepted, 2 when the change of user failed.
    if (other == 0) {
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(2);
        ::_exit(TSystemUtils::StartService(name) ? 1 : 0);
    }
    EXPECT_EQ(Reap(other), 0);
    EXPECT_EQ(TSystemUtils::GetServiceState(name), ssStopped);

    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    const pid_t pid = Pid(name);
    ASSERT_GT(pid, 0);
    auto status = ProcessStatus(pid);
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    // The four columns are the real, effective, saved and file system ids. If one were still 0,
    // the daemon could go back to being root.
    EXPECT_EQ(status["Uid"], u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(status["Gid"], g + "\t" + g + "\t" + g + "\t" + g);
    // The account's own group and no other, so the groups of root's session were dropped as well.
    EXPECT_EQ(status["Groups"], g);
    // No effective capability is left, which the ids alone would not prove.
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    const std::string environment = ReadAll("/proc/" + std::to_string(pid) + "/environ");
    // The NUL after the folder makes the match cover the whole value and not just a beginning of
    // it.
    EXPECT_NE(environment.find(std::string("HOME=") + pw->pw_dir + '\0'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((run + name + ".pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    ASSERT_TRUE(TSystemUtils::StopService(name));
    EXPECT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(pid); }, 10s));
    EXPECT_GE(IndexOf(Lines(events), "stop-end control"), 0);

    // The account itself (the watchdog) starts and stops it as it is.
    const pid_t watchdog = ::fork();
    // Each step has its own exit status, so the number printed at the end tells whether the
    // identity, the start, the running state, the stop or the stopped state failed.
    if (watchdog == 0) {
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        if (!TSystemUtils::StartService(name)) ::_exit(3);
        if (!WaitUntil([&] { return TSystemUtils::IsServiceActive(name); }, 10s)) ::_exit(4);
        if (!TSystemUtils::StopService(name)) ::_exit(5);
        ::_exit(WaitUntil([&] { return TSystemUtils::IsServiceStopped(name); }, 10s) ? 0 : 6);
    }
    const int ended = Reap(watchdog);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// Without systemd, root starts, stops and asks for the service from the command
// line: the built-in manager runs the daemon as the installation's account, a start
// while it runs and a stop while it does not answer plainly (to a member too, as
// there is nothing to do), and a member of the group, who cannot act as the account,
// is told who may and how.
TEST_F(ServiceBuiltin, RootStartsAndStopsTheServiceFromTheCommandLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the account";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string exe = app + "relaygate";
    Install("relaygate", name, "Events=" + run + "relaygate.events\nStartMs=300\nStopMs=300\n");
    // A member of the account's group who is not the account.
    const std::vector<std::string> member = {"setpriv", "--reuid=65533", "--regid=" + std::to_string(gid),
                                             "--clear-groups"};
    // Ends in the command that would succeed; the table below adds the option, so each refusal has
    // to repeat what was asked for.
    const std::string refusal = ": under the built-in service manager only root or the account nobody, which the "
                                "services run as, may start or stop them; run it as root: sudo " + exe;
    struct Step {
        const char* option;
        bool asMember;
        int exit;
        std::string out, err;
    };
    // The steps share one service, and each begins in the state the one before left behind, so
    // their order cannot be changed freely. A member gets exit 4 when something would have to be
    // done, but 0 with a plain answer when the service already is as asked.
    const Step steps[] = {
        {"--status", false, 0, "Service TalvoService: Stopped (builtin)\n", ""},
        {"--stop", false, 0, "Service TalvoService is not running (builtin)\n", ""},
        {"--start", true, 4, "", "Cannot start service TalvoService" + refusal + " --start\n"},
        {"--start", false, 0, "Service TalvoService started (builtin)\n", ""},
        {"--start", false, 0, "Service TalvoService is already running (builtin)\n", ""},
        {"--status", false, 0, "Service TalvoService: Running (builtin)\n", ""},
        {"--status", true, 0, "Service TalvoService: Running (builtin)\n", ""},
        {"--start", true, 0, "Service TalvoService is already running (builtin)\n", ""},
        {"--stop", true, 4, "", "Cannot stop service TalvoService" + refusal + " --stop\n"},
        {"--status", false, 0, "Service TalvoService: Running (builtin)\n", ""},
        {"--stop", false, 0, "Service TalvoService stopped (builtin)\n", ""},
        {"--stop", false, 0, "Service TalvoService is not running (builtin)\n", ""},
        {"--stop", true, 0, "Service TalvoService is not running (builtin)\n", ""},
        {"--status", false, 0, "Service TalvoService: Stopped (builtin)\n", ""},
    };
    pid_t daemon = 0, stopped = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.option) + (step.asMember ? " as a member" : " as root"));
        std::vector<std::string> argv = step.asMember ? member : std::vector<std::string>{};
        argv.push_back(exe);
        argv.push_back(step.option);
        const auto r = process::RunCommand(argv, 60s);
        EXPECT_EQ(r.exitCode, step.exit) << r.out << r.err;
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(r.err, step.err);
        // The branch follows the command's real output: a start records the new daemon's pid, a
        // stop moves it to `stopped`, and after any other answer the same daemon must still be
        // running.
        if (r.out == "Service TalvoService started (builtin)\n") {
            daemon = Pid(name);
            ASSERT_GT(daemon, 0);
            const std::string u = std::to_string(uid);
            EXPECT_EQ(ProcessStatus(daemon)["Uid"], u + "\t" + u + "\t" + u + "\t" + u);
        } else if (r.out == "Service TalvoService stopped (builtin)\n") {
            stopped = daemon;
            daemon = 0;
        } else if (daemon > 0) {
            EXPECT_EQ(Pid(name), daemon);  // the refusals and answers changed nothing
        }
    }
    // Makes sure that a stop was really seen before the next check relies on its pid.
    ASSERT_GT(stopped, 0);
    EXPECT_FALSE(process::IsAlive(stopped));

    // Once the record is gone, all three options must give exit 3, which sets "not installed"
    // apart from a refusal (4) and a failure (1).
    ASSERT_EQ(process::RunCommand({exe, "--uninstall"}, 10s).exitCode, 0);
    for (const char* option : {"--status", "--start", "--stop"}) {
        SCOPED_TRACE(option);
        const auto r = process::RunCommand({exe, option}, 10s);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, "Service TalvoService is not installed (builtin): register it with " + exe +
                             " --install (as root)\n");
    }
}

// A start the daemon refuses, a stop it refuses and a paused service asked to start
// each get their answer and status.
TEST_F(ServiceBuiltin, CommandLineSaysWhatBecameOfTheRequest) {
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    const std::string exe = app + "relaygate";
    const std::string log = app + "Log/relaygate.log";
    Install("relaygate", name, "RefuseStart=1\n");
    // The command line waits for the outcome, unlike StartService, which returns true for a daemon
    // that refuses; so here the refusal gives exit 1.
    auto r = process::RunCommand({exe, "--start"}, 60s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Service TalvoService did not start (builtin): see its log " + log + "\n");

    // Installs over the same service: the program stays, and the new behaviour file makes it start
    // but refuse to stop after 500 ms.
    Install("relaygate", name, "RefuseStop=1\nStopMs=500\n");
    r = process::RunCommand({exe, "--start"}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = process::RunCommand({exe, "--stop"}, 60s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Service TalvoService refused to stop (builtin): see its log " + log + "\n");
    // That the service can be paused shows that the refused stop left it running.
    ASSERT_TRUE(TSystemUtils::PauseService(name));
    ASSERT_EQ(StatesUntil(name, ssPaused).back(), ssPaused);
    r = process::RunCommand({exe, "--status"}, 10s);
    EXPECT_EQ(r.out, "Service TalvoService: Paused (builtin)\n");
    // For a paused service a start request means continue, and the answer says so instead of
    // claiming a fresh start.
    r = process::RunCommand({exe, "--start"}, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Service TalvoService continued (builtin)\n");
}

// The run folder is the account's. Whatever the account does there while root
// installs, starts, stops and asks (a link at the record's name, and a link renamed
// over each record file root might make the moment it appears), root makes,
// renames and changes no file there, and nothing a link leads to changes.
TEST_F(ServiceBuiltin, TheAccountCannotSteerWhatRootWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and another account";
    if (!UseAccountNobody()) GTEST_SKIP() << "no account nobody";
    const std::string name = TSystemUtils::cTalvoRelaygateName;
    // The bait the links lead to. A write, a chmod or a chown that root made through a link would
    // show in its content, mode or owner.
    const std::string canary = tmp / "canary";
    WriteAll(canary, "secret\n");
    ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=" + name + "\n[Behaviour]\nEvents=" + run + "relaygate.events\n");
    // Everything the account's helper needs is made before it forks.
    const std::string record = run + name + ".unit";
    const std::string link = run + "link";
    const std::string prefix = "." + name + ".unit.";
    char target[PATH_MAX] = {};
    // The helper tells the names root made there, each as it appears.
    int told[2];
    // Close-on-exec keeps the programs started later from inheriting the pipe.
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t account = ::fork();
    if (account == 0) {
        ::close(told[0]);
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const int in = ::inotify_init1(IN_CLOEXEC);
        // The watch is set up before the link is planted. The parent waits for that link, and so
        // knows that the helper is already watching when root begins.
        if (in < 0 || ::inotify_add_watch(in, run.c_str(), IN_CREATE) < 0) ::_exit(3);
        if (::symlink(canary.c_str(), record.c_str()) != 0) ::_exit(4);
        // The kernel writes event structures into this buffer, so it needs their alignment.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(in, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                // One read can return several events, and each is followed by a name of its own
                // length, so the step is the header plus e->len.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // An event without a name concerns the folder itself.
                if (e->len == 0) continue;
                std::strcpy(target, run.c_str());
                std::strncat(target, e->name, sizeof target - std::strlen(target) - 1);
                struct stat made {};
                // Looks at the owner at once: a name that root created is reported, while the
                // files of the account's own daemon pass. lstat is needed so that a link is judged
                // itself and not its target.
                if (::lstat(target, &made) == 0 && made.st_uid == 0) {
                    [[maybe_unused]] ssize_t w = ::write(told[1], e->name, std::strlen(e->name));
                    w = ::write(told[1], "\n", 1);
                }
                // Only names of the form ".<service>.unit.<something>" are replaced. The rename
                // swaps the link in within one step, in the hope of hitting the moment between
                // root's creating the file and its next use of the name.
                if (std::strncmp(e->name, prefix.c_str(), prefix.size()) != 0) continue;
                ::symlink(canary.c_str(), link.c_str());
                ::rename(link.c_str(), target);
            }
        }
    }
    ASSERT_GT(account, 0);
    ::close(told[1]);
    ::fcntl(told[0], F_SETFL, O_NONBLOCK);
    // Kills the helper however the test is left: its loop has no end, and a failed ASSERT returns
    // early.
    struct Ender {
        pid_t pid;
        ~Ender() {
            SignalProcess(pid, SIGKILL);
            Reap(pid);
        }
    } ender{account};
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(record); }, 10s));
    const ServiceDefinition definition{name, "TalvoRelaygate", app + "relaygate", stOnDemand, true};
    auto manager = TSystemUtils::ServiceManager();
    struct stat st {};
    // Whether the helper wins is a matter of timing, so the writes are repeated 30 times. The bait
    // is checked in every round, so a failure names the attempt, and the start type alternates
    // from round to round.
    for (int attempt = 0; attempt < 30; ++attempt) {
        manager->Install(definition);
        ASSERT_EQ(::stat(canary.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u) << "attempt " << attempt;
        ASSERT_TRUE(manager->SetStartType(name, attempt % 2 ? stAutomatic : stOnDemand));
    }
    ASSERT_TRUE(TSystemUtils::StartService(name));
    ASSERT_EQ(StatesUntil(name, ssRunning).back(), ssRunning);
    ASSERT_TRUE(TSystemUtils::StopService(name));
    ASSERT_EQ(StatesUntil(name, ssStopped).back(), ssStopped);
    EXPECT_EQ(process::RunCommand({app + "relaygate", "--status"}, 10s).exitCode, 0);
    std::this_thread::sleep_for(200ms);  // the helper's last look
    std::string rootMade;
    char buf[512];
    // The helper is still alive and holds the writing end, so a blocking read would never return.
    // The reading end was set to non-blocking, and the loop ends when the pipe is empty.
    for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) rootMade.append(buf, static_cast<size_t>(n));
    ::close(told[0]);
    EXPECT_EQ(rootMade, "") << "root made these in the account's folder";

    ASSERT_EQ(::stat(canary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadAll(canary), "secret\n");
    for (const auto& e : std::filesystem::directory_iterator(run)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        // Links are judged by their own owner, so whatever is in the folder now was made by the
        // account or its daemon.
        EXPECT_EQ(st.st_uid, uid) << e.path() << " is root's";
    }
    // Root's records are in a folder of root's.
    for (const std::string& path : {app + "services", app + "services/" + name + ".unit"}) {
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, path == app + "services" ? 0755u : 0644u) << path;
    }
    // Where anyone else may change that folder, root writes no record at all.
    const std::string group = ::getgrgid(gid) ? ::getgrgid(gid)->gr_name : std::to_string(gid);
    ASSERT_EQ(::chown(app.c_str(), 0, gid), 0);
    // Now the group may write in the folder that contains services/. Whoever may do that can
    // rename services/ and put another in its place, so its own mode of 0755 is no longer enough.
    ASSERT_EQ(::chmod(app.c_str(), 0775), 0);
    const auto r = process::RunCommand({app + "relaygate", "--install"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Cannot install service TalvoService: root keeps its service records only where nobody "
                         "else may change them: the group " + group + " may change " +
                         paths::ExcludeTrailingPathDelimiter(app)),
              std::string::npos)
        << r.err;
}

// An earlier version kept root's records in the run folder: they count until the
// record folder exists, the first write moves them all there, and from then on the
// run folder's records count no more; one renamed to another service's name never.
TEST_F(ServiceBuiltin, RecordsOfAnEarlierVersionMoveOnceAndThenCountNoMore) {
    std::filesystem::create_directories(run);
    CopyExecutable(kDaemon, app + "relaygate");
    CopyExecutable(kDaemon, app + "watchgate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\n");
    WriteAll(app + "watchgate.ini", "[Service]\nName=DADADaz\nAllowPause=0\n");
    // Writes a record as the earlier layout had it. StartType=2 is the value to watch: it reads as
    // automatic, so a moved record can be told from one that was written anew.
    auto earlier = [&](const std::string& file, const std::string& service, const std::string& exe) {
        WriteAll(run + file, "[Service]\nName=" + service + "\nDisplayName=Old\nExecStart=" + app + exe +
                                 "\nStartType=2\nAllowPause=0\n");
        ::chmod((run + file).c_str(), 0644);
    };
    earlier("TalvoService.unit", "TalvoService", "relaygate");
    earlier("DADADaz.unit", "DADADaz", "watchgate");
    // The file name says TalvoModemgate, the content TalvoService. Such a record counts for
    // neither the name of the file nor the move.
    earlier("TalvoModemgate.unit", "TalvoService", "relaygate");
    auto manager = TSystemUtils::ServiceManager();
    EXPECT_EQ(manager->GetState("TalvoService"), ssStopped);
    EXPECT_EQ(manager->GetState("DADADaz"), ssStopped);
    EXPECT_EQ(manager->GetState("TalvoModemgate"), ssNotFound);

    // Installing one service is the first write into the new folder, so it takes the other
    // service's record along.
    const auto r = process::RunCommand({app + "relaygate", "--install"}, 10s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The program was run directly and not through the helper, so the name is entered by hand for
    // TearDown.
    installed.push_back("TalvoService");
    EXPECT_TRUE(paths::FileExists(app + "services/DADADaz.unit"));
    EXPECT_FALSE(paths::FileExists(app + "services/TalvoModemgate.unit"));
    EXPECT_EQ(manager->GetStartType("DADADaz"), stAutomatic);  // moved as it was
    EXPECT_EQ(manager->GetStartType("TalvoService"), stOnDemand);  // written anew
    EXPECT_EQ(manager->GetState("TalvoModemgate"), ssNotFound);

    ASSERT_EQ(process::RunCommand({app + "watchgate", "--uninstall"}, 10s).exitCode, 0);
    // The old record is still in the run folder, as the next check shows. If it were read, the
    // uninstalled service would come back.
    EXPECT_EQ(manager->GetState("DADADaz"), ssNotFound);
    EXPECT_TRUE(paths::FileExists(run + "DADADaz.unit"));  // left behind, unread
    ASSERT_TRUE(manager->Start("TalvoService"));
    EXPECT_EQ(StatesUntil("TalvoService", ssRunning).back(), ssRunning);
}

// Root runs no daemon in an installation whose group may change the folders it would
// write or load code from: it says whom to run as and writes nothing there. With
// the folders root's alone (a private installation) it runs.
TEST_F(ServiceBuiltin, RootRunsNoDaemonWhereTheGroupMayChangeItsFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    CopyExecutable(kDaemon, app + "relaygate");
    // With RefuseStart the daemon ends by itself even where root may run it, so the foreground run
    // in the last part does not go on until the time limit.
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\n[Behaviour]\nRefuseStart=1\n");
    const std::string group = ::getgrgid(65534) ? ::getgrgid(65534)->gr_name : "65534";
    struct Case {
        const char* folder;
        const char* account;
        std::string says;
    } cases[] = {
        {"Log", "", "run it as a member of the group " + group},
        {"firebird/lock", "talvosms",
         "start it through the service manager (" + app + "relaygate --start), which runs it as talvosms"},
        {"DB", "", "run it as a member of the group " + group},
        {"run", "", "run it as a member of the group " + group},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The folders are cleared in each round, so that the one under test is the only one the
        // group may change and the message must name it.
        std::filesystem::remove_all(app + "Log");
        std::filesystem::remove_all(app + "firebird");
        std::filesystem::remove_all(app + "DB");
        std::filesystem::remove_all(run);
        WriteAll(app + "installation.ini",
                 "[Service]\nManager=builtin\nRunFolder=" + run + "\nAccount=" + c.account + "\n");
        // The run folder lies beside the installation and not inside it, so it is the one case
        // that is not relative to app.
        const std::string folder = c.folder == std::string("run") ? run : app + c.folder;
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
        // Set after mkdir, whose mode the umask reduces: the rule depends on the group's write
        // bit.
        ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
        const auto r = process::RunCommand({app + "relaygate"}, 10s);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "relaygate: root does not run it here (the group " + group + " may change " +
                             paths::ExcludeTrailingPathDelimiter(folder) + "): " + c.says +
                             "\nrelaygate: not started\n");
        // Neither a log file nor a start event: the refusal comes before the daemon has written to
        // its folders or called its start handler.
        EXPECT_FALSE(paths::FileExists(app + "Log/relaygate.log"));
        EXPECT_EQ(IndexOf(Lines(app + "relaygate.events"), "start-begin control"), -1);
    }
    // Root's own folders: it runs (and its start handler refuses, as the test asks).
    ::chmod(run.c_str(), 0755);
    const auto r = process::RunCommand({app + "relaygate"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    // The exit code is 1 here as well, now because the start handler refuses. The message and the
    // exit event are what tell the two apart.
    EXPECT_EQ(r.err.find("root does not run it here"), std::string::npos) << r.err;
    EXPECT_GE(IndexOf(Lines(app + "relaygate.events"), "exit 1 main"), 0);
}

TEST_F(ServiceBuiltin, DatabaseServerServiceFollowsTheInstallationSetting) {
    const std::string fb = TSystemUtils::cFirebirdServiceName;
    // Embedded database: nothing to start, and it always runs.
    EXPECT_EQ(TSystemUtils::GetServiceState(fb), ssRunning);
    EXPECT_TRUE(TSystemUtils::IsServiceActive(fb));

    // Naming a service in the settings turns the fixed answer "running" into a real question. The
    // change counts without another UseInstallation.
    WriteAll(app + "installation.ini",
             "[Service]\nManager=builtin\nRunFolder=" + run + "\nFirebirdService=fbserver\n");
    EXPECT_EQ(TSystemUtils::GetServiceState(fb), ssNotFound);
    // The test daemon stands in for the database server under the configured name; from here on,
    // controls for the fixed name reach this service.
    Install("fbserver", "fbserver");
    EXPECT_TRUE(TSystemUtils::IsServiceStopped(fb));
    ASSERT_TRUE(TSystemUtils::StartService(fb));
    EXPECT_EQ(StatesUntil(fb, ssRunning).back(), ssRunning);
    // Asked under the name from the settings, so it is the configured service itself that was
    // started.
    EXPECT_TRUE(TSystemUtils::IsServiceActive("fbserver"));
}

// ---------------------------------------------------------------------------
// systemd's notification socket

class ServiceNotify : public ::testing::TestWithParam<bool> {};

// Run once with a socket that has a path and once with one in Linux's abstract namespace. The
// daemon is started directly, and the test moves it through its states by signal.
TEST_P(ServiceNotify, DaemonReportsEveryStateOverTheSocket) {
    const bool abstract = GetParam();
    TempDir tmp;
    std::filesystem::create_directories(tmp / "app");
    CopyExecutable(kDaemon, tmp / "app/relaygate");
    WriteAll(tmp / "app/installation.ini", "[Service]\nManager=builtin\nRunFolder=" + (tmp / "run") + "\n");

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // In the variable an abstract name begins with "@"; in the socket address the same place holds
    // a NUL byte, which is put in two lines below.
    std::string name = abstract ? "@talvo-notify-test-" + std::to_string(::getpid()) : tmp / "notify";
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (abstract) addr.sun_path[0] = '\0';
    // The length ends with the name. An abstract name consists of all the bytes the length covers,
    // so the full structure size would bind a different name, padded with zeros.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    // A report that does not come gives "<nothing>" after 10 s instead of blocking the test, and
    // shows up at its place in the comparison.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next = [&] {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<nothing>");
    };

    ScopedEnv notify("NOTIFY_SOCKET", name.c_str());
    const pid_t pid = SpawnChild({tmp / "app/relaygate"});
    ASSERT_GT(pid, 0);
    // Two reports are taken before each signal. The daemon has then settled in a state, so the
    // next request cannot overlap with the change before it.
    std::vector<std::string> got;
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) got.push_back(next());
    };
    take(2);
    SignalProcess(pid, SIGUSR1);
    take(2);
    SignalProcess(pid, SIGUSR2);
    take(2);
    SignalProcess(pid, SIGTERM);
    take(2);
    EXPECT_TRUE(WIFEXITED(Reap(pid)));
    ::close(fd);
    // READY=1 comes with Running, after the start as well as after a continue; Paused carries a
    // status text alone.
    EXPECT_EQ(got, (std::vector<std::string>{"STATUS=Start pending\n", "READY=1\nSTATUS=Running\n",
                                             "STATUS=Pause pending\n", "STATUS=Paused\n",
                                             "STATUS=Continue pending\n", "READY=1\nSTATUS=Running\n",
                                             "STOPPING=1\nSTATUS=Stop pending\n", "STATUS=Stopped\n"}));
    // With systemd in charge there is no run folder.
    EXPECT_FALSE(paths::DirectoryExists(tmp / "run"));
}

INSTANTIATE_TEST_SUITE_P(Sockets, ServiceNotify, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

// ---------------------------------------------------------------------------
// systemd backend through a stub systemctl first on PATH

const char* const kStubSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s|' "$a"; done; printf '\n'; } >> "$dir/calls"
case "$1" in
  show)
    for u; do :; done
    if [ -f "$dir/show-$u" ]; then cat "$dir/show-$u"; else printf 'LoadState=not-found\nActiveState=inactive\n'; fi ;;
  is-system-running)
    if [ -f "$dir/system-state" ]; then cat "$dir/system-state"; else echo running; fi ;;
esac
if [ -f "$dir/fail-$1" ]; then cat "$dir/fail-$1" >&2; exit 1; fi
[ "$1" = start ] && [ -f "$dir/after-start" ] && cp "$dir/after-start" "$dir/show-$3"
exit 0
)";

// The systemctl script put in front of PATH is steered by files beside it. It appends its
// arguments to calls, one line per run with "|" after each argument; show-<unit> holds the answer
// to show, fail-<command> makes that command print the file to standard error and exit 1, and
// after-start becomes the unit's show answer once start succeeds.
class ServiceSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        bin = tmp / "bin/";
        app = tmp / "app/";
        units = tmp / "units/";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(app);
        std::filesystem::create_directories(units);
        WriteAll(bin + "systemctl", kStubSystemctl);
        ::chmod((bin + "systemctl").c_str(), 0755);
        WriteAll(app + "installation.ini", "[Service]\nManager=systemd\nUnitFolder=" + units + "\n");
        // The folder comes first so that the stub is found before a real systemctl. The programs
        // that the tests start inherit this PATH.
        path = std::make_unique<ScopedEnv>("PATH", (bin + ":" + std::string(std::getenv("PATH"))).c_str());
        TSystemUtils::UseInstallation(app);
    }
    void Show(const std::string& unit, const std::string& props) { WriteAll(bin + "show-" + unit, props); }
    // Reading also removes the record, so each call gives what has been run since the one before.
    // Tests use it by itself to forget earlier calls.
    std::vector<std::string> Calls() {
        auto c = Lines(bin + "calls");
        ::unlink((bin + "calls").c_str());
        return c;
    }

    ScopedEnv noNotify{"NOTIFY_SOCKET", nullptr};
    TempDir tmp;
    std::string bin, app, units;
    // A pointer, because the value depends on the temporary folder and is known only in SetUp. As
    // the last member it is destroyed first, so PATH is put back before the folder goes.
    std::unique_ptr<ScopedEnv> path;
};

struct MappingCase {
    const char* show;  // nullptr: systemctl fails
    TServiceState state;
};

TEST_F(ServiceSystemd, StateMappingTable) {
    // The status text refines the active state alone: with no text, active means running, and
    // failed, inactive and masked units count as stopped. A query that fails gives "not found",
    // not an error.
    const MappingCase cases[] = {
        {"LoadState=not-found\nActiveState=inactive\n", ssNotFound},
        {"LoadState=loaded\nActiveState=inactive\nStatusText=\n", ssStopped},
        {"LoadState=loaded\nActiveState=failed\n", ssStopped},
        {"LoadState=loaded\nActiveState=activating\nStatusText=Start pending\n", ssStartPending},
        {"LoadState=loaded\nActiveState=deactivating\n", ssStopPending},
        {"LoadState=loaded\nActiveState=active\nStatusText=Running\n", ssRunning},
        {"LoadState=loaded\nActiveState=active\nStatusText=\n", ssRunning},
        {"LoadState=loaded\nActiveState=active\nStatusText=Pause pending\n", ssPausePending},
        {"LoadState=loaded\nActiveState=active\nStatusText=Paused\n", ssPaused},
        {"LoadState=loaded\nActiveState=active\nStatusText=Continue pending\n", ssContinuePending},
        {"LoadState=loaded\nActiveState=reloading\n", ssRunning},
        {"LoadState=masked\nActiveState=inactive\n", ssStopped},
        {nullptr, ssNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show ? c.show : "systemctl fails");
        ::unlink((bin + "fail-show").c_str());
        if (c.show)
            Show("TalvoService.service", c.show);
        else
            WriteAll(bin + "fail-show", "");
        EXPECT_EQ(TSystemUtils::GetServiceState("TalvoService"), c.state);
        // One state query costs exactly one run of systemctl, which asks for all three properties
        // together.
        EXPECT_EQ(Calls(), (std::vector<std::string>{"show|-p|LoadState,ActiveState,StatusText|TalvoService.service|"}));
    }
}

TEST_F(ServiceSystemd, ControlsUseFixedArgumentVectors) {
    Show("TalvoService.service", "LoadState=loaded\nActiveState=active\nStatusText=Running\n");
    const std::string show = "show|-p|LoadState,ActiveState,StatusText|TalvoService.service|";
    EXPECT_TRUE(TSystemUtils::StartService("TalvoService"));
    // --no-block makes systemctl return once the job is queued, so the caller sees the pending
    // states. A start is sent without a look at the state; a stop, a pause and a continue ask for
    // it first.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start|--no-block|TalvoService.service|"}));
    EXPECT_TRUE(TSystemUtils::StopService("TalvoService"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{show, "stop|--no-block|TalvoService.service|"}));
    EXPECT_TRUE(TSystemUtils::SetLoadType(true, "TalvoService"));
    EXPECT_TRUE(TSystemUtils::SetLoadType(false, "TalvoService"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"enable|TalvoService.service|", "disable|TalvoService.service|"}));
    EXPECT_TRUE(TSystemUtils::PauseService("TalvoService"));
    // systemd has no pause of its own, so it is asked to send the signal, and to the main process
    // alone.
    EXPECT_EQ(Calls(), (std::vector<std::string>{show, "kill|--kill-who=main|--signal=SIGUSR1|TalvoService.service|"}));
    EXPECT_FALSE(TSystemUtils::ResumeService("TalvoService"));  // not paused: nothing sent
    EXPECT_EQ(Calls(), (std::vector<std::string>{show}));
    Show("TalvoService.service", "LoadState=loaded\nActiveState=active\nStatusText=Paused\n");
    EXPECT_TRUE(TSystemUtils::ResumeService("TalvoService"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{show, "kill|--kill-who=main|--signal=SIGUSR2|TalvoService.service|"}));
}

TEST_F(ServiceSystemd, RefusalsAndStoppedServicesAreReportedAsFalse) {
    Show("DADADaz.service", "LoadState=loaded\nActiveState=inactive\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(TSystemUtils::StopService("DADADaz"));  // nothing to stop: no request, no pause
    // The half second that a stop request otherwise waits must not be spent when there was nothing
    // to stop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"show|-p|LoadState,ActiveState,StatusText|DADADaz.service|"}));
    WriteAll(bin + "fail-start", "");
    WriteAll(bin + "fail-enable", "");
    EXPECT_FALSE(TSystemUtils::StartService("DADADaz"));
    EXPECT_FALSE(TSystemUtils::SetLoadType(true, "DADADaz"));
}

// The command line asks systemd: the state it shows, a start it reports, and its
// refusal passed on, to a member with whom to ask.
TEST_F(ServiceSystemd, CommandLineAsksSystemdAndPassesOnItsRefusal) {
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\n");
    const std::string exe = app + "relaygate";
    Show("TalvoService.service", "LoadState=loaded\nActiveState=inactive\n");
    auto r = process::RunCommand({exe, "--status"}, 10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Service TalvoService: Stopped (systemd)\n");

    // The stub prints two lines on standard error, and the command passes on the first: the hint
    // about systemctl status is left out of the expected text.
    const std::string denied = "Failed to start TalvoService.service: Access denied";
    WriteAll(bin + "fail-start", denied + "\nSee system logs and 'systemctl status TalvoService.service' for details.\n");
    r = process::RunCommand({exe, "--start"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Cannot start service TalvoService (systemd): " + denied + "\n");
    if (::geteuid() == 0) {
        // The stub writes its record of calls into its own folder, so the member needs the right
        // to write there as well as to get there.
        for (const std::string& folder : {tmp.path(), bin}) ::chmod(folder.c_str(), 0777);
        ::chmod(app.c_str(), 0755);
        // The record so far was made by root, and the member could not append to it; removing it
        // lets the member's run create its own.
        Calls();
        r = process::RunCommand({"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", exe, "--start"}, 10s);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Cannot start service TalvoService (systemd): " + denied +
                             "; members of the installation's group may where the installer's polkit rule lets "
                             "them, otherwise run it as root: sudo " + exe + " --start\n");
    }
    ::unlink((bin + "fail-start").c_str());
    // Describes the unit as running after the stub's start, so the command, which looks at the
    // state again, can report a success.
    WriteAll(bin + "after-start", "LoadState=loaded\nActiveState=active\nStatusText=Running\n");
    Calls();
    r = process::RunCommand({exe, "--start"}, 10s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Service TalvoService started (systemd)\n");
    const auto calls = Calls();
    // Place 1 and not 0: the command asks for the state first and then sends the start.
    EXPECT_EQ(IndexOf(calls, "start|--no-block|TalvoService.service|"), 1) << text::Join(calls, " ");
}

TEST_F(ServiceSystemd, NamesThatAreNoUnitNamesNeverReachSystemctl) {
    // A name that begins with "-" would be read as an option, and the others hold a blank, a slash
    // or a semicolon. They are turned away before a process is started, as the empty list of calls
    // shows.
    for (const char* name : {"x;rm -rf /", "--help", "../etc/passwd", "a b", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TSystemUtils::GetServiceState(name), ssNotFound);
        EXPECT_FALSE(TSystemUtils::StartService(name));
        EXPECT_FALSE(TSystemUtils::StopService(name));
        EXPECT_FALSE(TSystemUtils::SetLoadType(true, name));
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceSystemd, InstallWritesANotifyUnitAndSetsTheStartType) {
    CopyExecutable(kDaemon, app + "watchgate");
    WriteAll(app + "watchgate.ini",
             "[Service]\nName=DADADaz\nDisplayName=TalvoSMS Watchdog service\nAutomatic=1\nAllowPause=0\n");
    auto r = process::RunCommand({app + "watchgate", "--install"}, 10s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string unit = ReadAll(units + "DADADaz.service");
    EXPECT_NE(unit.find("Description=TalvoSMS Watchdog service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
    // The path is quoted, so an installation folder with blanks in its name still gives a single
    // word.
    EXPECT_NE(unit.find("ExecStart=\"" + app + "watchgate\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=no\n"), std::string::npos) << unit;
    // The reload comes first, as systemd has to know the new file before the service can be
    // enabled. Automatic=1 in the settings leads to enable.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload|", "enable|DADADaz.service|"}));

    r = process::RunCommand({app + "watchgate", "--uninstall"}, 10s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(paths::FileExists(units + "DADADaz.service"));
    // The other way round on removal: the service is disabled first, and the reload comes last.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"disable|DADADaz.service|", "daemon-reload|"}));
}

// The unit runs the daemon as the installation's account, with the rest of the
// system read-only to it except what it writes.
TEST_F(ServiceSystemd, UnitRunsTheDaemonAsTheAccountWithTheSystemReadOnly) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no account nobody";
    CopyExecutable(kDaemon, app + "modemgate");
    WriteAll(app + "modemgate.ini", "[Service]\nName=TalvoModemgate\nDisplayName=TalvoSMS ModemDriver service\n");
    // Lists whole lines or beginnings of lines that the unit must and must not contain for an
    // account; an empty account must give neither User= nor Group=. The "-" before a path tells
    // systemd to pass over one that does not exist.
    struct Case {
        const char* account;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"nobody",
         {"User=nobody\n", "Group=nogroup\n", "NoNewPrivileges=yes\n", "PrivateTmp=yes\n", "ProtectSystem=strict\n",
          "ReadWritePaths=\"-" + app + "DB\"\n", "ReadWritePaths=\"-" + app + "firebird/lock\"\n",
          "ReadWritePaths=\"-" + app + "Log\"\n", "ReadWritePaths=\"-" + app + "run\"\n", "UMask=0007\n",
          // A stop may wait the whole submit wait (120 s) for a modem's answer.
          "TimeoutStopSec=180\n"},
         // The modem driver's state lives in run/: written whole under a new name.
         {"SupplementaryGroups=", "ReadWritePaths=\"-" + app + "firebird\"\n",
          "ReadWritePaths=\"-" + app + "Modemgate.state\"\n"}},
        {"", {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n"}, {"User=", "Group="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        WriteAll(app + "installation.ini",
                 "[Service]\nManager=systemd\nUnitFolder=" + units + "\nAccount=" + c.account + "\n");
        const auto r = process::RunCommand({app + "modemgate", "--install"}, 10s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string unit = ReadAll(units + "TalvoModemgate.service");
        for (const auto& line : c.present) EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
        for (const auto& line : c.absent) EXPECT_EQ(unit.find(line), std::string::npos) << line << unit;
        Calls();
    }
    // An account the system does not know installs nothing.
    WriteAll(app + "installation.ini", "[Service]\nManager=systemd\nUnitFolder=" + units + "\nAccount=talvo-no-such\n");
    ::unlink((units + "TalvoModemgate.service").c_str());
    // The unit of the rounds before was deleted, so a file found now could only come from this
    // failed run.
    const auto r = process::RunCommand({app + "modemgate", "--install"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("The service account talvo-no-such does not exist"), std::string::npos) << r.err;
    EXPECT_FALSE(paths::FileExists(units + "TalvoModemgate.service"));
}

TEST_F(ServiceSystemd, FailedInstallLeavesTheUnitFolderAsItWas) {
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\nDisplayName=TalvoRelaygate\n");
    const std::string unit = units + "TalvoService.service";
    // systemd does not run: the reload fails, the new unit file goes again.
    WriteAll(bin + "fail-daemon-reload", "");
    auto r = process::RunCommand({app + "relaygate", "--install"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("systemctl daemon-reload failed"), std::string::npos) << r.err;
    EXPECT_FALSE(paths::FileExists(unit));
    // After the failed reload no further command is run; the start type is not touched.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload|"}));

    // The start type cannot be set: an earlier unit file is put back and loaded again.
    ::unlink((bin + "fail-daemon-reload").c_str());
    WriteAll(unit, "[Service]\nExecStart=/earlier\n");
    // The settings say nothing of an automatic start, so the installation uses disable, and that
    // is the step made to fail.
    WriteAll(bin + "fail-disable", "");
    r = process::RunCommand({app + "relaygate", "--install"}, 10s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ReadAll(unit), "[Service]\nExecStart=/earlier\n");
    // The second reload belongs to the way back: once the earlier file is in place again, systemd
    // has to read it in place of the one it has just loaded.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload|", "disable|TalvoService.service|", "daemon-reload|"}));
}

TEST_F(ServiceSystemd, UnitNamesTheRegistryTheInstallingCommandUsed) {
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\nDisplayName=TalvoRelaygate\n");
    // A path with the two characters that need care in a unit file. systemd expands "%", so it
    // must be written "%%", and a quote inside the quoted value needs a backslash.
    const std::string registry = tmp / "etc/100% \"talvo\"/registry.ini";
    {
        ScopedEnv env("TALVOSMS_REGISTRY", registry.c_str());
        ASSERT_EQ(process::RunCommand({app + "relaygate", "--install"}, 10s).exitCode, 0);
    }
    const std::string text = ReadAll(units + "TalvoService.service");
    EXPECT_NE(text.find("Environment=\"TALVOSMS_REGISTRY=" + tmp.path() + "/etc/100%% \\\"talvo\\\"/registry.ini\"\n"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("Environment="), text.find("ExecStart="));

    // Without the variable the unit carries no environment.
    {
        // Takes the variable out even when the tests were started with one.
        ScopedEnv env("TALVOSMS_REGISTRY", nullptr);
        ASSERT_EQ(process::RunCommand({app + "relaygate", "--install"}, 10s).exitCode, 0);
    }
    EXPECT_EQ(ReadAll(units + "TalvoService.service").find("Environment="), std::string::npos);
}

TEST_F(ServiceSystemd, OnDemandServiceIsInstalledDisabled) {
    CopyExecutable(kDaemon, app + "relaygate");
    WriteAll(app + "relaygate.ini", "[Service]\nName=TalvoService\nDisplayName=TalvoRelaygate\n");
    ASSERT_EQ(process::RunCommand({app + "relaygate", "--install"}, 10s).exitCode, 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload|", "disable|TalvoService.service|"}));
}

// SIGTERM looks the same for a single stop and for a shutdown of the machine. The daemon tells
// them apart by systemctl is-system-running, which the stub answers from system-state.
TEST_F(ServiceSystemd, SigtermDuringSystemShutdownRunsTheShutdownHandler) {
    struct Case {
        const char* systemState;
        const char* expected;
        const char* absent;
    } cases[] = {{"stopping", "shutdown control", "stop-begin control"},
                 {"running", "stop-begin control", "shutdown control"}};
    CopyExecutable(kDaemon, app + "modemgate");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemState);
        WriteAll(bin + "system-state", std::string(c.systemState) + "\n");
        const std::string events = app + "modemgate.events";
        ::unlink(events.c_str());
        const pid_t pid = SpawnChild({app + "modemgate"});
        ASSERT_GT(pid, 0);
        // Waits for the end of the start handler, so that the signal meets a running service and
        // not a starting one.
        ASSERT_TRUE(WaitUntil([&] { return IndexOf(Lines(events), "start-end control") >= 0; }, 10s));
        SignalProcess(pid, SIGTERM);
        const int status = Reap(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto ev = Lines(events);
        EXPECT_GE(IndexOf(ev, c.expected), 0) << text::Join(ev, " | ");
        // The two handlers exclude each other: one signal must not lead to both.
        EXPECT_EQ(IndexOf(ev, c.absent), -1) << text::Join(ev, " | ");
    }
}

// ---------------------------------------------------------------------------
// Processes by image name

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        app = tmp / "app/";
        other = tmp / "other/";
        std::filesystem::create_directories(app);
        std::filesystem::create_directories(other);
        WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + (tmp / "run") + "\n");
        TSystemUtils::UseInstallation(app);
    }
    void TearDown() override {
        for (pid_t pid : children) {
            SignalProcess(pid, SIGKILL);
            Reap(pid);
        }
    }
    // Runs a copy of /bin/sleep under the wanted name, so the process has the right image name
    // without being a daemon. An existing copy is reused, because a file that is being executed
    // cannot be overwritten.
    pid_t Sleeper(const std::string& path) {
        if (!paths::FileExists(path)) CopyExecutable("/bin/sleep", path);
        const pid_t pid = SpawnChild({path, "60"});
        EXPECT_GT(pid, 0);
        // Listed before the wait, so TearDown ends the process even if the wait runs out.
        children.push_back(pid);
        // Until exec has happened, /proc shows the test's own executable.
        WaitUntil([&] {
            std::error_code ec;
            // Uses the form that reports an error by code: while the child is starting, the link
            // may not be readable, which counts as not yet.
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            return !ec && exe.filename() == paths::ExtractFileName(path);
        }, 10s);
        return pid;
    }

    TempDir tmp;
    std::string app, other;
    std::vector<pid_t> children;
};

TEST_F(ServiceProcess, StopProcessEndsOnlyTheCopiesInTheInstallation) {
    const pid_t a = Sleeper(app + "relaygate");
    const pid_t b = Sleeper(app + "relaygate");
    const pid_t neighbour = Sleeper(app + "modemgate");
    // The same program name in a folder outside the installation: found by name alone it would be
    // ended as well.
    const pid_t outside = Sleeper(other + "relaygate");

    EXPECT_TRUE(TSystemUtils::IsProcessExist("relaygate"));
    EXPECT_TRUE(TSystemUtils::IsProcessExist(app + "relaygate"));  // the full name matches too
    // The capital letter is deliberate: the request ignores the case of A to Z, and one call ends
    // both copies.
    EXPECT_TRUE(TSystemUtils::StopProcess("Relaygate"));
    EXPECT_FALSE(process::IsAlive(a));
    EXPECT_FALSE(process::IsAlive(b));
    EXPECT_TRUE(process::IsAlive(neighbour));
    EXPECT_TRUE(process::IsAlive(outside));
    EXPECT_FALSE(TSystemUtils::IsProcessExist("relaygate"));
    EXPECT_FALSE(TSystemUtils::StopProcess("relaygate"));  // none left
    EXPECT_TRUE(process::IsAlive(outside));
}

TEST_F(ServiceProcess, NameWithoutAnyProcessEndsNothing) {
    const pid_t neighbour = Sleeper(app + "modemgate");
    EXPECT_FALSE(TSystemUtils::IsProcessExist("relaygate"));
    EXPECT_FALSE(TSystemUtils::StopProcess("relaygate"));
    // An empty name must match nothing, rather than every program of the installation.
    EXPECT_FALSE(TSystemUtils::StopProcess(""));
    EXPECT_TRUE(process::IsAlive(neighbour));
}

TEST_F(ServiceProcess, LetterCaseRulesOfLookupAndStop) {
    // The lookup folds every letter; the stop folds only A-Z.
    struct Case {
        // The names are written as UTF-8 bytes. A hexadecimal escape goes on for as long as
        // hexadecimal digits follow, so the next letter must not be one of a to f, in either case.
        const char* query;
        bool exists, stopped;
    } cases[] = {{"\xC3\x84rger", true, true},          // Ärger, as named
                 {"\xC3\x84RGER", true, true},          // ÄRGER: only A-Z differ
                 {"\xC3\xA4rger", true, false},         // ärger: Ä/ä differ
                 {"Aerger", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // A process is started for every query. The one that survives the third query keeps
        // running beside the next, and TearDown ends it.
        const pid_t pid = Sleeper(app + "\xC3\x84rger");
        EXPECT_EQ(TSystemUtils::IsProcessExist(c.query), c.exists);
        EXPECT_EQ(TSystemUtils::StopProcess(c.query), c.stopped);
        EXPECT_EQ(process::IsAlive(pid), !c.stopped);
    }
}

// ---------------------------------------------------------------------------
// RunProcess

TEST(ServiceRunProcess, ArgumentsReachTheProgramWithoutAShell) {
    TempDir tmp;
    const std::string prog = tmp / "my prog";
    // A script that reports what it got. The first argument names the output file and the others
    // are written one to a line. The last line holds its pid and its process group, which is the
    // third field after the closing parenthesis in /proc/<pid>/stat.
    WriteAll(prog, "#!/bin/sh\nout=\"$1\"; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n"
                   "read -r st < /proc/$$/stat; rest=${st##*) }; set -- $rest; echo \"$$ $3\" >> \"$out\"\n");
    ::chmod(prog.c_str(), 0755);
    const std::string out = tmp / "out";
    // Mixes what the splitting must handle (quotes around a blank, an escaped quote) with what
    // only a shell would act on: a command substitution, a semicolon and backquotes.
    const std::string line = "\"" + prog + "\" " + out + " \"a b\" c\\\"d $(touch " + (tmp / "pwned") + ") ;touch `x`";
    ASSERT_TRUE(TSystemUtils::RunProcess(line, true));
    const auto got = Lines(out);
    // Six arguments after the file name and the line with the two ids.
    ASSERT_EQ(got.size(), 7u) << ReadAll(out);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
              (std::vector<std::string>{"a b", "c\"d", "$(touch", (tmp / "pwned") + ")", ";touch", "`x`"}));
    // A process group of its own: its group id is its own pid.
    const auto ids = text::Split(got[6], " ");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_FALSE(paths::FileExists(tmp / "pwned"));
}

TEST(ServiceRunProcess, WithoutWaitReturnsBeforeTheProgramEnds) {
    TempDir tmp;
    const std::string prog = tmp / "late";
    // The half second leaves room to see that the call came back while the program was still at
    // work.
    WriteAll(prog, "#!/bin/sh\nsleep 0.5\ntouch \"$1\"\n");
    ::chmod(prog.c_str(), 0755);
    ASSERT_TRUE(TSystemUtils::RunProcess(prog + " " + (tmp / "done"), false));
    EXPECT_FALSE(paths::FileExists(tmp / "done"));
    EXPECT_TRUE(WaitUntil([&] { return paths::FileExists(tmp / "done"); }, 10s));
}

TEST(ServiceRunProcess, ProgramThatCannotBeStartedGivesFalse) {
    TempDir tmp;
    EXPECT_FALSE(TSystemUtils::RunProcess(tmp / "missing", true));
    EXPECT_FALSE(TSystemUtils::RunProcess("", false));
    EXPECT_FALSE(TSystemUtils::RunProcess("   ", false));
    // The file exists but has no permission to execute, so the failure comes from starting it and
    // not from looking for it.
    WriteAll(tmp / "noexec", "#!/bin/sh\n");
    EXPECT_FALSE(TSystemUtils::RunProcess(tmp / "noexec", true));
}

// ---------------------------------------------------------------------------
// File versions

TEST(ServiceFileVersion, OurExecutablesCarryTheVersion) {
    // Compares the version found in the file on disk with the one compiled in, for the daemon, for
    // this test program and for the call that reads its own.
    EXPECT_EQ(TSystemUtils::GetFileVersion(kDaemon), TALVO_VERSION);
    EXPECT_EQ(TSystemUtils::GetFileVersion(paths::ExecutablePath()), TALVO_VERSION);
    EXPECT_EQ(std::string(ProgramVersion()), TALVO_VERSION);
}

TEST(ServiceFileVersion, OtherFilesHaveNone) {
    TempDir tmp;
    EXPECT_EQ(TSystemUtils::GetFileVersion("/bin/true"), "");
    EXPECT_EQ(TSystemUtils::GetFileVersion(tmp / "missing"), "");
    // A folder can be named like a file but has no content to search, and gives an empty version
    // like the other cases.
    EXPECT_EQ(TSystemUtils::GetFileVersion(tmp.path()), "");
    EXPECT_EQ(TSystemUtils::GetFileVersion(""), "");
}

TEST(ServiceFileVersion, FirstCompleteMarkerCounts) {
    using namespace std::string_literals;
    // Pieced together at run time: a whole marker in a literal would be a marker of
    // this test program itself, found before the real one in some builds.
    const std::string m = "\0TALVO_FILE_"s + "VERSION=";
    // A marker counts when a NUL stands before it, a complete version follows, and another NUL
    // ends that. A marker that fails one of these is passed over and the search goes on, so the
    // second of two can win, but the first complete one decides.
    const struct {
        std::string bytes;
        const char* version;
    } cases[] = {
        {"ELF..." + m + "2.3.4.5\0..."s, "2.3.4.5"},
        {m + "\0junk"s + m + "2.3.4.5\0"s, "2.3.4.5"},     // an empty one first, then the real one
        {m + "1.x\0"s + m + "7.0.0.1\0"s, "7.0.0.1"},       // not a version, then one
        {"TALVO_FILE_"s + "VERSION=1.2.3.4\0"s, ""},       // no NUL before the marker
        {m + "1.2.3.4"s, ""},                               // cut off at the end of the file
        {m + "1.2.3.4\0"s + m + "9.9.9.9\0"s, "1.2.3.4"},
        {""s, ""},
    };
    TempDir tmp;
    int i = 0;
    for (const auto& c : cases) {
        const std::string file = tmp / ("f" + std::to_string(i++));
        WriteAll(file, c.bytes);
        // i has already moved on, so the cases are numbered from 1 in the message, while the files
        // are numbered from 0.
        EXPECT_EQ(TSystemUtils::GetFileVersion(file), c.version) << "case " << i;
    }
}

TEST(ServiceFileVersion, NameWithoutFolderIsLookedForBesideTheProgram) {
    TempDir tmp;
    // The length is given because the text begins with a NUL: one byte for it and 11 for the
    // letters and underscores make 12.
    WriteAll(tmp / "Relaygate", std::string("\0TALVO_FILE_", 12) + "VERSION=9.8.7.6" + '\0');
    // Only the folder of this path matters; no file of that name is created.
    paths::SetExecutablePath(tmp / "Talvodesk");
    EXPECT_EQ(TSystemUtils::GetFileVersion("Relaygate"), "9.8.7.6");
    EXPECT_EQ(TSystemUtils::GetFileVersion("Modemgate"), "");
    // The path is shared by the whole process, so it is cleared for the tests that follow.
    paths::SetExecutablePath("");
}

// A killed process whose main thread is already a zombie while its other threads
// still end holds its files (the pid-file lock): it has not ended yet, or a start
// right after the kill finds the old copy still running.
TEST(ProcessAlive, MainThreadEndedWhileAnotherRuns) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::thread([] {
            std::this_thread::sleep_for(1500ms);
            ::_exit(0);
        }).detach();
        ::syscall(SYS_exit, 0);  // ends this thread only, without unwinding into the test
    }
    ASSERT_GT(pid, 0);
    const auto mainThreadState = [&] {
        const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        // Searches from the end, because the program's name stands in parentheses and may itself
        // contain one. The state letter comes two characters after the last, as the Z in "(name)
        // Z".
        const size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    // The limit of 1 s lies within the 1500 ms for which the second thread lives, so the zombie
    // state is seen while that thread still runs.
    ASSERT_TRUE(WaitUntil([&] { return mainThreadState() == 'Z'; }, 1s, 10ms));
    EXPECT_TRUE(process::IsAlive(pid));
    // Asked before Reap collects the child: a process whose threads have all ended counts as ended
    // even though its entry still exists.
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(pid); }, 10s));
    const int status = Reap(pid);
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace


