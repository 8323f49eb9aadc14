#pragma once
// One fake GSM modem (tests/peers/modem/fakemodem.py) whose pseudo-terminal is linked
// into a device folder under its port name, for the campaigns of the modem road.
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

// One fake modem on <folder>/<com>.
class FakeModemPort {
public:
    FakeModemPort(const std::string& folder, const std::string& com, const nlohmann::json& scenario)
        : com_(com) {
        WriteAll(dir_ / "scenario.json", scenario.dump());
        process_ = std::make_unique<TChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", FAKE_MODEM_SCRIPT, "--scenario", dir_ / "scenario.json",
                                     "--transcript", dir_ / "transcript.json", "--link", folder + "/" + com},
            true);
        std::string line;
        if (!process_->ReadLine(line, kPeerStartMs) || line.rfind("READY ", 0) != 0)
            throw std::runtime_error("the fake modem did not start: " + line);
    }
    const std::string& Com() const { return com_; }
    // The transcript as it stands (it is rewritten after every command; a half-written
    // one reads as before).
    nlohmann::json Transcript() {
        try {
            last_ = nlohmann::json::parse(ReadAll(dir_ / "transcript.json"));
        } catch (const std::exception&) {
        }
        return last_;
    }
    // The messages submitted so far, in order.
    nlohmann::json Submits() { return Transcript().value("submits", nlohmann::json::array()); }
    // Submits the modem accepted (answered with OK or +CMGS, or was still sending when
    // the driver died: the network has it either way).
    static bool Accepted(const nlohmann::json& submit) {
        return !submit.contains("error") && !submit.value("cancelled", false);
    }

private:
    std::string com_;
    TempDir dir_;
    std::unique_ptr<TChildProcess> process_;
    nlohmann::json last_ = nlohmann::json::object();
};

}  // namespace talvo::test
