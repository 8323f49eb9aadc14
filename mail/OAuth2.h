#pragma once
// OAuth 2.0 client for Google's endpoints: the authorization URL of the sign-in,
// the code and refresh-token grants, and authorized HTTP requests (libcurl).
// TGMailConnectThread runs one refresh for the Gmail provider.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/Installation.h"

namespace talvo::mail {

// The Google service settings of the installation ([Google] in installation.ini).
struct GoogleServiceSettings {
    std::string clientId;
    std::string clientSecret;
    // Contacts (read-only), the account's e-mail address, full mail access.
    std::string scope = "https://www.googleapis.com/auth/contacts.readonly "
                        "https://www.googleapis.com/auth/userinfo.email https://mail.google.com/";
    std::string authEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string tokenEndpoint = "https://oauth2.googleapis.com/token";
    std::string userInfoEndpoint = "https://www.googleapis.com/oauth2/v2/userinfo";
    std::string peopleEndpoint = "https://people.googleapis.com";
    // Google accepts no out-of-band redirect any more: a loopback one.
    std::string redirectUri = "http://127.0.0.1";
    std::string imapHost = "imap.gmail.com";
    std::string imapPort = "993";
    std::string smtpHost = "smtp.gmail.com";
    std::string smtpPort = "465";
    // CA bundle for the HTTPS endpoints; empty: the system's.
    std::string caFile;
    int connectTimeoutMs = 15000;
    int timeoutMs = 60000;  // a whole request
};
GoogleServiceSettings GoogleSettings();
void SetGoogleSettings(const GoogleServiceSettings& settings);
void ApplyGoogleSettings(const Installation& installation);

// The endpoint answered with an error status; ErrorMessage is the reply body.
class EHTTPProtocolError : public Exception {
public:
    EHTTPProtocolError(long status, std::string body)
        : Exception("HTTP/1.1 " + std::to_string(status)), status_(status), body_(std::move(body)) {}
    const char* ClassName() const noexcept override { return "EHTTPProtocolError"; }
    long ErrorCode() const { return status_; }
    const std::string& ErrorMessage() const { return body_; }

private:
    long status_;
    std::string body_;
};
// The request did not reach an answer (connection, TLS, time-out).
TALVO_EXCEPTION(EHTTPConnectError, Exception);

class TOAuth {
public:
    enum TMethodType { tmGET = 0, tmPOST = 1, tmPUT = 2, tmDELETE = 3 };

    explicit TOAuth(const GoogleServiceSettings& settings = GoogleSettings());

    std::string ClientID, ClientSecret, Scope, RedirectURI;
    std::string Response_code;
    std::string Access_token, Expires_in, Refresh_token;
    bool UseProxy = false;
    std::string ProxyHost, ProxyPort, ProxyLogin, ProxyPassword;

    std::string GetAccessURL() const;
    std::string GetAccessToken();
    std::string RefreshToken();

    using List = std::vector<std::string>;
    std::string GETCommand(const std::string& url, const List* params = nullptr, const List* headers = nullptr);
    std::string POSTCommand(const std::string& url, const List* params, const List* headers, const std::string& body,
                            const std::string& contentType);
    std::string PUTCommand(const std::string& url, const List* headers, const std::string& body,
                           const std::string& contentType);
    void DELETECommand(const std::string& url, const List* headers = nullptr);
    std::string HTTPMethod(const std::string& url, TMethodType method, const List* params, const List* headers,
                           const std::string& body, const std::string& contentType);

    // "?" and the parameters ("name=value") encoded, joined by "&".
    static std::string PrepareParams(const List& params);
    // A top-level member of a JSON object as text (numbers and others as JSON);
    // empty when absent or when the text is not a JSON object.
    static std::string GetJSONParamValue(const std::string& paramName, const std::string& jsonText);
    // Form and query encoding of one value.
    static std::string UrlEncode(const std::string& value);

private:
    std::string TokenRequest(const std::string& body);

    std::string tokenEndpoint_, authEndpoint_, caFile_;
    int connectTimeoutMs_, timeoutMs_;
};

// One token refresh on a worker thread; the owner waits for it (Run).
class TGMailConnectThread {
public:
    TGMailConnectThread(std::string login, std::string refreshToken, std::string proxyLogin,
                        std::string proxyPassword, std::string proxyHost, std::string proxyPort, bool useProxy,
                        GoogleServiceSettings settings = GoogleSettings());

    // Starts the thread and waits for its end.
    void Run();
    void Execute();

    bool Connected() const { return fConnected; }
    const std::string& ErrorMessage() const { return fErrorMessage; }
    const std::string& AccessToken() const { return fAccessToken; }
    int32_t ExpiresIn() const { return fExpiresIn; }

private:
    std::string fLogin, fRefreshToken, fProxyLogin, fProxyPassword, fProxyHost, fProxyPort;
    bool fUseProxy;
    GoogleServiceSettings settings_;
    bool fConnected = false;
    std::string fErrorMessage, fAccessToken;
    int32_t fExpiresIn = 0;
};

}  // namespace talvo::mail
