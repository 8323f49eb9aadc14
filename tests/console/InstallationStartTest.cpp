// The four programs on an installation they cannot use: each refuses to start
// with the same words, the console too, instead of failing later on a file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "core/Process.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallationStart : public ::testing::Test {
protected:
    void SetUp() override {
        // relaygate, modemgate and the console find the installation through the
        // registry from a folder of their own; the watchdog works in its own folder.
        fs::create_directories(bin);
        fs::create_directories(app);
        for (const auto& [from, name] : {std::pair{RELAYGATE_PROGRAM, "relaygate"}, {MODEMGATE_PROGRAM, "modemgate"},
                                         {TALVODESK_PROGRAM, "talvodesk"}})
            fs::copy_file(from, bin + "/" + name);
        fs::copy_file(WATCHGATE_PROGRAM, app + "/watchgate");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("TALVODESK_INSTANCE_NAME", ("talvodesk-start-" + std::to_string(::getpid())).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("TALVODESK_INSTANCE_NAME");
    }
    void Register(const std::string& dir) {
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + dir + "/\r\n");
    }
    // What the program says on standard error before it gives up, and its status.
    std::pair<std::string, int> Start(const std::string& program) {
        if (fs::path(program).filename() != "talvodesk") {
            const auto r = process::RunCommand({program}, 60s);
            return {r.err, r.exitCode};
        }
        // The console also shows the text in a box and waits for it to be closed.
        TChildProcess console({"/bin/sh", "-c", "exec \"$0\" 2>&1", program}, true);
        std::string line, said;
        while (said.find("talvodesk: ") == std::string::npos && console.ReadLine(line, 60000)) said += line + "\n";
        const int status = console.Terminate(60000);
        return {said, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    TempDir root;
    TempDir runtime;
    std::string bin = root / "bin";
    std::string app = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
};

TEST_F(InstallationStart, AMissingFolderStopsEveryProgramThatLooksItUp) {
    const std::string missing = root / "typo/app";
    Register(missing);
    for (const char* name : {"relaygate", "modemgate", "talvodesk"}) {
        SCOPED_TRACE(name);
        const auto [said, status] = Start(bin + "/" + name);
        EXPECT_EQ(status, 1);
        EXPECT_NE(said.find(std::string(name) + ": the installation directory " + missing + "/ named in " + registry +
                            " does not exist\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("settings.xml"), std::string::npos) << said;
    }
    EXPECT_FALSE(fs::exists(root / "typo"));
}

TEST_F(InstallationStart, AnUnknownCodePageStopsAllFour) {
    Register(app);
    WriteAll(app + "/installation.ini", "[Service]\nManager=builtin\n[System]\nCodePage=Latin-Q\n");
    for (const std::string& program : {bin + "/relaygate", bin + "/modemgate", app + "/watchgate", bin + "/talvodesk"}) {
        SCOPED_TRACE(program);
        const auto [said, status] = Start(program);
        EXPECT_EQ(status, 1);
        EXPECT_NE(said.find(fs::path(program).filename().string() +
                            ": installation.ini [System] CodePage=Latin-Q is not a code page of this system; use a "
                            "Windows code page number such as 1251, Windows-NNNN or CPNNNN\n"),
                  std::string::npos)
            << said;
    }
    EXPECT_FALSE(fs::exists(app + "/DB"));
}

}  // namespace
}  // namespace talvo::test
