// relaygate as an administrator runs it: its command line, the line it writes when
// started by hand, SIGHUP, an installation directory that is not there, and a
// fresh installation run by an unprivileged member of the installation's group.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/Paths.h"
#include "core/Process.h"
#include "e2e/Installation.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "talvo/Version.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return WaitUntil(condition, limit, 20ms);
}

bool Has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// relaygate copied into a folder of its own, found through a registry file of the test.
class RelaygateOperating : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(RELAYGATE_PROGRAM, program);
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
        Register(appDir);
    }
    void Register(const std::string& dir) {
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + dir + "/\r\n");
    }
    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }

    TempDir root;
    std::string appDir = root / "app";
    std::string program = appDir + "/relaygate";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
};

TEST_F(RelaygateOperating, HelpAndVersionAnswerAndEndWithZero) {
    struct Case {
        const char* option;
        std::vector<std::string> says;
    } cases[] = {
        {"--help", {"Usage: relaygate", "--install", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGHUP", "read the settings again",
                    "TALVOSMS_REGISTRY", "Log: " + appDir + "/Log/relaygate.log"}},
        {"-h", {"Usage: relaygate"}},
        {"--version", {std::string("relaygate ") + TALVO_VERSION + "\n"}},
        {"-V", {std::string("relaygate ") + TALVO_VERSION + "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto r = process::RunCommand({program, c.option}, 10s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& text : c.says) EXPECT_TRUE(Has(r.out, text)) << r.out;
    }
    // Answering touches nothing: no log, no database, no settings.
    EXPECT_FALSE(fs::exists(appDir + "/Log"));
    EXPECT_FALSE(fs::exists(appDir + "/settings.xml"));
    const auto bad = process::RunCommand({program, "--frobnicate"}, 10s);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Has(bad.err, "unknown option --frobnicate")) << bad.err;
}

TEST_F(RelaygateOperating, RegistryNamingAMissingFolderRefusesToStart) {
    const std::string missing = root / "typo/app";
    Register(missing);
    for (const char* option : {"", "--install", "--status", "--start", "--stop"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> argv{program};
        if (*option) argv.push_back(option);
        const auto r = process::RunCommand(argv, 20s);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Has(r.err, "the installation directory " + missing + "/ named in " + registry + " does not exist"))
            << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "typo"));
    // The log beside the program says it too.
    EXPECT_TRUE(Has(Log(), "[ERROR]  relaygate: the installation directory " + missing + "/")) << Log();
    EXPECT_TRUE(Has(Log(), "[ERROR]  relaygate: not started"));
}

// Started by hand: one line on standard error says where to look; SIGHUP reads the
// settings again instead of ending the daemon.
TEST_F(RelaygateOperating, ForegroundRunNamesItsLogAndSighupReadsTheSettingsAgain) {
    const std::string errFile = root / "stderr.txt";
    TChildProcess relaygate({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", program, errFile}, false);
    const bool started = WaitFor([&] { return Has(Log(), "[INFO]  Service started"); }, 90s);
    ASSERT_TRUE(started) << Log();
    EXPECT_EQ(ReadAll(errFile), std::string("relaygate ") + TALVO_VERSION + ": installation " + appDir +
                                    "/, log " + appDir + "/Log/relaygate.log\n");

    ASSERT_TRUE(relaygate.Signal(SIGHUP));
    EXPECT_TRUE(WaitFor([&] { return Has(Log(), "[INFO]  Service restarted"); }, 10s)) << Log();
    EXPECT_TRUE(Has(Log(), "[INFO]  SIGHUP: the settings are read again"));
    std::this_thread::sleep_for(700ms);  // the first tick after the reload
    EXPECT_FALSE(relaygate.Exited());

    ASSERT_TRUE(relaygate.Signal(SIGINT));
    ASSERT_TRUE(WaitFor([&] { return relaygate.Exited(); }, 10s)) << Log();
    const int status = relaygate.Terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "[INFO]  Service stopping..."));
    EXPECT_EQ(log.substr(log.size() - std::string("[INFO]  Service stopped\r\n").size()),
              "[INFO]  Service stopped\r\n");
    EXPECT_FALSE(Has(log, "[ERROR]")) << log;
}

// The installation's group model: install-appdir as root, relaygate as a member
// of the group that is not root.
class RelaygateUnprivileged : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the user and switch to it";
        if (!::getgrnam(kGroup)) GTEST_SKIP() << "no group " << kGroup;
        std::string error;
        ASSERT_TRUE(EnsureMember(error)) << error;
        // The user must reach the installation through the test's folder.
        ::chmod(root.path().c_str(), 0755);
        const auto r = InstallAppDir(appDir, registry, root / "polkit.rules");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static std::vector<std::string> AsMember(const std::string& program) { return test::AsMember({program}); }
    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
};

// The settings and the folders the programs write are the group's; the engine's
// folder is root's alone; the shared folders belong to the services' account.
TEST_F(RelaygateUnprivileged, FreshInstallationIsGivenToTheGroup) {
    const gid_t group = ::getgrnam(kGroup)->gr_gid;
    const uid_t account = ::getpwnam("talvosms") ? ::getpwnam("talvosms")->pw_uid : 0;
    struct Entry {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } entries[] = {{"installation.ini", 0640, 0, group}, {"settings.xml", 0660, 0, group},
                   {"Log", 03770, account, group},       {"run", 03770, account, group},
                   {"DB", 02770, account, group},        {"firebird", 0755, 0, 0},
                   {"firebird/lock", 02770, account, group}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        struct stat st {};
        ASSERT_EQ(::stat((appDir + "/" + e.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_gid, e.gid);
        EXPECT_EQ(st.st_uid, e.uid);
    }
    struct stat st {};
    ASSERT_EQ(::stat(registry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Under the built-in manager only the service account runs a daemon by hand (a
// member is told so): its run makes the database and a log the group appends to.
TEST_F(RelaygateUnprivileged, TheAccountRunsTheServiceByHandAndWritesItsLog) {
    {
        TChildProcess relaygate({"/usr/bin/setpriv", "--reuid=talvosms", std::string("--regid=") + kGroup,
                                 "--init-groups", appDir + "/relaygate"},
                                false);
        const bool started = WaitFor([&] { return Has(Log(), "[INFO]  Service started"); }, 90s);
        relaygate.Signal(SIGINT);
        EXPECT_TRUE(WaitFor([&] { return relaygate.Exited(); }, 10s));
        const int status = relaygate.Terminate();
        ASSERT_TRUE(started) << Log();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(Has(Log(), "[INFO]  Created a new empty database " + appDir + "/DB/SMSSERVER.FDB"));
    EXPECT_TRUE(Has(Log(), "[INFO]  Service stopped"));
    EXPECT_FALSE(Has(Log(), "[ERROR]")) << Log();
    struct stat st {};
    ASSERT_EQ(::stat((appDir + "/Log/relaygate.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("talvosms")->pw_uid);
    EXPECT_EQ(st.st_mode & 0060, 0060u);  // the members and root append to it too
}

// Whatever the member cannot read or write stops the program with the reason,
// instead of a daemon that runs on defaults and logs nowhere.
TEST_F(RelaygateUnprivileged, FilesTheMemberCannotUseStopItWithAReason) {
    struct Case {
        std::string path;
        mode_t mode, restore;
        std::string says;
        bool logged;  // the log beside the program says it too
    } cases[] = {
        {appDir + "/settings.xml", 0600, 0640, "cannot read " + appDir + "/settings.xml: Permission denied", true},
        {appDir + "/installation.ini", 0600, 0640, "cannot read " + appDir + "/installation.ini: Permission denied",
         true},
        {registry, 0600, 0644, "cannot read " + registry + ": Permission denied", true},
        // A log file root created without the group's right to write.
        {appDir + "/Log/relaygate.log", 0640, 0660,
         "cannot write the log " + appDir + "/Log/relaygate.log: Permission denied", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (!fs::exists(c.path)) WriteAll(c.path, "");
        ASSERT_EQ(::chown(c.path.c_str(), 0, static_cast<gid_t>(-1)), 0);
        const size_t logBefore = Log().size();
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        const auto r = process::RunCommand(AsMember(appDir + "/relaygate"), 30s);
        ::chmod(c.path.c_str(), c.restore);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Has(r.err, "relaygate: " + c.says)) << r.err;
        EXPECT_TRUE(Has(r.err, "relaygate: not started")) << r.err;
        const std::string log = Log().substr(logBefore);
        if (c.logged) {
            EXPECT_TRUE(Has(log, "[ERROR]  relaygate: " + c.says)) << log;
        }
        EXPECT_FALSE(Has(log, "Service started"));
    }
}

}  // namespace
}  // namespace talvo::test
