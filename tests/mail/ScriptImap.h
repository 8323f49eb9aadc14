#pragma once
// The scripted IMAP server of tests/peers/mail/scriptimap.py: a mailbox in its
// memory whose manners a test chooses (slow or dropped bodies, a great many
// unread mails, missing MOVE or UIDPLUS, a partial COPYUID, a mail that arrives
// in the target folder with every move, refused or oversized mails, a mailbox
// rebuilt under a reconnect, a seeded generator of misbehaviour), and its state as
// it wrote it last.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PeerScript.h"
#include "ScriptedServer.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "support/TempDir.h"

#ifndef TALVO_SCRIPT_IMAP
#error "TALVO_SCRIPT_IMAP must name tests/peers/mail/scriptimap.py"
#endif

namespace talvo::test {

// One mail of the starting mailbox.
struct ScriptMail {
    std::string message;
    std::string folder = "INBOX";
    std::vector<std::string> flags = {};
};

// A message with the headers the tests read back, and any more (X-Script-Rate: N,
// X-Script-Drop: once) before the body.
inline std::string ScriptMessage(const std::string& subject, const std::string& body,
                                 const std::string& extraHeaders = "", bool withMessageId = true) {
    return "From: Anna <anna@example.com>\r\nTo: smsbox@example.com\r\nSubject: " + subject + "\r\n" +
           (withMessageId ? "Message-ID: <" + subject + "@script.test>\r\n" : "") + extraHeaders + "\r\n" + body;
}

// An SMTP server that takes any login: the IMAP4/SMTP provider checks its SMTP
// account when it connects.
class AnySmtp {
public:
    std::string Port() const { return server_.Port(); }

private:
    ScriptedServer server_{"220 ready\r\n", [](const std::string& line) -> std::string {
                               if (text::SameText(line.substr(0, 4), "QUIT")) return "221 bye\r\n";
                               return "250 ok\r\n";
                           }};
};

class ScriptImap {
public:
    // options: further options of the script (--caps, --copyuid, --arrive-on-move, --generated N).
    explicit ScriptImap(const std::vector<ScriptMail>& mails, std::vector<std::string> options = {})
        : peer_(TALVO_SCRIPT_IMAP, true, WithMails(mails, std::move(options))) {}

    std::string Port() const { return peer_.Port("port"); }

    nlohmann::json State() const { return nlohmann::json::parse(PeerScript::ReadFile(peer_.Text("state"))); }
    // The messages of a folder as the server holds them (generated ones apart).
    nlohmann::json Messages(const std::string& folder = "INBOX") const {
        auto s = State()["folders"];
        return s.contains(folder) ? s[folder]["messages"] : nlohmann::json::array();
    }
    // The flags of the message with that subject in the folder; "missing" when none.
    std::string FlagsOf(const std::string& subject, const std::string& folder = "INBOX") const {
        for (const auto& m : Messages(folder))
            if (m["subject"] == subject) {
                std::string flags;
                for (const auto& f : m["flags"]) flags += f.get<std::string>() + " ";
                return flags;
            }
        return "missing";
    }
    // How often the body of folder/uid was sent.
    int BodiesSent(const std::string& folder, uint32_t uid) const {
        return State()["bodies"].value(folder + "/" + std::to_string(uid), 0);
    }
    // A new mail, landing a moment later.
    void Deliver(const ScriptMail& m) const {
        peer_.Command(nlohmann::json{{"deliver", Entry(m)}}.dump());
    }
    // A hostile server (--chaos) behaves from now on; false when it did not say so in time.
    bool Calm() const {
        peer_.Command(R"({"calm": true})");
        for (int i = 0; i < 500; ++i) {
            if (State().value("calm", false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // A mail as the script takes it: its bytes in Base64, since a mail may carry raw
    // 8-bit headers that are no UTF-8.
    static nlohmann::json Entry(const ScriptMail& m) {
        return {{"folder", m.folder}, {"message_b64", base64::Encode(m.message)}, {"flags", m.flags}};
    }
    std::vector<std::string> WithMails(const std::vector<ScriptMail>& mails, std::vector<std::string> options) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : mails) list.push_back(Entry(m));
        WriteAll(dir_ / "mails.json", list.dump());
        options.push_back("--mails");
        options.push_back(dir_ / "mails.json");
        return options;
    }

    TempDir dir_;
    PeerScript peer_;
};

}  // namespace talvo::test
