#pragma once
// A peer started by a Python script of tests/peers/: the script prints one JSON
// line once it listens, reads commands from its standard input and ends when
// that closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

class PeerScript {
public:
    // The script gets "--dir <private folder>" when withDir.
    PeerScript(const std::string& script, bool withDir, std::vector<std::string> args = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (withDir) {
            args.insert(args.begin(), dir_.path());
            args.insert(args.begin(), "--dir");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<const char*> argv{"/usr/bin/python3", script.c_str()};
            for (const auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 500) > 0) {
                if (::read(out[0], &c, 1) <= 0 || c == '\n') break;
                line += c;
            }
        }
        ::close(out[0]);
        if (line.empty()) {
            Stop();
            throw std::runtime_error(script + " did not start (see " + dir_.path() + ")");
        }
        info_ = nlohmann::json::parse(line);
    }
    ~PeerScript() { Stop(); }
    PeerScript(const PeerScript&) = delete;
    PeerScript& operator=(const PeerScript&) = delete;

    const nlohmann::json& Info() const { return info_; }
    std::string Port(const char* name) const { return std::to_string(info_[name].get<int>()); }
    std::string Text(const char* name) const { return info_[name].get<std::string>(); }

    // One line to the script's standard input.
    void Command(const std::string& line) const {
        const std::string l = line + "\n";
        if (stdin_ < 0 || ::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("the peer script does not listen");
    }

    static std::string ReadFile(const std::string& name) { return ReadAll(name); }

private:
    void Stop() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        // The script ends when its input closes; one stuck in its own stop must not
        // hold the test.
        if (pid_ > 0) {
            if (!ReapWithin(pid_, 15000)) EndChild(pid_, 10000);
            pid_ = -1;
        }
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    nlohmann::json info_;
};

}  // namespace talvo::test
