// Two consoles as processes: the second one brings the first forward and ends,
// unless sig_gen.ini allows several.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The console runs from its installation, where it finds sig_gen.ini and its log.
        std::filesystem::copy_file(TALVODESK_PROGRAM, app / "talvodesk");
        std::filesystem::permissions(app / "talvodesk", std::filesystem::perms::owner_all);
        WriteAll(app / "registry.ini",
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + app.path() + "/\r\n");
        WriteAll(app / "installation.ini", "[Service]\nManager=builtin\n");
        ::setenv("TALVOSMS_REGISTRY", (app / "registry.ini").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("TALVODESK_INSTANCE_NAME", ("talvodesk-guard-" + std::to_string(::getpid())).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);  // private: made by mkdtemp
    }
    void TearDown() override {
        ::unsetenv("TALVOSMS_REGISTRY");
        ::unsetenv("TALVODESK_INSTANCE_NAME");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string Log() { return ReadAll(app / "Log/talvodesk.log"); }
    // The console's own line on its output ("talvodesk: ..."); what came before in seen.
    static bool ConsoleLine(TChildProcess& console, std::string& line, std::string& seen) {
        while (console.ReadLine(line, 60000)) {
            seen += line + "\n";
            if (line.rfind("talvodesk: ", 0) == 0) return true;
        }
        return false;
    }
    bool Listening() {
        // The socket lies in the user's private runtime folder.
        return std::filesystem::exists(runtime / ("talvodesk-guard-" + std::to_string(::getpid())));
    }

    TempDir app;
    TempDir runtime;
};

TEST_F(GuardTest, ASecondStartBringsTheFirstForwardAndEnds) {
    TChildProcess first({app / "talvodesk"}, false);
    ASSERT_TRUE(WaitUntil([&] { return Listening(); }, std::chrono::seconds(30)));
    const pid_t second = SpawnChild({app / "talvodesk"});
    ASSERT_GT(second, 0);
    const int status = Reap(second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Another start of the console brought this one forward") !=
                                       std::string::npos; },
                          std::chrono::seconds(60)));
    EXPECT_FALSE(first.Exited());
}

TEST_F(GuardTest, SeveralConsolesWhenSigGenIniAllowsThem) {
    WriteAll(app / "sig_gen.ini", "[Options]\r\nMultipleInstance=1\r\n");
    TChildProcess first({app / "talvodesk"}, false);
    // With several allowed, no console listens; give the first its start-up time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    TChildProcess second({app / "talvodesk"}, false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(first.Exited());
    EXPECT_FALSE(second.Exited());
}

// Without a runtime folder the consoles meet in a private folder made with mkdtemp:
// a folder another user made first under a name the console once used takes
// nothing from them.
TEST_F(GuardTest, WithoutARuntimeFolderTheConsolesStillMeet) {
    ::unsetenv("XDG_RUNTIME_DIR");
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    if (::geteuid() == 0) {
        const std::string taken = tmp / ("talvodesk-" + std::to_string(::getuid()));
        ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    }
    const std::string socketName = "talvodesk-guard-" + std::to_string(::getpid());
    auto listening = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
            if (std::filesystem::exists(entry.path() / socketName)) return true;
        return false;
    };
    TChildProcess first({app / "talvodesk"}, false);
    const bool up = WaitUntil(listening, std::chrono::seconds(30));
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(up);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const pid_t second = SpawnChild({app / "talvodesk"});
    ::unsetenv("TMPDIR");
    ASSERT_GT(second, 0);
    const int status = Reap(second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Another start of the console brought this one forward") !=
                                       std::string::npos; },
                          std::chrono::seconds(60)));
    EXPECT_FALSE(first.Exited());
}

// The database library must not take the signals: each ends the console cleanly.
TEST_F(GuardTest, SigtermAndSigintEndTheConsole) {
    for (int sig : {SIGTERM, SIGINT}) {
        TChildProcess console({app / "talvodesk"}, false);
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }, std::chrono::seconds(30)));
        console.Signal(sig);
        ASSERT_TRUE(WaitUntil([&] { return console.Exited(); }, std::chrono::seconds(60))) << "signal " << sig;
        const int status = console.Terminate();
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
        EXPECT_NE(Log().find("Signal " + std::to_string(sig) + " received, the console ends"), std::string::npos);
    }
}

// A settings file that does not load: a line on standard error, a box, exit 1; no abort.
TEST_F(GuardTest, ABadSettingsFileEndsTheStartWithAMessage) {
    WriteAll(app / "settings.xml", "<profile><server><log_level>2</server>");
    TChildProcess console({"/bin/sh", "-c", "exec \"$0\" 2>&1", app / "talvodesk"}, true);
    std::string line, seen;
    ASSERT_TRUE(ConsoleLine(console, line, seen)) << seen;
    EXPECT_FALSE(console.Exited());  // the box waits for the user
    const int status = console.Terminate(60000);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(Log().find("The console cannot start: "), std::string::npos) << Log();
}

// Root never attaches to a database its group shares: in such an installation the
// console says whom to run as, ends with 1, and writes nothing there.
TEST_F(GuardTest, RootInAnInstallationItsGroupSharesIsToldWhomToRunAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    const std::string log = app / "Log";
    ASSERT_EQ(::mkdir(log.c_str(), 03770), 0);
    ASSERT_EQ(::chown(log.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(log.c_str(), 03770), 0);
    const std::string group = ::getgrgid(65534) ? ::getgrgid(65534)->gr_name : "65534";
    TChildProcess console({"/bin/sh", "-c", "exec \"$0\" 2>&1", app / "talvodesk"}, true);
    std::string line, seen;
    ASSERT_TRUE(ConsoleLine(console, line, seen)) << seen;
    EXPECT_EQ(line, "talvodesk: The console does not run as root here (the group " + group + " may change " + log +
                        "): run it as a member of the group " + group + ".");
    // The box waits for the user; nothing was written meanwhile.
    EXPECT_TRUE(std::filesystem::is_empty(log));
    EXPECT_FALSE(std::filesystem::exists(app / "DB"));
    EXPECT_FALSE(std::filesystem::exists(app / "firebird"));
    const int status = console.Terminate(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace talvo::test
