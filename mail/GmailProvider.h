#pragma once
// The Gmail provider: reads the mailbox over IMAP and sends over SMTP, both over
// TLS with an OAuth 2.0 access token (XOAUTH2) obtained from the stored refresh
// token and renewed shortly before it expires; address books are the account's
// contact groups.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/GoogleContacts.h"
#include "mail/ImapBasedProvider.h"
#include "mail/OAuth2.h"

namespace talvo {

class TGmailApiProvider : public TIMAPBasedProvider {
public:
    using Clock = std::chrono::steady_clock;

    TGmailApiProvider();
    ~TGmailApiProvider() override;

    // The Google service settings in use; the installation's unless changed.
    mail::GoogleServiceSettings Settings;
    // The time source of the token's expiry (tests move it).
    std::function<Clock::time_point()> Now = [] { return Clock::now(); };

    void Free() override;
    // login: the account's address; password: the refresh token. domain, port and
    // useSSL are not used.
    void Connect(const std::string& login, const std::string& password, const std::string& domain,
                 const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                 const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) override;
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override;
    std::vector<std::string> GetAddressBookList() override;
    bool SetCurrentAddressBook(const std::string& addressBookName) override;
    std::vector<ContactPair> GetContacts(const std::string& addressBookName) override;
    TProviderType GetProviderType() override { return GMailProvider; }
    std::string GetProviderName() override { return "GMail"; }

    // Run at the start of every operation: raises on missing settings, a refused
    // refresh, a failed SMTP check or IMAP login.
    bool CheckAndEstablishConnection();
    bool IsAccessTokenExpired() const;
    ContactPair GetCurrentAddressBookContact(size_t index) const;
    int GetCurrentAddressBookContactsCount();

    const std::string& AccessToken() const { return fAccessToken; }

protected:
    bool EnsureConnected() override { return CheckAndEstablishConnection(); }
    bool LoginAgain() override { return ConnectToIMAP(); }

private:
    void SetProxySettings();
    void SetInternalVariables(const std::string& login, const std::string& refreshToken,
                              const std::string& proxyDomain, const std::string& proxyPort,
                              const std::string& proxyLogin, const std::string& proxyPassword);
    bool ConnectToGoogleAPI();
    bool CheckSMTPConnection();
    bool ConnectToIMAP();
    mail::TGoogleContact CreateGoogleContactObject(const std::string& accessToken) const;
    static ContactPair ConvertContact(const mail::TContact& contact);
    std::string SmtpHostAndPort() const;

    std::string fRefreshToken;
    std::string fAccessToken;
    int32_t fAccessTokenRefreshTimeout = 0;
    Clock::time_point fPreviousRefreshTime{};
    std::vector<ContactPair> fCurrentAddressBookContacts;
};

}  // namespace talvo
