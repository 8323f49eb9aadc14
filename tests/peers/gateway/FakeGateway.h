#pragma once
// A stand-in for the remote SMS gateway web service: SOAP 1.1 document/literal
// over HTTP or HTTPS on loopback, with the project's text cipher. It checks what
// a real gateway would rely on (SOAPAction, operation and parameter names, their
// order and namespace, the account), deciphers the protected fields, answers from
// a script and records every call. Usable in-process and as the program
// fake_gateway.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::test {

// One scripted reaction to the next call of an operation.
struct TFakeReaction {
    std::optional<std::string> answer;  // the result: text, "true"/"false", or XML for XML results
    std::optional<std::string> fault;   // a SOAP fault (HTTP 500) with this faultstring
    int httpStatus = 0;                 // a bare HTTP error with a plain-text body; 200: answer is the
                                        // whole body as it is (truncated, malformed or oversized replies)
    int delayMs = 0;                    // wait this long before answering
};

// An incoming SMS that waits at the gateway until acknowledged.
struct TFakeIncoming {
    int id = 0;
    std::string date;  // "dd.mm.yyyy hh:nn:ss"
    std::string sender;
    std::string recipient;
    int count = 1;
    std::string body;
    int afterSends = 0;  // visible once this many sends were accepted
};

// One call as the fake saw it.
struct TFakeCall {
    uint64_t sequence = 0;  // order of arrival across all fakes of the process
    std::string op;
    std::string soapAction;
    std::string contentType;
    std::string via;  // the Via header a proxy adds
    std::vector<std::pair<std::string, std::string>> params;  // raw, in wire order
    std::string salt;
    std::map<std::string, std::string> deciphered;  // protected fields in plain text
    bool credentialsOk = false;
    std::string protocolError;  // what was wrong with the request; empty when nothing
    std::string outcome;        // "answer: ...", "fault: ..." or "http NNN"

    std::string Param(const std::string& name) const;
    std::string Plain(const std::string& name) const;  // deciphered value, or "" when absent
};

class TFakeGateway {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;            // 0: any free port
        std::string nameSpace;   // empty: the installation's default
        std::string certFile;    // both set: HTTPS
        std::string keyFile;
        std::string logFile;     // when set, one JSON line per call
    };

    TFakeGateway();
    explicit TFakeGateway(Options options);
    ~TFakeGateway();
    TFakeGateway(const TFakeGateway&) = delete;
    TFakeGateway& operator=(const TFakeGateway&) = delete;

    void Start();  // throws when it cannot listen
    void Stop();
    std::string Url() const;  // the endpoint address
    int Port() const;

    // Script.
    void SetAccount(const std::string& login, const std::string& password);
    void SetWebservicesEnabled(bool enabled);
    void SetSendAnswer(const std::string& answer);  // empty: "<parts>|OK"
    void Queue(const std::string& op, TFakeReaction reaction);
    // With holdUntilFile: on taking the call, creates "<file>.holding" and answers
    // once <file> exists (after delayMs at most, 20 s when that is 0), so that a test
    // can act while the gateway holds a call, however long its own step takes.
    void Queue(const std::string& op, TFakeReaction reaction, std::string holdUntilFile);
    void SetDeliveryAfterSend(int code);  // 0: none
    void AddDelivery(int historyId, int code);
    void AddIncoming(TFakeIncoming message);
    // The same script as JSON (see fake_gateway --help).
    void LoadScript(const std::string& json);

    // Record.
    std::vector<TFakeCall> Calls() const;
    std::vector<TFakeCall> Calls(const std::string& op) const;
    size_t CallCount(const std::string& op = "") const;
    std::vector<std::string> ProtocolErrors() const;
    std::vector<int> Acknowledged() const;
    int AcceptedSends() const;
    void ClearCalls();

private:
    struct State;
    std::unique_ptr<State> d;
};

// A self-signed certificate for 127.0.0.1 and localhost (EC P-256, its own CA).
void MakeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace talvo::test
