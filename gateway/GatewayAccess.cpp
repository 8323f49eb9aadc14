/*
 * Chooses a working SMS gateway endpoint and sends queued messages through it. FindWorkingGateway
 * runs IsWebServiceEnabled on the configured endpoint, then on the listed ones, and returns the
 * client without storing it. SendSmsToGateway uses only the client kept in fSMSGateway, so
 * SetSMSGateway has to be called first, otherwise each message stays unsent. Account data and
 * message fields are sealed with a fresh salt that goes along in the same call. Exceptions derived
 * from std::exception are caught and logged here, so callers read the outcome from the return
 * value or the result record.
 */
#include "gateway/GatewayAccess.h"

#include "core/Crypto.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "messages/Sms.h"

namespace talvo {

RecursiveMutex gCriticalSectionAdminNotifySMS;

// Copies the values into a struct of its own, so a caller works on one snapshot for the whole
// operation instead of going back to the profile element.
GatewayConfig GatewaySettingsFromProfile(IXMLServerType& server) {
    GatewayConfig s;
    s.serviceLogin = server.Get_Service_login();
    s.servicePassword = server.Get_Service_password();
    s.smsGateway = server.Get_Sms_GateWay();
    s.allGateways = server.Get_All_GateWays();
    s.globalSenderId = server.Get_Global_Sender_Id();
    s.useProxy = server.Get_Use_Proxy();
    s.proxyAddress = server.Get_Proxy_Address();
    s.proxyPort = server.Get_Proxy_Port();
    s.proxyLogin = server.Get_Proxy_Login();
    s.proxyPassword = server.Get_Proxy_Password();
    return s;
}

SealedCredentials SealedCredentials::Make(const std::string& login, const std::string& password,
                                            int saltFrom, int saltTo) {
    SealedCredentials c;
    // The salt has to be set before the two Seal calls below, because Seal reads it from the
    // object.
    c.salt = TCryptoUtils::GenerateRandomString(saltFrom, saltTo);
    c.login = c.Seal(login);
    c.password = c.Seal(password);
    return c;
}

// Also used for the message fields, so everything in one call is sealed with the one salt passed
// beside it.
std::string SealedCredentials::Seal(const std::string& value) const {
    return TCryptoUtils::EncryptText(value, salt);
}

GatewayAccess::GatewayAccess(GatewayHost& host) : fHost(host) {}

// Asks first whether the service is on and only then whether the account is accepted. A service
// that is off, unreachable or throwing sets searchFurther to true, while a rejected account sets
// it to false. The client is handed out only on success and is empty in all other cases.
bool GatewayAccess::IsWebServiceEnabled(const std::string& address, bool& searchFurther,
                                         TalvoRelaygateSoapPtr& client) {
    client.reset();
    try {
        const GatewayConfig s = fHost.GatewaySettings();
        // With neither login nor password there is nothing to check. searchFurther keeps the
        // caller's value here, and FindWorkingGateway starts it at false, so no other endpoint is
        // tried.
        if (s.serviceLogin.empty() && s.servicePassword.empty()) return false;
        // Any useProxy value other than 1 leaves the factory's default proxy arguments in place,
        // which means a direct connection.
        TalvoRelaygateSoapPtr c = s.useProxy == 1
                                      ? GetTalvoRelaygateSoap(false, address, nullptr, s.proxyAddress,
                                                              s.proxyPort, s.proxyLogin, s.proxyPassword)
                                      : GetTalvoRelaygateSoap(false, address);
        if (!c) {
            searchFurther = true;
            return false;
        }
        if (c->WebservicesEnabled()) {
            // The upper bound is exclusive, so this salt has 3 to 6 characters.
            const SealedCredentials k = SealedCredentials::Make(s.serviceLogin, s.servicePassword, 3, 7);
            if (c->LoginExistCrypt(k.login, k.password, k.salt)) {
                client = c;
                return true;
            }
            const std::string message =
                _("SMS service: ") + _("Login or password is incorrect. Check settings.");
            fHost.WriteToLog(message, true, true);
            // The notice goes by email and not by SMS, since the SMS route is the one that has
            // just refused the account.
            fHost.SendAdminNotification(message, true, false);
            searchFurther = false;
            return false;
        }
        searchFurther = true;
        ProgramLogMessage("Sms service " + address + " : Not available", llError);
        return false;
    } catch (const std::exception& e) {
        searchFurther = true;
        ProgramLogMessage(std::string("Service not available: ") + e.what(), llError);
        return false;
    }
}

// Returns the first endpoint that passes the test, or nothing. With showAvailability the outcome
// is also passed to ShowGatewayAccessible, except when a pause or stop ends the search or an
// exception is caught.
TalvoRelaygateSoapPtr GatewayAccess::FindWorkingGateway(bool showAvailability) {
    try {
        const GatewayConfig s = fHost.GatewaySettings();
        bool searchFurther = false;
        TalvoRelaygateSoapPtr client;
        if (IsWebServiceEnabled(s.smsGateway, searchFurther, client)) {
            if (showAvailability) ShowGatewayAccessible(true);
            return client;
        }
        if (searchFurther) {
            const std::vector<std::string> entries = text::Split(s.allGateways, ",");
            for (size_t i = 0; i < entries.size(); ++i) {
                // Asked before each entry, because testing one endpoint can last until its
                // time-outs run out and a stop request should not wait for the whole list.
                if (fHost.CheckIfServicePauseOrStop()) return nullptr;
                const std::string entry = text::Trim(entries[i]);
                // An empty configured gateway is the built-in one, which heads the list.
                if (entry.empty() || entry == s.smsGateway || (s.smsGateway.empty() && i == 0))
                    continue;
                // Passed only because the call needs it. Its value is ignored, so an entry that
                // rejects the account does not end the search.
                bool entrySearchFurther = false;
                if (IsWebServiceEnabled(entry, entrySearchFurther, client)) {
                    if (showAvailability) ShowGatewayAccessible(true);
                    return client;
                }
            }
        }
        if (showAvailability) ShowGatewayAccessible(false);
        return nullptr;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("FindWorkingGateway: unhandled error") + e.what(), llError);
        return nullptr;
    }
}

// Logs changes of state, not every check: two successes in a row give one "Available" line. A
// failure is logged when the gateway was available before, and also during the first check, when
// the flag is still false and there is no change to see.
void GatewayAccess::ShowGatewayAccessible(bool available) {
    if (available) {
        if (!fSMSGatewayAvailable) {
            fHost.WriteToLog("Sms service: Available", false, true);
            fSMSGatewayAvailable = true;
        }
    } else if (fHost.FirstTimeCheck() || fSMSGatewayAvailable) {
        fSMSGatewayAvailable = false;
        fHost.WriteToLog("Sms service: Not available", false, true);
    }
}

// For example "2|OK" returns 2 and leaves "OK", and "x|OK" returns -1 and leaves "OK". Without a
// bar the result is -1 and the answer stays as it was.
int GatewayAccess::GetSmsCountFromGatewayResponse(std::string& answer) {
    const size_t bar = answer.find('|');
    if (bar == std::string::npos) return -1;
    const int count = text::StrToIntDef(answer.substr(0, bar), -1);
    answer = answer.substr(bar + 1);
    return count;
}

// Reduces the queue's row to the three fields the gateway needs, so that both overloads share one
// sending path.
void GatewayAccess::SendSmsToGateway(const std::string& user, const TSms& sms, int historyId,
                                      GatewaySendResult& result) {
    SendSmsToGateway(user, GatewaySms{sms.Recipient(), sms.Text(), sms.WithDelivery()}, historyId, result);
}

void GatewayAccess::SendSmsToGateway(const std::string& user, const GatewaySms& sms, int historyId,
                                      GatewaySendResult& result) {
    // Set before anything can fail, so the caller sees that this route handled the message even
    // when the sending did not succeed.
    result.isSentByService = true;
    try {
        const GatewayConfig s = fHost.GatewaySettings();
        // Unread, the SMS would go out under the global sender id: it waits instead.
        const std::optional<std::string> own = fHost.userSenderId(user);
        // Leaves the other result fields as the caller passed them; with a fresh record that means
        // not successful and kept in the queue.
        if (!own) return;
        const std::string senderId = own->empty() ? s.globalSenderId : *own;
        std::string answer;
        try {
            const SealedCredentials k = SealedCredentials::Make(s.serviceLogin, s.servicePassword);
            const std::string sender = k.Seal(user);
            const std::string recipient = k.Seal(sms.recipient);
            const std::string smsText = k.Seal(sms.text);
            const std::string name = k.Seal(senderId);
            // This copy of the shared pointer keeps the client alive during the call even if
            // SetSMSGateway replaces the member meanwhile.
            TalvoRelaygateSoapPtr gateway = fSMSGateway;
            if (!gateway) throw ESOAPHTTPException("No gateway has been chosen");
            // The guard belongs to the inner try block, so the lock is already released when the
            // handler below logs and notifies.
            LockGuard<RecursiveMutex> lock(gCriticalSectionAdminNotifySMS);
            // An id of 0 is sent when no delivery report was asked for; otherwise the history id
            // goes along.
            answer = gateway->GWT_NewSendSMSCrypt(k.login, k.password, sender, recipient, smsText, name,
                                                  k.salt, sms.withDelivery ? historyId : 0);
        } catch (const std::exception& e) {
            fHost.WriteToLog(text::Format("%s %s. %s. %s.", _("Message from").c_str(), user.c_str(),
                                          _("SMS service is not available").c_str(),
                                          _("Message remains in queue").c_str()),
                             true, true);
            ProgramLogMessage(std::string("Unable to send message to SMS gateway: ") + e.what(), llError);
            fHost.SendAdminNotification(
                text::Format("%s: %s", _("Unable to send message to SMS gateway").c_str(), e.what()), true,
                false);
            return;
        }

        // Must come before the tests below, since it cuts the count off the answer and they look
        // at the remainder.
        result.smsCount = GetSmsCountFromGatewayResponse(answer);
        std::string t = answer;
        if (text::AsciiUpper(text::Trim(t)).starts_with("OK")) {
            result.isSuccessful = true;
            fHost.WriteToLog(text::Format("%s %s %s %s", _("Message from").c_str(), user.c_str(),
                                          _("sent to service. Result -").c_str(), t.c_str()),
                             true, true);
        } else if (text::AsciiUpper(t).find("|1") != std::string::npos) {
            result.keepSMSInQueue = true;
            // Cuts the two-character mark off the text to be shown. For example "0|No credit|1"
            // has become "No credit|1" by now and is logged as "No credit". The guard keeps the
            // length from going below zero.
            const size_t units = text::Utf16Length(t);
            t = text::Utf16Left(t, units >= 2 ? units - 2 : 0);
            fHost.WriteToLog(text::Format("%s %s. Service: %s. %s.", _("Message from").c_str(), user.c_str(),
                                          t.c_str(), _("Message remains in queue").c_str()),
                             true, true);
            fHost.SendAdminNotification(
                text::Format("%s %s. Service: %s.", _("Message from").c_str(), user.c_str(), t.c_str()), true,
                false);
        } else {
            // An answer with neither "OK" at its start nor the "|1" mark is a final refusal, so
            // the message leaves the queue instead of being tried again.
            result.keepSMSInQueue = false;
            fHost.WriteToLog(
                text::Format("%s %s. Service: %s.", _("Message from").c_str(), user.c_str(), t.c_str()), true,
                true);
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("SendSmsToGateway: unhandled error") + e.what(), llError);
    }
}

}  // namespace talvo
