#pragma once
// The message layer of the Exchange Web Services client: message folders, the
// messages listed, read, marked, moved and sent through them, written addresses
// and file attachments.
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "mail/ews/EwsConnection.h"

namespace talvo::ews {

class TEWSMessage;
class TMessagesFolder;

struct TMailAddress {
    std::string Name;
    std::string Email;
    std::string RoutingType;

    TMailAddress() = default;
    // Parses a written address: "Name" <a@b.example>, a bare address, or a name
    // only. The name is kept escaped for requests.
    explicit TMailAddress(const std::string& text);
    // The t:Mailbox element.
    std::string ToString() const;
};

// Whether the whole text is one e-mail address as the requests accept it.
bool IsPlainEmailAddress(const std::string& text);

// This layer's attachment: the file's bytes as Base64 text.
struct TAttachment {
    std::string id;
    std::string Name;
    std::string ContentType;
    std::string Content;
    // The t:FileAttachment element.
    std::string ToString() const;
};

// Base64 with CR LF after every 76 characters.
std::string EncodeBase64Lines(std::string_view bytes);
// An XML Schema date-time ("2024-05-01T10:20:30.5Z", "+02:00" offsets, none
// taken as UTC) as local time; 0 when unreadable.
TDateTime ParseXmlDateTime(const std::string& text);

using MessageList = std::vector<std::unique_ptr<TEWSMessage>>;

// Which messages one listing fetches: at most `limit`, in the server's order, none
// whose item id `passOver` names; no page after the answers passed `maxBytes` in
// all or after `startNoneAfter`. A message the server will not give even alone goes
// to `failed` with the reason and is left out. `complete` says afterwards whether
// the listing went through the whole folder.
struct ListingBound {
    size_t limit = std::numeric_limits<size_t>::max();
    std::function<bool(const std::string& itemId)> passOver;
    uint64_t maxBytes = std::numeric_limits<uint64_t>::max();
    std::chrono::steady_clock::time_point startNoneAfter = std::chrono::steady_clock::time_point::max();
    std::function<void(const std::string& itemId, const std::string& why)> failed;
    bool complete = false;
};

class TMessagesFolder : public TBaseFolder {
public:
    TMessagesFolder(TEWSConnection* connection, pugi::xml_node node);

    bool Open(TRegularFolder folder, std::string& errorMessage);
    bool Open(const std::string& folderName, std::string& errorMessage);
    bool CreateSubFolder(const std::string& subFolderName, std::unique_ptr<TMessagesFolder>& folder,
                         std::string& errorMessage);
    // Appends the folder's messages (unread only when asked) page by page, within
    // the bound when one is given; the messages of pages read before an error stay
    // in items.
    bool GetItems(MessageList& items, std::string& errorMessage, bool unReaded, ListingBound* bound = nullptr);
    std::unique_ptr<TEWSMessage> AddItem();

private:
    // The messages of the ids with GetItem, appended to items; where the server
    // refuses them together or its answer is too large, half at a time. A message
    // refused alone goes to bound->failed, or its reason to errorMessage. The
    // answers' size is added to bytes.
    void FetchMessages(const std::vector<TItemID>& ids, MessageList& items, std::string& errorMessage,
                       ListingBound* bound, uint64_t& bytes);
};

class TEWSMessage : public TBaseItem {
public:
    // folder: where it was listed or is created; only its identity is kept.
    TEWSMessage(TEWSConnection* connection, const TMessagesFolder* folder, pugi::xml_node node);

    void ParseXML(pugi::xml_node node) override;

    bool MarkReaded(bool isRead, std::string& errorMessage);
    bool MoveTo(TBaseFolder& folder, std::string& errorMessage);
    bool Send(std::string& errorMessage);
    bool SaveTo(TBaseFolder& folder, std::string& errorMessage);
    // Adds the file when it exists, under the title when one is given (else its
    // own name).
    void AddAttachment(const std::string& fileName, const std::string& title = "");

    const std::string& Subject() const { return fSubject; }
    void SetSubject(const std::string& v) { fSubject = v; }
    const std::string& Body() const { return fBody; }
    void SetBody(const std::string& v) { fBody = v; }
    const std::string& MessageClass() const { return fMessageClass; }
    void SetMessageClass(const std::string& v) { fMessageClass = v; }
    TDateTime SentTime() const { return fSentTime; }
    TDateTime CreateTime() const { return fCreateTIme; }
    bool HasAttachments() const { return fHasAttachments; }
    std::vector<TAttachment>& Attachments() { return fAttachments; }
    bool Readed() const { return fIsReaded; }
    std::vector<TMailAddress>& From() { return fFrom; }
    std::vector<TMailAddress>& Sender() { return fSender; }
    std::vector<TMailAddress>& ToRecipients() { return fToRecipients; }
    std::vector<TMailAddress>& CcRecipients() { return fCcRecipients; }
    std::vector<TMailAddress>& BccRecipients() { return fBccRecipients; }
    const TItemID& MessageFolderID() const { return fMessageFolderID; }
    // The Message-ID header as Exchange gives it (with its angle brackets); empty
    // when the server sent none.
    const std::string& InternetMessageId() const { return fInternetMessageId; }

private:
    std::string MessageElement() const;
    void FillAddressList(pugi::xml_node list, std::vector<TMailAddress>& out);
    void ReadAttachments(pugi::xml_node list);
    void DeleteDraft();

    TItemID fMessageFolderID;
    std::string fSubject, fBody, fMessageClass, fInternetMessageId;
    TDateTime fSentTime = 0, fCreateTIme = 0;
    bool fHasAttachments = false;
    std::vector<TAttachment> fAttachments;
    bool fIsReaded = false;
    std::vector<TMailAddress> fFrom, fSender, fToRecipients, fCcRecipients, fBccRecipients;
};

}  // namespace talvo::ews
