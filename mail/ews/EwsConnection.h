#pragma once
// The bottom layer of the Exchange Web Services client: the connection (settings,
// one SOAP post per request, the error rule, paging, the server's version), item
// and folder identities, the base classes of folders and items, and the text
// helpers every request builder uses.
#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Exceptions.h"

namespace talvo::ews {

// The transport failed: no connection, proxy or TLS refusal, an HTTP status
// other than 200 and 500, an answer too large.
TALVO_EXCEPTION(EEWSTransportError, Exception);
// The answer is larger than the client reads (kMaxAnswerBytes); a request for less
// may be answered.
class EEWSAnswerTooLarge : public EEWSTransportError {
public:
    using EEWSTransportError::EEWSTransportError;
};
inline constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

enum TServerVersion { svUndefined = 0, sv2010Minus = 1, sv2013Plus = 2 };

enum TRegularFolder {
    rfcalendar, rfcontacts, rfdeleteditems, rfdrafts, rfinbox, rfjournal, rfnotes, rfoutbox, rfsentitems,
    rftasks, rfmsgfolderroot, rfroot, rfjunkemail, rfsearchfolders, rfvoicemail, rfrecoverableitemsroot,
    rfrecoverableitemsdeletions, rfrecoverableitemsversions, rfrecoverableitemspurges, rfarchiveroot,
    rfarchivemsgfolderroot, rfarchivedeleteditems, rfarchiveinbox, rfarchiverecoverableitemsroot,
    rfarchiverecoverableitemsdeletions, rfarchiverecoverableitemsversions, rfarchiverecoverableitemspurges,
    rfsyncissues, rfconflicts, rflocalfailures, rfserverfailures, rfrecipientcache, rfquickcontacts,
    rfconversationhistory, rfadminauditlogs, rftodosearch, rfmycontacts, rfdirectory, rfimcontactlist,
    rfpeopleconnect, rffavorites
};
// The member's name without "rf": the DistinguishedFolderId value.
std::string GetRegularFolderName(TRegularFolder folder);

enum TTraversal { Shallow, Deep, SoftDeleted };
enum TBaseShape { IdOnly, Default, AllProperties };
std::string TraversalName(TTraversal t);
std::string BaseShapeName(TBaseShape s);

// The namespaces of the requests.
inline constexpr const char* kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kTypesNamespace = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr const char* kMessagesNamespace = "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr const char* kRequestVersion = "Exchange2007_SP1";
inline constexpr const char* kPersonaRequestVersion = "Exchange2013";
// Longest error text handed to the user; the whole reply goes to the debug log.
inline constexpr size_t kMaxErrorTextUnits = 300;

// A whole request: the envelope around one operation element.
std::string SoapEnvelope(std::string_view operation, std::string_view version = kRequestVersion);

// Free text for a request: XML-escaped ("&" first, then " « » ' < >), with the
// characters XML 1.0 forbids removed and invalid UTF-8 replaced.
std::string HtmlSpecialChars(std::string_view text);
// The text of an element, or def when the element is absent.
std::string GetNodeValueDef(pugi::xml_node node, const std::string& def);
// An attribute's value (empty when the element lacks it), or def when the element is absent.
std::string GetNodeAttributeValueDef(pugi::xml_node node, const char* attribute, const std::string& def);
// The first element of that qualified name below node, depth first.
pugi::xml_node FindFirst(pugi::xml_node node, const char* qualifiedName);
// Every element of that qualified name below node, in document order.
std::vector<pugi::xml_node> FindAll(pugi::xml_node node, const char* qualifiedName);
// Parses an answer: no DTD, no entity expansion beyond the predefined ones.
bool LoadReply(pugi::xml_document& doc, const std::string& reply);

struct TItemID {
    std::string ID;
    std::string ChangeKey;

    TItemID() = default;
    TItemID(std::string id, std::string changeKey) : ID(std::move(id)), ChangeKey(std::move(changeKey)) {}
    // The element's "Id" and "ChangeKey"; both empty for an absent element.
    explicit TItemID(pugi::xml_node node);
    bool IsEmpty() const { return ID.empty(); }
    // Id="..." ChangeKey="..."
    std::string ToString() const;
    std::string ItemIdElement() const { return "<t:ItemId " + ToString() + "/>"; }
    std::string FolderIdElement() const { return "<t:FolderId " + ToString() + "/>"; }
};

// What a connection needs besides the account: the transport's own settings.
struct TransportOptions {
    std::string trustedCAFile;  // extra trusted CA certificates (PEM), besides the system store
    long connectTimeoutMs = 15000;
    long timeoutMs = 60000;     // silence that ends a request
    // A request as a whole may last three time-outs plus the time its bytes take
    // at this rate (bytes per second): a large answer that keeps coming is read,
    // one that trickles is cut off.
    long minRateBytesPerSecond = 32 * 1024;
    // HTTP authentication schemes offered (libcurl CURLAUTH_* bits); 0 takes the
    // default: every scheme over https, every scheme but Basic over http.
    unsigned long authSchemes = 0;
};

// Sends one request text and gives the reply text; throws EEWSTransportError.
using RequestPoster = std::function<std::string(const std::string& request)>;

class TEWSConnection {
public:
    TEWSConnection(std::string login, std::string password, std::string url, std::string proxyHost,
                   std::string proxyPort, std::string proxyLogin, std::string proxyPassword);

    TransportOptions& Options() { return options_; }
    // Replaces the HTTP transport (tests answer in-process); empty restores it.
    void SetPoster(RequestPoster poster) { poster_ = std::move(poster); }

    // One request, one reply; the body of a 200 or 500 answer ("" when empty).
    std::string GetData(const std::string& sXmlMsg);
    bool IsError(const std::string& xmlResponse, std::string& errorMessage) const;
    bool CheckConnection(std::string& errorMessage);
    // 0 for an empty reply, -1 without a readable h:ServerVersionInfo@MajorVersion.
    static int GetServerMajorVersion(const std::string& reply);
    TServerVersion GetServerVersion();
    TServerVersion ServerVersion() { return GetServerVersion(); }
    // The paging test: true for the last page; offset becomes the next one.
    static bool IsLastPageOfResponse(const std::string& xmlResponse, int& offset);
    // The paging test with its stop guard: also the last page when the offset
    // would not advance or the page listed nothing.
    static bool IsLastPage(const std::string& xmlResponse, int& offset);

    const std::string& URL() const { return fURL; }
    const std::string& Login() const { return fLogin; }

private:
    std::string PostWithCurl(const std::string& body);

    std::string fLogin, fPassword, fURL, fProxyHost, fProxyPort, fProxyLogin, fProxyPassword;
    TServerVersion fServerVersion = svUndefined;
    TransportOptions options_;
    RequestPoster poster_;
};

class TBaseFolder {
public:
    TBaseFolder(TEWSConnection* connection, pugi::xml_node node);
    virtual ~TBaseFolder() = default;

    virtual void ParseXML(pugi::xml_node node);

    const TItemID& Id() const { return fId; }
    const TItemID& ParentFolderID() const { return FParentFolderID; }
    const std::string& FolderClass() const { return fFolderClass; }
    const std::string& DisplayName() const { return fDisplayName; }
    void SetDisplayName(const std::string& name) { fDisplayName = name; }
    int TotalCount() const { return fTotalCount; }
    int ChildFolderCount() const { return fChildFolderCount; }
    bool GetIsExist();
    bool IsExist() { return GetIsExist(); }
    bool CheckExistense();
    TEWSConnection* Connection() const { return fEWSConnection; }

protected:
    TItemID fId, FParentFolderID;
    std::string fFolderClass, fDisplayName;
    int fTotalCount = 0, fChildFolderCount = 0;
    bool fIsExist = false;
    TEWSConnection* fEWSConnection;
};

class TBaseItem {
public:
    TBaseItem(TEWSConnection* connection, pugi::xml_node node);
    virtual ~TBaseItem() = default;

    virtual void ParseXML(pugi::xml_node node);

    const TItemID& ID() const { return fID; }
    const TItemID& ParentFolderID() const { return FParentFolderID; }
    bool GetIsExist();
    bool IsExist() { return GetIsExist(); }
    bool CheckExistense();
    bool Delete(std::string& errorMessage);
    // uniqueOnly: only a single NoError match counts (who sent a mail); otherwise
    // several candidates count as success too (listing the address book).
    bool ResolveEmail(const std::string& sourceEmail, std::string& resolvedEmail, std::string& errorMessage,
                      bool uniqueOnly = false);

protected:
    // Parses the base part; false when the node has no t:ItemId.
    bool ParseBase(pugi::xml_node node);

    TItemID fID, FParentFolderID;
    TEWSConnection* fEWSConnection;
    bool fIsExist = false;
};

}  // namespace talvo::ews
