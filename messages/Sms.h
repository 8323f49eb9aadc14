#pragma once
// One outgoing SMS, one text for many recipients, and one received SMS.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/DateTime.h"

namespace talvo {

// One SMS: the request of the single XML form and the in-memory form of a journal row.
class TSms {
public:
    TSms();

    // Reads the single-SMS XML form. Malformed XML, or an element holding more
    // than text, raises (the values read before stay); otherwise true.
    bool LoadFromXml(const std::string& xmlAsText);
    // The display part of the recipient in reply mails: the name, else the number.
    std::string GetFromTitleInEmail() const;
    std::string FromTitleInEmail() const { return GetFromTitleInEmail(); }

    const std::string& SenderEmail() const { return fSenderEmail; }
    void SetSenderEmail(const std::string& v) { fSenderEmail = v; }
    const std::string& Recipient() const { return fRecipient; }
    void SetRecipient(const std::string& v) { fRecipient = v; }
    const std::string& Text() const { return fText; }
    void SetText(const std::string& v) { fText = v; }
    const std::string& RecipientName() const { return fRecipientName; }
    void SetRecipientName(const std::string& v) { fRecipientName = v; }
    const std::string& Subject() const { return fSubject; }
    void SetSubject(const std::string& v) { fSubject = v; }
    bool WithDelivery() const { return fWithDelivery; }
    void SetWithDelivery(bool v) { fWithDelivery = v; }
    int32_t ClientSmsId() const { return fClientSmsId; }
    void SetClientSmsId(int32_t v) { fClientSmsId = v; }
    const std::string& ClientSmsGUID() const { return fClientSmsGUID; }
    void SetClientSmsGUID(const std::string& v) { fClientSmsGUID = v; }
    int32_t MailCountInSms() const { return fMailCountInSms; }
    void SetMailCountInSms(int32_t v) { fMailCountInSms = v; }
    int32_t AutoJournal() const { return fAutoJournal; }
    void SetAutoJournal(int32_t v) { fAutoJournal = v; }
    TDateTime RemoveIn() const { return fRemoveIn; }
    void SetRemoveIn(TDateTime v) { fRemoveIn = v; }
    int32_t SuppressResponse() const { return fSuppressResponse; }
    void SetSuppressResponse(int32_t v) { fSuppressResponse = v; }
    int32_t StatusExpiredEmailSent() const { return fStatusExpiredEmailSent; }
    void SetStatusExpiredEmailSent(int32_t v) { fStatusExpiredEmailSent = v; }
    TDateTime SendDate() const { return fSendDate; }
    void SetSendDate(TDateTime v) { fSendDate = v; }
    bool OnHold() const { return fOnHold; }
    void SetOnHold(bool v) { fOnHold = v; }

private:
    std::string fSenderEmail;
    std::string fRecipient;
    std::string fText;
    std::string fRecipientName;
    std::string fSubject;
    bool fWithDelivery = false;
    int32_t fClientSmsId = -1;
    std::string fClientSmsGUID;
    int32_t fMailCountInSms = 0;
    int32_t fAutoJournal = 0;
    TDateTime fRemoveIn = 0;
    int32_t fSuppressResponse = 0;
    int32_t fStatusExpiredEmailSent = 0;
    TDateTime fSendDate = 0;
    bool fOnHold = false;
};

struct TBulkSmsRecipient {
    std::string phoneNumber;
    std::string name;
    bool operator==(const TBulkSmsRecipient&) const = default;
};

// One text for many recipients: the bulk XML form, and the carrier of an e-mail SMS.
class TBulkSms {
public:
    TBulkSms();

    // Reads the bulk XML form; errors as TSms::LoadFromXml.
    bool LoadFromXml(const std::string& xmlAsText);
    void ClearRecipients() { fRecipients.clear(); }
    // Drops later entries whose number equals an earlier one once "+" and leading
    // zeros are cut; returns how many were dropped. MailCountInSms stays.
    int RemoveDuplicateRecipients();
    // Removes, for each given entry, the first equal entry of the list; true when
    // all were found. MailCountInSms becomes the number of entries left.
    bool DeleteWrongRecipients(const std::vector<TBulkSmsRecipient>& wrongRecipients);

    std::vector<TBulkSmsRecipient>& Recipients() { return fRecipients; }
    const std::vector<TBulkSmsRecipient>& Recipients() const { return fRecipients; }
    const std::string& Text() const { return fText; }
    void SetText(const std::string& v) { fText = v; }
    const std::string& Subject() const { return fSubject; }
    void SetSubject(const std::string& v) { fSubject = v; }
    bool WithDelivery() const { return fWithDelivery; }
    void SetWithDelivery(bool v) { fWithDelivery = v; }
    int32_t ClientSmsId() const { return fClientSmsId; }
    void SetClientSmsId(int32_t v) { fClientSmsId = v; }
    const std::string& ClientSmsGUID() const { return fClientSmsGUID; }
    void SetClientSmsGUID(const std::string& v) { fClientSmsGUID = v; }
    int32_t MailCountInSms() const { return fMailCountInSms; }
    void SetMailCountInSms(int32_t v) { fMailCountInSms = v; }
    int32_t AutoJournal() const { return fAutoJournal; }
    void SetAutoJournal(int32_t v) { fAutoJournal = v; }
    int32_t SuppressResponse() const { return fSuppressResponse; }
    void SetSuppressResponse(int32_t v) { fSuppressResponse = v; }
    TDateTime SendDate() const { return fSendDate; }
    void SetSendDate(TDateTime v) { fSendDate = v; }
    bool OnHold() const { return fOnHold; }
    void SetOnHold(bool v) { fOnHold = v; }

private:
    std::vector<TBulkSmsRecipient> fRecipients;
    std::string fText;
    std::string fSubject;
    bool fWithDelivery = false;
    int32_t fClientSmsId = -1;
    std::string fClientSmsGUID;
    int32_t fMailCountInSms = 0;
    int32_t fAutoJournal = 1;
    int32_t fSuppressResponse = 0;
    TDateTime fSendDate = 0;
    bool fOnHold = false;
};

enum TIncomingSMSSource : int32_t {
    iisGateway = 1,  // from the gateway web service; the id is the gateway's message id
    iisDB = 2,       // from a modem through modem_smses; the id is that row's id
};

struct TIncomingSMSInfo {
    int32_t smsID = 0;
    int32_t smsCount = 0;
    TDateTime smsDate = 0;
    std::string smsSender;
    std::string smsReceiver;
    std::string smsText;
    TIncomingSMSSource source = iisGateway;

    TIncomingSMSInfo() = default;
    TIncomingSMSInfo(int32_t id, int32_t count, TDateTime date, std::string sender,
                     std::string receiver, std::string text, TIncomingSMSSource src)
        : smsID(id), smsCount(count), smsDate(date), smsSender(std::move(sender)),
          smsReceiver(std::move(receiver)), smsText(std::move(text)), source(src) {}
};

}  // namespace talvo
