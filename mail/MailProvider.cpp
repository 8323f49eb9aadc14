#include "mail/MailProvider.h"

#include "mail/ImapProvider.h"
#include "mail/ews/ExchangeProvider.h"
#include "mail/groupwise/GroupWiseProvider.h"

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
        // Only with a GroupWise client installed; this platform has none.
        case GWProvider: return gw::Available() ? std::make_shared<TGroupWiseApiProvider>() : nullptr;
        // The Gmail provider joins here as it is built.
        default: return nullptr;
    }
}

}  // namespace talvo
