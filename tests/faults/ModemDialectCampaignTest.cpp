// The campaign of modem dialects: the real modemgate serves fake modems that answer in
// the forms TS 27.005/27.007 allow and modems in the field show, drawn from a seed per
// modem (tests/peers/modem/fakemodem.py, class Dialect): echo on and off, unsolicited
// lines (+CMTI, +CDSI, +CDS, RING, ^RSSI and other vendor lines) between any two lines
// of an answer, a final result or +CMGS line that comes late in a write of its own (up
// to a second, even after the driver gave up waiting) or again later, in the line's
// order up to a second or on a clock of its own inside a later answer, errors with a
// number or as text (AT+CMEE=2) with +CMS and +CME causes of every kind, +CMGS with and
// without its second field, references at the edges and wrapping past 255, an OK
// without +CMGS, refusals, temporary and for good (the first of a run a few
// milliseconds after an OK sent again, so that a driver that takes that OK for the
// message's answer shows in every run), a network that takes a while, the prompt
// without its space or in two writes, a modem left in numeric results, a SIM that asks
// for its PIN (a wrong PIN first, the OK of its question again before the PIN's answer,
// always before the first wrong PIN's, so that a driver that takes that OK for the
// PIN's answer shows in every run; its PIN changed while the modem restarts in the
// middle of a batch), incoming SMS in one part or two and status reports in the modem's
// storage, some taken from their slot by someone else between the listing and the
// delete. Rows are queued in waves over many ticks, and now and then Modemgate.state
// cannot be written for a while; an administrator enters the SIM's PIN (and restarts
// modemgate) whenever modemgate says it was refused. Afterwards:
// - a part the modem accepted was never submitted again;
// - every row ended in one state that matches what the modem did with it: sent, its
//   parts with the reference each answer announced (-1 where none could be read), or
//   failed for good after a refusal whose cause is one for good, or as unknown where a
//   result came twice with the answer; none was recorded as sent whose message the
//   modem refused, none failed for good by a temporary cause or a SIM that was not
//   ready;
// - a wrong PIN went to a SIM at most once per PIN the administrator entered;
// - every incoming SMS was saved once, and each of its slots deleted once and only
//   after it was saved;
// - every status report the driver deleted from the modem was applied to its part
//   (none was taken for another slot's, or deleted before its SMS was recorded);
// - the driver's own time per SMS (from the modem's answer to its next command, from
//   its "AT" to the last part) stayed within its bound.
// The summary says which of the grammar's productions did not come up in the run.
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

// The PIN of the SIMs' first plan, and the wrong one an administrator may enter first.
constexpr const char* kSimPin = "1234";
constexpr const char* kWrongPin = "4321";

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
            // The first SIM always asks for a PIN and gets a wrong one first, so that
            // every run has a wrong PIN for a result sent again to land on; the others
            // now and then. A modem an earlier user left in numeric results.
            const bool locked = m == 0 || random() % 5 != 0;
            const bool wrongFirst = locked && (random() % 2 == 0 || m == 0);
            const bool numeric = random() % 10 < 3;
            json scenario = {{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 12}}}}},
                             {"reports", {{"status", 0}}},
                             // A few references before 255: they wrap early in the run.
                             {"next_mr", 250 + static_cast<int>(random() % 6)},
                             {"sim", {{"state", locked ? "SIM PIN" : "READY"}, {"pin", kSimPin}, {"lock", locked}}},
                             {"numeric", numeric},
                             {"dialect", {{"seed", seed + m}, {"p", Chances()}}},
                             {"transcript_commands", false}};
            fakes.push_back(std::make_unique<FakeModemPort>(devices.path(), Com(m), scenario));
            const std::string pin = wrongFirst ? kWrongPin : kSimPin;
            entered.emplace_back();
            ++entered.back()[pin];
            plans.push_back(std::string(locked ? "PIN-locked SIM" : "SIM without a PIN lock") +
                            (wrongFirst ? ", a wrong PIN entered first" : "") +
                            (numeric ? ", left in numeric results" : ""));
            auto s = std::make_shared<TModemSettings>(Com(m), pin, Phone(m), true, false, std::vector<std::string>{},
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
        const size_t before = Count(Log(), "Service started");
        modemgate = std::make_unique<TChildProcess>(std::vector<std::string>{appDir + "/modemgate"}, false);
        return WaitUntil([&] { return Count(Log(), "Service started") > before; }, 90s, 20ms);
    }
    void Stop() {
        if (!modemgate) return;
        modemgate->Signal(SIGTERM);
        WaitUntil([&] { return modemgate->Exited(); }, 30s, 50ms);
        modemgate->Terminate();
        modemgate.reset();
    }
    bool Running() { return modemgate && !modemgate->Exited(); }

    // The administrator: a modem that modemgate excluded for a refused PIN gets the
    // SIM's PIN of now in the settings, and modemgate is started again. False when it
    // did not start again.
    bool EnterRefusedPins() {
        const std::string log = Log();
        std::vector<size_t> refused;
        for (size_t m = 0; m < fakes.size(); ++m) {
            const size_t n = Count(log, "Wrong PIN code provided for " + Com(m) + ".");
            if (handledRefusals.size() <= m) handledRefusals.push_back(0);
            if (n > handledRefusals[m]) refused.push_back(m);
            handledRefusals[m] = n;
        }
        if (refused.empty()) return true;
        Stop();
        TSettingsXML settings(appDir + "/settings.xml");
        for (size_t m : refused) {
            const std::string pin = fakes[m]->Transcript().value("sim_pin", kSimPin);
            auto s = settings.GetModem(static_cast<int>(m));
            s->PINCode = pin;
            settings.SetModem(static_cast<int>(m), s);
            ++entered[m][pin];
        }
        if (!settings.SaveSettings()) return false;
        ++restarts;
        return Start();
    }
    std::string Log() const { return ReadAll(appDir + "/Log/modemgate.log"); }
    size_t Ticks() const { return Count(Log(), "Iteration started."); }

    // Modemgate.state out of reach (a folder where the file belongs; the file itself
    // set aside), or back. Each step swaps the file and the folder in one rename: a
    // moment without either would let modemgate write a new file from nothing, and a
    // full disk or a read-only folder never loses what the file holds.
    void StateUnwritable(bool on) {
        const std::string path = appDir + "/run/Modemgate.state", aside = path + ".aside";
        if (on) {
            if (::mkdir(aside.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + aside);
            for (int i = 0; i < 100; ++i) {
                if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return;
                // No file yet: the folder alone, unless modemgate writes one meanwhile.
                if (errno != ENOENT) break;
                if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
            }
            throw std::runtime_error("cannot put a folder where Modemgate.state belongs");
        }
        // modemgate cannot have written the file meanwhile: a folder stood in its place.
        if (fs::is_regular_file(aside)) {
            if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
                throw std::runtime_error("cannot put Modemgate.state back");
            fs::remove(aside);
        } else {
            fs::remove(path);
        }
    }

    TempDir root;
    std::string appDir = root / "app";
    std::string registry = root / "registry.ini";
    ScopedEnv env{"TALVOSMS_REGISTRY", registry.c_str()};
    TempDir devices;
    std::vector<std::unique_ptr<FakeModemPort>> fakes;
    std::unique_ptr<TestConnection> db;
    std::unique_ptr<TChildProcess> modemgate;
    // Per modem: how often the administrator entered each PIN, and the SIM's plan.
    std::vector<std::map<std::string, int>> entered;
    std::vector<std::string> plans;
    std::vector<size_t> handledRefusals;
    int restarts = 0;
};

// What a modem did with one submitted message.
struct Submit {
    std::string key;  // the part: its number in PDU mode, its text in text mode
    bool accepted = false;
    std::string error;
    std::string causeClass;  // of a refusal: "permanent", "temporary" or "sim"
    json announced;          // the reference its answer gave, or null
    double ownTime = 0;
    bool strayNear = false;  // a result sent again (or late) came around its answer
};

struct DialectTally {
    int rows = 0, sent = 0, failed = 0, notEnded = 0, unknown = 0;
    int submits = 0, accepted = 0, refused = 0, cancelled = 0;
    int unknownReferences = 0;
    int submittedAgain = 0, wrongState = 0, overBound = 0;
    int refusedButSent = 0, failedByPassingCause = 0, unknownWithoutDouble = 0;
    int reportsDeleted = 0, reportsLost = 0;
    int pinAttempts = 0, wrongPins = 0, wrongPinsBeyondEntered = 0, pinChanges = 0, resets = 0;
    int incoming = 0, incomingSaved = 0, incomingSavedTwice = 0, incomingDeletedUnsaved = 0,
        incomingDeletedTwice = 0, incomingLeft = 0, incomingTaken = 0;
    double maxOwnTime = 0;
    std::vector<double> ownTimes;
    std::map<std::string, int> dialect;  // what the fakes did, summed
    std::vector<std::string> details;

    bool Clean() const {
        return submittedAgain == 0 && notEnded == 0 && wrongState == 0 && overBound == 0 && reportsLost == 0 &&
               refusedButSent == 0 && failedByPassingCause == 0 && unknownWithoutDouble == 0 &&
               wrongPinsBeyondEntered == 0 && incomingSavedTwice == 0 && incomingDeletedUnsaved == 0 &&
               incomingDeletedTwice == 0 && incomingLeft == 0;
    }
    // The productions of the grammar that did not come up, by the fakes' tallies.
    std::vector<std::string> Missing() const {
        std::vector<std::string> missing;
        const auto had = [&](const std::string& prefix) {
            for (const auto& [what, n] : dialect)
                if (what.rfind(prefix, 0) == 0 && n > 0) return true;
            return false;
        };
        for (const char* p : {"final twice, apart and loose", "final twice, apart", "final late", "+CMGS again",
                              "refused, permanent cause", "refused, temporary cause",
                              "refusal right after an OK sent again", "verbose error",
                              "PIN question answered again", "wrong PIN answered by an OK sent again",
                              "modem started again", "SMS arrived in 1", "SMS arrived in 2", "listed SMS taken",
                              "prompt without its space", "prompt in two writes", "+CMGS second_field"})
            if (!had(p)) missing.push_back(p);
        if (wrongPins == 0) missing.push_back("a wrong PIN");
        return missing;
    }
    std::string Summary() const {
        std::string s = "rows: " + std::to_string(rows) + " (sent " + std::to_string(sent) + ", failed for good " +
                        std::to_string(failed) + " (of those with a doubled answer " + std::to_string(unknown) +
                        "), not ended " + std::to_string(notEnded) + ")\n";
        s += "submits: " + std::to_string(submits) + " (accepted " + std::to_string(accepted) + ", refused " +
             std::to_string(refused) + ", kept back after the prompt " + std::to_string(cancelled) + ")\n";
        s += "parts sent with an unknown reference: " + std::to_string(unknownReferences) + "\n";
        s += "parts submitted again after the modem accepted them: " + std::to_string(submittedAgain) + "\n";
        s += "rows whose end does not match what the modem did: " + std::to_string(wrongState) +
             "; of those recorded as sent though the modem refused them: " + std::to_string(refusedButSent) +
             ", failed for good by a temporary cause or a SIM not ready: " + std::to_string(failedByPassingCause) +
             ", failed as unknown without a doubled answer: " + std::to_string(unknownWithoutDouble) + "\n";
        s += "PINs given to a SIM: " + std::to_string(pinAttempts) + " (wrong " + std::to_string(wrongPins) +
             ", of those beyond once per PIN entered: " + std::to_string(wrongPinsBeyondEntered) +
             "); modem restarts " + std::to_string(resets) + ", PIN changes " + std::to_string(pinChanges) + "\n";
        s += "incoming SMS: " + std::to_string(incoming) + " (saved " + std::to_string(incomingSaved) +
             ", taken from their slot by someone else " + std::to_string(incomingTaken) + "); saved twice " +
             std::to_string(incomingSavedTwice) + ", a slot deleted before its SMS was saved " +
             std::to_string(incomingDeletedUnsaved) + ", a slot deleted twice " +
             std::to_string(incomingDeletedTwice) + ", left unread " + std::to_string(incomingLeft) + "\n";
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

DialectTally Evaluate(DialectRig& rig, const std::vector<Row>& rows, double boundSeconds, bool settled) {
    DialectTally t;
    std::map<std::string, const Row*> byNumber;
    for (const Row& r : rows) byNumber[r.number] = &r;
    std::map<int32_t, std::vector<Submit>> submitsOf;
    const std::string log = rig.Log();
    for (size_t m = 0; m < rig.fakes.size(); ++m) {
        const json transcript = rig.fakes[m]->Transcript();
        const json dialect = transcript.value("dialect", json::object());
        for (const auto& [what, n] : dialect.items()) t.dialect[what] += n.is_number() ? n.get<int>() : 0;
        t.resets += Field(transcript, "resets", 0);
        t.pinChanges += Field(dialect, "PIN changed", 0);
        std::vector<double> strays;
        for (const json& at : transcript.value("strays", json::array())) strays.push_back(at.get<double>());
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
            s.causeClass = Field<std::string>(e, "cause_class", "");
            if (s.error.rfind("+CMS ERROR: 304", 0) == 0 || s.error == "+CMS ERROR: invalid PDU mode parameter")
                s.causeClass = Field<std::string>(e, "mode", "") == "pdu" ? "text mode follows" : "permanent";
            s.announced = e.value("announced", json());
            s.ownTime = Field(e, "own_time", 0.0);
            // Between a little before the message and a little after its answer.
            const double from = Field(e, "body_at", 0.0) - 0.05, to = Field(e, "answered_at", from) + 0.5;
            s.strayNear = std::any_of(strays.begin(), strays.end(), [&](double at) { return at >= from && at <= to; });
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
        // A wrong PIN at most once for every time the administrator entered it.
        std::map<std::string, int> wrong;
        for (const json& a : transcript.value("pin_attempts", json::array())) {
            ++t.pinAttempts;
            if (!Field(a, "right", false)) {
                ++t.wrongPins;
                ++wrong[Field<std::string>(a, "pin", "")];
            }
        }
        for (const auto& [pin, n] : wrong) {
            const auto it = rig.entered[m].find(pin);
            const int entered = it == rig.entered[m].end() ? 0 : it->second;
            if (n <= entered) continue;
            t.wrongPinsBeyondEntered += n - entered;
            t.details.push_back(DialectRig::Com(m) + ": the wrong PIN " + pin + " went " + std::to_string(n) +
                                " time(s), entered " + std::to_string(entered) + " time(s)");
        }
        // Each incoming SMS saved once; each of its slots deleted once, after that.
        std::set<std::string> taken;
        for (const json& v : transcript.value("vanished", json::array()))
            if (v.is_object() && v.value("key", json()).is_string()) taken.insert(v["key"].get<std::string>());
        std::map<std::string, std::map<int, int>> deletedParts;
        for (const json& d : transcript.value("deleted_messages", json::array()))
            ++deletedParts[Field<std::string>(d, "key", "")][Field(d, "part", 0)];
        for (const json& in : transcript.value("incoming", json::array())) {
            ++t.incoming;
            const std::string key = Field<std::string>(in, "key", ""), text = Field<std::string>(in, "text", "");
            const int parts = Field(in, "parts", 1);
            const auto saved = rig.db->Scalar("SELECT COUNT(*) FROM modem_smses WHERE sms_type IN (1, 2) AND text = :t",
                                              {{"t", text}});
            if (saved > 0) ++t.incomingSaved;
            if (taken.count(key)) ++t.incomingTaken;
            if (saved > 1) {
                ++t.incomingSavedTwice;
                t.details.push_back(key + ": saved " + std::to_string(saved) + " times");
            }
            int deleted = 0;
            for (const auto& [part, n] : deletedParts[key]) {
                deleted += n;
                if (n > 1) {
                    ++t.incomingDeletedTwice;
                    t.details.push_back(key + ": part " + std::to_string(part) + " deleted " + std::to_string(n) +
                                        " times");
                }
            }
            if (deleted > 0 && saved == 0) {
                ++t.incomingDeletedUnsaved;
                t.details.push_back(key + ": deleted from the modem, never saved");
            }
            // Whole and left to the driver: read, saved and deleted by the end.
            const bool whole = Field(in, "stored", 0) == parts && !taken.count(key);
            if (settled && whole && (saved != 1 || deleted != parts)) {
                ++t.incomingLeft;
                t.details.push_back(key + ": saved " + std::to_string(saved) + " time(s), " + std::to_string(deleted) +
                                    " of " + std::to_string(parts) + " part(s) deleted");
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
                if (accepted.size() < parts.size()) ++t.refusedButSent;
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
            // For good after a cause for good, or as unknown when a result came twice
            // with the answer to one of its messages.
            const bool doubled = Count(log, "A result came twice with the answer to the SMS to \"" + r.number + "\"") > 0;
            if (doubled) {
                ++t.unknown;
                if (!std::any_of(all.begin(), all.end(), [](const Submit& s) { return s.strayNear; })) {
                    ++t.unknownWithoutDouble;
                    wrong("failed as unknown, but no result came twice around its answers");
                }
                continue;
            }
            const Submit* last = all.empty() ? nullptr : &all.back();
            if (!last || last->accepted || last->causeClass != "permanent") {
                ++t.failedByPassingCause;
                wrong("failed for good, but the modem's last answer was \"" + (last ? last->error : "") + "\" (" +
                      (last ? last->causeClass : "none") + ")");
            }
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
    for (size_t m = 0; m < modems; ++m) std::cout << DialectRig::Com(m) << ": " << rig.plans[m] << "\n";
    std::cout << std::flush;
    // Between any two looks: the administrator at work.
    bool administered = true;
    const auto administer = [&] { administered = rig.EnterRefusedPins() && administered; };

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
            WaitUntil(
                [&] {
                    administer();
                    return Count(rig.Log(), "Modemgate.state cannot be written") > found;
                },
                15s, 100ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(after(random)));
            rig.StateUnwritable(false);
            ++outages;
        }
        // A tick of its own for each wave.
        const size_t ticks = rig.Ticks();
        WaitUntil(
            [&] {
                administer();
                return rig.Ticks() > ticks;
            },
            120s, 200ms);
    }

    // Settled: no row left queued and every incoming SMS left to the driver read, or
    // nothing of it done for two minutes.
    const auto incomingOpen = [&] {
        size_t open = 0;
        for (auto& fake : rig.fakes) {
            const json transcript = fake->Transcript();
            std::set<std::string> taken;
            for (const json& v : transcript.value("vanished", json::array()))
                if (v.is_object() && v.value("key", json()).is_string()) taken.insert(v["key"].get<std::string>());
            std::map<std::string, int> deleted;
            for (const json& d : transcript.value("deleted_messages", json::array()))
                ++deleted[Field<std::string>(d, "key", "")];
            for (const json& in : transcript.value("incoming", json::array())) {
                const std::string key = Field<std::string>(in, "key", "");
                if (!taken.count(key) && deleted[key] < Field(in, "parts", 1)) ++open;
            }
        }
        return open;
    };
    std::pair<size_t, size_t> left{SIZE_MAX, SIZE_MAX};  // rows queued, incoming SMS unread
    auto lastProgress = std::chrono::steady_clock::now();
    bool stuck = false;
    WaitUntil(
        [&] {
            administer();
            const auto open = static_cast<size_t>(rig.db->Scalar("SELECT COUNT(*) FROM modem_smses WHERE sms_type = 3"));
            const size_t unread = incomingOpen();
            if (open == 0 && unread == 0) return true;
            if (std::pair{open, unread} != left) {
                left = {open, unread};
                lastProgress = std::chrono::steady_clock::now();
            }
            stuck = std::chrono::steady_clock::now() - lastProgress > 120s;
            return stuck;
        },
        std::chrono::seconds(600 + 2 * n), 500ms);
    const bool settled = !stuck;
    const bool running = rig.Running();
    const size_t ticks = rig.Ticks();
    rig.Stop();

    const DialectTally t = Evaluate(rig, rows, bound, settled);
    const std::string log = rig.Log();
    const std::vector<std::string> missing = t.Missing();
    std::string notComingUp;
    for (const auto& m : missing) notComingUp += (notComingUp.empty() ? "" : ", ") + m;
    std::cout << "---- modem dialect campaign summary (" << replay << ") ----\n"
              << "ticks: " << ticks << "; Modemgate.state out of reach " << outages << " time(s), logged "
              << Count(log, "Modemgate.state cannot be written") << " time(s), back "
              << Count(log, "Modemgate.state can be written again") << " time(s); PINs entered again, with a "
              << "restart of modemgate: " << rig.restarts << "\n"
              << t.Summary()
              << (missing.empty() ? "every production of the grammar came up\n"
                                  : "did not come up in this run: " + notComingUp + "\n")
              << std::flush;
    EXPECT_TRUE(administered) << "modemgate did not start again after a PIN was entered: " << replay;
    EXPECT_TRUE(settled) << "rows were still queued or incoming SMS unread: " << replay;
    EXPECT_TRUE(t.Clean()) << replay;
    EXPECT_TRUE(running) << "modemgate ended by itself: " << replay;
    EXPECT_EQ(Count(log, "An unhandled exception occured"), 0u) << replay;
}

}  // namespace
}  // namespace talvo::test
