#pragma once
// The admin report: per user the SMS sent and received and the limit left, and
// the lists of outgoing and incoming SMS of one period, as HTML from the template
// "Templates/Report.html".
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"

namespace talvo {

class TAdminReportUserRecord {
public:
    TAdminReportUserRecord(std::string userName, std::string userID, int32_t outSmsCount,
                           int32_t inSmsCount, int32_t limitsLeft, TDateTime limitsDate)
        : fUserName(std::move(userName)),
          fUserID(std::move(userID)),
          fInSmsCount(inSmsCount),
          fLimitsDate(limitsDate),
          fLimitsLeft(limitsLeft),
          fOutSmsCount(outSmsCount) {}

    // The name, or the identifier when there is no name.
    std::string GetUserName() const { return fUserName.empty() ? fUserID : fUserName; }
    std::string UserName() const { return GetUserName(); }
    const std::string& UserID() const { return fUserID; }
    int32_t OutSmsCount() const { return fOutSmsCount; }
    int32_t InSmsCount() const { return fInSmsCount; }
    int32_t LimitsLeft() const { return fLimitsLeft; }  // below 0: unlimited
    TDateTime LimitsDate() const { return fLimitsDate; }

private:
    std::string fUserName;
    std::string fUserID;
    int32_t fInSmsCount;
    TDateTime fLimitsDate;
    int32_t fLimitsLeft;
    int32_t fOutSmsCount;
};

class TAdminReportSmsRecord {
public:
    TAdminReportSmsRecord(TDateTime dateTime, std::string userID, std::string senderID,
                          std::string receiverPhone, std::string status, int32_t smsCount)
        : fUserID(std::move(userID)),
          fDateTime(dateTime),
          fSenderID(std::move(senderID)),
          fReceiverPhone(std::move(receiverPhone)),
          fSmsCount(smsCount),
          fStatus(std::move(status)) {}

    const std::string& UserID() const { return fUserID; }
    TDateTime DateTime() const { return fDateTime; }
    const std::string& SenderID() const { return fSenderID; }
    const std::string& ReceiverPhone() const { return fReceiverPhone; }
    int32_t SmsCount() const { return fSmsCount; }
    const std::string& Status() const { return fStatus; }

private:
    std::string fUserID;
    TDateTime fDateTime;
    std::string fSenderID;
    std::string fReceiverPhone;
    int32_t fSmsCount;
    std::string fStatus;
};

class TAdminReport {
public:
    // Loads the template; a missing file is logged and leaves the template empty.
    explicit TAdminReport(const std::string& templateFileName);

    void AddUserRecord(std::unique_ptr<TAdminReportUserRecord> record);
    void AddOutgoingRecord(std::unique_ptr<TAdminReportSmsRecord> record);
    void AddIncomingRecord(std::unique_ptr<TAdminReportSmsRecord> record);
    int GetSmsCountTotal() const { return GetSmsCountOutgoing() + GetSmsCountIncoming(); }
    int GetSmsCountOutgoing() const { return static_cast<int>(fOutgoingRecordsList.size()); }
    int GetSmsCountIncoming() const { return static_cast<int>(fIncomingRecordsList.size()); }
    int SmsCountTotal() const { return GetSmsCountTotal(); }
    int SmsCountOutgoing() const { return GetSmsCountOutgoing(); }
    int SmsCountIncoming() const { return GetSmsCountIncoming(); }

    std::string ToHTMLVersion() const;

    // The text after the first opening tag up to the first "</tbody>" after it.
    static std::string ExtractTableBody(const std::string& page, const std::string& openingTag);
    static std::string FillTableUsersBody(const std::string& page, const std::string& openingTag,
                                          const std::vector<std::unique_ptr<TAdminReportUserRecord>>& records);
    static std::string FillTableSMSesBody(const std::string& page, const std::string& openingTag,
                                          const std::vector<std::unique_ptr<TAdminReportSmsRecord>>& records);

    TDateTime BeginDateTime() const { return fBeginDateTime; }
    void SetBeginDateTime(TDateTime v) { fBeginDateTime = v; }
    TDateTime EndDateTime() const { return fEndDateTime; }
    void SetEndDateTime(TDateTime v) { fEndDateTime = v; }

private:
    TDateTime fBeginDateTime = 0;
    TDateTime fEndDateTime = 0;
    std::vector<std::unique_ptr<TAdminReportUserRecord>> fUsersRecordsList;
    std::vector<std::unique_ptr<TAdminReportSmsRecord>> fOutgoingRecordsList;
    std::vector<std::unique_ptr<TAdminReportSmsRecord>> fIncomingRecordsList;
    std::vector<std::string> fHTMLTemplate;
};

// The page of TAdminReport::ToHTMLVersion made while the SMS records arrive: each
// one is written as its table row at once and then forgotten, so a report over a
// large journal holds its rows only as the page's text. The user records are few;
// they are kept and written at the end like TAdminReport's.
//
// A page whose SMS row templates would change with the counts or the rows (a
// count inside a row template, tables inside one another) cannot be written ahead:
// Streams() says so before any record, and Page() gives nothing when the finished
// page shows that a row template was guessed wrong. The caller then builds a
// TAdminReport instead.
class AdminReportWriter {
public:
    // Loads the template as TAdminReport does (a missing file is logged).
    AdminReportWriter(const std::string& templateFileName, TDateTime beginDateTime, TDateTime endDateTime);
    AdminReportWriter(std::vector<std::string> templateLines, TDateTime beginDateTime, TDateTime endDateTime);

    bool Streams() const { return streams_; }

    void AddUserRecord(std::unique_ptr<TAdminReportUserRecord> record);
    // An SMS record's values as TAdminReportSmsRecord holds them.
    struct Sms {
        TDateTime dateTime = 0;
        std::string_view userID, senderID, receiverPhone, status;
        int32_t smsCount = 0;
    };
    void AddOutgoing(const Sms& sms);
    void AddIncoming(const Sms& sms);
    int GetSmsCountOutgoing() const { return outgoing_.count; }
    int GetSmsCountIncoming() const { return incoming_.count; }
    int GetSmsCountTotal() const { return outgoing_.count + incoming_.count; }

    // The page, once; nothing when it would differ from TAdminReport's.
    std::optional<std::string> Page();

private:
    // A row template made ready for each set of values left empty: the literal
    // pieces between the values, with the value written at each gap.
    struct CompiledRow {
        std::vector<std::string> pieces;  // one more than slots
        std::vector<int> slots;
    };
    struct Table {
        std::string rowTemplate;
        std::string rows;
        int count = 0;
        std::array<std::optional<CompiledRow>, 64> compiled;  // by the mask of non-empty values
    };
    void Add(Table& table, const Sms& sms);

    std::vector<std::string> fHTMLTemplate;
    TDateTime fBeginDateTime;
    TDateTime fEndDateTime;
    std::vector<std::unique_ptr<TAdminReportUserRecord>> fUsersRecordsList;
    Table outgoing_, incoming_;
    bool streams_ = false;
    std::string encoded_[6];  // one row's values, storage reused
};

}  // namespace talvo
