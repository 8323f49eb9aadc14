#pragma once
// What the main window's status bar and log view show, kept apart from the widgets:
// the state flags of the services, the gateway and the mailbox, the six labels, and
// the log view's lines with their cap and repeat rule.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/DateTime.h"

namespace talvo::console {

enum TMailProviderStatus : int { mpsAvailable = 0, mpsNotAvailable = 1, mpsConnecting = 2 };

// Texts of the labels (untranslated keys; the label functions translate).
// A gateway not reported yet (the server ran before the console started and reports
// only changes) is unknown.
std::string GatewayStatusText(bool serverActive, bool gatewayActive, bool gatewayKnown = true);
std::string MailStatusText(TMailProviderStatus status, const std::string& providerName);

// The images of the status bar panels 0 to 3 (-1: none).
int StatusPanelImage(int panel, bool serverActive, bool modemActive, bool gatewayActive,
                     TMailProviderStatus mailStatus);

struct Indicators {
    bool fIsServerActive = false;
    bool fIsModemgateActive = false;
    bool fIsSMSGatewayActive = false;
    bool gatewayKnown = true;  // false until the running server reports the gateway
    TMailProviderStatus fMailProviderStatus = mpsNotAvailable;
    std::string fMailProviderName;
    bool mailProviderKnown = false;  // false: the label reads "Unknown email provider"

    std::string serverLabel;
    std::string modemLabel;
    std::string gatewayLabel;
    std::string mailLabel;
    std::string repliesLabel;
    std::string queueLabel;

    Indicators();
    void ShowGatewayStatus(bool serverActive, bool gatewayActive);
    void SetMailProviderStatus(TMailProviderStatus status, const std::string& name);
    void SetUnknownMailProvider();
    void ShowMailProviderStatus();
    void SetQueueCount(int32_t count);
    void SetRepliesCount(int32_t count);
};

// The service log view: at most kMaxLines lines. A text equal to the previous one is
// not shown again unless it holds "@" (each mail of a user is its own event).
class LogViewBuffer {
public:
    static constexpr size_t kMaxLines = 2000;
    using TimeFormatter = std::function<std::string(TDateTime)>;
    using LineListener = std::function<void(const std::string&)>;

    explicit LogViewBuffer(TimeFormatter formatTime = {});

    // True when a line was appended.
    bool AddLogLine(const std::string& text, TDateTime time);
    // Drops the oldest lines beyond the cap; the number dropped.
    size_t Trim();

    const std::deque<std::string>& Lines() const { return lines_; }
    const std::string& PreviousText() const { return fPreviousTextInLog; }
    void SetListener(LineListener listener) { listener_ = std::move(listener); }

private:
    TimeFormatter formatTime_;
    LineListener listener_;
    std::deque<std::string> lines_;
    std::string fPreviousTextInLog;
};

}  // namespace talvo::console
