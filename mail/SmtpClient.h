#pragma once
// SMTP client: multi-line replies, EHLO/HELO with the host name in Punycode,
// STARTTLS, authentication in the fixed order CRAM-MD5, NTLM, XOAUTH2, PLAIN,
// LOGIN, MAIL FROM with SIZE, RCPT TO, DATA with dot-stuffing, QUIT.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mail/net/Socket.h"

namespace talvo::mail {

class TSMTPSend {
public:
    TSMTPSend();

    std::string TargetHost;
    std::string TargetPort = "25";
    std::string UserName, Password;
    std::string OAuth2AccessToken;
    std::string SystemName;  // the name in EHLO/HELO; the local host name by default
    bool FullSSL = false;
    bool AutoTLS = false;

    TTCPBlockSocket& Sock() { return sock_; }

    int ResultCode = 0;
    std::string ResultString;              // the last reply line
    std::vector<std::string> FullResult;   // every line of the last reply
    bool ESMTP = true;
    std::vector<std::string> ESMTPcap;
    bool ESMTPSize = false;
    int64_t MaxSize = 0;
    bool AuthDone = false;

    // A mechanism's exchange; true when the server accepted the login. The order
    // of trial is fixed; a mechanism without an exchange is skipped.
    using AuthMechanism = std::function<bool(TSMTPSend&)>;
    void SetAuthMechanism(const std::string& name, AuthMechanism exchange);
    static const std::vector<std::string>& MechanismOrder();

    bool Login();
    bool Logout();  // QUIT, then close
    bool Helo();
    bool Ehlo();
    bool StartTLS();
    bool MailFrom(std::string_view address, int64_t size);
    bool MailTo(std::string_view address);
    // The message text; line breaks of any kind become CR LF, lines starting
    // with "." are stuffed.
    bool MailData(std::string_view data);

    bool AuthPlain();
    bool AuthLogin();
    bool AuthCramMD5();
    bool AuthNTLM();
    bool AuthXOAUTH2();

    // Sends one command line and reads the reply; the reply code (0 on a broken
    // connection).
    int SendCommand(std::string_view line);
    void Close() { sock_.CloseSocket(); }

    // The data as sent on the wire between DATA and the final ".".
    static std::string StuffData(std::string_view data);

private:
    bool ReadResult();
    bool SocketFailed();
    bool Connect();
    void ReadCapabilities();
    std::string FindCap(std::string_view prefix) const;

    TTCPBlockSocket sock_;
    std::map<std::string, AuthMechanism> mechanisms_;
};

// The HTTP proxy tunnel of CheckSMTPConnection and SendToRaw, shared by the
// process (the Gmail provider writes it before it uses either); guarded by a lock.
struct SMTPProxySettings {
    std::string gSMTPProxyHost, gSMTPProxyPort, gSMTPProxyLogin, gSMTPProxyPassword;
};
SMTPProxySettings SMTPProxy();
void SetSMTPProxy(const SMTPProxySettings& proxy);

// "host:port" split at the first colon; port stays empty without one.
void SplitHostAndPort(const std::string& hostAndPort, std::string& host, std::string& port);
// The recipients of a comma-separated list (commas inside double quotes do not
// count), each trimmed, in order; empty items stay empty.
std::vector<std::string> SplitRecipients(const std::string& mailTo);
// The address between angle brackets when there are any, else the text trimmed.
std::string BareAddress(const std::string& address);

// Logs in over implicit TLS through the process's SMTP proxy and quits.
bool CheckSMTPConnection(const std::string& hostAndPort, const std::string& user, const std::string& password,
                         const std::string& token);
// Sends a finished message over implicit TLS through the process's SMTP proxy
// to every recipient of mailTo.
bool SendToRaw(const std::string& mailFrom, const std::string& mailTo, const std::string& hostAndPort,
               const std::string& mailData, const std::string& user, const std::string& password,
               const std::string& token);

}  // namespace talvo::mail
