/*
 * Keeps a whole mail client as plain structs in one State and answers the gw interfaces with thin
 * wrapper objects over it. Control starts at the factory, which makes a session; login yields an
 * account, and from there folders, messages, attachments, the trash and address books are reached.
 * The wrappers share the State and the message records, so a flag set through one shows in the
 * others and a test can read it straight from the structs. Calls that go through State::Hit are
 * recorded by name and may then raise gw::Error, which is how a test refuses a single step.
 */
#pragma once
// An in-memory GroupWise client: a mailbox with folders, a trash, address books and
// a record of the calls made, where any named call can be told to fail.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail/groupwise/GroupWiseApi.h"

namespace talvo::test::gwfake {

// One record serves both directions: an incoming mail is seeded with fileName and content, while
// add and addEx leave those two empty and fill the rest. They build it by position, so the order
// of the fields matters.
struct AttachmentData {
    std::string fileName{};  // as the mail carries it
    std::string content{};
    std::string path{};       // as added to an outgoing mail
    std::string title{};
    std::string mimeType{};   // empty for Add, set for AddEx
    // Tells the two ways of adding apart even when addEx is given an empty type.
    bool viaAddEx = false;
};

// Held by shared pointer, so a folder, the trash and any number of FakeMessage objects refer to
// one record. Lookups compare the pointer, not the fields, and tests name fields in declaration
// order when they build one.
struct MessageData {
    std::string id{};
    std::string className = "GW.MESSAGE.MAIL";
    std::string subject{};
    std::string body{};
    std::string fromText{};
    std::string senderEmail{};
    bool read = false;
    // Set by FakeMessage::remove and kept after the purge, so a test holding the record can still
    // see it.
    bool deleted = false;
    bool sent = false;
    bool resolved = false;
    std::vector<AttachmentData> attachments{};
    std::vector<std::string> recipients{};
};

// Items stay in order of arrival, whether they were added or moved in, and a search returns them
// in that order.
struct FolderData {
    std::string name{};
    std::vector<std::shared_ptr<MessageData>> items{};
};

struct EntryData {
    // The contacts test expects entries of type 1 back and the one of type 2 left out.
    int objType = 1;
    std::string email{};
    std::string displayName{};
};

struct BookData {
    std::string name{};
    std::vector<EntryData> entries{};
};

// Everything the client knows; shared by all its objects.
struct State {
    // Calls in order, by name ("Session.MultiLogin", "Folders.ItemByName(SMS)", ...).
    std::vector<std::string> calls;
    // Calls that raise instead of acting, by the same names.
    std::set<std::string> failing;

    int majorVersion = 8;
    // Checked after the login values are stored, whereas "Session.MultiLogin" in failing raises
    // before anything is stored.
    bool refuseLogin = false;
    bool addressBookSupport = false;
    std::string loginUser, commandLine, loginPassword;
    // Counts attempts, including those that failing refuses.
    int quitCalls = 0;

    // Kept apart from folders, so itemByName does not find it under its name unless a test adds
    // such an entry.
    std::shared_ptr<FolderData> mailbox = std::make_shared<FolderData>(FolderData{"Mailbox", {}});
    std::map<std::string, std::shared_ptr<FolderData>> folders;  // AllFolders, by name
    std::vector<std::shared_ptr<MessageData>> trash;
    // Ids in the order in which their trash entries were removed.
    std::vector<std::string> purged;
    std::vector<std::shared_ptr<MessageData>> outgoing;  // Messages.Add, in order
    std::vector<std::string> savedPaths;                 // Attachment.Save targets
    // False makes the account return null for its address books, which differs from an empty books
    // vector, where the object exists and counts 0.
    bool hasAddressBooks = true;
    // FakeBook and FakeEntries keep raw pointers into this vector, so it must not be changed while
    // one of them is in use.
    std::vector<BookData> books;
    // Shared by incoming and outgoing mails: after an incoming "msg-1" the next new outgoing mail
    // is "out-2".
    int nextId = 1;

    // Records the call before it may raise, so Called is true for a refused call too. The whole
    // name must match, arguments included: "MessageList.Item(2)" refuses the second item and no
    // other. A name stays refused until the test takes it out of the set.
    void Hit(const std::string& name) {
        calls.push_back(name);
        if (failing.count(name)) throw gw::Error("Fake client refused " + name);
    }
    bool Called(const std::string& name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }
    // Returns the very record placed in the mailbox, so a test can watch it change. An id given by
    // the caller is kept and uses up no number.
    std::shared_ptr<MessageData> AddIncoming(MessageData m) {
        auto data = std::make_shared<MessageData>(std::move(m));
        if (data->id.empty()) data->id = "msg-" + std::to_string(nextId++);
        mailbox->items.push_back(data);
        return data;
    }
    // Compares pointers, so two mails with equal fields are still told apart. The result is null
    // for a mail that lies in no folder, such as a deleted one or a new outgoing one.
    std::shared_ptr<FolderData> FolderOf(const std::shared_ptr<MessageData>& m) const {
        auto holds = [&](const std::shared_ptr<FolderData>& f) {
            return std::find(f->items.begin(), f->items.end(), m) != f->items.end();
        };
        // The mailbox is searched first, then the named folders in the order of their names.
        if (holds(mailbox)) return mailbox;
        for (const auto& [name, f] : folders)
            if (holds(f)) return f;
        return nullptr;
    }
};

using StatePtr = std::shared_ptr<State>;

// Points into the attachments vector of its message, so it must not outlive that message or be
// used after another attachment is added to it.
class FakeAttachment : public gw::Attachment {
public:
    FakeAttachment(StatePtr s, AttachmentData* d) : s_(std::move(s)), d_(d) {}
    std::string fileName() override { return d_->fileName; }
    void save(const std::string& path) override {
        s_->Hit("Attachment.Save");
        // Noted before the file is opened, so a path that cannot be written is listed as well,
        // while a call refused by Hit is not.
        s_->savedPaths.push_back(path);
        // Replaces whatever the file held; binary mode keeps line ends as they were seeded.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw gw::Error("Cannot write " + path);
        out << d_->content;
    }

private:
    StatePtr s_;
    AttachmentData* d_;
};

class FakeAttachments : public gw::Attachments {
public:
    FakeAttachments(StatePtr s, std::shared_ptr<MessageData> m) : s_(std::move(s)), m_(std::move(m)) {}
    int count() override { return static_cast<int>(m_->attachments.size()); }
    std::shared_ptr<gw::Attachment> item(int index) override {
        s_->Hit("Attachments.Item(" + std::to_string(index) + ")");
        // The interface counts from 1, so index 1 is element 0. Index 0 wraps to a huge size_t,
        // and at() then throws std::out_of_range, as it does for an index past the end.
        return std::make_shared<FakeAttachment>(s_, &m_->attachments.at(static_cast<size_t>(index - 1)));
    }
    // Only notes the path; the file is not opened and need not exist.
    void add(const std::string& path, const std::string& title) override {
        s_->Hit("Attachments.Add");
        m_->attachments.push_back({"", "", path, title, "", false});
    }
    void addEx(const std::string& path, const std::string& title, const std::string& mimeType) override {
        s_->Hit("Attachments.AddEx");
        m_->attachments.push_back({"", "", path, title, mimeType, true});
    }

private:
    StatePtr s_;
    std::shared_ptr<MessageData> m_;
};

class FakeRecipients : public gw::Recipients {
public:
    FakeRecipients(StatePtr s, std::shared_ptr<MessageData> m) : s_(std::move(s)), m_(std::move(m)) {}
    void add(const std::string& address) override {
        s_->Hit("Recipients.Add");
        m_->recipients.push_back(address);
    }
    // Looks nothing up and accepts any address; it leaves a mark and an entry in calls, by which a
    // test can check that it came before the send.
    void resolve() override {
        s_->Hit("Recipients.Resolve");
        m_->resolved = true;
    }

private:
    StatePtr s_;
    std::shared_ptr<MessageData> m_;
};

class FakeAccount;
class FakeFolder;

class FakeMessage : public gw::Message {
public:
    FakeMessage(StatePtr s, std::shared_ptr<MessageData> m) : s_(std::move(s)), m_(std::move(m)) {}
    // Gives FakeMessages::move the record behind the wrapper, which the gw::Message interface does
    // not offer.
    const std::shared_ptr<MessageData>& data() const { return m_; }

    bool deleted() override { return m_->deleted; }
    bool read() override { return m_->read; }
    // Setting the flag is recorded and can be refused; reading it is neither. The setters for
    // subject and sender text do not pass through Hit, so they cannot be made to fail.
    void setRead(bool value) override {
        s_->Hit("Message.Read");
        m_->read = value;
    }
    std::string senderEmail() override { return m_->senderEmail; }
    std::string subject() override { return m_->subject; }
    void setSubject(const std::string& value) override { m_->subject = value; }
    std::string bodyPlain() override { return m_->body; }
    void setBodyPlain(const std::string& value) override {
        // The record shows whether a body was set at all, which an empty m_->body alone could not
        // tell.
        s_->Hit("Message.BodyText");
        m_->body = value;
    }
    std::string fromText() override { return m_->fromText; }
    void setFromText(const std::string& value) override { m_->fromText = value; }
    std::string className() override { return m_->className; }
    std::string messageId() override { return m_->id; }
    std::shared_ptr<gw::Attachments> attachments() override { return std::make_shared<FakeAttachments>(s_, m_); }
    std::shared_ptr<gw::Recipients> recipients() override { return std::make_shared<FakeRecipients>(s_, m_); }
    // This and enclosingFolder are defined further down, because they construct FakeAccount and
    // FakeFolder and need the complete types.
    std::shared_ptr<gw::Account> parent() override;
    std::shared_ptr<gw::Folder> enclosingFolder(int index) override;
    void send() override {
        s_->Hit("Message.Send");
        m_->sent = true;
    }
    void remove() override {
        // Comes first, so a refused deletion leaves the mail in its folder and out of the trash.
        s_->Hit("Message.Delete");
        // A mail in no folder skips this step and goes straight to the trash. Erasing drops one
        // pointer only; m_ keeps the record alive.
        if (auto f = s_->FolderOf(m_)) f->items.erase(std::find(f->items.begin(), f->items.end(), m_));
        m_->deleted = true;
        s_->trash.push_back(m_);
    }

private:
    StatePtr s_;
    std::shared_ptr<MessageData> m_;
};

// Owns a copy of the pointer list, so its count and indexes stay the same while mails are read,
// moved or deleted, though the records themselves are shared with the folder.
class FakeMessageList : public gw::MessageList {
public:
    FakeMessageList(StatePtr s, std::vector<std::shared_ptr<MessageData>> items)
        : s_(std::move(s)), items_(std::move(items)) {}
    int count() override { return static_cast<int>(items_.size()); }
    std::shared_ptr<gw::Message> item(int index) override {
        s_->Hit("MessageList.Item(" + std::to_string(index) + ")");
        return std::make_shared<FakeMessage>(s_, items_.at(static_cast<size_t>(index - 1)));
    }

private:
    StatePtr s_;
    std::vector<std::shared_ptr<MessageData>> items_;
};

class FakeMessages : public gw::Messages {
public:
    FakeMessages(StatePtr s, std::shared_ptr<FolderData> f) : s_(std::move(s)), f_(std::move(f)) {}
    const std::shared_ptr<FolderData>& folder() const { return f_; }

    std::shared_ptr<gw::MessageList> find(const std::string& filter) override {
        s_->Hit("Messages.Find(" + filter + ")");
        // One query text is understood and any other raises, so a changed query in the provider
        // shows up as an error. The box type is not looked at: all items of the folder count as
        // incoming.
        if (filter != "(BOX_TYPE = INCOMING AND NOT READ)") throw gw::Error("Unknown filter " + filter);
        std::vector<std::shared_ptr<MessageData>> unread;
        for (const auto& m : f_->items)
            if (!m->read && !m->deleted) unread.push_back(m);
        return std::make_shared<FakeMessageList>(s_, unread);
    }
    std::shared_ptr<gw::Message> add(const std::string& messageClass) override {
        s_->Hit("Messages.Add(" + messageClass + ")");
        auto m = std::make_shared<MessageData>();
        m->className = messageClass;
        m->id = "out-" + std::to_string(s_->nextId++);
        // A new mail is listed as outgoing and not put into this folder, so FolderOf finds nothing
        // for it.
        s_->outgoing.push_back(m);
        return std::make_shared<FakeMessage>(s_, m);
    }
    std::shared_ptr<gw::Message> move(const std::shared_ptr<gw::Message>& message,
                                      const std::shared_ptr<gw::Messages>& target) override {
        s_->Hit("Messages.Move");
        // The casts reach the records behind the interfaces. A null argument gives a null result
        // here as well, so it raises the same error as an object of another implementation.
        auto* fakeMessage = dynamic_cast<FakeMessage*>(message.get());
        auto* fakeTarget = dynamic_cast<FakeMessages*>(target.get());
        if (!fakeMessage || !fakeTarget) throw gw::Error("Move of a foreign object");
        auto& items = f_->items;
        // Searches only the folder this object stands for, so the caller must start from the
        // folder that holds the mail now. Every error is raised before the erase, leaving both
        // folders unchanged.
        auto it = std::find(items.begin(), items.end(), fakeMessage->data());
        if (it == items.end()) throw gw::Error("The message is not in this folder");
        items.erase(it);
        // Moving into the same folder puts the mail last: from a, b, moving a gives b, a.
        fakeTarget->folder()->items.push_back(fakeMessage->data());
        // A new wrapper over the same record, so the id does not change with the move.
        return std::make_shared<FakeMessage>(s_, fakeMessage->data());
    }

private:
    StatePtr s_;
    std::shared_ptr<FolderData> f_;
};

class FakeFolder : public gw::Folder {
public:
    FakeFolder(StatePtr s, std::shared_ptr<FolderData> f) : s_(std::move(s)), f_(std::move(f)) {}
    std::shared_ptr<gw::Messages> messages() override { return std::make_shared<FakeMessages>(s_, f_); }

private:
    StatePtr s_;
    std::shared_ptr<FolderData> f_;
};

class FakeFolders : public gw::Folders {
public:
    explicit FakeFolders(StatePtr s) : s_(std::move(s)) {}
    std::shared_ptr<gw::Folder> itemByName(const std::string& name) override {
        s_->Hit("Folders.ItemByName(" + name + ")");
        auto it = s_->folders.find(name);
        // A missing folder raises instead of giving null; names are compared exactly, including
        // case.
        if (it == s_->folders.end()) throw gw::Error("Folder not found: " + name);
        return std::make_shared<FakeFolder>(s_, it->second);
    }
    std::shared_ptr<gw::Folder> add(const std::string& name) override {
        s_->Hit("Folders.Add(" + name + ")");
        auto f = std::make_shared<FolderData>(FolderData{name, {}});
        // An existing name gets a new, empty folder in place of the one it had.
        s_->folders[name] = f;
        return std::make_shared<FakeFolder>(s_, f);
    }

private:
    StatePtr s_;
};

class FakeTrashEntry : public gw::TrashEntry {
public:
    FakeTrashEntry(StatePtr s, std::shared_ptr<MessageData> m) : s_(std::move(s)), m_(std::move(m)) {}
    // Takes the mail out of the trash for good and notes its id. The mail must still be in the
    // trash when this is called, and a refusal by Hit leaves it there.
    void remove() override {
        s_->Hit("TrashEntry.Delete");
        s_->trash.erase(std::find(s_->trash.begin(), s_->trash.end(), m_));
        s_->purged.push_back(m_->id);
    }

private:
    StatePtr s_;
    std::shared_ptr<MessageData> m_;
};

class FakeTrashEntries : public gw::TrashEntries {
public:
    explicit FakeTrashEntries(StatePtr s) : s_(std::move(s)) {}
    // Finds by id among deleted mails only, so Message.Delete has to come first.
    std::shared_ptr<gw::TrashEntry> itemEx(const std::string& messageId) override {
        s_->Hit("TrashEntries.ItemEx(" + messageId + ")");
        for (const auto& m : s_->trash)
            if (m->id == messageId) return std::make_shared<FakeTrashEntry>(s_, m);
        throw gw::Error("No trash entry " + messageId);
    }

private:
    StatePtr s_;
};

class FakeTrash : public gw::Trash {
public:
    explicit FakeTrash(StatePtr s) : s_(std::move(s)) {}
    std::shared_ptr<gw::TrashEntries> trashEntries() override { return std::make_shared<FakeTrashEntries>(s_); }

private:
    StatePtr s_;
};

// Holds a copy of the entry, so it stays usable whatever happens to the book afterwards.
class FakeEntry : public gw::AddressBookEntry {
public:
    explicit FakeEntry(EntryData e) : e_(std::move(e)) {}
    int objType() override { return e_.objType; }
    std::string emailAddress() override { return e_.email; }
    std::string displayName() override { return e_.displayName; }

private:
    EntryData e_;
};

// The shared State keeps the book behind b_ alive, as long as the books vector is not changed.
class FakeEntries : public gw::AddressBookEntries {
public:
    FakeEntries(StatePtr s, BookData* b) : s_(std::move(s)), b_(b) {}
    int count() override { return static_cast<int>(b_->entries.size()); }
    std::shared_ptr<gw::AddressBookEntry> item(int index) override {
        s_->Hit("AddressBookEntries.Item(" + std::to_string(index) + ")");
        // Counts from 1 like the other lists, and at() throws std::out_of_range outside 1 to
        // count.
        return std::make_shared<FakeEntry>(b_->entries.at(static_cast<size_t>(index - 1)));
    }

private:
    StatePtr s_;
    BookData* b_;
};

class FakeBook : public gw::AddressBook {
public:
    FakeBook(StatePtr s, BookData* b) : s_(std::move(s)), b_(b) {}
    std::string name() override { return b_->name; }
    std::shared_ptr<gw::AddressBookEntries> entries() override { return std::make_shared<FakeEntries>(s_, b_); }

private:
    StatePtr s_;
    BookData* b_;
};

class FakeBooks : public gw::AddressBooks {
public:
    explicit FakeBooks(StatePtr s) : s_(std::move(s)) {}
    int count() override { return static_cast<int>(s_->books.size()); }
    std::shared_ptr<gw::AddressBook> item(int index) override {
        s_->Hit("AddressBooks.Item(" + std::to_string(index) + ")");
        return std::make_shared<FakeBook>(s_, &s_->books.at(static_cast<size_t>(index - 1)));
    }
    // An unknown name gives null, unlike a missing folder, which raises. The number 2 and the name
    // "2" are recorded alike.
    std::shared_ptr<gw::AddressBook> item(const std::string& name) override {
        s_->Hit("AddressBooks.Item(" + name + ")");
        for (auto& b : s_->books)
            if (b.name == name) return std::make_shared<FakeBook>(s_, &b);
        return nullptr;
    }

private:
    StatePtr s_;
};

// Has no data besides the State, so an account obtained from a message's parent acts on the same
// mailbox as the one from the login.
class FakeAccount : public gw::Account {
public:
    explicit FakeAccount(StatePtr s) : s_(std::move(s)) {}
    std::shared_ptr<gw::Folder> mailbox() override { return std::make_shared<FakeFolder>(s_, s_->mailbox); }
    std::shared_ptr<gw::AddressBooks> addressBooks() override {
        if (!s_->hasAddressBooks) return nullptr;
        return std::make_shared<FakeBooks>(s_);
    }
    std::shared_ptr<gw::Folders> allFolders() override { return std::make_shared<FakeFolders>(s_); }
    std::shared_ptr<gw::Trash> trash() override { return std::make_shared<FakeTrash>(s_); }

private:
    StatePtr s_;
};

inline std::shared_ptr<gw::Account> FakeMessage::parent() {
    s_->Hit("Message.Parent");
    return std::make_shared<FakeAccount>(s_);
}

inline std::shared_ptr<gw::Folder> FakeMessage::enclosingFolder(int index) {
    // The index goes into the record only; the folder returned is the one FolderOf finds,
    // whichever index is asked for.
    s_->Hit("Message.EnclosingFolders.Item(" + std::to_string(index) + ")");
    auto f = s_->FolderOf(m_);
    if (!f) throw gw::Error("The message is in no folder");
    return std::make_shared<FakeFolder>(s_, f);
}

class FakeSession : public gw::Session {
public:
    explicit FakeSession(StatePtr s) : s_(std::move(s)) {}
    // Not recorded, so it does not appear in the list of calls; tests read the flag instead.
    void setMultiLoginAddressBookSupport(bool value) override { s_->addressBookSupport = value; }
    std::shared_ptr<gw::Account> multiLogin(const std::string& userId, const std::string& commandLine,
                                            const std::string& password) override {
        s_->Hit("Session.MultiLogin");
        // The three values are stored before the refusal below, so they can be read after a
        // refused login too.
        s_->loginUser = userId;
        s_->commandLine = commandLine;
        s_->loginPassword = password;
        if (s_->refuseLogin) throw gw::Error("Login refused for " + userId);
        return std::make_shared<FakeAccount>(s_);
    }
    int majorVersion() override {
        s_->Hit("Session.MajorVersion");
        return s_->majorVersion;
    }
    void quit() override {
        // Counted before Hit, so a quit that raises is still counted.
        ++s_->quitCalls;
        s_->Hit("Session.Quit");
    }

private:
    StatePtr s_;
};

// A session factory over the state, for the provider's constructor or RegisterClient.
inline gw::SessionFactory FactoryOf(const StatePtr& state) {
    // The lambda holds its own shared pointer, so the State lives as long as the factory. Every
    // call makes a new session over that same State, and "CreateSession" can be refused like any
    // other name.
    return [state] {
        state->Hit("CreateSession");
        return std::make_shared<FakeSession>(state);
    };
}

}  // namespace talvo::test::gwfake
