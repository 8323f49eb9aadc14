#pragma once
// What the providers that read the mailbox over IMAP share: the IMAP client and
// its tunnel, the listing of unread mails and the building of a reply. They
// differ in how they log in and send.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/ImapClient.h"
#include "mail/MailProvider.h"
#include "mail/Mime.h"

namespace talvo {

class TIMAPBasedProvider : public IMailProvider {
public:
    ~TIMAPBasedProvider() override;

    void Free() override;
    void CloseSession() override;
    // The unread mails of the inbox within the default bound.
    MailList GetNewMails() override;
    // The oldest unread mails of the inbox within the bound, searched kSearchRange
    // messages at a time and fetched up to kFetchGroupMails (and about
    // kFetchGroupBytes) in one command. When the connection breaks, it is opened
    // again and the rest are fetched; what the server does not give waits for the
    // next fetch.
    MailList FetchNewMails(const FetchBound& bound) override;
    MailList FetchUnreadIn(const std::string& folder, const FetchBound& bound) override;
    // The mail's folder, its UIDVALIDITY and its UID.
    std::string UnreadKeyOf(TAbstractMail& mail) override;
    static constexpr size_t kFetchGroupMails = 100;
    static constexpr uint64_t kFetchGroupBytes = 8u * 1024u * 1024u;
    // Messages (by sequence number) per SEARCH: its answer stays far below the
    // line limit of the reader whatever the size of the folder.
    static constexpr uint32_t kSearchRange = 20000;
    // With MOVE and UIDPLUS: one UID MOVE, one SELECT and one UID STORE of \Seen for
    // the mails (or one \Deleted store and one UID EXPUNGE).
    std::vector<MailDisposal> DisposeOfMails(const std::vector<TAbstractMail*>& mails,
                                             const std::string& folder) override;
    bool GetIsProviderConnected() override { return fConnected; }

protected:
    TIMAPBasedProvider();

private:
    // The unread UIDs of the selected folder, oldest first, within the bound.
    std::vector<uint32_t> ListUnread(const FetchBound& bound);
    // Logs in again and selects the folder; false (logged) when it cannot or the
    // folder's UIDs changed meanwhile.
    bool Reopen(const std::string& folder, uint32_t uidValidity);
    // One command of the fetch; a socket error raised by a client set to raise
    // fails it as any other failure does.
    bool Run(const std::function<bool()>& command);

protected:

    // Whether the mailbox can be read now; may connect again (and raise).
    virtual bool EnsureConnected() = 0;
    // Logs the IMAP client in again after its connection broke; false when it
    // cannot (the client's ResultString says why).
    virtual bool LoginAgain() = 0;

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
