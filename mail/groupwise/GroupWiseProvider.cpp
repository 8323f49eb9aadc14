/*
 * Drives a mailbox through the GroupWise object model: it logs in, sends mail, collects unread
 * mail and reads address books. Connect has to succeed first, because it fills the session, the
 * account and the connected flag that sending, reading and book selection test; without them those
 * calls return false or an empty list. GetContacts works through a stored selection:
 * SetCurrentAddressBook keeps the entries of one book, and the count and the single contacts are
 * read from that set. Lists are read item by item, so an item that throws is logged and left out
 * while the rest is still delivered.
 */
#include "mail/groupwise/GroupWiseProvider.h"

#include "core/Exceptions.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

namespace {

constexpr const char* kClassName = "TGroupWiseApiProvider";
// Handed to the client's find as it stands, so it alone decides which messages GetNewMails gets to
// see.
constexpr const char* kUnreadFilter = "(BOX_TYPE = INCOMING AND NOT READ)";
constexpr const char* kDefaultSender = "SMS Server";
constexpr const char* kMailClass = "GW.MESSAGE.MAIL";
constexpr const char* kHtmlMimeType = "text/html";
// Clients that cannot say their version are taken for this one.
constexpr int kAssumedVersion = 7;
// From this version on the reply's type is part of its class.
constexpr int kTypedClassVersion = 8;
// Address book entries of another object type are not contacts; GetCurrentAddressBookContact gives
// an empty pair for them.
constexpr int kUserObjType = 1;

std::string Trace(const char* step, const std::string& detail) {
    return text::Format("%s. %s. %s.", kClassName, step, detail.c_str());
}

}  // namespace

TGroupWiseApiProvider::TGroupWiseApiProvider(gw::SessionFactory sessionFactory)
    : fSessionFactory(std::move(sessionFactory)) {}

TGroupWiseApiProvider::~TGroupWiseApiProvider() { Free(); }

void TGroupWiseApiProvider::LogDebug(const std::string& text) { ProgramLogMessage(text, llDebug); }

void TGroupWiseApiProvider::LogError(const std::string& text) { ProgramLogMessage(text, llError); }

// Drops the entries and the account, then quits the session, then drops it. CloseSession needs
// fSession still set, so that reset must stay last. A second call finds null pointers and quits
// nothing, which the destructor relies on after an explicit Free.
void TGroupWiseApiProvider::Free() {
    fAddressBookEntries.reset();
    fAccount.reset();
    CloseSession();
    fSession.reset();
}

// Refuses a bad part instead of repairing it, so Connect stops before the login. For example
// "gwhost" and "1677" give "/ipa-gwhost /ipp-1677", while the ports "0", "70000" and "16 77"
// raise.
std::string TGroupWiseApiProvider::LoginCommandLine(const std::string& domain, const std::string& port) {
    // Both are spliced into a command line: a blank or "/" would add options of its own.
    bool domainOk = !domain.empty();
    // The cast matters where char is signed: a byte above 127, as in UTF-8 text, would otherwise
    // be negative, compare below the blank and be refused.
    for (char ch : domain)
        if (static_cast<unsigned char>(ch) <= ' ' || ch == '/') domainOk = false;
    if (!domainOk)
        throw EArgumentException("GroupWise post office address \"" + domain +
                                 "\" is not valid: it must not be empty or hold blanks or \"/\"");
    // Five digits reach at most 99999, so std::stoi below cannot overflow, and with digits only it
    // cannot fail to parse. Leading zeros pass: "00080" is checked as 80 and goes into the command
    // line as typed.
    bool portOk = !port.empty() && port.size() <= 5;
    for (char ch : port)
        if (ch < '0' || ch > '9') portOk = false;
    if (portOk) {
        const int value = std::stoi(port);
        portOk = value >= 1 && value <= 65535;
    }
    if (!portOk)
        throw EArgumentException("GroupWise port \"" + port + "\" is not valid: it must be a number from 1 to 65535");
    return "/ipa-" + domain + " /ipp-" + port;
}

void TGroupWiseApiProvider::Connect(const std::string& login, const std::string& password, const std::string& domain,
                                    const std::string& port, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool) {
    LogDebug("TGroupWiseApiProvider.Connect: CreateOleObject");
    fSession = fSessionFactory ? fSessionFactory() : gw::CreateSession();
    if (!fSession) throw gw::Error("GroupWise client did not create a session", "EOleSysError");
    // A bad address or port raises here, before the login is tried. The session made above then
    // stays in fSession until Free or another Connect.
    const std::string commandLine = LoginCommandLine(domain, port);
    LogDebug("TGroupWiseApiProvider.Connect: fSession.MultiLogin");
    fSession->setMultiLoginAddressBookSupport(true);
    fAccount = fSession->multiLogin(login, commandLine, password);
    if (!fAccount) throw gw::Error("GroupWise login gave no account");
    // Set once there is an account and before the version is asked, so a client that fails that
    // question still counts as connected.
    fConnected = true;
    LogDebug("TGroupWiseApiProvider.Connect: fSession.MajorVersion");
    try {
        fGwMajorVersion = fSession->majorVersion();
    } catch (const std::exception&) {
        fGwMajorVersion = kAssumedVersion;
    }
}

// The flag falls before quit is called, so the provider is disconnected even if quit throws. The
// account and session pointers stay until Free, which is why other methods test the flag as well.
// The catch also keeps a failing quit from leaving the destructor, where an exception would end
// the program.
void TGroupWiseApiProvider::CloseSession() {
    fConnected = false;
    if (!fSession) return;
    try {
        fSession->quit();
    } catch (const std::exception&) {
        // The session is given up either way.
    }
}

// False means only that there is no connection; a failure while the message is built or sent
// reaches the caller as an exception.
bool TGroupWiseApiProvider::SendMessage(const std::string& text, const std::string& recipient,
                                        const std::string& subject, const std::string& sender,
                                        const std::string& messageType, const TAttachment* attachment) {
    if (!fConnected || !fAccount) return false;
    const std::string senderText = sender.empty() ? kDefaultSender : sender;
    const bool typed = fGwMajorVersion >= kTypedClassVersion;
    // With version 8 and the type "X" the class is "GW.MESSAGE.MAIL.X"; with version 7 it is
    // "GW.MESSAGE.MAIL" and messageType has no effect.
    const std::string messageClass =
        typed ? text::Format("%s.%s", kMailClass, messageType.c_str()) : std::string(kMailClass);
    const auto messages = gw::Assigned(gw::Assigned(fAccount->mailbox(), "Mailbox")->messages(), "Messages");
    std::shared_ptr<gw::Message> message = messages->add(messageClass);
    const auto m = gw::Assigned(message, "Message");
    m->setFromText(senderText + " ");
    m->setSubject(subject);
    if (!text.empty()) m->setBodyPlain(text);
    if (attachment) {
        const auto attachments = gw::Assigned(m->attachments(), "Attachments");
        if (typed)
            attachments->addEx(attachment->FileName(), attachment->Title(), kHtmlMimeType);
        else
            attachments->add(attachment->FileName(), attachment->Title());
    }
    const auto recipients = gw::Assigned(m->recipients(), "Recipients");
    // The order is fixed: the recipient must be in the list before resolve can work on it, and
    // both come before send.
    recipients->add(recipient);
    recipients->resolve();
    m->send();
    return true;
}

MailList TGroupWiseApiProvider::GetNewMails() {
    MailList list;
    if (!fConnected || !fAccount) return list;
    const auto messages = gw::Assigned(gw::Assigned(fAccount->mailbox(), "Mailbox")->messages(), "Messages");
    const auto found = gw::Assigned(messages->find(kUnreadFilter), "Messages.Find");
    const int count = found->count();
    // The client's collections count from 1, so the loop includes count itself: three unread
    // messages are items 1, 2 and 3.
    for (int i = 1; i <= count; ++i) {
        try {
            list.push_back(std::make_unique<TGroupWiseMail>(found->item(i)));
        } catch (const std::exception& e) {
            LogError(text::Format("Error on read new mail: %s", e.what()));
        }
    }
    return list;
}

std::vector<std::string> TGroupWiseApiProvider::GetAddressBookList() {
    std::vector<std::string> list;
    if (!fConnected || !fAccount) return list;
    std::shared_ptr<gw::AddressBooks> books = fAccount->addressBooks();
    if (!books) return list;
    const int count = books->count();
    for (int i = 1; i <= count; ++i) {
        try {
            // A null item is passed over without a log line; only an exception is logged, with its
            // position.
            if (std::shared_ptr<gw::AddressBook> book = books->item(i)) list.push_back(book->name());
        } catch (const std::exception& e) {
            LogError(text::Format("Cannot load address book [%d]: %s", i, e.what()));
        }
    }
    return list;
}

bool TGroupWiseApiProvider::SetCurrentAddressBook(const std::string& addressBookName) {
    if (!fConnected || !fAccount) return false;
    LogDebug(Trace("SetCurrentAddressBook()", "fAddressBookEntries := Unassigned"));
    // The former selection goes before the lookup, so if the name is not found or the lookup
    // throws, no book is selected and the count is 0 instead of that of the previous book.
    fAddressBookEntries.reset();
    std::shared_ptr<gw::AddressBook> book =
        gw::Assigned(fAccount->addressBooks(), "AddressBooks")->item(addressBookName);
    if (!book) return false;
    fAddressBookEntries = book->entries();
    LogDebug(Trace("SetCurrentAddressBook()", "fAddressBookEntries := AddressBookEntries"));
    return fAddressBookEntries != nullptr;
}

int TGroupWiseApiProvider::GetCurrentAddressBookContactsCount() {
    if (!fConnected || !fAddressBookEntries) return 0;
    return fAddressBookEntries->count();
}

// Takes an index from 0 and adds 1 for the client, so index 0 reads item 1. An empty Key is the
// sign for no contact: no book selected, no entry, or an entry that is not a user. The index is
// not compared with the count here.
ContactPair TGroupWiseApiProvider::GetCurrentAddressBookContact(int index) {
    constexpr const char* step = "GetCurrentAddressBookContact()";
    ContactPair pair;
    if (!fAddressBookEntries) return pair;
    std::shared_ptr<gw::AddressBookEntry> entry = fAddressBookEntries->item(index + 1);
    LogDebug(Trace(step, "gwContact := ..."));
    if (!entry || entry->objType() != kUserObjType) {
        LogDebug(Trace(step, "gwContact is null or empty"));
        return pair;
    }
    pair.Key = entry->emailAddress();
    LogDebug(Trace(step, "Result.Key := ... " + pair.Key));
    pair.Value = entry->displayName();
    LogDebug(Trace(step, "Result.Value := ... " + pair.Value));
    return pair;
}

// Leaves the named book selected for later calls. An empty list may mean no connection, an unknown
// book or a book without usable contacts; the result does not tell which.
std::vector<ContactPair> TGroupWiseApiProvider::GetContacts(const std::string& addressBookName) {
    constexpr const char* step = "GetContacts()";
    std::vector<ContactPair> list;
    if (!fConnected) return list;
    LogDebug(Trace(step, "SetCurrentAddressBook"));
    if (!SetCurrentAddressBook(addressBookName)) return list;
    LogDebug(Trace(step, "GetCurrentAddressBookContactsCount"));
    const int count = GetCurrentAddressBookContactsCount();
    LogDebug(text::Format("%s. %s. %s %d.", kClassName, step, "count =", count));
    for (int i = 0; i < count; ++i) {
        LogDebug(text::Format("%s. %s. %s(%d).", kClassName, step, "GetCurrentAddressBookContact", i));
        try {
            ContactPair pair = GetCurrentAddressBookContact(i);
            // Skips entries that are not users as well as users without an address. It has to come
            // before the name is filled in, since that copies the Key.
            if (pair.Key.empty()) continue;
            // A contact without a name shows its address, as with every provider.
            if (text::Trim(pair.Value).empty()) pair.Value = pair.Key;
            list.push_back(std::move(pair));
        } catch (const std::exception& e) {
            LogError(text::Format("Cannot load contact[%d] from address book \"%s\": %s", i, addressBookName.c_str(),
                                  e.what()));
        }
    }
    return list;
}

}  // namespace talvo
