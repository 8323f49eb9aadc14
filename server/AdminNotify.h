#pragma once
// Admin notifications: texts that need the administrator go out by e-mail through
// the company mailbox and/or by SMS through the gateway, each channel on a worker
// thread of its own so that a slow mail server or gateway does not hold up the
// ticks. A worker that is alive gathers the texts that arrive and sends them
// together; a text equal to the previous one of its channel (letter case ignored)
// is not sent again.
//
// SendAdminNotification may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gateway/TalvoRelaygate.h"

namespace talvo {

class ServerHost;

// One channel's worker: polls every 100 ms while it lives and sends the texts
// waiting, joined line by line. It ends when stopped or on an error; the texts
// still waiting are then dropped.
class AdminNotifyWorker {
public:
    // Told of the texts of each batch: sent, or dropped (a failed send, or the end
    // of the worker).
    using BatchDone = std::function<void(const std::vector<std::string>& texts, bool sent)>;

    virtual ~AdminNotifyWorker();
    AdminNotifyWorker(const AdminNotifyWorker&) = delete;
    AdminNotifyWorker& operator=(const AdminNotifyWorker&) = delete;

    // False when the worker has ended: the text was not taken.
    bool AddMessageText(const std::string& text);
    // Alive and taking texts.
    bool IsWaiting() const { return fIsWaiting.load(); }
    // Tells the worker to end and waits until it has.
    void Stop();

protected:
    AdminNotifyWorker(std::string firstText, BatchDone done, const char* errorPrefix);
    // Starts the thread; the last line of a subclass's constructor.
    void Run();
    bool HasTexts();
    // The waiting texts taken from the list.
    std::vector<std::string> TakeTexts();
    // Joined, each preceded by a line break, trimmed.
    static std::string JoinTexts(const std::vector<std::string>& texts);
    void Done(const std::vector<std::string>& texts, bool sent);
    // One poll with texts waiting: sends them when the channel can.
    virtual void Poll() = 0;

private:
    void Execute(std::stop_token stop);

    std::mutex fLock;  // guards fMessageTexts and the change of fIsWaiting at the end
    std::condition_variable_any fWake;
    std::vector<std::string> fMessageTexts;
    std::atomic<bool> fIsWaiting{true};
    BatchDone fDone;
    const char* fErrorPrefix;
    std::jthread fThread;
};

// The e-mail worker. It sends through the service's mail provider as it is at each
// send (every read-mail tick replaces it), only while that provider is connected,
// and holds the e-mail lock around the check and the send.
class TAdminNotifyEmailThread : public AdminNotifyWorker {
public:
    TAdminNotifyEmailThread(ServerHost& host, std::string adminEmail, std::string subject, std::string fromText,
                            std::string firstText, BatchDone done);
    ~TAdminNotifyEmailThread() override;

protected:
    void Poll() override;

private:
    ServerHost& fHost;
    const std::string fadminEmail;
    const std::string fSubject;
    const std::string fFromText;
};

// The SMS worker: sends through the gateway client it was given, while the
// gateway says its service is enabled, holding the gateway lock around the send.
class TAdminNotifySMSThread : public AdminNotifyWorker {
public:
    TAdminNotifySMSThread(TalvoRelaygateSoapPtr gateway, std::string login, std::string password,
                          std::string senderEmail, std::string recipient, std::string userSenderID,
                          std::string firstText, BatchDone done);
    ~TAdminNotifySMSThread() override;

protected:
    void Poll() override;

private:
    const TalvoRelaygateSoapPtr fSMSGateway;
    const std::string fLogin;
    const std::string fPassword;
    const std::string fSenderEmail;
    const std::string fRecipient;
    const std::string fUserSenderID;
};

// The entry and the two channels of the service.
class AdminNotifier {
public:
    explicit AdminNotifier(ServerHost& host);
    ~AdminNotifier();
    AdminNotifier(const AdminNotifier&) = delete;
    AdminNotifier& operator=(const AdminNotifier&) = delete;

    // Sends on each channel that is asked for, switched on in the settings and
    // usable (the mail provider connected at its last connect; a gateway client
    // chosen). Any thread.
    void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS);
    // Ends both workers and waits for them. Later notifications start new ones.
    void Stop();

private:
    struct Channel {
        std::unique_ptr<AdminNotifyWorker> worker;
        // The last text handed to this channel; forgotten when it could not be sent,
        // so that a failure that comes back is reported again.
        std::string lastText;
    };
    // Appends to the channel's live worker; false when there is none or it ended.
    bool Append(Channel& channel, const std::string& text, const char* errorPrefix);
    AdminNotifyWorker::BatchDone Forget(Channel& channel);

    ServerHost& fHost;
    // Guards the workers of both channels.
    std::mutex fWorkersLock;
    // Guards the last texts; taken alone by the workers, or inside fWorkersLock.
    std::mutex fLastLock;
    Channel fEmail;
    Channel fSMS;
};

}  // namespace talvo
