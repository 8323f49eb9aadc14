/*
 * Carries out the mailbox and address-book operations by building EWS requests, or by handing the
 * work to folder and contact objects that borrow the raw connection pointer and so must not
 * outlive this communicator. Contact folders are found by one paging search, which serves both the
 * full listing and the lookup by name. The full listing also fills a cache that later name lookups
 * try before they ask the server. The Global Address List is no real folder: its name is
 * recognised and sent to one of two directory queries, chosen by the server version.
 */
#include "mail/ews/EwsCommunicator.h"

#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::ews {

namespace {

constexpr const char* kNoConnection = "EWS Connection wasn't set properly.";
constexpr const char* kFolderNotFound = "Folder doesn't found.";

}  // namespace

// No request is sent here; the connection only stores the settings, so a wrong address or password
// first shows on the first operation.
TEWSCommunicator::TEWSCommunicator(const std::string& login, const std::string& password, const std::string& url,
                                   const std::string& proxyHost, const std::string& proxyPort,
                                   const std::string& proxyLogin, const std::string& proxyPassword)
    : fEWSConnection(std::make_unique<TEWSConnection>(login, password, url, proxyHost, proxyPort, proxyLogin,
                                                      proxyPassword)) {}

bool TEWSCommunicator::CheckConnection(std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    return fEWSConnection->CheckConnection(errorMessage);
}

// The folder object is created before Open runs, so the caller receives one even when opening
// fails. Without a connection messageFolder is left as it was. An exception derived from
// std::exception does not leave this method; it becomes false with its text.
bool TEWSCommunicator::GetMessageFolder(TRegularFolder folder, std::unique_ptr<TMessagesFolder>& messageFolder,
                                        std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    messageFolder = std::make_unique<TMessagesFolder>(fEWSConnection.get(), pugi::xml_node());
    try {
        return messageFolder->Open(folder, errorMessage);
    } catch (const std::exception& e) {
        // The caller raises with this text: it must say what went wrong.
        errorMessage = e.what();
        return false;
    }
}

// Works as the overload above, except that the folder is looked up by its name instead of by a
// well-known folder id.
bool TEWSCommunicator::GetMessageFolder(const std::string& folderName,
                                        std::unique_ptr<TMessagesFolder>& messageFolder, std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    messageFolder = std::make_unique<TMessagesFolder>(fEWSConnection.get(), pugi::xml_node());
    try {
        return messageFolder->Open(folderName, errorMessage);
    } catch (const std::exception& e) {
        errorMessage = e.what();
        return false;
    }
}

// Appends to the caller's list and does not clear it, so several folders can be gathered into one
// list.
bool TEWSCommunicator::GetMessages(TMessagesFolder* folder, MessageList* messages, bool unReaded,
                                   std::string& errorMessage, ListingBound* bound) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    if (!messages) {
        errorMessage = "Message list is not initialized!";
        return false;
    }
    if (!folder) {
        errorMessage = "Folder is not initialized!";
        return false;
    }
    // Items are first read into a local list and moved over only after GetItems succeeds. A
    // listing that fails halfway therefore leaves the caller's list unchanged.
    MessageList found;
    if (!folder->GetItems(found, errorMessage, unReaded, bound)) return false;
    for (auto& m : found) messages->push_back(std::move(m));
    return true;
}

// The result starts as the source address, so a caller still has a usable value when the lookup
// fails.
bool TEWSCommunicator::ResolveEmail(const std::string& sourceEmail, std::string& resolvedEmail,
                                    std::string& errorMessage) {
    resolvedEmail = sourceEmail;
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    // The contact is built from an empty node because only its connection is needed for the
    // lookup. The final true demands a single match.
    TLocalContact item(fEWSConnection.get(), pugi::xml_node(), nullptr);
    return item.ResolveEmail(sourceEmail, resolvedEmail, errorMessage, true);
}

// Requires a connection: the callers test for one before they get here. Returns false at the first
// error reply, by which time onPage may already have run for earlier pages.
bool TEWSCommunicator::FindContactFolders(const std::string& displayName,
                                          const std::function<void(pugi::xml_node)>& onPage,
                                          std::string& errorMessage) {
    // The folder class must equal IPF.Contact as a whole, ignoring case; a class that merely
    // starts with it is not matched.
    std::string restriction =
        "<t:Contains ContainmentMode=\"FullString\" ContainmentComparison=\"IgnoreCase\">"
        "<t:FieldURI FieldURI=\"folder:FolderClass\"/><t:Constant Value=\"IPF.Contact\"/></t:Contains>";
    // The display name becomes a second condition inside the same t:And, so a folder must meet
    // both. It is escaped because it goes into an XML attribute: a name such as A&B would
    // otherwise break the request.
    if (!displayName.empty())
        restriction +=
            "<t:Contains ContainmentMode=\"FullString\" ContainmentComparison=\"IgnoreCase\">"
            "<t:FieldURI FieldURI=\"folder:DisplayName\"/><t:Constant Value=\"" +
            HtmlSpecialChars(displayName) + "\"/></t:Contains>";
    int offset = 0;
    // Each round asks for up to 100 folders from offset, checks the reply, passes it on and lets
    // IsLastPage move offset forward. With 250 folders the requests normally start at 0, 100 and
    // 200.
    for (;;) {
        const std::string reply = fEWSConnection->GetData(SoapEnvelope(
            "<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape>"
            "</m:FolderShape><m:IndexedPageFolderView MaxEntriesReturned=\"100\" Offset=\"" +
            text::IntToStr(offset) + "\" BasePoint=\"Beginning\"/><m:Restriction><t:And>" + restriction +
            "</t:And></m:Restriction><m:ParentFolderIds><t:DistinguishedFolderId Id=\"msgfolderroot\"/>"
            "</m:ParentFolderIds></m:FindFolder>"));
        if (fEWSConnection->IsError(reply, errorMessage)) return false;
        pugi::xml_document doc;
        LoadReply(doc, reply);
        // The document lives for this round only, so the callback must take what it needs from the
        // nodes and keep none of them.
        onPage(doc);
        if (TEWSConnection::IsLastPage(reply, offset)) return true;
    }
}

// Rebuilds the cache used by GetContactFolderByName. Folder pointers handed out from the old cache
// become invalid here.
bool TEWSCommunicator::GetContactFolders(ContactsFolderList& contactFolders, std::string& errorMessage) {
    contactFolders.clear();
    fContactFoldersList.clear();
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    const bool ok = FindContactFolders(
        "",
        [&](pugi::xml_node page) {
            // Each folder is built twice from the same node: one object goes to the caller, the
            // other stays in the cache, so the caller may destroy its list freely. Both point to
            // the custom field list held by this communicator.
            for (pugi::xml_node f : FindAll(page, "t:ContactsFolder")) {
                contactFolders.push_back(
                    std::make_unique<TContactsFolder>(fEWSConnection.get(), f, &fContactCustomFields));
                fContactFoldersList.push_back(
                    std::make_unique<TContactsFolder>(fEWSConnection.get(), f, &fContactCustomFields));
            }
        },
        errorMessage);
    if (!ok) return false;
    // The entry for the global list has only a name and no folder id. It goes into the caller's
    // list but not into the cache, because its contacts are not read through a folder.
    auto gal = std::make_unique<TContactsFolder>(fEWSConnection.get(), pugi::xml_node(), &fContactCustomFields);
    gal->SetDisplayName(kGlobalAddressList);
    contactFolders.insert(contactFolders.begin(), std::move(gal));
    return true;
}

// The list is cleared before anything can fail, so old contacts do not remain after an error.
bool TEWSCommunicator::GetContacts(const std::string& folderName, ContactList& contacts, std::string& errorMessage) {
    contacts.clear();
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    // This test must come before the folder lookup, which refuses the global list's name as not
    // found.
    if (text::SameTextUnicode(folderName, kGlobalAddressList)) return GetGlobalAddressList(contacts, errorMessage);
    TContactsFolder* folder = nullptr;
    if (!GetContactFolderByName(folderName, folder, errorMessage)) return false;
    return folder->GetItems(contacts, errorMessage);
}

// The returned pointer belongs to this communicator. One from the cache lasts until the next
// GetContactFolders, one found on the server until the next server search, which resets
// fFoundFolder.
bool TEWSCommunicator::GetContactFolderByName(const std::string& name, TContactsFolder*& folder,
                                              std::string& errorMessage) {
    folder = nullptr;
    errorMessage.clear();
    if (text::SameTextUnicode(name, kGlobalAddressList)) {
        errorMessage = kFolderNotFound;
        return false;
    }
    // Names are compared without regard to case, and the first match wins. If GetContactFolders
    // has not run, the cache is empty and the server is asked at once.
    for (auto& f : fContactFoldersList) {
        if (text::SameTextUnicode(f->DisplayName(), name)) {
            folder = f.get();
            return true;
        }
    }
    if (!SearchContactFolderOnServer(name, fFoundFolder, errorMessage)) return false;
    folder = fFoundFolder.get();
    return true;
}

bool TEWSCommunicator::SearchContactFolderOnServer(const std::string& name, std::unique_ptr<TContactsFolder>& folder,
                                                   std::string& errorMessage) {
    folder.reset();
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    const bool ok = FindContactFolders(
        name,
        [&](pugi::xml_node page) {
            // Only the first folder of a page is taken, and a page without one leaves an earlier
            // find in place.
            if (pugi::xml_node f = FindFirst(page, "t:ContactsFolder"))
                folder = std::make_unique<TContactsFolder>(fEWSConnection.get(), f, &fContactCustomFields);
        },
        errorMessage);
    if (!ok) return false;
    // A search that ran well but matched nothing is still a failure for the caller, with its own
    // text.
    if (!folder) {
        errorMessage = kFolderNotFound;
        return false;
    }
    return true;
}

bool TEWSCommunicator::GetGlobalAddressList(ContactList& contacts, std::string& errorMessage,
                                            const std::string& searchPattern) {
    contacts.clear();
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = kNoConnection;
        return false;
    }
    // The pattern is escaped here, once; the two version-specific methods insert searchText into
    // their XML unchanged, so a direct caller must pass escaped text. An empty pattern searches
    // for "SMTP".
    const std::string searchText = searchPattern.empty() ? std::string("SMTP") : HtmlSpecialChars(searchPattern);
    // Asking for the version may itself send a request, when none has been determined yet.
    switch (fEWSConnection->GetServerVersion()) {
        case sv2010Minus: return GetGlobalAddressList2010Minus(contacts, errorMessage, searchText);
        case sv2013Plus: return GetGlobalAddressList2013Plus(contacts, errorMessage, searchText);
        default: return false;
    }
}

// One ResolveNames call returns the full contacts. Several matches come back with a code other
// than NoError, which IsError accepts, so they are listed here and not refused.
bool TEWSCommunicator::GetGlobalAddressList2010Minus(ContactList& contacts, std::string& errorMessage,
                                                     const std::string& searchText) {
    contacts.clear();
    const std::string reply = fEWSConnection->GetData(
        SoapEnvelope("<m:ResolveNames ReturnFullContactData=\"true\" SearchScope=\"ActiveDirectory\">"
                     "<m:UnresolvedEntry>" +
                     searchText + "</m:UnresolvedEntry></m:ResolveNames>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    for (pugi::xml_node contact : FindAll(doc, "t:Contact"))
        contacts.push_back(std::make_unique<TLocalContact>(fEWSConnection.get(), contact, nullptr));
    return true;
}

// Works in two steps: FindPeople yields only ids, then each person is fetched with a request of
// its own. A directory of 500 people thus costs 501 requests.
bool TEWSCommunicator::GetGlobalAddressList2013Plus(ContactList& contacts, std::string& errorMessage,
                                                    const std::string& searchText) {
    contacts.clear();
    const std::string reply = fEWSConnection->GetData(SoapEnvelope(
        "<m:FindPeople><m:PersonaShape><t:BaseShape>IdOnly</t:BaseShape></m:PersonaShape>"
        "<m:IndexedPageItemView MaxEntriesReturned=\"10000\" Offset=\"0\" BasePoint=\"Beginning\"/>"
        "<m:ParentFolderId><t:DistinguishedFolderId Id=\"directory\"/></m:ParentFolderId><m:QueryString>" +
            searchText + "</m:QueryString></m:FindPeople>",
        kPersonaRequestVersion));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    std::vector<std::string> ids;
    for (pugi::xml_node persona : FindAll(doc, "Persona"))
        ids.push_back(persona.child("PersonaId").attribute("Id").value());
    if (ids.size() >= 10000)
        ProgramLogMessage("Global Address List: the directory holds more people than the 10000 read", llInfo);
    // One person who cannot be read is left out and logged; the list stays good.
    for (const auto& id : ids) {
        // The parser has decoded the id, so it must be escaped again before it goes into the new
        // request. A transport exception is not caught here and ends the whole listing, unlike an
        // error reply for one person.
        const std::string personReply = fEWSConnection->GetData(
            SoapEnvelope("<m:GetPersona><m:PersonaId Id=\"" + HtmlSpecialChars(id) + "\"/></m:GetPersona>",
                         kPersonaRequestVersion));
        std::string personError;
        if (fEWSConnection->IsError(personReply, personError)) {
            ProgramLogMessage("Global Address List: person " + id + " skipped: " + personError, llInfo);
            continue;
        }
        pugi::xml_document personDoc;
        LoadReply(personDoc, personReply);
        for (pugi::xml_node persona : FindAll(personDoc, "Persona"))
            contacts.push_back(std::make_unique<TGALContact>(fEWSConnection.get(), persona));
    }
    return true;
}

}  // namespace talvo::ews
