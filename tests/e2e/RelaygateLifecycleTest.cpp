// relaygate as the service manager runs it: an installation directory that holds
// nothing but the program, started, questioned by the watchdog through the
// database, paused, continued and stopped with signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ServiceManager.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "mail/MailProvider.h"
#include "mail/ScriptedServer.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "TalvoService";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return WaitUntil(condition, limit, 20ms);
}

size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

class RelaygateLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(RELAYGATE_PROGRAM, appDir + "/relaygate");
        fs::permissions(appDir + "/relaygate", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        manager.Install({kService, "TalvoRelaygate", appDir + "/relaygate", stOnDemand, true});
    }
    void TearDown() override {
        KillDaemon(manager, kService);
    }

    std::string Log() const { return ReadAll(appDir + "/Log/relaygate.log"); }
    bool LogHas(const std::string& text, std::chrono::milliseconds limit) {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
    }
    // Rows of one kind from one party to another.
    size_t Rows(TestConnection& db, int type, int sender, int receiver) {
        return static_cast<size_t>(db.Scalar(
            "SELECT COUNT(*) FROM watchdog_messages WHERE message_type = :t AND sender_id = :s AND receiver_id = :r",
            {{"t", type}, {"s", sender}, {"r", receiver}}));
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    BuiltinServiceManager manager{root / "run", appDir + "/services"};
};

TEST_F(RelaygateLifecycle, StartsOnAnEmptyInstallationAnswersTheWatchdogAndStopsOnSigterm) {
    ASSERT_TRUE(manager.Start(kService));
    ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    // The line is written inside the start handler; running is reported after it returns.
    EXPECT_TRUE(WaitFor([&] { return manager.GetState(kService) == ssRunning; }, 10s));

    // The defaults were written, the database was created.
    ASSERT_TRUE(paths::FileExists(appDir + "/settings.xml"));
    auto profile = Loadprofile(appDir + "/settings.xml");
    EXPECT_EQ(profile->Get_Server()->Get_Scanner_Time(), 15);
    EXPECT_TRUE(paths::FileExists(appDir + "/DB/SMSSERVER.FDB"));
    EXPECT_NE(Log().find("[INFO]  Connect to DB established"), std::string::npos);

    // The test shares the database with the running service, as the watchdog does.
    fb::UseEngineFolder(appDir + "/firebird");
    TestConnection db(appDir);
    ASSERT_TRUE(db.ConnectToDB()) << (db.errors.empty() ? "" : db.errors.back());
    EXPECT_EQ(Rows(db, 7, 2, 1), 1u);
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM watchdog_messages"), 1);

    // A shorter scan interval, read again by continue after a pause.
    profile->Get_Server()->Set_Scanner_Time(1);
    profile->SaveProfile(appDir + "/settings.xml");
    ASSERT_TRUE(manager.Pause(kService));
    ASSERT_TRUE(WaitFor([&] { return manager.GetState(kService) == ssPaused; }, 10s));
    EXPECT_TRUE(LogHas("[INFO]  Service paused", 1s));
    ASSERT_TRUE(manager.Continue(kService));
    ASSERT_TRUE(LogHas("[INFO]  Service restarted", 10s));
    EXPECT_TRUE(WaitFor([&] { return manager.GetState(kService) == ssRunning; }, 10s));

    // Two questions of the watchdog: both removed, one answer.
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    ASSERT_TRUE(WaitFor([&] { return Rows(db, 1, 1, 2) == 0 && Rows(db, 2, 2, 1) == 1; }, 10s));
    // Another question while that answer is unread: removed, no second answer.
    ASSERT_TRUE(db.AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrRelaygate, datetime::Now()));
    ASSERT_TRUE(WaitFor([&] { return Rows(db, 1, 1, 2) == 0; }, 10s));
    std::this_thread::sleep_for(1500ms);  // one more tick
    EXPECT_EQ(Rows(db, 2, 2, 1), 1u);
    EXPECT_EQ(Rows(db, 7, 2, 1), 1u);

    // SIGTERM: stopped within 5 seconds, the watch-me row withdrawn.
    const pid_t pid = manager.RunningPid(kService);
    ASSERT_GT(pid, 0);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.Stop(kService));
    ASSERT_TRUE(WaitFor([&] { return manager.RunningPid(kService) == 0; }, 5s)) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(manager.GetState(kService), ssStopped);
    EXPECT_EQ(Rows(db, 7, 2, 1), 0u);
    EXPECT_EQ(Rows(db, 2, 2, 1), 1u);  // the answer stays for the watchdog

    const std::string log = Log();
    const std::string last = "[INFO]  Service stopped\r\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    EXPECT_EQ(Count(log, "Service stopping..."), 1u);
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

    // The default mail connection (GMail) has no account on an empty installation:
    // the log and the console are told at the start and on every tick until the
    // first check has passed, not on later ticks. The pause above can cut the
    // first tick short after its connect, so that check may pass only on the tick
    // after it.
    const size_t told = Count(log, "[INFO]  GMail: not available\r\n");
    EXPECT_NE(log.find("Unable to connect to GMail. Please check settings."), std::string::npos);
    EXPECT_GE(told, 2u) << log;
    EXPECT_LE(told, 3u);
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM MESSAGES WHERE CAST(text AS VARCHAR(200)) = 'GMail: not available' "
                        "AND show_in_panel = FALSE"),
              static_cast<int64_t>(told));
}

// A mail server that never finishes its reply: the read-mail command gives up at
// the mail time-out, so a stop still ends the service.
TEST_F(RelaygateLifecycle, StopsWhileTheMailServerNeverFinishesItsReply) {
    ScriptedServer imap("* OK ready\r\n", [](const std::string&) { return std::string("<babble>* OK still talking\r\n"); });
    imap.babblePauseMs = 100;
    imap.babbleForMs = 600000;
    WriteAll(appDir + "/installation.ini", "[Mail]\r\nTimeout=3\r\n");
    {
        auto p = Newprofile();
        p->SetDefault();
        p->Get_Server()->Set_Scanner_Time(1);
        p->Get_Server()->Set_Mail_Connection_Type(IMAP4Provider);
        auto account = p->Get_IMAP_connection();
        account->Set_IMAPLogin("user");
        account->Set_IMAPPassword("secret");
        account->Set_IMAPDomain("127.0.0.1");
        account->Set_IMAPPort(std::stoi(imap.Port()));
        account->Set_IMAPUseSSL(false);
        p->SaveProfile(appDir + "/settings.xml");
    }
    ASSERT_TRUE(manager.Start(kService));
    ASSERT_TRUE(LogHas("[INFO]  Service started", 90s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return imap.Babbled() > 0; }, 60s)) << Log();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.Stop(kService));
    EXPECT_TRUE(WaitFor([&] { return manager.RunningPid(kService) == 0; }, 30s)) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_NE(Log().find("[INFO]  Service stopped"), std::string::npos) << Log();
}

// In the foreground, as scripts/run starts it: Ctrl-C ends it cleanly.
TEST_F(RelaygateLifecycle, ForegroundRunEndsCleanlyOnCtrlC) {
    TChildProcess relaygate({appDir + "/relaygate"}, false);
    const bool started = LogHas("[INFO]  Service started", 90s);
    relaygate.Signal(SIGINT);
    const bool ended = WaitFor([&] { return relaygate.Exited(); }, 5s);
    // The exit status; a program that did not end is ended here.
    const int status = relaygate.Terminate();
    ASSERT_TRUE(started) << Log();
    ASSERT_TRUE(ended) << Log();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = Log();
    const std::string last = "[INFO]  Service stopped\r\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);

    fb::UseEngineFolder(appDir + "/firebird");
    TestConnection db(appDir);
    ASSERT_TRUE(db.ConnectToDB());
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM watchdog_messages"), 0);
}

}  // namespace
}  // namespace talvo::test
