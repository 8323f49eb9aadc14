/*
 * Fetches and sends mail and looks up contacts in an Exchange mailbox. Connect stores the account
 * settings, and ConnectToEWS builds one communicator from them, which the later calls use and the
 * fetched mails share. Fetching, sending and choosing an address book connect on demand, while
 * GetContacts returns nothing until there is a connection. Contacts are loaded for one current
 * address book at a time and then read by index. A fetched mail does its own work on the server,
 * such as marking, moving and deleting, with each request tried up to three times before the
 * failure is raised.
 */
#include "mail/ews/ExchangeProvider.h"

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "mail/net/Socket.h"

namespace talvo {

namespace {

// Shared by the helpers below and the connection check in ConnectToEWS.
constexpr int kAttempts = 3;

// Up to three attempts, one right after the other. A transport failure counts as
// a failed attempt; the last text is left in error.
bool Attempt(const std::function<bool(std::string&)>& operation, std::string& error) {
    for (int i = 0; i < kAttempts; ++i) {
        try {
            // Success on a later attempt may leave the text of an earlier failure in error, so
            // only the returned value tells the outcome.
            if (operation(error)) return true;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    return false;
}

// Raises a plain Exception with the last text once the attempts are used up; the type of an
// exception caught on the way is lost.
void AttemptOrRaise(const std::function<bool(std::string&)>& operation) {
    std::string error;
    if (!Attempt(operation, error)) throw Exception(error);
}

}  // namespace

// The defaults are copied once, here, so a caller can still change Transport before the
// communicator is made.
TExchangeEWSProvider::TExchangeEWSProvider() {
    const mail::TransportDefaults defaults = mail::MailTransportDefaults();
    Transport.trustedCAFile = defaults.trustedCAFile;
    Transport.timeoutMs = defaults.timeoutMs;
    Transport.minRateBytesPerSecond = defaults.minRateBytesPerSecond;
}

// An exception leaving a destructor would end the program, so whatever Free raises is dropped.
TExchangeEWSProvider::~TExchangeEWSProvider() {
    try {
        Free();
    } catch (...) {
    }
}

// Goes further than CloseSession, which leaves the loaded contacts in place.
void TExchangeEWSProvider::Free() {
    CloseSession();
    fCurrentAddressBookContacts.clear();
}

// Gives up only the provider's share: mails fetched earlier hold their own and keep the
// communicator alive. The next ConnectToEWS then has to build a new one.
void TExchangeEWSProvider::CloseSession() {
    fCommunicator.reset();
    fConnected = false;
}

void TExchangeEWSProvider::Connect(const std::string& login, const std::string& password, const std::string& domain,
                                   const std::string& /*port*/, const std::string& proxyDomain,
                                   const std::string& proxyPort, const std::string& proxyLogin,
                                   const std::string& proxyPassword, bool /*useSSL*/) {
    fLogin = login;
    fPassword = password;
    fUrl = domain;
    fProxyHost = proxyDomain;
    fProxyPort = proxyPort;
    fProxyLogin = proxyLogin;
    fProxyPassword = proxyPassword;
    ConnectToEWS();
}

// Tests for empty values only and reports the first one found: with both password and URL empty,
// the message names the password. The proxy settings are not looked at.
bool TExchangeEWSProvider::CheckSettings(std::string& message) const {
    message.clear();
    if (fLogin.empty())
        message = _("Please fill the Exchange Login in Settings window.");
    else if (fPassword.empty())
        message = _("Please fill the Exchange Password in Settings window.");
    else if (fUrl.empty())
        message = _("Please fill the Exchange URL in Settings window.");
    return message.empty();
}

// Returns true or throws, so callers may ignore the result. An existing connection is taken as it
// is, without asking the server again.
bool TExchangeEWSProvider::ConnectToEWS() {
    if (fConnected) return true;
    std::string message;
    // Stands outside the try block, so the user gets this message without the class name that the
    // handler below puts in front.
    if (!CheckSettings(message)) throw Exception(message);
    try {
        if (!fCommunicator) {
            fCommunicator = std::make_shared<ews::TEWSCommunicator>(fLogin, fPassword, fUrl, fProxyHost, fProxyPort,
                                                                    fProxyLogin, fProxyPassword);
            // Transport and Poster are handed over only when a communicator is made; a later
            // change to either has no effect until CloseSession has dropped it.
            fCommunicator->Connection()->Options() = Transport;
            if (Poster) fCommunicator->Connection()->SetPoster(Poster);
        }
        // A transport failure leaves the loop at once: trying again would only
        // wait out the same time-out twice more.
        bool connected = false;
        // Only a check that returns false is repeated. Two refusals followed by a success make
        // three calls and a connection; three refusals leave the text of the third in message.
        for (int i = 0; i < kAttempts && !connected; ++i) connected = fCommunicator->CheckConnection(message);
        fConnected = connected;
        if (!connected) throw Exception(message);
    } catch (const std::exception& e) {
        fConnected = false;
        // The refusal thrown inside the try block lands here too, so it is also wrapped with its
        // class name and a closing full stop.
        throw Exception(text::Format("%s: %s.", ExceptionClassName(e).c_str(), e.what()));
    }
    return true;
}

MailList TExchangeEWSProvider::GetNewMails() { return FetchNewMails(FetchBound{}); }

namespace {

// The mailbox (account and service) and the item's id.
std::string UnreadKey(const std::string& login, const std::string& url, const std::string& itemId) {
    // The account is part of the key, so equal item ids in two mailboxes do not collide.
    return login + '@' + url + '\n' + itemId;
}

}  // namespace

// Builds the same key FetchNewMails uses for its passed-over mails, as long as login and URL are
// unchanged. A mail of another provider, or one without a message or id, gives an empty key.
std::string TExchangeEWSProvider::UnreadKeyOf(TAbstractMail& mail) {
    auto* ewsMail = dynamic_cast<TExchangeEWSMail*>(&mail);
    if (!ewsMail || !ewsMail->Message() || ewsMail->Message()->ID().IsEmpty()) return {};
    return UnreadKey(fLogin, fUrl, ewsMail->Message()->ID().ID);
}

MailList TExchangeEWSProvider::FetchNewMails(const FetchBound& bound) {
    MailList mails;
    if (!fConnected) ConnectToEWS();
    std::unique_ptr<ews::TMessagesFolder> inbox;
    std::string error;
    if (!fCommunicator->GetMessageFolder(ews::rfinbox, inbox, error)) throw Exception(error);
    ews::MessageList messages;
    ews::ListingBound listing;
    listing.limit = bound.maxMails;
    listing.maxBytes = bound.maxBytes;
    // The time allowed starts here, after connecting and finding the inbox, so neither uses it up.
    // The steady clock keeps the deadline unmoved when the system time is changed.
    listing.startNoneAfter = std::chrono::steady_clock::now() + bound.maxTime;
    // A mail the server will not give even alone is set aside, so that the mails
    // behind it are taken; it stays unread and is tried again later, its failure
    // told once.
    listing.failed = [&](const std::string& id, const std::string& why) {
        // Without a passedOver list nothing remembers earlier failures, so each one counts as the
        // first and is logged as an error.
        const bool first = !bound.passedOver || bound.passedOver->SetAside(UnreadKey(fLogin, fUrl, id));
        ProgramLogMessage("Exchange: an unread mail could not be read: " + why +
                              "; it stays unread and is tried again later",
                          first ? llError : llDebug);
    };
    // StartListing has to come before GetMessages, which may ask passOver about ids while it runs.
    if (bound.passedOver) {
        bound.passedOver->StartListing();
        listing.passOver = [&](const std::string& id) {
            return bound.passedOver->Met(UnreadKey(fLogin, fUrl, id));
        };
    }
    if (!fCommunicator->GetMessages(inbox.get(), &messages, true, error, &listing)) throw Exception(error);
    // A listing that was cut short says nothing about the ids it did not reach, so ListedAll is
    // told only of a complete one.
    if (listing.complete && bound.passedOver) bound.passedOver->ListedAll();
    for (auto& m : messages) {
        // The key is built before the move below, which leaves m empty.
        if (bound.passedOver) bound.passedOver->Fetched(UnreadKey(fLogin, fUrl, m->ID().ID));
        mails.push_back(std::make_unique<TExchangeEWSMail>(std::move(m), fCommunicator));
    }
    return mails;
}

// Builds the message in the given folder without sending it; the caller owns the result.
std::unique_ptr<ews::TEWSMessage> TExchangeEWSProvider::FillMessageFields(
    ews::TMessagesFolder& folder, const std::string& text, const std::string& recipient, const std::string& subject,
    const std::string& messageType, const TAttachment* attachment) {
    auto message = folder.AddItem();
    message->SetSubject(subject);
    message->SetBody(text);
    // With the error code, exists returns false instead of throwing, so a file that cannot be
    // looked up is left out and the message is still built.
    if (attachment) {
        std::error_code ec;
        // The file is a private temporary one: the recipient sees its title.
        if (std::filesystem::exists(attachment->FileName(), ec))
            message->AddAttachment(attachment->FileName(), attachment->Title());
    }
    message->ToRecipients().push_back(ews::TMailAddress(recipient));
    // A messageType of "SMS" gives the class "IPM.Note.SMS".
    message->SetMessageClass(text::Format("%s.%s", "IPM.Note", messageType.c_str()));
    return message;
}

// Fails in two ways: false when the drafts folder cannot be had, an exception when the sending
// itself fails.
bool TExchangeEWSProvider::SendMessage(const std::string& text, const std::string& recipient,
                                       const std::string& subject, const std::string& /*sender*/,
                                       const std::string& messageType, const TAttachment* attachment) {
    if (!fConnected) ConnectToEWS();
    std::unique_ptr<ews::TMessagesFolder> drafts;
    std::string error;
    if (!fCommunicator->GetMessageFolder(ews::rfdrafts, drafts, error)) return false;
    auto message = FillMessageFields(*drafts, text, recipient, subject, messageType, attachment);
    // Sent once, without the retry helper: if only the reply was lost, a second attempt could
    // deliver the message twice.
    if (!message->Send(error)) throw Exception(error);
    return true;
}

std::vector<std::string> TExchangeEWSProvider::GetAddressBookList() {
    if (!fConnected) ConnectToEWS();
    ews::ContactsFolderList folders;
    AttemptOrRaise([&](std::string& error) { return fCommunicator->GetContactFolders(folders, error); });
    std::vector<std::string> names;
    for (const auto& f : folders) names.push_back(f->DisplayName());
    return names;
}

bool TExchangeEWSProvider::SetCurrentAddressBook(const std::string& addressBookName) {
    if (!fConnected && !ConnectToEWS()) return false;
    fCurrentAddressBook = addressBookName;
    // Emptied before the request, so a failed load cannot leave the previous book's contacts under
    // the new name.
    fCurrentAddressBookContacts.clear();
    AttemptOrRaise([&](std::string& error) {
        return fCommunicator->GetContacts(addressBookName, fCurrentAddressBookContacts, error);
    });
    return true;
}

// Also makes the named book the current one, replacing the contacts loaded before.
std::vector<ContactPair> TExchangeEWSProvider::GetContacts(const std::string& addressBookName) {
    std::vector<ContactPair> pairs;
    if (!fConnected) return pairs;
    SetCurrentAddressBook(addressBookName);
    for (int i = 0; i < GetCurrentAddressBookContactsCount(); ++i) {
        ContactPair p = GetCurrentAddressBookContact(i);
        // Contacts without an address come back with an empty key and are skipped: five contacts,
        // two of them without an address, give three pairs.
        if (!p.Key.empty()) pairs.push_back(std::move(p));
    }
    return pairs;
}

// The index counts from 0; one out of range gives an empty pair. The negative test must come
// before the cast, which would turn -1 into a huge index.
ContactPair TExchangeEWSProvider::GetCurrentAddressBookContact(int index) const {
    if (index < 0 || index >= GetCurrentAddressBookContactsCount()) return {};
    const ews::TContact& c = *fCurrentAddressBookContacts[static_cast<size_t>(index)];
    if (c.Email().empty()) return {};
    // A contact without any name has the display name " ": it is listed under
    // its address.
    const std::string name = c.GetDisplayName();
    return ContactPair{c.Email(), text::Trim(name).empty() ? c.Email() : name};
}

// ---------------------------------------------------------------- mail

TExchangeEWSMail::TExchangeEWSMail(std::unique_ptr<ews::TEWSMessage> message,
                                   std::shared_ptr<ews::TEWSCommunicator> communicator)
    : fMessage(std::move(message)), fCommunicator(std::move(communicator)) {}

std::string TExchangeEWSMail::GetText() { return fMessage ? fMessage->Body() : std::string(); }

std::string TExchangeEWSMail::GetSubject() { return fMessage ? fMessage->Subject() : std::string(); }

std::string TExchangeEWSMail::GetMessageId() {
    if (!fMessage || fRemoved) return "";
    // Without its angle brackets, as the IMAP mail gives it: one mailbox read
    // either way knows its mails by the same key.
    std::string id = fMessage->InternetMessageId();
    // The size is tested first because front and back must not be called on an empty string.
    // "<a1>" has size 4, so substr(1, 2) leaves "a1".
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

std::string TExchangeEWSMail::GetSender() {
    if (!fMessage || fMessage->Sender().empty()) return "";
    if (fSenderKnown) return fSenderAddress;
    const ews::TMailAddress& sender = fMessage->Sender().front();
    std::string address = sender.Email;
    // A routing type other than SMTP means Email holds an Exchange-internal name, which the server
    // has to translate into a mail address.
    if (!text::SameText(sender.RoutingType, "SMTP") && fCommunicator) {
        std::string resolved, error;
        // A failure is not raised: the unresolved value is returned as the sender.
        if (Attempt([&](std::string& e) { return fCommunicator->ResolveEmail(sender.Email, resolved, e); }, error))
            address = resolved;
    }
    // Remembered even when resolving failed, so later calls send no further requests.
    fSenderAddress = address;
    fSenderKnown = true;
    return address;
}

void TExchangeEWSMail::SetMailRead(bool read) {
    if (!fMessage) return;
    AttemptOrRaise([&](std::string& error) { return fMessage->MarkReaded(read, error); });
}

// Each step has its own attempts, so a failing move does not create the folder again.
bool TExchangeEWSMail::MoveToFolder(const std::string& folderName) {
    if (!fMessage || !fCommunicator) throw Exception("The mail has no message to move");
    std::unique_ptr<ews::TMessagesFolder> folder;
    AttemptOrRaise([&](std::string& error) { return fCommunicator->GetMessageFolder(folderName, folder, error); });
    // The lookup can succeed for a folder that is not there; IsExist tells. The missing folder is
    // then created below the inbox.
    if (!folder->IsExist()) {
        std::unique_ptr<ews::TMessagesFolder> inbox;
        AttemptOrRaise([&](std::string& error) { return fCommunicator->GetMessageFolder(ews::rfinbox, inbox, error); });
        std::unique_ptr<ews::TMessagesFolder> created;
        AttemptOrRaise([&](std::string& error) { return inbox->CreateSubFolder(folderName, created, error); });
        folder = std::move(created);
    }
    AttemptOrRaise([&](std::string& error) { return fMessage->MoveTo(*folder, error); });
    return true;
}

bool TExchangeEWSMail::Remove() {
    if (!fMessage) return false;
    AttemptOrRaise([&](std::string& error) { return fMessage->Delete(error); });
    // Reached only when the deletion succeeded; from here on GetMessageId returns an empty id.
    fRemoved = true;
    return true;
}

}  // namespace talvo
