/*
 * Builds the texts and image numbers of the status display and applies the repeat rule and cap of
 * the log view. Indicators turns reported states into translated labels through the free text
 * functions, and its known flags decide whether a gateway or mail state is shown at all.
 * LogViewBuffer stamps and stores lines and passes each shown one to the listener. Trimming is a
 * separate call, so the buffer may exceed its cap until Trim runs.
 */
#include "console/core/Indicators.h"

#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

std::string GatewayStatusText(bool serverActive, bool gatewayActive, bool gatewayKnown) {
    if (!serverActive) return "Sms service: Start server to connect";
    if (!gatewayKnown) return "SMS service: Unknown";
    return gatewayActive ? "SMS service: Available" : "SMS service: Not available";
}

std::string MailStatusText(TMailProviderStatus status, const std::string& providerName) {
    const char* state = status == mpsAvailable      ? "Available"
                        : status == mpsNotAvailable ? "Not available"
                                                    : "Trying to connect...";
    return providerName + ": " + _(state);
}

// Panels 0 and 1 share the images 0 and 2. The mail panel has no image of its own for
// mpsConnecting, which gives 5 just as mpsNotAvailable does.
int StatusPanelImage(int panel, bool serverActive, bool modemActive, bool gatewayActive,
                     TMailProviderStatus mailStatus) {
    switch (panel) {
        case 0: return serverActive ? 0 : 2;
        case 1: return modemActive ? 0 : 2;
        case 2: return gatewayActive ? 1 : 3;
        case 3: return mailStatus == mpsAvailable ? 4 : 5;
        default: return -1;
    }
}

Indicators::Indicators()
    : serverLabel(_("Server: Stopped")),
      modemLabel(_("Modem service: Stopped")),
      gatewayLabel(_("Sms service: Start server to connect")),
      mailLabel(_("Unknown email provider")),
      repliesLabel(_("Not sent replies: ") + "0"),
      queueLabel(_("SMS in queue: ") + "0") {}

// Takes both states as arguments but the known flag from the member, and stores neither state; the
// caller sets those fields itself.
void Indicators::ShowGatewayStatus(bool serverActive, bool gatewayActive) {
    gatewayLabel = _(GatewayStatusText(serverActive, gatewayActive, gatewayKnown));
}

void Indicators::SetMailProviderStatus(TMailProviderStatus status, const std::string& name) {
    fMailProviderStatus = status;
    fMailProviderName = name;
    mailProviderKnown = true;
    ShowMailProviderStatus();
}

void Indicators::SetUnknownMailProvider() {
    mailProviderKnown = false;
    mailLabel = _("Unknown email provider");
}

// While no provider is known the label stays as it is, even if fMailProviderStatus has changed.
void Indicators::ShowMailProviderStatus() {
    if (mailProviderKnown) mailLabel = MailStatusText(fMailProviderStatus, fMailProviderName);
}

void Indicators::SetQueueCount(int32_t count) { queueLabel = _("SMS in queue: ") + std::to_string(count); }

void Indicators::SetRepliesCount(int32_t count) {
    repliesLabel = _("Not sent replies: ") + std::to_string(count);
}

LogViewBuffer::LogViewBuffer(TimeFormatter formatTime) : formatTime_(std::move(formatTime)) {
    if (!formatTime_) formatTime_ = [](TDateTime t) { return datetime::ToString(t); };
}

bool LogViewBuffer::AddLogLine(const std::string& text, TDateTime time) {
    // Compares the bare text, before the time is added, with the directly preceding one only: A,
    // A, B, A shows A, B, A.
    bool show = text != fPreviousTextInLog || text.find('@') != std::string::npos;
    fPreviousTextInLog = text;
    if (!show) return false;
    std::string line = "[" + formatTime_(time) + "]: " + text;
    lines_.push_back(line);
    if (listener_) listener_(line);
    return true;
}

size_t LogViewBuffer::Trim() {
    size_t dropped = 0;
    while (lines_.size() > kMaxLines) {
        lines_.pop_front();
        ++dropped;
    }
    return dropped;
}

}  // namespace talvo::console
