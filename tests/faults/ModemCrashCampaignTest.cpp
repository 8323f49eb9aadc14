// The crash campaign on the modem road: a burst of request mails that relaygate
// queues for two fake modems served by modemgate, while relaygate and modemgate are
// each killed with SIGKILL at random moments and started again (the first kill of
// modemgate and every other one after it the moment it starts a write of
// run/Modemgate.state; a run of two kills or more fails when none came), some submits get no
// answer from the modem, and for a while in the middle of the burst the database
// refuses modemgate's records of its sends. After every kill Modemgate.state is a
// whole file. Afterwards every request has exactly one outcome, nothing is lost, an
// SMS whose submit got no answer never went out again, an SMS went out twice only
// when modemgate was killed between the modem's acceptance and its record, and one
// failed without going out only when modemgate was killed between writing its part
// as awaiting its answer and handing it over.
// TALVO_FAULTS_MODEM_N / TALVO_FAULTS_MODEM_K (else TALVO_FAULTS_N / TALVO_FAULTS_K;
// defaults 400 requests, 40 kills), TALVO_FAULTS_SEED,
// TALVO_FAULTS_MODEM_AIR_TIME (seconds per SMS on the air, default 0.3) and
// TALVO_FAULTS_MODEM_SILENT_EVERY (every n-th submit unanswered, default 8) choose the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include "faults/Campaign.h"
#include "faults/ModemRoad.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

// In the log line of every record the database refused.
constexpr const char* kRefusedByTheCampaign = "refused by the campaign";

// How many submits without an answer had the record of their outcome refused: the
// log entry after the one that says so is the refusal.
int UnansweredRecordsRefused(const std::string& log) {
    int n = 0;
    for (size_t at = log.find("never answered the SMS"); at != std::string::npos;
         at = log.find("never answered the SMS", at + 1)) {
        const size_t next = log.find("]  ", log.find('\n', at));
        if (next == std::string::npos) break;
        if (log.compare(next + 3, 29, "Cannot record the send attemp") == 0) ++n;
    }
    return n;
}

// One moment modemgate was killed: how many messages each modem had been given by
// then (the one in the air included).
struct ModemKill {
    int number = 0;
    std::vector<size_t> submitsBefore;
};

struct ModemTally {
    int relaygateKills = 0, modemgateKills = 0;
    int submitted = 0;                     // accepted submits
    int rows = 0;                          // journal rows handed to a modem
    int submittedTwice = 0, twiceInWindow = 0, twiceOutsideWindow = 0;
    int neverSubmitted = 0;                // handed to a modem, never accepted by one
    int failedBeforeItWent = 0;            // of those: failed as unanswered after a kill
    int queuedTwice = 0;                   // journal rows with more than one modem row
    int notSent = 0;                       // modem rows not marked sent
    int unanswered = 0;                    // submits the modem took without an answer
    int unansweredSentAgain = 0;           // of those: the same SMS accepted again later
    int recordsRefused = 0;                // send records the database refused
    int unansweredRefused = 0;             // of those: the outcome of an unanswered submit
    std::vector<std::string> details;

    std::string Summary() const {
        std::string s;
        s += "kills: relaygate " + std::to_string(relaygateKills) + ", modemgate " + std::to_string(modemgateKills) +
             "\n";
        s += "journal rows handed to a modem: " + std::to_string(rows) + "; SMS accepted by the modems: " +
             std::to_string(submitted) + "\n";
        s += "SMS submitted twice: " + std::to_string(submittedTwice) + " (after a modemgate kill between the "
             "modem's acceptance and its record: " + std::to_string(twiceInWindow) + ", elsewhere: " +
             std::to_string(twiceOutsideWindow) + ")\n";
        s += "journal rows never submitted: " + std::to_string(neverSubmitted) + "; failed as unanswered after a "
             "modemgate kill before their part went: " + std::to_string(failedBeforeItWent) + "\n";
        s += "journal rows queued for a modem twice: " + std::to_string(queuedTwice) + "\n";
        s += "modem rows not marked sent: " + std::to_string(notSent) + "\n";
        s += "unanswered submits: " + std::to_string(unanswered) + "; send records the database refused: " +
             std::to_string(recordsRefused) + " (of unanswered submits: " + std::to_string(unansweredRefused) +
             ")\n";
        s += "unanswered submits sent again: " + std::to_string(unansweredSentAgain) + "\n";
        for (const auto& l : details) s += "  " + l + "\n";
        return s;
    }
    bool Clean() const {
        return twiceOutsideWindow == 0 && neverSubmitted == 0 && queuedTwice == 0 && notSent == 0 &&
               unansweredSentAgain == 0;
    }
};

ModemTally EvaluateModems(Campaign& c, ModemRoad& road, const std::vector<ModemKill>& kills) {
    ModemTally t;
    t.modemgateKills = static_cast<int>(kills.size());

    // Per modem and number: the places of the accepted submits, and of those the
    // modem never answered.
    std::map<std::string, std::vector<size_t>> accepted;  // "<modem>|<number>"
    std::map<std::string, std::vector<size_t>> silent;
    for (size_t m = 0; m < road.Modems(); ++m) {
        const nlohmann::json submits = road.Modem(m).Submits();
        for (size_t i = 0; i < submits.size(); ++i) {
            if (!FakeModemPort::Accepted(submits[i])) continue;
            std::string number = submits[i].value("number", "");
            if (!number.empty() && number[0] == '+') number.erase(0, 1);
            accepted[std::to_string(m) + "|" + number].push_back(i);
            ++t.submitted;
            if (submits[i].value("silent", false)) {
                silent[std::to_string(m) + "|" + number].push_back(i);
                ++t.unanswered;
            }
        }
    }
    for (const auto& [key, at] : silent) {
        const std::vector<size_t>& all = accepted[key];
        const size_t first = at.front();
        const size_t later =
            static_cast<size_t>(std::count_if(all.begin(), all.end(), [first](size_t i) { return i > first; }));
        if (later == 0) continue;
        t.unansweredSentAgain += static_cast<int>(later);
        const size_t m = static_cast<size_t>(std::stoi(key.substr(0, key.find('|'))));
        t.details.push_back(road.Modem(m).Com() + " " + key.substr(key.find('|') + 1) + ": unanswered submit " +
                            std::to_string(at.front() + 1) +
                            " accepted again " + std::to_string(later) + " time(s)");
    }
    const std::string log = road.Log();
    t.recordsRefused = static_cast<int>(Campaign::Count(log, kRefusedByTheCampaign));
    t.unansweredRefused = UnansweredRecordsRefused(log);
    for (const auto& [key, at] : accepted) {
        const size_t m = static_cast<size_t>(std::stoi(key.substr(0, key.find('|'))));
        for (size_t s = 1; s < at.size(); ++s) {
            ++t.submittedTwice;
            const ModemKill* kill = nullptr;
            for (const auto& k : kills)
                if (k.submitsBefore[m] > at[s - 1] && k.submitsBefore[m] <= at[s]) {
                    kill = &k;
                    break;
                }
            const bool inWindow = kill && kill->submitsBefore[m] == at[s - 1] + 1;
            (inWindow ? t.twiceInWindow : t.twiceOutsideWindow)++;
            t.details.push_back(road.Modem(m).Com() + " " + key.substr(key.find('|') + 1) + ": submits " +
                                std::to_string(at[s - 1] + 1) + " and " + std::to_string(at[s] + 1) +
                                (kill ? ", modemgate kill " + std::to_string(kill->number) +
                                            (inWindow ? " right after the first" : " later")
                                      : ", no modemgate kill between"));
        }
    }

    fb::Dataset ds = c.db->QuerySQL(
        "SELECT m.history_id, m.com_port, m.receiver_phone, m.sms_type, "
        "(SELECT COUNT(*) FROM modem_smses o WHERE o.history_id = m.history_id) FROM modem_smses m "
        "WHERE m.history_id > 0 ORDER BY m.id");
    std::set<int> seen;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        const int history = ds.FieldByIndex(0).AsInteger();
        const std::string com = ds.FieldByIndex(1).AsString();
        const std::string number = ds.FieldByIndex(2).AsString();
        if (ds.FieldByIndex(4).AsInteger() > 1 && seen.insert(history).second) {
            ++t.queuedTwice;
            t.details.push_back("journal row " + std::to_string(history) + " queued for a modem " +
                                std::to_string(ds.FieldByIndex(4).AsInteger()) + " times");
        }
        if (ds.FieldByIndex(3).AsInteger() != 4) {
            ++t.notSent;
            t.details.push_back("modem row of journal row " + std::to_string(history) + " has sms_type " +
                                std::to_string(ds.FieldByIndex(3).AsInteger()));
        }
        ++t.rows;
        size_t m = 0;
        while (m < road.Modems() && road.Modem(m).Com() != com) ++m;
        if (!accepted.count(std::to_string(m) + "|" + number)) {
            // Its part was on disk as awaiting its answer when modemgate was killed,
            // before it went: the restarted driver cannot know and fails it.
            const bool unanswered = Campaign::Count(log, "never answered the SMS to \"" + number + "\"") > 0;
            ++(unanswered ? t.failedBeforeItWent : t.neverSubmitted);
            t.details.push_back("journal row " + std::to_string(history) + " (" + number + " on " + com +
                                ") never submitted" + (unanswered ? ", failed as unanswered" : ""));
        }
    }
    return t;
}

TEST(ModemCrashCampaign, EveryRequestHasExactlyOneOutcome) {
    const int n = std::max(1, EnvInt("TALVO_FAULTS_MODEM_N", EnvInt("TALVO_FAULTS_N", 400)));
    const int k = std::max(0, EnvInt("TALVO_FAULTS_MODEM_K", EnvInt("TALVO_FAULTS_K", 40)));
    const unsigned seed = EnvSeed();
    double airTime = 0.3;
    if (const char* v = std::getenv("TALVO_FAULTS_MODEM_AIR_TIME"); v && *v) airTime = std::atof(v);
    const int silentEvery = std::max(0, EnvInt("TALVO_FAULTS_MODEM_SILENT_EVERY", 8));
    std::mt19937 random(seed);
    std::cout << "modem crash campaign: " << n << " requests, " << k << " kills, air time " << airTime
              << " s, every " << silentEvery << ". submit unanswered, seed " << seed << std::endl;

    GuardAgainstHang(CampaignLimit(n, k));
    Campaign c;
    c.StartGateway(R"({"login": "acme", "password": "s3cret", "sendAnswer": "1|OK"})");
    ModemRoad road(c, {"COM7", "COM8"}, airTime, silentEvery);
    road.WriteModems();
    road.AddRecordRefusal();
    // Every sender has a modem: nothing goes to the gateway.
    c.db->ExecSQL("UPDATE USERS SET send_with = 'COM7' WHERE email <> 'bob@example.test'");
    c.db->ExecSQL("UPDATE USERS SET send_with = 'COM8' WHERE email = 'bob@example.test'");
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i) requests.push_back(Request::Make(i));

    ASSERT_TRUE(road.Start()) << road.Log();
    ASSERT_TRUE(c.Start()) << c.Log();
    std::vector<KillMark> relaygateKills;
    std::vector<ModemKill> modemKills;
    int killsBeforeRename = 0, killsAfterRename = 0, killsInPlace = 0, killsWithoutWrite = 0;
    std::vector<std::string> stateProblems;
    size_t next = 0;
    std::uniform_int_distribution<int> pause(100, 2500);
    // The two programs are killed in turn, the first one chosen at random, so that
    // even a short run kills each.
    bool modemgateNext = std::bernoulli_distribution(0.5)(random);
    // The database refuses modemgate's records from the first third of the waves on,
    // until the middle third is over, ten seconds have passed and the records of two
    // unanswered submits (of any two submits when none goes unanswered) were refused.
    const int refuseFrom = k / 3, refuseUntil = std::max(refuseFrom + 1, 2 * k / 3);
    bool refusing = false;
    auto refusingSince = std::chrono::steady_clock::now();
    const auto refusedEnough = [&] {
        if (std::chrono::steady_clock::now() - refusingSince < 10s) return false;
        const std::string log = road.Log();
        return (silentEvery > 0 ? UnansweredRecordsRefused(log) : Campaign::Count(log, kRefusedByTheCampaign)) >= 2;
    };
    for (int wave = 0; wave <= k; ++wave) {
        const size_t end = static_cast<size_t>(n) * static_cast<size_t>(wave + 1) / static_cast<size_t>(k + 1);
        for (; next < end; ++next) c.Deliver(requests[next]);
        if (wave == refuseFrom) {
            road.RefuseRecords(refusing = true);
            refusingSince = std::chrono::steady_clock::now();
        }
        if (refusing && wave >= refuseUntil && refusedEnough()) road.RefuseRecords(refusing = false);
        if (wave == k) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (!c.Running()) ADD_FAILURE() << "relaygate ended by itself before kill " << wave + 1;
        if (!road.Running()) ADD_FAILURE() << "modemgate ended by itself before kill " << wave + 1;
        const bool killModemgate = modemgateNext;
        modemgateNext = !modemgateNext;
        if (killModemgate) {
            if (modemKills.size() % 2 == 0) {
                // The first waits longer: the burst may not have reached the modems yet.
                switch (road.KillDuringStateWrite(modemKills.empty() ? 30s : 5s)) {
                    case ModemRoad::StateWriteKill::BeforeTheRename: ++killsBeforeRename; break;
                    case ModemRoad::StateWriteKill::AfterTheRename: ++killsAfterRename; break;
                    case ModemRoad::StateWriteKill::NoWrite: ++killsWithoutWrite; break;
                    case ModemRoad::StateWriteKill::InPlace:
                        ++killsInPlace;
                        stateProblems.push_back("written in place, found at kill " + std::to_string(wave + 1));
                        break;
                }
            } else {
                road.Kill();
            }
            // The old file or the new one, whole.
            if (const std::string problem = road.StateProblem(); !problem.empty())
                stateProblems.push_back("after kill " + std::to_string(wave + 1) + ": " + problem);
            // The message in the air when the driver died still reaches the modem.
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(airTime * 1000) + 500));
            ModemKill mark{wave + 1, {}};
            for (size_t m = 0; m < road.Modems(); ++m) mark.submitsBefore.push_back(road.SubmitCount(m));
            modemKills.push_back(mark);
            ASSERT_TRUE(road.Start()) << "modemgate did not start again after kill " << wave + 1;
        } else {
            c.Kill();
            relaygateKills.push_back({wave + 1, 0, Campaign::Peers().SinkMessages().size(),
                                      LogEndsInReplySend(c.Log())});
            ASSERT_TRUE(c.Start()) << "relaygate did not start again after kill " << wave + 1;
        }
    }

    if (refusing) {
        WaitUntil(refusedEnough, std::chrono::seconds(180), 500ms);
        road.RefuseRecords(false);
    }

    // Settled: the mail side done, no row left for a modem, the modems quiet. The
    // modems submit one SMS at a time, so a loaded machine takes long: the wait gives
    // up only when no SMS was submitted for three minutes while work was left.
    size_t submits = 0;
    auto quietSince = std::chrono::steady_clock::now();
    auto lastSubmit = quietSince;
    bool stuck = false;
    const bool ended = WaitUntil(
        [&] {
            size_t now = 0;
            for (size_t m = 0; m < road.Modems(); ++m) now += road.SubmitCount(m);
            bool idle = c.Settled();
            try {
                idle = idle && c.db->Scalar("SELECT COUNT(*) FROM modem_smses WHERE sms_type = 3") == 0;
            } catch (const std::exception&) {
                idle = false;
            }
            const auto t = std::chrono::steady_clock::now();
            if (now != submits) lastSubmit = t;
            if (now != submits || !idle) {
                submits = now;
                quietSince = t;
                stuck = t - lastSubmit > 180s;
                return stuck;
            }
            return t - quietSince > 5s;
        },
        std::chrono::seconds(3 * (180 + n)), 500ms);
    const bool settled = ended && !stuck;

    const Tally tally = c.Evaluate(requests, relaygateKills);
    ModemTally modems = EvaluateModems(c, road, modemKills);
    modems.relaygateKills = static_cast<int>(relaygateKills.size());
    const int stateWriteKills = killsBeforeRename + killsAfterRename + killsInPlace;
    std::cout << "---- modem crash campaign summary (seed " << seed << ") ----\n"
              << tally.Summary() << modems.Summary() << "modemgate kills during a write of Modemgate.state: "
              << killsBeforeRename << " before its rename, " << killsAfterRename << " after it; "
              << killsWithoutWrite << " found no write to wait for"
              << (stateWriteKills == 0 ? "; no kill during a write of Modemgate.state came up in this run" : "")
              << "\n";
    for (const auto& p : stateProblems) std::cout << "  Modemgate.state " << p << "\n";
    std::cout << std::flush;
    EXPECT_TRUE(settled) << "the burst did not finish";
    EXPECT_TRUE(tally.Clean());
    EXPECT_TRUE(modems.Clean());
    EXPECT_LE(tally.repliesDuplicatedInWindow, tally.kills);
    EXPECT_LE(modems.twiceInWindow, modems.modemgateKills);
    EXPECT_LE(modems.failedBeforeItWent, modems.modemgateKills);
    EXPECT_TRUE(stateProblems.empty());
    if (k >= 2) {
        EXPECT_GT(stateWriteKills, 0) << "no modemgate kill came during a write of Modemgate.state, seed " << seed;
    }
    EXPECT_EQ(c.GatewaySends(), 0u);
    EXPECT_TRUE(c.Running()) << "relaygate ended";
    EXPECT_TRUE(road.Running()) << "modemgate ended";
}

}  // namespace
}  // namespace talvo::test
