/*
 * Turns EWS operations into SOAP envelopes, posts them over HTTP with libcurl and reads the XML
 * replies. GetData is the single way out: it throws when no usable answer arrives and otherwise
 * returns the body, which IsError then judges before anything is read from it. Text from outside
 * must pass through HtmlSpecialChars before it enters a request. The base folder and item classes
 * build on this: they take ids from reply nodes and send them back to test existence, delete or
 * resolve addresses through a connection they do not own.
 */
#include "mail/ews/EwsConnection.h"

#include <algorithm>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "core/CurlCall.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "mail/net/Socket.h"

namespace talvo::ews {

namespace {

// Enough for a page of a hundred messages with their attachments; more is a
// broken or hostile peer.
// Time-outs a request may last as a whole, besides what its bytes take at the
// minimum rate.
constexpr long kRequestTimeouts = 3;

// Indexed by the value of TRegularFolder, so the names must stand in the same order as the
// enumerators.
constexpr const char* kRegularFolderNames[] = {
    "calendar", "contacts", "deleteditems", "drafts", "inbox", "journal", "notes", "outbox", "sentitems",
    "tasks", "msgfolderroot", "root", "junkemail", "searchfolders", "voicemail", "recoverableitemsroot",
    "recoverableitemsdeletions", "recoverableitemsversions", "recoverableitemspurges", "archiveroot",
    "archivemsgfolderroot", "archivedeleteditems", "archiveinbox", "archiverecoverableitemsroot",
    "archiverecoverableitemsdeletions", "archiverecoverableitemsversions", "archiverecoverableitemspurges",
    "syncissues", "conflicts", "localfailures", "serverfailures", "recipientcache", "quickcontacts",
    "conversationhistory", "adminauditlogs", "todosearch", "mycontacts", "directory", "imcontactlist",
    "peopleconnect", "favorites"};
// Stops the build when an enumerator is added without a name or the reverse. It compares only the
// count, so two swapped names would go unnoticed.
static_assert(sizeof(kRegularFolderNames) / sizeof(kRegularFolderNames[0]) == rffavorites + 1);

// Global libcurl setup must happen once per process, however many connections and threads there
// are.
std::once_flag gCurlInit;

using curlcall::SlistCleanup;
using curlcall::ThreadHandle;

bool IsBlankReply(const std::string& s) { return text::Trim(s).empty(); }

// Accepts the characters XML 1.0 allows: tab, line feed, carriage return and everything from 0x20
// up, except surrogates, 0xFFFE and 0xFFFF. For example, 0x0B is refused and 0x0A is kept.
bool IsXmlChar(char32_t c) {
    if (c == 0x9 || c == 0xA || c == 0xD) return true;
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The limit counts UTF-16 units, not bytes. A cut text ends in three dots on top of the limit; one
// within it comes back unchanged, which is how IsError recognises that something was cut.
std::string CapErrorText(const std::string& message) {
    if (text::Utf16Length(message) <= kMaxErrorTextUnits) return message;
    return text::Utf16Left(message, kMaxErrorTextUnits) + "...";
}

}  // namespace

// A value outside the table gives an empty name instead of reading past the array.
std::string GetRegularFolderName(TRegularFolder folder) {
    const int i = static_cast<int>(folder);
    if (i < 0 || i > rffavorites) return "";
    return kRegularFolderNames[i];
}

std::string TraversalName(TTraversal t) {
    switch (t) {
        case Shallow: return "Shallow";
        case Deep: return "Deep";
        case SoftDeleted: return "SoftDeleted";
    }
    return "";
}

std::string BaseShapeName(TBaseShape s) {
    switch (s) {
        case IdOnly: return "IdOnly";
        case Default: return "Default";
        case AllProperties: return "AllProperties";
    }
    return "";
}

// The operation is inserted as it stands, so it must already be well-formed XML with its values
// escaped. Its elements must use the prefixes t and m, which are bound on the envelope here. The
// version goes into the header and tells the server which schema the request follows.
std::string SoapEnvelope(std::string_view operation, std::string_view version) {
    std::string s;
    s.reserve(operation.size() + 512);
    s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    s += "<soap:Envelope xmlns:soap=\"";
    s += kSoapNamespace;
    s += "\" xmlns:t=\"";
    s += kTypesNamespace;
    s += "\" xmlns:m=\"";
    s += kMessagesNamespace;
    s += "\"><soap:Header><t:RequestServerVersion Version=\"";
    s += version;
    s += "\"/></soap:Header><soap:Body>";
    s += operation;
    s += "</soap:Body></soap:Envelope>";
    return s;
}

std::string HtmlSpecialChars(std::string_view input) {
    // A character XML 1.0 forbids makes the server refuse the whole request on
    // every try; it is dropped here.
    const std::string valid = text::SanitizeUtf8(input);
    // Invalid UTF-8 is repaired first, so the loop can step through whole characters and copy each
    // one's bytes unchanged.
    std::string clean;
    clean.reserve(valid.size());
    for (size_t pos = 0; pos < valid.size();) {
        const size_t start = pos;
        const char32_t c = text::NextCodePoint(valid, pos);
        if (IsXmlChar(c)) clean.append(valid, start, pos - start);
    }
    // The ampersand must be replaced first, because the later steps add ampersands of their own.
    // "a<b" becomes "a&lt;b"; with the ampersand done last it would end as "a&amp;lt;b".
    std::string s = text::ReplaceAll(clean, "&", "&amp;");
    s = text::ReplaceAll(s, "\"", "&quot;");
    s = text::ReplaceAll(s, "\u00AB", "&#171;");
    s = text::ReplaceAll(s, "\u00BB", "&#187;");
    s = text::ReplaceAll(s, "'", "&#039;");
    s = text::ReplaceAll(s, "<", "&lt;");
    s = text::ReplaceAll(s, ">", "&gt;");
    return s;
}

// The default stands in only for a missing node. A node that exists but is empty gives an empty
// string.
std::string GetNodeValueDef(pugi::xml_node node, const std::string& def) {
    if (!node) return def;
    return node.child_value();
}

// The default applies when the node is missing; a missing attribute on an existing node gives an
// empty string.
std::string GetNodeAttributeValueDef(pugi::xml_node node, const char* attribute, const std::string& def) {
    if (!node) return def;
    return node.attribute(attribute).value();
}

// Searches the descendants depth first. Names are compared literally, prefix included, so
// "m:ResponseCode" and "ResponseCode" are different names here. With no match the result is an
// empty node, whose child_value is "", so callers can chain calls without a test.
pugi::xml_node FindFirst(pugi::xml_node node, const char* qualifiedName) {
    if (!node) return {};
    return node.find_node([qualifiedName](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), qualifiedName) == 0;
    });
}

// Collects matches in document order, nested ones included. The nodes are handles into the parsed
// document and are valid only while it exists.
std::vector<pugi::xml_node> FindAll(pugi::xml_node node, const char* qualifiedName) {
    std::vector<pugi::xml_node> out;
    if (!node) return out;
    struct Walker : pugi::xml_tree_walker {
        const char* name;
        std::vector<pugi::xml_node>* out;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0) out->push_back(n);
            // Returning true keeps the walk going; false would end it at this node.
            return true;
        }
    } walker;
    walker.name = qualifiedName;
    walker.out = &out;
    node.traverse(walker);
    return out;
}

// The parser works on its own copy of the text, so the reply need not outlive the document.
bool LoadReply(pugi::xml_document& doc, const std::string& reply) {
    // parse_default leaves DOCTYPE out (no DTD, no entities of its own).
    return static_cast<bool>(doc.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8));
}

TItemID::TItemID(pugi::xml_node node) {
    if (!node) return;
    ID = node.attribute("Id").value();
    ChangeKey = node.attribute("ChangeKey").value();
}

// Gives only the two attributes, without an element around them. Both are escaped because the
// parser decoded them when the id was read.
std::string TItemID::ToString() const {
    return "Id=\"" + HtmlSpecialChars(ID) + "\" ChangeKey=\"" + HtmlSpecialChars(ChangeKey) + "\"";
}

// ---------------------------------------------------------------- connection

TEWSConnection::TEWSConnection(std::string login, std::string password, std::string url, std::string proxyHost,
                               std::string proxyPort, std::string proxyLogin, std::string proxyPassword)
    : fLogin(std::move(login)),
      fPassword(std::move(password)),
      fURL(std::move(url)),
      fProxyHost(std::move(proxyHost)),
      fProxyPort(std::move(proxyPort)),
      fProxyLogin(std::move(proxyLogin)),
      fProxyPassword(std::move(proxyPassword)) {}

// A poster that has been set takes the place of HTTP entirely: none of the limits, logins or
// status checks of PostWithCurl then apply.
std::string TEWSConnection::GetData(const std::string& sXmlMsg) {
    if (poster_) return poster_(sXmlMsg);
    return PostWithCurl(sXmlMsg);
}

// Returns the body for status 200 or 500 and throws in every other case.
std::string TEWSConnection::PostWithCurl(const std::string& body) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* const c = ThreadHandle();
    if (!c) throw EEWSTransportError("Cannot create an HTTP session");

    const bool plainHttp = text::AsciiLower(fURL).starts_with("http://");
    std::unique_ptr<curl_slist, SlistCleanup> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        // On failure the old list is still owned by headers and is freed as the exception leaves.
        if (!l) throw EEWSTransportError("Out of memory");
        (void)headers.release();
        // curl_slist_append returns the head of the list, which is the old pointer once the list
        // has an entry. Without the release, this reset would free the very list it is about to
        // keep.
        headers.reset(l);
    };
    addHeader("Content-Type: text/xml; charset=utf-8");
    addHeader(std::string("SOAPAction: \"") + kMessagesNamespace + "\"");
    // An empty value removes this header, so libcurl does not hold back a large body while it
    // waits for a "100 Continue".
    addHeader("Expect:");

    std::string answer;
    // Starts empty, so that after a failure its first character shows whether libcurl wrote a
    // detailed text.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, fURL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: it comes back as its own status and ends as an HTTP error, and
    // the login is not sent on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay alive until the transfer is over. The size
    // is given separately so the length does not depend on a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TalvoSMS");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    // The time-out is one of silence, and the request as a whole has a bound: a
    // few time-outs, and beyond them the time its bytes take at a minimum rate. A
    // large answer that keeps coming is not cut off, a stalled or trickling one is.
    // A service that stops does not wait for it.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option takes whole seconds and 0 would switch the check off, hence the minimum of 1. A
    // time-out of 30000 ms gives 30, one of 500 ms gives 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.timeoutMs) / 1000));
    curlcall::TransferBound bound;
    // With a time-out of 30000 ms the grace is 90000 ms.
    bound.graceMs = kRequestTimeouts * options_.timeoutMs;
    bound.minRate = options_.minRateBytesPerSecond;
    bound.cancel = [] { return mail::CancelScope::Requested(); };
    curlcall::SetTransferBound(c, bound);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &curlcall::WriteCappedBody<kMaxAnswerBytes>);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A connection kept from an earlier request and closed by the server would be
    // retried silently; every request opens its own.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!options_.trustedCAFile.empty()) {
        // The extra file and the system's store together.
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.trustedCAFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (!fLogin.empty() || !fPassword.empty()) {
        // The password would cross the network readable with Basic over plain
        // HTTP: there only the schemes that do not send it are offered.
        unsigned long schemes = options_.authSchemes ? options_.authSchemes : CURLAUTH_ANY;
        if (plainHttp) schemes &= ~static_cast<unsigned long>(CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, fLogin.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, fPassword.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(schemes));
    }
    // Both host and port are required; with only one of them the proxy setting is ignored.
    if (!fProxyHost.empty() && !fProxyPort.empty()) {
        const std::string proxy = fProxyHost + ":" + fProxyPort;
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (!fProxyLogin.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, fProxyLogin.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, fProxyPassword.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
    }
    // Without a proxy setting libcurl's environment proxies apply.

    const CURLcode rc = curl_easy_perform(c);
    // The bound's flags are tested before the result code, because a transfer stopped by them also
    // ends with a libcurl error, whose general text would hide the real reason.
    if (bound.cancelled) throw EEWSTransportError("Given up: the service is pausing or stopping");
    if (bound.overran)
        throw EEWSTransportError(text::Format("The Exchange server's answer did not come in time (%ld s and at "
                                              "least %ld bytes a second beyond them)",
                                              kRequestTimeouts * options_.timeoutMs / 1000,
                                              options_.minRateBytesPerSecond));
    // The capped writer is the only one that refuses what comes.
    if (rc == CURLE_WRITE_ERROR)
        throw EEWSAnswerTooLarge(text::Format("The Exchange server's answer is larger than %zu MB",
                                              kMaxAnswerBytes / (1024 * 1024)));
    if (rc != CURLE_OK)
        throw EEWSTransportError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // SOAP faults come with 500; their body is judged by IsError.
    if (status == 200 || status == 500) return answer;
    // The hint holds only where Basic was all the server offered: a refused
    // NTLM login over http:// is a wrong account, not the missing https.
    long offered = 0;
    curl_easy_getinfo(c, CURLINFO_HTTPAUTH_AVAIL, &offered);
    // Clearing the Basic bit leaves the other schemes offered. If NTLM was among them the result
    // is not 0, and the plain "HTTP error 401" below is thrown.
    if (status == 401 && plainHttp && (offered & ~static_cast<long>(CURLAUTH_BASIC)) == 0)
        throw EEWSTransportError(
            "HTTP error 401 (Basic authentication is not used over plain http://; use an https:// address)");
    throw EEWSTransportError(text::Format("HTTP error %ld", status));
}

// True means the reply is not a success. Success must be stated by a known response code, so text
// that is not XML, or carries no such code, counts as an error. Only the first code in the
// document is looked at. A blank reply is an error with an empty text.
bool TEWSConnection::IsError(const std::string& xmlResponse, std::string& errorMessage) const {
    errorMessage.clear();
    if (IsBlankReply(xmlResponse)) return true;
    pugi::xml_document doc;
    LoadReply(doc, xmlResponse);
    bool good = false;
    // Codes are looked for under three names: m: for normal replies, e: for SOAP faults, and
    // without a prefix. Only the first accepts the multiple-results code, since such a reply still
    // carries its candidates.
    if (pugi::xml_node code = FindFirst(doc, "m:ResponseCode")) {
        const std::string v = text::Trim(code.child_value());
        good = text::SameText(v, "NoError") || text::SameText(v, "ErrorNameResolutionMultipleResults");
    } else if (pugi::xml_node fault = FindFirst(doc, "e:ResponseCode")) {
        good = text::SameText(text::Trim(fault.child_value()), "NoError");
    } else if (pugi::xml_node plain = FindFirst(doc, "ResponseCode")) {
        good = text::SameText(text::Trim(plain.child_value()), "NoError");
    }
    if (good) return false;
    // Takes the most specific text there is: the server's message, then a schema violation, then
    // the whole reply.
    errorMessage = FindFirst(doc, "m:MessageText").child_value();
    if (errorMessage.empty()) errorMessage = FindFirst(doc, "t:Violation").child_value();
    if (errorMessage.empty()) errorMessage = xmlResponse;
    const std::string capped = CapErrorText(errorMessage);
    // When the text was too long, the full reply goes to the debug log and the caller gets the
    // shortened text.
    if (capped != errorMessage) {
        ProgramLogMessage("EWS error reply: " + xmlResponse, llDebug);
        errorMessage = capped;
    }
    return true;
}

// Gives 0 for a blank reply and -1 when the version header is absent or not a number, so positive
// values alone are real versions.
int TEWSConnection::GetServerMajorVersion(const std::string& reply) {
    if (IsBlankReply(reply)) return 0;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    pugi::xml_node info = FindFirst(doc, "h:ServerVersionInfo");
    if (!info || !info.attribute("MajorVersion")) return -1;
    return text::StrToIntDef(info.attribute("MajorVersion").value(), -1);
}

// Asks for the inbox, which proves both the login and access to a mailbox.
bool TEWSConnection::CheckConnection(std::string& errorMessage) {
    const std::string reply = GetData(SoapEnvelope(
        "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>"
        "<m:FolderIds><t:DistinguishedFolderId Id=\"inbox\"/></m:FolderIds></m:GetFolder>"));
    const bool ok = !IsError(reply, errorMessage);
    // The version is read even from an error reply, since its header can still carry it. Version
    // 14 selects sv2010Minus and 15 sv2013Plus; 0 and -1 match neither branch, so what was known
    // before stays.
    const int major = GetServerMajorVersion(reply);
    if (major >= 1 && major <= 14)
        fServerVersion = sv2010Minus;
    else if (major >= 15)
        fServerVersion = sv2013Plus;
    return ok;
}

// The first call may cost a request, and a transport exception from it reaches the caller. The
// answer is then remembered; while it stays svUndefined, each call asks again.
TServerVersion TEWSConnection::GetServerVersion() {
    if (fServerVersion == svUndefined) {
        std::string dropped;
        CheckConnection(dropped);
    }
    return fServerVersion;
}

// A reply without a root folder counts as the last page and leaves offset alone. Otherwise offset
// becomes the start of the next page, or 100 when the attribute is missing or unreadable.
bool TEWSConnection::IsLastPageOfResponse(const std::string& xmlResponse, int& offset) {
    pugi::xml_document doc;
    LoadReply(doc, xmlResponse);
    pugi::xml_node root = FindFirst(doc, "m:RootFolder");
    if (!root) return true;
    const bool last = text::SameText(root.attribute("IncludesLastItemInRange").value(), "true");
    offset = text::StrToIntDef(root.attribute("IndexedPagingOffset").value(), 100);
    return last;
}

// Adds two stops to the server's own flag: the offset must grow, and the page must hold something.
// From offset 0 a reply naming 100 goes on; if the next one names 100 again, 100 <= 100 ends the
// paging.
bool TEWSConnection::IsLastPage(const std::string& xmlResponse, int& offset) {
    const int previous = offset;
    if (IsLastPageOfResponse(xmlResponse, offset)) return true;
    // A server that never says "last" would otherwise keep the caller paging forever.
    if (offset <= previous) return true;
    pugi::xml_document doc;
    LoadReply(doc, xmlResponse);
    // The first element under the root folder is the container of the page's entries. If it has no
    // element children the page is empty, and asking further would bring nothing.
    pugi::xml_node list = FindFirst(doc, "m:RootFolder").first_child();
    while (list && list.type() != pugi::node_element) list = list.next_sibling();
    bool any = false;
    for (pugi::xml_node n = list.first_child(); n && !any; n = n.next_sibling())
        any = n.type() == pugi::node_element;
    return !any;
}

// ---------------------------------------------------------------- folders and items

TBaseFolder::TBaseFolder(TEWSConnection* connection, pugi::xml_node node) : fEWSConnection(connection) {
    // Only the fields of this class are filled here: during construction of the base part an
    // override in a derived class is not reached, so a derived class must read its own fields
    // itself.
    if (node) TBaseFolder::ParseXML(node);
}

// Without a folder id nothing is changed. Only direct children are read, so equal names deeper in
// the node do not interfere. Missing counts become 0.
void TBaseFolder::ParseXML(pugi::xml_node node) {
    if (!node) return;
    pugi::xml_node id = node.child("t:FolderId");
    if (!id) return;
    fId = TItemID(id);
    if (pugi::xml_node parent = node.child("t:ParentFolderId")) FParentFolderID = TItemID(parent);
    fFolderClass = node.child_value("t:FolderClass");
    fDisplayName = node.child_value("t:DisplayName");
    fTotalCount = text::StrToIntDef(node.child_value("t:TotalCount"), 0);
    fChildFolderCount = text::StrToIntDef(node.child_value("t:ChildFolderCount"), 0);
    // The server has just described this folder, so its existence needs no further request.
    fIsExist = true;
}

// Only a positive answer is remembered; after a negative one the next call asks the server again.
bool TBaseFolder::GetIsExist() {
    if (!fIsExist) fIsExist = CheckExistense();
    return fIsExist;
}

// An incomplete id gives false without a request. Any error reply counts as not existing, whatever
// its cause, while transport exceptions pass through.
bool TBaseFolder::CheckExistense() {
    if (fId.ID.empty() || fId.ChangeKey.empty() || !fEWSConnection) return false;
    const std::string reply = fEWSConnection->GetData(SoapEnvelope(
        "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape><m:FolderIds>" +
        fId.FolderIdElement() + "</m:FolderIds></m:GetFolder>"));
    std::string message;
    return !fEWSConnection->IsError(reply, message);
}

// The node is not read here; filling the item is left to ParseXML or a derived class.
TBaseItem::TBaseItem(TEWSConnection* connection, pugi::xml_node) : fEWSConnection(connection) {}

// Tells the caller whether the node held an item id; if not, the fields keep their values. The
// parent folder is optional.
bool TBaseItem::ParseBase(pugi::xml_node node) {
    if (!node) return false;
    pugi::xml_node id = node.child("t:ItemId");
    if (!id) return false;
    fID = TItemID(id);
    if (pugi::xml_node parent = node.child("t:ParentFolderId")) FParentFolderID = TItemID(parent);
    return true;
}

void TBaseItem::ParseXML(pugi::xml_node node) { ParseBase(node); }

// Remembers only a positive answer, as the folder version does.
bool TBaseItem::GetIsExist() {
    if (!fIsExist) fIsExist = CheckExistense();
    return fIsExist;
}

bool TBaseItem::CheckExistense() {
    if (fID.ID.empty() || fID.ChangeKey.empty() || !fEWSConnection) return false;
    const std::string reply = fEWSConnection->GetData(SoapEnvelope(
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>" +
        fID.ItemIdElement() + "</m:ItemIds></m:GetItem>"));
    std::string message;
    return !fEWSConnection->IsError(reply, message);
}

// The item is moved to the Deleted Items folder and not erased at once.
bool TBaseItem::Delete(std::string& errorMessage) {
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(
        SoapEnvelope("<m:DeleteItem DeleteType=\"MoveToDeletedItems\"><m:ItemIds>" + fID.ItemIdElement() +
                     "</m:ItemIds></m:DeleteItem>"));
    return !fEWSConnection->IsError(reply, errorMessage);
}

bool TBaseItem::ResolveEmail(const std::string& sourceEmail, std::string& resolvedEmail, std::string& errorMessage,
                             bool uniqueOnly) {
    // Set before any check, so every failure leaves the source address in the result.
    resolvedEmail = sourceEmail;
    errorMessage.clear();
    if (!fEWSConnection) {
        errorMessage = "EWS Connection wasn't set properly.";
        return false;
    }
    const std::string reply = fEWSConnection->GetData(
        SoapEnvelope("<m:ResolveNames ReturnFullContactData=\"true\" SearchScope=\"ActiveDirectory\">"
                     "<m:UnresolvedEntry>" +
                     HtmlSpecialChars(sourceEmail) + "</m:UnresolvedEntry></m:ResolveNames>"));
    if (fEWSConnection->IsError(reply, errorMessage)) return false;
    pugi::xml_document doc;
    LoadReply(doc, reply);
    // IsError lets both a single and a multiple match through, so a strict caller needs this
    // second look at the code. Without uniqueOnly, the first of several candidates is taken.
    if (uniqueOnly) {
        // Several candidates could attribute the mail to another user's address.
        const std::string code = text::Trim(FindFirst(doc, "m:ResponseCode").child_value());
        if (!text::SameText(code, "NoError")) {
            errorMessage = "The address " + sourceEmail + " does not resolve to a single mailbox (" + code + ")";
            return false;
        }
    }
    // If the contact lists no address, the result stays the source address and the call still
    // succeeds.
    if (pugi::xml_node email = FindFirst(doc, "t:EmailAddress")) resolvedEmail = email.child_value();
    return true;
}

}  // namespace talvo::ews
