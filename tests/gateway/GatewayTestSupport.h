#pragma once
// Shared pieces of the gateway tests: a service stand-in that records what the
// gateway code reports, the program log in a private file, and the client's
// registration pointed at a fake.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/ProgramLog.h"
#include "gateway/GatewayAccess.h"
#include "gateway/TalvoRelaygate.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

struct TPanelLine {
    std::string text;
    bool toPanel;
    bool toLog;
    bool operator==(const TPanelLine&) const = default;
};

struct TNotification {
    std::string text;
    bool byEmail;
    bool bySMS;
    bool operator==(const TNotification&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TPanelLine& l) {
    return os << "{\"" << l.text << "\", panel " << l.toPanel << ", log " << l.toLog << "}";
}
inline std::ostream& operator<<(std::ostream& os, const TNotification& n) {
    return os << "{\"" << n.text << "\", email " << n.byEmail << ", sms " << n.bySMS << "}";
}

class TRecordingHost : public GatewayHost {
public:
    GatewayConfig settings;
    bool firstTimeCheck = true;
    // CheckIfServicePauseOrStop answers true from this call on (1-based); 0: never.
    int stopFromProbe = 0;
    int probes = 0;
    std::map<std::string, std::string> senderIds;

    std::vector<TPanelLine> lines;
    std::vector<TNotification> notifications;

    GatewayConfig GatewaySettings() override { return settings; }
    void WriteToLog(const std::string& text, bool toPanel, bool toLog) override {
        lines.push_back({text, toPanel, toLog});
    }
    void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) override {
        notifications.push_back({text, byEmail, bySMS});
    }
    bool CheckIfServicePauseOrStop() override {
        ++probes;
        return stopFromProbe > 0 && probes >= stopFromProbe;
    }
    bool FirstTimeCheck() override { return firstTimeCheck; }
    std::optional<std::string> userSenderId(const std::string& user) override {
        auto it = senderIds.find(user);
        return it == senderIds.end() ? std::string() : it->second;
    }
};

// The program log goes to a private file for the life of the object.
class TLogCapture {
public:
    TLogCapture() : old_(LogFileName()) { SetLogFileName(dir_ / "test.log"); }
    ~TLogCapture() { SetLogFileName(old_); }
    std::string Text() const { return ReadAll(dir_ / "test.log"); }
    bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
    size_t Count(const std::string& s) const {
        const std::string t = Text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::string old_;
};

// Points the client's registration somewhere for the life of the object.
class TRegistrationScope {
public:
    explicit TRegistrationScope(TSoapRegistration r) : old_(TalvoRelaygateSoapRegistration()) {
        RegisterTalvoRelaygateSoap(r);
    }
    ~TRegistrationScope() { RegisterTalvoRelaygateSoap(old_); }

private:
    TSoapRegistration old_;
};

// The system's own time-outs unless a test is about them: the peers (tinyproxy, the
// fake gateway) can take seconds to answer on a busy machine.
inline TSoapRegistration TestRegistration(const std::string& defaultAddress,
                                          long timeoutMs = TSoapRegistration().timeoutMs) {
    TSoapRegistration r = TalvoRelaygateSoapRegistration();
    r.defaultAddress = defaultAddress;
    r.connectTimeoutMs = TSoapRegistration().connectTimeoutMs;
    r.timeoutMs = timeoutMs;
    return r;
}

// A loopback URL where nothing listens.
std::string ClosedPortUrl();

}  // namespace talvo::test
