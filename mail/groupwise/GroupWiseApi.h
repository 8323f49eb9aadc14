#pragma once
// The GroupWise client's object model as the GroupWise provider uses it: only the
// members it calls. A client backend registers a session factory; this platform
// has none, so connecting fails with a clear reason. Every object is held through
// a shared_ptr, an empty pointer standing for an unassigned object; failures of
// the client raise Error.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/Exceptions.h"

namespace talvo::gw {

// A failure reported by the client; the class name is the client's own.
class Error : public Exception {
public:
    explicit Error(const std::string& message, std::string className = "EOleException")
        : Exception(message), className_(std::move(className)) {}
    const char* ClassName() const noexcept override { return className_.c_str(); }

private:
    std::string className_;
};

class Account;
class Folder;
class Messages;

class Attachment {
public:
    virtual ~Attachment() = default;
    virtual std::string fileName() = 0;
    // Writes the attachment's content into the file, replacing it.
    virtual void save(const std::string& path) = 0;
};

class Attachments {
public:
    virtual ~Attachments() = default;
    virtual int count() = 0;
    virtual std::shared_ptr<Attachment> item(int index) = 0;  // from 1
    virtual void add(const std::string& path, const std::string& title) = 0;
    virtual void addEx(const std::string& path, const std::string& title, const std::string& mimeType) = 0;
};

class Recipients {
public:
    virtual ~Recipients() = default;
    virtual void add(const std::string& address) = 0;
    virtual void resolve() = 0;
};

class Message {
public:
    virtual ~Message() = default;
    virtual bool deleted() = 0;
    virtual bool read() = 0;
    virtual void setRead(bool value) = 0;
    virtual std::string senderEmail() = 0;  // Sender.EmailAddress
    virtual std::string subject() = 0;      // Subject.PlainText
    virtual void setSubject(const std::string& value) = 0;
    virtual std::string bodyPlain() = 0;  // BodyText.PlainText
    virtual void setBodyPlain(const std::string& value) = 0;
    virtual std::string fromText() = 0;
    virtual void setFromText(const std::string& value) = 0;
    virtual std::string className() = 0;
    virtual std::string messageId() = 0;
    virtual std::shared_ptr<Attachments> attachments() = 0;
    virtual std::shared_ptr<Recipients> recipients() = 0;
    virtual std::shared_ptr<Account> parent() = 0;
    virtual std::shared_ptr<Folder> enclosingFolder(int index) = 0;  // EnclosingFolders.Item, from 1
    virtual void send() = 0;
    virtual void remove() = 0;  // Delete: into the trash
};

class MessageList {
public:
    virtual ~MessageList() = default;
    virtual int count() = 0;
    virtual std::shared_ptr<Message> item(int index) = 0;  // from 1
};

class Messages {
public:
    virtual ~Messages() = default;
    virtual std::shared_ptr<MessageList> find(const std::string& filter) = 0;
    virtual std::shared_ptr<Message> add(const std::string& messageClass) = 0;
    // The message as it is in the target afterwards: a new object.
    virtual std::shared_ptr<Message> move(const std::shared_ptr<Message>& message,
                                          const std::shared_ptr<Messages>& target) = 0;
};

class Folder {
public:
    virtual ~Folder() = default;
    virtual std::shared_ptr<Messages> messages() = 0;
};

class Folders {
public:
    virtual ~Folders() = default;
    // Raises when no folder has the name.
    virtual std::shared_ptr<Folder> itemByName(const std::string& name) = 0;
    virtual std::shared_ptr<Folder> add(const std::string& name) = 0;
};

class TrashEntry {
public:
    virtual ~TrashEntry() = default;
    virtual void remove() = 0;  // Delete: purged
};

class TrashEntries {
public:
    virtual ~TrashEntries() = default;
    virtual std::shared_ptr<TrashEntry> itemEx(const std::string& messageId) = 0;
};

class Trash {
public:
    virtual ~Trash() = default;
    virtual std::shared_ptr<TrashEntries> trashEntries() = 0;
};

class AddressBookEntry {
public:
    virtual ~AddressBookEntry() = default;
    virtual int objType() = 0;  // 1: a user
    virtual std::string emailAddress() = 0;
    virtual std::string displayName() = 0;
};

class AddressBookEntries {
public:
    virtual ~AddressBookEntries() = default;
    virtual int count() = 0;
    virtual std::shared_ptr<AddressBookEntry> item(int index) = 0;  // from 1
};

class AddressBook {
public:
    virtual ~AddressBook() = default;
    virtual std::string name() = 0;
    virtual std::shared_ptr<AddressBookEntries> entries() = 0;
};

class AddressBooks {
public:
    virtual ~AddressBooks() = default;
    virtual int count() = 0;
    virtual std::shared_ptr<AddressBook> item(int index) = 0;  // from 1
    virtual std::shared_ptr<AddressBook> item(const std::string& name) = 0;
};

class Account {
public:
    virtual ~Account() = default;
    virtual std::shared_ptr<Folder> mailbox() = 0;
    virtual std::shared_ptr<AddressBooks> addressBooks() = 0;
    virtual std::shared_ptr<Folders> allFolders() = 0;
    virtual std::shared_ptr<Trash> trash() = 0;
};

class Session {
public:
    virtual ~Session() = default;
    virtual void setMultiLoginAddressBookSupport(bool value) = 0;
    // Raises when the login is refused.
    virtual std::shared_ptr<Account> multiLogin(const std::string& userId, const std::string& commandLine,
                                                const std::string& password) = 0;
    virtual int majorVersion() = 0;
    virtual void quit() = 0;
};

using SessionFactory = std::function<std::shared_ptr<Session>()>;

// Installs the client backend; an empty factory removes it.
void RegisterClient(SessionFactory factory);
// Whether a client backend is installed.
bool Available();
// A new session of the installed client; raises Error when there is none.
std::shared_ptr<Session> CreateSession();

// The object itself (kept alive by the pointer returned), or an Error naming
// what was unassigned.
template <class T>
std::shared_ptr<T> Assigned(std::shared_ptr<T> object, const char* what) {
    if (!object) throw Error(std::string("GroupWise object ") + what + " is not assigned", "EVariantError");
    return object;
}

}  // namespace talvo::gw
