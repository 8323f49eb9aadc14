/*
 * Runs a SOAP gateway inside the test process, over HTTP or HTTPS, on a thread of its own. A POST
 * goes to State::Handle, where Check validates and deciphers the request; then an outage, a queued
 * reaction or the built-in rules decide the answer, and Record keeps the call for the test to
 * inspect. Tests change accounts, messages and reactions while the server runs, so this data is
 * shared under State::lock. Start must come before Url or Port, since the port may be chosen by
 * the system. Stop wakes handlers that are sleeping, so that the server thread can be joined soon.
 */
#include "FakeGateway.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "core/XmlNames.h"
#include "support/Wait.h"

namespace talvo::test {

namespace {

using xml::ChildByLocalName;
using xml::Elements;
using xml::FirstElement;
using xml::LocalName;
using xml::NamespaceOf;
using xml::TextOf;

// Used both to write answers and to recognise requests, so the two sides cannot drift apart.
constexpr const char* cSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";

// One counter for the whole process, so calls to several fakes can be put in order of arrival. It
// rises before the request is checked, so refused requests take a number too.
std::atomic<uint64_t> gSequence{0};

// Decides how a result enters the answer: Xml is copied in as child elements, the other two are
// written as text.
enum class ResultKind { String, Boolean, Xml };

// Describes one operation as Check and Handle need it: what the request must contain, which
// parameters are enciphered and which two hold the credentials.
struct OpSpec {
    const char* name;
    // Compared as a whole list, so the order, the number and the letter case must all match.
    std::vector<std::string> params;
    std::string saltParam;             // empty: no credentials
    std::vector<std::string> sealed;   // enciphered with the salt
    std::string loginParam;
    std::string passwordParam;
    std::vector<std::string> integers;
    ResultKind result;
};

// The table is built on the first call and never changed, so the pointers from FindOp stay valid.
// The spelling differs between operations, as with password and Password, and must be kept because
// names are compared exactly.
const std::vector<OpSpec>& Operations() {
    static const std::vector<OpSpec> ops = {
        {"GWT_SendSMSCrypt",
         {"LoginName", "password", "Sender", "Recipient", "Text", "Name", "CryptPassword"},
         "CryptPassword",
         {"LoginName", "password", "Sender", "Recipient", "Text", "Name"},
         "LoginName",
         "password",
         {},
         ResultKind::String},
        {"GWT_NewSendSMSCrypt",
         {"LoginName", "Password", "Sender", "Recipient", "Text", "Name", "CryptPassword", "UserMessageID"},
         "CryptPassword",
         {"LoginName", "Password", "Sender", "Recipient", "Text", "Name"},
         "LoginName",
         "Password",
         {"UserMessageID"},
         ResultKind::String},
        {"SMS_ResultDelivery",
         {"Name", "Password", "ListUserID", "CryptPassword"},
         "CryptPassword",
         {"Name", "Password"},
         "Name",
         "Password",
         {},
         ResultKind::Xml},
        {"WebservicesEnabled", {}, "", {}, "", "", {}, ResultKind::Boolean},
        {"LoginExistCrypt",
         {"name", "pass", "CryptPassword"},
         "CryptPassword",
         {"name", "pass"},
         "name",
         "pass",
         {},
         ResultKind::Boolean},
        {"GetIncomingMessages",
         {"userName", "password", "salt", "lastReceivedMessageId"},
         "salt",
         {"userName", "password"},
         "userName",
         "password",
         {"lastReceivedMessageId"},
         ResultKind::Xml},
        {"UpdateIncomingMessagesStatus",
         {"userName", "password", "cryptoToken", "messageIdentifiers"},
         "cryptoToken",
         {"userName", "password"},
         "userName",
         "password",
         {},
         ResultKind::Boolean},
        {"GetUncollectedIncomingMessages",
         {"userName", "password", "cryptoToken"},
         "cryptoToken",
         {"userName", "password"},
         "userName",
         "password",
         {},
         ResultKind::Xml},
    };
    return ops;
}

// Returns null for an unknown name, which Check reports as a protocol error and Queue as an
// invalid argument.
const OpSpec* FindOp(const std::string& name) {
    for (const auto& op : Operations())
        if (name == op.name) return &op;
    return nullptr;
}

// Builds the envelope and lets fill add the content of the body. The document ends with this call,
// so fill must not keep the node.
std::string Envelope(const std::function<void(pugi::xml_node body)>& fill) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    auto env = doc.append_child("soap:Envelope");
    env.append_attribute("xmlns:soap") = cSoapNs;
    env.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    fill(env.append_child("soap:Body"));
    std::ostringstream out;
    // Raw format adds no indentation, so no white space gets between the elements of an answer.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// The codes passed in begin with "soap:", a prefix that is declared by the envelope around them.
std::string FaultEnvelope(const std::string& code, const std::string& message) {
    return Envelope([&](pugi::xml_node body) {
        auto fault = body.append_child("soap:Fault");
        fault.append_child("faultcode").text().set(code.c_str());
        fault.append_child("faultstring").text().set(message.c_str());
        fault.append_child("detail");
    });
}

nlohmann::json ToJson(const TFakeCall& c) {
    nlohmann::json params = nlohmann::json::array();
    // An array of pairs and not an object, so that the log keeps the order of the parameters and
    // any repeated name.
    for (const auto& [k, v] : c.params) params.push_back({{"name", k}, {"value", v}});
    nlohmann::json j = {{"sequence", c.sequence},
                        {"time", datetime::Format("yyyy-mm-dd hh:nn:ss.zzz", datetime::Now())},
                        {"op", c.op},
                        {"soapAction", c.soapAction},
                        {"params", params},
                        {"salt", c.salt},
                        {"deciphered", c.deciphered},
                        {"credentialsOk", c.credentialsOk},
                        {"outcome", c.outcome}};
    if (!c.via.empty()) j["via"] = c.via;
    if (!c.protocolError.empty()) j["protocolError"] = c.protocolError;
    return j;
}

}  // namespace

// Returns the first match. A missing parameter and an empty one both give an empty string.
std::string TFakeCall::Param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return "";
}

// Looks among the deciphered values, so a parameter that was sent in the clear gives an empty
// string here.
std::string TFakeCall::Plain(const std::string& name) const {
    auto it = deciphered.find(name);
    return it == deciphered.end() ? std::string() : it->second;
}

// Lives on the heap behind d, so its address stays fixed for the server's callback, which holds a
// plain pointer to it.
struct TFakeGateway::State {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    // Guards the data below that tests and handlers share. The options are set in the constructor
    // and just read afterwards.
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;

    std::string login = "gateway-user";
    std::string password = "gateway-password";
    bool webservicesEnabled = true;
    // While empty, a send is answered with the computed number of parts.
    std::string sendAnswer;
    struct Scripted {
        TFakeReaction reaction;
        std::string holdUntilFile;
    };
    // One queue for each operation, first in, first out; a reaction is used up by one call.
    std::map<std::string, std::deque<Scripted>> reactions;
    // Zero means that an accepted send creates no delivery report.
    int deliveryAfterSend = 0;
    std::vector<std::pair<int, int>> deliveries;  // (id, code) in the order they arose
    std::vector<TFakeIncoming> incoming;
    // The set finds repeats, while the vector beside it keeps the order in which ids were first
    // acknowledged.
    std::set<int> acknowledged;
    std::vector<int> acknowledgedOrder;
    // Also decides when an incoming message becomes visible, through its afterSends.
    int acceptedSends = 0;
    std::vector<TFakeCall> calls;
    // While this file exists every call fails: a SOAP fault, HTTP 500 and a time-out in turn.
    std::string outageFile;
    int outageDelayMs = 20000;
    // Shared by all operations, so the turn moves on with any valid call made during the outage.
    int outageTurn = 0;

    void Handle(const httplib::Request& req, httplib::Response& res);
    bool Check(const httplib::Request& req, TFakeCall& call, const OpSpec*& spec);
    void Record(const TFakeCall& call);
    bool SleepFor(int ms);  // false once the fake stops
};

bool TFakeGateway::State::SleepFor(int ms) {
    std::unique_lock<std::mutex> g(lock);
    // wait_for returns the value of stopping, hence the negation. The lock is released during the
    // wait, so other handlers and the setters can go on.
    return !wake.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopping; });
}

// The file is written under the lock so that lines of parallel calls do not mix. It is opened for
// appending and closed again per call, so another process can read finished lines while the fake
// runs.
void TFakeGateway::State::Record(const TFakeCall& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
    if (!options.logFile.empty()) {
        std::ofstream out(options.logFile, std::ios::app);
        out << ToJson(call).dump() << "\n";
    }
}

// False (with call.protocolError) when the request is not what a gateway accepts.
bool TFakeGateway::State::Check(const httplib::Request& req, TFakeCall& call, const OpSpec*& spec) {
    const std::string& ns = options.nameSpace;
    // The headers are copied before the first check, so a refused request is still recorded with
    // what it sent.
    call.contentType = req.get_header_value("Content-Type");
    call.via = req.get_header_value("Via");
    call.soapAction = req.get_header_value("SOAPAction");
    std::string action = call.soapAction;
    // SOAP 1.1 clients commonly put the action in quotes; it is accepted with or without them.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    // A prefix test, because a charset usually follows the media type.
    if (!text::AsciiLower(call.contentType).starts_with("text/xml")) {
        call.protocolError = "Content-Type is not text/xml: " + call.contentType;
        return false;
    }
    // The operation name is what follows the namespace directly, so the namespace must end with
    // its own separator. The assignment inside the condition sets spec; on failure it is null and
    // Handle returns without using it.
    if (!action.starts_with(ns) || !(spec = FindOp(action.substr(ns.size())))) {
        call.protocolError = "unknown SOAPAction: " + call.soapAction;
        return false;
    }
    // Set once the action is known. Requests refused before this have an empty op, so Calls(op)
    // does not find them but ProtocolErrors does.
    call.op = spec->name;
    pugi::xml_document doc;
    if (!doc.load_buffer(req.body.data(), req.body.size())) {
        call.protocolError = "the request is no XML";
        return false;
    }
    auto top = Elements(doc);
    // Names are compared without their prefix but together with the namespace, so a client may
    // choose any prefix.
    if (top.size() != 1 || LocalName(top[0].name()) != "Envelope" || NamespaceOf(top[0]) != cSoapNs) {
        call.protocolError = "no SOAP 1.1 envelope";
        return false;
    }
    pugi::xml_node body;
    for (auto e : Elements(top[0]))
        if (LocalName(e.name()) == "Body" && NamespaceOf(e) == cSoapNs) body = e;
    // A missing Body gives an empty list, which the next check reports.
    auto ops = body ? Elements(body) : std::vector<pugi::xml_node>{};
    if (ops.size() != 1) {
        call.protocolError = "the body must hold one operation element";
        return false;
    }
    // The action in the header and the element in the body must name the same operation.
    if (LocalName(ops[0].name()) != spec->name || NamespaceOf(ops[0]) != ns) {
        call.protocolError = std::string("operation element ") + ops[0].name() + " in namespace \"" +
                             NamespaceOf(ops[0]) + "\" does not match the SOAPAction";
        return false;
    }
    std::vector<std::string> names;
    for (auto p : Elements(ops[0])) {
        names.push_back(LocalName(p.name()));
        // Stored before the checks on them, so the log of a refused call shows the parameters read
        // so far.
        call.params.emplace_back(LocalName(p.name()), TextOf(p));
        if (NamespaceOf(p) != ns) {
            call.protocolError = "parameter " + names.back() + " is not in the gateway's namespace";
            return false;
        }
    }
    if (names != spec->params) {
        call.protocolError = "parameters " + text::Join(names, ",") + " where " +
                             text::Join(spec->params, ",") + " are expected";
        return false;
    }
    for (const auto& name : spec->integers) {
        if (!text::TryStrToInt(call.Param(name))) {
            call.protocolError = name + " is no integer: " + call.Param(name);
            return false;
        }
    }
    // An operation without a salt has no credentials to check; Handle lets it through because its
    // loginParam is empty.
    if (!spec->saltParam.empty()) {
        call.salt = call.Param(spec->saltParam);
        for (const auto& name : spec->sealed) {
            try {
                // The key comes from the request itself, in the parameter that saltParam names. A
                // failure here counts as a protocol error, unlike a wrong password.
                call.deciphered[name] = TCryptoUtils::DecryptText(call.Param(name), call.salt);
            } catch (const std::exception& e) {
                call.protocolError = "cannot decipher " + name + ": " + e.what();
                return false;
            }
        }
        // Taken as late as this because SetAccount may change the account from the test's thread.
        std::lock_guard<std::mutex> g(lock);
        // Wrong credentials do not make Check fail. The flag is recorded and Handle decides what
        // follows from it.
        call.credentialsOk =
            call.Plain(spec->loginParam) == login && call.Plain(spec->passwordParam) == password;
    }
    return true;
}

// Settles the answer in a fixed order: protocol error, raw body, HTTP error, fault, then a result.
// Whichever branch is taken, the call is recorded once, before the response leaves, so a client
// that has its answer finds the call in Calls.
void TFakeGateway::State::Handle(const httplib::Request& req, httplib::Response& res) {
    TFakeCall call;
    call.sequence = ++gSequence;
    const OpSpec* spec = nullptr;
    // A refused request returns before the queue is touched, so it does not use up a scripted
    // reaction.
    if (!Check(req, call, spec)) {
        call.outcome = "fault: " + call.protocolError;
        Record(call);
        // SOAP 1.1 over HTTP sends a fault with status 500, so a client must read the body to tell
        // it from a plain server error.
        res.status = 500;
        res.set_content(FaultEnvelope("soap:Client", call.protocolError), "text/xml; charset=utf-8");
        return;
    }

    std::optional<TFakeReaction> reaction;
    std::string holdUntilFile;
    {
        std::lock_guard<std::mutex> g(lock);
        // The reaction is taken out under the lock, so two parallel calls cannot get the same one.
        // The indexing creates an empty queue for an operation that has none.
        auto& q = reactions[spec->name];
        struct stat st {};
        // Looked up on each valid call, so creating or deleting the file switches the outage while
        // the fake runs. Queued reactions are kept for afterwards.
        if (!outageFile.empty() && ::stat(outageFile.c_str(), &st) == 0) {
            // The first call gets a fault, the second a 500 at once, the third a 500 after
            // outageDelayMs, and the fourth a fault again.
            switch (outageTurn++ % 3) {
            case 0: reaction = TFakeReaction{std::nullopt, std::string("Service unavailable"), 0, 0}; break;
            case 1: reaction = TFakeReaction{std::nullopt, std::nullopt, 500, 0}; break;
            default: reaction = TFakeReaction{std::nullopt, std::nullopt, 500, outageDelayMs}; break;
            }
        } else if (!q.empty()) {
            reaction = q.front().reaction;
            holdUntilFile = q.front().holdUntilFile;
            q.pop_front();
        }
    }
    if (reaction && !holdUntilFile.empty()) {
        // Creates a marker file beside the awaited one, which tells whoever scripted the hold that
        // the call has arrived.
        std::ofstream(holdUntilFile + ".holding").flush();
        // With a hold file delayMs is the longest wait and not a fixed delay; zero gives 20000 ms.
        const auto limit = std::chrono::milliseconds(reaction->delayMs > 0 ? reaction->delayMs : 20000);
        const auto until = std::chrono::steady_clock::now() + limit;
        struct stat st {};
        // Ends when the file appears, when the limit is reached or when the fake stops. It waits
        // without holding the lock, so other calls are answered meanwhile.
        while (::stat(holdUntilFile.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until &&
               SleepFor(10)) {
        }
    } else if (reaction && reaction->delayMs > 0) {
        SleepFor(reaction->delayMs);
    }
    // Status 200 means a raw body: it is sent as it stands, without an envelope and without regard
    // to the credentials. Status 0 leads on to the ordinary answer.
    if (reaction && reaction->httpStatus == 200) {
        const std::string body = reaction->answer.value_or("");
        call.outcome = "raw " + std::to_string(body.size()) + " bytes";
        Record(call);
        res.status = 200;
        res.set_content(body, "text/xml; charset=utf-8");
        return;
    }
    if (reaction && reaction->httpStatus > 0) {
        call.outcome = "http " + std::to_string(reaction->httpStatus);
        Record(call);
        res.status = reaction->httpStatus;
        res.set_content("The gateway is not available", "text/plain");
        return;
    }
    std::optional<std::string> fault = reaction ? reaction->fault : std::nullopt;
    // A scripted fault goes before the one for a wrong login, and a scripted answer does not get
    // past the login check. LoginExistCrypt is left out because wrong credentials are its regular
    // answer "false".
    if (!fault && !spec->loginParam.empty() && !call.credentialsOk &&
        std::string(spec->name) != "LoginExistCrypt")
        fault = "Login or password is incorrect";
    if (fault) {
        call.outcome = "fault: " + *fault;
        Record(call);
        res.status = 500;
        res.set_content(FaultEnvelope("soap:Server", *fault), "text/xml; charset=utf-8");
        return;
    }

    // The result, scripted or by the gateway's rules.
    std::string result;
    pugi::xml_document xmlResult;
    const std::string op = spec->name;
    {
        // Held until the result is complete, so messages, reports and the count of sends belong to
        // one moment.
        std::lock_guard<std::mutex> g(lock);
        // A message with afterSends 2 appears once two sends were accepted; with 0 it is there
        // from the start.
        auto visible = [&](const TFakeIncoming& m) { return m.afterSends <= acceptedSends; };
        auto addMessages = [&](pugi::xml_node list, int after, bool uncollectedOnly) {
            for (const auto& m : incoming) {
                // The bound is exclusive: after id 5 the list begins with 6. Acknowledged messages
                // are left out just for the uncollected list.
                if (!visible(m) || m.id <= after || (uncollectedOnly && acknowledged.count(m.id))) continue;
                auto e = list.append_child("Message");
                e.append_attribute("ID") = m.id;
                e.append_attribute("Date") = m.date.c_str();
                e.append_attribute("Sender") = m.sender.c_str();
                e.append_attribute("Recipient") = m.recipient.c_str();
                e.append_attribute("Count") = m.count;
                e.append_child("Body").text().set(m.body.c_str());
            }
        };
        // A scripted answer replaces the rules along with their effects, so a scripted status
        // update acknowledges nothing. Sends are still counted further down.
        if (reaction && reaction->answer) {
            result = *reaction->answer;
            // The text is parsed because results of this kind enter the answer as elements.
            if (spec->result == ResultKind::Xml) xmlResult.load_string(result.c_str());
        } else if (op == "WebservicesEnabled") {
            result = webservicesEnabled ? "true" : "false";
        } else if (op == "LoginExistCrypt") {
            result = call.credentialsOk ? "true" : "false";
        } else if (op == "GWT_SendSMSCrypt" || op == "GWT_NewSendSMSCrypt") {
            // A text that counts as three parts is answered with "3|OK" unless a fixed answer was
            // set.
            result = !sendAnswer.empty() ? sendAnswer
                                         : std::to_string(TUtils::GetSmsCount(call.Plain("Text"))) + "|OK";
        } else if (op == "SMS_ResultDelivery") {
            auto list = xmlResult.append_child("DeliveryReports");
            // The response element sets the gateway's namespace as the default; the empty xmlns
            // takes the list and its children out of it again.
            list.append_attribute("xmlns") = "";
            for (const auto& idText : text::Split(call.Param("ListUserID"), ",")) {
                const auto id = text::TryStrToInt(text::Trim(idText));
                // Entries that are no integers are skipped and do not spoil the rest of the list.
                if (!id) continue;
                // Every report stored for the id is returned, oldest first. Nothing is removed, so
                // asking again gives the same reports.
                for (const auto& [historyId, code] : deliveries) {
                    if (historyId != *id) continue;
                    auto e = list.append_child("DeliveryReport");
                    e.append_child("SMSDelivery").text().set(code);
                    e.append_child("UserMessageID").text().set(historyId);
                }
            }
        } else if (op == "GetUncollectedIncomingMessages" || op == "GetIncomingMessages") {
            auto list = xmlResult.append_child("IncomingMessages");
            list.append_attribute("xmlns") = "";
            // This operation lists by id alone and also returns acknowledged messages. The other
            // one passes the lowest integer as its bound, so there the acknowledgement decides.
            if (op == "GetIncomingMessages")
                addMessages(list, text::StrToIntDef(call.Param("lastReceivedMessageId"), 0), false);
            else
                addMessages(list, INT32_MIN, true);
        } else if (op == "UpdateIncomingMessagesStatus") {
            // These ids are separated by semicolons, those of SMS_ResultDelivery by commas.
            for (const auto& idText : text::Split(call.Param("messageIdentifiers"), ";")) {
                const auto id = text::TryStrToInt(text::Trim(idText));
                // insert tells whether the id is new, so a repeated id is listed once. The id need
                // not belong to a known message.
                if (id && acknowledged.insert(*id).second) acknowledgedOrder.push_back(*id);
            }
            result = "true";
        }
        // The send counts as accepted when the part after the first bar begins with OK in any
        // case: "2|OK" and a bare "ok" do, "0|Error" does not. Scripted answers are judged in the
        // same way.
        if ((op == "GWT_SendSMSCrypt" || op == "GWT_NewSendSMSCrypt") &&
            text::AsciiUpper(text::Trim(result.substr(result.find('|') == std::string::npos
                                                          ? 0
                                                          : result.find('|') + 1)))
                .starts_with("OK")) {
            ++acceptedSends;
            // GWT_SendSMSCrypt has no UserMessageID, so its id is 0 and no report arises. With id
            // 15 and a delivery code of 3 the pair (15, 3) is added.
            const int id = text::StrToIntDef(call.Param("UserMessageID"), 0);
            if (id > 0 && deliveryAfterSend > 0) deliveries.emplace_back(id, deliveryAfterSend);
        }
    }
    if (spec->result == ResultKind::Xml) {
        std::ostringstream x;
        xmlResult.save(x, "", pugi::format_raw | pugi::format_no_declaration);
        // This text is for the recorded outcome; the answer itself is built from the nodes.
        result = x.str();
    }
    call.outcome = "answer: " + result;
    Record(call);

    const std::string body = Envelope([&](pugi::xml_node soapBody) {
        auto response = soapBody.append_child((op + "Response").c_str());
        response.append_attribute("xmlns") = options.nameSpace.c_str();
        auto r = response.append_child((op + "Result").c_str());
        if (spec->result == ResultKind::Xml) {
            // The nodes belong to another document, so they are copied with everything below them.
            for (auto c = xmlResult.first_child(); c; c = c.next_sibling()) r.append_copy(c);
        } else {
            r.text().set(result.c_str());
        }
    });
    res.status = 200;
    res.set_content(body, "text/xml; charset=utf-8");
}

TFakeGateway::TFakeGateway() : TFakeGateway(Options{}) {}

// An empty namespace in the options stands for the installation's default one.
TFakeGateway::TFakeGateway(Options options) : d(std::make_unique<State>()) {
    d->options = std::move(options);
    if (d->options.nameSpace.empty()) d->options.nameSpace = Installation::kDefaultGatewayNamespace;
}

// The server's callback holds a plain pointer to State, so the server must have ended before State
// is destroyed.
TFakeGateway::~TFakeGateway() { Stop(); }

// Does nothing while a server exists. TLS is used when both the certificate and the key file are
// given; one alone leaves the fake on plain HTTP.
void TFakeGateway::Start() {
    if (d->server) return;
    if (!d->options.certFile.empty() && !d->options.keyFile.empty()) {
        auto ssl = std::make_unique<httplib::SSLServer>(d->options.certFile.c_str(),
                                                        d->options.keyFile.c_str());
        if (!ssl->is_valid()) throw std::runtime_error("fake gateway: cannot load the TLS certificate");
        d->server = std::move(ssl);
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    d->server->set_read_timeout(5, 0);
    d->server->set_write_timeout(5, 0);
    d->server->set_payload_max_length(4 * 1024 * 1024);
    State* s = d.get();
    // Any path is accepted, as the SOAPAction header alone selects the operation.
    d->server->Post(".*", [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); });
    {
        std::lock_guard<std::mutex> g(d->lock);
        // A former Stop left this set, and after a restart SleepFor would then return at once.
        d->stopping = false;
    }
    // Binding happens here and not on the server thread, so the port is known and a failure can be
    // thrown to the caller. A port of 0 in the options lets the system choose.
    d->port = d->options.port > 0
                  ? (d->server->bind_to_port(d->options.host.c_str(), d->options.port) ? d->options.port : -1)
                  : d->server->bind_to_any_port(d->options.host.c_str());
    if (d->port <= 0) {
        // Start takes a server that exists for a running one, so it must go before another attempt
        // can work.
        d->server.reset();
        throw std::runtime_error("fake gateway: cannot listen on " + d->options.host);
    }
    d->thread = std::thread([s] { s->server->listen_after_bind(); });
    // A stop() that comes before the loop runs does nothing, and the loop would then
    // never end: a test that is over at once must not hang in Stop().
    WaitUntil([&] { return d->server->is_running(); }, std::chrono::seconds(5));
}

// The order matters: the flag is set under the lock, sleepers are woken, and then the server is
// stopped and joined. Without the wake-up the join could last as long as a scripted delay.
void TFakeGateway::Stop() {
    if (!d->server) return;
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->server->stop();
    if (d->thread.joinable()) d->thread.join();
    d->server.reset();
}

// Holds the real port once Start has returned. The scheme follows the same test on the two files
// as in Start.
std::string TFakeGateway::Url() const {
    const bool tls = !d->options.certFile.empty() && !d->options.keyFile.empty();
    return std::string(tls ? "https://" : "http://") + d->options.host + ":" + std::to_string(d->port) +
           "/relaygate/TalvoRelaygate.asmx";
}

int TFakeGateway::Port() const { return d->port; }

// Both values change under one lock, so a call is never checked against a new login with an old
// password.
void TFakeGateway::SetAccount(const std::string& login, const std::string& password) {
    std::lock_guard<std::mutex> g(d->lock);
    d->login = login;
    d->password = password;
}

void TFakeGateway::SetWebservicesEnabled(bool enabled) {
    std::lock_guard<std::mutex> g(d->lock);
    d->webservicesEnabled = enabled;
}

void TFakeGateway::SetSendAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> g(d->lock);
    d->sendAnswer = answer;
}

void TFakeGateway::Queue(const std::string& op, TFakeReaction reaction) {
    Queue(op, std::move(reaction), std::string());
}

void TFakeGateway::Queue(const std::string& op, TFakeReaction reaction, std::string holdUntilFile) {
    // A misspelt name would leave a reaction that no call takes, so it is refused at once.
    if (!FindOp(op)) throw std::invalid_argument("fake gateway: no operation " + op);
    std::lock_guard<std::mutex> g(d->lock);
    d->reactions[op].push_back({std::move(reaction), std::move(holdUntilFile)});
}

// Applies to sends accepted from now on; earlier ones get no report afterwards.
void TFakeGateway::SetDeliveryAfterSend(int code) {
    std::lock_guard<std::mutex> g(d->lock);
    d->deliveryAfterSend = code;
}

// Several codes for one id form a series, which is reported in the order of these calls.
void TFakeGateway::AddDelivery(int historyId, int code) {
    std::lock_guard<std::mutex> g(d->lock);
    d->deliveries.emplace_back(historyId, code);
}

void TFakeGateway::AddIncoming(TFakeIncoming message) {
    std::lock_guard<std::mutex> g(d->lock);
    d->incoming.push_back(std::move(message));
}

// Applies the keys that are present and leaves the other settings alone. Deliveries, incoming
// messages and reactions are added to those already there. Bad JSON throws before anything
// changes, but a value of the wrong type throws after the earlier keys have taken effect.
void TFakeGateway::LoadScript(const std::string& json) {
    const nlohmann::json j = nlohmann::json::parse(json);
    // If one of the two is missing, it keeps its present value.
    if (j.contains("login") || j.contains("password"))
        SetAccount(j.value("login", d->login), j.value("password", d->password));
    if (j.contains("webservicesEnabled")) SetWebservicesEnabled(j["webservicesEnabled"].get<bool>());
    if (j.contains("sendAnswer")) SetSendAnswer(j["sendAnswer"].get<std::string>());
    if (j.contains("outageFile")) {
        std::lock_guard<std::mutex> g(d->lock);
        d->outageFile = j["outageFile"].get<std::string>();
        // Read just together with outageFile; a delay without the file name has no effect.
        d->outageDelayMs = j.value("outageDelayMs", d->outageDelayMs);
    }
    if (j.contains("deliveryAfterSend")) SetDeliveryAfterSend(j["deliveryAfterSend"].get<int>());
    // JSON keys are strings, hence the conversion: {"15": [1, 2]} adds (15, 1) and then (15, 2).
    if (j.contains("deliveries"))
        for (const auto& [id, codes] : j["deliveries"].items())
            for (const auto& code : codes) AddDelivery(std::stoi(id), code.get<int>());
    // ID is required and throws when missing. The other fields have defaults, among them a Count
    // of 1 and visibility from the start.
    if (j.contains("incoming"))
        for (const auto& m : j["incoming"])
            AddIncoming({m.at("ID").get<int>(), m.value("Date", std::string()), m.value("Sender", std::string()),
                         m.value("Recipient", std::string()), m.value("Count", 1),
                         m.value("Body", std::string()), m.value("afterSends", 0)});
    if (j.contains("reactions"))
        for (const auto& [op, list] : j["reactions"].items())
            for (const auto& r : list) {
                TFakeReaction reaction;
                if (r.contains("answer")) reaction.answer = r["answer"].get<std::string>();
                if (r.contains("fault")) reaction.fault = r["fault"].get<std::string>();
                reaction.httpStatus = r.value("httpStatus", 0);
                reaction.delayMs = r.value("delayMs", 0);
                // Overrides a status or an answer given beside it. The padding makes large bodies
                // without writing them out: a rawPadding of 5 appends "xxxxx".
                if (r.contains("raw")) {
                    reaction.httpStatus = 200;
                    reaction.answer = r["raw"].get<std::string>() + std::string(r.value("rawPadding", size_t{0}), 'x');
                }
                Queue(op, reaction, r.value("holdUntilFile", std::string()));
            }
}

// Returns a copy, so the caller can go through it while the server records further calls.
std::vector<TFakeCall> TFakeGateway::Calls() const {
    std::lock_guard<std::mutex> g(d->lock);
    return d->calls;
}

std::vector<TFakeCall> TFakeGateway::Calls(const std::string& op) const {
    std::vector<TFakeCall> out;
    for (auto& c : Calls())
        if (c.op == op) out.push_back(c);
    return out;
}

// An empty name counts every recorded call, including those refused before their operation was
// known.
size_t TFakeGateway::CallCount(const std::string& op) const {
    return op.empty() ? Calls().size() : Calls(op).size();
}

// An empty result means that no recorded request broke the protocol. Faults for a wrong login are
// not listed here.
std::vector<std::string> TFakeGateway::ProtocolErrors() const {
    std::vector<std::string> out;
    for (auto& c : Calls())
        if (!c.protocolError.empty()) out.push_back(c.protocolError);
    return out;
}

std::vector<int> TFakeGateway::Acknowledged() const {
    std::lock_guard<std::mutex> g(d->lock);
    return d->acknowledgedOrder;
}

int TFakeGateway::AcceptedSends() const {
    std::lock_guard<std::mutex> g(d->lock);
    return d->acceptedSends;
}

// Forgets just the recorded calls; the count of accepted sends, the acknowledgements and the
// queued reactions stay.
void TFakeGateway::ClearCalls() {
    std::lock_guard<std::mutex> g(d->lock);
    d->calls.clear();
}

// Writes a self-signed certificate with a new P-256 key as two PEM files, replacing existing ones.
// Throws runtime_error when a checked step fails.
void MakeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!key || !x) throw std::runtime_error("cannot make a test certificate");
    // The stored number is one less than the version, so 2 means X.509 version 3, which extensions
    // need.
    X509_set_version(x.get(), 2);
    // The serial number is the time in seconds, so certificates made at different seconds differ
    // in it.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(::time(nullptr)));
    // Valid from an hour ago, so a clock that is slightly behind does not reject it, and for 3650
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3650L * 24 * 3600);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TalvoSMS test gateway"), -1, -1, 0);
    // The issuer equals the subject, as a self-signed certificate requires. The name still belongs
    // to the certificate and must not be freed here.
    X509_set_issuer_name(x.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject. The "hash" extension is computed from the
    // subject's public key, so the key must have been set before.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext || !X509_add_ext(x.get(), ext, -1)) throw std::runtime_error("cannot make a test certificate");
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (!X509_sign(x.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign a test certificate");

    // The mode is narrowed to the owner before the first byte of the key is written, since the key
    // goes into the file without a passphrase.
    FILE* kf = std::fopen(keyFile.c_str(), "w");
    if (!kf) throw std::runtime_error("cannot write " + keyFile);
    ::fchmod(fileno(kf), 0600);
    // The result is kept and tested at the end, so the file is closed even when writing failed.
    const bool keyOk = PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(kf);
    FILE* cf = std::fopen(certFile.c_str(), "w");
    if (!cf) throw std::runtime_error("cannot write " + certFile);
    const bool certOk = PEM_write_X509(cf, x.get()) == 1;
    std::fclose(cf);
    if (!keyOk || !certOk) throw std::runtime_error("cannot write the test certificate");
}

}  // namespace talvo::test
