#pragma once
// The one interface to the company mailbox, and the kinds of mail server.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages/AbstractMail.h"

namespace talvo {

// The numbers of the profile's mail_connection_type.
enum TProviderType { GWProvider = 1, GMailProvider = 2, IMAP4Provider = 3, ExchangeProvider = 4 };

// A contact: Key the e-mail address, Value the display name (or the address again).
struct ContactPair {
    std::string Key;
    std::string Value;
};

// A list of fetched mails that owns its mails.
using MailList = std::vector<std::unique_ptr<TAbstractMail>>;

// How far a disposal of several mails together took one mail.
enum class MailDisposal {
    Untouched,  // as it was: disposed of on its own
    Moved,      // in the target folder, not yet marked read there
    Done,       // moved and marked read, or removed
    Unconfirmed,  // moved and marked read, but the server did not say the mark is set
};

// Unread mails a fetch lists but does not fetch, by their key in the mailbox
// (IMailProvider::UnreadKeyOf): mails judged not to be requests, passed over while
// they stay unread; and mails the server would not give (refused, too large, too
// slow), set aside for a while so that the mails behind them are taken: passed over
// by the next fetch, after a further failure by twice as many, up to
// maxSetAsideFetches, and tried again in between until they come. Kept by the caller
// from fetch to fetch; one thread at a time.
class PassedOverMails {
public:
    static constexpr int kMaxSetAsideFetches = 32;
    int maxSetAsideFetches = kMaxSetAsideFetches;

    // A mail that is no request.
    void Add(const std::string& key) {
        if (!key.empty()) keys_[key] = Entry{true, 0, 0};
    }
    // A mail the server did not give in this fetch; true the first time in a row,
    // when its failure is worth telling.
    bool SetAside(const std::string& key) {
        if (key.empty()) return true;
        Entry& e = keys_[key];
        e.met = true;
        e.failures = std::min(e.failures + 1, 31);
        e.retryAt = fetches_ + 1 + std::min<uint64_t>(uint64_t{1} << std::min(e.failures - 1, 30),
                                                      static_cast<uint64_t>(std::max(maxSetAsideFetches, 1)));
        return e.failures == 1;
    }
    // Whether the mail was set aside and is tried again now.
    bool WasSetAside(const std::string& key) const {
        auto it = keys_.find(key);
        return it != keys_.end() && it->second.failures > 0;
    }
    // The mail set aside came at last.
    void Fetched(const std::string& key) {
        if (auto it = keys_.find(key); it != keys_.end() && it->second.failures > 0) keys_.erase(it);
    }
    // A fetch starts listing the unread mails. For a mailbox whose keys start with
    // folder (its account and folder) and, as it is now, with current (its
    // UIDVALIDITY too): keys of the folder with another UIDVALIDITY name mails of a
    // folder that is gone, and are forgotten.
    void StartListing(const std::string& folder = {}, const std::string& current = {}) {
        ++fetches_;
        for (auto& [key, entry] : keys_) entry.met = false;
        if (folder.empty()) return;
        std::string& known = currentOf_[folder];
        if (known == current) return;
        known = current;
        std::erase_if(keys_, [&](const auto& entry) {
            return entry.first.starts_with(folder) && !entry.first.starts_with(current);
        });
    }
    // Whether the listed mail of this key is passed over now; it is still unread.
    bool Met(const std::string& key) {
        auto it = keys_.find(key);
        if (it == keys_.end()) return false;
        it->second.met = true;
        return it->second.failures == 0 || fetches_ < it->second.retryAt;
    }
    // The listing saw every unread mail: those it did not meet were read or removed.
    void ListedAll() {
        std::erase_if(keys_, [](const auto& entry) { return !entry.second.met; });
        ++wholeListings_;
    }
    // The listings so far that saw every unread mail.
    uint64_t WholeListings() const { return wholeListings_; }
    size_t Size() const { return keys_.size(); }
    // Whether a mail is set aside: it will be tried again.
    bool AnySetAside() const {
        return std::any_of(keys_.begin(), keys_.end(), [](const auto& entry) { return entry.second.failures > 0; });
    }

private:
    struct Entry {
        bool met = false;    // by the running listing
        int failures = 0;    // 0: no request, passed over for good
        uint64_t retryAt = 0;  // the fetch that tries a mail set aside again
    };
    std::unordered_map<std::string, Entry> keys_;
    std::unordered_map<std::string, std::string> currentOf_;  // by folder, as listed last
    uint64_t fetches_ = 0;
    uint64_t wholeListings_ = 0;
};

// What one fetch of new mails may take: the oldest unread mails, up to a number
// and a total of bytes as they come (but always one mail); and no new mail is
// started after maxTime (the one under way is finished).
struct FetchBound {
    static constexpr size_t kMaxMails = 1000;
    static constexpr uint64_t kMaxBytes = 32u * 1024u * 1024u;
    static constexpr std::chrono::seconds kMaxTime{120};

    size_t maxMails = kMaxMails;
    uint64_t maxBytes = kMaxBytes;
    std::chrono::steady_clock::duration maxTime = kMaxTime;
    PassedOverMails* passedOver = nullptr;
};

class IMailProvider {
public:
    virtual ~IMailProvider() = default;

    // Closes the session and releases the protocol clients; the object stays until
    // its last reference goes. No other operation follows.
    virtual void Free() = 0;
    // Connected afterwards, or raises with the reason.
    virtual void Connect(const std::string& login, const std::string& password, const std::string& domain,
                         const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                         const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) = 0;
    virtual void CloseSession() = 0;
    // attachment: optional file holding the HTML body; the caller keeps it.
    virtual bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                             const std::string& sender, const std::string& messageType,
                             const TAttachment* attachment) = 0;
    // The unread mails of the inbox; each keeps a link to the provider's session.
    virtual MailList GetNewMails() = 0;
    // The unread mails of the inbox within the bound. By default all are fetched and
    // the first maxMails kept.
    virtual MailList FetchNewMails(const FetchBound& bound);
    // The same for another folder of the mailbox (the SMS folder); none by default.
    virtual MailList FetchUnreadIn(const std::string& folder, const FetchBound& bound) {
        (void)folder;
        (void)bound;
        return {};
    }
    // What a mail this provider fetched is known by in the mailbox while it stays
    // there unread (PassedOverMails); empty when the provider has no such key.
    virtual std::string UnreadKeyOf(TAbstractMail& mail) {
        (void)mail;
        return {};
    }
    // Disposes of handled mails of this provider's session in a few commands: each
    // moved to folder and marked read there, or removed when folder is empty. The
    // outcome per mail, in order; by default none is touched.
    virtual std::vector<MailDisposal> DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                                     const std::string& folder) {
        (void)folder;
        return std::vector<MailDisposal>(mails.size(), MailDisposal::Untouched);
    }
    virtual std::vector<std::string> GetAddressBookList() = 0;
    virtual bool SetCurrentAddressBook(const std::string& addressBookName) = 0;
    virtual std::vector<ContactPair> GetContacts(const std::string& addressBookName) = 0;
    virtual bool GetIsProviderConnected() = 0;
    virtual TProviderType GetProviderType() = 0;
    virtual std::string GetProviderName() = 0;

    bool Connected() { return GetIsProviderConnected(); }
    TProviderType ProviderType() { return GetProviderType(); }
    std::string ProviderName() { return GetProviderName(); }
};

// "GroupWise", "GMail", "IMAP4/SMTP", "Exchange"; empty for other values.
std::string ProviderNameOf(int kind);

// A new, not connected provider of the kind (mail_connection_type); none for a
// value outside 1 to 4 or a kind whose provider this build does not have.
std::shared_ptr<IMailProvider> MakeMailProvider(int kind);

}  // namespace talvo
