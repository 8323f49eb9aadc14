/*
 * Carries the gateway's operations as SOAP calls over HTTP with libcurl and pugixml.
 * GetTalvoRelaygateSoap builds a THTTPRIO from the shared registration and sets its address and
 * proxy. Each operation only names its parameters and passes them to Invoke, which builds the
 * envelope, posts it, checks the reply and returns an Answer that is then read as text, boolean or
 * XML. Failures surface as exceptions: ERemotableException for a fault sent by the gateway,
 * ESOAPHTTPException for the rest. The registration should be set before clients are created,
 * because each client keeps its own copy.
 */
#include "gateway/TalvoRelaygate.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <memory>
#include <set>
#include <sstream>

#include "core/Installation.h"
#include "core/CurlCall.h"
#include "core/ProgramLog.h"
#include "core/XmlNames.h"
#include "core/Text.h"

namespace talvo {

namespace {

using xml::ChildByLocalName;
using xml::FirstElement;
using xml::LocalName;
using xml::NamespaceOf;
using xml::TextOf;

// Used twice: to write the request envelope and to recognise a genuine Fault element in the reply.
constexpr const char* cSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
// Enough for any answer of the gateway; more is a broken or hostile peer.
constexpr size_t cMaxAnswerBytes = 16 * 1024 * 1024;

// Guards gRegistration, which is copied in and out whole, so no reader sees a half-written record.
std::mutex gRegistrationLock;
TSoapRegistration gRegistration{Installation::kDefaultGatewayNamespace,
                                Installation::kDefaultGatewayAddress, "", 10000, 30000};

// curl_global_init has to run once for the process, before the first handle is used, whichever
// thread makes the first call.
std::once_flag gCurlInit;

std::mutex gPlainHttpLock;
std::set<std::string> gPlainHttpWarned;

// Warns once per address for the life of the process. The scheme is compared without regard to
// case, but addresses are remembered exactly as written, so two spellings of one address give two
// warnings.
void WarnOncePlainHttp(const std::string& url) {
    if (!text::AsciiLower(url).starts_with("http://")) return;
    {
        std::lock_guard<std::mutex> g(gPlainHttpLock);
        // insert reports false in second when the address is already in the set. The lock ends
        // with this block, so the log is written without it.
        if (!gPlainHttpWarned.insert(url).second) return;
    }
    ProgramLogMessage("Warning: the SMS gateway " + url +
                          " is reached over plain HTTP; the account and the messages travel "
                          "beside the key that opens them. Use an https:// address.",
                      llError);
}

using curlcall::SlistCleanup;
using curlcall::ThreadHandle;

}  // namespace

// Replaces the whole record. Clients that already exist keep the values they were built with.
void RegisterTalvoRelaygateSoap(const TSoapRegistration& registration) {
    std::lock_guard<std::mutex> g(gRegistrationLock);
    gRegistration = registration;
}

void RegisterTalvoRelaygateSoap(const Installation& installation) {
    // Starts from the current record so that the time-outs, which the installation does not supply
    // here, keep their values. The mutex is not recursive, so this function leaves the locking to
    // the two functions it calls.
    TSoapRegistration r = TalvoRelaygateSoapRegistration();
    r.nameSpace = installation.GatewayNamespace();
    r.defaultAddress = installation.GatewayDefaultAddress();
    r.caFile = installation.GatewayCAFile();
    RegisterTalvoRelaygateSoap(r);
}

TSoapRegistration TalvoRelaygateSoapRegistration() {
    std::lock_guard<std::mutex> g(gRegistrationLock);
    return gRegistration;
}

// The reply of one call together with the document that owns it. The result node is only a handle
// into that document, so it must not outlive it. Holding the document by unique_ptr keeps it in
// place when the Answer is moved. The operations read the Answer within the expression that
// creates it and return copies.
struct THTTPRIO::Answer {
    std::unique_ptr<pugi::xml_document> doc;
    pugi::xml_node result;  // the first element of the operation's answer; may be empty

    std::string Text() const { return result ? TextOf(result) : std::string(); }

    // Accepts the two XML Schema spellings, so " True " and "1" both give true. A missing result
    // counts as false, while any other text throws, so an unexpected reply is not mistaken for a
    // plain no.
    bool Boolean() const {
        if (!result) return false;
        const std::string v = text::AsciiLower(text::Trim(TextOf(result)));
        if (v == "true" || v == "1") return true;
        if (v == "false" || v == "0") return false;
        throw ESOAPHTTPException("The gateway answered no boolean: \"" + v + "\"");
    }

    TXMLData Xml() const {
        if (!result) return "";
        std::ostringstream out;
        // Prints the result element with its own tags, not just its content, and without added
        // indentation.
        result.print(out, "", pugi::format_raw);
        return out.str();
    }
};

THTTPRIO::THTTPRIO(TSoapRegistration registration) : fRegistration(std::move(registration)) {}

// Takes effect with the next call; an Invoke already running works on the copy it made at its
// start.
void THTTPRIO::SetURL(const std::string& url) {
    std::lock_guard<std::mutex> g(fLock);
    fTransport.url = url;
}

std::string THTTPRIO::URL() const {
    std::lock_guard<std::mutex> g(fLock);
    return fTransport.url;
}

void THTTPRIO::SetProxy(const std::string& host, int port, const std::string& login,
                        const std::string& password) {
    // All four proxy values change under one lock, so a call cannot pair the host of one setting
    // with the port or login of another.
    std::lock_guard<std::mutex> g(fLock);
    fTransport.proxyHost = host;
    fTransport.proxyPort = port;
    fTransport.proxyLogin = login;
    fTransport.proxyPassword = password;
}

// Performs one complete request and reply. The parameters become child elements of the operation
// in the order given. The returned Answer may hold an empty result when the operation's reply
// element has no child; Text, Boolean and Xml then give an empty string, false and an empty
// string.
THTTPRIO::Answer THTTPRIO::Invoke(const char* operation,
                                  std::initializer_list<std::pair<const char*, std::string>> params) {
    Transport t;
    {
        // Copies the settings and lets go of the lock, so that a slow network call does not block
        // SetURL or SetProxy.
        std::lock_guard<std::mutex> g(fLock);
        t = fTransport;
    }
    const std::string& ns = fRegistration.nameSpace;

    pugi::xml_document request;
    auto decl = request.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    auto envelope = request.append_child("soap:Envelope");
    envelope.append_attribute("xmlns:soap") = cSoapEnvelopeNamespace;
    envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    auto op = envelope.append_child("soap:Body").append_child(operation);
    // Declared as the default namespace, so the parameter elements below inherit it without a
    // prefix of their own.
    op.append_attribute("xmlns") = ns.c_str();
    for (const auto& [name, value] : params)
        op.append_child(name).text().set(text::SanitizeUtf8(value).c_str());
    std::ostringstream requestText;
    request.save(requestText, "", pugi::format_raw, pugi::encoding_utf8);
    // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so this string must stay alive
    // and unchanged until the transfer is over.
    const std::string body = requestText.str();

    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* const h = ThreadHandle();
    if (!h) throw ESOAPHTTPException("Cannot create an HTTP session");
    WarnOncePlainHttp(t.url);

    std::unique_ptr<curl_slist, SlistCleanup> headers;
    // Adds one line to the header list. If the append fails, the old list still belongs to the
    // unique_ptr and is freed when the exception leaves.
    auto addHeader = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw ESOAPHTTPException("Out of memory");
        (void)headers.release();
        // The append usually returns the same head pointer again. Ownership is therefore released
        // first; a plain reset would free the list that has just been extended.
        headers.reset(l);
    };
    addHeader("Content-Type: text/xml; charset=utf-8");
    // Namespace and operation are joined with nothing between them, so any separator must be the
    // last character of the namespace: "urn:x/" gives "urn:x/WebservicesEnabled".
    addHeader("SOAPAction: \"" + ns + operation + "\"");
    // A header name without a value makes libcurl drop that header. Otherwise it could send
    // "Expect: 100-continue" with larger bodies and wait for the server's go-ahead.
    addHeader("Expect:");

    std::string answer;
    // Starts empty, so that after a failure the code can tell whether libcurl wrote a detailed
    // message or only the general text for the code is available.
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = h;
    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the account and message are not posted to another address. A
    // 3xx reply ends in the status check below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TalvoSMS Relaygate");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, fRegistration.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, fRegistration.timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &curlcall::WriteCappedBody<cMaxAnswerBytes>);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name; the option above checks that
    // it comes from a trusted authority.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The store is cached only when it comes from a bundle file alone (the bundle
    // holds every certificate of the system's hashed folder); each call still
    // opens a connection of its own.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!fRegistration.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, fRegistration.caFile.c_str());
    // Both a host and a positive port are needed. The port starts at 0, so a client on which
    // SetProxy was never called connects directly.
    if (!t.proxyHost.empty() && t.proxyPort > 0) {
        curl_easy_setopt(c, CURLOPT_PROXY, t.proxyHost.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(t.proxyPort));
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (!t.proxyLogin.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, t.proxyLogin.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, t.proxyPassword.c_str());
            // Lets libcurl pick among the authentication methods the proxy offers.
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
    } else {
        // No proxy, and none taken from the environment either.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }

    const CURLcode rc = curl_easy_perform(c);
    // Covers transport failures only. A reply with an HTTP error status still counts as CURLE_OK
    // and is judged further down.
    if (rc != CURLE_OK)
        throw ESOAPHTTPException(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    Answer a;
    a.doc = std::make_unique<pugi::xml_document>();
    // The body is parsed before the status is judged, because SOAP 1.1 sends faults with HTTP
    // status 500. The gateway's own message then reaches the caller instead of a bare "HTTP error
    // 500".
    const pugi::xml_parse_result parsed = a.doc->load_buffer(answer.data(), answer.size());
    pugi::xml_node soapBody;
    if (parsed) {
        pugi::xml_node env = FirstElement(*a.doc);
        // Names are compared without their prefix, since the server is free to choose its own,
        // such as "soap:" or "s:".
        if (env && LocalName(env.name()) == "Envelope") soapBody = ChildByLocalName(env, "Body");
    }
    pugi::xml_node first = soapBody ? FirstElement(soapBody) : pugi::xml_node();
    // The namespace is checked as well, so that an element that merely happens to be called Fault
    // is not taken for a SOAP fault.
    if (first && LocalName(first.name()) == "Fault" && NamespaceOf(first) == cSoapEnvelopeNamespace) {
        std::string message = text::Trim(TextOf(ChildByLocalName(first, "faultstring")));
        // Falls back from faultstring to faultcode and then to a fixed text, so the exception
        // always carries a message.
        if (message.empty()) message = text::Trim(TextOf(ChildByLocalName(first, "faultcode")));
        throw ERemotableException(message.empty() ? std::string("SOAP fault") : message);
    }
    // Only 200 is accepted; a reply such as 202 is an error even though it is in the success
    // range.
    if (status != 200) throw ESOAPHTTPException(text::Format("HTTP error %ld", status));
    // Reached with status 200 when the text is not XML, is no envelope or has an empty Body. The
    // parser's description is added only in the first case.
    if (!first)
        throw ESOAPHTTPException(std::string("The gateway's answer is no SOAP message") +
                                 (parsed ? "" : std::string(": ") + parsed.description()));
    // Steps over the operation's wrapper element to its first child. In a Body holding
    // WebservicesEnabledResponse with WebservicesEnabledResult "true" inside, the result is the
    // inner element and Boolean gives true.
    a.result = FirstElement(first);
    return a;
}

std::string THTTPRIO::GWT_SendSMSCrypt(const std::string& LoginName, const std::string& password,
                                       const std::string& Sender, const std::string& Recipient,
                                       const std::string& Text, const std::string& Name,
                                       const std::string& CryptPassword) {
    // The strings in the list become XML element names, where case counts: "password" here and
    // "Password" in the next operation are different elements and must stay as they are.
    return Invoke("GWT_SendSMSCrypt", {{"LoginName", LoginName},
                                       {"password", password},
                                       {"Sender", Sender},
                                       {"Recipient", Recipient},
                                       {"Text", Text},
                                       {"Name", Name},
                                       {"CryptPassword", CryptPassword}})
        .Text();
}

// Returns the gateway's text unchanged. SendSmsToGateway takes the count off its front and
// interprets the remainder. UserMessageID is always sent, as "0" when no delivery report is
// wanted.
std::string THTTPRIO::GWT_NewSendSMSCrypt(const std::string& LoginName, const std::string& Password,
                                          const std::string& Sender, const std::string& Recipient,
                                          const std::string& Text, const std::string& Name,
                                          const std::string& CryptPassword, int UserMessageID) {
    return Invoke("GWT_NewSendSMSCrypt", {{"LoginName", LoginName},
                                          {"Password", Password},
                                          {"Sender", Sender},
                                          {"Recipient", Recipient},
                                          {"Text", Text},
                                          {"Name", Name},
                                          {"CryptPassword", CryptPassword},
                                          {"UserMessageID", text::IntToStr(UserMessageID)}})
        .Text();
}

// Gives the result element as XML text for the caller to parse, or an empty string when the reply
// has no result.
TXMLData THTTPRIO::SMS_ResultDelivery(const std::string& Name, const std::string& Password,
                                      const std::string& ListUserID, const std::string& CryptPassword) {
    return Invoke("SMS_ResultDelivery", {{"Name", Name},
                                         {"Password", Password},
                                         {"ListUserID", ListUserID},
                                         {"CryptPassword", CryptPassword}})
        .Xml();
}

// Sends the operation element without children. It needs no account, which lets
// IsWebServiceEnabled ask this before it seals any credentials.
bool THTTPRIO::WebservicesEnabled() { return Invoke("WebservicesEnabled", {}).Boolean(); }

// False means that the gateway said no or gave no result; a failed call throws instead, and
// IsWebServiceEnabled relies on that difference to decide whether to search further.
bool THTTPRIO::LoginExistCrypt(const std::string& name, const std::string& pass,
                               const std::string& CryptPassword) {
    return Invoke("LoginExistCrypt", {{"name", name}, {"pass", pass}, {"CryptPassword", CryptPassword}})
        .Boolean();
}

TXMLData THTTPRIO::GetIncomingMessages(const std::string& userName, const std::string& password,
                                       const std::string& salt, int lastReceivedMessageId) {
    return Invoke("GetIncomingMessages",
                  {{"userName", userName},
                   {"password", password},
                   {"salt", salt},
                   {"lastReceivedMessageId", text::IntToStr(lastReceivedMessageId)}})
        .Xml();
}

// False can also mean that the reply held no result element, so it does not prove an explicit
// refusal.
bool THTTPRIO::UpdateIncomingMessagesStatus(const std::string& userName, const std::string& password,
                                            const std::string& cryptoToken,
                                            const std::string& messageIdentifiers) {
    return Invoke("UpdateIncomingMessagesStatus", {{"userName", userName},
                                                   {"password", password},
                                                   {"cryptoToken", cryptoToken},
                                                   {"messageIdentifiers", messageIdentifiers}})
        .Boolean();
}

TXMLData THTTPRIO::GetUncollectedIncomingMessages(const std::string& userName,
                                                  const std::string& password,
                                                  const std::string& cryptoToken) {
    // The salt parameter is called "cryptoToken" here and in the status update, but "salt" in
    // GetIncomingMessages; each operation has to keep its own element name.
    return Invoke("GetUncollectedIncomingMessages",
                  {{"userName", userName}, {"password", password}, {"cryptoToken", cryptoToken}})
        .Xml();
}

// Gives a client ready for use without contacting the gateway, so a wrong address shows only at
// the first operation.
TalvoRelaygateSoapPtr GetTalvoRelaygateSoap(bool useWSDL, const std::string& address,
                                            std::shared_ptr<THTTPRIO> httpRio,
                                            const std::string& proxyAddress, int proxyPort,
                                            const std::string& proxyLogin,
                                            const std::string& proxyPassword) {
    if (useWSDL) {
        ProgramLogMessage("GetTalvoRelaygateSoap: binding through the service description is not available",
                          llError);
        return nullptr;
    }
    const TSoapRegistration registration = TalvoRelaygateSoapRegistration();
    // Only a newly made client takes the current registration. One that is passed in keeps its own
    // namespace and time-outs, although the default address used below comes from the current
    // record.
    if (!httpRio) httpRio = std::make_shared<THTTPRIO>(registration);
    httpRio->SetURL(address.empty() ? registration.defaultAddress : address);
    // When the condition fails nothing is changed, so a reused client keeps the proxy it already
    // had.
    if (!proxyAddress.empty() && proxyPort > 0)
        httpRio->SetProxy(proxyAddress, proxyPort, proxyLogin, proxyPassword);
    return httpRio;
}

}  // namespace talvo
