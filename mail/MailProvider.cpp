#include "mail/MailProvider.h"

#include "mail/ImapProvider.h"
#include "mail/ews/ExchangeProvider.h"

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
        case IMAP4Provider: return std::make_shared<TIMAPProvider>();
        case ExchangeProvider: return std::make_shared<TExchangeEWSProvider>();
        // The GroupWise and Gmail providers join here as they are built.
        default: return nullptr;
    }
}

}  // namespace talvo
