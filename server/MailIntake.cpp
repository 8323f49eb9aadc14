#include "server/MailIntake.h"

#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
#include "mail/MailProvider.h"
#include "mail/net/Socket.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {

using text::Format;

// What identifies a mail from one tick to the next: the provider's mail objects
// are new on every fetch.
std::string MailKey(TAbstractMail& mail, const std::string& text) {
    std::string sender, subject;
    try {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        sender = mail.Sender();
        subject = mail.Subject();
    } catch (const std::exception&) {
        // The text alone still tells the mail apart.
    }
    return sender + '\n' + subject + '\n' + Sha256Hex(text);
}

// A mail without a Message-ID by its content, for the handled mails: moved to the
// SMS folder it is found there by it.
std::string ContentKey(TAbstractMail& mail, const std::string& text) {
    return Sha256Hex("content\n" + MailKey(mail, text));
}

// What the journal and the handled mails know a request mail by: its sender and
// Message-ID, as a digest; empty for a mail without a Message-ID.
std::string MessageIdKey(TAbstractMail& mail) {
    std::string sender, messageId;
    try {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        messageId = mail.MessageId();
        if (messageId.empty()) return {};
        sender = text::AsciiLower(mail.Sender());
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot read the Message-ID of a mail: ") + e.what(), llError);
        return {};
    }
    return Sha256Hex(sender + '\n' + messageId);
}

// The key the journal's rows get while one mail is handled, and the write unit in
// which what the mail changes commits together; a unit still open at the end (a
// failure, a mail no format took) is rolled back.
class MailKeyScope {
public:
    MailKeyScope(FBConnection& db, const RequestMailId& id) : db_(db) {
        db_.SetRequestMailKey(id.key, !id.byMailbox, id.byContent);
        db_.BeginWriteUnit();
    }
    ~MailKeyScope() {
        db_.RollbackWriteUnit();
        db_.SetRequestMailKey({});
    }
    MailKeyScope(const MailKeyScope&) = delete;
    MailKeyScope& operator=(const MailKeyScope&) = delete;

private:
    FBConnection& db_;
};

// One request format: its conversion, handed to its handler when it takes the mail.
template <class Request, class Handle>
bool Offer(TAbstractMail& mail, bool (TAbstractMail::*convert)(std::unique_ptr<Request>&), Handle handle) {
    std::unique_ptr<Request> request;
    if (!(mail.*convert)(request)) return false;
    handle(mail.Sender(), *request);
    return true;
}

// Commits the request's unit with its handled marks, where it has any.
bool CommitRequest(FBConnection& db, const RequestMailId& id) {
    return id.key.empty() && id.byContent.empty() ? db.CommitWriteUnit() : db.CommitHandledMail();
}

}  // namespace

RequestMailId MailIntake::RequestMailKey(TAbstractMail& mail) {
    RequestMailId id{MessageIdKey(mail), false, {}};
    if (!id.key.empty() || !disposer_) return id;
    // Without a Message-ID (alert scripts often send none) the mail is known by its
    // identity in the mailbox, which no other mail ever has: a crash before its
    // disposal does not handle it twice, and the same alert sent again is a new
    // request. Its content is no identity: alike alerts are each a request.
    std::string identity;
    try {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        identity = disposer_->UnreadKeyOf(mail);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot tell the identity of a mail in the mailbox: ") + e.what(), llError);
    }
    if (identity.empty()) return id;
    return {Sha256Hex("mailbox\n" + identity), true, {}};
}

MailIntake::DisposalScope::DisposalScope(MailIntake& intake, IMailProvider& provider) : intake_(intake) {
    intake_.disposer_ = &provider;
}

MailIntake::DisposalScope::~DisposalScope() {
    intake_.disposer_ = nullptr;
    intake_.toDispose_.clear();
}

MailIntake::MailIntake(ServerHost& host, RequestHandlers& handlers) : host_(host), handlers_(handlers) {}

void MailIntake::ProcessNewMails() {
    std::shared_ptr<IMailProvider> provider = host_.MailProvider();
    if (!provider) return;
    TDBRootConnection::TickReads reads(host_.Database());

    MailList mails;
    try {
        mails = FetchUnread(*provider, {}, maxMailsPerTick, passedOver_);
    } catch (const std::exception& e) {
        if (host_.CheckIfServicePauseOrStop()) return;
        ProgramLogMessage(std::string("Unable to get to the mailbox: ") + e.what(), llError);
        host_.SendAdminNotification(Format("%s: %s", _("Unable to get to the mailbox").c_str(), e.what()), true, true);
        provider.reset();
        host_.ReconnectMailProvider();
        return;
    }

    // Whatever way the loop ends, the mails it handled are disposed of while the
    // session they hold is still there. What raises out of it leaves them
    // waiting, as a crash would: the next tick finds them handled.
    TickEnd end;
    {
        DisposalScope scope(*this, *provider);
        end = HandleNewMails(mails);
        FlushDisposals();
    }
    if (end == TickEnd::Completed) MarkHandledMailsLeftUnread(*provider);
    switch (end) {
    case TickEnd::Stopped:
        return;
    case TickEnd::Reconnect:
        // The mails hold the old provider's session: they go before it is replaced.
        mails.clear();
        provider.reset();
        host_.ReconnectMailProvider();
        return;
    case TickEnd::Completed:
        break;
    }
    if (!mails.empty()) host_.EnableOperateQueueTimer();
}

MailList MailIntake::FetchUnread(IMailProvider& provider, const std::string& folder, size_t maxMails,
                                 PassedOverMails& passedOver) {
    std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
    // A slow mailbox does not hold a pause or a stop.
    mail::CancelScope cancel([this] { return host_.CheckIfServicePauseOrStop(); });
    FetchBound bound;
    bound.maxMails = maxMails;
    bound.maxBytes = maxBytesPerTick;
    bound.maxTime = maxTimePerTick;
    bound.passedOver = &passedOver;
    return folder.empty() ? provider.FetchNewMails(bound) : provider.FetchUnreadIn(folder, bound);
}

MailIntake::TickEnd MailIntake::HandleNewMails(MailList& mails) {
    int textFailures = 0;
    std::set<std::string> failedStores;
    for (std::unique_ptr<TAbstractMail>& mail : mails) {
        // The rest stays unread for the next tick.
        if (host_.CheckIfServicePauseOrStop()) return TickEnd::Stopped;

        std::string text;
        try {
            std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
            text = mail->Text();
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("Cannot get message text: ") + e.what(), llError);
            if (++textFailures < 2) continue;
            return TickEnd::Reconnect;
        }

        if (text.empty()) {
            ProgramLogMessage("mailMessage.Text = EmptyStr", llDebug);
            SetRead(*mail, false, "Cannot set mail read false: ", llError);
            // A mail the mailbox could not give is fetched again.
            if (!mail->GetRemoved()) PassOver(*mail);
            continue;
        }

        RequestMailId mailKey = RequestMailKey(*mail);
        if (!mailKey.key.empty() && DisposedAsHandledBefore(*mail, mailKey)) continue;
        // Moved to the SMS folder, a mail without a Message-ID is found there by its
        // content: even one whose place the mailbox did not tell.
        if (mailKey.byMailbox || mailKey.key.empty()) mailKey.byContent = ContentKey(*mail, text);

        // What the mail changes, its replies included, commits with its handled mark.
        MailKeyScope keyScope(host_.Database(), mailKey);
        const Outcome outcome = OfferToFormats(*mail, mailKey);
        switch (outcome) {
        case Outcome::Taken:
            break;
        case Outcome::DatabaseFailed:
            SetRead(*mail, false, "Cannot set mail read false: ", llError);
            ProgramLogMessage("The database failed while a mail was handled; it and the mails after it wait for the "
                              "next tick.",
                              llError);
            return TickEnd::Stopped;
        case Outcome::StoreFailed: {
            const std::string key = MailKey(*mail, text);
            failedStores.insert(key);
            StoreFailed(*mail, key, mailKey);
            break;
        }
        case Outcome::NotTaken:
        case Outcome::NotTakenAfterErrors: {
            bool read = true;
            try {
                read = host_.Profile().Get_Server()->Get_ProcessNonSmsMails() != 0;
                std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
                mail->SetIsRead(read);
            } catch (const std::exception& e) {
                ProgramLogMessage(std::string("Unable to set mail status: ") + e.what(), llInfo);
            }
            // A mail that stays unread is not fetched again, tick after tick, unless
            // a format failed on it (the next tick may take it).
            if (!read && outcome == Outcome::NotTaken) PassOver(*mail);
            break;
        }
        }
    }

    // Every mail was seen: a mail that did not fail again has broken its run.
    for (auto it = storeFailures_.begin(); it != storeFailures_.end();)
        it = failedStores.count(it->first) ? std::next(it) : storeFailures_.erase(it);
    return TickEnd::Completed;
}

bool MailIntake::DisposedAsHandledBefore(TAbstractMail& mail, const RequestMailId& mailKey) {
    // When it cannot be told, the mail is handled: a crash is rarer than a lost request.
    if (host_.Database().IsMailHandled(mailKey.key) != true) return false;
    std::string sender, subject;
    try {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        sender = mail.Sender();
        subject = mail.Subject();
    } catch (const std::exception&) {
        // The line below names it as well as it can.
    }
    ProgramLogMessage(Format("The mail \"%s\" from %s was handled before; it is disposed of without being handled "
                             "again.",
                             subject.c_str(), sender.c_str()),
                      llInfo);
    Dispose(mail, mailKey);
    return true;
}

MailIntake::Outcome MailIntake::OfferToFormats(TAbstractMail& mail, const RequestMailId& mailKey) {
    RequestHandlers& h = handlers_;
    struct RequestFormat {
        const char* errorLine;
        std::function<bool()> offer;
    };
    const RequestFormat formats[] = {
        {"Error during converting journal. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToJournalRequest,
                          [&](const std::string& s, TSmsJournalRequset& r) { h.ProceedJournalRequest(s, r, false); });
         }},
        {"Error during converting EmailSMS. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToEmailSMS,
                          [&](const std::string& s, TEmailSMS& r) { h.ProceedMailAsBulkSMS(s, r.BulkSms()); });
         }},
        {"Error during converting to discussion thread request. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToDiscussionThreadRequest,
                          [&](const std::string& s, TDiscussionThreadRequest& r) {
                              h.ProceedDiscussionThreadRequest(s, r);
                          });
         }},
        {"Error during converting to scheduled Sms list request. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToScheduledSmsListRequest,
                          [&](const std::string& s, TScheduledSmsListRequest& r) {
                              h.ProceedScheduledSmsListRequest(s, r);
                          });
         }},
        {"",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToScheduledSmsCommand,
                          [&](const std::string& s, TScheduledSmsCommand& r) { h.ProceedScheduledSmsCommand(s, r); });
         }},
        {"Error during converting bulk SMS. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToBulkSMS,
                          [&](const std::string& s, TBulkSms& r) { h.ProceedMailAsBulkSMS(s, r); });
         }},
        {"Error during converting sms. ",
         [&] {
             return Offer(mail, &TAbstractMail::ConvertToSMS,
                          [&](const std::string& s, TSms& r) { h.ProceedMailAsSMS(s, r); });
         }},
    };

    FBConnection& db = host_.Database();
    bool failed = false;
    for (const RequestFormat& format : formats) {
        // Whatever a failed format wrote goes with it.
        try {
            if (!format.offer()) continue;
        } catch (const EDatabaseUnavailable& e) {
            db.RollbackWriteUnit();
            ProgramLogMessage(format.errorLine + std::string(e.what()), llError);
            return Outcome::DatabaseFailed;
        } catch (const EJournalStoreError& e) {
            db.RollbackWriteUnit();
            // Another format must not take the same SMS again; the mail waits.
            ProgramLogMessage(format.errorLine + std::string(e.what()), llError);
            return Outcome::StoreFailed;
        } catch (const std::exception& e) {
            db.RollbackWriteUnit();
            db.BeginWriteUnit();
            ProgramLogMessage(format.errorLine + std::string(e.what()), llError);
            failed = true;
            continue;
        }
        // Handled: a failed disposal must not hand the mail to another format,
        // which could send its SMS a second time. Its rows, limit, mark and replies
        // commit together first, so that a crash before the disposal does not handle
        // it again; when they cannot, nothing of it is kept and the mail waits.
        if (!CommitRequest(db, mailKey)) return db.StillAttached() ? Outcome::StoreFailed : Outcome::DatabaseFailed;
        Dispose(mail, mailKey);
        return Outcome::Taken;
    }
    return failed ? Outcome::NotTakenAfterErrors : Outcome::NotTaken;
}

void MailIntake::PassOver(TAbstractMail& mail) {
    if (disposer_) passedOver_.Add(disposer_->UnreadKeyOf(mail));
}

bool MailIntake::MarkHandled(const RequestMailId& mailKey) {
    FBConnection& db = host_.Database();
    return CommitRequest(db, mailKey) || db.StillAttached();
}

bool MailIntake::ProceedMailMessage(TAbstractMail& mail) {
    auto server = host_.Profile().Get_Server();
    const bool deleteSms = server->Get_IsNeedDeleteSMS() != 0;
    const std::string folder = deleteSms ? std::string() : server->Get_SmsFolder();

    // Moved or removed before it is marked read: a crash in between leaves it unread
    // in the inbox, where the next tick finds it handled and disposes of it, instead
    // of read there for ever. A mail that moved is marked read in its new folder.
    bool removed = false, moved = false;
    {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        if (deleteSms) {
            try {
                removed = mail.Remove();
                if (!removed) ProgramLogMessage("Cannot remove message: the mailbox did not remove it", llError);
            } catch (const std::exception& e) {
                ProgramLogMessage(std::string("Cannot remove message: ") + e.what(), llError);
            }
        } else if (!folder.empty()) {
            try {
                moved = mail.MoveToFolder(folder);
                if (!moved)
                    ProgramLogMessage("Cannot move message to folder " + folder + ":the mailbox did not move it",
                                      llError);
            } catch (const std::exception& e) {
                ProgramLogMessage("Cannot move message to folder " + folder + ":" + e.what(), llError);
            }
        }
    }
    if (removed) return true;
    // Its mark in the new folder is looked at again by the next tick; so is the folder
    // after a move that failed, which may still have moved it (its answer lost with the
    // connection).
    if (!folder.empty()) sweepDue_ = true;
    return SetRead(mail, true, "Cannot set mail read true: ", llError) || moved;
}

void MailIntake::StoreFailed(TAbstractMail& mail, const std::string& key, const RequestMailId& mailKey) {
    const int failures = ++storeFailures_[key];
    // The error reply and the mark that the mail was handled commit together.
    if (failures >= kStoreFailureLimit) host_.Database().BeginWriteUnit();
    if (failures < kStoreFailureLimit || !AnswerStoreFailure(mail) || !MarkHandled(mailKey)) {
        SetRead(mail, false, "Cannot set mail read false: ", llError);
        return;
    }
    storeFailures_.erase(key);
    Dispose(mail, mailKey);
}

void MailIntake::Dispose(TAbstractMail& mail, const RequestMailId& mailKey) {
    // Outside a tick (no provider to ask) it goes on its own at once.
    if (!disposer_) {
        try {
            ProceedMailMessage(mail);
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("Cannot dispose of the mail: ") + e.what(), llError);
        }
        return;
    }
    toDispose_.push_back(&mail);
    // A mail without a key would be handled again after a crash before its disposal:
    // it goes now, so that this can only happen to the one mail being moved.
    if (mailKey.key.empty() || toDispose_.size() >= kDisposalBatch) FlushDisposals();
}

void MailIntake::FlushDisposals() {
    if (toDispose_.empty()) return;
    std::vector<TAbstractMail*> mails;
    mails.swap(toDispose_);
    ProgramLogMessage(Format("Disposing of %d handled mails", static_cast<int>(mails.size())), llDebug);
    std::vector<MailDisposal> outcomes(mails.size(), MailDisposal::Untouched);
    try {
        auto server = host_.Profile().Get_Server();
        const bool deleteSms = server->Get_IsNeedDeleteSMS() != 0;
        const std::string folder = deleteSms ? std::string() : server->Get_SmsFolder();
        if (disposer_ && (deleteSms || !folder.empty())) {
            std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
            outcomes = disposer_->DisposeOfMails(mails, folder);
        }
    } catch (const std::exception&) {
        // Each mail is tried on its own below, which logs what fails for it.
    }
    outcomes.resize(mails.size(), MailDisposal::Untouched);
    for (size_t i = 0; i < mails.size(); ++i) {
        switch (outcomes[i]) {
        case MailDisposal::Done:
            break;
        case MailDisposal::Unconfirmed:
            sweepDue_ = true;
            break;
        case MailDisposal::Moved:
            sweepDue_ = true;
            SetRead(*mails[i], true, "Cannot set mail read true: ", llError);
            break;
        case MailDisposal::Untouched:
            try {
                ProceedMailMessage(*mails[i]);
            } catch (const std::exception& e) {
                ProgramLogMessage(std::string("Cannot dispose of the mail: ") + e.what(), llError);
            }
            break;
        }
    }
}

void MailIntake::MarkHandledMailsLeftUnread(IMailProvider& provider) {
    if (!sweepDue_) return;
    std::string folder;
    try {
        auto server = host_.Profile().Get_Server();
        if (server->Get_IsNeedDeleteSMS() == 0) folder = server->Get_SmsFolder();
    } catch (const std::exception&) {
        return;
    }
    if (folder.empty()) {
        sweepDue_ = false;
        return;
    }
    MailList mails;
    const uint64_t listings = sweepPassedOver_.WholeListings();
    try {
        mails = FetchUnread(provider, folder, kSweepMails, sweepPassedOver_);
    } catch (const std::exception& e) {
        ProgramLogMessage("Cannot look for handled mails left unread in \"" + folder + "\": " + e.what(), llError);
        return;
    }
    // The folder not seen whole (it could not be listed, more than one look takes),
    // or some mails would not come: looked at again next tick.
    bool again = sweepPassedOver_.WholeListings() == listings || sweepPassedOver_.AnySetAside();
    for (const std::unique_ptr<TAbstractMail>& mail : mails) {
        if (host_.CheckIfServicePauseOrStop()) return;
        std::string text, sender, subject;
        try {
            std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
            text = mail->Text();
            sender = mail->Sender();
            subject = mail->Subject();
        } catch (const std::exception&) {
            again = true;
            continue;
        }
        std::string key = MessageIdKey(*mail);
        if (key.empty()) key = ContentKey(*mail, text);
        const std::optional<bool> handled = host_.Database().IsMailHandled(key);
        if (!handled) {
            again = true;
            continue;
        }
        if (!*handled) {
            sweepPassedOver_.Add(provider.UnreadKeyOf(*mail));
            continue;
        }
        ProgramLogMessage(Format("The handled mail \"%s\" from %s was left unread in \"%s\"; it is marked read there.",
                                 subject.c_str(), sender.c_str(), folder.c_str()),
                          llInfo);
        SetRead(*mail, true, "Cannot set mail read true: ", llError);
        // Whether the mark landed is seen by the next look.
        again = true;
    }
    sweepDue_ = again;
}

bool MailIntake::AnswerStoreFailure(TAbstractMail& mail) {
    std::string sender;
    try {
        std::string subject;
        {
            std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
            sender = mail.Sender();
            subject = mail.Subject();
        }
        ProgramLogMessage(Format("The SMS of the mail \"%s\" from %s could not be stored %d times; the mail is "
                                 "answered with an error and disposed of.",
                                 subject.c_str(), sender.c_str(), kStoreFailureLimit),
                          llError);
        // Nobody to answer: disposing of it is all that is left.
        if (!TUtils::IsEmailValid(sender)) {
            ProgramLogMessage(Format("Cannot put response for %s to queue.", sender.c_str()), llError);
            return true;
        }
        const int32_t liveHours = host_.Profile().Get_Server()->Get_Sms_live_time_in_server();
        const bool queued = host_.Database().PutToResponseQueue(
            _("Your mail could not be processed: its SMS could not be stored. Please send it again later or "
              "contact your administrator."),
            sender, _("Stat: ") + subject, "", TUtils::SMS_SENT_ERROR, false,
            datetime::IncHour(datetime::Now(), liveHours));
        if (!queued) {
            ProgramLogMessage(Format("Cannot put response for %s to queue.", sender.c_str()), llError);
            return false;
        }
        host_.WriteToLog("Responses updated", false, false);
        ProgramLogMessage(Format("Response for %s was put to queue.", sender.c_str()), llInfo);
        return true;
    } catch (const std::exception& e) {
        ProgramLogMessage(Format("Cannot put response for %s to queue. %s", sender.c_str(), e.what()), llError);
        return false;
    }
}

bool MailIntake::SetRead(TAbstractMail& mail, bool read, const char* errorLine, int level) {
    try {
        std::lock_guard<std::recursive_mutex> g(gCriticalSectionAdminNotifyEmail);
        mail.SetIsRead(read);
        return true;
    } catch (const std::exception& e) {
        ProgramLogMessage(errorLine + std::string(e.what()), level);
        return false;
    }
}

}  // namespace talvo
