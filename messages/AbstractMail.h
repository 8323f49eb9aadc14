#pragma once
// One mail fetched from the company mailbox, whatever the provider, and the
// conversions that decide which request it carries.
#include <memory>
#include <string>
#include <utility>

namespace talvo {

class TSms;
class TBulkSms;
class TEmailSMS;
class TSmsJournalRequset;
class TDiscussionThreadRequest;
class TScheduledSmsListRequest;
class TScheduledSmsCommand;

// A file attached to a mail that the server sends.
class TAttachment {
public:
    TAttachment(std::string fileName, std::string title)
        : fFileName(std::move(fileName)), fTitle(std::move(title)) {}

    const std::string& FileName() const { return fFileName; }
    void SetFileName(const std::string& v) { fFileName = v; }
    const std::string& Title() const { return fTitle; }
    void SetTitle(const std::string& v) { fTitle = v; }

private:
    std::string fFileName;  // full path of the file
    std::string fTitle;     // the name under which it is attached
};

class TAbstractMail {
public:
    virtual ~TAbstractMail();

    // Sets or clears the mailbox's read flag of the mail.
    virtual void SetMailRead(bool read) = 0;
    // The plain-text body; empty when the mail has no content.
    virtual std::string GetText() = 0;
    // The sender's bare e-mail address.
    virtual std::string GetSender() = 0;
    virtual std::string GetSubject() = 0;
    // The Message-ID header; empty when the mail has none or the provider cannot tell.
    virtual std::string GetMessageId() { return {}; }
    // True when the content is not available (not fetched, or removed).
    virtual bool GetRemoved() = 0;
    // An older, provider-specific SMS form; false here.
    virtual bool ConvertOldMailFormatToSMS(TSms& sms);
    virtual bool MoveToFolder(const std::string& folderName) = 0;
    // Deletes the mail from the mailbox; GetRemoved is true afterwards.
    virtual bool Remove() = 0;

    void SetIsRead(bool read) { SetMailRead(read); }
    std::string Text() { return GetText(); }
    std::string Sender() { return GetSender(); }
    std::string Subject() { return GetSubject(); }
    std::string MessageId() { return GetMessageId(); }

    // Each conversion first puts a new request object into its argument (the
    // caller owns it whatever the result) and returns true when the mail is that
    // kind of request. The server tries them in the order journal, e-mail SMS,
    // discussion thread, scheduled list, scheduled command, bulk SMS, single SMS.
    bool ConvertToSMS(std::unique_ptr<TSms>& sms);
    bool ConvertToBulkSMS(std::unique_ptr<TBulkSms>& bulkSms);
    bool ConvertToEmailSMS(std::unique_ptr<TEmailSMS>& emailSms);
    // These four raise what reading the subject, parsing the tags or taking over
    // the tag data raises; every other failure gives false.
    bool ConvertToJournalRequest(std::unique_ptr<TSmsJournalRequset>& request);
    bool ConvertToDiscussionThreadRequest(std::unique_ptr<TDiscussionThreadRequest>& request);
    bool ConvertToScheduledSmsListRequest(std::unique_ptr<TScheduledSmsListRequest>& request);
    bool ConvertToScheduledSmsCommand(std::unique_ptr<TScheduledSmsCommand>& request);
};

}  // namespace talvo
