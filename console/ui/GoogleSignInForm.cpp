/*
 * Runs a browser sign-in for Google and hands back a refresh token and the account's address.
 * Showing the window starts a listener on a loopback port, puts that port into the redirect
 * address and opens the sign-in page with a fresh state value. The browser's answer comes in
 * through NewConnection, which checks the state and passes the code to CodeReceived; that
 * exchanges it and closes the window. A refused or failed sign-in leaves window and listener up,
 * so the link can be used again.
 */
#include "console/ui/GoogleSignInForm.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTcpSocket>
#include <QUuid>
#include <QVBoxLayout>

#ifdef TALVO_CONSOLE_WEBENGINE
#include <QWebEngineView>
#endif

#include "console/core/GoogleSignInFlow.h"
#include "console/ui/GoogleSignIn.h"
#include "core/Translate.h"
#include "mail/ProcessProxy.h"

namespace talvo::console {

namespace {


// A request head that reaches 16384 bytes without its blank line is parsed as it stands, so the
// buffer does not grow on while waiting for an end.
constexpr qsizetype kMaxRequestHead = 16 * 1024;

// Builds a whole HTTP answer in one piece. The length is taken from the UTF-8 bytes, not from the
// characters of the text: a translated "é" counts as two. Each status but 200 gets the words Not
// Found.
QByteArray HttpPage(int status, const QString& text) {
    const QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>TalvoSMS</title></head><body><p>" +
                            text.toHtmlEscaped().toUtf8() + "</p></body></html>";
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TOAuthAuthorizeForm::TOAuthAuthorizeForm(QWidget* parent, const std::string& proxyHost, const std::string& proxyPort,
                                         const std::string& proxyLogin, const std::string& proxyPassword,
                                         bool useProxy, const mail::GoogleServiceSettings& settings)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      openBrowser([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      userInfoEndpoint_(settings.userInfoEndpoint) {
    setObjectName(QStringLiteral("TOAuthAuthorizeForm"));
    // The sign-in's requests take the proxy the user typed.
    mail::TWindowsInternetSettings::SetProxyForCurrentProcess(proxyHost, proxyPort, useProxy);
    fOAuth = std::make_unique<mail::TOAuth>(settings);
    fOAuth->UseProxy = useProxy;
    fOAuth->ProxyHost = proxyHost;
    fOAuth->ProxyPort = proxyPort;
    fOAuth->ProxyLogin = proxyLogin;
    fOAuth->ProxyPassword = proxyPassword;

    info_ = new QLabel(this);
    info_->setWordWrap(true);
    info_->setTextFormat(Qt::RichText);
    info_->setOpenExternalLinks(true);
    info_->setTextInteractionFlags(Qt::TextBrowserInteraction);  // the link can be selected and copied
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(info_, 1);
    layout->addWidget(buttons);
    resize(526, 220);
    connect(&server_, &QTcpServer::newConnection, this, &TOAuthAuthorizeForm::NewConnection);
}

QUrl TOAuthAuthorizeForm::RedirectUrl() const { return QUrl(Q(fOAuth->RedirectURI)); }

void TOAuthAuthorizeForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can be shown more than once, and a second run would open the browser again.
    if (!started_) FormShow();
}

void TOAuthAuthorizeForm::FormShow() {
    started_ = true;
    setWindowTitle(T("Sign in to Google Services"));
    if (!server_.isListening() && !server_.listen(QHostAddress::LocalHost, 0)) {
        boxes.Error(this, _("Authorization error"), S(server_.errorString()));
        return;
    }
    // The port is known only after listen. The address has to be set before the access URL is
    // built, and it stays in fOAuth for the exchange, since OAuth wants the same redirect address
    // in both requests.
    fOAuth->RedirectURI = LoopbackRedirectUri(fOAuth->RedirectURI, server_.serverPort());
    // The state ties the answer to this sign-in: a page elsewhere cannot slip a code in.
    state_ = S(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Offline access asks Google for a refresh token; the consent prompt makes it issue one even
    // when the account has agreed before.
    accessUrl_ = QUrl(Q(fOAuth->GetAccessURL() + "&state=" + state_ + "&access_type=offline&prompt=consent"));
    // Both values go in with one arg call: in a chain, a %2F inside the address would be read as
    // the place marker %2.
    info_->setText(T("Sign in to Google in the web browser that has opened. This window closes by itself when "
                     "the sign-in is done.") +
                   QStringLiteral("<br><br><a href=\"%1\">%2</a>")
                       .arg(accessUrl_.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                            T("Open the sign-in page again")));
    // An empty openBrowser counts as neither success nor failure: the window just waits with its
    // link.
    if (openBrowser && !openBrowser(accessUrl_)) {
#ifdef TALVO_CONSOLE_WEBENGINE
        ShowEmbedded();
        return;
#endif
        boxes.Error(this, _("Authorization error"), _("Cannot open the web browser."));
        // The address stays here to be copied into a browser by hand.
        const QString url = accessUrl_.toString(QUrl::FullyEncoded).toHtmlEscaped();
        info_->setText(T("The web browser could not be opened. Open this address in a web browser to sign in to "
                         "Google; this window closes by itself when the sign-in is done.") +
                       QStringLiteral("<br><br><a href=\"%1\">%1</a>").arg(url));
    }
}

#ifdef TALVO_CONSOLE_WEBENGINE
void TOAuthAuthorizeForm::ShowEmbedded() {
    auto* view = new QWebEngineView(this);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, view, 1);
    info_->hide();
    resize(530, 460);
    // The redirect reaches this window's loopback listener as from any browser; a
    // page that reports its code in the title is read as well.
    connect(view, &QWebEngineView::loadFinished, this, [this, view](bool) {
        // The loopback page can finish loading in this view after the code was already exchanged;
        // a second exchange would be for a used code.
        if (result() == QDialog::Accepted) return;
        if (const auto code = SuccessCodeFromTitle(S(view->title()))) CodeReceived(*code);
    });
    view->load(accessUrl_);
}
#endif

void TOAuthAuthorizeForm::NewConnection() {
    // One newConnection signal can stand for several waiting sockets.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The request may come in pieces, so each socket gathers its own head across calls.
        auto head = std::make_shared<QByteArray>();
        QPointer<TOAuthAuthorizeForm> self(this);
        connect(socket, &QTcpSocket::readyRead, this, [self, socket, head] {
            head->append(socket->readAll());
            if (!head->contains("\r\n\r\n") && head->size() < kMaxRequestHead) return;
            // One answer per connection: bytes that arrive later must not start a second parse or
            // exchange.
            socket->disconnect(self);
            const RedirectAnswer answer = ParseRedirectRequest(head->toStdString());
            const std::string wanted = "state=" + self->state_;
            // Only the request line is searched, so a state value repeated in a header such as
            // Referer does not count.
            const bool ours = answer.isRedirect && head->left(head->indexOf('\n')).contains(QByteArray::fromStdString(wanted));
            if (!ours) {
                // A browser may ask for more than the redirect, a page icon for example; such a
                // request gets 404 and the sign-in waits on.
                socket->write(HttpPage(404, T("Not found")));
                socket->flush();
                socket->disconnectFromHost();
                return;
            }
            socket->write(HttpPage(200, answer.error.empty()
                                            ? T("The sign-in is done. You can close this page and return to TalvoSMS.")
                                            : T("The sign-in was not completed.")));
            // Sent before the exchange holds this thread.
            socket->flush();
            socket->disconnectFromHost();
            if (!answer.error.empty()) {
                self->boxes.Error(self, _("Authorization error"), answer.error);
                return;
            }
            self->CodeReceived(answer.code);
        });
    }
}

void TOAuthAuthorizeForm::CodeReceived(const std::string& code) {
    fResponseCode = code;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const SignInOutcome outcome = ExchangeAuthorizationCode(*fOAuth, code, userInfoEndpoint_);
    QApplication::restoreOverrideCursor();
    if (!outcome.ok) {
        boxes.Error(this, _("Authorization error"), outcome.error);
        return;
    }
    fRefreshToken = outcome.refreshToken;
    fUserEmail = outcome.userEmail;
    server_.close();
    accept();
}

// Blocks in the dialog's own event loop until it closes; a cancelled sign-in leaves result
// untouched.
bool RunGoogleSignIn(QWidget* parent, const GoogleSignInRequest& request, GoogleSignInResult& result) {
    TOAuthAuthorizeForm form(parent, S(request.proxyAddress), S(request.proxyPort), S(request.proxyLogin),
                             S(request.proxyPassword), request.useProxy);
    if (form.exec() != QDialog::Accepted) return false;
    result.userEmail = Q(form.UserEmail());
    result.refreshToken = Q(form.RefreshToken());
    return true;
}

}  // namespace talvo::console
