// What root does to an installation, watched under strace: the installer on a fresh
// folder and again on an installation that has run, an upgrade of an installation
// whose records the run folder still holds, "--install" and "--uninstall" of each
// daemon, the built-in service manager's start, a second start, status and stop,
// while the service runs and while it does not, a stop while the account's pid file
// names another user's copy of the program, and scripts/run as a whole. Root never
// creates, opens for writing, renames, links, chmods or chowns a name in a folder
// another account may write (nor below one), unless it shut that folder to itself
// first; which folders those are comes from the file system, not from a list. And it
// believes nothing such a folder holds before it checked it: it reads a file there
// (or asks for its lock) only through a descriptor opened without following a link,
// after seeing that root or the account owns it and that it has one link; it signals
// only a process of the account that holds its pid file's lock and runs the
// program; and a process that gave up root's rights gets a daemon's fixed
// environment, never root's (the commands run with secrets in root's environment).
//
// The planting sweep: every name in those folders that root or a daemon used gets,
// in turn, a link to a root-only canary, a dangling link, a FIFO, a 0600 file of
// the planter's and a hard link to a file of the planter's, planted by a member of
// the group and by the service account; then the operations that used the name run
// again. Nothing outside the installation changes, and each operation ends done or
// with a plain message, never half done. A daemon's pid file gets besides: the
// account's own file, locked as a daemon's is, naming another user's copy of the
// program; a member's reader's lock on the last run's file; a member's own locked
// file where none was. Root then signals nobody, never says it stopped what it did
// not stop, and a member's lock neither keeps the service from starting nor makes it
// seem to run. TALVO_FAULTS_PLANTS picks that many of the name cases at random (one
// in each folder first), and the pid file plants of one daemon (TALVO_FAULTS_SEED
// replays a run); without it every case runs.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "core/Process.h"
#include "core/ServiceManager.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "e2e/Installation.h"
#include "e2e/RootTrace.h"
#include "support/ChildProcess.h"
#include "support/ForeignProcesses.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = roottrace;

constexpr const char* kAccount = "talvosms";
constexpr const char* kStrace = "/usr/bin/strace";

struct Daemon {
    const char* program;
    const char* service;
};
const Daemon kDaemons[] = {{"relaygate", TSystemUtils::cTalvoRelaygateName},
                           {"modemgate", TSystemUtils::cTalvoModemgateName},
                           {"watchgate", TSystemUtils::cTalvoWDServiceName}};

bool Has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The processes of uid that hold a write lock on file through a descriptor of theirs
// (/proc/<pid>/fdinfo) and run program (the same file): a daemon as root may signal it.
std::set<pid_t> LockHoldersRunning(const std::string& file, uid_t uid, const std::string& program) {
    std::set<pid_t> out;
    struct stat held {}, image {};
    if (::stat(file.c_str(), &held) != 0 || ::stat(program.c_str(), &image) != 0) return out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat owner {}, exe {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        if (::stat((entry.path() / "exe").c_str(), &exe) != 0 || exe.st_dev != image.st_dev || exe.st_ino != image.st_ino)
            continue;
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
            struct stat open {};
            if (::stat(fd.path().c_str(), &open) != 0 || open.st_dev != held.st_dev || open.st_ino != held.st_ino)
                continue;
            if (Has(ReadAll((entry.path() / "fdinfo" / fd.path().filename()).string()), " WRITE "))
                out.insert(static_cast<pid_t>(std::stol(pid)));
        }
    }
    return out;
}

// A file's text when the name is a regular file; a plant (a FIFO) is never waited on.
std::string ReadIfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) paths::ReadToEnd(fd, out);
    ::close(fd);
    return out;
}

// A name made afresh each time (mkstemp's ".<name>.XXXXXX", the engine's
// "fb_trace_XXXXXX"): nobody can plant it beforehand.
bool IsTemporaryName(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() < 8) return false;
    const std::string tail = name.substr(name.size() - 6);
    const char before = name[name.size() - 7];
    const bool random = std::all_of(tail.begin(), tail.end(), ::isalnum) && std::any_of(tail.begin(), tail.end(), ::isalpha);
    return (before == '.' || before == '_') && random;
}

class RootFootprint : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
        if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "no strace";
        if (!::getgrnam(kGroup)) GTEST_SKIP() << "no group " << kGroup;
        std::string error;
        ASSERT_TRUE(EnsureMember(error)) << error;
        ::umask(022);
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        char cwd[PATH_MAX] = {};
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
    }
    void TearDown() override { StopAll(); }

    // Every daemon of the installation ends.
    void StopAll() {
        if (appDir.empty() || !fs::exists(appDir + "/run")) return;
        for (const auto& p : process::ListProcesses()) {
            if (p.exe.rfind(appDir + "/", 0) == 0) SignalProcess(p.pid, SIGKILL);
        }
        WaitUntil(
            [&] {
                for (const auto& p : process::ListProcesses())
                    if (p.exe.rfind(appDir + "/", 0) == 0) return false;
                return true;
            },
            30s);
    }

    // What root may believe now: the daemons of the account that hold their pid file's
    // lock are the processes it may signal.
    rt::Beliefs Beliefs() const {
        rt::Beliefs b;
        const passwd* pw = ::getpwnam(kAccount);
        if (!pw) return b;
        b.account = pw->pw_uid;
        b.accountName = pw->pw_name;
        b.accountHome = pw->pw_dir;
        for (const auto& d : kDaemons) {
            const auto holders = LockHoldersRunning(appDir + "/run/" + d.service + ".pid", b.account,
                                                    appDir + "/" + d.program);
            b.mayBeSignalled.insert(holders.begin(), holders.end());
        }
        return b;
    }

    std::vector<std::string> Installer() const {
        return {"/bin/sh", "-c",
                "TALVOSMS_REGISTRY=\"$2\" TALVOSMS_POLKIT_RULES=\"$4\" \"$0/scripts/install-appdir\" \"$1\" \"$3\"",
                TALVO_SOURCE_DIR, appDir, registry, TALVO_BUILD_DIR, polkit};
    }
    // What root runs to control a daemon: "--start", "--stop", "--status".
    std::vector<std::string> Control(const Daemon& d, const char* option) const {
        return {appDir + "/" + d.program, option};
    }

    // One command as root under strace; its result. The trace is analysed with the
    // folders as they were when it started.
    process::CommandResult Traced(const std::string& what, const std::vector<std::string>& argv) {
        const std::string trace = root / ("trace-" + std::to_string(++traces_) + ".txt");
        rt::FolderModel model(root.path());
        const rt::Beliefs beliefs = Beliefs();
        std::vector<std::string> command = rt::StraceCommand(kStrace, trace);
        command.insert(command.end(), argv.begin(), argv.end());
        const auto r = process::RunCommand(command, 300s);
        Take(what, rt::Analyse(trace, model, what, cwd_, 022, beliefs));
        fs::remove(trace);
        return r;
    }

    // The built-in manager's start of a service under strace, and the daemon it starts
    // until it has settled; with everything, a second start, its status and a stop
    // while the account's pid file names another user's process; then its stop under
    // strace, which ends the first trace.
    void TracedStartAndStop(const Daemon& d, bool everything = true, const std::string& when = "") {
        const std::string what = std::string("start ") + d.service + when;
        const std::string trace = root / ("trace-" + std::to_string(++traces_) + ".txt");
        const std::string rc = root / "start.rc";
        fs::remove(rc);
        rt::FolderModel model(root.path());
        const rt::Beliefs beliefs = Beliefs();
        std::vector<std::string> command = rt::StraceCommand(kStrace, trace);
        command.insert(command.end(), {"/bin/sh", "-c", "\"$0\" --start >/dev/null 2>&1; echo $? > \"$1\"",
                                       appDir + "/" + d.program, rc});
        const pid_t strace = SpawnChild(command);
        ASSERT_GT(strace, 0);
        EXPECT_TRUE(WaitUntil([&] { return text::Trim(ReadAll(rc)) == "0"; }, 60s)) << what << ": " << ReadAll(rc);
        EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(d.service); }, 120s)) << what;
        std::this_thread::sleep_for(3s);  // the daemon's own start: log, database, heartbeat
        if (everything) {
            const auto again = Traced(std::string("second start ") + d.service, Control(d, "--start"));
            EXPECT_EQ(again.out, std::string("Service ") + d.service + " is already running (builtin)\n")
                << again.err;
            const auto status = Traced(std::string("status ") + d.service, Control(d, "--status"));
            EXPECT_EQ(status.exitCode, 0) << status.err;
            TracedStopOfAForeignPid(d);
        }
        const auto stop = Traced(std::string("stop ") + d.service + when, Control(d, "--stop"));
        EXPECT_EQ(stop.exitCode, 0) << stop.err;
        int st = 0;
        if (!ReapWithin(strace, 60000, &st)) {
            ADD_FAILURE() << what << ": the daemon did not stop";
            EndChild(strace, 5000);
        }
        Take(what, rt::Analyse(trace, model, what, cwd_, 022, beliefs));
        fs::remove(trace);
    }

    // While the daemon runs, the account moves its pid file aside and locks one of its
    // own that names a member's copy of the program: root's stop refuses, signalling
    // nobody, and the status and a second stop go as before once the file is back.
    void TracedStopOfAForeignPid(const Daemon& d) {
        const std::string program = appDir + "/" + d.program;
        StuckProgram member(kMember, kGroup, {program, "--help"});
        ASSERT_TRUE(member.Stuck(program, 30000));
        const passwd* pw = ::getpwnam(kAccount);
        const std::string pidFile = appDir + "/run/" + d.service + ".pid";
        LockHolder fake({pw->pw_uid, pw->pw_gid, pidFile, F_WRLCK, false, true, std::to_string(member.Pid()) + "\n",
                         appDir + "/run/" + d.service + ".aside"});
        ASSERT_TRUE(fake.Holding(10000)) << fake.Error();
        const auto stop = Traced(std::string("stop of another user's process ") + d.service, Control(d, "--stop"));
        EXPECT_EQ(stop.exitCode, 1) << stop.out << stop.err;
        EXPECT_TRUE(Has(stop.err, "Not signalling process " + std::to_string(fake.Pid()))) << stop.err;
        for (const pid_t p : {member.Pid(), fake.Pid()}) EXPECT_FALSE(SignalsPending(p)) << p;
        Traced(std::string("status of another user's process ") + d.service, Control(d, "--status"));
    }

    // scripts/run as a whole, as root: it installs, registers, starts the three
    // daemons and asks for their state until it is told to stop, then stops them.
    void TracedRun() {
        const std::string what = "scripts/run";
        const std::string trace = root / ("trace-" + std::to_string(++traces_) + ".txt");
        const std::string pidFile = root / "run.pid";
        // A build it may have to do keeps its compilers' files in a folder of root's.
        const std::string tmp = root / "root-tmp";
        fs::create_directories(tmp);
        rt::FolderModel model(root.path());
        std::vector<std::string> command = rt::StraceCommand(kStrace, trace);
        command.insert(command.end(),
                       {"/bin/sh", "-c",
                        "echo $$ > \"$1\"; BUILD_DIR=\"$3\" TALVOSMS_POLKIT_RULES=\"$4\" TMPDIR=\"$5\" exec "
                        "\"$0/scripts/run\" \"$2\" >/dev/null 2>&1",
                        TALVO_SOURCE_DIR, pidFile, appDir, TALVO_BUILD_DIR, polkit, tmp});
        const pid_t strace = SpawnChild(command);
        ASSERT_GT(strace, 0);
        for (const auto& d : kDaemons)
            EXPECT_TRUE(WaitUntil([&] { return TSystemUtils::IsServiceActive(d.service); }, 600s)) << what;
        std::this_thread::sleep_for(6s);  // one round of its --status
        const rt::Beliefs beliefs = Beliefs();
        SignalProcess(static_cast<pid_t>(std::stol(ReadAll(pidFile))), SIGTERM);
        int st = 0;
        if (!ReapWithin(strace, 300000, &st)) {
            ADD_FAILURE() << what << " did not end";
            EndChild(strace, 5000);
        }
        for (const auto& d : kDaemons) EXPECT_FALSE(TSystemUtils::IsServiceActive(d.service)) << d.service;
        Take(what, rt::Analyse(trace, model, what, cwd_, 022, beliefs));
        fs::remove(trace);
    }

    // An installation of an earlier version: root's records of the services in the
    // run folder, no record folder yet. Root asks for, starts and stops a service from
    // them, and the first --install moves them.
    void TracedUpgradeOfEarlierRecords() {
        ASSERT_FALSE(fs::exists(appDir + "/services"));
        for (const auto& d : kDaemons) {
            const std::string record = appDir + "/run/" + d.service + ".unit";
            WriteAll(record, std::string("[Service]\nName=") + d.service + "\nDisplayName=" + d.service +
                                 "\nExecStart=" + appDir + "/" + d.program + "\nStartType=3\nAllowPause=1\n");
            ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
        }
        const Daemon& d = kDaemons[0];
        const auto status = Traced("status before the upgrade", Control(d, "--status"));
        EXPECT_EQ(status.out, std::string("Service ") + d.service + ": Stopped (builtin)\n") << status.err;
        TracedStartAndStop(d, false, " before the upgrade");
    }

    void Take(const std::string& what, const rt::Analysis& a) {
        violations_.insert(violations_.end(), a.violations.begin(), a.violations.end());
        for (const auto& path : a.used) used_[path].insert(what);
        usedByRoot_.insert(a.usedByRoot.begin(), a.usedByRoot.end());
    }

    // Everything root does, in the order an administrator does it.
    void RunEverythingRootDoes() {
        auto fresh = Traced("install-appdir on a fresh folder", Installer());
        ASSERT_EQ(fresh.exitCode, 0) << fresh.out << fresh.err;
        TSystemUtils::UseInstallation(appDir + "/");
        // Watchgate's checks come once an hour at the most: none while the test runs.
        WriteAll(appDir + "/Watchgate.ini", "[Main]\nCheckInterval=60\n");
        TracedUpgradeOfEarlierRecords();
        for (const auto& d : kDaemons) {
            const auto r = Traced(std::string(d.program) + " --install", {appDir + "/" + d.program, "--install"});
            ASSERT_EQ(r.exitCode, 0) << d.program << ": " << r.err;
        }
        for (const auto& d : kDaemons) {
            const auto status = Traced(std::string("status while stopped ") + d.service, Control(d, "--status"));
            EXPECT_EQ(status.out, std::string("Service ") + d.service + ": Stopped (builtin)\n") << status.err;
            const auto stop = Traced(std::string("stop while stopped ") + d.service, Control(d, "--stop"));
            EXPECT_EQ(stop.out, std::string("Service ") + d.service + " is not running (builtin)\n") << stop.err;
        }
        for (const auto& d : kDaemons) TracedStartAndStop(d);
        // A member took a shipped template away (an upgrade brings new ones alike):
        // the installer puts it back.
        const std::string shipped = fs::directory_iterator(std::string(TALVO_SOURCE_DIR) + "/templates")
                                        ->path().filename().string();
        ASSERT_EQ(process::RunCommand(AsMember({"/bin/rm", appDir + "/Templates/" + shipped}), 30s).exitCode, 0);
        auto again = Traced("install-appdir again", Installer());
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        TracedRun();
        for (const auto& d : kDaemons) {
            const auto r = Traced(std::string(d.program) + " --uninstall", {appDir + "/" + d.program, "--uninstall"});
            EXPECT_EQ(r.exitCode, 0) << d.program << ": " << r.err;
        }
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "etc/registry.ini";
    std::string polkit = root / "polkit/50-talvosms.rules";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    // Root's environment holds secrets, which nothing it starts as another account gets.
    ScopedEnv secret{"TALVO_TEST_SECRET", "s3cret"};
    ScopedEnv engine{"ISC_PASSWORD", "masterkey"};
    std::string cwd_;
    int traces_ = 0;
    std::vector<std::string> violations_;
    std::map<std::string, std::set<std::string>> used_;  // path -> what used it
    std::set<std::string> usedByRoot_;
};

TEST_F(RootFootprint, RootWritesNothingWhereAnotherAccountMayPlantAName) {
    RunEverythingRootDoes();
    std::string all;
    for (const auto& v : violations_) all += "  " + v + "\n";
    EXPECT_TRUE(violations_.empty()) << violations_.size() << " forbidden calls of root's:\n" << all;
}

// ---------------------------------------------------------------------------
// The planting sweep

struct Planter {
    std::string user, group;
    uid_t uid;
};

enum class Plant {
    LinkToCanary,
    DanglingLink,
    Fifo,
    TheirFile,
    HardLink,
    // A daemon's pid file only:
    LockedForeignPid,     // the account's, locked as a daemon's is, naming another user's copy of the program
    ReaderOfTheLastRun,   // a member's reader's lock on the last run's file
    LockedOwnPid,         // a member's own file, locked, where none was
};
const char* PlantName(Plant p) {
    switch (p) {
        case Plant::LinkToCanary: return "a link to a root-only file";
        case Plant::DanglingLink: return "a dangling link";
        case Plant::Fifo: return "a FIFO";
        case Plant::TheirFile: return "a 0600 file of theirs";
        case Plant::HardLink: return "a hard link to a file of theirs";
        case Plant::LockedForeignPid: return "a locked pid file naming another user's copy of the program";
        case Plant::ReaderOfTheLastRun: return "a reader's lock on the last run's pid file";
        case Plant::LockedOwnPid: return "a locked pid file of theirs where none was";
    }
    return "";
}
bool LockPlant(Plant p) { return p == Plant::LockedForeignPid || p == Plant::ReaderOfTheLastRun || p == Plant::LockedOwnPid; }

struct Entry {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string content;
    bool operator==(const Entry&) const = default;
};
std::optional<Entry> Look(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Entry{st.st_uid, st.st_gid, st.st_mode, ReadIfFile(path)};
}

class PlantingSweep : public RootFootprint {
protected:
    // The owners and modes the installer makes; what differs.
    std::vector<std::string> LayoutProblems() {
        std::vector<std::string> problems;
        for (const auto& w : InstalledLayout(kAccount)) {
            struct stat st {};
            const std::string path = appDir + (*w.name ? "/" : "") + w.name;
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid != w.uid || st.st_gid != w.gid ||
                (st.st_mode & 07777) != w.mode)
                problems.push_back(path + " is not as the installer makes it");
        }
        for (const auto& shipped : fs::directory_iterator(std::string(TALVO_SOURCE_DIR) + "/templates")) {
            const std::string path = appDir + "/Templates/" + shipped.path().filename().string();
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
                problems.push_back(path + " is not a plain file");
        }
        return problems;
    }

    // The installer again: it ends done, with the installation's owners and modes.
    std::string Reinstall() {
        const auto r = process::RunCommand(Installer(), 300s);
        if (r.exitCode != 0) return "install-appdir ended with " + std::to_string(r.exitCode) + ": " + r.err;
        std::string problems;
        for (const auto& p : LayoutProblems()) problems += p + "; ";
        return problems.empty() ? "" : "install-appdir left " + problems;
    }

    // A daemon's round as root runs it: registered, started, asked, stopped; each step
    // says it did and did it.
    std::string Round(const Daemon& d) {
        const auto install = process::RunCommand({appDir + "/" + d.program, "--install"}, 60s);
        if (install.exitCode != 0) return std::string(d.program) + " --install: " + install.err;
        const auto start = process::RunCommand(Control(d, "--start"), 120s);
        if (start.exitCode != 0 || !TSystemUtils::IsServiceActive(d.service))
            return std::string(d.program) + " --start: " + start.out + start.err +
                   ReadIfFile(appDir + "/Log/" + d.program + ".log").substr(0, 3000);
        std::this_thread::sleep_for(1s);
        if (!TSystemUtils::IsServiceActive(d.service)) return std::string(d.service) + " ended after its start";
        const auto status = process::RunCommand(Control(d, "--status"), 60s);
        if (status.exitCode != 0) return std::string(d.program) + " --status: " + status.out + status.err;
        const auto stop = process::RunCommand(Control(d, "--stop"), 180s);
        if (stop.exitCode != 0 ||
            !WaitUntil([&] { return BuiltinServiceManager(appDir + "/run", appDir + "/services").RunningPid(d.service) == 0; }, 30s))
            return std::string(d.program) + " --stop: " + stop.out + stop.err;
        return "";
    }

    void MakeCanaries() {
        fs::create_directories(root / "canaries");
        WriteAll(canary, "canary\n");
        ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
        for (const Planter& p : planters) {
            const std::string folder = root / ("planters/" + p.user);
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), p.uid, static_cast<gid_t>(-1)), 0);
            const std::string own = folder + "/own";
            WriteAll(own, "theirs\n");
            ASSERT_EQ(::chown(own.c_str(), p.uid, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
        }
    }
    std::string Own(const Planter& p) const { return root / ("planters/" + p.user + "/own"); }

    // Plants as the planter; false when the planter may not put that name there.
    bool PlantAs(const Planter& p, Plant kind, const std::string& name) {
        std::string script;
        switch (kind) {
            case Plant::LinkToCanary: script = "ln -s \"$1\" \"$0\""; break;
            case Plant::DanglingLink: script = "ln -s \"$2\" \"$0\""; break;
            case Plant::Fifo: script = "mkfifo -m 0600 \"$0\""; break;
            case Plant::TheirFile: script = "umask 077 && printf planted > \"$0\""; break;
            case Plant::HardLink: script = "ln \"$3\" \"$0\""; break;
            case Plant::LockedForeignPid:
            case Plant::ReaderOfTheLastRun:
            case Plant::LockedOwnPid: return false;  // LockPlantRound's
        }
        const auto r = process::RunCommand({"/usr/bin/setpriv", "--reuid=" + p.user, "--regid=" + p.group,
                                            "--init-groups", "/bin/sh", "-c", script, name, canary, dangling, Own(p)},
                                           30s);
        if (r.exitCode != 0) std::cout << "  not planted: " << text::Trim(r.err) << std::endl;
        return r.exitCode == 0;
    }

    // A lock plant on the pid file of daemon d by who, and the round that must hold
    // against it: "" when it held, else what went wrong. The plant's processes must
    // never get a signal, and root never says it stopped what it did not.
    std::string LockPlantRound(const Daemon& d, Plant kind, const Planter& who) {
        const std::string program = appDir + "/" + d.program;
        const std::string pidFile = appDir + "/run/" + d.service + ".pid";
        const passwd* pw = ::getpwnam(who.user.c_str());
        const auto install = process::RunCommand({program, "--install"}, 60s);
        if (install.exitCode != 0) return std::string(d.program) + " --install: " + install.err;
        std::unique_ptr<StuckProgram> stranger;
        std::unique_ptr<LockHolder> lock;
        if (kind == Plant::LockedForeignPid) {
            stranger = std::make_unique<StuckProgram>(kMember, kGroup, std::vector<std::string>{program, "--help"});
            if (!stranger->Stuck(program, 30000)) return "the member's copy of the program did not start";
            // Its state file says it runs, so that root's stop must find whom to signal.
            const std::string state = appDir + "/run/" + d.service + ".state";
            const auto r = process::RunCommand({"/usr/bin/setpriv", "--reuid=" + who.user, "--regid=" + who.group,
                                                "--init-groups", "/bin/sh", "-c", "rm -f \"$0\" && echo 4 > \"$0\"",
                                                state},
                                               30s);
            if (r.exitCode != 0) return "the state file: " + r.err;
            lock = std::make_unique<LockHolder>(LockHolder::Plan{pw->pw_uid, pw->pw_gid, pidFile, F_WRLCK, false, true,
                                                                 std::to_string(stranger->Pid()) + "\n"});
        } else if (kind == Plant::ReaderOfTheLastRun) {
            if (const std::string problem = Round(d); !problem.empty()) return "the last run: " + problem;
            lock = std::make_unique<LockHolder>(LockHolder::Plan{pw->pw_uid, pw->pw_gid, pidFile, F_RDLCK});
        } else {
            lock = std::make_unique<LockHolder>(
                LockHolder::Plan{pw->pw_uid, pw->pw_gid, pidFile, F_WRLCK, false, true, "1\n"});
        }
        if (!lock->Holding(10000)) return std::string("not planted: ") + lock->Error();
        std::string problem;
        if (kind == Plant::LockedForeignPid) {
            // The account says its daemon runs; root believes only the lock holder, which
            // runs no program of the installation, and refuses to stop it.
            ++foreignPidStops;
            const auto stop = process::RunCommand(Control(d, "--stop"), 180s);
            if (Has(stop.out, " stopped (")) problem = "--stop says it stopped: " + stop.out;
            else if (stop.exitCode != 1 || !Has(stop.err, "Not signalling process "))
                problem = "--stop: " + std::to_string(stop.exitCode) + " " + stop.out + stop.err;
        } else {
            // A member's lock counts for nothing: the service is stopped and starts.
            const auto status = process::RunCommand(Control(d, "--status"), 60s);
            if (!Has(status.out, ": Stopped (builtin)")) problem = "--status: " + status.out + status.err;
            else problem = Round(d);
        }
        for (const pid_t p : {stranger ? stranger->Pid() : 0, lock->Pid()})
            if (p > 0 && (!process::IsAlive(p) || SignalsPending(p))) problem += "; process " + std::to_string(p) + " was signalled";
        return problem;
    }

    std::string canary = root / "canaries/root-only";
    std::string dangling = root / "canaries/missing";
    std::vector<Planter> planters;
    int foreignPidStops = 0;
};

TEST_F(PlantingSweep, PlantedNamesNeitherSteerRootNorStopAnOperationHalfDone) {
    RunEverythingRootDoes();
    ASSERT_FALSE(HasFatalFailure());
    planters = {{kMember, kGroup, ::getpwnam(kMember)->pw_uid}, {kAccount, kGroup, ::getpwnam(kAccount)->pw_uid}};
    MakeCanaries();
    ASSERT_FALSE(HasFatalFailure());

    // The names in the installation's folders that another account may write, with
    // the operations that used them: the installer's re-run, or a daemon's round.
    rt::FolderModel now(root.path());
    std::map<std::string, std::set<std::string>> names;  // name -> "install" or a program
    for (const auto& [path, whats] : used_) {
        const std::string folder = rt::Parent(path);
        if (path.rfind(appDir + "/", 0) != 0 || folder == appDir || IsTemporaryName(path)) continue;
        if (now.Steerable(folder).empty()) continue;
        for (const auto& what : whats) {
            if (Has(what, "install-appdir")) names[path].insert("install");
            for (const auto& d : kDaemons)
                if (Has(what, d.program) || Has(what, d.service)) names[path].insert(d.program);
        }
    }
    ASSERT_FALSE(names.empty());
    struct Case {
        std::string name;
        Plant plant;
        size_t planter;
    };
    std::vector<Case> cases, lockCases;
    // The account's own plants count where root looks: where only the account's
    // processes do, the account acts on itself.
    for (const auto& [name, ops] : names)
        for (Plant p : {Plant::LinkToCanary, Plant::DanglingLink, Plant::Fifo, Plant::TheirFile, Plant::HardLink})
            for (size_t who = 0; who < planters.size(); ++who)
                if (planters[who].user != kAccount || usedByRoot_.count(name)) cases.push_back({name, p, who});
    // The locks on each daemon's pid file: the account's (planter 1), a member's (planter 0).
    for (const auto& d : kDaemons) {
        const std::string pidFile = appDir + "/run/" + d.service + ".pid";
        lockCases.push_back({pidFile, Plant::LockedForeignPid, 1});
        lockCases.push_back({pidFile, Plant::ReaderOfTheLastRun, 0});
        lockCases.push_back({pidFile, Plant::LockedOwnPid, 0});
    }
    const char* seedText = std::getenv("TALVO_FAULTS_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    std::shuffle(cases.begin(), cases.end(), random);
    if (const char* n = std::getenv("TALVO_FAULTS_PLANTS")) {
        // Every folder gets a plant first, then the rest come in their random order.
        // A folder's first puts something else than a plain file of one name (which
        // root must clear) at a name root itself uses there, where it uses one.
        std::set<std::string> rootsFolders;
        for (const auto& [name, ops] : names)
            if (usedByRoot_.count(name)) rootsFolders.insert(rt::Parent(name));
        std::vector<Case> firsts, rest;
        std::set<std::string> folders;
        for (const Case& c : cases) {
            const std::string folder = rt::Parent(c.name);
            const bool first = c.plant != Plant::TheirFile &&
                               (usedByRoot_.count(c.name) || !rootsFolders.count(folder)) &&
                               folders.insert(folder).second;
            (first ? firsts : rest).push_back(c);
        }
        cases = firsts;
        cases.insert(cases.end(), rest.begin(), rest.end());
        cases.resize(std::min(cases.size(), size_t(std::atoi(n))));
        // One daemon's pid file gets the lock plants.
        const size_t daemon = random() % std::size(kDaemons);
        lockCases = std::vector<Case>(lockCases.begin() + static_cast<long>(3 * daemon),
                                      lockCases.begin() + static_cast<long>(3 * daemon + 3));
    }
    cases.insert(cases.end(), lockCases.begin(), lockCases.end());
    for (const auto& [name, ops] : names) {
        std::cout << "  " << name.substr(appDir.size() + 1) << (usedByRoot_.count(name) ? " (root's too):" : ":");
        for (const auto& op : ops) std::cout << " " << op;
        std::cout << std::endl;
    }
    std::cout << "planting sweep: seed " << seed << " (TALVO_FAULTS_SEED), " << cases.size() << " cases of "
              << names.size() << " names, " << lockCases.size() << " of them locks on a pid file" << std::endl;

    const auto canaryBefore = Look(canary);
    int planted = 0;
    for (const Case& c : cases) {
        const Planter& who = planters[c.planter];
        SCOPED_TRACE(c.name + ": " + PlantName(c.plant) + " by " + who.user);
        StopAll();
        fs::remove_all(c.name);
        const auto ownBefore = Look(Own(who));
        if (LockPlant(c.plant)) {
            for (const auto& d : kDaemons) {
                if (c.name != appDir + "/run/" + d.service + ".pid") continue;
                ++planted;
                std::cout << "  " << c.name.substr(appDir.size() + 1) << ": " << PlantName(c.plant) << " by "
                          << who.user << std::endl;
                EXPECT_EQ(LockPlantRound(d, c.plant, who), "");
            }
            StopAll();
            fs::remove_all(c.name);
            if (HasFailure()) break;
            continue;
        }
        if (!PlantAs(who, c.plant, c.name)) continue;  // not theirs to plant there
        ++planted;
        std::cout << "  " << c.name.substr(appDir.size() + 1) << ": " << PlantName(c.plant) << " by " << who.user
                  << std::endl;
        for (const std::string& op : names[c.name]) {
            SCOPED_TRACE(op);
            std::string problem;
            if (op == "install") {
                problem = Reinstall();
            } else {
                for (const auto& d : kDaemons)
                    if (op == d.program) problem = Round(d);
            }
            EXPECT_EQ(problem, "");
        }
        EXPECT_EQ(Look(canary), canaryBefore) << "the root-only file changed";
        EXPECT_FALSE(Look(dangling).has_value()) << "a file was made through the dangling link";
        EXPECT_EQ(Look(Own(who)), ownBefore) << "the planter's own file changed";
        StopAll();
        fs::remove_all(c.name);
        if (HasFailure()) break;  // one case at a time shows the fault best
    }
    std::cout << "planting sweep: " << planted << " of " << cases.size() << " cases could be planted; "
              << (foreignPidStops > 0 ? "root's --stop met a pid file naming another user's copy of the program " +
                                            std::to_string(foreignPidStops) + " times"
                                      : std::string("no root --stop met a pid file naming another user's copy of the "
                                                    "program in this run"))
              << std::endl;
}

}  // namespace
}  // namespace talvo::test
