/*
 * Provides the text and token steps of an OAuth sign-in. The authorization code is taken from a
 * window title or from the head of a browser's GET request; ExchangeAuthorizationCode then trades
 * it for a refresh token and the user's e-mail address. The functions share no state, so the
 * caller carries the code from one step to the next.
 */
#include "console/core/GoogleSignInFlow.h"

#include <cctype>

#include "core/Text.h"

namespace talvo::console {

namespace {

// An incomplete or non-hexadecimal escape is copied as it stands, and the digit test keeps stoi
// from throwing. For example, a%20b+c gives a b c, while a%4 stays a%4.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> SuccessCodeFromTitle(const std::string& title) {
    static const std::string kMarker = "Success code=";
    const size_t at = title.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    return text::Trim(title.substr(at + kMarker.size()));
}

RedirectAnswer ParseRedirectRequest(const std::string& requestHead) {
    RedirectAnswer answer;
    const size_t lineEnd = requestHead.find_first_of("\r\n");
    const std::string line = requestHead.substr(0, lineEnd);
    if (line.rfind("GET ", 0) != 0) return answer;
    const size_t targetEnd = line.find(' ', 4);
    const std::string target = line.substr(4, targetEnd == std::string::npos ? std::string::npos : targetEnd - 4);
    const size_t q = target.find('?');
    if (q == std::string::npos) return answer;
    bool any = false;
    // Pairs are split before decoding, so an encoded & or = inside a value does not cut it:
    // code=4%2Fab%26c gives 4/ab&c. A request with neither code nor error leaves isRedirect false.
    for (const std::string& pair : text::Split(target.substr(q + 1), "&")) {
        const size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (name == "code") {
            answer.code = value;
            any = true;
        } else if (name == "error") {
            answer.error = value;
            any = true;
        }
    }
    answer.isRedirect = any;
    return answer;
}

// Trailing slashes go first, so that the port follows the host directly: host// with 8080 gives
// host:8080/.
std::string LoopbackRedirectUri(const std::string& base, int port) {
    std::string uri = base;
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    return uri + ":" + std::to_string(port) + "/";
}

SignInOutcome ExchangeAuthorizationCode(mail::TOAuth& oauth, const std::string& code,
                                        const std::string& userInfoEndpoint) {
    SignInOutcome outcome;
    try {
        oauth.Response_code = code;
        oauth.GetAccessToken();
        outcome.refreshToken = oauth.Refresh_token;
        const std::string reply = oauth.GETCommand(userInfoEndpoint);
        outcome.userEmail = mail::TOAuth::GetJSONParamValue("email", reply);
        // Set only after both requests went through. If the second one throws, refreshToken is
        // already filled while ok is false, so callers must test ok first.
        outcome.ok = true;
    } catch (const mail::EHTTPProtocolError& e) {
        outcome.error = e.ErrorMessage();
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

}  // namespace talvo::console
