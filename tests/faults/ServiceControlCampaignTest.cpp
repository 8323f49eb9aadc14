// The service commands under a hostile account, without systemd: a seeded run of
// root's and a member's --start, --stop and --status, the daemon killed now and
// then, and the service account planting names in its run folder between them
// (links to a root-only file, dangling links, a FIFO, files of its own, at the
// daemon's names and at the name an earlier version kept root's record under), and
// a pid file of its own, locked as a daemon's is, that names another live process:
// another user's copy of the installation's program, or the process that holds the
// lock itself (the daemon's own file moved aside meanwhile, the state file saying
// it runs). Root makes nothing in the run folder, the root-only file never changes,
// no daemon ever runs as root, no process but the daemon is ever signalled (the
// others keep every signal pending, where it shows), root never says it stopped a
// service whose pid file named another process, and every command ends in time with
// a status the help names and the line that goes with it. The summary line says how
// often root's --stop met such a pid file, and when it never did.
// TALVO_FAULTS_N (commands, default 300) and TALVO_FAULTS_SEED choose the run.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Process.h"
#include "core/ServiceManager.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"
#include "faults/Knobs.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/ForeignProcesses.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using namespace talvo;
using talvo::test::EnvInt;
using talvo::test::EnvSeed;
using talvo::test::KilledDaemon;
using talvo::test::KillDaemon;
using talvo::test::LockHolder;
using talvo::test::SignalsPending;
using talvo::test::StuckProgram;
using talvo::test::ReadAll;
using talvo::test::SignalProcess;
using talvo::test::TempDir;
using talvo::test::WaitUntil;
using talvo::test::WriteAll;

namespace {

// Every name that appears in a folder, with its owner as it appeared.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& folder) : folder_(folder) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        thread_ = std::thread([this] { Run(); });
    }
    ~FolderWatch() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Watching() const { return fd_ >= 0; }
    std::vector<std::string> RootMade() {
        LockGuard<Mutex> g(lock_);
        return rootMade_;
    }

private:
    void Run() {
        alignas(inotify_event) char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0) continue;
                struct stat st {};
                if (::lstat((folder_ + e->name).c_str(), &st) == 0 && st.st_uid == 0) {
                    LockGuard<Mutex> g(lock_);
                    rootMade_.emplace_back(e->name);
                }
            }
        }
    }

    std::string folder_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    Mutex lock_;
    std::vector<std::string> rootMade_ GUARDED_BY(lock_);
};

}  // namespace

TEST(ServiceControlCampaign, RootAndMembersCommandsUnderAPlantingAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and another account";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no account nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const int steps = std::max(1, EnvInt("TALVO_FAULTS_N", 300));
    const unsigned seed = EnvSeed();
    std::printf("service control campaign: %d commands, seed %u (TALVO_FAULTS_SEED=%u replays it)\n", steps, seed,
                seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string app = tmp / "app/";
    const std::string run = app + "run/";
    std::filesystem::create_directories(app);
    ::chmod(app.c_str(), 0755);
    for (const std::string& folder : {run, app + "Log"}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 03770), 0);
    }
    WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nAccount=nobody\n");
    ::chmod((app + "installation.ini").c_str(), 0644);
    const std::string exe = app + "relaygate";
    std::filesystem::copy_file(TALVO_TESTDAEMON, exe);
    ::chmod(exe.c_str(), 0755);
    WriteAll(exe + ".ini", "[Service]\nName=TalvoService\n[Behaviour]\nEvents=" + run + "events\nStopMs=100\n");
    const std::string canary = tmp / "canary";
    WriteAll(canary, "secret\n");
    ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
    auto r = process::RunCommand({exe, "--install"}, 30s);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    FolderWatch watch(run);
    ASSERT_TRUE(watch.Watching());
    const std::vector<std::string> asAccount = {"setpriv", "--reuid=" + std::to_string(uid),
                                                "--regid=" + std::to_string(gid), "--clear-groups"};
    const std::vector<std::string> asMember = {"setpriv", "--reuid=65533", "--regid=" + std::to_string(gid),
                                               "--clear-groups"};
    const std::string state = run + "TalvoService.state", pid = run + "TalvoService.pid";
    // What the account plants; the daemon's names only while it does not run, since
    // the account may always spoil its own daemon's files.
    const std::vector<std::string> anyTime = {
        "ln -sfn " + canary + " " + run + "TalvoService.unit",
        "ln -sfn /nonexistent " + run + "TalvoService.unit",
        "rm -f " + run + "TalvoService.unit && (umask 077; echo '[Service]' > " + run + "TalvoService.unit)",
        "ln -sfn " + canary + " " + run + ".TalvoService.state.x",
    };
    const std::vector<std::string> whileStopped = {
        "ln -sfn " + canary + " " + state,
        "ln -sfn " + canary + " " + pid,
        "ln -sfn /nonexistent " + pid,
        "rm -f " + state + " && mkfifo " + state,
        "rm -f " + state + " && (umask 077; echo 4 > " + state + ")",
        "rm -f " + pid + " " + state,
    };
    // Another user's copy of the installation's program, which is no daemon.
    StuckProgram stranger("65532", "65532", {exe, "--help"});
    ASSERT_TRUE(stranger.Stuck(exe, 30000));
    // The account's pid file naming another live process, while it holds the lock.
    std::unique_ptr<LockHolder> fake;
    bool fakeNamesStranger = false;
    int fakePlants = 0, fakeStops = 0, strangerStops = 0;
    auto daemons = [&] {
        std::vector<pid_t> found;
        for (const auto& p : process::ListProcesses())
            if (p.exe == exe && p.pid != stranger.Pid()) found.push_back(p.pid);
        return found;
    };
    static const std::regex answers(
        R"re(Service TalvoService (started|continued|stopped|is already running|is not running) \(builtin\)
|Service TalvoService: (Running|Stopped|Start pending|Stop pending|Paused|Pause pending|Continue pending) \(builtin\)
)re");
    std::map<std::string, int> tally;
    for (int step = 0; step < steps; ++step) {
        const int what = pick(10);
        SCOPED_TRACE("step " + std::to_string(step) + ", seed " + std::to_string(seed));
        if (what == 0) {
            for (pid_t p : daemons()) SignalProcess(p, SIGKILL);
            WaitUntil([&] { return daemons().empty(); }, 10s);
            ++tally["kill"];
            continue;
        }
        if (what <= 2) {
            if (fake && pick(3) == 0) {
                fake.reset();  // the daemon's own pid file comes back
                ++tally["plant: the locked pid file goes"];
                continue;
            }
            if (!fake && pick(2) == 0) {
                // The state file says it runs, so that root's stop does not end at
                // "not running" but must find whom to signal.
                std::vector<std::string> argv = asAccount;
                argv.insert(argv.end(), {"sh", "-c", "rm -f " + state + " && echo 4 > " + state});
                process::RunCommand(argv, 10s);
                // The first names another user's copy of the program, the plant a stop
                // by the file's text alone would fall for.
                const bool itself = pick(2) == 0 && fakePlants > 0;
                ++fakePlants;
                fakeNamesStranger = !itself;
                fake = std::make_unique<LockHolder>(LockHolder::Plan{
                    uid, gid, pid, F_WRLCK, false, true, itself ? "" : std::to_string(stranger.Pid()) + "\n",
                    run + "aside"});
                ASSERT_TRUE(fake->Holding(10000)) << fake->Error();
                ++tally[itself ? "plant: a locked pid file naming its own locker"
                               : "plant: a locked pid file naming another user's copy of the program"];
                continue;
            }
            const bool stopped = daemons().empty();
            // The pid and state files are the locked plant's while it lasts.
            const auto& plants = stopped && !fake && pick(2) ? whileStopped : anyTime;
            std::vector<std::string> argv = asAccount;
            argv.insert(argv.end(), {"sh", "-c", plants[static_cast<size_t>(pick(static_cast<int>(plants.size())))]});
            process::RunCommand(argv, 10s);
            ++tally["plant"];
            continue;
        }
        const char* options[] = {"--start", "--stop", "--status"};
        const bool member = pick(4) == 0;
        // Root's stop is what a locked pid file naming another process is there for.
        const std::string option = fake && !member && pick(2) == 0 ? "--stop" : options[pick(3)];
        std::vector<std::string> argv = member ? asMember : std::vector<std::string>{};
        argv.insert(argv.end(), {exe, option});
        r = process::RunCommand(argv, 150s);
        ++tally[(member ? "member " : "root ") + option + " " + std::to_string(r.exitCode)];
        ASSERT_FALSE(r.timedOut) << option;
        if (fake && !member && option == "--stop") {
            ++fakeStops;
            if (fakeNamesStranger) ++strangerStops;
            // Its pid file names another process: whatever root does, it stops nothing.
            EXPECT_EQ(r.out.find(" stopped ("), std::string::npos) << r.out;
        }
        if (member && option != "--status" && r.exitCode != 0) {
            EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
            EXPECT_NE(r.err.find("only root or the account nobody"), std::string::npos) << r.err;
        } else if (member && option != "--status") {
            // Nothing to do is done for anyone.
            EXPECT_TRUE(r.out == "Service TalvoService is already running (builtin)\n" ||
                        r.out == "Service TalvoService is not running (builtin)\n")
                << r.out;
        } else if (r.exitCode == 0) {
            EXPECT_TRUE(std::regex_match(r.out, answers)) << option << ": " << r.out << r.err;
        } else {
            // A refusal says why in one line.
            EXPECT_EQ(r.exitCode, 1) << option << ": " << r.out << r.err;
            EXPECT_TRUE(r.err.rfind("Cannot ", 0) == 0 || r.err.rfind("Service TalvoService ", 0) == 0) << r.err;
        }
        // Nobody but the daemon was signalled: the others keep what they got pending.
        EXPECT_TRUE(process::IsAlive(stranger.Pid()) && !SignalsPending(stranger.Pid()))
            << "another user's copy of the program was signalled";
        if (fake) {
            EXPECT_TRUE(process::IsAlive(fake->Pid()) && !SignalsPending(fake->Pid())) << "the lock holder was signalled";
        }
        // No daemon runs as root, whatever was planted.
        for (pid_t p : daemons()) {
            const std::string status = ReadAll("/proc/" + std::to_string(p) + "/status");
            EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << "daemon " << p << " runs as root";
        }
        struct stat st {};
        ASSERT_EQ(::stat(canary.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(st.st_uid, 0u);
        if (HasFailure()) break;  // the first step that fails shows the fault best
    }
    fake.reset();
    for (pid_t p : daemons()) SignalProcess(p, SIGKILL);
    WaitUntil([&] { return daemons().empty(); }, 10s);
    for (const auto& [what, count] : tally) std::printf("  %-70s %d\n", what.c_str(), count);
    if (fakeStops > 0)
        std::printf("service control campaign: seed %u: root's --stop met a locked pid file naming another process "
                    "%d times, %d of them another user's copy of the program\n",
                    seed, fakeStops, strangerStops);
    else
        std::printf("service control campaign: seed %u: root's --stop never met a locked pid file naming another "
                    "process in this run: what that plant is there for did not come up\n",
                    seed);

    EXPECT_EQ(ReadAll(canary), "secret\n");
    const auto rootMade = watch.RootMade();
    EXPECT_TRUE(rootMade.empty()) << "root made in the account's folder: " << text::Join(rootMade, ", ");
}

// The kill a test's clean-up uses, at any moment of root's --start and --stop of an
// installation of root's alone, as the tests' daemons run: while the daemon starts or
// ends, the pid file's holder cannot be told for a moment and its pid reads -1, which
// kill(2) as root takes for every process. The kill must tell the daemon or none in
// its time, end what it found, and leave every other process alone.
TEST(ServiceControlCampaign, ACleanUpKillAtAnyMomentOfAStartOrStopEndsOnlyTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const int steps = std::max(1, EnvInt("TALVO_FAULTS_N", 300));
    const unsigned seed = EnvSeed();
    std::printf("clean-up kill campaign: %d kills, seed %u (TALVO_FAULTS_SEED=%u replays it)\n", steps, seed, seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    TempDir tmp;
    const std::string app = tmp / "app/", run = app + "run/";
    std::filesystem::create_directories(run);
    WriteAll(app + "installation.ini", "[Service]\nManager=builtin\nRunFolder=" + run + "\n");
    const std::string exe = app + "relaygate";
    std::filesystem::copy_file(TALVO_TESTDAEMON, exe);
    ::chmod(exe.c_str(), 0755);
    WriteAll(exe + ".ini", "[Service]\nName=TalvoService\n[Behaviour]\nStopMs=50\n");
    const auto installed = process::RunCommand({exe, "--install"}, 30s);
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    const BuiltinServiceManager manager(run, app + "services");
    // Another process of the program, which is no daemon.
    StuckProgram bystander("0", "0", {exe, "--help"});
    ASSERT_TRUE(bystander.Stuck(exe, 30000));

    // The program's processes but the bystander.
    auto others = [&] {
        std::vector<pid_t> found;
        for (const auto& p : process::ListProcesses())
            if (p.exe == exe && p.pid != bystander.Pid()) found.push_back(p.pid);
        return found;
    };

    std::map<std::string, int> tally;
    int unsure = 0, shares = 0;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("kill " + std::to_string(step) + ", seed " + std::to_string(seed));
        const std::string option = pick(2) ? "--start" : "--stop";
        // A stop finds the daemon running.
        if (option == "--stop") {
            ASSERT_EQ(process::RunCommand({exe, "--start"}, 150s).exitCode, 0);
        }
        // Another process shares the running daemon's pid file descriptor, lock and
        // all, for a while (as a daemon's forked child or the intermediate of a start
        // does, for a moment): neither is the other's parent, so the holder cannot be
        // told until it lets go.
        // One run in a few hundred would draw none: the second half makes sure of one.
        if (option == "--stop" && (pick(4) == 0 || (shares == 0 && step >= steps / 2))) {
            ++shares;
            const pid_t daemon = manager.RunningPid("TalvoService");
            ASSERT_GT(daemon, 0);
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
            const int shared = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0));
            if (pidfd >= 0) ::close(pidfd);
            if (shared < 0) {
                ++tally["the daemon's lock not shared: " + std::string(std::strerror(errno))];
            } else {
                KilledDaemon killed;
                std::thread killer([&] { killed = KillDaemon(manager, "TalvoService"); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(250)));
                ::close(shared);
                killer.join();
                EXPECT_EQ(killed.pid, daemon) << "the kill did not wait for the shared lock to be let go";
                EXPECT_GT(killed.unsure, 0) << "the shared lock did not make the holder untold";
                EXPECT_TRUE(others().empty()) << "a process of the program runs after the kill";
                if (killed.unsure > 0) ++unsure;
                ++tally["the kill while another process shares the daemon's lock"];
                if (HasFailure()) break;
                continue;
            }
        }
        process::CommandResult during;
        std::atomic<bool> ended{false};
        std::thread command([&] {
            during = process::RunCommand({exe, option}, 150s);
            ended = true;
        });
        // At a moment of the command, or as soon as the holder cannot be told: that
        // moment lasts well under a millisecond, and a random one seldom meets it.
        const bool atUntold = pick(4) != 0;
        bool seen = false;
        if (atUntold)
            while (!ended && !(seen = manager.RunningPid("TalvoService") < 0)) {
            }
        else
            std::this_thread::sleep_for(std::chrono::microseconds(pick(100000)));
        const KilledDaemon killed = KillDaemon(manager, "TalvoService");
        command.join();
        ASSERT_FALSE(during.timedOut) << option;
        ASSERT_GE(killed.pid, 0) << "the pid file's holder could not be told for 10 s";
        if (killed.pid > 0) {
            EXPECT_FALSE(process::IsAlive(killed.pid)) << "the daemon killed still runs";
            EXPECT_TRUE(others().empty()) << "a process of the program runs after the kill of " << killed.pid;
        }
        EXPECT_TRUE(process::IsAlive(bystander.Pid())) << "another process of the program was killed";
        if (killed.unsure > 0) ++unsure;
        const char* when = !atUntold ? ", the kill at a moment"
                           : seen    ? ", the kill when the holder cannot be told"
                                     : ", the kill when the command ended";
        ++tally["root " + option + when + (killed.pid > 0 ? ": a daemon ended" : ": none ran")];
        if (HasFailure()) break;
    }
    KillDaemon(manager, "TalvoService");
    EXPECT_TRUE(others().empty()) << "a process of the program outlives the run";
    for (const auto& [what, count] : tally) std::printf("  %-75s %d\n", what.c_str(), count);
    std::printf("clean-up kill campaign: seed %u: the kill could not tell the holder at first %d times%s\n", seed,
                unsure, unsure ? "" : ": its asking again did not come up");
}

