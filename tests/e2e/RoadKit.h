#pragma once
// What the whole-program tests of the road share: the fake gateway as a process,
// the shipped reply pages, the settings of a private installation, and a mail's
// text as a reader sees it.
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Paths.h"
#include "core/Text.h"
#include "e2e/RoadRig.h"
#include "mail/MailPeers.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

// The text of a mail as read: quoted-printable soft breaks and octets undone, then
// decimal character references.
inline std::string ReadableMail(const std::string& data) {
    std::string qp;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '=' && data.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (data[i] == '=' && i + 2 < data.size() && std::isxdigit(static_cast<unsigned char>(data[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(data[i + 2]))) {
            qp += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            qp += data[i];
        }
    }
    std::string out;
    for (size_t i = 0; i < qp.size();) {
        const size_t semi = qp.compare(i, 2, "&#") == 0 ? qp.find(';', i) : std::string::npos;
        if (semi != std::string::npos && semi > i + 2 && semi - i < 10) {
            text::AppendUtf8(out, static_cast<char32_t>(std::stoul(qp.substr(i + 2, semi - i - 2))));
            i = semi + 1;
        } else {
            out += qp[i++];
        }
    }
    return out;
}

// The fake gateway as a process, over plain HTTP on loopback, with its call log.
class FakeGatewayProcess {
public:
    FakeGatewayProcess(const std::string& program, const TempDir& dir, const std::string& script)
        : log_(dir / "calls.jsonl") {
        WriteAll(dir / "script.json", script);
        process_ = std::make_unique<TChildProcess>(
            std::vector<std::string>{program, "--script", dir / "script.json", "--log", log_}, true);
        std::string line;
        if (!process_->ReadLine(line, kPeerStartMs) || !line.starts_with("listening "))
            throw std::runtime_error("fake gateway did not start: " + line);
        url_ = line.substr(std::string("listening ").size());
    }
    const std::string& Url() const { return url_; }
    const std::string& LogFile() const { return log_; }
    // Every call (operation empty) or the calls of one operation, in order.
    std::vector<nlohmann::json> Calls(const std::string& operation = "") const {
        std::vector<nlohmann::json> out;
        if (!paths::FileExists(log_)) return out;
        for (const std::string& l : text::Split(ReadAll(log_), "\n")) {
            if (l.empty()) continue;
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_discarded()) continue;  // a line still being written
            if (operation.empty() || j.value("op", "") == operation) out.push_back(j);
        }
        return out;
    }
    pid_t Pid() const { return process_->Pid(); }

private:
    std::string log_, url_;
    std::unique_ptr<TChildProcess> process_;
};

// settings.xml of an installation: the private mailbox, the given gateway, a
// one-second scan, requests moved into "SMS".
inline void WriteRoadSettings(const std::string& appDir, const MailPeers& peers, const std::string& gatewayUrl) {
    auto p = RoadProfile(IMAP4Provider, gatewayUrl);
    auto imap = p->Get_IMAP_connection();
    imap->Set_IMAPLogin(peers.User());
    imap->Set_IMAPPassword(peers.Password());
    imap->Set_IMAPDomain("localhost");
    imap->Set_IMAPPort(std::stoi(peers.Port("imaps")));
    imap->Set_IMAPUseSSL(true);
    imap->Set_SMTPLogin(peers.User());
    imap->Set_SMTPPassword(peers.Password());
    imap->Set_SMTPDomain("localhost");
    imap->Set_SMTPPort(std::stoi(peers.Port("submission")));
    imap->Set_SMTPUseSSL(false);
    p->SaveProfile(appDir + "/settings.xml");
}

}  // namespace talvo::test
