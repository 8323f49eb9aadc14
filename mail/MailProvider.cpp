/*
 * Turns a mail connection type number into its display name or a new provider object, and supplies
 * the default bounded fetch, which lists everything first and then shortens the list.
 */
#include "mail/MailProvider.h"

#include "mail/GmailProvider.h"
#include "mail/ImapProvider.h"
#include "mail/ews/ExchangeProvider.h"
#include "mail/groupwise/GroupWiseProvider.h"

namespace talvo {

MailList IMailProvider::FetchNewMails(const FetchBound& bound) {
    MailList mails = GetNewMails();
    // The mails are already fetched here, so only maxMails takes effect. Shrinking the list
    // destroys the mails past it, since the list owns them.
    if (mails.size() > bound.maxMails) mails.resize(bound.maxMails);
    return mails;
}

std::string ProviderNameOf(int kind) {
    switch (kind) {
        case GWProvider: return "GroupWise";
        case GMailProvider: return "GMail";
        case IMAP4Provider: return "IMAP4/SMTP";
        case ExchangeProvider: return "Exchange";
        default: return "";
    }
}

std::shared_ptr<IMailProvider> MakeMailProvider(int kind) {
    switch (kind) {
        case GMailProvider: return std::make_shared<TGmailApiProvider>();
        case IMAP4Provider: return std::make_shared<TIMAPProvider>();
        case ExchangeProvider: return std::make_shared<TExchangeEWSProvider>();
        // Only with a GroupWise client installed; this platform has none.
        case GWProvider: return gw::Available() ? std::make_shared<TGroupWiseApiProvider>() : nullptr;
        default: return nullptr;
    }
}

}  // namespace talvo
