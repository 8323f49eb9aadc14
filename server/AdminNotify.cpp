/*
 * Carries messages for the administrator from their callers to e-mail and SMS on background
 * threads. SendAdminNotification drops a text that repeats the channel's last one, then appends it
 * to the channel's live worker or starts a new worker with it. After each pause the worker's Poll
 * takes the whole waiting list, sends it as one message and reports the outcome through the
 * callback made by Forget, which clears the remembered text after a failure. Locks nest in one
 * order: a caller holds fWorkersLock while it takes fLastLock or a worker's fLock, and the
 * callback runs with fLock released.
 */
#include "server/AdminNotify.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "gateway/GatewayAccess.h"
#include "mail/MailProvider.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {

using namespace std::chrono_literals;
using text::Format;

// The pause before every poll, and so the window in which texts that arrive close together are
// gathered into one message.
constexpr auto kPollInterval = 100ms;

}  // namespace

// ---------------------------------------------------------------- worker

AdminNotifyWorker::AdminNotifyWorker(std::string firstText, BatchDone done, const char* errorPrefix)
    : fDone(std::move(done)), fErrorPrefix(errorPrefix) {
    // Needs no lock: the thread starts only when the subclass calls Run.
    fMessageTexts.push_back(std::move(firstText));
}

// By now the subclass part is gone, so this Stop covers only a thread that was never started or
// has already been joined; each subclass stops the thread in its own destructor.
AdminNotifyWorker::~AdminNotifyWorker() { Stop(); }

void AdminNotifyWorker::Run() {
    fThread = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

void AdminNotifyWorker::Stop() {
    // Makes a second call harmless: after the join the thread is no longer joinable.
    if (!fThread.joinable()) return;
    fThread.request_stop();
    // Waits out a send that is under way, since the stop request is looked at only between polls
    // and during the pause.
    fThread.join();
}

bool AdminNotifyWorker::AddMessageText(const std::string& text) {
    std::lock_guard<std::mutex> g(fLock);
    // Checked under the lock in which Execute clears the flag and empties the list. A text is
    // therefore either in the list before that, and reported as dropped, or refused here so that
    // the caller can start a new worker.
    if (!fIsWaiting) return false;
    fMessageTexts.push_back(text);
    return true;
}

bool AdminNotifyWorker::HasTexts() {
    std::lock_guard<std::mutex> g(fLock);
    return !fMessageTexts.empty();
}

std::vector<std::string> AdminNotifyWorker::TakeTexts() {
    std::lock_guard<std::mutex> g(fLock);
    // Leaves an empty list behind, so texts that arrive during the send form the next batch.
    return std::exchange(fMessageTexts, {});
}

std::string AdminNotifyWorker::JoinTexts(const std::vector<std::string>& texts) {
    std::string joined;
    // For "a" and "b" this builds "\r\na\r\nb", and the trim leaves "a\r\nb". Outer blanks of the
    // first and last text go with it.
    for (const std::string& t : texts) joined += "\r\n" + t;
    return text::Trim(joined);
}

void AdminNotifyWorker::Done(const std::vector<std::string>& texts, bool sent) {
    // Execute calls this at its end even when nothing was left, so an empty batch is filtered out
    // here.
    if (fDone && !texts.empty()) fDone(texts, sent);
}

void AdminNotifyWorker::Execute(std::stop_token stop) {
    try {
        while (!stop.stop_requested()) {
            // Waiting first lets texts that arrive together go out together.
            {
                std::unique_lock<std::mutex> l(fLock);
                // The predicate is constantly false, so a stray wake-up does not cut the pause
                // short; only the stop token ends it early.
                fWake.wait_for(l, stop, kPollInterval, [] { return false; });
            }
            // Leaves without a last send: texts still waiting go to the drop below.
            if (stop.stop_requested()) break;
            if (HasTexts()) Poll();
        }
    } catch (const std::exception& e) {
        // The handler stands outside the loop, so an exception from Poll ends this worker. The
        // next notification finds it not waiting and starts another.
        ProgramLogMessage(fErrorPrefix + std::string(e.what()), llError);
    }
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> g(fLock);
        // Flag and list change in one hold of the lock; with a gap between them, AddMessageText
        // could accept a text that nobody sends or reports.
        fIsWaiting = false;
        dropped.swap(fMessageTexts);
    }
    Done(dropped, false);
}

// ---------------------------------------------------------------- e-mail

TAdminNotifyEmailThread::TAdminNotifyEmailThread(ServerHost& host, std::string adminEmail, std::string subject,
                                                 std::string fromText, std::string firstText, BatchDone done)
    : AdminNotifyWorker(std::move(firstText), std::move(done), "Unable to send email admin notification: "),
      fHost(host),
      fadminEmail(std::move(adminEmail)),
      fSubject(std::move(subject)),
      fFromText(std::move(fromText)) {
    // Must come last: the thread calls the virtual Poll, which reads the members set above.
    Run();
}

// Joins here, while the members and the override that Poll needs still exist.
TAdminNotifyEmailThread::~TAdminNotifyEmailThread() { Stop(); }

void TAdminNotifyEmailThread::Poll() {
    // The provider is the service's current one: a tick may have replaced (and
    // closed) the one of the previous send. The lock keeps it from being replaced
    // between the check and the send.
    std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
    const std::shared_ptr<IMailProvider> provider = fHost.MailProvider();
    // Checked before the texts are taken, so while the provider is away they stay in the list and
    // are tried again at the next poll.
    if (!provider || !provider->GetIsProviderConnected()) return;
    const std::vector<std::string> texts = TakeTexts();
    if (texts.empty()) return;
    const std::string joined = JoinTexts(texts);
    bool sent = false;
    try {
        sent = provider->SendMessage(joined, fadminEmail, fSubject, fFromText, "GW.MESSAGE.MAIL", nullptr);
    } catch (...) {
        // An exception reports the batch as unsent and then ends the worker through Execute; a
        // plain false from SendMessage is only logged, and the worker lives on.
        Done(texts, false);
        throw;
    }
    // Settled before it is logged: whoever reads the failure may send the text again.
    Done(texts, sent);
    if (sent)
        ProgramLogMessage(Format("Admin notification was sent by email. Email: \"%s\"; From: \"%s\"; Subject: \"%s\"; "
                                 "Text: \"%s\"",
                                 fadminEmail.c_str(), fFromText.c_str(), fSubject.c_str(), joined.c_str()),
                          llInfo);
    else
        ProgramLogMessage(Format("Unable to send email admin notification. Email: \"%s\"; From: \"%s\"; Subject: "
                                 "\"%s\"; Text: \"%s\"",
                                 fadminEmail.c_str(), fFromText.c_str(), fSubject.c_str(), joined.c_str()),
                          llError);
}

// ---------------------------------------------------------------- SMS

TAdminNotifySMSThread::TAdminNotifySMSThread(TalvoRelaygateSoapPtr gateway, std::string login, std::string password,
                                             std::string senderEmail, std::string recipient, std::string userSenderID,
                                             std::string firstText, BatchDone done)
    : AdminNotifyWorker(std::move(firstText), std::move(done), "Unable to send SMS admin notification: "),
      fSMSGateway(std::move(gateway)),
      fLogin(std::move(login)),
      fPassword(std::move(password)),
      fSenderEmail(std::move(senderEmail)),
      fRecipient(std::move(recipient)),
      fUserSenderID(std::move(userSenderID)) {
    Run();
}

TAdminNotifySMSThread::~TAdminNotifySMSThread() { Stop(); }

void TAdminNotifySMSThread::Poll() {
    // Only asked when texts wait: the probe is a call to the gateway.
    if (!fSMSGateway || !fSMSGateway->WebservicesEnabled()) return;
    const std::vector<std::string> texts = TakeTexts();
    if (texts.empty()) return;
    const std::string joined = JoinTexts(texts);
    std::string answer;
    try {
        // Credentials and texts are sealed before the lock is taken, so the lock is held for the
        // gateway call alone. Everything sealed with k must travel with k.salt from the same
        // object.
        const SealedCredentials k = SealedCredentials::Make(fLogin, fPassword);
        const std::string sender = k.Seal(fSenderEmail);
        const std::string recipient = k.Seal(fRecipient);
        const std::string smsText = k.Seal(joined);
        const std::string name = k.Seal(fUserSenderID);
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifySMS);
        answer = fSMSGateway->GWT_NewSendSMSCrypt(k.login, k.password, sender, recipient, smsText, name, k.salt, 0);
    } catch (...) {
        Done(texts, false);
        throw;
    }
    GatewayAccess::GetSmsCountFromGatewayResponse(answer);
    // Blanks around the answer and letter case do not matter: " ok 12" counts as sent, while an
    // empty answer counts as failed.
    const bool sent = text::AsciiUpper(text::Trim(answer)).starts_with("OK");
    Done(texts, sent);
    if (sent)
        ProgramLogMessage(Format("Admin notification was sent by SMS. From: \"%s\"; To: \"%s\"; Text: \"%s\"",
                                 fUserSenderID.c_str(), fRecipient.c_str(), joined.c_str()),
                          llInfo);
    else
        ProgramLogMessage(Format("Unable to send SMS admin notification. From: \"%s\"; To: \"%s\"; Text: \"%s\"; "
                                 "ServiceRes: \"%s\"",
                                 fUserSenderID.c_str(), fRecipient.c_str(), joined.c_str(), answer.c_str()),
                          llError);
}

// ---------------------------------------------------------------- entry

AdminNotifier::AdminNotifier(ServerHost& host) : fHost(host) {}

// The callbacks made by Forget refer to this object and its channels, so both threads must have
// ended before the members go.
AdminNotifier::~AdminNotifier() { Stop(); }

AdminNotifyWorker::BatchDone AdminNotifier::Forget(Channel& channel) {
    return [this, &channel](const std::vector<std::string>& texts, bool sent) {
        if (sent) return;
        std::lock_guard<std::mutex> g(fLastLock);
        for (const std::string& t : texts) {
            // Clears the memory only if it still holds a text of the failed batch; when a newer,
            // different text has been handed over since, that one stays remembered.
            if (text::SameTextUnicode(t, channel.lastText)) {
                channel.lastText.clear();
                break;
            }
        }
    };
}

bool AdminNotifier::Append(Channel& channel, const std::string& text, const char* errorPrefix) {
    // A quick look first; the worker may still end before the next call, which then answers false
    // itself.
    if (!channel.worker || !channel.worker->IsWaiting()) return false;
    try {
        return channel.worker->AddMessageText(text);
    } catch (const std::exception& e) {
        ProgramLogMessage(errorPrefix + std::string(e.what()), llError);
        return false;
    }
}

void AdminNotifier::SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) {
    // A worker that has ended is let go only once no lock of ours is held.
    std::unique_ptr<AdminNotifyWorker> endedEmail, endedSMS;
    try {
        const auto server = fHost.Profile().Get_Server();
        // Remembers the text unless it repeats the channel's last one. Before the
        // worker has it, so that a quick failure of the worker finds it to forget.
        auto handOver = [this, &text](Channel& channel) {
            // Released on return, before the text reaches a worker, because the worker's callback
            // takes the same lock.
            std::lock_guard<std::mutex> g(fLastLock);
            if (text::SameTextUnicode(text, channel.lastText)) return false;
            channel.lastText = text;
            return true;
        };

        if (byEmail && server->Get_IsNotifyByEmail() && fHost.MailProviderConnected()) {
            std::lock_guard<std::mutex> g(fWorkersLock);
            // The order matters: a repeat stops at handOver and is neither appended nor given a
            // new worker. Only a new text that no live worker takes leads to a start.
            if (handOver(fEmail) && !Append(fEmail, text, "Email Admin notification error: ")) {
                endedEmail = std::move(fEmail.worker);
                // The address is fixed at the start, so a changed setting takes effect with the
                // next worker, not in a live one.
                fEmail.worker = std::make_unique<TAdminNotifyEmailThread>(
                    fHost, server->Get_NotifyEmailAddress(), _("TalvoSMS server error reports"), "TalvoSMS server",
                    text, Forget(fEmail));
            }
        }

        if (bySMS && server->Get_IsNotifyBySMS()) {
            const TalvoRelaygateSoapPtr gateway = fHost.Gateway().SMSGateway();
            if (gateway) {
                std::lock_guard<std::mutex> g(fWorkersLock);
                if (handOver(fSMS) && !Append(fSMS, text, "SMS Admin notification error: ")) {
                    endedSMS = std::move(fSMS.worker);
                    // Gateway client, credentials and phone number stay with this worker for its
                    // whole life; a gateway chosen later is used once a new worker starts.
                    fSMS.worker = std::make_unique<TAdminNotifySMSThread>(
                        gateway, server->Get_Service_login(), server->Get_Service_password(), "Admin notification",
                        server->Get_NotifySMSPhone(), "TalvoSMS server", text, Forget(fSMS));
                }
            }
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Admin notification error: ") + e.what(), llError);
    }
}

void AdminNotifier::Stop() {
    std::unique_ptr<AdminNotifyWorker> email, sms;
    {
        std::lock_guard<std::mutex> g(fWorkersLock);
        // Taking the workers out under the lock means that a notification arriving during the
        // joins finds an empty channel and starts afresh.
        email = std::move(fEmail.worker);
        sms = std::move(fSMS.worker);
    }
    // Joined outside the lock: a worker that ends reports its dropped texts.
    if (email) email->Stop();
    if (sms) sms->Stop();
}

}  // namespace talvo
