// modemgate as the service manager runs it: a temporary installation whose COM7 is
// the fake modem's pseudo-terminal and whose database is a temporary file; rows are
// sent, reports and stored SMS read, the watchdog answered, the periodic SMS queued
// once, a wrong PIN never offered twice, and SIGTERM honoured within seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/ModemSettings.h"
#include "core/ServiceManager.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "modem/FakeModem.h"
#include "support/ChildProcess.h"
#include "support/Daemons.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kService = "TalvoModemgate";
constexpr const char* kPhone = "+4915100000";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return WaitUntil(condition, limit, 50ms);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

class ModemgateLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(appDir);
        fs::copy_file(MODEMGATE_PROGRAM, appDir + "/modemgate");
        fs::permissions(appDir + "/modemgate", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
    }
    // This also runs when a fatal assertion has ended the test early, and before the fixture's
    // members are destroyed, so the daemon is killed while the fake modem and the folder still
    // exist.
    void TearDown() override {
        KillDaemon(manager, kService);
    }

    // Call this before Start: the service is installed here, and installation.ini must already
    // name the folder of the fake's device. The storages and reports set here replace those in the
    // scenario passed in.
    void StartFake(json scenario) {
        scenario["storages"] = {{"list", {"SM"}}, {"totals", {{"SM", 4}}}};
        scenario["reports"] = {{"status", 0}};
        fake = std::make_unique<FakeModem>(scenario);
        Installation(appDir).Set("Modem", "DeviceFolder", fake->Folder());
        manager.Install({kService, "TalvoSMS ModemDriver service", appDir + "/modemgate", stOnDemand, true});
    }

    void WriteSettings(const std::function<void(TModemSettings&)>& edit = {}) {
        TSettingsXML settings(appDir + "/settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        settings.SetLogLevel(1);
        auto m = std::make_shared<TModemSettings>("COM7", "1234", kPhone, true, true, std::vector<std::string>{},
                                                  115200, smsptDontSend, std::vector<std::string>{}, "", "", 0);
        // The edit comes before the modem is handed over, so the change is in what SaveSettings
        // writes whether the settings keep the object or a copy.
        if (edit) edit(*m);
        settings.AddModem(m);
        settings.SetModem(0, m);
        ASSERT_TRUE(settings.SaveSettings());
    }

    // The test shares the database with the service, as the other programs do.
    TestConnection& Db() {
        // The connection is opened on first use. The first test does so before the service starts,
        // the PIN test only after its last stop.
        if (!db) {
            fb::UseEngineFolder(appDir + "/firebird");
            db = std::make_unique<TestConnection>(appDir);
            // A function that returns a value cannot use ASSERT, so a failed connection is
            // recorded and the test goes on.
            EXPECT_TRUE(db->ConnectToDB()) << (db->errors.empty() ? "" : db->errors.back());
        }
        return *db;
    }
    // The callers pass plain numbers in the order type, sender, receiver: Rows(1, 1, 3) is the
    // watchdog's question to this service, Rows(2, 3, 1) the answer, and Rows(7, 3, 1) the row
    // present while the service runs.
    size_t Rows(int type, int sender, int receiver) {
        return Db()
            .GetWDMessages(static_cast<TWDMessageType>(type), static_cast<TWDMessageSenderReceiver>(sender),
                           static_cast<TWDMessageSenderReceiver>(receiver))
            .size();
    }
    int64_t Scalar(const std::string& sql) { return Db().Scalar(sql); }

    // The file is read anew on each call and holds the lines of earlier runs as well, so a text
    // logged before a restart is still found after it.
    std::string Log() const { return ReadAll(appDir + "/Log/modemgate.log"); }
    bool LogHas(const std::string& text, std::chrono::milliseconds limit) {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
    }
    size_t Ticks() const { return Count(Log(), "Iteration started."); }
    // Only lines added after the call count. With 5 in the log, WaitTicks(2) waits for the
    // seventh, so the sixth iteration began after the call.
    void WaitTicks(size_t n) {
        const size_t from = Ticks();
        ASSERT_TRUE(WaitFor([&] { return Ticks() >= from + n; }, 60s)) << Log();
    }
    // The count covers the fake's whole life, restarts of the service included. rfind from
    // position 0 matches only at the start, and the "=" in "AT+CPIN=" leaves out the query
    // "AT+CPIN?".
    size_t Commands(const std::string& prefix) const {
        const auto all = fake->Commands();
        return std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    void Start() {
        ASSERT_TRUE(manager.Start(kService));
        // The log keeps the line of the run before, so the count must pass started_: above 0 at
        // the first start, above 1 at the second.
        ASSERT_TRUE(WaitFor([&] { return Count(Log(), "Service started") > started_; }, 90s)) << Log();
        ++started_;
    }
    // SIGTERM: ended within a few seconds.
    void StopAndExpectQuickEnd() {
        // The clock starts before Stop, so time spent inside that call counts. The wait allows 10
        // seconds, so an end after 9 still fails the 8-second limit but lets the test continue.
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(manager.Stop(kService));
        ASSERT_TRUE(WaitFor([&] { return manager.RunningPid(kService) == 0; }, 10s)) << Log();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    }

    // The order of these members matters: the later ones take their paths from root, and env takes
    // a pointer into registry. Destruction runs in reverse, so db and fake go before the folder.
    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    BuiltinServiceManager manager{root / "run", appDir + "/services"};
    std::unique_ptr<FakeModem> fake;
    std::unique_ptr<TestConnection> db;
    size_t started_ = 0;
};

TEST_F(ModemgateLifecycle, ServesTheModemAnswersTheWatchdogAndStopsOnSigterm) {
    StartFake({{"messages",
                {{{"storage", "SM"}, {"index", 3}, {"deliver", {{"number", "+49170555"}, {"text", "hi there"}}}}}}});
    // The periodic SMS is due since the start of this minute, every day.
    const TDateTime now = datetime::Now();
    const DateParts p = datetime::Decode(now);
    WriteSettings([&](TModemSettings& m) {
        m.sendSMSPeriodType = smsptEveryDay;
        m.sendSMSPhone = "491709999";
        m.sendSMSText = "still alive";
        // At 14:07:35 this gives 14:07:00, a time already past when the service starts.
        m.sendSMSTime = datetime::EncodeTime(p.hour, p.minute, 0, 0);
    });
    // A queued row (two parts) and a question of the watchdog wait for the service.
    ASSERT_TRUE(Db().AddSMSToModemSMSes(0, 2, "COM7", kPhone, "491701234567", std::string(170, 'a'),
                                        datetime::IncDay(now, 1)));
    ASSERT_TRUE(Db().AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, now));

    Start();
    // There is no wait here: the row must exist by the time the log says the service has started.
    EXPECT_EQ(Rows(7, 3, 1), 1u);
    ASSERT_TRUE(WaitFor([&] { return Rows(1, 1, 3) == 0 && Rows(2, 3, 1) == 1; }, 30s)) << Log();

    // Sent: type 4 with one part row per part, then the reports set 11.
    const std::string queuedId = "(select min(id) from modem_smses where receiver_phone = '491701234567')";
    // queuedId is a subquery evaluated anew in each statement; min(id) makes it yield a single
    // value, as the comparison requires.
    ASSERT_TRUE(WaitFor([&] { return Scalar("select sms_type from modem_smses where id = " + queuedId) == 4; }, 60s))
        << Log();
    // 170 characters exceed the 160 of a single SMS in the GSM alphabet, and a part of a split one
    // holds at most 153, so two parts are needed.
    EXPECT_EQ(Scalar("select count(*) from sent_sms_statuses where modem_sms_id = " + queuedId), 2);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar("select count(*) from sent_sms_statuses where talvosms_status = 11 and modem_sms_id = " +
                          queuedId) == 2;
        },
        60s))
        << Log();

    // The stored SMS: a type 1 row, deleted from the modem.
    EXPECT_EQ(Scalar("select count(*) from modem_smses where sms_type = 1 and sender_phone = '+49170555'"), 1);
    const json deleted = fake->Transcript()["deleted"];
    // A deletion is listed as a pair of storage and index; 3 is the index given to StartFake.
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), json::parse(R"(["SM", 3])")), deleted.end());

    // The periodic SMS: queued and sent once, also across a restart.
    const std::string periodic = "select count(*) from modem_smses where text = 'still alive' and history_id = 0";
    ASSERT_TRUE(WaitFor([&] { return Scalar(periodic) == 1; }, 30s)) << Log();
    // Further iterations give the service the chance to queue the text again before the count is
    // repeated.
    WaitTicks(2);
    EXPECT_EQ(Scalar(periodic), 1);
    // Two parts of the queued row and one periodic SMS; anything sent twice would raise the
    // number.
    EXPECT_EQ(fake->Transcript()["submits"].size(), 3u);

    StopAndExpectQuickEnd();
    EXPECT_EQ(Rows(7, 3, 1), 0u);
    EXPECT_EQ(Rows(2, 3, 1), 1u);  // the answer stays for the watchdog

    Start();
    EXPECT_EQ(Rows(7, 3, 1), 1u);
    WaitTicks(2);
    EXPECT_EQ(Scalar(periodic), 1);
    StopAndExpectQuickEnd();
    EXPECT_EQ(Rows(7, 3, 1), 0u);
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

TEST_F(ModemgateLifecycle, WrongPinIsNeverRetriedAlsoAfterARestart) {
    // The SIM expects 1234 while the settings below offer 9999. A real SIM locks when its tries
    // run out, so each repeated offer would cost one.
    StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}}}});
    WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
    Start();
    ASSERT_TRUE(LogHas("Wrong PIN code provided for COM7. Modem is excluded from processing.", 60s)) << Log();
    WaitTicks(1);
    StopAndExpectQuickEnd();
    EXPECT_EQ(Commands("AT+CPIN="), 1u);

    Start();
    // LogHas would be no proof here, as the first run's message is still in the log; the
    // iterations and the counts below check the second run.
    WaitTicks(2);
    StopAndExpectQuickEnd();
    // Still one command over both runs, so the restarted service sent none.
    EXPECT_EQ(Commands("AT+CPIN="), 1u);
    EXPECT_EQ(Scalar("select count(*) from MESSAGES where text starting with "
                     "'[Modem service] Wrong PIN code provided for COM7.'"),
              2);
}

}  // namespace
}  // namespace talvo::test
