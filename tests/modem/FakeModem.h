#pragma once
// The fake GSM modem (tests/peers/modem/fakemodem.py) as a child process: it takes
// a scenario, links <folder>/COM7 to its pseudo-terminal and writes a transcript.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

class FakeModem {
public:
    explicit FakeModem(const nlohmann::json& scenario) {
        WriteAll(dir_ / "scenario.json", scenario.dump());
        process_ = std::make_unique<TChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", FAKE_MODEM_SCRIPT, "--scenario", dir_ / "scenario.json",
                                     "--transcript", dir_ / "transcript.json", "--link", dir_ / "COM7"},
            true);
        std::string line;
        if (!process_->ReadLine(line, kPeerStartMs) || line.rfind("READY ", 0) != 0) {
            throw std::runtime_error("the fake modem did not start: " + line);
        }
    }

    const std::string& Folder() const { return dir_.path(); }

    // The transcript as it stands (rewritten after every command).
    nlohmann::json Transcript() const { return nlohmann::json::parse(ReadAll(dir_ / "transcript.json")); }

    // The commands the fake received, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        const nlohmann::json transcript = Transcript();
        for (const auto& c : transcript["commands"]) out.push_back(c["cmd"].get<std::string>());
        return out;
    }

    bool Exited() { return process_->Exited(); }

private:
    TempDir dir_;
    std::unique_ptr<TChildProcess> process_;
};

}  // namespace talvo::test
