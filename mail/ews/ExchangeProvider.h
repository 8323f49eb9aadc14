#pragma once
// The Exchange provider: the company mailbox on an Exchange server reached
// through Exchange Web Services, and the mails it fetches.
#include <memory>
#include <string>

#include "mail/MailProvider.h"
#include "mail/ews/EwsCommunicator.h"

namespace talvo {

class TExchangeEWSProvider : public IMailProvider {
public:
    TExchangeEWSProvider();
    ~TExchangeEWSProvider() override;

    // Transport settings of every request; the mail transport's defaults unless set.
    ews::TransportOptions Transport;
    // Replaces the HTTP transport of the communicator made next (tests).
    ews::RequestPoster Poster;

    void Free() override;
    // domain is the EWS URL; port and useSSL are not used.
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override;
    void CloseSession() override;
    // The sender argument is not used: the mail goes out from the account's mailbox.
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override;
    MailList GetNewMails() override;
    // The unread mails in the server's order up to bound.maxMails; those passed
    // over are listed, not fetched.
    MailList FetchNewMails(const FetchBound& bound) override;
    std::string UnreadKeyOf(TAbstractMail& mail) override;
    std::vector<std::string> GetAddressBookList() override;
    bool SetCurrentAddressBook(const std::string& addressBookName) override;
    std::vector<ContactPair> GetContacts(const std::string& addressBookName) override;
    bool GetIsProviderConnected() override { return fConnected; }
    TProviderType GetProviderType() override { return ExchangeProvider; }
    std::string GetProviderName() override { return "Exchange"; }

    bool CheckSettings(std::string& message) const;
    bool ConnectToEWS();
    int GetCurrentAddressBookContactsCount() const { return static_cast<int>(fCurrentAddressBookContacts.size()); }
    ContactPair GetCurrentAddressBookContact(int index) const;
    std::shared_ptr<ews::TEWSCommunicator> Communicator() const { return fCommunicator; }

private:
    std::unique_ptr<ews::TEWSMessage> FillMessageFields(ews::TMessagesFolder& folder, const std::string& text,
                                                        const std::string& recipient, const std::string& subject,
                                                        const std::string& messageType,
                                                        const TAttachment* attachment);

    bool fConnected = false;
    std::string fLogin, fPassword, fUrl, fProxyHost, fProxyPort, fProxyLogin, fProxyPassword;
    std::string fCurrentAddressBook;
    std::shared_ptr<ews::TEWSCommunicator> fCommunicator;
    ews::ContactList fCurrentAddressBookContacts;
};

class TExchangeEWSMail : public TAbstractMail {
public:
    // The mail shares the communicator, so it stays usable (failing cleanly)
    // after its provider is gone.
    TExchangeEWSMail(std::unique_ptr<ews::TEWSMessage> message, std::shared_ptr<ews::TEWSCommunicator> communicator);

    void SetMailRead(bool read) override;
    std::string GetText() override;
    std::string GetSender() override;
    std::string GetSubject() override;
    // The InternetMessageId Exchange gives, without its angle brackets.
    std::string GetMessageId() override;
    bool GetRemoved() override { return fRemoved; }
    bool MoveToFolder(const std::string& folderName) override;
    bool Remove() override;

    ews::TEWSMessage* Message() const { return fMessage.get(); }

private:
    std::unique_ptr<ews::TEWSMessage> fMessage;
    std::shared_ptr<ews::TEWSCommunicator> fCommunicator;
    bool fRemoved = false;
    bool fSenderKnown = false;
    std::string fSenderAddress;
};

}  // namespace talvo
