#pragma once
// The modem road beside the campaign rig: the real modemgate of the same
// installation, serving fake GSM modems (tests/peers/modem/fakemodem.py) whose
// pseudo-terminals are linked into one device folder as COM7, COM8, ...
#include <signal.h>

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
        modemgate_->Signal(SIGKILL);
        WaitUntil([&] { return modemgate_->Exited(); }, std::chrono::seconds(20), std::chrono::milliseconds(5));
        modemgate_.reset();
    }
    bool Running() { return modemgate_ && !modemgate_->Exited(); }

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
    Campaign& c_;
    TempDir devices_;
    std::vector<std::unique_ptr<FakeModemPort>> modems_;
    std::unique_ptr<TChildProcess> modemgate_;
};

}  // namespace talvo::test
