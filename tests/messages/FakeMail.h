/*
 * Serves a subject, a body and a sender from memory, so that the conversions run without a mail
 * server. Remove turns all three into empty strings, and the two throw flags make the body or the
 * subject fail to load. Tests set the public fields directly, before they convert the mail.
 */
#pragma once
// A fetched mail held in memory, for the conversions of the base class.
#include <stdexcept>
#include <string>

#include "messages/AbstractMail.h"

namespace talvo::test {

class FakeMail : public TAbstractMail {
public:
    FakeMail(std::string subject, std::string body)
        : subject_(std::move(subject)), body_(std::move(body)) {}

    void SetMailRead(bool read) override { read_ = read; }
    std::string GetText() override {
        // Checked before removal, so a removed mail still throws while the flag is set.
        if (throwOnText_) throw std::runtime_error("cannot fetch the body");
        return removed_ ? std::string() : body_;
    }
    std::string GetSender() override { return removed_ ? std::string() : sender_; }
    std::string GetSubject() override {
        if (throwOnSubject_) throw std::runtime_error("cannot fetch the subject");
        return removed_ ? std::string() : subject_;
    }
    bool GetRemoved() override { return removed_; }
    bool MoveToFolder(const std::string& folder) override {
        // The folder is recorded even when the mail is removed and the move is refused.
        folder_ = folder;
        return !removed_;
    }
    bool Remove() override {
        removed_ = true;
        return true;
    }

    bool read_ = false;
    bool removed_ = false;
    bool throwOnText_ = false;
    bool throwOnSubject_ = false;
    std::string sender_ = "anna@example.com";
    std::string folder_;

private:
    std::string subject_;
    std::string body_;
};

}  // namespace talvo::test
