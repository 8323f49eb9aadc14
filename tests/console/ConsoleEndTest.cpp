// The real console ended by SIGTERM while a background task runs: it ends with
// status 0, with no half-written file under the name the user chose and no stray
// file where it was started; a task that waits on a silent peer is cut off. A
// console whose X display goes during an import ends without a crash.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include "core/Profile.h"
#include "data/fb/Firebird.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "tests/data/TestConnection.h"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConsoleEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app / "exports");
        fs::create_directories(app / "started-here");
        fs::copy_file(TALVODESK_PROGRAM, app / "talvodesk");
        WriteAll(app / "registry.ini",
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + app.path() + "/\r\n");
        WriteAll(app / "installation.ini", "[Service]\nManager=builtin\n[Mail]\nTimeout=60\n");
        ::setenv("TALVOSMS_REGISTRY", (app / "registry.ini").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("TALVODESK_INSTANCE_NAME", ("talvodesk-end-" + std::to_string(::getpid())).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("TALVO_TEST_EXPORT_FILE", (app / "exports/users.csv").c_str(), 1);
        ::setenv("TALVO_TEST_EXPORT_MARK", (app / "exporting").c_str(), 1);
        // The test shares the installation's engine folder, as its programs do.
        fb::UseEngineFolder(app / "firebird");
    }
    void TearDown() override {
        for (const char* name : {"TALVOSMS_REGISTRY", "TALVODESK_INSTANCE_NAME", "XDG_RUNTIME_DIR",
                                 "TALVO_TEST_EXPORT_FILE", "TALVO_TEST_EXPORT_MARK"})
            ::unsetenv(name);
    }
    // The console, started from an empty folder of its own, with the export driver. In
    // a sanitizer build the preloaded driver comes before the sanitizer's run-time,
    // which it would refuse.
    std::vector<std::string> Console() {
        return {"/bin/sh", "-c",
                "cd \"$1\" && LD_PRELOAD=\"$2\" "
                "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" exec \"$0\"",
                app / "talvodesk", app / "started-here", TALVO_EXPORT_DRIVER};
    }
    std::string Log() { return ReadAll(app / "Log/talvodesk.log"); }
    std::vector<std::string> Files(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
        return names;
    }
    // SIGTERM, then the status the console ends with (it must end by itself).
    int EndBySignal(TChildProcess& console) {
        console.Signal(SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return console.Exited(); }, 60s)) << Log();
        return console.Terminate();
    }

    TempDir app;
    TempDir runtime;
};

TEST_F(ConsoleEnd, SigtermDuringAnExportEndsCleanlyWithoutAHalfFile) {
    {
        TestConnection seed(app.path());
        ASSERT_TRUE(seed.ConnectToDB());
        seed.ExecSQL("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 20000) DO BEGIN "
                     "INSERT INTO USERS (email, name, limits_for_period, limits_left, period) "
                     "VALUES ('user' || :i || '@example.com', 'User ' || :i, 10, 10, 30); "
                     "INSERT INTO user_receiver_id (user_email, receiver_id) "
                     "VALUES ('user' || :i || '@example.com', '+4179' || LPAD(:i, 7, '0')); i = i + 1; END END");
    }
    TChildProcess console(Console(), false);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(app / "exporting"); }, 120s)) << Log();
    const int status = EndBySignal(console);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(Log().find("Signal 15 received, the console ends"), std::string::npos) << Log();
    EXPECT_EQ(Files(app / "exports"), std::vector<std::string>{});
    EXPECT_EQ(Files(app / "started-here"), std::vector<std::string>{});
}

// Qt ends the program through exit() when the X connection breaks; the import
// worker must be stopped before the database library's exit handlers run.
TEST_F(ConsoleEnd, LosingTheDisplayDuringAnImportEndsWithoutACrash) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xvfb is not installed (scripts/setup tests)";
    std::string csv = "email;name;limits;period\r\n";
    for (int i = 0; i < 5000; ++i)
        csv += "user" + std::to_string(i) + "@example.com;User " + std::to_string(i) + ";10;30\r\n";
    WriteAll(app / "users.csv", csv);
    TChildProcess display({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                          true);
    std::string number;
    ASSERT_TRUE(display.ReadLine(number, kPeerStartMs));
    std::optional<TChildProcess> console;
    {
        const ScopedEnv import("TALVO_TEST_IMPORT_FILE", (app / "users.csv").c_str());
        const ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
        const ScopedEnv screen("DISPLAY", (":" + number).c_str());
        console.emplace(Console(), false);
    }
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(app / "exporting"); }, 120s)) << Log();
    display.Signal(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return console->Exited(); }, 60s)) << Log();
    const int status = console->Terminate();
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(Files(app / "started-here"), std::vector<std::string>{});
    // The database library was not shut down under the running import.
    EXPECT_EQ(Log().find("connection shutdown"), std::string::npos) << Log().substr(0, 4000);
}

TEST_F(ConsoleEnd, ACheckWaitingOnASilentMailServerIsCutOff) {
    // A server that takes the connection and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    {
        auto profile = Newprofile();
        profile->SetDefault();
        profile->Get_Server()->Set_Mail_Connection_Type(3);
        auto imap = profile->Get_IMAP_connection();
        for (auto set : {&IXMLIMAP_connectionType::Set_IMAPLogin, &IXMLIMAP_connectionType::Set_IMAPPassword,
                         &IXMLIMAP_connectionType::Set_SMTPLogin, &IXMLIMAP_connectionType::Set_SMTPPassword})
            ((*imap).*set)("sms");
        imap->Set_IMAPDomain("127.0.0.1");
        imap->Set_SMTPDomain("127.0.0.1");
        imap->Set_IMAPPort(ntohs(addr.sin_port));
        imap->Set_SMTPPort(ntohs(addr.sin_port));
        profile->SaveProfile(app / "settings.xml");
    }
    TChildProcess console(Console(), false);
    // The console's mail check has connected and waits for the greeting.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, kPeerStartMs), 1) << Log();
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = EndBySignal(console);
    ::close(peer);
    ::close(listener);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
    EXPECT_NE(Log().find("background task(s) did not end in time"), std::string::npos) << Log();
}

}  // namespace
}  // namespace talvo::test
