#pragma once
// The log scanner: turns the services' MESSAGES rows into log lines and indicator
// changes, and deletes every row it has handled.
#include <cstdint>
#include <string>

#include "console/core/Indicators.h"

namespace talvo {
class FBConnection;
}

namespace talvo::console {

enum class MessageKind {
    Empty,
    GatewayAvailable,
    GatewayNotAvailable,
    MailAvailable,
    MailNotAvailable,
    QueueUpdated,
    ResponsesUpdated,
    PanelLine,  // shown in the log view
    Hidden,     // neither an indicator nor a panel row
};

// Indicator texts count only in rows written without the panel flag (as the server
// writes them) or as the exact "<provider>: available" / "<provider>: not available":
// a panel error that merely names a provider is a log line, not a status.
MessageKind ClassifyMessage(const std::string& text, bool showInPanel);

struct ScanResult {
    int rows = 0;
    bool indicatorsChanged = false;
    bool failed = false;
};

class LogScanner {
public:
    LogScanner(Indicators& indicators, LogViewBuffer& log) : indicators_(indicators), log_(log) {}

    // One tick over the rows, oldest first (by time, then id); each row is deleted
    // after it was handled. Panel rows are shown whatever the services' state, so the
    // last words of a service that has just stopped are not lost.
    ScanResult Tick(FBConnection& db);

private:
    Indicators& indicators_;
    LogViewBuffer& log_;
};

}  // namespace talvo::console
