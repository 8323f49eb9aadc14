/*
 * Turns the Google service settings into OAuth grants and bearer-authorized HTTP calls over
 * libcurl. Each call ends in HTTPMethod, which takes the token, proxy and time-outs from the
 * TOAuth object and reports failures as exceptions. The two grants post a form through
 * TokenRequest and keep the reply's tokens in the object, where later requests find them. The
 * settings live in one mutex-guarded process-wide value that is copied in and out, so an existing
 * client keeps the values it was built with. The connect thread turns exceptions into error text,
 * and its results are read after Run returns.
 */
#include "mail/OAuth2.h"

#include "core/CurlCall.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/Text.h"
#include "core/ThreadAnnotations.h"
#include "core/Translate.h"
#include "mail/ProcessProxy.h"

namespace talvo::mail {

namespace {

Mutex gGoogleLock;
GoogleServiceSettings gGoogle GUARDED_BY(gGoogleLock);
// libcurl's global initialisation has to come before the first handle; the flag makes threads with
// simultaneous first requests wait until it is done.
std::once_flag gCurlInit;

// No token, user or People API answer comes anywhere near this.
constexpr size_t kMaxAnswerBytes = 64u * 1024u * 1024u;

// Kept untranslated: _() is applied at each use.
constexpr const char* kSignInHint = "Please sign in to Google Services via the Settings window.";

}  // namespace

GoogleServiceSettings GoogleSettings() {
    LockGuard<Mutex> g(gGoogleLock);
    return gGoogle;
}

void SetGoogleSettings(const GoogleServiceSettings& settings) {
    LockGuard<Mutex> g(gGoogleLock);
    gGoogle = settings;
}

// Each missing key falls back to the default of a fresh struct, not to the settings in force, so a
// second call discards what was set before. The set is built locally and published in one step; no
// reader sees half of it.
void ApplyGoogleSettings(const Installation& inst) {
    GoogleServiceSettings s;
    const char* sec = "Google";
    s.clientId = inst.Get(sec, "ClientID", s.clientId);
    s.clientSecret = inst.Get(sec, "ClientSecret", s.clientSecret);
    s.scope = inst.Get(sec, "Scope", s.scope);
    s.authEndpoint = inst.Get(sec, "AuthURL", s.authEndpoint);
    s.tokenEndpoint = inst.Get(sec, "TokenURL", s.tokenEndpoint);
    s.userInfoEndpoint = inst.Get(sec, "UserInfoURL", s.userInfoEndpoint);
    s.peopleEndpoint = inst.Get(sec, "PeopleURL", s.peopleEndpoint);
    s.redirectUri = inst.Get(sec, "RedirectURI", s.redirectUri);
    s.imapHost = inst.Get(sec, "IMAPHost", s.imapHost);
    s.imapPort = inst.Get(sec, "IMAPPort", s.imapPort);
    s.smtpHost = inst.Get(sec, "SMTPHost", s.smtpHost);
    s.smtpPort = inst.Get(sec, "SMTPPort", s.smtpPort);
    s.caFile = inst.Get(sec, "CAFile", s.caFile);
    // The installation gives seconds, the struct holds milliseconds: the default 60000 is offered
    // as 60, and an entry of 90 becomes 90000. The connect time-out has no key here and keeps its
    // default.
    s.timeoutMs = inst.Get(sec, "Timeout", s.timeoutMs / 1000) * 1000;
    SetGoogleSettings(s);
}

TOAuth::TOAuth(const GoogleServiceSettings& s)
    : ClientID(s.clientId),
      ClientSecret(s.clientSecret),
      Scope(s.scope),
      RedirectURI(s.redirectUri),
      tokenEndpoint_(s.tokenEndpoint),
      authEndpoint_(s.authEndpoint),
      caFile_(s.caFile),
      connectTimeoutMs_(s.connectTimeoutMs),
      timeoutMs_(s.timeoutMs) {}

// Works on bytes, so a UTF-8 character becomes several escapes, and a space becomes %20 rather
// than "+": "a b/é" gives "a%20b%2F%C3%A9". The loop variable must stay unsigned, or bytes above
// 0x7F would give negative indexes into the digit table.
std::string TOAuth::UrlEncode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Only the first "=" separates name from value; later ones belong to the value and are escaped, so
// "q=a=b" gives "?q=a%3Db". An empty list still gives "?", and the URL it is appended to must not
// have a query already.
std::string TOAuth::PrepareParams(const List& params) {
    std::string out = "?";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) out += "&";
        const auto eq = params[i].find('=');
        if (eq == std::string::npos) out += UrlEncode(params[i]);
        else out += UrlEncode(params[i].substr(0, eq)) + "=" + UrlEncode(params[i].substr(eq + 1));
    }
    return out;
}

std::string TOAuth::GetJSONParamValue(const std::string& paramName, const std::string& jsonText) {
    // The false argument turns off parse exceptions: bad text, such as an HTML error page, yields
    // a discarded value and so an empty result.
    const auto j = nlohmann::json::parse(jsonText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "";
    const auto it = j.find(paramName);
    if (it == j.end() || it->is_null()) return "";
    // dump() on a string would keep the JSON quotes, hence the separate case; a number such as
    // 3599 comes out as "3599".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The redirect URI sent here must be the same one GetAccessToken sends later, because the token
// endpoint compares the two.
std::string TOAuth::GetAccessURL() const {
    return authEndpoint_ + "?client_id=" + UrlEncode(ClientID) + "&redirect_uri=" + UrlEncode(RedirectURI) +
           "&scope=" + UrlEncode(Scope) + "&response_type=code";
}

// HTTPMethod adds the bearer header whenever Access_token is set, so the member is emptied for the
// length of the call and put back on both ways out. A failed grant therefore leaves the earlier
// token in place. Meanwhile no other thread may use this object.
std::string TOAuth::TokenRequest(const std::string& body) {
    // An access token is no credential for the token endpoint: it is not sent there.
    const std::string saved = std::exchange(Access_token, std::string());
    try {
        std::string reply = POSTCommand(tokenEndpoint_, nullptr, nullptr, body, "application/x-www-form-urlencoded");
        Access_token = saved;
        return reply;
    } catch (...) {
        Access_token = saved;
        throw;
    }
}

// Response_code must hold the code from the sign-in redirect. An error status throws before the
// assignments, so the old tokens survive it; after a successful reply all three members are
// overwritten, with empty text for those it lacks.
std::string TOAuth::GetAccessToken() {
    const std::string reply =
        TokenRequest("client_id=" + UrlEncode(ClientID) + "&client_secret=" + UrlEncode(ClientSecret) +
                     "&redirect_uri=" + UrlEncode(RedirectURI) + "&code=" + UrlEncode(Response_code) +
                     "&grant_type=authorization_code");
    Access_token = GetJSONParamValue("access_token", reply);
    Expires_in = GetJSONParamValue("expires_in", reply);
    Refresh_token = GetJSONParamValue("refresh_token", reply);
    return Access_token;
}

// Refresh_token is only read here, so the same one serves the next refresh.
std::string TOAuth::RefreshToken() {
    const std::string reply =
        TokenRequest("client_id=" + UrlEncode(ClientID) + "&client_secret=" + UrlEncode(ClientSecret) +
                     "&redirect_uri=" + UrlEncode(RedirectURI) + "&refresh_token=" + UrlEncode(Refresh_token) +
                     "&grant_type=refresh_token");
    Access_token = GetJSONParamValue("access_token", reply);
    Expires_in = GetJSONParamValue("expires_in", reply);
    return Access_token;
}

std::string TOAuth::GETCommand(const std::string& url, const List* params, const List* headers) {
    return HTTPMethod(url, tmGET, params, headers, "", "");
}

std::string TOAuth::POSTCommand(const std::string& url, const List* params, const List* headers,
                                const std::string& body, const std::string& contentType) {
    return HTTPMethod(url, tmPOST, params, headers, body, contentType);
}

std::string TOAuth::PUTCommand(const std::string& url, const List* headers, const std::string& body,
                               const std::string& contentType) {
    return HTTPMethod(url, tmPUT, nullptr, headers, body, contentType);
}

// The reply text is dropped, but an error status still throws.
void TOAuth::DELETECommand(const std::string& url, const List* headers) {
    HTTPMethod(url, tmDELETE, nullptr, headers, "", "");
}

// Parameters go into the query for GET and POST and are ignored for PUT and DELETE. Redirects are
// not followed, as libcurl does so only on request, so a 3xx body is returned like a normal reply.
std::string TOAuth::HTTPMethod(const std::string& url, TMethodType method, const List* params, const List* headers,
                               const std::string& body, const std::string& contentType) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw EHTTPConnectError("HTTP client initialisation failed");
    CURL* c = curl.get();
    const std::string query = params ? PrepareParams(*params) : "";
    std::string target = url;
    if (method == tmGET || method == tmPOST) target += query;

    curl_slist* list = nullptr;
    // The bearer token only to resource requests, and only when there is one.
    if (!Access_token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + Access_token).c_str());
    if (headers)
        for (const auto& h : *headers) list = curl_slist_append(list, h.c_str());
    if ((method == tmPOST || method == tmPUT) && !contentType.empty())
        list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
    // A header with no value removes the one libcurl would add itself; larger uploads then do not
    // pause for a "100 Continue".
    list = curl_slist_append(list, "Expect:");
    // libcurl keeps only the pointer to the list, so the guard has to live until the transfer is
    // over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> listGuard(list, curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // Keeps libcurl from using signals for time-outs, which matters because requests also run on
    // worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    std::string proxy;
    if (UseProxy) {
        // Port text that is not a number counts as 80: " 3128 " gives 3128, an empty text 80.
        const int port = text::TryStrToInt(text::Trim(ProxyPort)).value_or(80);
        proxy = "http://" + ProxyHost + ":" + std::to_string(port);
        if (!ProxyLogin.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, ProxyLogin.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, ProxyPassword.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_NTLM));
        }
    } else {
        proxy = TWindowsInternetSettings::CurlProxy();
    }
    // An empty proxy means a direct connection, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    switch (method) {
        case tmGET: break;
        case tmPOST:
        case tmPUT:
            // libcurl does not copy the body, so it must outlive the transfer. The explicit size
            // lets it contain zero bytes. PUT reuses the POST set-up and replaces only the method
            // name.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            if (method == tmPUT) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case tmDELETE: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    std::string reply;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &curlcall::WriteCappedBody<kMaxAnswerBytes>);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    // Zeroed so that an error for which libcurl writes no detail falls back to the generic text of
    // its code.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw EHTTPConnectError(error[0] ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for any complete answer, a 404 included, so the status is checked
    // separately. The body travels in the exception because it holds the server's explanation.
    if (status >= 400) throw EHTTPProtocolError(status, reply);
    return method == tmDELETE ? std::string() : reply;
}

TGMailConnectThread::TGMailConnectThread(std::string login, std::string refreshToken, std::string proxyLogin,
                                         std::string proxyPassword, std::string proxyHost, std::string proxyPort,
                                         bool useProxy, GoogleServiceSettings settings)
    : fLogin(std::move(login)),
      fRefreshToken(std::move(refreshToken)),
      fProxyLogin(std::move(proxyLogin)),
      fProxyPassword(std::move(proxyPassword)),
      fProxyHost(std::move(proxyHost)),
      fProxyPort(std::move(proxyPort)),
      fUseProxy(useProxy),
      settings_(std::move(settings)) {}

// The join makes the result members readable without a lock. Execute turns failures into text
// because an exception leaving the thread function would end the process.
void TGMailConnectThread::Run() {
    std::thread t([this] { Execute(); });
    t.join();
}

void TGMailConnectThread::Execute() {
    fConnected = false;
    TOAuth oauth(settings_);
    oauth.Refresh_token = fRefreshToken;
    oauth.ProxyHost = fProxyHost;
    oauth.ProxyPort = fProxyPort;
    oauth.ProxyLogin = fProxyLogin;
    oauth.ProxyPassword = fProxyPassword;
    oauth.UseProxy = fUseProxy;
    // Without a refresh token there is nothing to exchange, so no request is made.
    if (fRefreshToken.empty()) {
        fErrorMessage = _(kSignInHint);
        return;
    }
    try {
        oauth.RefreshToken();
        fAccessToken = oauth.Access_token;
        // A missing or unreadable lifetime counts as one hour.
        fExpiresIn = text::TryStrToInt(oauth.Expires_in).value_or(3600);
        fConnected = true;
    } catch (const EHTTPProtocolError& e) {
        fErrorMessage = e.ErrorMessage() + "\r\n" + _(kSignInHint);
    } catch (const std::exception& e) {
        fErrorMessage = std::string(e.what()) + "\r\n" + _("GMail authorization error.");
    }
}

}  // namespace talvo::mail
