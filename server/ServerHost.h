#pragma once
// What every step of the road borrows from the service that runs it: the
// database connection, the settings, the templates, the mail provider, the
// gateway, the message routine and the pause/stop probe. The service implements
// it; each step's tests implement it with a small rig instead of starting the
// service.
//
// All of it is used on the main loop's thread inside a tick, except
// WriteToLog, SendAdminNotification and CheckIfServicePauseOrStop (any thread).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Exceptions.h"
#include "core/ThreadAnnotations.h"
#include "data/FBConnection.h"
#include "gateway/GatewayAccess.h"

namespace talvo {

class FBConnection;
class IMailProvider;
class IXMLProfileType;
class TTemplateProvider;

// The e-mail lock: held around every use of the mail provider's session (connect,
// fetch, the fetched mails' read flag, move and remove, each send). Re-entrant: a
// fetch failure reconnects the provider while the lock may still be held. The
// other process-wide lock, the gateway lock gCriticalSectionAdminNotifySMS,
// belongs to the gateway client (GatewayAccess.h). No code holds both at once.
extern RecursiveMutex gCriticalSectionAdminNotifyEmail;

// The rows of an accepted SMS could not be stored: the intake leaves its mail
// unread for the next tick and offers it to no other format.
TALVO_EXCEPTION(EJournalStoreError, Exception);

// The database failed while deciding a request's fate: the intake stops for this
// tick and leaves the mail and the rest unread for the tick after the reconnect.
TALVO_EXCEPTION(EDatabaseUnavailable, Exception);

// The user's limits (FBConnection::limitsLeft) for a step that decides by them:
// EDatabaseUnavailable when they could not be read.
inline int64_t LimitsLeftOrRaise(FBConnection& db, const std::string& email, UserId& user) {
    const std::optional<int64_t> left = db.limitsLeft(email, user);
    if (!left) throw EDatabaseUnavailable("Cannot get limits for user " + email);
    return *left;
}

class ServerHost : public GatewayHost {
public:
    // The service's connection. Raises when the service has none.
    virtual FBConnection& Database() = 0;
    // The settings. Raises ENoSettingsProfile when none are loaded.
    virtual IXMLProfileType& Profile() = 0;
    // The reply templates of the installation.
    virtual TTemplateProvider& Templates() = 0;
    // The mail provider in use now; none before the first connect, after a stop,
    // or for a connection type without a provider. Calls on it go under the
    // e-mail lock (gCriticalSectionAdminNotifyEmail).
    virtual std::shared_ptr<IMailProvider> MailProvider() = 0;
    // The result of the last connect of the mail provider.
    virtual bool MailProviderConnected() = 0;
    // Replaces and connects the mail provider (ConnectToMailProvider) and keeps
    // the result as the connected state; returns it.
    virtual bool ReconnectMailProvider() = 0;
    // Switches the send-queue timer on unless the service pauses or stops.
    virtual void EnableOperateQueueTimer() = 0;
    // The gateway code working for the service.
    virtual GatewayAccess& Gateway() = 0;
    // The watchdog's restart-me message, written once.
    virtual void SendRestartMeMessageToWatchdog() = 0;
};

}  // namespace talvo
