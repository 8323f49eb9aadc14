/*
 * Copies the mail settings out of the profile, then tests them by connecting a new provider on a
 * worker thread. RunMailConnectionCheck frees the previous provider first, creates one of the
 * configured kind, connects it if the needed fields are filled, and asks it whether it is
 * connected. Failures to create or connect are logged, not raised, so the caller learns of them
 * through the result. MailCheckLauncher numbers the checks and gives each its own copies of the
 * settings and the factory, so a running check does not reach back into the launcher.
 */
#include "console/core/MailConnectionCheck.h"

#include "console/core/Workers.h"
#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Translate.h"
#include "mail/ImapProvider.h"

namespace talvo::console {

MailCheckSettings MailCheckSettingsFromProfile(IXMLProfileType& profile) {
    MailCheckSettings s;
    auto server = profile.Get_Server();
    s.connectionType = server->Get_Mail_Connection_Type();
    s.proxyDomain = server->Get_Proxy_Address();
    s.proxyPort = std::to_string(server->Get_Proxy_Port());
    s.proxyLogin = server->Get_Proxy_Login();
    s.proxyPassword = server->Get_Proxy_Password();
    s.useProxy = server->Get_Use_Proxy() == 1;
    auto gw = profile.Get_GW_connection();
    s.groupWiseLogin = gw->Get_Login();
    s.groupWisePassword = gw->Get_Password();
    s.groupWiseDomain = gw->Get_Domain();
    // Only this port read is guarded; a standard exception from another getter leaves the function
    // and no settings are returned.
    try {
        s.groupWisePort = std::to_string(gw->Get_Port());
    } catch (const std::exception&) {
        s.groupWisePort.clear();  // no port stored: the check reports incomplete settings
    }
    auto gmail = profile.Get_GMail_connection();
    s.gmailLogin = gmail->Get_Login();
    s.gmailRefreshToken = gmail->GetRefreshToken();
    auto imap = profile.Get_IMAP_connection();
    s.imapLogin = imap->Get_IMAPLogin();
    s.imapPassword = imap->Get_IMAPPassword();
    s.imapDomain = imap->Get_IMAPDomain();
    s.imapPort = std::to_string(imap->Get_IMAPPort());
    s.imapUseSSL = imap->Get_IMAPUseSSL();
    s.smtpLogin = imap->Get_SMTPLogin();
    s.smtpPassword = imap->Get_SMTPPassword();
    s.smtpDomain = imap->Get_SMTPDomain();
    s.smtpPort = std::to_string(imap->Get_SMTPPort());
    s.smtpUseSSL = imap->Get_SMTPUseSSL();
    auto ews = profile.Get_ExchangeEWS_connection();
    s.ewsLogin = ews->Get_Login();
    s.ewsPassword = ews->Get_Password();
    s.ewsUrl = ews->Get_Url();
    return s;
}

namespace {

const char* ErrorPrefix(int kind) {
    switch (kind) {
        case GWProvider: return "Error connection to GroupWise: ";
        case GMailProvider: return "Error connection to GMail: ";
        case IMAP4Provider: return "Error connection to IMAP: ";
        default: return "Error connection to Exchange: ";
    }
}

}  // namespace

MailCheckResult RunMailConnectionCheck(const MailCheckSettings& s, std::shared_ptr<IMailProvider> previous,
                                       const MailProviderFactory& factory) {
    if (previous) {
        try {
            previous->Free();
        } catch (...) {
            // Releasing the old session must not stop the check.
        }
        previous.reset();
    }
    MailCheckResult result;
    const int kind = s.connectionType;
    // Relies on the provider constants being contiguous from GWProvider to ExchangeProvider. An
    // unknown kind returns no provider and an empty name, but the previous provider has been
    // released by then.
    if (kind < GWProvider || kind > ExchangeProvider) return result;
    // Set this early so that the returns below still carry a name; the provider's own name
    // replaces it at the end if it can be read.
    result.providerName = ProviderNameOf(kind);
    try {
        result.provider = factory(kind);
    } catch (const std::exception& e) {
        ProgramLogMessage(_(ErrorPrefix(kind)) + "(" + ExceptionClassName(e) + ") " + e.what(), llError);
        return result;
    }
    if (!result.provider) {
        ProgramLogMessage(_(ErrorPrefix(kind)) + _("This provider is not available in this build"), llError);
        return result;
    }
    // With the proxy switched off its four values are passed as empty strings, even if the profile
    // still holds them. GroupWise gets empty ones in either case.
    const bool p = s.useProxy;
    const std::string pd = p ? s.proxyDomain : "", pp = p ? s.proxyPort : "", pl = p ? s.proxyLogin : "",
                      pw = p ? s.proxyPassword : "";
    // Holds whether the fields required for this kind are filled. For IMAP the SMTP fields are not
    // looked at, and Exchange needs only the login, so its password and address may reach Connect
    // empty.
    bool complete = false;
    switch (kind) {
        case GWProvider:
            complete = !s.groupWiseLogin.empty() && !s.groupWisePassword.empty() && !s.groupWiseDomain.empty() &&
                       !s.groupWisePort.empty();
            break;
        case GMailProvider: complete = !s.gmailLogin.empty() && !s.gmailRefreshToken.empty(); break;
        case IMAP4Provider:
            complete = !s.imapLogin.empty() && !s.imapPassword.empty() && !s.imapDomain.empty() && !s.imapPort.empty();
            break;
        case ExchangeProvider: complete = !s.ewsLogin.empty(); break;
    }
    if (!complete) {
        ProgramLogMessage(_(ErrorPrefix(kind)) + _("Please check settings"), llError);
    } else {
        try {
            switch (kind) {
                case GWProvider:
                    result.provider->Connect(s.groupWiseLogin, s.groupWisePassword, s.groupWiseDomain, s.groupWisePort,
                                             "", "", "", "", false);
                    break;
                case GMailProvider:
                    result.provider->Connect(s.gmailLogin, s.gmailRefreshToken, "", "", pd, pp, pl, pw, false);
                    break;
                case IMAP4Provider:
                    // Connect has parameters for one mail server only, so the SMTP values go into
                    // the provider's fields, and before the call, so that they are in place while
                    // it connects.
                    if (auto* imap = dynamic_cast<TIMAPProvider*>(result.provider.get())) {
                        imap->SMTP_Login = s.smtpLogin;
                        imap->SMTP_Password = s.smtpPassword;
                        imap->SMTP_Domain = s.smtpDomain;
                        imap->SMTP_Port = s.smtpPort;
                        imap->SMTP_UseSSL = s.smtpUseSSL;
                    }
                    result.provider->Connect(s.imapLogin, s.imapPassword, s.imapDomain, s.imapPort, pd, pp, pl, pw,
                                             s.imapUseSSL);
                    break;
                case ExchangeProvider:
                    result.provider->Connect(s.ewsLogin, s.ewsPassword, s.ewsUrl, "", pd, pp, pl, pw, false);
                    break;
            }
        } catch (const std::exception& e) {
            ProgramLogMessage(_(ErrorPrefix(kind)) + "(" + ExceptionClassName(e) + ") " + e.what(), llError);
        }
    }
    // Runs after incomplete settings or a failed Connect as well, so the provider is handed back
    // in those cases too. If either call raises, connected ends up false, even when Connected had
    // already answered true.
    try {
        result.connected = result.provider->Connected();
        result.providerName = result.provider->ProviderName();
    } catch (const std::exception&) {
        result.connected = false;
    }
    return result;
}

uint64_t MailCheckLauncher::Start(const MailCheckSettings& settings, std::shared_ptr<IMailProvider> previous,
                                  Completion done) {
    // Raising the number makes each earlier check outdated at once: after checks 1 and 2 have
    // started, IsCurrent(1) compares 1 with 2 and is false.
    const uint64_t check = ++current_;
    // The worker shares ownership of the counter, so it can still count down after the launcher is
    // gone.
    auto running = running_;
    // Counted before the thread starts, since a quick worker could otherwise count down first and
    // bring the number below zero. If no thread starts, the count is taken back and the completion
    // is not called.
    ++*running;
    if (!Workers::Process().Start([settings, previous, done = std::move(done), factory = factory_, check,
                                   running](const Workers::StopFlag&) mutable {
            MailCheckResult r = RunMailConnectionCheck(settings, std::move(previous), factory);
            if (done) done(check, std::move(r));
            --*running;
        }))
        --*running;  // the console ends
    return check;
}

}  // namespace talvo::console
