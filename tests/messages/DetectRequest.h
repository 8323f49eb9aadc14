#pragma once
// Offers a mail to the conversions in the server's order, as the read-mail tick
// does, and keeps the request that took it.
#include <memory>
#include <string>
#include <vector>

#include "FixedClock.h"
#include "core/Text.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"

namespace talvo::test {

inline std::string JoinList(const std::vector<std::string>& items) { return text::Join(items, "|"); }

struct Detected {
    std::string kind;    // the first format that accepted the mail, "none" when none did
    std::string fields;  // its key fields
    // The request that took the mail; the others are empty.
    std::unique_ptr<TSmsJournalRequset> journal;
    std::unique_ptr<TEmailSMS> email;
    std::unique_ptr<TDiscussionThreadRequest> thread;
    std::unique_ptr<TScheduledSmsListRequest> list;
    std::unique_ptr<TScheduledSmsCommand> command;
    std::unique_ptr<TBulkSms> bulk;
    std::unique_ptr<TSms> sms;
};

// An error of one format hands the mail to the next.
inline Detected Detect(TAbstractMail& mail) {
    auto attempt = [](auto&& convert) {
        try {
            return convert();
        } catch (...) {
            return false;
        }
    };
    Detected d;
    if (attempt([&] { return mail.ConvertToJournalRequest(d.journal); })) {
        d.kind = "journal";
        d.fields = "ids=" + JoinList(d.journal->ListOfRequestedId()) +
                   " guids=" + JoinList(d.journal->ListOfRequestedGUIDs());
    } else if (attempt([&] { return mail.ConvertToEmailSMS(d.email); })) {
        const TBulkSms& b = d.email->BulkSms();
        std::vector<std::string> numbers;
        for (const auto& r : b.Recipients()) numbers.push_back(r.phoneNumber);
        d.kind = "emailsms";
        d.fields = "to=" + JoinList(numbers) + " text=" + b.Text() + " subject=" + b.Subject();
    } else if (attempt([&] { return mail.ConvertToDiscussionThreadRequest(d.thread); })) {
        std::vector<std::string> who;
        for (const auto& [number, name] : d.thread->Interlocutors()) who.push_back(number + "=" + name);
        d.kind = "thread";
        d.fields = "with=" + JoinList(who) + " from=" + Stamp(d.thread->FromDate()) +
                   " to=" + Stamp(d.thread->ToDate());
    } else if (attempt([&] { return mail.ConvertToScheduledSmsListRequest(d.list); })) {
        d.kind = "list";
        d.fields = "from=" + Stamp(d.list->FromDate()) + " to=" + Stamp(d.list->ToDate());
    } else if (attempt([&] { return mail.ConvertToScheduledSmsCommand(d.command); })) {
        d.kind = "command";
        d.fields = "cmd=" + std::to_string(d.command->Command()) + " guids=" + JoinList(d.command->GuidList());
    } else if (attempt([&] { return mail.ConvertToBulkSMS(d.bulk); })) {
        std::vector<std::string> numbers;
        for (const auto& r : d.bulk->Recipients()) numbers.push_back(r.phoneNumber);
        d.kind = "bulk";
        d.fields = "to=" + JoinList(numbers) + " text=" + d.bulk->Text() + " subject=" + d.bulk->Subject();
    } else if (attempt([&] { return mail.ConvertToSMS(d.sms); })) {
        d.kind = "sms";
        d.fields = "to=" + d.sms->Recipient() + " text=" + d.sms->Text() + " subject=" + d.sms->Subject();
    } else {
        d.kind = "none";
    }
    // Every conversion leaves an object behind; keep only the one that took the mail.
    if (d.kind != "journal") d.journal.reset();
    if (d.kind != "emailsms") d.email.reset();
    if (d.kind != "thread") d.thread.reset();
    if (d.kind != "list") d.list.reset();
    if (d.kind != "command") d.command.reset();
    if (d.kind != "bulk") d.bulk.reset();
    if (d.kind != "sms") d.sms.reset();
    return d;
}

}  // namespace talvo::test
