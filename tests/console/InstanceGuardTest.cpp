// Two consoles as processes: the second one brings the first forward and ends,
// unless sig_gen.ini allows several.
#include <gtest/gtest.h>
#include <sys/wait.h>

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
                          std::chrono::seconds(10)));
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
    bool found = false;
    while (!found && console.ReadLine(line, 60000)) {
        seen += line + "\n";
        found = line.rfind("talvodesk: ", 0) == 0;
    }
    ASSERT_TRUE(found) << seen;
    EXPECT_FALSE(console.Exited());  // the box waits for the user
    const int status = console.Terminate(60000);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(Log().find("The console cannot start: "), std::string::npos) << Log();
}

}  // namespace
}  // namespace talvo::test
