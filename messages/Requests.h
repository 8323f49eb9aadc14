#pragma once
// The e-mail SMS and the query requests: journal, discussion thread, scheduled-SMS
// list and scheduled-SMS command, each in its XML form and its tag form.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "messages/Sms.h"
#include "messages/TaggedMessage.h"

namespace talvo {

// A mail whose subject holds "[sms]": recipients and options as tags, text as plain text.
class TEmailSMS {
public:
    TEmailSMS();

    // Removes the first "[sms]" (lower case), trims, and keeps the result as the
    // subject unless it is empty.
    void SetSubject(const std::string& value);
    const std::string& Subject() const { return fBulkSms->Subject(); }
    bool ParsingEmail(const std::string& bodyText);

    TBulkSms& BulkSms() { return *fBulkSms; }
    const TBulkSms& BulkSms() const { return *fBulkSms; }

private:
    std::unique_ptr<TBulkSms> fBulkSms;
};

class TSmsJournalRequset {
public:
    TSmsJournalRequset() = default;
    // The automatic journal of one request.
    TSmsJournalRequset(int32_t smsNumber, const std::string& requestIdentifier);

    bool LoadFromXml(const std::string& xmlAsText);

    std::vector<std::string>& ListOfRequestedId() { return fIdList; }
    const std::vector<std::string>& ListOfRequestedId() const { return fIdList; }
    std::vector<std::string>& ListOfRequestedGUIDs() { return fGUIDList; }
    const std::vector<std::string>& ListOfRequestedGUIDs() const { return fGUIDList; }

private:
    std::vector<std::string> fIdList;
    std::vector<std::string> fGUIDList;
};

// Phone number -> display name, unique numbers, kept in the order added.
class InterlocutorList {
public:
    // Raises EListError when the number is already there.
    void Add(const std::string& number, const std::string& name);
    void Clear();
    size_t Count() const { return items_.size(); }
    bool ContainsKey(const std::string& number) const;
    const std::string* Find(const std::string& number) const;
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::unordered_map<std::string, size_t> index_;
};

class TDiscussionThreadRequest {
public:
    TDiscussionThreadRequest();

    bool LoadFromXml(const std::string& xmlAsText);
    void SetRequestData(const std::vector<TTagsRecipient>& phones, const std::string& fromDate,
                        const std::string& toDate);

    TDateTime FromDate() const { return fFromDate; }
    TDateTime ToDate() const { return fToDate; }
    const InterlocutorList& Interlocutors() const { return fInterlocutors; }

private:
    TDateTime fFromDate = 0;
    TDateTime fToDate = 0;
    InterlocutorList fInterlocutors;
};

class TScheduledSmsListRequest {
public:
    TScheduledSmsListRequest();

    bool LoadFromXml(const std::string& xmlAsText);
    void SetRequestData(const std::string& fromDate, const std::string& toDate);

    TDateTime FromDate() const { return fFromDate; }
    TDateTime ToDate() const { return fToDate; }

private:
    TDateTime fFromDate = 0;
    TDateTime fToDate = 0;
};

enum TScheduledCommand : uint8_t {
    sscUnknown = 0,
    sscDelete = 1,
    sscPutOnHold = 2,
    sscRelease = 3,
};

class TScheduledSmsCommand {
public:
    TScheduledSmsCommand() = default;

    bool LoadFromXml(const std::string& xmlAsText);
    void SetRequestData(int32_t command, const std::string& identifiers,
                        const std::string& newSendDate);

    TScheduledCommand Command() const { return fCommand; }
    TDateTime NewSendDate() const { return fNewSendDate; }
    const std::vector<std::string>& GuidList() const { return fGUIDList; }

private:
    TScheduledCommand fCommand = sscUnknown;
    TDateTime fNewSendDate = 0;
    std::vector<std::string> fGUIDList;
};

}  // namespace talvo
