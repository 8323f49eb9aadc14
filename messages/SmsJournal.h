#pragma once
// The journal reply: what became of the SMS of one request, as text or as HTML
// from the template "Templates/LightBlue.html".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace talvo {

class TSmsJournalRecord {
public:
    // An empty name is replaced by the phone number.
    TSmsJournalRecord(int32_t smsClientId, TDateTime dateTime, std::string deliveryStatus,
                      std::string recipient, std::string recipientName);

    // The row template with the first occurrence of each of its placeholders filled.
    std::string FillTemplateWithData(const std::string& rowTemplate) const;

    int32_t SmsClientId() const { return fSmsClientId; }
    TDateTime DateTime() const { return fDateTime; }
    const std::string& DeliveryStatus() const { return fDeliveryStatus; }
    const std::string& Recipient() const { return fRecipient; }
    const std::string& RecipientName() const { return fRecipientName; }

private:
    int32_t fSmsClientId;
    TDateTime fDateTime;
    std::string fDeliveryStatus;
    std::string fRecipient;
    std::string fRecipientName;
};

class TSmsJournal {
public:
    // Loads the template file; a missing one is logged and leaves the template empty.
    explicit TSmsJournal(const std::string& templateFileName);

    void AddRecordToList(std::unique_ptr<TSmsJournalRecord> record);
    int RecordsCount() const { return static_cast<int>(fRecordsList.size()); }
    static std::string ExtractTBody(const std::string& html);

    // Both are empty while the journal has no lines.
    std::string ToTextVersion() const;
    std::string ToHtmlVersion() const;

    const std::string& DateField() const { return fDateField; }
    void SetDateField(const std::string& v) { fDateField = v; }
    const std::string& RecipientsPhoneNumberField() const { return fRecipientsPhoneNumberField; }
    void SetRecipientsPhoneNumberField(const std::string& v) { fRecipientsPhoneNumberField = v; }
    const std::string& RecipientsNameField() const { return fRecipientsNameField; }
    void SetRecipientsNameField(const std::string& v) { fRecipientsNameField = v; }
    const std::string& StatusField() const { return fStatusField; }
    void SetStatusField(const std::string& v) { fStatusField = v; }
    const std::string& Text() const { return fText; }
    void SetText(const std::string& v) { fText = v; }
    const std::string& GUID() const { return fGUID; }
    void SetGUID(const std::string& v) { fGUID = v; }
    int32_t CountDelivered() const { return fCountDelivered; }
    void SetCountDelivered(int32_t v) { fCountDelivered = v; }
    int32_t CountFailed() const { return fCountFailed; }
    void SetCountFailed(int32_t v) { fCountFailed = v; }

private:
    std::vector<std::unique_ptr<TSmsJournalRecord>> fRecordsList;
    std::string fDateField;
    std::string fRecipientsPhoneNumberField;
    std::string fRecipientsNameField;
    std::string fStatusField;
    std::vector<std::string> fHTMLTemplate;
    std::string fText;
    std::string fGUID;
    int32_t fCountDelivered = 0;
    int32_t fCountFailed = 0;
};

}  // namespace talvo
