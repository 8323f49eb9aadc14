#pragma once
// The private mail peers of a test process: dovecot (IMAP, IMAPS, submission,
// submissions) and the SMTP sink, started by tests/peers/mail/mailpeers.py in a
// temporary folder and stopped when the object goes (or the process ends).
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Text.h"
#include "mail/PeerScript.h"

#ifndef TALVO_MAIL_PEERS_SCRIPT
#error "TALVO_MAIL_PEERS_SCRIPT must name tests/peers/mail/mailpeers.py"
#endif

namespace talvo::test {

struct SinkMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::vector<std::string> mailOptions;
    std::string data;
};

class MailPeers : public PeerScript {
public:
    // plainImap: the IMAP server announces neither MOVE nor UIDPLUS.
    explicit MailPeers(bool plainImap = false)
        : MailPeers(plainImap ? std::vector<std::string>{"--plain-imap"} : std::vector<std::string>{}) {}
    // extraArgs: further options of mailpeers.py (--oauth-tokeninfo URL).
    explicit MailPeers(const std::vector<std::string>& extraArgs)
        : PeerScript(TALVO_MAIL_PEERS_SCRIPT, true, extraArgs) {}

    std::string CAFile() const { return Text("ca"); }
    std::string User() const { return Text("user"); }
    std::string Password() const { return Text("password"); }
    std::string Conf() const { return Text("conf"); }
    std::string SinkDir() const { return Text("sink_dir"); }
    std::string Log() const { return ReadAll(Text("log")); }

    // doveadm on the private instance; output and exit status.
    int Doveadm(const std::string& args, std::string* output = nullptr, const std::string& input = "") const {
        std::string cmd = "/usr/bin/doveadm -c '" + Conf() + "' " + args + " 2>&1";
        if (!input.empty()) {
            FILE* f = ::popen(cmd.c_str(), "w");
            if (!f) return -1;
            std::fwrite(input.data(), 1, input.size(), f);
            int rc = ::pclose(f);
            return WEXITSTATUS(rc);
        }
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return -1;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        int rc = ::pclose(f);
        if (output) *output = out;
        return WEXITSTATUS(rc);
    }

    // Stores a message in a folder of the test account, unread.
    void Deliver(const std::string& message, const std::string& folder = "INBOX") const {
        std::string input = message;
        if (Doveadm("save -u '" + User() + "' -m '" + folder + "'", nullptr, input) != 0)
            throw std::runtime_error("doveadm save failed");
    }

    // Stores many messages in the inbox, unread, at once (one import of a maildir
    // instead of one save each), in no particular order.
    void DeliverMany(const std::vector<std::string>& messages) const {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvo-maildir-XXXXXX";
        if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot make a folder for the mails");
        for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directory(dir + "/" + sub);
        for (size_t i = 0; i < messages.size(); ++i) {
            std::ofstream out(dir + "/new/" + std::to_string(i) + ".talvo", std::ios::binary);
            out << messages[i];
        }
        // Read, and its index written, by the mail user's doveadm; gone right after.
        for (const std::string& d : {dir, dir + "/cur", dir + "/new", dir + "/tmp"})
            std::filesystem::permissions(d, std::filesystem::perms::all);
        std::string out;
        const int rc = Doveadm("import -u '" + User() + "' maildir:" + dir + " '' all", &out);
        std::filesystem::remove_all(dir);
        // doveadm says a failure to import a mail but ends with 0.
        if (rc != 0 || out.find("Error:") != std::string::npos)
            throw std::runtime_error("doveadm import failed: " + out);
    }

    // UID to flags of every message in a folder, as dovecot sees it.
    std::map<uint32_t, std::string> Messages(const std::string& folder = "INBOX") const {
        std::string out;
        Doveadm("fetch -u '" + User() + "' 'uid flags' mailbox '" + folder + "'", &out);
        std::map<uint32_t, std::string> result;
        uint32_t uid = 0;
        for (const auto& l : text::Split(out, "\n")) {
            if (l.rfind("uid: ", 0) == 0) uid = static_cast<uint32_t>(std::stoul(l.substr(5)));
            if (l.rfind("flags:", 0) == 0) result[uid] = l.size() > 7 ? l.substr(7) : "";
        }
        return result;
    }

    std::vector<std::string> Folders() const {
        std::string out;
        Doveadm("mailbox list -u '" + User() + "'", &out);
        std::vector<std::string> result = text::Split(out, "\n");
        std::erase(result, std::string());
        return result;
    }

    // The messages the sink has received so far, in order.
    std::vector<SinkMessage> SinkMessages() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(SinkDir()))
            if (e.path().extension() == ".eml") names.push_back(e.path().stem().string());
        std::sort(names.begin(), names.end());
        std::vector<SinkMessage> result;
        for (const auto& n : names) {
            SinkMessage m;
            m.data = ReadAll(SinkDir() + "/" + n + ".eml");
            auto j = nlohmann::json::parse(ReadAll(SinkDir() + "/" + n + ".json"));
            m.mailFrom = j["mail_from"];
            m.rcptTos = j["rcpt_tos"].get<std::vector<std::string>>();
            m.mailOptions = j["mail_options"].get<std::vector<std::string>>();
            result.push_back(std::move(m));
        }
        return result;
    }

    // Waits until the sink holds at least n messages (the relay is asynchronous).
    std::vector<SinkMessage> WaitSink(size_t n, int ms = 10000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto m = SinkMessages();
            if (m.size() >= n || std::chrono::steady_clock::now() > deadline) return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Commands of the peers (Command): "stop-dovecot", "start-dovecot",
    // "sink-refuse", "sink-accept".

    // One instance per test process.
    static MailPeers& Shared() {
        static std::unique_ptr<MailPeers> peers(new MailPeers());
        return *peers;
    }
};

}  // namespace talvo::test
