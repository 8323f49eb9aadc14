// A stuck or crashed campaign ends well before ctest's timeout, and no process it
// started is left holding its output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "core/Process.h"
#include "faults/HangGuard.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

TEST(HangGuardDeathTest, AStuckTestFailsAndItsStrayProcessesEnd) {
    TempDir dir;
    const std::string pidFile = dir / "stray.pid";
    EXPECT_EXIT(
        {
            GuardAgainstHang(std::chrono::seconds(1));
            // A server left behind by a peer that ended, as a stray grandchild.
            if (std::system(("sh -c 'sleep 600 & echo $! > " + pidFile + "'").c_str()) != 0) std::_Exit(3);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(1), "hang guard: the test failed");
    const std::string pid = ReadAll(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(std::stoi(pid)); }, std::chrono::seconds(10)));
}

// A test that crashes runs no destructor and no exit handler: the processes it
// started end with it all the same.
TEST(HangGuardDeathTest, ACrashedTestLeavesNoProcessRunning) {
    TempDir dir;
    const std::string pidFile = dir / "child.pid";
    EXPECT_EXIT(
        {
            const pid_t child = SpawnChild({"/bin/sleep", "600"});
            WriteAll(pidFile, std::to_string(child));
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string pid = ReadAll(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_GT(std::stoi(pid), 0);
    EXPECT_TRUE(WaitUntil([&] { return !process::IsAlive(std::stoi(pid)); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace talvo::test
