#pragma once
// The one object through which the Exchange provider uses the EWS client: it
// owns the connection and offers the mailbox and address-book operations. Server
// errors give false and a text; transport failures raise EEWSTransportError.
#include <memory>
#include <string>
#include <vector>

#include "mail/ews/EwsContacts.h"
#include "mail/ews/EwsMessages.h"

namespace talvo::ews {

inline constexpr const char* kGlobalAddressList = "Global Address List";

using ContactsFolderList = std::vector<std::unique_ptr<TContactsFolder>>;

class TEWSCommunicator {
public:
    TEWSCommunicator(const std::string& login, const std::string& password, const std::string& url,
                     const std::string& proxyHost, const std::string& proxyPort, const std::string& proxyLogin,
                     const std::string& proxyPassword);

    TEWSConnection* Connection() { return fEWSConnection.get(); }
    TContactCustomFieldList& ContactCustomFields() { return fContactCustomFields; }

    bool CheckConnection(std::string& errorMessage);
    // The folder belongs to the caller, also when the call fails.
    bool GetMessageFolder(TRegularFolder folder, std::unique_ptr<TMessagesFolder>& messageFolder,
                          std::string& errorMessage);
    bool GetMessageFolder(const std::string& folderName, std::unique_ptr<TMessagesFolder>& messageFolder,
                          std::string& errorMessage);
    bool GetMessages(TMessagesFolder* folder, MessageList* messages, bool unReaded, std::string& errorMessage,
                     ListingBound* bound = nullptr);
    // Only a single exact match counts: the address decides who sent a mail.
    bool ResolveEmail(const std::string& sourceEmail, std::string& resolvedEmail, std::string& errorMessage);
    // "Global Address List" first, then every contact folder of the mailbox.
    bool GetContactFolders(ContactsFolderList& contactFolders, std::string& errorMessage);
    bool GetContacts(const std::string& folderName, ContactList& contacts, std::string& errorMessage);
    bool GetGlobalAddressList(ContactList& contacts, std::string& errorMessage, const std::string& searchPattern = "");
    bool GetGlobalAddressList2010Minus(ContactList& contacts, std::string& errorMessage,
                                       const std::string& searchText);
    bool GetGlobalAddressList2013Plus(ContactList& contacts, std::string& errorMessage,
                                      const std::string& searchText);
    bool GetContactFolderByName(const std::string& name, TContactsFolder*& folder, std::string& errorMessage);
    bool SearchContactFolderOnServer(const std::string& name, std::unique_ptr<TContactsFolder>& folder,
                                     std::string& errorMessage);

private:
    // Pages through the contact folders (restricted to a display name when given),
    // calling onPage with each good reply.
    bool FindContactFolders(const std::string& displayName, const std::function<void(pugi::xml_node)>& onPage,
                            std::string& errorMessage);

    std::unique_ptr<TEWSConnection> fEWSConnection;
    ContactsFolderList fContactFoldersList;
    std::unique_ptr<TContactsFolder> fFoundFolder;  // the last folder found on the server
    TContactCustomFieldList fContactCustomFields;
};

}  // namespace talvo::ews
