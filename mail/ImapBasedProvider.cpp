#include "mail/ImapBasedProvider.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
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

namespace {

// The mailbox (account and server), the folder, its UIDVALIDITY and the UID.
std::string UnreadKey(const mail::TIMAPSend& imap, const std::string& folder, uint32_t uidValidity, uint32_t uid) {
    return imap.UserName + '@' + imap.TargetHost + ':' + imap.TargetPort + '\n' + folder + '\n' +
           std::to_string(uidValidity) + '\n' + std::to_string(uid);
}

// Logins one fetch may make after its connection broke; a server that keeps
// dropping it leaves the rest for the next fetch.
constexpr int kMaxReopens = 3;

}  // namespace

MailList TIMAPBasedProvider::GetNewMails() { return FetchNewMails(FetchBound{}); }

std::string TIMAPBasedProvider::UnreadKeyOf(TAbstractMail& mail) {
    auto* imapMail = dynamic_cast<TGmailMail*>(&mail);
    // Without UIDVALIDITY a UID may name another message later.
    if (!fIMAP || !imapMail || !imapMail->SharesSession(*fIMAP) || imapMail->MailID() == 0 ||
        imapMail->UidValidity() == 0)
        return {};
    return UnreadKey(*fIMAP, imapMail->FolderName(), imapMail->UidValidity(), imapMail->MailID());
}

bool TIMAPBasedProvider::Run(const std::function<bool()>& command) {
    try {
        return command();
    } catch (const mail::ESocketError& e) {
        // The reply was cut off where it stood: the connection is of no further use.
        fIMAP->Close();
        fIMAP->ResultString = e.what();
        return false;
    }
}

std::vector<uint32_t> TIMAPBasedProvider::ListUnread(const FetchBound& bound) {
    mail::TIMAPSend& imap = *fIMAP;
    const std::string folder = imap.SelectedFolder();
    const uint32_t validity = imap.SelectedUidValidity();
    PassedOverMails* passedOver = validity != 0 ? bound.passedOver : nullptr;
    if (passedOver) passedOver->StartListing();
    std::vector<uint32_t> uids;
    // False once the bound is reached.
    auto take = [&](std::vector<uint32_t> found) {
        std::sort(found.begin(), found.end());
        for (uint32_t uid : found) {
            if (passedOver && passedOver->Met(UnreadKey(imap, folder, validity, uid))) continue;
            if (uids.size() >= bound.maxMails) return false;
            uids.push_back(uid);
        }
        return true;
    };
    std::vector<uint32_t> found;
    if (!imap.SelectedCountKnown()) {
        // A server that did not say how many messages there are is asked at once.
        if (imap.SearchMess("UNSEEN", found) && take(found) && passedOver) passedOver->ListedAll();
        return uids;
    }
    const uint32_t count = imap.SelectedCount();
    for (uint32_t from = 1; from <= count; from += kSearchRange) {
        const uint32_t to = count - from < kSearchRange ? count : from + kSearchRange - 1;
        if (!imap.SearchMess(std::to_string(from) + ":" + std::to_string(to) + " UNSEEN", found)) return uids;
        if (!take(found)) return uids;
        if (to == count) break;
    }
    if (passedOver) passedOver->ListedAll();
    return uids;
}

bool TIMAPBasedProvider::Reopen(const std::string& folder, uint32_t uidValidity) {
    std::string why;
    try {
        if (!LoginAgain()) why = fIMAP->ResultString;
        else if (!fIMAP->SelectFolder(folder)) why = fIMAP->ResultString;
        else if (uidValidity != 0 && fIMAP->SelectedUidValidity() != uidValidity)
            why = "the UIDs of \"" + folder + "\" changed meanwhile";
    } catch (const std::exception& e) {
        fIMAP->Close();
        why = e.what();
    }
    if (why.empty()) return true;
    ProgramLogMessage(text::Format("The connection to the mailbox could not be opened again: %s; the other unread "
                                   "mails wait for the next tick.",
                                   why.c_str()),
                      llError);
    return false;
}

MailList TIMAPBasedProvider::FetchNewMails(const FetchBound& bound) {
    MailList list;
    if (!EnsureConnected() || !fIMAP) return list;
    if (!fIMAP->SelectFolder("INBOX")) return list;
    const std::string folder = fIMAP->SelectedFolder();
    const uint32_t validity = fIMAP->SelectedUidValidity();
    std::vector<uint32_t> uids = ListUnread(bound);
    if (uids.empty()) return list;

    // Fetched in groups of bounded size; a mail the group did not bring, or a
    // group the server refused, is fetched on its own. The sizes also bound the
    // fetch as a whole (a mail of unknown size counts as none).
    std::map<uint32_t, uint64_t> sizes;
    if (uids.size() < 2 || !fIMAP->UID || !Run([&] { return fIMAP->FetchSizes(uids, sizes); })) sizes.clear();
    uint64_t total = 0;
    size_t keep = 0;
    for (; keep < uids.size(); ++keep) {
        auto size = sizes.find(uids[keep]);
        const uint64_t bytes = size == sizes.end() ? 0 : size->second;
        if (keep > 0 && total + bytes > bound.maxBytes) break;
        total += bytes;
    }
    uids.resize(keep);

    int reopens = 0;
    // A broken connection is opened again (a few times) before the next command.
    auto usable = [&] {
        if (fIMAP->Sock().Connected()) return true;
        // A service that stops or pauses leaves the rest for later.
        if (mail::CancelScope::Requested()) return false;
        return ++reopens <= kMaxReopens && Reopen(folder, validity);
    };
    size_t next = 0;
    while (next < uids.size()) {
        if (!usable()) break;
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
        if (group.size() > 1) {
            if (!Run([&] { return fIMAP->FetchMessages(group, messages); }))
                ProgramLogMessage(text::Format("Cannot fetch the mails %s of \"%s\" together: %s",
                                               mail::FormatUidSet(group).c_str(), folder.c_str(),
                                               fIMAP->ResultString.c_str()),
                                  llError);
        } else if (group.empty()) {
            group.push_back(uids[next++]);
        }
        bool given = true;
        for (uint32_t uid : group) {
            std::string raw;
            if (auto message = messages.find(uid); message != messages.end()) {
                raw = std::move(message->second);
            } else {
                if (!usable()) {
                    given = false;
                    break;
                }
                if (!Run([&] { return fIMAP->FetchMess(uid, raw); })) {
                    // It stays unread for the next fetch; the server's reason is told here.
                    ProgramLogMessage(text::Format("Cannot fetch the mail %u from \"%s\": %s",
                                                   static_cast<unsigned>(uid), folder.c_str(),
                                                   fIMAP->ResultString.c_str()),
                                      llError);
                    continue;
                }
            }
            auto mail = std::make_unique<TGmailMail>(uid, fIMAP, folder, raw);
            mail->SetUidValidity(validity);
            list.push_back(std::move(mail));
        }
        if (!given) break;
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

    // The command moved every mail; one whose new UID the server did not report is
    // looked for by its Message-ID, never taken for another.
    std::vector<std::pair<uint32_t, uint32_t>> newUids;
    if (!fIMAP->MoveMessages(uids, folder, newUids)) return result;
    std::vector<size_t> moved;
    std::vector<uint32_t> movedUids;
    auto follow = [&](size_t k, std::optional<uint32_t> to) {
        static_cast<TGmailMail*>(mails[indexes[k]])->Moved(folder, to);
        result[indexes[k]] = MailDisposal::Moved;
        if (!to) return;
        moved.push_back(indexes[k]);
        movedUids.push_back(*to);
    };
    for (const auto& [from, to] : newUids) {
        for (size_t k = 0; k < uids.size(); ++k) {
            if (uids[k] != from || result[indexes[k]] != MailDisposal::Untouched) continue;
            follow(k, to);
            break;
        }
    }
    for (size_t k = 0; k < uids.size(); ++k)
        if (result[indexes[k]] == MailDisposal::Untouched)
            follow(k, static_cast<TGmailMail*>(mails[indexes[k]])->FindCopy(folder));
    if (movedUids.empty() || (fIMAP->SelectedFolder() != folder && !fIMAP->SelectFolder(folder)) ||
        !fIMAP->AddFlagsMessages(movedUids, "\\Seen"))
        return result;
    for (size_t i : moved) result[i] = MailDisposal::Done;
    return result;
}

}  // namespace talvo
