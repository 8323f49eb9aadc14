/*
 * Speaks SMTP over one socket: each command sends a line, reads the whole reply and leaves its
 * code and text in the object, where the caller looks next. Code 0 means that no usable server
 * reply came. Login runs the opening (greeting, EHLO or HELO, STARTTLS, authentication) and must
 * succeed before MailFrom, MailTo and MailData, which follow in that order. The free functions at
 * the end build a client over implicit TLS with the process-wide proxy and use it for one session.
 */
#include "mail/SmtpClient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "core/Crypto.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"
#include "mail/Ntlm.h"
#include "mail/Punycode.h"

namespace talvo::mail {

namespace {

std::string LocalHostName() {
    // Zero-filled with one byte held back, so even a truncated name is terminated.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

// One reply: an EHLO list is a few dozen lines.
constexpr size_t kMaxReplyLines = 10000;
constexpr size_t kMaxReplyBytes = 4u * 1024u * 1024u;

// An address that cannot break out of its command line.
bool SafeEnvelopeAddress(std::string_view a) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass; as signed values they would fall below 0x20
    // and be refused.
    for (unsigned char c : a)
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
    return true;
}

}  // namespace

TSMTPSend::TSMTPSend() : SystemName(LocalHostName()) {
    mechanisms_["CRAM-MD5"] = [](TSMTPSend& s) { return s.AuthCramMD5(); };
    mechanisms_["NTLM"] = [](TSMTPSend& s) { return s.AuthNTLM(); };
    mechanisms_["XOAUTH2"] = [](TSMTPSend& s) { return s.AuthXOAUTH2(); };
    mechanisms_["PLAIN"] = [](TSMTPSend& s) { return s.AuthPlain(); };
    mechanisms_["LOGIN"] = [](TSMTPSend& s) { return s.AuthLogin(); };
}

// Login tries the mechanisms in this order, whatever order the server lists them in.
const std::vector<std::string>& TSMTPSend::MechanismOrder() {
    static const std::vector<std::string> order{"CRAM-MD5", "NTLM", "XOAUTH2", "PLAIN", "LOGIN"};
    return order;
}

// An empty function removes the mechanism, and Login then skips it. A name that MechanismOrder
// does not list can be stored but is never tried.
void TSMTPSend::SetAuthMechanism(const std::string& name, AuthMechanism exchange) {
    if (exchange) mechanisms_[name] = std::move(exchange);
    else mechanisms_.erase(name);
}

// The connection is gone: the socket's reason becomes the result.
bool TSMTPSend::SocketFailed() {
    ResultCode = 0;
    ResultString = sock_.LastErrorDesc();
    sock_.CloseSocket();
    return false;
}

bool TSMTPSend::ReadResult() {
    FullResult.clear();
    ResultCode = 0;
    // A whole reply has the time-out, not only each line, and a bounded size: a
    // server that keeps sending "250-" lines is cut off.
    TTCPBlockSocket::Deadline deadline(sock_, sock_.TimeoutMs);
    ReplyBudget budget(kMaxReplyLines, kMaxReplyBytes);
    for (;;) {
        std::string line;
        if (!sock_.RecvLine(line)) {
            FullResult.clear();
            return SocketFailed();
        }
        if (!budget.Take(line.size())) {
            FullResult.clear();
            // The error is set first because SocketFailed takes its text from the socket.
            sock_.SetError(cErrClosed, "The SMTP server's reply is too long");
            return SocketFailed();
        }
        FullResult.push_back(line);
        // "250-SIZE" announces more lines, "250 OK" ends the reply, and so does a bare "250". The
        // last line supplies text and code; one that does not start with a number gives code 0.
        if (line.size() < 4 || line[3] != '-') {
            ResultString = line;
            ResultCode = text::StrToIntDef(line.substr(0, 3), 0);
            return true;
        }
    }
}

// Adds the line end itself, so the line must contain none. Answers within an AUTH exchange go
// through here too. The returned code is 0 when the connection is missing or lost.
int TSMTPSend::SendCommand(std::string_view line) {
    if (!sock_.Connected()) {
        ResultCode = 0;
        ResultString = "Not connected to the SMTP server";
        return 0;
    }
    if (sock_.SendString(std::string(line) + "\r\n")) ReadResult();
    else SocketFailed();
    return ResultCode;
}

// With FullSSL the TLS handshake comes before the server's greeting is read; otherwise the session
// starts in plain text.
bool TSMTPSend::Connect() {
    if (!sock_.Connect(TargetHost, TargetPort) || (FullSSL && !sock_.SSLDoConnect(TargetHost))) return SocketFailed();
    return true;
}

bool TSMTPSend::Helo() {
    int code = SendCommand("HELO " + PunycodeEncodeDomain(SystemName));
    return code >= 250 && code <= 259;
}

bool TSMTPSend::Ehlo() {
    int code = SendCommand("EHLO " + PunycodeEncodeDomain(SystemName));
    return code >= 250 && code <= 259;
}

// Starts at 1 because the first EHLO line is the server's greeting, and cuts the four characters
// of "250-". "SIZE 1000" sets MaxSize to 1000; a bare "SIZE" leaves it 0, meaning no stated limit.
// The list is rebuilt in full, as Login calls this again after STARTTLS.
void TSMTPSend::ReadCapabilities() {
    ESMTPcap.clear();
    for (size_t i = 1; i < FullResult.size(); ++i)
        ESMTPcap.push_back(FullResult[i].size() > 4 ? FullResult[i].substr(4) : std::string());
    ESMTPSize = false;
    MaxSize = 0;
    for (const auto& c : ESMTPcap) {
        std::string u = text::AsciiUpper(c);
        if (u == "SIZE" || u.rfind("SIZE ", 0) == 0) {
            ESMTPSize = true;
            MaxSize = u.size() > 5 ? text::TryStrToInt64(text::Trim(u.substr(5))).value_or(0) : 0;
        }
    }
}

// Compares without regard to case but returns the capability as the server wrote it; empty when
// there is none.
std::string TSMTPSend::FindCap(std::string_view prefix) const {
    for (const auto& c : ESMTPcap)
        if (text::AsciiUpper(c).rfind(text::AsciiUpper(prefix), 0) == 0) return c;
    return {};
}

bool TSMTPSend::StartTLS() {
    if (SendCommand("STARTTLS") != 220) return false;
    if (!sock_.SSLDoConnect(TargetHost)) return SocketFailed();
    return true;
}

bool TSMTPSend::Login() {
    // Everything learned from an earlier session is cleared, so the object can log in again.
    ESMTP = true;
    AuthDone = false;
    ESMTPcap.clear();
    ESMTPSize = false;
    MaxSize = 0;
    if (!Connect()) return false;
    if (!ReadResult() || ResultCode != 220) {
        sock_.CloseSocket();
        return false;
    }
    if (!Ehlo()) {
        // HELO is tried only when the server refused EHLO, not when the connection broke.
        if (!sock_.Connected()) return false;
        ESMTP = false;
        if (!Helo()) return false;
    }
    // After HELO there is no capability list, so neither STARTTLS nor authentication follows and
    // AuthDone stays false.
    if (!ESMTP) return true;
    ReadCapabilities();
    if (!FullSSL && AutoTLS && !FindCap("STARTTLS").empty()) {
        if (!StartTLS()) return false;
        // What was announced before TLS no longer counts: the server may offer other mechanisms on
        // the encrypted connection, so the list is asked for again.
        if (!Ehlo()) return false;
        ReadCapabilities();
    }
    if (!UserName.empty() || !Password.empty()) {
        std::string auth = FindCap("AUTH ");
        // Some servers write the older "AUTH=" form. Both prefixes have five characters, so the
        // same cut below fits: "AUTH PLAIN LOGIN" leaves "PLAIN" and "LOGIN".
        if (auth.empty()) auth = FindCap("AUTH=");
        if (!auth.empty()) {
            auto offered = text::Split(text::AsciiUpper(auth.substr(5)), " ");
            for (const auto& name : MechanismOrder()) {
                if (AuthDone) break;
                if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
                auto it = mechanisms_.find(name);
                if (it == mechanisms_.end()) continue;
                AuthDone = it->second(*this);
                // A refused mechanism lets the next one try; a lost connection ends the login.
                if (!sock_.Connected()) return false;
            }
            return AuthDone;
        }
    }
    // Reached without credentials or when the server offers no AUTH: the session is usable, but
    // AuthDone is false.
    return true;
}

bool TSMTPSend::Logout() {
    bool ok = SendCommand("QUIT") == 221;
    sock_.CloseSocket();
    return ok;
}

bool TSMTPSend::AuthPlain() {
    // The first field, the identity to act as, is empty. The zero bytes are built by count because
    // a "\0" literal would convert to an empty string.
    std::string s = std::string(1, '\0') + UserName + std::string(1, '\0') + Password;
    return SendCommand("AUTH PLAIN " + base64::Encode(s)) == 235;
}

bool TSMTPSend::AuthLogin() {
    if (SendCommand("AUTH LOGIN") != 334) return false;
    if (SendCommand(base64::Encode(UserName)) != 334) return false;
    return SendCommand(base64::Encode(Password)) == 235;
}

bool TSMTPSend::AuthCramMD5() {
    if (SendCommand("AUTH CRAM-MD5") != 334) return false;
    // Code 334 was read from the first three characters, so this cut is always within the text.
    std::string challenge = base64::DecodeLenient(text::Trim(ResultString.substr(3)));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), Password.data(), static_cast<int>(Password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
    std::string hex;
    char buf[3];
    // The password is the HMAC key and is not sent itself; the 16 digest bytes become 32
    // lower-case hex digits.
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", mac[i]);
        hex += buf;
    }
    return SendCommand(base64::Encode(UserName + " " + hex)) == 235;
}

bool TSMTPSend::AuthNTLM() {
    TNTLM ntlm;
    ntlm.SetUserNameTarget(UserName);
    ntlm.NTLMPassword = Password;
    ntlm.NTLMWorkstation = SystemName;
    if (SendCommand("AUTH NTLM " + ntlm.GetMessage1(3, "", "")) != 334) return false;
    const std::string authenticate = ntlm.GetMessage3(text::Trim(ResultString.size() > 4 ? ResultString.substr(4) : ""));
    // A malformed challenge ends the exchange; the server gets the SASL abort.
    if (authenticate.empty()) {
        SendCommand("*");
        return false;
    }
    return SendCommand(authenticate) == 235;
}

bool TSMTPSend::AuthXOAUTH2() {
    // The literal is split before "auth" because "a" is a hex digit and would be read as part of
    // the escape.
    std::string sasl = "user=" + UserName + "\x01" "auth=Bearer " + OAuth2AccessToken + "\x01\x01";
    int code = SendCommand("AUTH XOAUTH2 " + base64::Encode(sasl));
    // A refusal comes as a challenge with the error; an empty answer ends it, so
    // that the next mechanism's command is not taken as a SASL answer.
    if (code == 334) code = SendCommand("");
    return code == 235;
}

// An empty address is allowed and gives "MAIL FROM:<>", the null sender of bounce messages. The
// size is added only when it is positive and the server announced SIZE.
bool TSMTPSend::MailFrom(std::string_view address, int64_t size) {
    if (!SafeEnvelopeAddress(address)) {
        ResultCode = 0;
        ResultString = "Invalid sender address";
        return false;
    }
    std::string cmd = "MAIL FROM:<" + std::string(address) + ">";
    if (ESMTPSize && size > 0) cmd += " SIZE=" + std::to_string(size);
    return SendCommand(cmd) / 100 == 2;
}

bool TSMTPSend::MailTo(std::string_view address) {
    if (address.empty() || !SafeEnvelopeAddress(address)) {
        ResultCode = 0;
        ResultString = "Invalid recipient address";
        return false;
    }
    return SendCommand("RCPT TO:<" + std::string(address) + ">") / 100 == 2;
}

// Doubles a dot at the start of a line, so that no line of the text ends the message early, and
// turns lone CR or LF into CRLF. ".a\nb" becomes "..a\r\nb\r\n". Empty data stays empty.
std::string TSMTPSend::StuffData(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 50 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = false;
    }
    if (!lineStart) out += "\r\n";
    return out;
}

bool TSMTPSend::MailData(std::string_view data) {
    if (SendCommand("DATA") != 354) return false;
    // The closing dot must stand on its own line, which works because StuffData ends non-empty
    // text with a line end. Only the reply after it tells whether the message was accepted.
    if (!sock_.SendString(StuffData(data) + ".\r\n")) return SocketFailed();
    return ReadResult() && ResultCode / 100 == 2;
}

namespace {

Mutex gSmtpProxyLock;
SMTPProxySettings gSmtpProxy GUARDED_BY(gSmtpProxyLock);

// A client over implicit TLS through the process's SMTP proxy.
std::unique_ptr<TSMTPSend> RawClient(const std::string& hostAndPort, const std::string& user,
                                     const std::string& password, const std::string& token) {
    auto smtp = std::make_unique<TSMTPSend>();
    const SMTPProxySettings proxy = SMTPProxy();
    smtp->Sock().HTTPTunnelIP = proxy.gSMTPProxyHost;
    smtp->Sock().HTTPTunnelPort = proxy.gSMTPProxyPort;
    smtp->Sock().HTTPTunnelUser = proxy.gSMTPProxyLogin;
    smtp->Sock().HTTPTunnelPass = proxy.gSMTPProxyPassword;
    smtp->FullSSL = true;
    smtp->AutoTLS = true;
    std::string host, port;
    SplitHostAndPort(hostAndPort, host, port);
    smtp->TargetHost = host;
    // Without a port in the text the client keeps its default one.
    if (!port.empty()) smtp->TargetPort = port;
    smtp->UserName = user;
    smtp->Password = password;
    smtp->OAuth2AccessToken = token;
    return smtp;
}

}  // namespace

SMTPProxySettings SMTPProxy() {
    LockGuard<Mutex> g(gSmtpProxyLock);
    return gSmtpProxy;
}

void SetSMTPProxy(const SMTPProxySettings& proxy) {
    LockGuard<Mutex> g(gSmtpProxyLock);
    gSmtpProxy = proxy;
}

void SplitHostAndPort(const std::string& hostAndPort, std::string& host, std::string& port) {
    const auto colon = hostAndPort.find(':');
    host = text::Trim(hostAndPort.substr(0, colon));
    port = colon == std::string::npos ? std::string() : text::Trim(hostAndPort.substr(colon + 1));
}

// A comma inside double quotes does not separate: "\"B, A\" <x>,y" gives two items. Empty items
// are kept, and the result has at least one, which SendToRaw relies on when it calls front().
std::vector<std::string> SplitRecipients(const std::string& mailTo) {
    std::vector<std::string> items;
    std::string current;
    bool quoted = false;
    for (char c : mailTo) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            items.push_back(text::Trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    items.push_back(text::Trim(current));
    return items;
}

// "N <x>" gives "x" and "<>" gives an empty text; without a closed pair of brackets the whole
// trimmed text is the address.
std::string BareAddress(const std::string& address) {
    const auto open = address.find('<');
    if (open != std::string::npos) {
        const auto close = address.find('>', open + 1);
        if (close != std::string::npos) return text::Trim(address.substr(open + 1, close - open - 1));
    }
    return text::Trim(address);
}

bool CheckSMTPConnection(const std::string& hostAndPort, const std::string& user, const std::string& password,
                         const std::string& token) {
    auto smtp = RawClient(hostAndPort, user, password, token);
    if (!smtp->Login()) {
        smtp->Close();
        return false;
    }
    smtp->Logout();
    return true;
}

// All or nothing: the first refused recipient stops the loop, and the message is not sent to those
// already accepted.
bool SendToRaw(const std::string& mailFrom, const std::string& mailTo, const std::string& hostAndPort,
               const std::string& mailData, const std::string& user, const std::string& password,
               const std::string& token) {
    auto smtp = RawClient(hostAndPort, user, password, token);
    if (!smtp->Login()) {
        smtp->Close();
        return false;
    }
    bool sent = false;
    if (smtp->MailFrom(BareAddress(mailFrom), static_cast<int64_t>(mailData.size()))) {
        const auto recipients = SplitRecipients(mailTo);
        // The first recipient must have an address, while later empty ones are skipped: "x,,y"
        // goes to x and y, ",x" fails.
        bool accepted = !BareAddress(recipients.front()).empty();
        for (size_t i = 0; accepted && i < recipients.size(); ++i) {
            const std::string address = BareAddress(recipients[i]);
            if (!address.empty()) accepted = smtp->MailTo(address);
        }
        sent = accepted && smtp->MailData(mailData);
    }
    // Also runs after a refusal; quitting before DATA drops the transaction begun.
    smtp->Logout();
    return sent;
}

}  // namespace talvo::mail
