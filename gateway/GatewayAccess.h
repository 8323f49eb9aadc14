#pragma once
// The SMS server's use of the gateway web service: per-call credentials, the
// choice of a working endpoint, the availability indicators and the sending of
// one queued SMS with the reading of the gateway's answer.
#include <mutex>
#include <optional>
#include <string>

#include "core/ThreadAnnotations.h"
#include "gateway/TalvoRelaygate.h"

namespace talvo {

class IXMLServerType;
class TSms;

// The gateway lock: held exactly around the calls that send SMS, ask for delivery
// reports and collect or acknowledge incoming SMS. The availability and account
// checks run without it.
extern RecursiveMutex gCriticalSectionAdminNotifySMS;

// The server element's values the gateway needs. Account and passwords are plain.
struct GatewayConfig {
    std::string serviceLogin;
    std::string servicePassword;
    std::string smsGateway;   // tried first; empty means the built-in endpoint
    std::string allGateways;  // comma-separated endpoints searched when it fails
    std::string globalSenderId;
    int useProxy = 0;         // 1 = use the proxy below
    std::string proxyAddress;
    int proxyPort = 80;
    std::string proxyLogin;
    std::string proxyPassword;
};

// The values as the profile's server element holds them now (Get_Service_login,
// Get_Sms_GateWay, Get_All_GateWays, Get_Use_Proxy, ...).
GatewayConfig GatewaySettingsFromProfile(IXMLServerType& server);

// A fresh salt and the account sealed with it, for one call.
struct SealedCredentials {
    std::string salt;
    std::string login;     // enciphered
    std::string password;  // enciphered

    // Salt lengths from `saltFrom` to `saltTo` - 1 characters.
    static SealedCredentials Make(const std::string& login, const std::string& password,
                                   int saltFrom = 4, int saltTo = 7);
    std::string Seal(const std::string& value) const;
};

// What the service lends the gateway code: its settings, its message routine,
// admin notifications, the pause/stop probe and the database lookups.
class GatewayHost {
public:
    virtual ~GatewayHost() = default;
    virtual GatewayConfig GatewaySettings() = 0;
    // The service's message routine: program log (info) and a MESSAGES row.
    virtual void WriteToLog(const std::string& text, bool toPanel, bool toLog) = 0;
    virtual void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) = 0;
    virtual bool CheckIfServicePauseOrStop() = 0;
    // True from start until the first read-mail tick has passed its gateway check.
    virtual bool FirstTimeCheck() = 0;
    // The user's own sender id, empty when none; nothing when it cannot be read.
    virtual std::optional<std::string> userSenderId(const std::string& userEmail) = 0;
};

// The queued SMS as the gateway needs it.
struct GatewaySms {
    std::string recipient;  // without a leading "+" and zeros
    std::string text;       // plain
    bool withDelivery = false;
};

// The gateway's part of the send queue's result record.
struct GatewaySendResult {
    bool isSuccessful = false;
    bool keepSMSInQueue = true;
    int smsCount = 0;
    bool isSentByService = false;
};

class GatewayAccess {
public:
    explicit GatewayAccess(GatewayHost& host);

    // Tests one endpoint: true and the client when the service is on and the
    // account is accepted. searchFurther tells whether other endpoints may help.
    bool IsWebServiceEnabled(const std::string& address, bool& searchFurther,
                             TalvoRelaygateSoapPtr& client);
    // The configured gateway, else the first working entry of all_gateways, or none.
    TalvoRelaygateSoapPtr FindWorkingGateway(bool showAvailability);
    void ShowGatewayAccessible(bool available);
    // Sends one queued SMS through the chosen gateway and fills the result.
    void SendSmsToGateway(const std::string& user, const GatewaySms& sms, int historyId,
                          GatewaySendResult& result);
    // The queued row as the send queue builds it (recipient already cut).
    void SendSmsToGateway(const std::string& user, const TSms& sms, int historyId,
                          GatewaySendResult& result);
    // The part count before the first "|" (-1 when there is none or it is no
    // number); the answer keeps what follows the first "|".
    static int GetSmsCountFromGatewayResponse(std::string& answer);

    // The client in use (fSMSGateway) and the last reported availability.
    TalvoRelaygateSoapPtr SMSGateway() const { return fSMSGateway; }
    void SetSMSGateway(TalvoRelaygateSoapPtr gateway) { fSMSGateway = std::move(gateway); }
    bool SMSGatewayAvailable() const { return fSMSGatewayAvailable; }

private:
    GatewayHost& fHost;
    TalvoRelaygateSoapPtr fSMSGateway;
    bool fSMSGatewayAvailable = false;
};

}  // namespace talvo
