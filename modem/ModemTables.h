#pragma once
// The modem driver's database connection: the queued SMS of a modem, the part-status
// rows of what it sent, the SMS it received and the state rows of its modems. The SMS
// server reads what is written here (queue and delivery reports), so the codes and the
// way one send attempt is recorded are fixed by that reader.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "data/DBRootConnection.h"

namespace talvo::modem {

// One queued outgoing row (sms_type 3).
class TSMSForSend {
public:
    TSMSForSend(int32_t id, std::string receiverPhone, std::string text, TDateTime expiredIn)
        : id(id), receiverPhone(std::move(receiverPhone)), text(std::move(text)), expiredIn(expiredIn) {}

    // A row without an expiry (0) counts as expired.
    bool IsExpired(TDateTime now) const { return expiredIn == 0 || now > expiredIn; }

    int32_t id;
    std::string receiverPhone;
    std::string text;       // UTF-8
    TDateTime expiredIn;    // 0 when the column is NULL
};

using SMSForSendList = std::vector<std::unique_ptr<TSMSForSend>>;

// Codes of modem_smses.sms_type and sent_sms_statuses.talvosms_status written here.
inline constexpr int32_t kSmsTypeIncoming = 1;
inline constexpr int32_t kSmsTypeQueued = 3;
inline constexpr int32_t kSmsTypeSent = 4;
inline constexpr int32_t kStatusExpiredInQueue = 9;
inline constexpr int32_t kStatusSentWaitingForReport = 10;
inline constexpr int32_t kStatusDeliveryFailed = 55;
inline constexpr int32_t kStatusModemErrorResending = 101;
// The message reference of a part that was not sent.
inline constexpr int32_t kNoMessageReference = -1;

// What one send attempt of a queued row came to, as the send step knows it.
struct SendAttempt {
    // Nothing was sent: the row's lifetime was over.
    static SendAttempt Expired(int32_t modemSMSID, int32_t partsCount) {
        return {modemSMSID, true, {}, false, partsCount};
    }
    // The modem took the parts and gave these references.
    static SendAttempt Sent(int32_t modemSMSID, std::vector<int32_t> references) {
        const auto parts = static_cast<int32_t>(references.size());
        return {modemSMSID, false, std::move(references), false, parts};
    }
    // No part was sent; a permanent error ends the row, any other one leaves it queued.
    static SendAttempt Failed(int32_t modemSMSID, int32_t partsCount, bool isPermanentError) {
        return {modemSMSID, false, {}, isPermanentError, partsCount};
    }

    int32_t modemSMSID = 0;
    bool expired = false;
    std::vector<int32_t> references;      // the modem's references of the parts it sent
    bool isPermanentError = false;
    int32_t partsCount = 1;               // CountSMSParts of the text: rows when nothing was sent
};

class TDBConnection : public TDBRootConnection {
public:
    using TDBRootConnection::TDBRootConnection;
    ~TDBConnection() override { Disconnect(); }

    // To the program log at the error level.
    void LogError(const std::string& text) override;

    // The rows queued for the modem on comPort whose sender is its own number.
    SMSForSendList GetSMSListForSend(const std::string& comPort, const std::string& senderPhone);

    bool RemoveTemporarySentSMSStatuses(int32_t modemSMSID);
    // One part row per reference (part numbers from 1), all or none; false for an
    // empty list.
    bool AddMessageReferencesForStatus(int32_t modemSMSID, const std::vector<int32_t>& mesageReferences);
    bool MarkOutgoingAsSent(int32_t smsID);
    // originalStatus -1 and times 0 are stored as NULL.
    bool SetSentSMSStatus(int32_t modemSMSID, int32_t partNumber, int32_t originalStatus, int32_t talvosmsStatus,
                          TDateTime statusIncomingTime, TDateTime smsDeliveryTime);
    enum class ReportResult { Stored, NoMatch, Failed };

    // A status report: the newest part with that reference on the port where the
    // report's number and the receiver, both without their leading "+" and "0", end
    // with one another (a national "07..." row gets its report as "+447..."). A
    // number that is empty after that matches nothing. Failed (logged) is a database error: the
    // report may match once the database answers again, so the caller keeps it.
    ReportResult ApplyStatusReport(const std::string& comPort, const std::string& receiverPhone,
                                   int32_t messageReference, int32_t originalStatus, int32_t talvosmsStatus,
                                   TDateTime statusIncomingTime, TDateTime smsDeliveryTime);
    // The same, true only when stored.
    bool SetSentSMSStatus(const std::string& comPort, const std::string& receiverPhone, int32_t messageReference,
                          int32_t originalStatus, int32_t talvosmsStatus, TDateTime statusIncomingTime,
                          TDateTime smsDeliveryTime);

    // Stores a received SMS (sms_type 1); incomingTime is its service-centre time, local.
    bool SaveIncomingModemSMS(const std::string& comPort, const std::string& senderPhone,
                              const std::string& receiverPhone, const std::string& text, int32_t smsPartsCount,
                              TDateTime incomingTime);

    // The state row of the modem and SIM on the port: a new IMEI or ICCID starts a new
    // row at its first successful check; a failed check refreshes the newest row.
    bool SetModemStatus(const std::string& comPort, const std::string& imei, const std::string& vendor,
                        const std::string& name, const std::string& iccid, bool checkSuccessful);
    bool SetModemStatusFailed(const std::string& comPort);
    bool SetModemNetworkStatus(const std::string& comPort, int32_t networkStatus);

    // Records one send attempt in one transaction: the part rows (references and
    // statuses) and, unless the row is to be tried again, sms_type 4. Any part rows of
    // an earlier attempt go first. False (after logging) when nothing was written; the
    // same attempt can then be recorded again (modemgate keeps the references of a
    // send whose recording failed on disk until it is recorded).
    bool RecordSendAttempt(const SendAttempt& attempt);

private:
    int32_t GetModemID(const std::string& comPort, const std::string& imei, const std::string& iccid,
                       bool checkSuccessful);
    int32_t GetModemID(const std::string& comPort);
    bool AddModemStatus(const std::string& comPort, const std::string& imei, const std::string& vendor,
                        const std::string& name, const std::string& iccid, bool checkSuccessful);
    bool UpdateExistingModemStatus(int32_t id, const std::string& imei, const std::string& vendor,
                                   const std::string& name, const std::string& iccid, bool checkSuccessful);
    bool AddModemNetworkStatus(const std::string& comPort, int32_t networkStatus);
    bool UpdateExistingModemNetworkStatus(int32_t id, int32_t networkStatus);
    int32_t GetSentSMSStatusID(int32_t modemSMSID, int32_t partNumber);
    int32_t GetSentSMSStatusID(const std::string& comPort, const std::string& receiverPhone,
                               int32_t messageReference);
    ReportResult UpdateSentSMSStatus(int32_t id, int32_t originalStatus, int32_t talvosmsStatus,
                                     TDateTime statusIncomingTime, TDateTime smsDeliveryTime);
};

}  // namespace talvo::modem
