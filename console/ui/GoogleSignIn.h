#pragma once
// The seam between the settings dialog and the Google sign-in window: the dialog
// gets a runner, so its tests can stand in for the browser.
#include <QString>
#include <functional>

class QWidget;

namespace talvo::console {

struct GoogleSignInRequest {
    bool useProxy = false;
    QString proxyAddress, proxyPort, proxyLogin, proxyPassword;
};

struct GoogleSignInResult {
    QString userEmail;
    QString refreshToken;
};

// Shows the sign-in modally; true with the result filled when it ended with OK.
using GoogleSignInRunner = std::function<bool(QWidget* parent, const GoogleSignInRequest&, GoogleSignInResult&)>;

// The sign-in window's runner (TOAuthAuthorizeForm).
bool RunGoogleSignIn(QWidget* parent, const GoogleSignInRequest& request, GoogleSignInResult& result);

}  // namespace talvo::console
