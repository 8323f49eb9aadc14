#pragma once
// What the providers that read the mailbox over IMAP share: the IMAP client and
// its tunnel, the listing of unread mails and the building of a reply. They
// differ in how they log in and send.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mail/ImapClient.h"
#include "mail/MailProvider.h"
#include "mail/Mime.h"

namespace talvo {

class TIMAPBasedProvider : public IMailProvider {
public:
    ~TIMAPBasedProvider() override;

    void Free() override;
    void CloseSession() override;
    // The unread mails of the inbox, fetched up to kFetchGroupMails (and about
    // kFetchGroupBytes) in one command.
    MailList GetNewMails() override;
    static constexpr size_t kFetchGroupMails = 100;
    static constexpr uint64_t kFetchGroupBytes = 8u * 1024u * 1024u;
    // With MOVE and UIDPLUS: one UID MOVE, one SELECT and one UID STORE of \Seen for
    // the mails (or one \Deleted store and one UID EXPUNGE).
    std::vector<MailDisposal> DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                             const std::string& folder) override;
    bool GetIsProviderConnected() override { return fConnected; }

protected:
    TIMAPBasedProvider();

    // Whether the mailbox can be read now; may connect again (and raise).
    virtual bool EnsureConnected() = 0;

    // The IMAP client set up for a login to host:port as fLogin, through the
    // proxy tunnel; the caller adds what its login needs and logs in.
    mail::TIMAPSend& PrepareIMAP(const std::string& host, const std::string& port, bool fullSSL,
                                 const std::string& password, const std::string& accessToken);
    void SetTunnel(mail::TTCPBlockSocket& sock) const;
    void SetProxy(const std::string& proxyDomain, const std::string& proxyPort, const std::string& proxyLogin,
                  const std::string& proxyPassword);

    // The MIME text of a reply from fLogin; false, with the reason logged under
    // `who`, when it cannot be built.
    bool BuildReply(const char* who, const std::string& text, const std::string& recipient,
                    const std::string& subject, const std::string& sender, const TAttachment* attachment,
                    mail::ReplyMessage& reply, std::string& message) const;

    std::shared_ptr<mail::TIMAPSend> fIMAP;
    bool fConnected = false;
    std::string fLogin;
    std::string fProxyDomain, fProxyPort, fProxyLogin, fProxyPassword;
    std::string fCurrentAddressBook;
};

}  // namespace talvo
