#pragma once
// HTML replies to the query requests: the discussion thread with one
// interlocutor, the list of scheduled SMS, and the result of a scheduled-SMS
// command. Each is filled from an open result set of journal rows that stays the
// caller's; SMS texts are deciphered under the installation's pass phrase.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/DateTime.h"
#include "messages/RowSet.h"

namespace talvo {

class TDiscussionThreadResponse {
public:
    TDiscussionThreadResponse(const std::string& templateFileName, std::string interlocutorName,
                              RowSet& data, std::string passPhrase);

    std::string GetHTML() const;
    std::string AsHTML() const { return GetHTML(); }

    // The text between the first begin marker and the first end marker after
    // it, with the begin marker's position and the position just after the end
    // marker; empty (positions npos) when either marker is missing.
    static std::string GetTemplate(const std::string& page, const std::string& beginMarker,
                                   const std::string& endMarker, size_t& beginPos, size_t& endPos);

private:
    RowSet& fdsData;
    std::vector<std::string> fHTMLTemplate;
    std::string fInterlocutorName;
    std::string fPassPhrase;
};

namespace scheduled_list {

// One SMS of a scheduled request.
class TRecipient {
public:
    TRecipient(TDateTime scheduledDate, std::string recipient, bool onHold)
        : fRecipient(std::move(recipient)), fOnHold(onHold), fScheduledDate(scheduledDate) {}
    std::string FillTemplateWithData(const std::string& rowTemplate) const;

    TDateTime ScheduledDate() const { return fScheduledDate; }
    bool OnHold() const { return fOnHold; }
    const std::string& Recipient() const { return fRecipient; }

private:
    std::string fRecipient;
    bool fOnHold;
    TDateTime fScheduledDate;
};

// One scheduled request with its SMS.
class TListRecord {
public:
    TListRecord(TDateTime createDate, TDateTime scheduledDate, std::string guid, std::string text,
                std::string recipient, bool onHold);
    void AddRecipient(TDateTime scheduledDate, const std::string& recipient, bool onHold);
    // The whole page filled for this request.
    std::string FillTemplateWithData(const std::string& pageTemplate) const;
    static std::string ExtractTBody(const std::string& text);

    TDateTime CreateDate() const { return fCreateDate; }
    const std::string& GUID() const { return fGUID; }
    const std::string& Text() const { return fText; }
    const std::vector<TRecipient>& Recipients() const { return fRecipientList; }

private:
    std::string fText;
    std::string fGUID;
    TDateTime fCreateDate;
    std::vector<TRecipient> fRecipientList;
};

}  // namespace scheduled_list

class TScheduledSmsListResponse {
public:
    // Reads every row of the result set into its request's group, then the template.
    TScheduledSmsListResponse(const std::string& templateFileName, RowSet& data,
                              const std::string& passPhrase);

    void AddToList(TDateTime createDate, TDateTime scheduledDate, const std::string& guid,
                   const std::string& text, const std::string& recipient, bool onHold);
    // One filled page per request, joined; empty without requests.
    std::string GetHTML() const;
    std::string AsHTML() const { return GetHTML(); }

private:
    std::vector<std::unique_ptr<scheduled_list::TListRecord>> fRecordsList;  // in the order met
    std::unordered_map<std::string, size_t> fIndex;
    std::vector<std::string> fHTMLTemplate;
};

enum TSmsStatus : int32_t {
    ssScheduled = 0,
    ssOnHold = 1,
    ssMixed = 2,  // some held, some not
};

namespace scheduled_command {

// One request named by a command, with its SMS taken together.
class TListRecord {
public:
    TListRecord(TDateTime createDate, TDateTime scheduledDate, std::string guid, std::string text,
                std::string recipients, bool onHold);
    // A request the journal does not know: only its identifier and the result.
    TListRecord(std::string guid, std::string commandResult);

    std::string FillTemplateWithData(const std::string& rowTemplate) const;

    TDateTime CreateDate() const { return fCreateDate; }
    const std::string& GUID() const { return fGUID; }
    const std::string& Text() const { return fText; }
    TDateTime ScheduledDate() const { return fScheduledDate; }
    void SetScheduledDate(TDateTime v) { fScheduledDate = v; }
    const std::string& Recipients() const { return fRecipients; }
    void SetRecipients(const std::string& v) { fRecipients = v; }
    TSmsStatus Status() const { return fStatus; }
    void SetStatus(TSmsStatus v) { fStatus = v; }
    const std::string& CommandResult() const { return fCommandResult; }
    void SetCommandResult(const std::string& v) { fCommandResult = v; }

private:
    std::string fRecipients;
    std::string fText;
    std::string fGUID;
    TDateTime fScheduledDate = 0;
    TDateTime fCreateDate = 0;
    TSmsStatus fStatus = ssScheduled;
    std::string fCommandResult;
};

}  // namespace scheduled_command

class TScheduledSmsCommandResponse {
public:
    TScheduledSmsCommandResponse(const std::string& templateFileName, std::string passPhrase);

    // Adds every row; true when any of them has already been sent.
    bool AddSMSToListAndCheckIsSent(RowSet& data);
    void AddToList(TDateTime createDate, TDateTime scheduledDate, const std::string& guid,
                   const std::string& text, const std::string& recipient, bool onHold);
    void AddResultToList(const std::string& guid, const std::string& result);
    void ChangeOnHold(const std::string& guid, bool onHold);
    void ChangeScheduledDate(const std::string& guid, TDateTime date);
    static std::string ExtractTBody(const std::string& text);
    std::string GetHTML() const;
    std::string AsHTML() const { return GetHTML(); }

private:
    scheduled_command::TListRecord* Find(const std::string& guid);

    std::vector<std::unique_ptr<scheduled_command::TListRecord>> fRecordsList;  // in the order met
    std::unordered_map<std::string, size_t> fIndex;
    std::vector<std::string> fHTMLTemplate;
    std::string fPassPhrase;
};

}  // namespace talvo
