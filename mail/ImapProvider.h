#pragma once
// The IMAP4/SMTP provider: reads the mailbox from an IMAP4 server and sends
// through an SMTP server.
#include <cstdint>
#include <memory>
#include <string>

#include "mail/ImapBasedProvider.h"
#include "mail/SmtpClient.h"

namespace talvo {

class TIMAPProvider : public TIMAPBasedProvider {
public:
    TIMAPProvider();
    ~TIMAPProvider() override;

    // The SMTP account; set before Connect.
    std::string SMTP_Login, SMTP_Password, SMTP_Domain, SMTP_Port;
    bool SMTP_UseSSL = false;
    // Time-out of every IMAP and SMTP call; the transport default unless set.
    int TimeoutMs;
    // Extra trusted CA file; the transport default unless set.
    std::string TrustedCAFile;

    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override;
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override;
    std::vector<std::string> GetAddressBookList() override { return {}; }
    bool SetCurrentAddressBook(const std::string& addressBookName) override {
        fCurrentAddressBook = addressBookName;
        return false;
    }
    std::vector<ContactPair> GetContacts(const std::string&) override { return {}; }
    TProviderType GetProviderType() override { return IMAP4Provider; }
    std::string GetProviderName() override { return "IMAP4/SMTP"; }

    // Logs in to the SMTP server and out again; raises with the server's reply.
    bool CheckSMTPConnect();

protected:
    bool EnsureConnected() override { return fConnected; }
    bool LoginAgain() override;

private:
    void SetupSocket(mail::TTCPBlockSocket& sock) const;
    std::unique_ptr<mail::TSMTPSend> NewSmtpClient() const;

    std::string fPassword, fDomain, fPort;
    bool fUseSSL = false;
};

}  // namespace talvo
