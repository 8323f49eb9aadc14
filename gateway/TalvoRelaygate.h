#pragma once
// The remote interface of the SMS gateway web service and its SOAP 1.1 client
// (document/literal over HTTP(S), one libcurl handle per call).
#include <memory>
#include <mutex>
#include <string>

#include "core/Exceptions.h"

namespace talvo {

class Installation;

// A transport failure, an HTTP error status or an answer that is no SOAP message.
TALVO_EXCEPTION(ESOAPHTTPException, Exception);
// A SOAP fault sent by the gateway; the message is its faultstring.
TALVO_EXCEPTION(ERemotableException, Exception);

// Results typed "XML data" are handed over as the XML text of the operation's
// result element (for example "<SMS_ResultDeliveryResult>...</...>"); the entries
// the gateway lists are descendants of it.
using TXMLData = std::string;

class TalvoRelaygateSoap {
public:
    virtual ~TalvoRelaygateSoap() = default;

    virtual std::string GWT_SendSMSCrypt(const std::string& LoginName, const std::string& password,
                                         const std::string& Sender, const std::string& Recipient,
                                         const std::string& Text, const std::string& Name,
                                         const std::string& CryptPassword) = 0;
    virtual std::string GWT_NewSendSMSCrypt(const std::string& LoginName, const std::string& Password,
                                            const std::string& Sender, const std::string& Recipient,
                                            const std::string& Text, const std::string& Name,
                                            const std::string& CryptPassword, int UserMessageID) = 0;
    virtual TXMLData SMS_ResultDelivery(const std::string& Name, const std::string& Password,
                                        const std::string& ListUserID,
                                        const std::string& CryptPassword) = 0;
    virtual bool WebservicesEnabled() = 0;
    virtual bool LoginExistCrypt(const std::string& name, const std::string& pass,
                                 const std::string& CryptPassword) = 0;
    virtual TXMLData GetIncomingMessages(const std::string& userName, const std::string& password,
                                         const std::string& salt, int lastReceivedMessageId) = 0;
    virtual bool UpdateIncomingMessagesStatus(const std::string& userName, const std::string& password,
                                              const std::string& cryptoToken,
                                              const std::string& messageIdentifiers) = 0;
    virtual TXMLData GetUncollectedIncomingMessages(const std::string& userName,
                                                    const std::string& password,
                                                    const std::string& cryptoToken) = 0;
};

using TalvoRelaygateSoapPtr = std::shared_ptr<TalvoRelaygateSoap>;

// What every client of the process shares: the gateway's XML namespace, its
// built-in endpoint, the CA bundle for HTTPS and the time-outs of each call.
struct TSoapRegistration {
    std::string nameSpace;
    std::string defaultAddress;
    std::string caFile;  // empty: the system's trusted authorities
    long connectTimeoutMs = 10000;
    long timeoutMs = 30000;  // the whole call, below the services' stop time-out
};

// Done once at program start; until then the built-in defaults apply.
void RegisterTalvoRelaygateSoap(const TSoapRegistration& registration);
void RegisterTalvoRelaygateSoap(const Installation& installation);
TSoapRegistration TalvoRelaygateSoapRegistration();

// The HTTP remote object behind the interface: one endpoint, an optional proxy.
class THTTPRIO : public TalvoRelaygateSoap {
public:
    explicit THTTPRIO(TSoapRegistration registration);

    void SetURL(const std::string& url);
    std::string URL() const;
    // An empty host or a port of 0 or below means no proxy (and no proxy from the
    // environment either).
    void SetProxy(const std::string& host, int port, const std::string& login,
                  const std::string& password);

    std::string GWT_SendSMSCrypt(const std::string& LoginName, const std::string& password,
                                 const std::string& Sender, const std::string& Recipient,
                                 const std::string& Text, const std::string& Name,
                                 const std::string& CryptPassword) override;
    std::string GWT_NewSendSMSCrypt(const std::string& LoginName, const std::string& Password,
                                    const std::string& Sender, const std::string& Recipient,
                                    const std::string& Text, const std::string& Name,
                                    const std::string& CryptPassword, int UserMessageID) override;
    TXMLData SMS_ResultDelivery(const std::string& Name, const std::string& Password,
                                const std::string& ListUserID, const std::string& CryptPassword) override;
    bool WebservicesEnabled() override;
    bool LoginExistCrypt(const std::string& name, const std::string& pass,
                         const std::string& CryptPassword) override;
    TXMLData GetIncomingMessages(const std::string& userName, const std::string& password,
                                 const std::string& salt, int lastReceivedMessageId) override;
    bool UpdateIncomingMessagesStatus(const std::string& userName, const std::string& password,
                                      const std::string& cryptoToken,
                                      const std::string& messageIdentifiers) override;
    TXMLData GetUncollectedIncomingMessages(const std::string& userName, const std::string& password,
                                            const std::string& cryptoToken) override;

private:
    struct Transport {
        std::string url;
        std::string proxyHost;
        int proxyPort = 0;
        std::string proxyLogin;
        std::string proxyPassword;
    };
    struct Answer;
    Answer Invoke(const char* operation, std::initializer_list<std::pair<const char*, std::string>> params);

    const TSoapRegistration fRegistration;
    mutable std::mutex fLock;
    Transport fTransport;
};

// The factory. An empty address means the built-in endpoint; httpRio, when given,
// is reused with the new address. The proxy is set only when proxyAddress is not
// empty and proxyPort is above 0. Binding through the service description
// (useWSDL) is not available and gives none.
TalvoRelaygateSoapPtr GetTalvoRelaygateSoap(bool useWSDL = false, const std::string& address = "",
                                            std::shared_ptr<THTTPRIO> httpRio = nullptr,
                                            const std::string& proxyAddress = "", int proxyPort = 0,
                                            const std::string& proxyLogin = "",
                                            const std::string& proxyPassword = "");

}  // namespace talvo
