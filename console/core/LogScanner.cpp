/*
 * Reads the message rows from the database, classifies each by its text and panel flag, and turns
 * it into an indicator change, a log line or nothing. Tick writes into an Indicators and a
 * LogViewBuffer held by reference, so both must outlive the scanner. A handled row is deleted
 * before the next one is read, and the log is trimmed once at the end of the pass. The result
 * tells the caller whether labels were touched and whether the pass broke off.
 */
#include "console/core/LogScanner.h"

#include <array>

#include "core/ProgramLog.h"
#include "data/FBConnection.h"

namespace talvo::console {

namespace {

constexpr std::array<const char*, 4> kProviderMarks = {"GroupWise:", "GMail:", "IMAP4/SMTP:", "Exchange:"};

bool IsExactProviderStatus(const std::string& text) {
    for (const char* mark : kProviderMarks) {
        std::string m(mark);
        if (text == m + " available" || text == m + " not available") return true;
    }
    return false;
}

bool NamesProvider(const std::string& text) {
    for (const char* mark : kProviderMarks)
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

}  // namespace

MessageKind ClassifyMessage(const std::string& text, bool showInPanel) {
    if (text.empty()) return MessageKind::Empty;
    if (text == "Sms service: Available") return MessageKind::GatewayAvailable;
    if (text == "Sms service: Not available") return MessageKind::GatewayNotAvailable;
    // A panel row "Error GMail: timeout" names a provider but is not an exact status, so it goes
    // on to become a PanelLine. The search is for "not available" because "available" occurs in
    // both status texts.
    if (NamesProvider(text) && (!showInPanel || IsExactProviderStatus(text)))
        return text.find("not available") != std::string::npos ? MessageKind::MailNotAvailable
                                                                : MessageKind::MailAvailable;
    if (text == "Queue updated") return MessageKind::QueueUpdated;
    if (text == "Responses updated") return MessageKind::ResponsesUpdated;
    return showInPanel ? MessageKind::PanelLine : MessageKind::Hidden;
}

ScanResult LogScanner::Tick(FBConnection& db) {
    ScanResult result;
    OpenDatasetPtr ds = db.GetMessagesFromLog();
    if (!ds) {
        // The connection has logged the reason.
        result.failed = true;
        return result;
    }
    try {
        for (ds->First(); !ds->Eof(); ds->Next()) {
            const int32_t id = ds->FieldByName("id").AsInteger();
            const std::string text = ds->FieldByName("text").AsString();
            const bool showInPanel = ds->FieldByName("show_in_panel").AsBoolean();
            const TDateTime time = ds->FieldByName("date_time").AsDateTime();
            // Counted before the handling, so a row whose handling raises is included.
            ++result.rows;
            switch (ClassifyMessage(text, showInPanel)) {
                case MessageKind::Empty:
                case MessageKind::Hidden: break;
                case MessageKind::GatewayAvailable:
                case MessageKind::GatewayNotAvailable:
                    indicators_.fIsSMSGatewayActive = ClassifyMessage(text, showInPanel) == MessageKind::GatewayAvailable;
                    indicators_.gatewayKnown = true;
                    indicators_.ShowGatewayStatus(indicators_.fIsServerActive, indicators_.fIsSMSGatewayActive);
                    result.indicatorsChanged = true;
                    break;
                case MessageKind::MailAvailable:
                case MessageKind::MailNotAvailable:
                    // The provider name stays the one of the last check.
                    indicators_.fMailProviderStatus =
                        ClassifyMessage(text, showInPanel) == MessageKind::MailAvailable ? mpsAvailable : mpsNotAvailable;
                    indicators_.ShowMailProviderStatus();
                    result.indicatorsChanged = true;
                    break;
                case MessageKind::QueueUpdated:
                    // The message carries no number; it only prompts a fresh count from the
                    // database.
                    indicators_.SetQueueCount(db.QueueCount());
                    result.indicatorsChanged = true;
                    break;
                case MessageKind::ResponsesUpdated:
                    indicators_.SetRepliesCount(db.ResponseQueueCount());
                    result.indicatorsChanged = true;
                    break;
                case MessageKind::PanelLine: log_.AddLogLine(text, time); break;
            }
            // Deletion comes last: if the handling raises, this row and those after it are not
            // removed and can be read by a later tick. Empty and Hidden rows are removed too, or
            // they would come back on each pass.
            db.RemoveMessage(id);
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot get messages from log. ") + e.what(), llError);
        result.failed = true;
    }
    // Also reached after a caught exception, so the dataset is closed on that path too.
    db.CloseAndReleaseDataset(ds);
    log_.Trim();
    return result;
}

}  // namespace talvo::console
