#include "mail/GmailMail.h"

#include <algorithm>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

TGmailMail::TGmailMail(uint32_t uid, std::shared_ptr<mail::TIMAPSend> imap, std::string folderName)
    : fIMAP(std::move(imap)),
      fMailMessage(std::make_unique<mail::MimeMessage>()),
      fFolderName(std::move(folderName)),
      fMailID(uid),
      fListedNumbering(fIMAP ? fIMAP->Numbering(fFolderName) : 0) {
    std::string raw;
    // BODY.PEEK: the read flag is set by the server's handling, not by fetching.
    if (!fIMAP) return;
    if (!fIMAP->FetchMess(fMailID, raw)) {
        // The mail stays unread for the next tick; the server's broken reply is told here.
        ProgramLogMessage(text::Format("Cannot fetch the mail %u from \"%s\": %s", static_cast<unsigned>(fMailID),
                                       fFolderName.c_str(), fIMAP->ResultString.c_str()),
                          llError);
        return;
    }
    Parse(raw);
}

TGmailMail::TGmailMail(uint32_t uid, std::shared_ptr<mail::TIMAPSend> imap, std::string folderName,
                       const std::string& raw)
    : fIMAP(std::move(imap)),
      fMailMessage(std::make_unique<mail::MimeMessage>()),
      fFolderName(std::move(folderName)),
      fMailID(uid),
      fListedNumbering(fIMAP ? fIMAP->Numbering(fFolderName) : 0) {
    Parse(raw);
}

void TGmailMail::Parse(const std::string& raw) {
    fSize = raw.size();
    if (fMailMessage->Parse(raw))
        fRemoved = false;
    else
        ProgramLogMessage(text::Format("The mail %u of \"%s\" is no message", static_cast<unsigned>(fMailID),
                                       fFolderName.c_str()),
                          llError);
}

bool UidsMayBeAnothers(const mail::TIMAPSend& imap, uint32_t validity, unsigned numbering) {
    const uint32_t selected = imap.SelectedUidValidity();
    if (validity != 0 && selected != 0) return selected != validity;
    // Either side untold: only the connection the UIDs came on vouches for them, and
    // only while the folder told no other UIDVALIDITY on it.
    return imap.Numbering(imap.SelectedFolder()) != numbering;
}

bool TGmailMail::UidMayBeAnothers() const {
    return !fIMAP || UidsMayBeAnothers(*fIMAP, fUidValidity, fListedNumbering);
}

bool TGmailMail::SelectOwnFolder() {
    if (!fIMAP) return false;
    // Mails are addressed by UID, which a second SELECT of the same folder does not
    // change: only another folder (or none, after a failure) is selected again.
    auto rebuilt = [&] { return UidMayBeAnothers(); };
    const bool selected = fIMAP->UID && fIMAP->SelectedFolder() == fFolderName && !rebuilt();
    if (!selected && !fIMAP->SelectFolder(fFolderName)) return false;
    // A folder rebuilt since the mail was fetched (a reconnect found another
    // UIDVALIDITY, or one that did not say it) may have given its UID to another
    // message.
    if (rebuilt()) {
        fIMAP->ResultString = "the UIDs of \"" + fFolderName + "\" changed since the mail was fetched";
        return false;
    }
    return true;
}

std::string TGmailMail::GetSender() {
    if (fRemoved) return {};
    return mail::ExtractSenderAddress(fMailMessage->FromHeader());
}

std::string TGmailMail::GetSubject() { return fRemoved ? std::string() : fMailMessage->Subject(); }

std::string TGmailMail::GetMessageId() { return fRemoved ? std::string() : fMailMessage->MessageId(); }

std::string TGmailMail::GetText() { return fRemoved ? std::string() : fMailMessage->Text(); }

void TGmailMail::SetMailRead(bool read) {
    if (fRemoved) return;
    // Another message of that folder must never get the flag in its place.
    if (fMailID == 0)
        throw Exception("The mail moved to \"" + fFolderName + "\" cannot be found there: the server did not tell "
                        "its new UID and its Message-ID finds nothing");
    // A read flag that silently stays unset makes the server handle the request
    // again at its next tick: a failure is reported.
    if (!SelectOwnFolder())
        throw Exception("Cannot select folder \"" + fFolderName + "\": " + (fIMAP ? fIMAP->ResultString : ""));
    bool ok = read ? fIMAP->AddFlagsMess(fMailID, "\\Seen") : fIMAP->DelFlagsMess(fMailID, "\\Seen");
    if (!ok) throw Exception(fIMAP->ResultString);
}

// Removes the mail's own copy flagged \Deleted; UID EXPUNGE leaves other
// messages flagged by someone else alone.
bool TGmailMail::ExpungeOwn() {
    if (fIMAP->HasCapability("UIDPLUS")) return fIMAP->UidExpunge(fMailID);
    return fIMAP->ExpungeFolder();
}

bool TGmailMail::MoveOwn(const std::string& folderName, std::optional<uint32_t>& newUid, uint32_t& newValidity) {
    if (fIMAP->HasCapability("MOVE")) {
        if (!fIMAP->MoveMess(fMailID, folderName, &newUid)) return false;
        newValidity = fIMAP->ReplyCopyUidValidity();
        return true;
    }
    if (!fIMAP->CopyMess(fMailID, folderName, &newUid)) return false;
    newValidity = fIMAP->ReplyCopyUidValidity();
    // The mail has moved only once its original is gone: an original left unread
    // in the folder would be fetched and handled again.
    return fIMAP->AddFlagsMess(fMailID, "\\Deleted") && ExpungeOwn();
}

std::optional<uint32_t> TGmailMail::FindCopy(const std::string& folderName, uint32_t* uidValidity) {
    if (uidValidity) *uidValidity = 0;
    const std::string messageId = fRemoved ? std::string() : fMailMessage->MessageId();
    if (messageId.empty() || !fIMAP) return std::nullopt;
    if (fIMAP->SelectedFolder() != folderName && !fIMAP->SelectFolder(folderName)) return std::nullopt;
    if (uidValidity) *uidValidity = fIMAP->SelectedUidValidity();
    std::vector<uint32_t> found;
    if (!fIMAP->SearchHeader("Message-ID", "<" + messageId + ">", found) || found.empty()) return std::nullopt;
    // The copy is the newest message of that Message-ID: an earlier one was there before.
    return *std::max_element(found.begin(), found.end());
}

bool TGmailMail::MoveToFolder(const std::string& folderName) {
    if (fRemoved || !fIMAP || fMailID == 0) return false;
    if (!SelectOwnFolder()) return false;

    // The target folder is there nearly always: it is looked for, and made when
    // missing, only after a move failed (a failed move moves nothing).
    std::optional<uint32_t> newUid;
    uint32_t newValidity = 0;
    if (!MoveOwn(folderName, newUid, newValidity)) {
        std::vector<std::string> folders;
        bool found = false;
        if (fIMAP->List("", folderName, folders))
            for (const auto& f : folders)
                if (text::SameTextUnicode(f, folderName)) found = true;
        if (found) return false;
        fIMAP->CreateFolder(folderName);
        if (!SelectOwnFolder() || !MoveOwn(folderName, newUid, newValidity)) return false;
    }
    // Without the copy's UID from the server the copy is looked for by its
    // Message-ID: the newest message of the folder may be another that came in
    // at the same moment.
    if (!newUid) newUid = FindCopy(folderName, &newValidity);
    Moved(folderName, newUid, newValidity);
    return true;
}

bool TGmailMail::Remove() {
    if (fRemoved || !fIMAP || fMailID == 0) return false;
    if (!SelectOwnFolder()) return false;
    if (!fIMAP->AddFlagsMess(fMailID, "\\Deleted")) return false;
    if (!ExpungeOwn()) return false;
    fRemoved = true;
    return true;
}

}  // namespace talvo
