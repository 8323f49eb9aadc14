#include "mail/ImapBasedProvider.h"

#include <cstdint>
#include <map>
#include <vector>

#include "core/ProgramLog.h"
#include "core/Text.h"
#include "mail/GmailMail.h"

namespace talvo {

TIMAPBasedProvider::TIMAPBasedProvider() : fIMAP(std::make_shared<mail::TIMAPSend>()) {}

TIMAPBasedProvider::~TIMAPBasedProvider() {
    try {
        TIMAPBasedProvider::Free();
    } catch (...) {
    }
}

void TIMAPBasedProvider::CloseSession() {
    fConnected = false;
    if (!fIMAP) return;
    try {
        if (fIMAP->AuthDone()) fIMAP->Logout();
        else fIMAP->Close();
    } catch (...) {
    }
}

void TIMAPBasedProvider::Free() {
    CloseSession();
    // Mails fetched earlier keep the closed client; their operations fail
    // cleanly instead of raising for the connection that is gone.
    if (fIMAP) fIMAP->Sock().RaiseExcept = false;
    fIMAP.reset();
}

void TIMAPBasedProvider::SetProxy(const std::string& proxyDomain, const std::string& proxyPort,
                                  const std::string& proxyLogin, const std::string& proxyPassword) {
    fProxyDomain = proxyDomain;
    fProxyPort = proxyPort;
    fProxyLogin = proxyLogin;
    fProxyPassword = proxyPassword;
}

void TIMAPBasedProvider::SetTunnel(mail::TTCPBlockSocket& sock) const {
    sock.HTTPTunnelIP = fProxyDomain;
    sock.HTTPTunnelPort = fProxyPort;
    sock.HTTPTunnelUser = fProxyLogin;
    sock.HTTPTunnelPass = fProxyPassword;
}

mail::TIMAPSend& TIMAPBasedProvider::PrepareIMAP(const std::string& host, const std::string& port, bool fullSSL,
                                                 const std::string& password, const std::string& accessToken) {
    if (!fIMAP) fIMAP = std::make_shared<mail::TIMAPSend>();
    mail::TIMAPSend& imap = *fIMAP;
    SetTunnel(imap.Sock());
    imap.FullSSL = fullSSL;
    imap.AutoTLS = true;
    imap.TargetHost = host;
    imap.TargetPort = port;
    imap.UserName = fLogin;
    imap.Password = password;
    imap.OAuth2AccessToken = accessToken;
    return imap;
}

bool TIMAPBasedProvider::BuildReply(const char* who, const std::string& text, const std::string& recipient,
                                    const std::string& subject, const std::string& sender,
                                    const TAttachment* attachment, mail::ReplyMessage& reply,
                                    std::string& message) const {
    reply.fromName = sender.empty() ? "SMS Server" : sender;
    reply.fromAddress = fLogin;
    reply.to = recipient;
    reply.subject = subject;
    reply.text = text;
    if (attachment) reply.html = mail::ReadTextFileAsUtf8(attachment->FileName());
    try {
        message = mail::BuildMimeMessage(reply);
    } catch (const mail::EMailFormatError& e) {
        ProgramLogMessage(std::string(who) + ".SendMessage: " + e.what(), llError);
        return false;
    }
    return true;
}

MailList TIMAPBasedProvider::GetNewMails() {
    MailList list;
    if (!EnsureConnected() || !fIMAP) return list;
    if (!fIMAP->SelectFolder("INBOX")) return list;
    std::vector<uint32_t> uids;
    if (!fIMAP->SearchMess("UNSEEN", uids)) return list;
    const std::string folder = fIMAP->SelectedFolder();
    // Fetched in groups of bounded size; a mail the group did not bring, or a
    // group the server refused, is fetched on its own.
    std::map<uint32_t, uint64_t> sizes;
    if (uids.size() < 2 || !fIMAP->UID || !fIMAP->FetchSizes(uids, sizes)) sizes.clear();
    size_t next = 0;
    while (next < uids.size()) {
        std::vector<uint32_t> group;
        uint64_t bytes = 0;
        for (; next < uids.size() && group.size() < kFetchGroupMails; ++next) {
            auto size = sizes.find(uids[next]);
            if (size == sizes.end()) break;
            if (!group.empty() && bytes + size->second > kFetchGroupBytes) break;
            bytes += size->second;
            group.push_back(uids[next]);
        }
        std::map<uint32_t, std::string> messages;
        if (group.size() > 1) fIMAP->FetchMessages(group, messages);
        else if (group.empty()) group.push_back(uids[next++]);
        for (uint32_t uid : group) {
            auto message = messages.find(uid);
            if (message == messages.end()) list.push_back(std::make_unique<TGmailMail>(uid, fIMAP, folder));
            else list.push_back(std::make_unique<TGmailMail>(uid, fIMAP, folder, message->second));
        }
    }
    return list;
}

std::vector<MailDisposal> TIMAPBasedProvider::DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                                              const std::string& folder) {
    std::vector<MailDisposal> result(mails.size(), MailDisposal::Untouched);
    // Without the new UIDs the moved mails could not be marked read: each goes on its own.
    if (!fIMAP || !fIMAP->UID || !fIMAP->HasCapability("UIDPLUS")) return result;
    if (!folder.empty() && !fIMAP->HasCapability("MOVE")) return result;

    // The mails of this session that are still in the folder of the first.
    std::vector<size_t> indexes;
    std::vector<uint32_t> uids;
    std::string source;
    for (size_t i = 0; i < mails.size(); ++i) {
        auto* mail = dynamic_cast<TGmailMail*>(mails[i]);
        if (!mail || mail->GetRemoved() || !mail->SharesSession(*fIMAP)) continue;
        if (source.empty()) source = mail->FolderName();
        if (mail->FolderName() != source || text::SameTextUnicode(source, folder)) continue;
        indexes.push_back(i);
        uids.push_back(mail->MailID());
    }
    if (uids.empty()) return result;
    if (fIMAP->SelectedFolder() != source && !fIMAP->SelectFolder(source)) return result;

    if (folder.empty()) {
        if (!fIMAP->AddFlagsMessages(uids, "\\Deleted") || !fIMAP->UidExpunge(uids)) return result;
        for (size_t i : indexes) {
            static_cast<TGmailMail*>(mails[i])->Removed();
            result[i] = MailDisposal::Done;
        }
        return result;
    }

    // A mail the server did not report moved is left to its own disposal.
    std::vector<std::pair<uint32_t, uint32_t>> newUids;
    if (!fIMAP->MoveMessages(uids, folder, newUids)) return result;
    std::vector<size_t> moved;
    std::vector<uint32_t> movedUids;
    for (const auto& [from, to] : newUids) {
        for (size_t k = 0; k < uids.size(); ++k) {
            if (uids[k] != from || result[indexes[k]] != MailDisposal::Untouched) continue;
            static_cast<TGmailMail*>(mails[indexes[k]])->Moved(folder, to);
            result[indexes[k]] = MailDisposal::Moved;
            moved.push_back(indexes[k]);
            movedUids.push_back(to);
            break;
        }
    }
    if (movedUids.empty() || !fIMAP->SelectFolder(folder) || !fIMAP->AddFlagsMessages(movedUids, "\\Seen"))
        return result;
    for (size_t i : moved) result[i] = MailDisposal::Done;
    return result;
}

}  // namespace talvo
