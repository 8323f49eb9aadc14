// Two consoles as processes: the second one brings the first forward and ends,
// unless sig_gen.ini allows several.
#include <gtest/gtest.h>
#include <sys/wait.h>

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
    }
    void TearDown() override {
        ::unsetenv("TALVOSMS_REGISTRY");
        ::unsetenv("TALVODESK_INSTANCE_NAME");
    }
    std::string Log() { return ReadAll(app / "Log/talvodesk.log"); }
    bool Listening() {
        // Where Qt puts the local socket: the temporary folder.
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::exists(std::string(tmp && *tmp ? tmp : "/tmp") + "/talvodesk-guard-" +
                                       std::to_string(::getpid()));
    }

    TempDir app;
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

}  // namespace
}  // namespace talvo::test
