/*
 * Signs in to Google with a stored refresh token and serves mail and contact groups through the
 * session this gives. Operations that need the network first pass through
 * CheckAndEstablishConnection, which returns at once while the session is marked connected and its
 * token is fresh. Otherwise it sets the proxy, exchanges the refresh token for an access token,
 * checks SMTP with that token and then reuses or opens the IMAP session. The access token is
 * shared by SMTP, IMAP and the contacts requests, so it has to be renewed before any of them.
 * Contacts of the chosen group are kept in a list that the index and count methods read.
 */
#include "mail/GmailProvider.h"

#include <cmath>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "mail/GmailMail.h"
#include "mail/Mime.h"
#include "mail/ProcessProxy.h"
#include "mail/SmtpClient.h"

namespace talvo {

namespace {

void LogDebug(const std::string& where, const std::string& what) {
    ProgramLogMessage(text::Format("%s: %s", where.c_str(), what.c_str()), llDebug);
}

}  // namespace

TGmailApiProvider::TGmailApiProvider() : Settings(mail::GoogleSettings()) {}

TGmailApiProvider::~TGmailApiProvider() = default;

void TGmailApiProvider::SetInternalVariables(const std::string& login, const std::string& refreshToken,
                                             const std::string& proxyDomain, const std::string& proxyPort,
                                             const std::string& proxyLogin, const std::string& proxyPassword) {
    fLogin = login;
    fRefreshToken = refreshToken;
    SetProxy(proxyDomain, proxyPort, proxyLogin, proxyPassword);
}

void TGmailApiProvider::Connect(const std::string& login, const std::string& password, const std::string&,
                                const std::string&, const std::string& proxyDomain, const std::string& proxyPort,
                                const std::string& proxyLogin, const std::string& proxyPassword, bool) {
    LogDebug("TGmailApiProvider.Connect", "Set variable values");
    SetInternalVariables(login, password, proxyDomain, proxyPort, proxyLogin, proxyPassword);
    CheckAndEstablishConnection();
}

void TGmailApiProvider::Free() {
    TIMAPBasedProvider::Free();
    fCurrentAddressBookContacts.clear();
}

// Both settings outlive the call and are not tied to one request. SendMessage applies them again
// because CheckAndEstablishConnection returns early, without coming here, while the session is
// connected.
void TGmailApiProvider::SetProxySettings() {
    mail::SetSMTPProxy({fProxyDomain, fProxyPort, fProxyLogin, fProxyPassword});
    mail::TWindowsInternetSettings::SetProxyForCurrentProcess(fProxyDomain, fProxyPort, !fProxyDomain.empty());
}

// The token counts as expired ten seconds early, so that a request started now does not outlive
// it. With a lifetime of 3600 the answer turns true once the rounded age reaches 3590. Before the
// first refresh the lifetime is 0, which makes the limit -10 and the token expired.
bool TGmailApiProvider::IsAccessTokenExpired() const {
    const double seconds = std::chrono::duration<double>(Now() - fPreviousRefreshTime).count();
    return std::llround(seconds) >= static_cast<long long>(fAccessTokenRefreshTimeout) - 10;
}

bool TGmailApiProvider::ConnectToGoogleAPI() {
    mail::TGMailConnectThread thread(fLogin, fRefreshToken, fProxyLogin, fProxyPassword, fProxyDomain, fProxyPort,
                                     !fProxyDomain.empty(), Settings);
    thread.Run();
    // A refused refresh raises before any field is assigned, so the previous token and its times
    // stay as they were.
    if (!thread.Connected()) throw Exception(thread.ErrorMessage());
    fAccessTokenRefreshTimeout = thread.ExpiresIn();
    fAccessToken = thread.AccessToken();
    // The age is counted from after the exchange, so the time the request itself took is not
    // included; the margin in IsAccessTokenExpired has to cover it.
    fPreviousRefreshTime = Now();
    return true;
}

std::string TGmailApiProvider::SmtpHostAndPort() const { return Settings.smtpHost + ":" + Settings.smtpPort; }

bool TGmailApiProvider::CheckSMTPConnection() {
    return mail::CheckSMTPConnection(SmtpHostAndPort(), fLogin, "", fAccessToken);
}

// Logs in with the access token already held and does not renew it. LoginAgain comes here
// directly, while CheckAndEstablishConnection calls ConnectToGoogleAPI first.
bool TGmailApiProvider::ConnectToIMAP() {
    mail::TIMAPSend& imap = PrepareIMAP(Settings.imapHost, Settings.imapPort, true, "", fAccessToken);
    imap.Sock().RaiseExcept = true;
    // TGmailMail addresses its messages by UID, and its SelectOwnFolder takes a session without
    // this switch as not ready and selects the folder again.
    imap.UID = true;
    LogDebug("TGmailApiProvider.ConnectToIMAP", "IMAP loginning...");
    fConnected = imap.Login();
    return fConnected;
}

bool TGmailApiProvider::CheckAndEstablishConnection() {
    if (fRefreshToken.empty()) throw Exception(_("Please sign in to Google Services via the Settings window."));
    if (fLogin.empty()) throw Exception(_("No GMail login. Please check settings."));
    // Expiry only clears the mark, which forces the full sequence below; the IMAP session itself
    // is not closed here.
    if (fConnected && IsAccessTokenExpired()) fConnected = false;
    if (fConnected) return true;
    try {
        SetProxySettings();
        ConnectToGoogleAPI();
        if (!CheckSMTPConnection()) throw Exception(_("GMail SMTP authorization error."));
        // A client that was never connected, or whose connection broke, fails the
        // NOOP; it must not raise here.
        bool alive = false;
        // An IMAP session that is logged in and still answers is kept even though the token was
        // renewed, so a refresh alone causes no new login.
        if (fIMAP && fIMAP->AuthDone()) {
            try {
                alive = fIMAP->NoOp();
            } catch (const std::exception&) {
                alive = false;
            }
        }
        if (!alive && !ConnectToIMAP()) throw Exception(_("GMail IMAP authorization error."));
        fConnected = true;
    } catch (...) {
        // Any failure on the way leaves the provider marked unconnected, so the next operation
        // runs the whole sequence again.
        fConnected = false;
        throw;
    }
    return true;
}

bool TGmailApiProvider::SendMessage(const std::string& text, const std::string& recipient,
                                    const std::string& subject, const std::string& sender,
                                    const std::string& /*messageType*/, const TAttachment* attachment) {
    if (!CheckAndEstablishConnection()) return false;
    mail::ReplyMessage reply;
    std::string message;
    // False here means nothing was sent; connection failures arrive as exceptions instead.
    if (!BuildReply("TGmailApiProvider", text, recipient, subject, sender, attachment, reply, message))
        return false;
    SetProxySettings();
    // The address is the signed-in account, and only the display name comes from the built reply.
    // The sender argument has no influence beyond BuildReply.
    const std::string from = text::Format("%s <%s>", reply.fromName.c_str(), fLogin.c_str());
    return mail::SendToRaw(from, recipient, SmtpHostAndPort(), message, fLogin, "", fAccessToken);
}

// The object starts with no groups loaded and holds the token as it is now. Callers therefore
// create one after the connection check and load the groups on it first.
mail::TGoogleContact TGmailApiProvider::CreateGoogleContactObject(const std::string& accessToken) const {
    mail::TGoogleContact contacts(Settings);
    contacts.SetGmail(fLogin);
    contacts.SetAuth(accessToken);
    contacts.SetProxy(fProxyDomain, fProxyPort, fProxyLogin, fProxyPassword);
    return contacts;
}

std::vector<std::string> TGmailApiProvider::GetAddressBookList() {
    CheckAndEstablishConnection();
    auto contacts = CreateGoogleContactObject(fAccessToken);
    contacts.RetriveGroups();
    return contacts.GetGropsNames();
}

// A contact without an address becomes an empty pair, and one without a name is shown under its
// address.
ContactPair TGmailApiProvider::ConvertContact(const mail::TContact& contact) {
    if (contact.GetPrimaryEmail().empty()) return {};
    return {contact.GetPrimaryEmail(),
            contact.GetContactName().empty() ? contact.GetPrimaryEmail() : contact.GetContactName()};
}

bool TGmailApiProvider::SetCurrentAddressBook(const std::string& addressBookName) {
    CheckAndEstablishConnection();
    fCurrentAddressBook = addressBookName;
    auto contacts = CreateGoogleContactObject(fAccessToken);
    // The groups must be loaded first, since RetriveContacts finds the group's resource name among
    // them. An unknown name yields an empty list, and the result is still true.
    contacts.RetriveGroups();
    contacts.RetriveContacts(addressBookName);
    fCurrentAddressBookContacts.clear();
    for (const auto& c : contacts.GetContactsByGroup(addressBookName))
        fCurrentAddressBookContacts.push_back(ConvertContact(c));
    return true;
}

// Makes the named book the current one as a side effect. Contacts without an address are left out
// here but stay in the stored list: of three contacts, one lacking an address, this returns two
// while GetCurrentAddressBookContactsCount says three.
std::vector<ContactPair> TGmailApiProvider::GetContacts(const std::string& addressBookName) {
    std::vector<ContactPair> list;
    if (!CheckAndEstablishConnection() || !SetCurrentAddressBook(addressBookName)) return list;
    for (const auto& p : fCurrentAddressBookContacts)
        if (!p.Key.empty()) list.push_back(p);
    return list;
}

// Reads the stored list without connecting; an index past its end gives an empty pair.
ContactPair TGmailApiProvider::GetCurrentAddressBookContact(size_t index) const {
    return index < fCurrentAddressBookContacts.size() ? fCurrentAddressBookContacts[index] : ContactPair{};
}

// Does not raise: a failed connection counts as no contacts, even when the stored list has some.
int TGmailApiProvider::GetCurrentAddressBookContactsCount() {
    try {
        if (!CheckAndEstablishConnection()) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    return static_cast<int>(fCurrentAddressBookContacts.size());
}

}  // namespace talvo
