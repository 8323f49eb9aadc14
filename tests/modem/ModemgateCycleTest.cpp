// The modem driver service's cycle against the fake modem and a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/DateTime.h"
#include "core/IniFile.h"
#include "core/ModemSettings.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/SystemUtils.h"
#include "data/TestConnection.h"
#include "modem/FakeModem.h"
#include "modem/ModemgateState.h"
#include "modem/TalvoModemgate.h"
#include "support/FirebirdTestDb.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace talvo;
using namespace talvo::modem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kPhone = "+4915100000";

size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

constexpr std::chrono::milliseconds kSilence = 3s;

ModemgateTimings ShortTimings() {
    ModemgateTimings t;
    t.databaseSettle = 1ms;
    t.stopCheckStep = 1ms;
    t.stopCheckRounds = 2;
    // Three seconds of silence end a command, not the system's ten: a test whose
    // modem stays silent waits less, and the fake (a Python process) still has time
    // to answer on a busy machine. A late answer a test means is later still.
    t.modem = ModemTimings{kSilence, 1ms};
    return t;
}

class ModemgateCycle : public ::testing::Test {
protected:
    void SetUp() override {
        oldLog_ = LogFileName();
        SetLogFileName(app_ / "modemgate.log");
        gLogLevel = llFullCOMTraffic;
        db_ = std::make_unique<test::TestConnection>(app_.path());
        ASSERT_TRUE(db_->ConnectToDB());
    }
    void TearDown() override {
        Stop();
        if (usesOwnInstallation_) TSystemUtils::UseInstallation(paths::ExtractFilePath(paths::ExecutablePath()));
        fake_.reset();
        db_.reset();
        datetime::SetClock({});
        SetLogFileName(oldLog_);
    }

    // The fake modem with a small SIM and a status report for every message sent.
    void StartFake(json scenario) {
        if (!scenario.contains("storages")) scenario["storages"] = {{"list", {"SM"}}, {"totals", {{"SM", 4}}}};
        if (!scenario.contains("reports")) scenario["reports"] = {{"status", 0}};
        fake_ = std::make_unique<test::FakeModem>(scenario);
    }

    // settings.xml with one modem on COM7, edited by the test.
    void WriteSettings(const std::function<void(TModemSettings&)>& edit = {}) {
        TSettingsXML settings(app_ / "settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        settings.SetLogLevel(llFullCOMTraffic);
        settings.AddModem(std::make_shared<TModemSettings>("COM7", "1234", kPhone, true, true,
                                                           std::vector<std::string>{}, 115200, smsptDontSend,
                                                           std::vector<std::string>{}, "", "", 0));
        auto m = settings.GetModem(0);
        if (edit) edit(*m);
        settings.SetModem(0, m);
        ASSERT_TRUE(settings.SaveSettings());
    }

    TTalvoModemgate& Start() {
        service_ = std::make_unique<TTalvoModemgate>(loop_, ShortTimings());
        service_->SetApplicationPath(app_.path());
        service_->SetDeviceFolder(fake_->Folder());
        bool started = false;
        service_->ServiceStart(started);
        EXPECT_TRUE(started);
        return *service_;
    }
    void Stop() {
        if (!service_) return;
        bool stopped = false;
        service_->ServiceStop(stopped);
        EXPECT_TRUE(stopped);
        service_.reset();
    }

    // A restart and two ticks after the SIM got one PIN: no second PIN, the modem excluded.
    void ExpectRestartSpendsNoSecondPin() {
        Stop();
        TTalvoModemgate& again = Start();
        again.UtmrMainTimer();
        again.UtmrMainTimer();
        EXPECT_EQ(CountCommands("AT+CPIN="), 1u);
        EXPECT_EQ(again.ControllerCount(), 0u);
    }

    // Runs a tick of the started service on a thread of its own and stops the service
    // once `when` holds (30 s at most); true when it held.
    bool StopDuringATick(const std::function<bool()>& when) {
        TTalvoModemgate* service = service_.get();
        std::thread tick([service] { service->UtmrMainTimer(); });
        const bool held = test::WaitUntil(when, 30s, 20ms);
        Stop();
        tick.join();
        return held;
    }

    int32_t Queue(const std::string& to, const std::string& text, TDateTime expiry) {
        EXPECT_TRUE(db_->AddSMSToModemSMSes(0, 1, "COM7", kPhone, to, text, expiry));
        return static_cast<int32_t>(db_->Scalar("select max(id) from modem_smses"));
    }
    std::vector<std::string> Commands() const { return fake_->Commands(); }
    size_t CountCommands(const std::string& prefix) const {
        const auto all = Commands();
        return std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    // part_number:message_reference:talvosms_status of a row's parts, in order.
    std::string Parts(int32_t id) {
        fb::Dataset ds = db_->QuerySQL(
            "select part_number, message_reference, talvosms_status from sent_sms_statuses "
            "where modem_sms_id = :id order by part_number",
            {{"id", int64_t{id}}});
        std::string out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out += (out.empty() ? "" : " ") + ds.FieldByIndex(0).AsString() + ":" + ds.FieldByIndex(1).AsString() +
                   ":" + ds.FieldByIndex(2).AsString();
        return out;
    }
    int64_t SmsType(int32_t id) {
        return db_->Scalar("select sms_type from modem_smses where id = :id", {{"id", int64_t{id}}});
    }
    size_t WdCount(TWDMessageType type, TWDMessageSenderReceiver sender, TWDMessageSenderReceiver receiver) {
        return db_->GetWDMessages(type, sender, receiver).size();
    }
    std::string Log() const { return test::ReadAll(app_ / "modemgate.log"); }
    // Modemgate.state, in the run folder.
    std::string StateFile() const {
        std::filesystem::create_directories(app_ / "run");
        return app_ / (std::string("run/") + ModemgateState::kFileName);
    }
    // The installation's database server service ("" for none: the embedded engine).
    void UseDatabaseServerService(const std::string& name) {
        Installation(app_.path()).Set("Service", "FirebirdService", name);
        TSystemUtils::UseInstallation(app_.path());
        usesOwnInstallation_ = true;
    }
    bool usesOwnInstallation_ = false;

    test::TempAppDir app_;
    std::string oldLog_;
    EventLoop loop_;
    std::unique_ptr<test::TestConnection> db_;
    std::unique_ptr<test::FakeModem> fake_;
    std::unique_ptr<TTalvoModemgate> service_;
};

TEST_F(ModemgateCycle, SendsQueuedRowsRecordsTheirPartsAndTheirReports) {
    StartFake({});
    WriteSettings();
    const int32_t live = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    const int32_t expired = Queue("491701234568", "too late", datetime::IncDay(datetime::Now(), -1));
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();

    EXPECT_EQ(SmsType(live), 4);
    const int mr = fake_->Transcript()["submits"][0]["mr"].get<int>();
    EXPECT_EQ(Parts(live), "1:" + std::to_string(mr) + ":10");
    // An expired row is never sent.
    EXPECT_EQ(SmsType(expired), 4);
    EXPECT_EQ(Parts(expired), "1:-1:9");
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
    EXPECT_NE(Log().find("SMS to recipient \"491701234567\" was sent successfully."), std::string::npos);

    // The next tick reads the fake's status report, records it and deletes it.
    s.UtmrMainTimer();
    EXPECT_EQ(Parts(live), "1:" + std::to_string(mr) + ":11");
    EXPECT_EQ(fake_->Transcript()["deleted"].size(), 1u);
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
}

TEST_F(ModemgateCycle, TemporaryFailureLeavesTheRowQueuedAndTheNextTickSendsIt) {
    StartFake({{"submit_errors", {{"pdu", {"+CMS ERROR: 38"}}}}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 3);
    EXPECT_EQ(Parts(id), "1:-1:101");
    EXPECT_NE(Log().find("Cannot send SMS to recipient \"491701234567\"."), std::string::npos);

    s.UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:0:10");
}

TEST_F(ModemgateCycle, PartsSentBeforeARestartAreNotSentAgain) {
    // Part 1 of 3 goes, part 2 meets a temporary error.
    StartFake({{"submit_errors", {{"pdu", {nullptr, "+CMS ERROR: 38"}}}}});
    WriteSettings();
    const int32_t id = Queue("491701234567", std::string(320, 'b'), datetime::IncDay(datetime::Now(), 1));
    Start().UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 3);
    EXPECT_EQ(Parts(id), "1:-1:101 2:-1:101 3:-1:101");
    Stop();

    Start().UtmrMainTimer();
    const json submits = fake_->Transcript()["submits"];
    ASSERT_EQ(submits.size(), 4u);  // part 1, the refused part 2, then parts 2 and 3
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:0:10 2:1:10 3:2:10");
}

// Part 1 goes and its status report comes, part 2 meets a temporary error: the report
// waits in the modem until the SMS is recorded, also across a restart, and then
// counts for part 1.
TEST_F(ModemgateCycle, ReportOfAPartThatWentWaitsUntilItsSmsIsRecorded) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "with a restart before the next tick" : "in one run");
        StartFake({{"submit_errors", {{"pdu", {nullptr, "+CMS ERROR: 38"}}}}});
        WriteSettings();
        const int32_t id = Queue("491701234567", std::string(200, 'b'), datetime::IncDay(datetime::Now(), 1));
        Start().UtmrMainTimer();
        EXPECT_EQ(Parts(id), "1:-1:101 2:-1:101");
        if (restart) {
            Stop();
            Start();
        }
        service_->UtmrMainTimer();
        EXPECT_EQ(Parts(id), "1:0:10 2:1:10");
        EXPECT_TRUE(fake_->Transcript()["deleted"].empty());
        service_->UtmrMainTimer();
        EXPECT_EQ(Parts(id), "1:0:11 2:1:11");
        EXPECT_EQ(fake_->Transcript()["deleted"].size(), 2u);
        Stop();
        db_->ExecSQL("delete from sent_sms_statuses");
        db_->ExecSQL("delete from modem_smses");
    }
}

// The answer to a submitted message in the forms the standard allows and modems show:
// whatever follows the reference, and with no reference at all, the modem took the
// SMS: it goes once and the row is closed. A reference no status report can carry
// (0 to 255) is kept as unknown, -1.
TEST_F(ModemgateCycle, EveryFormOfTheSubmitAnswerSendsTheSmsOnce) {
    const struct {
        const char* name;
        std::vector<std::string> answer;
        int reference;
    } cases[] = {
        {"plain", {"+CMGS: 12", "OK"}, 12},
        {"with its <ackpdu> (PDU mode)", {"+CMGS: 12,\"0100\"", "OK"}, 12},
        {"with its <scts> (text mode)", {"+CMGS: 12,\"24/05/01,10:00:00+08\"", "OK"}, 12},
        {"reference 0", {"+CMGS: 0", "OK"}, 0},
        {"reference 255", {"+CMGS:255", "OK"}, 255},
        {"reference beyond 255", {"+CMGS: 256", "OK"}, -1},
        {"reference -1", {"+CMGS: -1", "OK"}, -1},
        {"no number", {"+CMGS: xyz", "OK"}, -1},
        {"OK alone", {"OK"}, -1},
    };
    const auto number = [](size_t i) { return "+4917000000" + std::to_string(i); };
    json answers = json::object();
    for (size_t i = 0; i < std::size(cases); ++i) answers[number(i)] = cases[i].answer;
    StartFake({{"reports", nullptr}, {"submit_answers", answers}});
    WriteSettings();
    std::vector<int32_t> ids;
    for (size_t i = 0; i < std::size(cases); ++i)
        ids.push_back(Queue(number(i), cases[i].name, datetime::IncDay(datetime::Now(), 1)));
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    s.UtmrMainTimer();

    const json submits = fake_->Transcript()["submits"];
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(std::count_if(submits.begin(), submits.end(),
                                [&](const json& x) { return x.value("number", "") == number(i); }),
                  1);
        EXPECT_EQ(SmsType(ids[i]), 4);
        EXPECT_EQ(Parts(ids[i]), "1:" + std::to_string(cases[i].reference) + ":10");
    }
    EXPECT_EQ(Count(Log(), "was sent successfully."), std::size(cases));
    EXPECT_EQ(Count(Log(), "without a message reference"), 4u);
}

TEST_F(ModemgateCycle, PermanentFailureEndsTheRow) {
    StartFake({{"submit_errors", {{"pdu", {"+CMS ERROR: 330"}}}}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    Start().UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:-1:55");
}

// Also when an earlier installation left it in the installation's folder: that file
// is taken over into run/ at the start, and stays.
TEST_F(ModemgateCycle, SendWhoseRecordingFailedIsRecordedNotSentAgain) {
    StartFake({});
    WriteSettings();
    const std::string former = app_ / ModemgateState::kFileName;
    const struct {
        const char* where;
        std::string file;
    } cases[] = {{"run/", StateFile()}, {"an earlier installation's folder", former}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Stop();
        std::filesystem::remove(StateFile());
        std::filesystem::remove(former);
        const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
        // What a send whose recording failed leaves behind.
        ModemgateState(c.file).KeepUnrecorded(SendAttempt::Sent(id, {7}));
        const std::string left = test::ReadAll(c.file);
        Start().UtmrMainTimer();
        EXPECT_EQ(SmsType(id), 4);
        EXPECT_EQ(Parts(id), "1:7:10");
        EXPECT_TRUE(fake_->Transcript()["submits"].empty());
        EXPECT_FALSE(ModemgateState(StateFile()).Unrecorded(id));
        if (c.file == former) {
            EXPECT_EQ(test::ReadAll(former), left);
            EXPECT_EQ(Count(Log(), "taken over into " + StateFile()), 1u) << Log();
        }
    }
}

// The take-over of an earlier installation's file: its content, whole, only from a
// file of our own reached without a link, and only while run/ holds no file of our
// own (when it holds one, only the former file's refused PINs are added to it); a
// name planted in run/ is neither believed nor kept.
TEST(ModemgateStateTakeOver, TakesOnlyOurOwnFormerFileAndOnlyIntoNoFileOfOurs) {
    const bool root = ::geteuid() == 0;
    const int32_t kept = 11, forged = 66;
    // An earlier installation's state: a refused PIN and a send to record.
    test::TempDir scratch;
    const std::string source = scratch / "state";
    {
        ModemgateState s(source);
        s.RememberWrongPIN("COM7", "8949000012345678901", "9999");
        s.KeepUnrecorded(SendAttempt::Sent(kept, {7}));
    }
    const std::string earlier = test::ReadAll(source);
    // What someone else would have us believe.
    const std::string planted = "[Unrecorded sends]\r\n" + std::to_string(forged) + "=9\r\n";
    const auto theirs = [](const std::string& path, const std::string& content) {
        test::WriteAll(path, content);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    enum class Then { TakenOver, NotTakenOver, OursKeptWithTheRefusals };
    const struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string& former, const std::string& current, const std::string& elsewhere)> lay;
        Then then;
    } cases[] = {
        {"an earlier installation's file", false,
         [&](const std::string& former, const std::string&, const std::string&) { test::WriteAll(former, earlier); },
         Then::TakenOver},
        {"a link at the former name", false,
         [&](const std::string& former, const std::string&, const std::string& elsewhere) {
             test::WriteAll(elsewhere, earlier);
             ASSERT_EQ(::symlink(elsewhere.c_str(), former.c_str()), 0);
         },
         Then::NotTakenOver},
        {"a second link at the former name", false,
         [&](const std::string& former, const std::string&, const std::string& elsewhere) {
             test::WriteAll(elsewhere, earlier);
             ASSERT_EQ(::link(elsewhere.c_str(), former.c_str()), 0);
         },
         Then::NotTakenOver},
        {"another user's file at the former name", true,
         [&](const std::string& former, const std::string&, const std::string&) { theirs(former, earlier); },
         Then::NotTakenOver},
        {"run/ holds our own file, with a refusal of another PIN", false,
         [&](const std::string& former, const std::string& current, const std::string&) {
             test::WriteAll(former, earlier);
             ModemgateState ours(current);
             ours.KeepUnrecorded(SendAttempt::Sent(forged, {9}));
             ours.RememberWrongPIN("COM7", "8949000012345678901", "1111");
         },
         Then::OursKeptWithTheRefusals},
        {"another user's file planted in run/", true,
         [&](const std::string& former, const std::string& current, const std::string&) {
             test::WriteAll(former, earlier);
             theirs(current, planted);
         },
         Then::TakenOver},
        {"a link planted in run/", false,
         [&](const std::string& former, const std::string& current, const std::string& elsewhere) {
             test::WriteAll(former, earlier);
             test::WriteAll(elsewhere, planted);
             ASSERT_EQ(::symlink(elsewhere.c_str(), current.c_str()), 0);
         },
         Then::TakenOver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        test::TempDir dir;
        std::filesystem::create_directories(dir / "run");
        const std::string former = dir / "Modemgate.state", current = dir / "run/Modemgate.state",
                          elsewhere = dir / "elsewhere";
        c.lay(former, current, elsewhere);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        struct stat formerBefore {};
        ASSERT_EQ(::lstat(former.c_str(), &formerBefore), 0);
        const std::string formerContent = test::ReadAll(former), elsewhereBefore = test::ReadAll(elsewhere);

        ModemgateState::TakeOver(former, current);
        ModemgateState state(current);
        switch (c.then) {
            case Then::TakenOver: {
                EXPECT_EQ(test::ReadAll(current), earlier);
                struct stat st {};
                ASSERT_EQ(::lstat(current.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_TRUE(state.IsWrongPIN("COM7", "8949000012345678901", "9999"));
                EXPECT_TRUE(state.Unrecorded(kept));
                EXPECT_FALSE(state.Unrecorded(forged));
                break;
            }
            case Then::NotTakenOver:
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(current)));
                EXPECT_FALSE(state.IsWrongPIN("COM7", "8949000012345678901", "9999"));
                EXPECT_FALSE(state.Unrecorded(kept));
                break;
            case Then::OursKeptWithTheRefusals:
                EXPECT_FALSE(state.Unrecorded(kept));
                EXPECT_TRUE(state.Unrecorded(forged));
                EXPECT_TRUE(state.IsWrongPIN("COM7", "8949000012345678901", "9999"));
                EXPECT_TRUE(state.IsWrongPIN("COM7", "8949000012345678901", "1111"));
                break;
        }
        // Neither the former file nor what a link leads to changes.
        struct stat formerAfter {};
        ASSERT_EQ(::lstat(former.c_str(), &formerAfter), 0);
        EXPECT_EQ(formerAfter.st_ino, formerBefore.st_ino);
        EXPECT_EQ(test::ReadAll(former), formerContent);
        EXPECT_EQ(test::ReadAll(elsewhere), elsewhereBefore);
    }

    // Without a former file, a name planted in run/ is not believed either, and the
    // first write replaces it with a file of our own.
    test::TempDir dir;
    const std::string current = dir / "Modemgate.state", elsewhere = dir / "elsewhere";
    test::WriteAll(elsewhere, planted);
    ASSERT_EQ(::symlink(elsewhere.c_str(), current.c_str()), 0);
    ModemgateState::TakeOver(dir / "none", current);
    ModemgateState state(current);
    EXPECT_FALSE(state.Unrecorded(forged));
    state.SetPeriodicDay("COM7", "2026-12-15");
    struct stat st {};
    ASSERT_EQ(::lstat(current.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(state.PeriodicDay("COM7"), "2026-12-15");
    EXPECT_FALSE(state.Unrecorded(forged));
    EXPECT_EQ(test::ReadAll(elsewhere), planted);
}

TEST_F(ModemgateCycle, RecordingRefusedByTheDatabaseIsKeptOnDiskAndRecordedAtTheNextTick) {
    // The modem holds the send's status report when the next tick reads it.
    StartFake({});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    // The database refuses the recording, as a lost connection or a lock would.
    db_->ExecSQL("create exception e_test_refused 'refused by the test'");
    db_->ExecSQL("create trigger t_test_refuse for modem_smses before update as "
                 "begin if (new.sms_type = 4) then exception e_test_refused; end");
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    ASSERT_EQ(fake_->Transcript()["submits"].size(), 1u);
    const int mr = fake_->Transcript()["submits"][0]["mr"].get<int>();
    EXPECT_EQ(SmsType(id), 3);
    EXPECT_EQ(Parts(id), "");
    const auto kept = ModemgateState(StateFile()).Unrecorded(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->references, std::vector<int32_t>{mr});

    db_->ExecSQL("drop trigger t_test_refuse");
    s.UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
    // Recorded before the report was read, so the report found its part.
    EXPECT_EQ(Parts(id), "1:" + std::to_string(mr) + ":11");
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u) << "recorded, not sent again";
    EXPECT_FALSE(ModemgateState(StateFile()).Unrecorded(id));
}

TEST_F(ModemgateCycle, StoredSmsBecomesAnIncomingRowAndLeavesTheModem) {
    StartFake({{"messages",
                {{{"storage", "SM"}, {"index", 2}, {"deliver", {{"number", "+49170555"}, {"text", "hi there"}}}}}}});
    WriteSettings();
    Start().UtmrMainTimer();
    EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where sms_type = 1"), 1);
    EXPECT_EQ(db_->ScalarText("select text from modem_smses where sms_type = 1"), "hi there");
    EXPECT_EQ(db_->ScalarText("select receiver_phone from modem_smses where sms_type = 1"), kPhone);
    EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(R"([["SM", 2]])"));
    EXPECT_EQ(db_->Scalar("select count(*) from MESSAGES where text = "
                          "'[Modem service] 1 SMS(es) was(were) received by modem on COM7.'"),
              1);
}

TEST_F(ModemgateCycle, UnmatchedStatusReportIsLoggedAndDeleted) {
    StartFake({{"messages",
                {{{"storage", "SM"}, {"index", 1}, {"report", {{"mr", 99}, {"number", "+4917000"}, {"status", 0}}}}}}});
    WriteSettings();
    Start().UtmrMainTimer();
    EXPECT_NE(Log().find("Cannot set sent SMS status on COM7"), std::string::npos);
    EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(R"([["SM", 1]])"));
}

TEST_F(ModemgateCycle, WatchdogHandshakeAsPartyThree) {
    StartFake({});
    WriteSettings();
    ASSERT_TRUE(db_->AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, datetime::Now()));
    ASSERT_TRUE(db_->AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, datetime::Now()));
    TTalvoModemgate& s = Start();
    EXPECT_EQ(WdCount(wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog), 1u);
    s.UtmrMainTimer();
    EXPECT_EQ(WdCount(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService), 0u);
    EXPECT_EQ(WdCount(wdmtImAlive, wdmsrModemService, wdmsrWatchdog), 1u);
    // The SMS server's questions are not ours.
    EXPECT_EQ(WdCount(wdmtImAlive, wdmsrRelaygate, wdmsrWatchdog), 0u);
    Stop();
    EXPECT_EQ(WdCount(wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog), 0u);
}

TEST_F(ModemgateCycle, WrongPinIsNeverOfferedAgainNotEvenAfterARestart) {
    StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}}}});
    WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    EXPECT_EQ(CountCommands("AT+CPIN="), 1u);
    EXPECT_EQ(s.ControllerCount(), 0u);
    EXPECT_NE(Log().find("Wrong PIN code provided for COM7. Modem is excluded from processing."), std::string::npos);
    s.UtmrMainTimer();

    // settings.xml still says enabled (the profile is not saved); the restart must
    // still not spend a second try.
    ExpectRestartSpendsNoSecondPin();
    Stop();

    // A corrected PIN lifts the exclusion.
    WriteSettings([](TModemSettings& m) { m.PINCode = "1234"; });
    Start().UtmrMainTimer();
    EXPECT_EQ(CountCommands("AT+CPIN="), 2u);
    EXPECT_EQ(service_->ControllerCount(), 1u);
}

TEST_F(ModemgateCycle, PeriodicSmsOncePerDayAlsoAcrossARestart) {
    TDateTime now = datetime::EncodeDate(2026, 3, 10) + datetime::EncodeTime(15, 0, 40, 0);
    datetime::SetClock([&now] { return datetime::ToTimePoint(now); });
    StartFake({});
    WriteSettings([](TModemSettings& m) {
        m.sendSMSPeriodType = smsptEveryDay;
        m.sendSMSPhone = "491709999";
        m.sendSMSText = "still alive";
        m.sendSMSTime = datetime::EncodeTime(15, 0, 0, 0);
    });
    const auto queued = [this] {
        return db_->Scalar("select count(*) from modem_smses where text = 'still alive' and history_id = 0");
    };
    now = datetime::EncodeDate(2026, 3, 10) + datetime::EncodeTime(14, 59, 0, 0);
    Start().UtmrMainTimer();
    EXPECT_EQ(queued(), 0);
    // A tick long after the time still sends the day's SMS, once.
    now = datetime::EncodeDate(2026, 3, 10) + datetime::EncodeTime(15, 20, 0, 0);
    service_->UtmrMainTimer();
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where text = 'still alive' and sms_type = 4"), 1);
    service_->UtmrMainTimer();
    Stop();
    Start().UtmrMainTimer();
    EXPECT_EQ(queued(), 1);
    now = datetime::EncodeDate(2026, 3, 11) + datetime::EncodeTime(15, 0, 1, 0);
    service_->UtmrMainTimer();
    EXPECT_EQ(queued(), 2);
    EXPECT_NE(Log().find("Sheduled SMS from COM7 to " + std::string(kPhone) + " was put to outgoing queue."),
              std::string::npos);
    // The stop reads the clock, which reads `now`: stop while it still exists.
    Stop();
    datetime::SetClock({});
}

// Modemgate.state cannot be written: that is logged once, and once that it can
// again; no restart is asked for (it would not mend the file). Meanwhile no SMS goes
// (a driver that died would not know it went) and each waits in the queue; the day's
// periodic SMS is queued once. Once the file can be written, each goes once.
TEST_F(ModemgateCycle, UnwritableStateIsLoggedOnceAndHoldsTheSmsInTheQueue) {
    StartFake({{"reports", nullptr}});
    WriteSettings([](TModemSettings& m) {
        m.sendSMSPeriodType = smsptEveryDay;
        m.sendSMSPhone = "491709999";
        m.sendSMSText = "still alive";
        m.sendSMSTime = 0;
    });
    // A folder where the file belongs: no write reaches it.
    const std::string state = StateFile();
    std::filesystem::create_directories(state);
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    for (int tick = 0; tick < 3; ++tick) s.UtmrMainTimer();
    const auto periodic = [this] { return db_->Scalar("select count(*) from modem_smses where text = 'still alive'"); };
    EXPECT_EQ(Count(Log(), "Modemgate.state cannot be written"), 1u) << Log();
    EXPECT_EQ(Count(Log(), "[ERROR]"), 1u) << Log();
    EXPECT_EQ(WdCount(wdmtRestartMe, wdmsrModemService, wdmsrWatchdog), 0u);
    // Not even asked for the prompt.
    EXPECT_EQ(CountCommands("AT+CMGS"), 0u);
    EXPECT_EQ(SmsType(id), 3);
    EXPECT_EQ(periodic(), 1);

    std::filesystem::remove(state);
    s.UtmrMainTimer();
    EXPECT_EQ(Count(Log(), "Modemgate.state can be written again"), 1u);
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where text = 'still alive' and sms_type = 4"), 1);
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 2u);
    EXPECT_EQ(Count(Log(), "[ERROR]"), 1u) << Log();
}

// Started again while Modemgate.state cannot be read (a folder where it belongs, the
// file set aside): the parts that went before the restart are not sent again once
// the file is back.
TEST_F(ModemgateCycle, PartsSentBeforeARestartAreNotSentAgainWhenTheStateWasOutOfReach) {
    // Part 1 of 2 goes, part 2 meets a temporary error.
    StartFake({{"submit_errors", {{"pdu", {nullptr, "+CMS ERROR: 38"}}}}, {"reports", nullptr}});
    WriteSettings();
    const int32_t id = Queue("491701234567", std::string(200, 'b'), datetime::IncDay(datetime::Now(), 1));
    Start().UtmrMainTimer();
    Stop();
    // The parts the modem got (a part kept back after the prompt is none).
    const auto parts = [this] {
        std::vector<int> out;
        const json transcript = fake_->Transcript();
        for (const json& x : transcript["submits"])
            if (!x.value("cancelled", false)) out.push_back(x.value("part", 0));
        return out;
    };
    ASSERT_EQ(parts(), (std::vector<int>{1, 2}));

    const std::string state = StateFile(), aside = state + ".aside";
    std::filesystem::rename(state, aside);
    std::filesystem::create_directories(state);
    Start().UtmrMainTimer();
    EXPECT_EQ(parts(), (std::vector<int>{1, 2})) << "held while the state cannot be read";
    std::filesystem::remove(state);
    std::filesystem::rename(aside, state);
    service_->UtmrMainTimer();
    EXPECT_EQ(parts(), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:0:10 2:1:10");
}

TEST_F(ModemgateCycle, MissingPortIsRetriedEveryTickAndReportedOnce) {
    StartFake({});
    WriteSettings([](TModemSettings& m) { m.COMName = "COM9"; });
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    s.UtmrMainTimer();
    EXPECT_EQ(s.ControllerCount(), 1u);
    EXPECT_GE(Count(Log(), "Can not connect to modem on COM9"), 3u);
    EXPECT_EQ(db_->Scalar("select count(*) from MESSAGES where text = '[Modem service] Cannot connect to modem on COM9.'"),
              1);
    EXPECT_EQ(db_->Scalar("select count(*) from modem_statuses where com_port = 'COM9'"), 1);
}

TEST_F(ModemgateCycle, APanelLineSaidBeforeAnyTickIsWrittenByTheShutdown) {
    StartFake({});
    WriteSettings([](TModemSettings& m) { m.COMName = "COM9"; });
    Start().ServiceShutdown();
    EXPECT_EQ(db_->Scalar("select count(*) from MESSAGES where text = '[Modem service] Cannot connect to modem on COM9.'"),
              1);
}

TEST_F(ModemgateCycle, HangUpClosesThePortAndTheNextTickConnectsAgain) {
    StartFake({{"hangup_after", "AT+CREG?"}});
    WriteSettings();
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    ASSERT_TRUE(fake_->Transcript()["hangup"].get<bool>());
    const size_t before = Count(Log(), "Can not connect to modem on COM7");
    s.UtmrMainTimer();
    // The line is gone: the port was closed and opening it again fails.
    EXPECT_EQ(Count(Log(), "Can not connect to modem on COM7"), before + 1);
    EXPECT_EQ(s.ControllerCount(), 1u);
}

TEST_F(ModemgateCycle, StopEndsAWaitingCommandAtOnce) {
    // A modem that falls silent after the identity queries.
    StartFake({{"rules", {{{"match", "AT+CPIN?"}, {"reply", nullptr}}}}});
    WriteSettings();
    service_ = std::make_unique<TTalvoModemgate>(loop_, [] {
        ModemgateTimings t = ShortTimings();
        t.modem.answerSilence = 10s;
        return t;
    }());
    service_->SetApplicationPath(app_.path());
    service_->SetDeviceFolder(fake_->Folder());
    bool started = false;
    service_->ServiceStart(started);
    std::thread tick([this] { service_->UtmrMainTimer(); });
    std::this_thread::sleep_for(1500ms);
    const auto begin = std::chrono::steady_clock::now();
    Stop();
    tick.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

// ---- modems with the manners of real ones ----

TEST_F(ModemgateCycle, RefusedPinIsSeenWhenTheSimAnswersInTwoReads) {
    // "+CPIN: SIM PIN" first, its OK 30 ms later.
    StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}}},
               {"split", {{{"match", "AT+CPIN?"}, {"at", {18}}, {"delay", 0.03}}}}});
    WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
    TTalvoModemgate& s = Start();
    for (int i = 0; i < 3; ++i) s.UtmrMainTimer();
    EXPECT_EQ(CountCommands("AT+CPIN="), 1u);
    EXPECT_EQ(s.ControllerCount(), 0u);
    EXPECT_NE(Log().find("Wrong PIN code provided for COM7. Modem is excluded from processing."), std::string::npos);
    EXPECT_EQ(Log().find("PIN code is set on COM7"), std::string::npos);
}

TEST_F(ModemgateCycle, RememberedRefusalCountsOnlyWhenTheSimAsksForAPin) {
    // The SIM's PIN lock was switched off since the refusal.
    StartFake({});
    WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
    ModemgateState(StateFile()).RememberWrongPIN("COM7", "8949000012345678901", "9999");
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    EXPECT_EQ(s.ControllerCount(), 1u);
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Log().find("Wrong PIN code provided"), std::string::npos);
}

TEST_F(ModemgateCycle, BusySimAfterThePinCostsNoSecondTry) {
    // Errors in plain form until the driver asks for numbers; the SIM is busy for a
    // while after the PIN.
    StartFake({{"cmee", 0},
               {"time_scale", 0.1},
               {"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"busy_after_pin", 10}}}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            s.UtmrMainTimer();
            return SmsType(id) == 4;
        },
        60s));
    EXPECT_EQ(CountCommands("AT+CPIN="), 1u);
    EXPECT_EQ(s.ControllerCount(), 1u);
}

TEST_F(ModemgateCycle, LockedSimIsNeverOfferedAPin) {
    StartFake({{"sim", {{"state", "SIM PUK"}}}});
    WriteSettings();
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    EXPECT_EQ(CountCommands("AT+CPIN="), 0u);
    EXPECT_NE(Log().find("Cannot process an answer from COM7: +CPIN: SIM PUK"), std::string::npos);
}

TEST_F(ModemgateCycle, SubmitAnswerHasItsOwnWaitAndAnSmsNeverGoesTwice) {
    const struct {
        const char* name;
        json scenario;
        const char* timeout;  // [Modem] SubmitAnswerTimeout, "" for the default
        const char* parts;    // prefix of the row's parts
        const char* logged;
    } cases[] = {
        // 30 s of air time scaled to 1.5 s: longer than the 0.7 s silence of the tests.
        {"slow network", {{"air_time", 30}, {"time_scale", 0.05}}, "", "1:0:1",
         "SMS to recipient \"491701234567\" was sent successfully."},
        {"answer lost", {{"submit_silent", 1}}, "2", "1:-1:55",
         "COM7. The modem never answered the SMS to \"491701234567\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        db_->ExecSQL("delete from sent_sms_statuses");
        db_->ExecSQL("delete from modem_smses");
        Installation(app_.path()).Set("Modem", "SubmitAnswerTimeout", c.timeout);
        StartFake(c.scenario);
        WriteSettings();
        const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
        TTalvoModemgate& s = Start();
        s.UtmrMainTimer();
        s.UtmrMainTimer();
        EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
        EXPECT_EQ(SmsType(id), 4);
        EXPECT_EQ(Parts(id).substr(0, std::strlen(c.parts)), c.parts);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
}

TEST_F(ModemgateCycle, UnansweredSubmitWhoseRecordFailsIsRecordedLaterNotSentAgain) {
    const struct {
        const char* name;
        bool cutConnection;  // else the database refuses the record
    } cases[] = {
        {"the database refuses the record for a tick", false},
        {"the connection is lost during the wait", true},
    };
    Installation(app_.path()).Set("Modem", "SubmitAnswerTimeout", "1");
    db_->ExecSQL("create exception e_test_refused 'refused by the test'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        db_->ExecSQL("delete from sent_sms_statuses");
        db_->ExecSQL("delete from modem_smses");
        // The network takes the SMS; its answer never comes.
        StartFake({{"submit_silent", 1}});
        WriteSettings();
        const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
        if (!c.cutConnection)
            db_->ExecSQL("create trigger t_test_refuse for modem_smses before update as "
                         "begin if (new.sms_type = 4) then exception e_test_refused; end");
        TTalvoModemgate& s = Start();
        std::thread tick([&] { s.UtmrMainTimer(); });
        if (c.cutConnection) {
            EXPECT_TRUE(test::WaitUntil([&] { return !fake_->Transcript()["submits"].empty(); }, 30s, 20ms));
            db_->ExecSQL("delete from mon$attachments where mon$attachment_id <> current_connection");
        }
        tick.join();
        EXPECT_EQ(SmsType(id), 3) << "the record failed";
        if (!c.cutConnection) db_->ExecSQL("drop trigger t_test_refuse");

        s.UtmrMainTimer();
        EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
        EXPECT_EQ(SmsType(id), 4);
        EXPECT_EQ(Parts(id), "1:-1:55");
        EXPECT_NE(Log().find("COM7. The modem never answered the SMS to \"491701234567\""), std::string::npos);
    }
}

TEST_F(ModemgateCycle, SendInTheAirWhenTheDriverDiedIsNeverSentAgain) {
    StartFake({});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    // What a driver killed while the modem had the message and its answer was awaited leaves.
    TSendProgress inTheAir;
    inTheAir.awaitingAnswer = true;
    ModemgateState(StateFile()).SetSendProgress(id, inTheAir);
    Start().UtmrMainTimer();
    EXPECT_TRUE(fake_->Transcript()["submits"].empty());
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:-1:55");
    EXPECT_FALSE(ModemgateState(StateFile()).SendProgress(id));
}

TEST_F(ModemgateCycle, StopDuringTheSubmitWaitWaitsForTheAnswer) {
    // 3 s on the air, scaled to 1.5 s; the stop comes in the middle.
    StartFake({{"air_time", 3}, {"time_scale", 0.5}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    Start();
    ASSERT_TRUE(StopDuringATick([&] { return !fake_->Transcript()["submits"].empty(); }));
    const json submits = fake_->Transcript()["submits"];
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id), "1:" + std::to_string(submits[0].value("mr", -1)) + ":10");
    EXPECT_NE(Log().find("SMS to recipient \"491701234567\" was sent successfully."), std::string::npos);
    EXPECT_EQ(Log().find("never answered"), std::string::npos);
}

TEST_F(ModemgateCycle, ALongSmsAnswersTheWatchdogBetweenItsParts) {
    // Each part 1.5 s on the air: a question asked while the first is out is answered
    // before the last, though the row is one.
    StartFake({{"air_time", 3}, {"time_scale", 0.5}});
    WriteSettings();
    const int32_t id = Queue("491701234567", std::string(400, 'a'), datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    std::thread tick([&s] { s.UtmrMainTimer(); });
    const bool asked = test::WaitUntil([&] { return !fake_->Transcript()["submits"].empty(); }, 30s, 20ms) &&
                       db_->AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, wdmsrModemService, datetime::Now());
    const bool answered = test::WaitUntil(
        [&] { return WdCount(wdmtImAlive, wdmsrModemService, wdmsrWatchdog) == 1u; }, 30s, 50ms);
    const size_t submitsWhenAnswered = fake_->Transcript()["submits"].size();
    tick.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(answered);
    EXPECT_LT(submitsWhenAnswered, 3u);
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 3u);
    EXPECT_EQ(SmsType(id), 4);
}

TEST_F(ModemgateCycle, PinWithoutAClearAnswerCountsAsRefusedWhenTheSimStillAsksForIt) {
    const struct {
        const char* name;
        json scenario;
    } cases[] = {
        {"the refusal comes after the silence",
         {{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"answer_delay", kSilence.count() / 1000.0 + 1.5}}}}},
        {"a plain ERROR from a modem that ignores CMEE",
         {{"cmee", 0}, {"cmee_fixed", true}, {"sim", {{"state", "SIM PIN"}, {"pin", "1234"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        std::filesystem::remove(StateFile());
        StartFake(c.scenario);
        WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
        Start().UtmrMainTimer();
        ASSERT_TRUE(test::WaitUntil([&] { return CountCommands("AT+CPIN=") == 1; }, 30s, 20ms));
        EXPECT_EQ(service_->ControllerCount(), 1u);
        // Remembered on disk: a restart asks the SIM, which still wants a PIN.
        ExpectRestartSpendsNoSecondPin();
        EXPECT_NE(Log().find("Wrong PIN code provided for COM7. Modem is excluded from processing."),
                  std::string::npos);
    }
}

// The ICCID keys the memory of the PINs sent; a tick whose ICCID query brought no
// ICCID must not make a PIN without a clear answer go again.
TEST_F(ModemgateCycle, PinWithoutAClearAnswerIsNotSentAgainWhenTheIccidCannotBeRead) {
    const struct {
        const char* name;
        json rule;
    } cases[] = {
        {"read at first, not later", {{"match", "AT+CCID"}, {"reply", "OK"}, {"skip", 1}, {"times", -1}}},
        {"not read at first, read later", {{"match", "AT+CCID"}, {"reply", "OK"}, {"times", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        std::filesystem::remove(StateFile());
        // A plain ERROR answers the PIN: no clear answer.
        StartFake({{"cmee", 0},
                   {"cmee_fixed", true},
                   {"sim", {{"state", "SIM PIN"}, {"pin", "1234"}}},
                   {"rules", {c.rule}}});
        WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
        TTalvoModemgate& s = Start();
        for (int i = 0; i < 3; ++i) s.UtmrMainTimer();
        EXPECT_EQ(fake_->Transcript()["pin_attempts"].size(), 1u) << Log();
        EXPECT_EQ(s.ControllerCount(), 0u);
    }
}

// The OK of the PIN question comes again after the settle, just before the SIM's
// answer to the PIN: a wrong PIN still goes once (the SIM still asks for it, so it
// was refused), and a right one is taken.
TEST_F(ModemgateCycle, StaleOkOfThePinQuestionCostsNoSecondTry) {
    const struct {
        const char* pin;
        size_t controllers;  // after the ticks
    } cases[] = {{"9999", 0}, {"1234", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        Stop();
        std::filesystem::remove(StateFile());
        db_->ExecSQL("delete from modem_smses");
        StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"tries", 3}, {"answer_delay", 0.25}}},
                   {"again", {{{"after", "AT+CPIN?"}, {"line", "OK"}, {"delay", 0.3}, {"ordered", false}}}}});
        WriteSettings([&](TModemSettings& m) { m.PINCode = c.pin; });
        const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
        TTalvoModemgate& s = Start();
        for (int i = 0; i < 3; ++i) s.UtmrMainTimer();
        EXPECT_EQ(CountCommands("AT+CPIN="), 1u);
        EXPECT_EQ(fake_->Transcript()["pin_attempts"].size(), 1u);
        EXPECT_EQ(s.ControllerCount(), c.controllers);
        EXPECT_EQ(SmsType(id), c.controllers == 1 ? 4 : 3);
    }
}

// The SIM's READY after a right PIN comes only with a later command's answer (an OK
// sent again answered the question that confirms it); the modem then starts again:
// the PIN is given again, it does not count as refused.
TEST_F(ModemgateCycle, RightPinWhoseReadyCameLateIsGivenAgainAfterARestart) {
    StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}}},
               {"again", {{{"after", "AT+CPIN=1234"}, {"line", "OK"}, {"delay", 0.2}, {"ordered", true}}}},
               {"reset_after_submits", 1},
               {"reports", nullptr}});
    WriteSettings();
    const int32_t first = Queue("491701234567", "one", datetime::IncDay(datetime::Now(), 1));
    const int32_t second = Queue("491701234568", "two", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    s.UtmrMainTimer();
    EXPECT_EQ(CountCommands("AT+CPIN="), 2u);
    EXPECT_EQ(s.ControllerCount(), 1u);
    EXPECT_EQ(SmsType(first), 4);
    EXPECT_EQ(SmsType(second), 4);
    EXPECT_EQ(Log().find("Wrong PIN code provided"), std::string::npos);
}

// The modem starts again after the second SMS of a batch and its SIM asks for the
// PIN: the rest of the batch waits in the queue for the next tick, which gives the
// PIN again and sends them; none fails for good.
TEST_F(ModemgateCycle, ModemThatResetsInTheMiddleOfABatchSendsTheRestNextTick) {
    for (const char* form : {"CMS", "CME"}) {
        SCOPED_TRACE(form);
        Stop();
        std::filesystem::remove(StateFile());
        db_->ExecSQL("delete from sent_sms_statuses");
        db_->ExecSQL("delete from modem_smses");
        StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}, {"error_form", form}}},
                   {"reset_after_submits", 2},
                   {"reports", nullptr}});
        WriteSettings();
        std::vector<int32_t> ids;
        for (int i = 0; i < 6; ++i)
            ids.push_back(Queue("49170123456" + std::to_string(i), "hello", datetime::IncDay(datetime::Now(), 1)));
        TTalvoModemgate& s = Start();
        s.UtmrMainTimer();
        const auto count = [&](int64_t type) {
            return std::count_if(ids.begin(), ids.end(), [&](int32_t id) { return SmsType(id) == type; });
        };
        EXPECT_EQ(count(4), 2);
        EXPECT_EQ(count(3), 4);
        EXPECT_EQ(db_->Scalar("select count(*) from sent_sms_statuses where talvosms_status = 55"), 0);
        s.UtmrMainTimer();
        EXPECT_EQ(count(4), 6);
        EXPECT_EQ(db_->Scalar("select count(*) from sent_sms_statuses where talvosms_status = 55"), 0);
        EXPECT_EQ(CountCommands("AT+CPIN="), 2u);
        EXPECT_EQ(fake_->Transcript()["resets"].get<int>(), 1);
    }
}

// Stored SMS are read by their slots: an OK of the storage's selection that comes
// again does not shift them; each is saved once and its own slot deleted once. A slot
// emptied and filled with another SMS between the listing and the delete is not
// deleted; the other SMS is read at the next tick.
TEST_F(ModemgateCycle, StoredSmsAreSavedOnceAndOnlyTheirSlotsDeleted) {
    const auto deliver = [](int index, const std::string& text) {
        return json{{"storage", "SM"}, {"index", index}, {"deliver", {{"number", "+49170555"}, {"text", text}}}};
    };
    const struct {
        const char* name;
        const char* scenario;
        std::vector<std::string> texts;  // saved after two ticks
        const char* deleted;
    } cases[] = {
        {"the selection's OK again", R"({"again": [{"after": "AT+CPMS=\"SM\"", "line": "OK", "delay": 0.06}]})",
         {"one", "three", "two"}, R"([["SM",0],["SM",1],["SM",2]])"},
        {"a slot emptied and filled between the listing and the delete",
         R"({"vanish": [{"after": "AT+CMGL=4", "slot": ["SM", 1],
                         "refill": {"deliver": {"number": "+49170666", "text": "four"}}}]})",
         {"four", "one", "three", "two"}, R"([["SM",0],["SM",2],["SM",1]])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        db_->ExecSQL("delete from modem_smses");
        json scenario = json::parse(c.scenario);
        scenario["messages"] = {deliver(0, "one"), deliver(1, "two"), deliver(2, "three")};
        scenario["storages"] = {{"list", {"SM"}}, {"totals", {{"SM", 12}}}};
        StartFake(scenario);
        WriteSettings();
        TTalvoModemgate& s = Start();
        s.UtmrMainTimer();
        s.UtmrMainTimer();
        std::vector<std::string> texts;
        fb::Dataset ds = db_->QuerySQL("select text from modem_smses where sms_type = 1");
        for (ds.First(); !ds.Eof(); ds.Next()) texts.push_back(ds.FieldByIndex(0).AsString());
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(c.deleted));
    }
}

// The slot of a saved SMS that could not be deleted is deleted after a restart of
// modemgate, not saved again; while Modemgate.state is out of reach (also across a
// restart) the SMS waits in the modem.
TEST_F(ModemgateCycle, SavedSmsWhoseSlotWasNotDeletedIsNotSavedAgainAfterARestart) {
    const struct {
        const char* name;
        bool stateOutOfReach;  // at a first tick and after a restart
    } cases[] = {
        {"the delete refused", false},
        {"the state out of reach meanwhile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        db_->ExecSQL("delete from modem_smses");
        std::filesystem::remove_all(StateFile());
        StartFake({{"messages",
                    {{{"storage", "SM"},
                      {"index", 2},
                      {"deliver", {{"number", "+49170555"}, {"text", "saved once"}}}}}},
                   {"rules", {{{"match", "AT+CMGD="}, {"prefix", true}, {"reply", "ERROR"}, {"times", 1}}}}});
        WriteSettings();
        if (c.stateOutOfReach) {
            std::filesystem::create_directories(StateFile());
            Start().UtmrMainTimer();
            Stop();
            Start().UtmrMainTimer();
            EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where sms_type = 1"), 0);
            EXPECT_EQ(CountCommands("AT+CMGD="), 0u);
            std::filesystem::remove(StateFile());
            service_->UtmrMainTimer();
        } else {
            Start().UtmrMainTimer();
        }
        Stop();
        Start().UtmrMainTimer();
        EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where sms_type = 1 and text = 'saved once'"), 1);
        EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(R"([["SM", 2]])"));
    }
}

TEST_F(ModemgateCycle, ModemLeftInTheMessageInputIsTakenOutOfIt) {
    // The driver died while the modem waited for a message after its prompt.
    StartFake({{"input_mode", "pdu"}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    Start().UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Log().find("Can not connect to modem on COM7"), std::string::npos);
}

TEST_F(ModemgateCycle, StopWhileThePromptIsAwaitedTakesTheModemOutOfTheMessageInput) {
    // The prompt comes late: the stop ends its wait before it comes.
    StartFake({{"prompt_delay", 1.5}, {"prompt_delay_times", 1}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    Start();
    ASSERT_TRUE(StopDuringATick([&] { return Log().find("COM7 Send: AT+CMGS=") != std::string::npos; }));
    // The escape went during the stop: the modem left the input as soon as it entered it.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const json submits = fake_->Transcript()["submits"];
            return submits.size() == 1 && submits[0].value("cancelled", false);
        },
        30s, 20ms));
    EXPECT_EQ(SmsType(id), 3);
    Start().UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
}

TEST_F(ModemgateCycle, BabblingModemIsServed) {
    // Rings, signal reports, zero bytes and noise all the time; status reports are
    // announced in the middle of other answers.
    StartFake({{"babble", {{"every", 0.05}}},
               {"cnmi", {{"inside", true}, {"cds", true}}},
               {"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}, {"empty_slot", "cmgr0"}}},
               {"messages",
                {{{"storage", "SM"}, {"index", 3}, {"deliver", {{"number", "+49170555"}, {"text", "hi there"}}}}}}});
    WriteSettings();
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    TTalvoModemgate& s = Start();
    std::atomic<bool> done{false};
    std::thread tick([&] {
        s.UtmrMainTimer();
        s.UtmrMainTimer();
        done = true;
    });
    const bool finished = test::WaitUntil([&] { return done.load(); }, 60s);
    if (!finished) {
        bool stopped = false;
        s.ServiceStop(stopped);
    }
    tick.join();
    EXPECT_TRUE(finished) << "the ticks never ended";
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(Parts(id).substr(Parts(id).size() - 3), ":11") << Parts(id);
    EXPECT_EQ(db_->ScalarText("select text from modem_smses where sms_type = 1"), "hi there");
    EXPECT_EQ(db_->ScalarText("select equipment_imei from modem_statuses where com_port = 'COM7'"),
              "351234567890123") << Log();
}

TEST_F(ModemgateCycle, LineNoiseInsideTheIdentityAnswersIsNoPartOfThem) {
    // Noise that is not UTF-8 once made the status unwritable, and the IMEI was lost.
    StartFake({{"rules",
                {{{"match", "AT+CGSN"}, {"reply", "\u0015\u00fe#~\u007f\r\n\r\n351234567890123\r\n\r\nOK"}},
                 {{"match", "AT+CGMI"}, {"reply", "Fakecom\r\n\r\n\u00ff\u00fe\u00fd\r\n\r\nOK"}},
                 {{"match", "AT+CGMM"}, {"reply", "\u00ff\u00fe\u00fd\r\n\r\nFM-1\r\n\r\nOK"}}}}});
    WriteSettings();
    Start().UtmrMainTimer();
    EXPECT_EQ(db_->ScalarText("select equipment_imei from modem_statuses where com_port = 'COM7'"),
              "351234567890123")
        << Log();
    EXPECT_EQ(db_->ScalarText("select vendor_name from modem_statuses where com_port = 'COM7'"), "Fakecom");
    EXPECT_EQ(db_->ScalarText("select equipment_name from modem_statuses where com_port = 'COM7'"), "FM-1");
}

TEST_F(ModemgateCycle, ResultSentAgainAroundTheIccidQueriesAnswersNeither) {
    // The ICCID keys what is remembered of the PINs sent: read wrong, a wrong PIN
    // would go to the SIM again.
    const struct {
        const char* name;
        json fake;
    } cases[] = {
        {"before the queries, within the settle",
         {{"again", {{{"after", "AT+CGMM"}, {"line", "OK"}, {"delay", 0.1}, {"ordered", false}}}},
          {"split", {{{"match", "AT+CCID=?"}, {"at", {2}}, {"delay", 0.3}}}}}},
        {"after the test command, later than the settle, before the ICCID's answer",
         {{"again", {{{"after", "AT+CCID=?"}, {"line", "OK"}, {"delay", 0.4}, {"ordered", false}}}},
          {"split", {{{"match", "AT+CCID"}, {"at", {0}}, {"delay", 0.6}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        db_->ExecSQL("delete from modem_statuses");
        StartFake(c.fake);
        WriteSettings();
        Start().UtmrMainTimer();
        EXPECT_EQ(db_->ScalarText("select iccid from modem_statuses where com_port = 'COM7'"), "8949000012345678901")
            << Log();
    }
}

TEST_F(ModemgateCycle, EmptySlotsInEveryMannerAreSkippedQuietly) {
    for (const char* manner : {"ok", "error", "cmgr0"}) {
        SCOPED_TRACE(manner);
        Stop();
        db_->ExecSQL("delete from modem_smses");
        StartFake({{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}, {"empty_slot", manner}}},
                   {"messages",
                    {{{"storage", "SM"}, {"index", 2}, {"deliver", {{"number", "+49170555"}, {"text", "hi"}}}}}}});
        WriteSettings();
        Start().UtmrMainTimer();
        EXPECT_EQ(db_->Scalar("select count(*) from modem_smses where sms_type = 1"), 1);
        EXPECT_EQ(fake_->Transcript()["deleted"], json::parse(R"([["SM", 2]])"));
        EXPECT_EQ(Log().find("Received error from COM7: +CMS ERROR: 321"), std::string::npos);
    }
}

TEST_F(ModemgateCycle, UnpluggedAndReplugedModemIsServedAgain) {
    StartFake({{"unplug", {{"after", "AT+CREG?"}, {"for", 0.3}}}});
    WriteSettings();
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    ASSERT_EQ(fake_->Transcript()["unplugged"].get<int>(), 1);
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            s.UtmrMainTimer();
            return SmsType(id) == 4;
        },
        60s));
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
}

// ---- the database and the watchdog ----

TEST_F(ModemgateCycle, LostDatabaseConnectionIsMadeAgain) {
    StartFake({});
    WriteSettings();
    TTalvoModemgate& s = Start();
    s.UtmrMainTimer();
    // Every other attachment is cut, as a restart of the database server does.
    db_->ExecSQL("delete from mon$attachments where mon$attachment_id <> current_connection");
    const int32_t id = Queue("491701234567", "hello", datetime::IncDay(datetime::Now(), 1));
    s.UtmrMainTimer();
    EXPECT_EQ(SmsType(id), 4);
    EXPECT_EQ(fake_->Transcript()["submits"].size(), 1u);
}

TEST_F(ModemgateCycle, DatabaseServerThatCannotStartIsReported) {
    StartFake({});
    WriteSettings();
    UseDatabaseServerService("NoSuchDatabaseServer");
    Start();
    const std::string log = Log();
    EXPECT_NE(log.find("Unable to start FireBird server: "), std::string::npos) << log;
    EXPECT_NE(log.find("Database is not connected."), std::string::npos) << log;
}

TEST_F(ModemgateCycle, WatchMeIsSentOnceTheDatabaseIsReachable) {
    StartFake({});
    WriteSettings();
    // The database server is down at start and comes up later.
    UseDatabaseServerService("NoSuchDatabaseServer");
    TTalvoModemgate& s = Start();
    ASSERT_NE(Log().find("Database is not connected."), std::string::npos);
    EXPECT_EQ(WdCount(wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog), 0u);
    UseDatabaseServerService("");
    s.UtmrMainTimer();
    EXPECT_EQ(WdCount(wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog), 1u);
    s.UtmrMainTimer();
    EXPECT_EQ(WdCount(wdmtWatchByMe, wdmsrModemService, wdmsrWatchdog), 1u);
}

TEST_F(ModemgateCycle, StopWhileATickExcludesAModem) {
    // The tick erases the refused modem from the list the stop walks.
    StartFake({{"sim", {{"state", "SIM PIN"}, {"pin", "1234"}}}});
    WriteSettings([](TModemSettings& m) { m.PINCode = "9999"; });
    TTalvoModemgate& s = Start();
    std::thread tick([&] { s.UtmrMainTimer(); });
    ASSERT_TRUE(test::WaitUntil([&] { return CountCommands("AT+CPIN=") == 1; }, 30s));
    Stop();
    tick.join();
}

}  // namespace
