#pragma once
// The modem driver's writes to the modem tables (modem_smses, sent_sms_statuses,
// modem_statuses) and its selection of the rows queued for a modem. Each operation
// runs in a transaction of its own; a failure is logged and gives the neutral result.
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "data/DBRootConnection.h"

namespace talvo::modem {

// One queued outgoing row.
struct TSMSForSend {
    int32_t id = 0;
    std::string receiverPhone;
    std::string text;
    TDateTime expiredIn = 0;  // 0 when the column is NULL
};

class ModemgateConnection : public TDBRootConnection {
public:
    using TDBRootConnection::TDBRootConnection;
    ~ModemgateConnection() override;

    // Level 3 in the program log.
    void LogError(const std::string& text) override;

    std::vector<TSMSForSend> GetSMSListForSend(const std::string& comPort, const std::string& senderPhone);
    // One send attempt, all or nothing: the row's part rows are replaced by one row
    // per reference (part numbers from 1) with the given status, and with markSent
    // the row becomes sms_type 4.
    bool RecordSendAttempt(int32_t modemSMSID, const std::vector<int>& references, int talvosmsStatus,
                           bool markSent);
    enum class ReportResult { Stored, NoMatch, Failed };

    // A status report: the newest part on the port with that reference whose
    // receiver ends with the report's number (leading "+" and "0" removed). An
    // empty number matches nothing.
    ReportResult ApplyStatusReport(const std::string& comPort, const std::string& receiverPhone,
                                   int messageReference, int originalStatus, int talvosmsStatus,
                                   TDateTime statusIncomingTime, TDateTime smsDeliveryTime);
    bool SetSentSMSStatus(const std::string& comPort, const std::string& receiverPhone, int messageReference,
                          int originalStatus, int talvosmsStatus, TDateTime statusIncomingTime,
                          TDateTime smsDeliveryTime);
    bool SaveIncomingModemSMS(const std::string& comPort, const std::string& senderPhone,
                              const std::string& receiverPhone, const std::string& text, int smsPartsCount,
                              TDateTime incomingTime);
    bool SetModemStatus(const std::string& comPort, const std::string& imei, const std::string& vendor,
                        const std::string& name, const std::string& iccid, bool checkSuccessful);
    bool SetModemStatusFailed(const std::string& comPort);
    bool SetModemNetworkStatus(const std::string& comPort, int networkStatus);

private:
    // The id found, 0 when none, nothing on an error (logged).
    std::optional<int32_t> GetModemID(const std::string& comPort, const std::string& imei, const std::string& iccid,
                                      bool checkSuccessful);
};

}  // namespace talvo::modem
