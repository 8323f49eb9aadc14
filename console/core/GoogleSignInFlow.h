#pragma once
// The steps of the Google sign-in that need no window: reading the authorization
// code (from a page title or from the loopback redirect), and exchanging it for the
// refresh token and the account's address.
#include <optional>
#include <string>

#include "mail/OAuth2.h"

namespace talvo::console {

// The text after "Success code=" in a page title, trimmed; nothing when the title
// does not hold it.
std::optional<std::string> SuccessCodeFromTitle(const std::string& title);

// The redirect the browser sends to the loopback address: "GET /?code=...&... HTTP/1.1".
struct RedirectAnswer {
    bool isRedirect = false;   // a GET carrying "code" or "error"
    std::string code;          // decoded
    std::string error;         // the "error" parameter, decoded
};
RedirectAnswer ParseRedirectRequest(const std::string& requestHead);

// "http://127.0.0.1:<port>/" for a loopback redirect base such as "http://127.0.0.1".
std::string LoopbackRedirectUri(const std::string& base, int port);

struct SignInOutcome {
    bool ok = false;
    std::string refreshToken;
    std::string userEmail;
    std::string error;  // the endpoint's reply body for an HTTP error, else the message
};
// The code exchange and the user-info request on the client (which keeps its proxy).
SignInOutcome ExchangeAuthorizationCode(mail::TOAuth& oauth, const std::string& code,
                                        const std::string& userInfoEndpoint);

}  // namespace talvo::console
