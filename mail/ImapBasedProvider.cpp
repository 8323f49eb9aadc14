#include "mail/ImapBasedProvider.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

// The mailbox (account and server) and the folder: how every key of its mails starts.
std::string FolderKey(const mail::TIMAPSend& imap, const std::string& folder) {
    return imap.UserName + '@' + imap.TargetHost + ':' + imap.TargetPort + '\n' + folder + '\n';
}

// The keys of the folder as it is now, with its UIDVALIDITY.
std::string ValidityKey(const mail::TIMAPSend& imap, const std::string& folder, uint32_t uidValidity) {
    return FolderKey(imap, folder) + std::to_string(uidValidity) + '\n';
}

// The mailbox, the folder, its UIDVALIDITY and the UID.
std::string UnreadKey(const mail::TIMAPSend& imap, const std::string& folder, uint32_t uidValidity, uint32_t uid) {
    return ValidityKey(imap, folder, uidValidity) + std::to_string(uid);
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
    if (passedOver) passedOver->StartListing(FolderKey(imap, folder), ValidityKey(imap, folder, validity));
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
        // Only the same UIDVALIDITY told again (none told is another) vouches for the
        // UIDs on a new connection.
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

MailList TIMAPBasedProvider::FetchNewMails(const FetchBound& bound) { return FetchUnreadIn("INBOX", bound); }

MailList TIMAPBasedProvider::FetchUnreadIn(const std::string& unreadFolder, const FetchBound& bound) {
    using Clock = std::chrono::steady_clock;
    MailList list;
    if (!EnsureConnected() || !fIMAP) return list;
    if (!fIMAP->SelectFolder(unreadFolder)) return list;
    const Clock::time_point startNoneAfter = Clock::now() + bound.maxTime;
    const std::string folder = fIMAP->SelectedFolder();
    const uint32_t validity = fIMAP->SelectedUidValidity();
    PassedOverMails* const remembered = validity != 0 ? bound.passedOver : nullptr;
    std::vector<uint32_t> uids = ListUnread(bound);
    if (uids.empty()) return list;
    auto keyOf = [&](uint32_t uid) { return UnreadKey(*fIMAP, folder, validity, uid); };
    auto setAside = [&](uint32_t uid) { return remembered && remembered->WasSetAside(keyOf(uid)); };

    // The sizes the server reports plan the groups, keep an honest server's fetch
    // within the bound and bound the time a mail may take; what counts against the
    // bound is what comes.
    std::map<uint32_t, uint64_t> sizes;
    if (!fIMAP->UID || !Run([&] { return fIMAP->FetchSizes(uids, sizes); })) sizes.clear();
    auto reported = [&](uint32_t uid) -> std::optional<uint64_t> {
        auto size = sizes.find(uid);
        if (size == sizes.end()) return std::nullopt;
        return size->second;
    };

    uint64_t held = 0;
    int reopens = 0;
    bool untoldLogged = false;
    // A broken connection is opened again (a few times) before the next command.
    auto usable = [&] {
        if (fIMAP->Sock().Connected()) return true;
        // A service that stops or pauses leaves the rest for later.
        if (mail::CancelScope::Requested()) return false;
        if (validity == 0) {
            // Only their own connection vouches for these UIDs: such a server may have
            // numbered its mails anew unseen, and on a new connection they may name
            // other mails, read ones among them. The next fetch lists the folder anew.
            if (!untoldLogged)
                ProgramLogMessage(text::Format("The connection to the mailbox broke and \"%s\" did not tell its "
                                               "UIDVALIDITY: the UIDs listed may name other mails on a new "
                                               "connection; the other unread mails wait for the next tick.",
                                               folder.c_str()),
                                  llError);
            untoldLogged = true;
            return false;
        }
        return ++reopens <= kMaxReopens && Reopen(folder, validity);
    };
    // What the next command may bring: the rest of the bound, or one mail whole when
    // none is held yet; its time grows by the reported sizes, never beyond the bound.
    auto allowance = [&](uint64_t reportedBytes) {
        mail::FetchAllowance a;
        a.bytes = held >= bound.maxBytes ? 0 : bound.maxBytes - held;
        a.firstWhole = held == 0;
        a.growth = std::min(reportedBytes, bound.maxBytes);
        return a;
    };
    auto take = [&](uint32_t uid, const std::string& raw) {
        held += raw.size();
        if (remembered) remembered->Fetched(keyOf(uid));
        auto mail = std::make_unique<TGmailMail>(uid, fIMAP, folder, raw);
        mail->SetUidValidity(validity);
        list.push_back(std::move(mail));
    };
    enum class One { Taken, Failed, Stop };
    // One mail on its own. One the server does not give is set aside, so that the
    // mails behind it are taken; it stays unread and is tried again later, its
    // failure told once.
    auto fetchOne = [&](uint32_t uid) {
        if (Clock::now() >= startNoneAfter || !usable()) return One::Stop;
        const mail::FetchAllowance a = allowance(reported(uid).value_or(bound.maxBytes));
        std::string raw;
        if (Run([&] { return fIMAP->FetchMess(uid, raw, &a); })) {
            take(uid, raw);
            return One::Taken;
        }
        // The bound, or a stop: the mail waits for the next fetch.
        if (fIMAP->AllowanceSpent() || mail::CancelScope::Requested()) return One::Stop;
        const bool first = !remembered || remembered->SetAside(keyOf(uid));
        ProgramLogMessage(text::Format("Cannot fetch the mail %u from \"%s\": %s; it stays unread and is tried "
                                       "again later",
                                       static_cast<unsigned>(uid), folder.c_str(), fIMAP->ResultString.c_str()),
                          first ? llError : llDebug);
        return One::Failed;
    };

    size_t next = 0;
    while (next < uids.size()) {
        if (held >= bound.maxBytes || Clock::now() >= startNoneAfter) break;
        // An honest server's next mail that would pass the bound waits for the next fetch.
        if (auto size = reported(uids[next]); held > 0 && size && held + *size > bound.maxBytes) break;
        if (!usable()) break;
        // A group: mails of reported size not set aside before, up to
        // kFetchGroupMails and about kFetchGroupBytes, within the bound by their sizes.
        std::vector<uint32_t> group;
        uint64_t bytes = 0;
        for (size_t k = next; k < uids.size() && group.size() < kFetchGroupMails; ++k) {
            const auto size = reported(uids[k]);
            if (!size || setAside(uids[k])) break;
            if (!group.empty() && (bytes + *size > kFetchGroupBytes || held + bytes + *size > bound.maxBytes)) break;
            bytes += *size;
            group.push_back(uids[k]);
        }
        if (group.size() < 2) {
            if (fetchOne(uids[next++]) == One::Stop) break;
            continue;
        }
        std::map<uint32_t, std::string> messages;
        const mail::FetchAllowance a = allowance(bytes);
        const bool fetched = Run([&] { return fIMAP->FetchMessages(group, messages, &a); });
        const bool spent = fIMAP->AllowanceSpent();
        if (!fetched && !spent)
            ProgramLogMessage(text::Format("Cannot fetch the mails %s of \"%s\" together: %s",
                                           mail::FormatUidSet(group).c_str(), folder.c_str(),
                                           fIMAP->ResultString.c_str()),
                              llError);
        // In order: a mail the group did not bring is fetched on its own, unless the
        // bound ended the group.
        bool stop = false;
        for (uint32_t uid : group) {
            ++next;
            if (auto message = messages.find(uid); message != messages.end()) {
                take(uid, message->second);
                continue;
            }
            if (spent || held >= bound.maxBytes || fetchOne(uid) == One::Stop) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    // The mails fetched are disposed of on this connection: one that broke at the
    // end is opened again for them (where the folder told no UIDVALIDITY the
    // disposal then leaves them alone).
    if (!list.empty() && !fIMAP->Sock().Connected() && !mail::CancelScope::Requested() && reopens < kMaxReopens) {
        ++reopens;
        Reopen(folder, validity);
    }
    return list;
}

std::vector<MailDisposal> TIMAPBasedProvider::DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                                              const std::string& folder) {
    std::vector<MailDisposal> result(mails.size(), MailDisposal::Untouched);
    // Without the new UIDs the moved mails could not be marked read: each goes on its own.
    if (!fIMAP || !fIMAP->UID || !fIMAP->HasCapability("UIDPLUS")) return result;
    if (!folder.empty() && !fIMAP->HasCapability("MOVE")) return result;

    // The mails of this session that are still in the folder of the first, as it
    // was when they were listed.
    std::vector<size_t> indexes;
    std::vector<uint32_t> uids;
    std::string source;
    uint32_t validity = 0;
    unsigned numbering = 0;
    for (size_t i = 0; i < mails.size(); ++i) {
        auto* mail = dynamic_cast<TGmailMail*>(mails[i]);
        if (!mail || mail->GetRemoved() || !mail->SharesSession(*fIMAP)) continue;
        if (source.empty()) {
            source = mail->FolderName();
            validity = mail->UidValidity();
            numbering = mail->ListedNumbering();
        }
        if (mail->FolderName() != source || mail->UidValidity() != validity || mail->ListedNumbering() != numbering ||
            text::SameTextUnicode(source, folder))
            continue;
        indexes.push_back(i);
        uids.push_back(mail->MailID());
    }
    if (uids.empty()) return result;
    // A folder rebuilt since (it tells another UIDVALIDITY, or none after another
    // connection or another UIDVALIDITY told meanwhile) may have given the mails' UIDs
    // to other messages: none is touched.
    auto rebuilt = [&](uint32_t known, unsigned on) { return UidsMayBeAnothers(*fIMAP, known, on); };
    if ((fIMAP->SelectedFolder() != source || rebuilt(validity, numbering)) && !fIMAP->SelectFolder(source))
        return result;
    if (rebuilt(validity, numbering)) return result;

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
    const unsigned movedOn = fIMAP->Numbering(folder);
    // The target folder as the server named it: the mails are marked read together
    // only there.
    uint32_t targetValidity = fIMAP->ReplyCopyUidValidity();
    std::vector<size_t> moved;
    std::vector<uint32_t> movedUids;
    auto follow = [&](size_t k, std::optional<uint32_t> to, uint32_t toValidity) {
        static_cast<TGmailMail*>(mails[indexes[k]])->Moved(folder, to, toValidity);
        result[indexes[k]] = MailDisposal::Moved;
        if (!to) return;
        if (targetValidity == 0) targetValidity = toValidity;
        if (toValidity != targetValidity) return;
        moved.push_back(indexes[k]);
        movedUids.push_back(*to);
    };
    for (const auto& [from, to] : newUids) {
        for (size_t k = 0; k < uids.size(); ++k) {
            if (uids[k] != from || result[indexes[k]] != MailDisposal::Untouched) continue;
            follow(k, to, targetValidity);
            break;
        }
    }
    for (size_t k = 0; k < uids.size(); ++k) {
        if (result[indexes[k]] != MailDisposal::Untouched) continue;
        uint32_t found = 0;
        const std::optional<uint32_t> to = static_cast<TGmailMail*>(mails[indexes[k]])->FindCopy(folder, &found);
        follow(k, to, found);
    }
    if (movedUids.empty() || ((fIMAP->SelectedFolder() != folder || rebuilt(targetValidity, movedOn)) &&
                              !fIMAP->SelectFolder(folder)) ||
        rebuilt(targetValidity, movedOn) || !fIMAP->AddFlagsMessages(movedUids, "\\Seen"))
        return result;
    // A server answers a store with the flags it now holds; one that says nothing of a
    // mail may not have marked it.
    const std::set<uint32_t> marked = fIMAP->FlaggedInReply("\\Seen");
    for (size_t k = 0; k < moved.size(); ++k)
        result[moved[k]] = marked.count(movedUids[k]) ? MailDisposal::Done : MailDisposal::Unconfirmed;
    return result;
}

}  // namespace talvo
