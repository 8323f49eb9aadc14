#pragma once
// What the intake's tests share: a fetched mail that records what the intake did
// to it (and whether the e-mail lock was held), handlers that record the requests
// they are given, and the program log of one test.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ProgramLog.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "server/MailIntake.h"
#include "server/ServerHost.h"
#include "support/TempDir.h"

namespace talvo::test {

// True when another thread holds the e-mail lock now.
inline bool EmailLockHeldElsewhere() {
    return std::async(std::launch::async, [] {
               if (!gCriticalSectionAdminNotifyEmail.try_lock()) return true;
               gCriticalSectionAdminNotifyEmail.unlock();
               return false;
           }).get();
}

// What happened to one mail; outlives the mail, which the intake frees.
struct MailRecord {
    // Mailbox calls in order: "read", "unread", "move <folder>", "remove".
    std::vector<std::string> calls;
    // Mailbox calls made without the e-mail lock.
    std::vector<std::string> unlockedCalls;
    bool textRead = false;
    bool destroyed = false;
    bool failText = false, failRead = false, failMove = false, failRemove = false;
    bool refuseMove = false, refuseRemove = false;
};

class RecordingMail : public TAbstractMail {
public:
    RecordingMail(std::string subject, std::string body, std::shared_ptr<MailRecord> record,
                  std::string sender = "anna@example.com")
        : subject_(std::move(subject)), body_(std::move(body)), sender_(std::move(sender)),
          record_(std::move(record)) {}
    ~RecordingMail() override { record_->destroyed = true; }

    void SetMailRead(bool read) override {
        Call(read ? "read" : "unread");
        if (record_->failRead) throw std::runtime_error("flag refused");
    }
    std::string GetText() override {
        record_->textRead = true;
        if (record_->failText) throw std::runtime_error("body lost");
        return body_;
    }
    std::string GetSender() override { return sender_; }
    std::string GetSubject() override { return subject_; }
    std::string GetMessageId() override { return messageId; }
    bool GetRemoved() override { return false; }
    bool MoveToFolder(const std::string& folder) override {
        Call("move " + folder);
        if (record_->failMove) throw std::runtime_error("no such folder");
        return !record_->refuseMove;
    }
    bool Remove() override {
        Call("remove");
        if (record_->failRemove) throw std::runtime_error("store refused");
        return !record_->refuseRemove;
    }

private:
    void Call(const std::string& what) {
        record_->calls.push_back(what);
        if (!EmailLockHeldElsewhere()) record_->unlockedCalls.push_back(what);
    }

    std::string subject_, body_, sender_;
    std::shared_ptr<MailRecord> record_;

public:
    std::string messageId;
};

// The handlers as the intake calls them: "journal", "bulk", "thread", "list",
// "command", "sms". A test may hang a function on a name (to raise in it).
class RecordingHandlers : public RequestHandlers {
public:
    struct Call {
        std::string handler, sender, detail;
        bool lockFree = true;
    };

    void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset&, bool automatic) override {
        Record("journal", sender, automatic ? "automatic" : "asked");
    }
    void ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest&) override {
        Record("thread", sender, "");
    }
    void ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest&) override {
        Record("list", sender, "");
    }
    void ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand&) override {
        Record("command", sender, "");
    }
    void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk) override {
        Record("bulk", sender, bulk.Text());
    }
    void ProceedMailAsSMS(const std::string& sender, TSms& sms) override { Record("sms", sender, sms.Text()); }

    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.handler);
        return out;
    }
    std::vector<std::string> Details() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.detail);
        return out;
    }

    std::vector<Call> calls;
    std::map<std::string, std::function<void()>> on;

private:
    void Record(const std::string& handler, const std::string& sender, const std::string& detail) {
        calls.push_back({handler, sender, detail, !EmailLockHeldElsewhere()});
        auto it = on.find(handler);
        if (it != on.end() && it->second) it->second();
    }
};

// The program log goes to a private file, at debug level, for the life of the object.
class IntakeLogCapture {
public:
    IntakeLogCapture() : oldFile_(LogFileName()), oldLevel_(gLogLevel.load()) {
        SetLogFileName(dir_ / "relaygate.log");
        gLogLevel = llDebug;
    }
    ~IntakeLogCapture() {
        SetLogFileName(oldFile_);
        gLogLevel = oldLevel_;
    }
    // The lines written since the last call, without their time: "[ERROR]  text".
    std::vector<std::string> NewLines() {
        const std::string all = ReadAll(dir_ / "relaygate.log");
        std::vector<std::string> lines;
        size_t pos = seen_;
        while (pos < all.size()) {
            size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(pos, end - pos);
            const size_t level = line.find("  [");
            lines.push_back(level == std::string::npos ? line : line.substr(level + 2));
            pos = end + 2;
        }
        seen_ = all.size();
        return lines;
    }

private:
    TempDir dir_;
    std::string oldFile_;
    int oldLevel_;
    size_t seen_ = 0;
};

}  // namespace talvo::test
