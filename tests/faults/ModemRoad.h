#pragma once
// The modem road beside the campaign rig: the real modemgate of the same
// installation, serving fake GSM modems (tests/peers/modem/fakemodem.py) whose
// pseudo-terminals are linked into one device folder as COM7, COM8, ...
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Installation.h"
#include "core/ModemSettings.h"
#include "faults/Campaign.h"
#include "faults/FakeModemPort.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace talvo::test {

class ModemRoad {
public:
    // The fake modems get airTime seconds per submitted message; every silentEvery-th
    // message they take (0: none) gets no answer, which modemgate waits for
    // submitAnswerSeconds.
    ModemRoad(Campaign& campaign, const std::vector<std::string>& coms, double airTime, int silentEvery = 0,
              int submitAnswerSeconds = 2)
        : c_(campaign) {
        std::filesystem::copy_file(MODEMGATE_PROGRAM, c_.appDir + "/modemgate");
        std::filesystem::permissions(c_.appDir + "/modemgate", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        Installation(c_.appDir).Set("Modem", "DeviceFolder", devices_.path());
        Installation(c_.appDir).Set("Modem", "SubmitAnswerTimeout", std::to_string(submitAnswerSeconds));
        const nlohmann::json scenario = {{"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}}},
                                         {"air_time", airTime},
                                         {"submit_silent_every", silentEvery}};
        for (const std::string& com : coms) modems_.push_back(std::make_unique<FakeModemPort>(devices_.path(), com, scenario));
    }
    ~ModemRoad() {
        // TALVO_FAULTS_LOG_DIR keeps modemgate's log of the run too.
        if (const char* keep = std::getenv("TALVO_FAULTS_LOG_DIR"); keep && *keep) {
            std::error_code ec;
            std::filesystem::create_directories(keep, ec);
            std::filesystem::copy_file(c_.appDir + "/Log/modemgate.log",
                                       std::string(keep) + "/modemgate-" + std::to_string(::getpid()) + ".log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (modemgate_) {
            modemgate_->Signal(SIGTERM);
            WaitUntil([&] { return modemgate_->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(50));
            modemgate_->Terminate();
        }
    }

    // Adds the fake modems to settings.xml (written by the campaign's StartGateway),
    // with the modem check every second.
    void WriteModems() {
        TSettingsXML settings(c_.appDir + "/settings.xml");
        settings.ClearModems();
        settings.SetModemCheckInterval(1);
        settings.SetStartMDWithSMSServer(false);
        int n = 0;
        for (const auto& m : modems_) {
            auto s = std::make_shared<TModemSettings>(m->Com(), "", PhoneOf(n++), true, false,
                                                      std::vector<std::string>{}, 115200, smsptDontSend,
                                                      std::vector<std::string>{}, "", "", 0);
            settings.SetModem(settings.AddModem(s), s);
        }
        if (!settings.SaveSettings()) throw std::runtime_error("cannot save the modems");
    }
    static std::string PhoneOf(int modem) { return "+4179000000" + std::to_string(7 + modem); }

    // Starts modemgate and waits until it says it runs.
    bool Start() {
        const size_t before = Campaign::Count(Log(), "Service started");
        modemgate_ = std::make_unique<TChildProcess>(std::vector<std::string>{c_.appDir + "/modemgate"}, false);
        return WaitUntil([&] { return Campaign::Count(Log(), "Service started") > before; },
                         std::chrono::seconds(90), std::chrono::milliseconds(20));
    }
    void Kill() {
        KillOutsideTheEngineTables(modemgate_->Pid(), c_.EngineLockFolder());
        WaitUntil([&] { return modemgate_->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
        modemgate_.reset();
    }
    bool Running() { return modemgate_ && !modemgate_->Exited(); }

    // Kills modemgate the moment it starts a write of run/Modemgate.state (the
    // write's temporary file appears, or the file itself is written to), or after
    // `within` when it starts none.
    enum class StateWriteKill { NoWrite, BeforeTheRename, AfterTheRename, InPlace };
    StateWriteKill KillDuringStateWrite(std::chrono::milliseconds within) {
        const std::string run = c_.appDir + "/run";
        const std::string prefix = std::string(".") + kStateFile + ".";
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0 || ::inotify_add_watch(fd, run.c_str(), IN_CREATE | IN_MODIFY) < 0) {
            if (fd >= 0) ::close(fd);
            Kill();
            return StateWriteKill::NoWrite;
        }
        std::string temporary;
        bool inPlace = false;
        const auto end = std::chrono::steady_clock::now() + within;
        alignas(inotify_event) char buf[4096];
        while (temporary.empty() && !inPlace && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len ? e->name : "";
                if ((e->mask & IN_CREATE) && name.rfind(prefix, 0) == 0) {
                    // At once: the write is under way.
                    KillOutsideTheEngineTables(modemgate_->Pid(), c_.EngineLockFolder());
                    temporary = run + "/" + name;
                    break;
                }
                if ((e->mask & IN_MODIFY) && name == kStateFile) {
                    KillOutsideTheEngineTables(modemgate_->Pid(), c_.EngineLockFolder());
                    inPlace = true;
                    break;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(fd);
        Kill();
        if (inPlace) return StateWriteKill::InPlace;
        if (temporary.empty()) return StateWriteKill::NoWrite;
        struct stat st {};
        return ::lstat(temporary.c_str(), &st) == 0 ? StateWriteKill::BeforeTheRename : StateWriteKill::AfterTheRename;
    }

    // What keeps run/Modemgate.state from being a whole file as modemgate writes it
    // (lines of sections and keys, each ended), "" when nothing does or it is not
    // there yet.
    std::string StateProblem() const {
        const std::string path = c_.appDir + "/run/" + kStateFile;
        if (!std::filesystem::exists(path)) return "";
        const std::string content = ReadAll(path);
        if (content.empty()) return "empty";
        if (content.size() < 2 || content.compare(content.size() - 2, 2, "\r\n") != 0)
            return "its last line has no end: " + content.substr(content.size() > 80 ? content.size() - 80 : 0);
        for (size_t at = 0; at < content.size();) {
            const size_t end = content.find("\r\n", at);
            const std::string line = content.substr(at, end - at);
            at = end + 2;
            const bool section = line.size() >= 2 && line.front() == '[' && line.back() == ']';
            const size_t eq = line.find('=');
            const bool key = eq != std::string::npos && eq > 0;
            if (!line.empty() && !section && !key) return "a broken line: " + line;
        }
        return "";
    }

    // While switched on, the database refuses every record of a send attempt (the
    // part rows and the row's end), as an outage or a lock would.
    void AddRecordRefusal() {
        c_.db->ExecSQL("CREATE TABLE campaign_refuse (since TIMESTAMP)");
        c_.db->ExecSQL("CREATE EXCEPTION campaign_refused 'refused by the campaign'");
        c_.db->ExecSQL("CREATE TRIGGER campaign_refuse_end FOR modem_smses BEFORE UPDATE AS BEGIN "
                       "IF (NEW.sms_type = 4 AND EXISTS (SELECT 1 FROM campaign_refuse)) THEN "
                       "EXCEPTION campaign_refused; END");
        c_.db->ExecSQL("CREATE TRIGGER campaign_refuse_parts FOR sent_sms_statuses BEFORE INSERT AS BEGIN "
                       "IF (EXISTS (SELECT 1 FROM campaign_refuse)) THEN EXCEPTION campaign_refused; END");
    }
    void RefuseRecords(bool on) {
        if (on) c_.db->ExecSQL("INSERT INTO campaign_refuse (since) VALUES (CURRENT_TIMESTAMP)");
        else c_.db->ExecSQL("DELETE FROM campaign_refuse");
    }
    std::string Log() const { return ReadAll(c_.appDir + "/Log/modemgate.log"); }

    FakeModemPort& Modem(size_t i) { return *modems_.at(i); }
    size_t Modems() const { return modems_.size(); }

    // The accepted submits of every modem: destination numbers in order.
    std::map<std::string, std::vector<std::string>> AcceptedNumbers() {
        std::map<std::string, std::vector<std::string>> out;
        for (auto& m : modems_)
            for (const auto& s : m->Submits())
                if (FakeModemPort::Accepted(s)) out[m->Com()].push_back(s.value("number", ""));
        return out;
    }
    size_t SubmitCount(size_t modem) { return modems_.at(modem)->Submits().size(); }

private:
    static constexpr const char* kStateFile = "Modemgate.state";
    Campaign& c_;
    TempDir devices_;
    std::vector<std::unique_ptr<FakeModemPort>> modems_;
    std::unique_ptr<TChildProcess> modemgate_;
};

}  // namespace talvo::test
