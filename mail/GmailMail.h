#pragma once
// A mail of an IMAP mailbox (the IMAP4/SMTP and the Gmail provider), fetched at
// creation; it shares its provider's IMAP session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mail/ImapClient.h"
#include "mail/Mime.h"
#include "messages/AbstractMail.h"

namespace talvo {

class TGmailMail : public TAbstractMail {
public:
    TGmailMail(uint32_t uid, std::shared_ptr<mail::TIMAPSend> imap, std::string folderName);
    // A mail whose message was fetched together with others.
    TGmailMail(uint32_t uid, std::shared_ptr<mail::TIMAPSend> imap, std::string folderName, const std::string& raw);

    void SetMailRead(bool read) override;
    std::string GetText() override;
    std::string GetSender() override;
    std::string GetSubject() override;
    std::string GetMessageId() override;
    bool GetRemoved() override { return fRemoved; }
    bool MoveToFolder(const std::string& folderName) override;
    bool Remove() override;

    uint32_t MailID() const { return fMailID; }
    const std::string& FolderName() const { return fFolderName; }
    bool SharesSession(const mail::TIMAPSend& imap) const { return fIMAP.get() == &imap; }
    // What a disposal of several mails together did to this one.
    void Moved(const std::string& folderName, uint32_t newUid) {
        fFolderName = folderName;
        fMailID = newUid;
    }
    void Removed() { fRemoved = true; }

private:
    void Parse(const std::string& raw);
    bool SelectOwnFolder();
    bool ExpungeOwn();
    // Moves (or copies and expunges) the mail into the folder; false when the
    // server refused, with nothing moved.
    bool MoveOwn(const std::string& folderName, std::optional<uint32_t>& newUid);

    std::shared_ptr<mail::TIMAPSend> fIMAP;
    std::unique_ptr<mail::MimeMessage> fMailMessage;
    std::string fFolderName;
    uint32_t fMailID;
    bool fRemoved = true;
};

}  // namespace talvo
