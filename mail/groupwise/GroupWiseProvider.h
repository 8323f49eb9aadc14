#pragma once
// The GroupWise provider: the company mailbox through the GroupWise client's
// object model, and one GroupWise message as a mail of the SMS server.
#include <memory>
#include <string>

#include "mail/MailProvider.h"
#include "mail/groupwise/GroupWiseApi.h"
#include "messages/AbstractMail.h"

namespace talvo {

class TGroupWiseMail : public TAbstractMail {
public:
    explicit TGroupWiseMail(std::shared_ptr<gw::Message> message);

    void SetMailRead(bool read) override;
    std::string GetText() override;
    std::string GetSender() override;
    std::string GetSubject() override;
    // The client's MessageID of the message.
    std::string GetMessageId() override;
    bool GetRemoved() override { return fRemoved; }
    bool ConvertOldMailFormatToSMS(TSms& sms) override;
    bool MoveToFolder(const std::string& folderName) override;
    bool Remove() override;

    // The text tokens of an HTML file, each followed by CR LF; tags are dropped.
    static std::string ConvertHtmlToText(const std::string& fileName);
    const std::shared_ptr<gw::Message>& Message() const { return fGroupWiseMail; }

private:
    std::string GetTextFromHTML(const std::string& plainText);

    std::shared_ptr<gw::Message> fGroupWiseMail;
    bool fRemoved = false;
};

class TGroupWiseApiProvider : public IMailProvider {
public:
    // Sessions come from the installed client unless a factory is given.
    explicit TGroupWiseApiProvider(gw::SessionFactory sessionFactory = {});
    ~TGroupWiseApiProvider() override;

    void Free() override;
    // Uses login, password, domain (the post office address) and port only.
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override;
    void CloseSession() override;
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override;
    MailList GetNewMails() override;
    std::vector<std::string> GetAddressBookList() override;
    bool SetCurrentAddressBook(const std::string& addressBookName) override;
    std::vector<ContactPair> GetContacts(const std::string& addressBookName) override;
    bool GetIsProviderConnected() override { return fConnected; }
    TProviderType GetProviderType() override { return GWProvider; }
    std::string GetProviderName() override { return "GroupWise"; }

    int GetProviderMajorVersion() const { return fGwMajorVersion; }
    int GetCurrentAddressBookContactsCount();
    ContactPair GetCurrentAddressBookContact(int index);

    // The login command line for the post office address and port; raises
    // EArgumentException when either could change the command line's meaning.
    static std::string LoginCommandLine(const std::string& domain, const std::string& port);

private:
    static void LogDebug(const std::string& text);
    static void LogError(const std::string& text);

    gw::SessionFactory fSessionFactory;
    std::shared_ptr<gw::Session> fSession;
    std::shared_ptr<gw::Account> fAccount;
    bool fConnected = false;
    int fGwMajorVersion = 0;
    std::shared_ptr<gw::AddressBookEntries> fAddressBookEntries;
};

}  // namespace talvo
