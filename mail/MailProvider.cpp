#include "mail/MailProvider.h"

#include "mail/GmailProvider.h"
#include "mail/ImapProvider.h"

namespace talvo {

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
        // The GroupWise, Gmail and Exchange providers join here as they are built.
        default: return nullptr;
    }
}

}  // namespace talvo
