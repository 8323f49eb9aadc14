#include "mail/ImapProvider.h"

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Utils.h"
#include "mail/GmailMail.h"
#include "mail/Mime.h"

namespace talvo {

using mail::TIMAPSend;
using mail::TSMTPSend;

TIMAPProvider::TIMAPProvider()
    : TimeoutMs(mail::MailTransportDefaults().timeoutMs), fIMAPSend(std::make_shared<TIMAPSend>()) {}

TIMAPProvider::~TIMAPProvider() {
    try {
        Free();
    } catch (...) {
    }
}

void TIMAPProvider::SetupSocket(mail::TTCPBlockSocket& sock) const {
    sock.TimeoutMs = TimeoutMs;
    if (!TrustedCAFile.empty()) sock.TrustedCAFile = TrustedCAFile;
    sock.HTTPTunnelIP = fProxyDomain;
    sock.HTTPTunnelPort = fProxyPort;
    sock.HTTPTunnelUser = fProxyLogin;
    sock.HTTPTunnelPass = fProxyPassword;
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
    if (!fIMAPSend) fIMAPSend = std::make_shared<TIMAPSend>();
    fConnected = false;
    fLogin = login;
    fPassword = password;
    fDomain = domain;
    fPort = port;
    fProxyDomain = proxyDomain;
    fProxyPort = proxyPort;
    fProxyLogin = proxyLogin;
    fProxyPassword = proxyPassword;
    fUseSSL = useSSL;

    TIMAPSend& imap = *fIMAPSend;
    imap.UID = false;
    imap.UserName = login;
    imap.Password = password;
    imap.TargetHost = domain;
    imap.TargetPort = port.empty() ? "143" : port;
    imap.FullSSL = useSSL;
    imap.AutoTLS = true;
    SetupSocket(imap.Sock());
    if (!imap.Login()) {
        std::string why = imap.ResultString;
        imap.Close();
        throw Exception(why);
    }
    imap.UID = true;
    try {
        CheckSMTPConnect();
    } catch (...) {
        imap.Logout();
        throw;
    }
    fConnected = true;
}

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

void TIMAPProvider::CloseSession() {
    if (fIMAPSend) {
        if (fIMAPSend->AuthDone()) fIMAPSend->Logout();
        else fIMAPSend->Close();
    }
    fConnected = false;
}

void TIMAPProvider::Free() {
    CloseSession();
    // Mails fetched earlier keep the closed client; their operations fail cleanly.
    fIMAPSend.reset();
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
    reply.fromName = sender.empty() ? "SMS Server" : sender;
    reply.fromAddress = fLogin;
    reply.to = recipient;
    reply.subject = subject;
    reply.text = text;
    if (attachment) reply.html = mail::ReadTextFileAsUtf8(attachment->FileName());
    std::string message;
    try {
        message = mail::BuildMimeMessage(reply);
    } catch (const mail::EMailFormatError& e) {
        ProgramLogMessage(std::string("TIMAPProvider.SendMessage: ") + e.what(), llError);
        return false;
    }
    auto smtp = NewSmtpClient();
    if (!smtp->Login()) {
        smtp->Close();
        return false;
    }
    bool sent = smtp->MailFrom(fLogin, static_cast<int64_t>(message.size())) && smtp->MailTo(recipient) &&
                smtp->MailData(message);
    if (smtp->AuthDone) smtp->Logout();
    smtp->Close();
    return sent;
}

MailList TIMAPProvider::GetNewMails() {
    MailList list;
    if (!fConnected || !fIMAPSend) return list;
    if (!fIMAPSend->SelectFolder("INBOX")) return list;
    std::vector<uint32_t> uids;
    if (!fIMAPSend->SearchMess("UNSEEN", uids)) return list;
    for (uint32_t uid : uids)
        list.push_back(std::make_unique<TGmailMail>(uid, fIMAPSend, fIMAPSend->SelectedFolder()));
    return list;
}

}  // namespace talvo
