#pragma once
// The one interface to the company mailbox, and the kinds of mail server.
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
};

// Mails judged not to be requests that stay unread in the mailbox, by their key
// there (IMailProvider::UnreadKeyOf): a fetch lists them but does not fetch them
// again. Kept by the caller from tick to tick; one thread at a time.
class PassedOverMails {
public:
    void Add(const std::string& key) {
        if (!key.empty()) keys_[key] = true;
    }
    // A fetch starts listing the unread mails.
    void StartListing() {
        for (auto& [key, met] : keys_) met = false;
    }
    // Whether the listed mail of this key was passed over; it is still unread.
    bool Met(const std::string& key) {
        auto it = keys_.find(key);
        if (it == keys_.end()) return false;
        it->second = true;
        return true;
    }
    // The listing saw every unread mail: those it did not meet were read or removed.
    void ListedAll() { std::erase_if(keys_, [](const auto& entry) { return !entry.second; }); }
    size_t Size() const { return keys_.size(); }

private:
    std::unordered_map<std::string, bool> keys_;  // key, met by the running listing
};

// What one fetch of new mails may take: the oldest unread mails, up to a number
// and, by the sizes the server gives, a total size (but always one mail).
struct FetchBound {
    static constexpr size_t kMaxMails = 1000;
    static constexpr uint64_t kMaxBytes = 32u * 1024u * 1024u;

    size_t maxMails = kMaxMails;
    uint64_t maxBytes = kMaxBytes;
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
