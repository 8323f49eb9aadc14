#pragma once
// The service as the road's steps see it, for their tests: a real database in a
// temporary installation, default settings, the built-in templates, a scripted
// mail provider, and a record of what the steps wrote to the panel, notified and
// mailed. No timers, no service thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Installation.h"
#include "support/TempDir.h"
#include "core/ProgramLog.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "data/TestConnection.h"
#include "mail/MailProvider.h"
#include "messages/TemplateProvider.h"
#include "server/Replies.h"
#include "server/ServerHost.h"
#include "support/FirebirdTestDb.h"

namespace talvo::test {

// A mailbox in memory: GetNewMails hands out (and empties) `inbox`; every send is
// recorded with the attachment's title and content read at send time.
class ScriptedMailProvider : public IMailProvider {
public:
    struct Sent {
        std::string text, recipient, subject, sender, type;
        std::string attachmentTitle, attachmentContent, attachmentFile;
    };

    void Free() override { freed = true; }
    void Connect(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const std::string&, const std::string&, const std::string&, bool) override {
        if (failConnect) throw std::runtime_error("connect refused");
        connected = true;
    }
    void CloseSession() override { connected = false; }
    bool SendMessage(const std::string& text, const std::string& recipient, const std::string& subject,
                     const std::string& sender, const std::string& messageType,
                     const TAttachment* attachment) override {
        if (failSend) throw std::runtime_error("send refused");
        if (refuseSend) return false;
        Sent s{text, recipient, subject, sender, messageType, "", "", ""};
        if (attachment) {
            s.attachmentTitle = attachment->Title();
            s.attachmentFile = attachment->FileName();
            std::ifstream in(attachment->FileName(), std::ios::binary);
            s.attachmentContent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        sent.push_back(std::move(s));
        if (onSend) onSend();
        return true;
    }
    MailList GetNewMails() override {
        if (failFetch) throw std::runtime_error("mailbox gone");
        MailList out = std::move(inbox);
        inbox.clear();
        // Each mail put into the inbox is a mail of its own, as in a real mailbox.
        static std::atomic<uint64_t> lastIdentity{0};
        identities_.clear();
        for (const auto& m : out) identities_[m.get()] = "scripted-" + std::to_string(++lastIdentity);
        return out;
    }
    std::string UnreadKeyOf(TAbstractMail& mail) override {
        if (!giveIdentities) return {};
        const auto it = identities_.find(&mail);
        return it == identities_.end() ? std::string() : it->second;
    }
    std::vector<std::string> GetAddressBookList() override { return {}; }
    bool SetCurrentAddressBook(const std::string&) override { return false; }
    std::vector<ContactPair> GetContacts(const std::string&) override { return {}; }
    bool GetIsProviderConnected() override { return connected; }
    TProviderType GetProviderType() override { return IMAP4Provider; }
    std::string GetProviderName() override { return "IMAP4/SMTP"; }

    MailList inbox;
    std::vector<Sent> sent;
    std::function<void()> onSend;  // after each send taken
    bool connected = true;
    bool freed = false;
    bool failConnect = false, failFetch = false, failSend = false, refuseSend = false;
    bool giveIdentities = true;  // false: a mailbox that tells no mail's identity

private:
    std::map<const TAbstractMail*, std::string> identities_;  // of the last fetch's mails
};

class RoadRig : public ServerHost {
public:
    struct PanelLine {
        std::string text;
        bool toPanel = false, toLog = false;
    };
    struct Notification {
        std::string text;
        bool byEmail = false, bySMS = false;
    };

    RoadRig() : db(app.path() + "/") {
        Installation(app.path() + "/").Apply();
        if (!db.ConnectToDB()) throw std::runtime_error("test database not connected");
        profile = Newprofile();
        profile->SetDefault();
    }

    // ServerHost
    FBConnection& Database() override { return db; }
    IXMLProfileType& Profile() override { return *profile; }
    TTemplateProvider& Templates() override { return templates; }
    std::shared_ptr<IMailProvider> MailProvider() override { return provider; }
    bool MailProviderConnected() override { return provider && provider->connected; }
    bool ReconnectMailProvider() override {
        ++reconnects;
        return MailProviderConnected();
    }
    void EnableOperateQueueTimer() override { ++queueTimerSwitchedOn; }
    GatewayAccess& Gateway() override { return gateway; }
    void SendRestartMeMessageToWatchdog() override { ++restartMe; }
    // GatewayHost
    GatewayConfig GatewaySettings() override { return {}; }
    void WriteToLog(const std::string& text, bool toPanel, bool toLog) override {
        panel.push_back({text, toPanel, toLog});
    }
    void SendAdminNotification(const std::string& text, bool byEmail, bool bySMS) override {
        notifications.push_back({text, byEmail, bySMS});
    }
    bool CheckIfServicePauseOrStop() override { return pauseOrStop; }
    bool FirstTimeCheck() override { return false; }
    std::optional<std::string> userSenderId(const std::string& user) override { return db.userSenderId(user); }

    // The texts written to the panel or the log, in order.
    std::vector<std::string> PanelTexts() const {
        std::vector<std::string> out;
        for (const auto& l : panel) out.push_back(l.text);
        return out;
    }
    std::string PassPhrase() { return Installation(app.path() + "/").PassPhrase(); }

    TempAppDir app;
    TestConnection db;
    std::shared_ptr<IXMLProfileType> profile;
    TTemplateProvider templates;
    std::shared_ptr<ScriptedMailProvider> provider = std::make_shared<ScriptedMailProvider>();
    GatewayAccess gateway{*this};
    std::vector<PanelLine> panel;
    std::vector<Notification> notifications;
    bool pauseOrStop = false;
    int reconnects = 0;
    int queueTimerSwitchedOn = 0;
    int restartMe = 0;
};

// The reply step with every queued reply recorded instead of stored; `refuse`
// makes the queue refuse them.
class RecordingReplies : public Replies {
public:
    struct Queued {
        std::string text, to, subject, fromTitle, replyType;
        bool isHtml = false;
    };
    using Replies::Replies;
    bool PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                            const std::string& fromTitle, const std::string& replyType, bool isHtml,
                            const OwedReply&) override {
        if (refuse) return false;
        queued.push_back({text, to, subject, fromTitle, replyType, isHtml});
        return true;
    }
    bool QueueAutoJournal(const std::string& html, const std::string& to, const std::string& subject,
                          const std::string& replyType, const std::vector<JournalledSms>& journalled) override {
        if (refuse) return false;
        queued.push_back({html, to, subject, "", replyType, true});
        return Replies::QueueAutoJournal(html, to, subject, replyType, journalled);
    }
    std::vector<Queued> queued;
    bool refuse = false;
};

// The rig with the account the fake gateway knows.
class GatewayAccountRig : public RoadRig {
public:
    GatewayConfig GatewaySettings() override {
        GatewayConfig c;
        c.serviceLogin = "acme";
        c.servicePassword = "s3cret";
        return c;
    }
};

// The program log in a private file for the life of the object.
class LogCapture {
public:
    LogCapture() : old_(LogFileName()) { SetLogFileName(dir_ / "relaygate.log"); }
    ~LogCapture() { SetLogFileName(old_); }
    std::string Text() const { return paths::ReadFile(dir_ / "relaygate.log"); }
    bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

private:
    TempDir dir_;
    std::string old_;
};

}  // namespace talvo::test
