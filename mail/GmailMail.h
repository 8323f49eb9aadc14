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

// Whether UIDs of the selected folder, as known when its UIDVALIDITY was validity
// (0 when untold) and its numbering (TIMAPSend::Numbering) was numbering, may now
// name other messages: the folder tells another UIDVALIDITY, or one side told none
// and the connection is another or the folder told another UIDVALIDITY meanwhile
// (a server that tells none may have numbered its messages anew).
bool UidsMayBeAnothers(const mail::TIMAPSend& imap, uint32_t validity, unsigned numbering);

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

    // The mail's UID in its folder; 0 after a move whose copy could not be found.
    uint32_t MailID() const { return fMailID; }
    const std::string& FolderName() const { return fFolderName; }
    // The UIDVALIDITY of the folder the mail was listed in (0 when unknown).
    uint32_t UidValidity() const { return fUidValidity; }
    void SetUidValidity(uint32_t value) {
        fUidValidity = value;
        fListedNumbering = fIMAP ? fIMAP->Numbering(fFolderName) : 0;
    }
    // Whether its UID may name another message now (UidsMayBeAnothers).
    bool UidMayBeAnothers() const;
    // Its folder's numbering when it was fetched (or moved), as the IMAP client counts.
    unsigned ListedNumbering() const { return fListedNumbering; }
    bool SharesSession(const mail::TIMAPSend& imap) const { return fIMAP.get() == &imap; }
    // What a disposal of several mails together did to this one: moved to the
    // folder, whose UIDVALIDITY is uidValidity (0 when unknown); without its new UID
    // the mail is in the folder but cannot be acted on there.
    void Moved(const std::string& folderName, std::optional<uint32_t> newUid, uint32_t uidValidity) {
        fFolderName = folderName;
        fMailID = newUid.value_or(0);
        SetUidValidity(uidValidity);
    }
    void Removed() { fRemoved = true; }
    // The UID of the mail's copy in folderName, found by its Message-ID where the
    // server did not tell it (the newest copy when there are several); none
    // without a Message-ID or when the search finds nothing. uidValidity gets the
    // folder's UIDVALIDITY as the search saw it.
    std::optional<uint32_t> FindCopy(const std::string& folderName, uint32_t* uidValidity = nullptr);
    // The size of the message as it was fetched.
    size_t Size() const { return fSize; }

private:
    void Parse(const std::string& raw);
    bool SelectOwnFolder();
    bool ExpungeOwn();
    // Moves (or copies and expunges) the mail into the folder; false when the
    // server refused, with nothing moved, or left the original of a copy in place.
    bool MoveOwn(const std::string& folderName, std::optional<uint32_t>& newUid, uint32_t& newValidity);

    std::shared_ptr<mail::TIMAPSend> fIMAP;
    std::unique_ptr<mail::MimeMessage> fMailMessage;
    std::string fFolderName;
    uint32_t fMailID;
    uint32_t fUidValidity = 0;
    unsigned fListedNumbering = 0;
    size_t fSize = 0;
    bool fRemoved = true;
};

}  // namespace talvo
