/*
 * Signs in to a mailbox over IMAP, checks the SMTP account in the same call, and sends replies
 * over SMTP. Connect keeps the login and proxy settings, logs in to IMAP, then tries an SMTP
 * login, so the SMTP_ fields must be filled before it runs. SendMessage opens a new SMTP session
 * for each message and refuses until both logins have succeeded.
 */
#include "mail/ImapProvider.h"

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"

namespace talvo {

using mail::TSMTPSend;

TIMAPProvider::TIMAPProvider() : TimeoutMs(mail::MailTransportDefaults().timeoutMs) {}

TIMAPProvider::~TIMAPProvider() = default;

// Applied to IMAP and SMTP sockets alike; an empty TrustedCAFile leaves the socket's own setting
// in place.
void TIMAPProvider::SetupSocket(mail::TTCPBlockSocket& sock) const {
    sock.TimeoutMs = TimeoutMs;
    if (!TrustedCAFile.empty()) sock.TrustedCAFile = TrustedCAFile;
    SetTunnel(sock);
}

std::unique_ptr<TSMTPSend> TIMAPProvider::NewSmtpClient() const {
    auto smtp = std::make_unique<TSMTPSend>();
    smtp->UserName = SMTP_Login;
    smtp->Password = SMTP_Password;
    smtp->TargetHost = SMTP_Domain;
    if (!SMTP_Port.empty()) smtp->TargetPort = SMTP_Port;
    smtp->FullSSL = SMTP_UseSSL;
    // A plain connection is always upgraded when the server offers TLS.
    smtp->AutoTLS = true;
    SetupSocket(smtp->Sock());
    return smtp;
}

void TIMAPProvider::Connect(const std::string& login, const std::string& password, const std::string& domain,
                            const std::string& port, const std::string& proxyDomain, const std::string& proxyPort,
                            const std::string& proxyLogin, const std::string& proxyPassword, bool useSSL) {
    // Cleared first, so a throw below leaves SendMessage refusing even if an earlier Connect
    // succeeded.
    fConnected = false;
    fLogin = login;
    fPassword = password;
    fDomain = domain;
    fPort = port;
    SetProxy(proxyDomain, proxyPort, proxyLogin, proxyPassword);
    fUseSSL = useSSL;

    mail::TIMAPSend& imap = PrepareIMAP(domain, port.empty() ? "143" : port, useSSL, password, "");
    imap.UID = false;
    SetupSocket(imap.Sock());
    if (!imap.Login()) {
        // Copied before Close, so the reason thrown doesn't depend on what Close does to the
        // client.
        std::string why = imap.ResultString;
        imap.Close();
        throw Exception(why);
    }
    imap.UID = true;
    try {
        CheckSMTPConnect();
    } catch (...) {
        // A failed SMTP check ends the IMAP session too; the caller still gets the SMTP error.
        imap.Logout();
        throw;
    }
    fConnected = true;
}

// Reuses the client that Connect prepared; UID mode is restored even when the login fails.
bool TIMAPProvider::LoginAgain() {
    if (!fIMAP) return false;
    fIMAP->UID = false;
    const bool ok = fIMAP->Login();
    fIMAP->UID = true;
    return ok;
}

// Returns true or throws the server's reply, never false.
bool TIMAPProvider::CheckSMTPConnect() {
    auto smtp = NewSmtpClient();
    if (!smtp->Login()) {
        std::string why = smtp->ResultString;
        smtp->Close();
        throw Exception(why);
    }
    if (smtp->AuthDone) smtp->Logout();
    smtp->Close();
    return true;
}

bool TIMAPProvider::SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                                const std::string& sender, const std::string& /*messageType*/,
                                const TAttachment* attachment) {
    if (!fConnected) return false;
    if (!TUtils::IsEmailValid(recipient)) {
        ProgramLogMessage("TIMAPProvider.SendMessage: invalid recipient address \"" + recipient + "\"", llError);
        return false;
    }
    mail::ReplyMessage reply;
    std::string message;
    if (!BuildReply("TIMAPProvider", text, recipient, subject, sender, attachment, reply, message)) return false;
    auto smtp = NewSmtpClient();
    if (!smtp->Login()) {
        smtp->Close();
        return false;
    }
    // The envelope sender is the IMAP login, not the sender argument. A refused sender or
    // recipient stops the chain before any message data goes out.
    bool sent = smtp->MailFrom(fLogin, static_cast<int64_t>(message.size())) && smtp->MailTo(recipient) &&
                smtp->MailData(message);
    if (smtp->AuthDone) smtp->Logout();
    smtp->Close();
    return sent;
}

}  // namespace talvo
