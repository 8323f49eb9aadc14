#pragma once
// TOAuthAuthorizeForm: the Google sign-in. The system browser shows Google's pages;
// Google sends the browser back to a loopback address this window listens on, with
// the authorization code, which the window exchanges for the refresh token and the
// account's address.
#include <QByteArray>
#include <QDialog>
#include <QLabel>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

#include "console/ui/BoxLog.h"
#include "mail/OAuth2.h"

namespace talvo::console {

class TOAuthAuthorizeForm : public QDialog {
    Q_OBJECT
public:
    TOAuthAuthorizeForm(QWidget* parent, const std::string& proxyHost, const std::string& proxyPort,
                        const std::string& proxyLogin, const std::string& proxyPassword, bool useProxy,
                        const mail::GoogleServiceSettings& settings = mail::GoogleSettings());

    const std::string& RefreshToken() const { return fRefreshToken; }
    const std::string& UserEmail() const { return fUserEmail; }

    // Opens the sign-in page; the system browser unless a test gives its own.
    std::function<bool(const QUrl&)> openBrowser;
    BoxLog boxes;

    // Starts listening and opens the sign-in page (the window's show does it).
    void FormShow();
    // The page the browser was sent to, and where Google sends it back.
    QUrl AccessUrl() const { return accessUrl_; }
    QUrl RedirectUrl() const;
    // What the window tells the user.
    QLabel* Info() const { return info_; }
    // A code arrived: exchange it, then close with OK, or show the error and stay.
    void CodeReceived(const std::string& code);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void NewConnection();
    // The sign-in page inside this window (builds with Qt WebEngine only).
    void ShowEmbedded();

    std::unique_ptr<mail::TOAuth> fOAuth;
    std::string userInfoEndpoint_;
    std::string fResponseCode, fRefreshToken, fUserEmail;
    std::string state_;
    QTcpServer server_;
    QUrl accessUrl_;
    QLabel* info_;
    bool started_ = false;
};

}  // namespace talvo::console
