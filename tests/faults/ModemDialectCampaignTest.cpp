// The campaign of modem dialects: the real modemgate serves fake modems that answer
// in the forms TS 27.005/27.007 allow and modems in the field show, drawn from a seed
// per modem (tests/peers/modem/fakemodem.py, class Dialect): echo on and off,
// unsolicited lines (+CMTI, +CDSI, +CDS, RING, ^RSSI and other vendor lines) between
// any two lines of an answer, a final result or +CMGS line that comes late in a write
// of its own (even after the driver gave up waiting) or again a little later, while
// the driver has gone on (even inside a later answer), errors with a number or as text
// (AT+CMEE=2), +CMGS with and without its second field, references at the edges and
// wrapping past 255, an OK without +CMGS, refusals, temporary and for good, and a
// network that takes a while. Rows are queued in waves over many ticks, and now and
// then Modemgate.state cannot be written for a while. Afterwards:
// - a part the modem accepted was never submitted again;
// - every row ended in one state that matches what the modem did with it: sent, its
//   parts with the reference each answer announced (-1 where none could be read), or
//   failed for good after a refusal for good;
// - every status report the driver deleted from the modem was applied to its part
//   (none was taken for another slot's, or deleted before its SMS was recorded);
// - the driver's own time per SMS (from the modem's answer to its next command, from
//   its "AT" to the last part) stayed within its bound.
// TALVO_FAULTS_DIALECT_N rows (else TALVO_FAULTS_N; default 300) in
// TALVO_FAULTS_DIALECT_WAVES waves (else TALVO_FAULTS_K; default 6) over
// TALVO_FAULTS_DIALECT_MODEMS modems (default 1; each tick serves them in turn, and
// each has a dialect of its own); TALVO_FAULTS_DIALECT_BOUND_MS, the
// bound of the driver's own time per SMS (default 3000); TALVO_FAULTS_SEED replays the
// dialects' choices; TALVO_FAULTS_DIALECT_P changes their chances (below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/ModemSettings.h"
#include "data/TestConnection.h"
#include "data/fb/Firebird.h"
#include "faults/FakeModemPort.h"
#include "faults/HangGuard.h"
#include "faults/Knobs.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// A field of the fake's transcript; a missing or null one gives the default.
template <class T>
T Field(const json& e, const char* key, T fallback) {
    const auto it = e.find(key);
    if (it == e.end() || it->is_null()) return fallback;
    return it->get<T>();
}

std::string Pad(int i, int width) {
    std::string s = std::to_string(i);
    return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(s.size()))), '0') + s;
}

// One queued row.
struct Row {
    int32_t id = 0;
    size_t modem = 0;
    std::string number;  // as the modem sees it
};

// TALVO_FAULTS_DIALECT_P: the dialects' chances that differ from the generator's
// defaults, as JSON ({"loose": 0}), for a look at one manner alone.
json Chances() {
    const char* p = std::getenv("TALVO_FAULTS_DIALECT_P");
    return p && *p ? json::parse(p) : json::object();
}

// A private installation whose modemgate serves the fake modems.
class DialectRig {
public:
    DialectRig(size_t modems, unsigned seed, std::mt19937& random) {
        fs::create_directories(appDir);
        fs::copy_file(MODEMGATE_PROGRAM, appDir + "/modemgate");
        fs::permissions(appDir + "/modemgate", fs::perms::owner_all, fs::perm_options::add);
        WriteAll(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNEL\\Talvodesk]\r\nAppDir=" + appDir + "/\r\n");
        Installation(appDir).Set("Modem", "DeviceFolder", devices.path());
        TSettingsXML settings(appDir + "/settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        // Debug: the ticks are counted by their first line. A log that is kept
        // (TALVO_FAULTS_LOG_DIR) has the line's traffic too, to replay a seed by.
        const char* keep = std::getenv("TALVO_FAULTS_LOG_DIR");
        settings.SetLogLevel(keep && *keep ? 0 : 1);
        for (size_t m = 0; m < modems; ++m) {
            const json scenario = {{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 12}}}}},
                                   {"reports", {{"status", 0}}},
                                   // A few references before 255: they wrap early in the run.
                                   {"next_mr", 250 + static_cast<int>(random() % 6)},
                                   {"dialect", {{"seed", seed + m}, {"p", Chances()}}},
                                   {"transcript_commands", false}};
            fakes.push_back(std::make_unique<FakeModemPort>(devices.path(), Com(m), scenario));
            auto s = std::make_shared<TModemSettings>(Com(m), "", Phone(m), true, false, std::vector<std::string>{},
                                                      115200, smsptDontSend, std::vector<std::string>{}, "", "", 0);
            settings.SetModem(settings.AddModem(s), s);
        }
        if (!settings.SaveSettings()) throw std::runtime_error("cannot save the modems");
        fb::UseEngineFolder(appDir + "/firebird");
        db = std::make_unique<TestConnection>(appDir);
        if (!db->ConnectToDB()) throw std::runtime_error("database: " + (db->errors.empty() ? "" : db->errors.back()));
    }
    ~DialectRig() {
        if (const char* keep = std::getenv("TALVO_FAULTS_LOG_DIR"); keep && *keep) {
            std::error_code ec;
            fs::create_directories(keep, ec);
            fs::copy_file(appDir + "/Log/modemgate.log",
                          std::string(keep) + "/modemgate-dialects-" + std::to_string(::getpid()) + ".log",
                          fs::copy_options::overwrite_existing, ec);
        }
        Stop();
    }

    static std::string Com(size_t m) { return "COM" + std::to_string(7 + m); }
    static std::string Phone(size_t m) { return "+4179000000" + std::to_string(7 + m); }

    bool Start() {
        modemgate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/modemgate"}, false);
        return WaitUntil([&] { return Count(Log(), "Service started") > 0; }, 90s, 20ms);
    }
    void Stop() {
        if (!modemgate) return;
        modemgate->Signal(SIGTERM);
        WaitUntil([&] { return modemgate->Exited(); }, 30s, 50ms);
        modemgate->Terminate();
        modemgate.reset();
    }
    bool Running() { return modemgate && !modemgate->Exited(); }
    std::string Log() const { return ReadAll(appDir + "/Log/modemgate.log"); }
    size_t Ticks() const { return Count(Log(), "Iteration started."); }

    // Modemgate.state out of reach (a folder where the file belongs; the file itself
    // set aside), or back.
    void StateUnwritable(bool on) {
        const std::string path = appDir + "/run/Modemgate.state", aside = path + ".aside";
        if (on) {
            // modemgate may write the file between the two steps: then again.
            for (int i = 0; i < 100; ++i) {
                if (fs::is_regular_file(path)) fs::rename(path, aside);
                if (::mkdir(path.c_str(), 0700) == 0) return;
            }
            throw std::runtime_error("cannot put a folder where Modemgate.state belongs");
        }
        fs::remove(path);
        // A file modemgate wrote meanwhile is newer than the one set aside. Never two
        // links at once: modemgate reads only a file with one.
        if (fs::exists(aside) &&
            (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST))
            fs::remove(aside);
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    TempDir devices;
    std::vector<std::unique_ptr<FakeModemPort>> fakes;
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> modemgate;
};

// What a modem did with one submitted message.
struct Submit {
    std::string key;  // the part: its number in PDU mode, its text in text mode
    bool accepted = false;
    std::string error;
    json announced;  // the reference its answer gave, or null
    double ownTime = 0;
};

struct DialectTally {
    int rows = 0, sent = 0, failed = 0, notEnded = 0;
    int submits = 0, accepted = 0, refused = 0, cancelled = 0;
    int unknownReferences = 0;
    int submittedAgain = 0, wrongState = 0, overBound = 0;
    int reportsDeleted = 0, reportsLost = 0;
    double maxOwnTime = 0;
    std::vector<double> ownTimes;
    std::map<std::string, int> dialect;  // what the fakes did, summed
    std::vector<std::string> details;

    bool Clean() const {
        return submittedAgain == 0 && notEnded == 0 && wrongState == 0 && overBound == 0 && reportsLost == 0;
    }
    std::string Summary() const {
        std::string s = "rows: " + std::to_string(rows) + " (sent " + std::to_string(sent) + ", failed for good " +
                        std::to_string(failed) + ", not ended " + std::to_string(notEnded) + ")\n";
        s += "submits: " + std::to_string(submits) + " (accepted " + std::to_string(accepted) + ", refused " +
             std::to_string(refused) + ", kept back after the prompt " + std::to_string(cancelled) + ")\n";
        s += "parts sent with an unknown reference: " + std::to_string(unknownReferences) + "\n";
        s += "parts submitted again after the modem accepted them: " + std::to_string(submittedAgain) + "\n";
        s += "rows whose end does not match what the modem did: " + std::to_string(wrongState) + "\n";
        s += "status reports deleted from the modem: " + std::to_string(reportsDeleted) +
             "; of those never applied to the part they answer: " + std::to_string(reportsLost) + "\n";
        std::vector<double> sorted = ownTimes;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        s += "the driver's own time per SMS: median " + std::to_string(median) + " s, at most " +
             std::to_string(maxOwnTime) + " s; over the bound: " + std::to_string(overBound) + "\n";
        s += "the dialects:";
        for (const auto& [what, n] : dialect) s += " " + what + " " + std::to_string(n) + ";";
        s += "\n";
        for (const auto& d : details) s += "  " + d + "\n";
        return s;
    }
};

DialectTally Evaluate(DialectRig& rig, const std::vector<Row>& rows, double boundSeconds) {
    DialectTally t;
    std::map<std::string, const Row*> byNumber;
    for (const Row& r : rows) byNumber[r.number] = &r;
    std::map<int32_t, std::vector<Submit>> submitsOf;
    for (size_t m = 0; m < rig.fakes.size(); ++m) {
        const json transcript = rig.fakes[m]->Transcript();
        const json dialect = transcript.value("dialect", json::object());
        for (const auto& [what, n] : dialect.items()) t.dialect[what] += n.is_number() ? n.get<int>() : 0;
        const json submits = transcript.value("submits", json::array());
        for (const json& e : submits) {
            ++t.submits;
            if (Field(e, "cancelled", false)) {
                ++t.cancelled;
                continue;
            }
            const auto row = byNumber.find(Field<std::string>(e, "number", ""));
            if (row == byNumber.end()) {
                ++t.wrongState;
                t.details.push_back("a submit to " + Field<std::string>(e, "number", "?") + " that no row asked for");
                continue;
            }
            Submit s;
            const json part = e.value("part", json());
            s.key = Field<std::string>(e, "mode", "") == "pdu" ? "part " + part.dump()
                                                               : "text " + Field<std::string>(e, "text", "");
            s.accepted = FakeModemPort::Accepted(e);
            s.error = Field<std::string>(e, "error", "");
            s.announced = e.value("announced", json());
            s.ownTime = Field(e, "own_time", 0.0);
            (s.accepted ? t.accepted : t.refused)++;
            t.maxOwnTime = std::max(t.maxOwnTime, s.ownTime);
            t.ownTimes.push_back(s.ownTime);
            if (s.ownTime > boundSeconds) {
                ++t.overBound;
                t.details.push_back(row->second->number + ": the driver spent " + std::to_string(s.ownTime) +
                                    " s of its own on the SMS");
            }
            submitsOf[row->second->id].push_back(s);
        }
        // A report the driver deleted was read for its own slot: applied to its part,
        // unless the part's reference was unknown.
        for (const json& report : transcript.value("deleted_reports", json::array())) {
            ++t.reportsDeleted;
            const std::string number = Field<std::string>(report, "number", "");
            const auto row = byNumber.find(number);
            if (row == byNumber.end()) continue;
            fb::Dataset ds = rig.db->QuerySQL(
                "SELECT talvosms_status FROM sent_sms_statuses WHERE modem_sms_id = :id AND message_reference = :mr",
                {{"id", int64_t{row->second->id}}, {"mr", int64_t{Field(report, "mr", -1)}}});
            for (ds.First(); !ds.Eof(); ds.Next()) {
                if (ds.FieldByIndex(0).AsInteger() == 11) continue;
                ++t.reportsLost;
                t.details.push_back(number + ": the status report for reference " + report["mr"].dump() +
                                    " was deleted from the modem, but its part has status " +
                                    std::to_string(ds.FieldByIndex(0).AsInteger()));
            }
        }
    }

    for (const Row& r : rows) {
        ++t.rows;
        const std::vector<Submit>& all = submitsOf[r.id];
        std::set<std::string> taken;
        std::vector<const Submit*> accepted;
        for (const Submit& s : all) {
            if (taken.count(s.key)) {
                ++t.submittedAgain;
                t.details.push_back(r.number + ": " + s.key + " submitted again after the modem accepted it");
            }
            if (s.accepted) {
                taken.insert(s.key);
                accepted.push_back(&s);
            }
        }
        const int64_t type = rig.db->Scalar("SELECT sms_type FROM modem_smses WHERE id = :id", {{"id", int64_t{r.id}}});
        std::vector<std::pair<int, int>> parts;  // reference, status
        fb::Dataset ds = rig.db->QuerySQL(
            "SELECT message_reference, talvosms_status FROM sent_sms_statuses WHERE modem_sms_id = :id "
            "ORDER BY part_number",
            {{"id", int64_t{r.id}}});
        for (ds.First(); !ds.Eof(); ds.Next())
            parts.emplace_back(ds.FieldByIndex(0).AsInteger(), ds.FieldByIndex(1).AsInteger());
        std::set<int> statuses;
        for (const auto& p : parts) statuses.insert(p.second);
        const auto wrong = [&](const std::string& why) {
            ++t.wrongState;
            std::string said;
            for (const Submit& s : all)
                said += " [" + s.key + ": " + (s.accepted ? "accepted, " + s.announced.dump() : s.error) + "]";
            t.details.push_back(r.number + ": " + why + "; the modem's answers:" + said);
        };
        if (type != 4 || parts.empty()) {
            ++t.notEnded;
            t.details.push_back(r.number + ": not ended (sms_type " + std::to_string(type) + ", " +
                                std::to_string(parts.size()) + " part rows)");
            continue;
        }
        if (std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.second == 10 || p.second == 11; })) {
            ++t.sent;
            if (parts.size() != accepted.size()) {
                wrong("sent with " + std::to_string(parts.size()) + " parts, but the modem accepted " +
                      std::to_string(accepted.size()));
                continue;
            }
            for (size_t i = 0; i < parts.size(); ++i) {
                const json& announced = accepted[i]->announced;
                const int expected = announced.is_number() ? announced.get<int>() : -1;
                if (expected < 0) ++t.unknownReferences;
                if (parts[i].first != expected)
                    wrong("part " + std::to_string(i + 1) + " has reference " + std::to_string(parts[i].first) +
                          ", the modem announced " + (announced.is_null() ? "none" : announced.dump()));
                if (parts[i].second == 11 && expected < 0)
                    wrong("part " + std::to_string(i + 1) + " without a reference has a status report");
            }
        } else if (statuses == std::set<int>{55}) {
            ++t.failed;
            const std::string last = all.empty() ? "" : all.back().error;
            const bool forGood = last == "+CMS ERROR: 330" ||
                                 (last == "+CMS ERROR: 304" && all.back().key.rfind("text ", 0) == 0);
            if (!forGood) wrong("failed for good, but the modem's last answer was \"" + last + "\"");
        } else {
            wrong("part statuses " + json(statuses).dump());
        }
    }
    return t;
}

TEST(ModemDialectCampaign, EveryAcceptedSmsGoesOnceAndEveryRowEndsOnce) {
    const int n = std::max(1, EnvInt("TALVO_FAULTS_DIALECT_N", EnvInt("TALVO_FAULTS_N", 300)));
    const int waves = std::max(1, EnvInt("TALVO_FAULTS_DIALECT_WAVES", EnvInt("TALVO_FAULTS_K", 6)));
    const size_t modems = static_cast<size_t>(std::max(1, EnvInt("TALVO_FAULTS_DIALECT_MODEMS", 1)));
    const double bound = std::max(1, EnvInt("TALVO_FAULTS_DIALECT_BOUND_MS", 3000)) / 1000.0;
    const unsigned seed = EnvSeed();
    const std::string replay = "seed " + std::to_string(seed) + " (TALVO_FAULTS_SEED=" +
                               std::to_string(seed) + " replays it)";
    std::cout << "modem dialect campaign: " << n << " rows in " << waves << " waves over " << modems << " modems, "
              << replay << std::endl;
    GuardAgainstHang(CampaignLimit(n, waves));
    std::mt19937 random(seed);
    DialectRig rig(modems, seed, random);

    std::vector<Row> rows;
    const auto queue = [&](int i) {
        Row r;
        r.modem = static_cast<size_t>(i) % modems;
        r.number = "+41791" + Pad(i, 6);
        // Now and then two parts, now and then UCS2.
        std::string text = "dialect row " + std::to_string(i);
        if (i % 6 == 0) text += " " + std::string(170, 'x');
        if (i % 6 == 1) text += " Привет";
        const int parts = i % 6 == 0 ? 2 : 1;
        ASSERT_TRUE(rig.db->AddSMSToModemSMSes(0, parts, DialectRig::Com(r.modem), DialectRig::Phone(r.modem),
                                               r.number, text, datetime::IncDay(datetime::Now(), 1)));
        r.id = static_cast<int32_t>(rig.db->Scalar("SELECT MAX(id) FROM modem_smses"));
        rows.push_back(r);
    };

    ASSERT_TRUE(rig.Start()) << rig.Log();
    // Modemgate.state goes out of reach at a moment of the wave's tick, and comes back
    // a while after modemgate found out.
    std::uniform_int_distribution<int> before(0, 5000), after(0, 1500);
    int outages = 0;
    for (int w = 0; w < waves; ++w) {
        for (int i = n * w / waves; i < n * (w + 1) / waves; ++i) queue(i);
        ASSERT_FALSE(HasFatalFailure());
        if (w % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(before(random)));
            const size_t found = Count(rig.Log(), "Modemgate.state cannot be written");
            rig.StateUnwritable(true);
            WaitUntil([&] { return Count(rig.Log(), "Modemgate.state cannot be written") > found; }, 15s, 100ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(after(random)));
            rig.StateUnwritable(false);
            ++outages;
        }
        // A tick of its own for each wave.
        const size_t ticks = rig.Ticks();
        WaitUntil([&] { return rig.Ticks() > ticks; }, 120s, 200ms);
    }

    // Settled: no row left queued, or none ended for two minutes.
    size_t ended = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const bool settled = WaitUntil(
        [&] {
            const auto open = static_cast<size_t>(rig.db->Scalar("SELECT COUNT(*) FROM modem_smses WHERE sms_type = 3"));
            if (open == 0) return true;
            if (rows.size() - open != ended) {
                ended = rows.size() - open;
                lastProgress = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastProgress > 120s;
        },
        std::chrono::seconds(600 + 2 * n), 500ms);
    const bool running = rig.Running();
    const size_t ticks = rig.Ticks();
    rig.Stop();

    const DialectTally t = Evaluate(rig, rows, bound);
    const std::string log = rig.Log();
    std::cout << "---- modem dialect campaign summary (" << replay << ") ----\n"
              << "ticks: " << ticks << "; Modemgate.state out of reach " << outages << " time(s), logged "
              << Count(log, "Modemgate.state cannot be written") << " time(s), back "
              << Count(log, "Modemgate.state can be written again") << " time(s)\n"
              << t.Summary() << std::flush;
    EXPECT_TRUE(settled) << "rows were still queued: " << replay;
    EXPECT_TRUE(t.Clean()) << replay;
    EXPECT_TRUE(running) << "modemgate ended by itself: " << replay;
    EXPECT_EQ(Count(log, "An unhandled exception occured"), 0u) << replay;
}

}  // namespace
}  // namespace talvo::test
