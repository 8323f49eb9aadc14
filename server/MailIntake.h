#pragma once
// The read-mail tick's handling of fetched mail: the fetch under the e-mail lock,
// the loop over the new mails, the seven request formats in their fixed order,
// the mails that carry no request, and the disposal of a handled mail.
//
// Main thread, inside the read-mail tick. The e-mail lock is held only around the
// calls that use the provider's session (fetch, text, read flag, move, remove),
// never while a handler runs.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "mail/MailProvider.h"
#include "server/ServerHost.h"

namespace talvo {

class ServerHost;
class TAbstractMail;
class TSms;
class TBulkSms;
class TSmsJournalRequset;
class TDiscussionThreadRequest;
class TScheduledSmsListRequest;
class TScheduledSmsCommand;

// What the journal and the handled mails know a request mail by: a digest of its
// sender and Message-ID, or, for a mail without one, of its identity in the mailbox
// (byMailbox: IMailProvider::UnreadKeyOf, kept in the handled mails only); empty
// for a mail that has neither.
struct RequestMailId {
    std::string key;
    bool byMailbox = false;
    // A mail known by its place is also remembered by its content (sender, subject,
    // text): once moved, its place is another.
    std::string byContent;
};

// The handlers the intake hands a recognised mail to; sender is the mail's From
// address. A handler that raises hands the mail on to the next format, except for
// EJournalStoreError and EDatabaseUnavailable.
class RequestHandlers {
public:
    virtual ~RequestHandlers() = default;
    virtual void ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) = 0;
    virtual void ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest& request) = 0;
    virtual void ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest& request) = 0;
    virtual void ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& command) = 0;
    virtual void ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulkSms) = 0;
    virtual void ProceedMailAsSMS(const std::string& sender, TSms& sms) = 0;
};

class MailIntake {
public:
    // A mail whose rows could not be stored on this many ticks in a row is
    // answered with an error and disposed of.
    static constexpr int kStoreFailureLimit = 3;
    // Handled mails are disposed of together at the tick's end, and whenever this
    // many wait.
    static constexpr size_t kDisposalBatch = 100;

    MailIntake(ServerHost& host, RequestHandlers& handlers);

    // Fetches the new mails of the connected provider and hands each to the first
    // format that takes it; switches the send-queue timer on when mails came.
    void ProcessNewMails();
    // A handled mail: deleted, or moved to the SMS folder and marked read there, as
    // the settings say; marked read where it is when it stays. The mailbox's
    // failures are logged; only settings that cannot be read raise. True when the
    // mail no longer waits unread in the inbox.
    bool ProceedMailMessage(TAbstractMail& mail);

    // Mails remembered with their count of failed stores (tests).
    size_t StoreFailuresRemembered() const { return storeFailures_.size(); }

    // What one tick fetches at most: the oldest unread mails, up to this many and
    // this many bytes as they come (but always one mail); no new mail is started
    // after maxTimePerTick (tests make them small).
    size_t maxMailsPerTick = FetchBound::kMaxMails;
    uint64_t maxBytesPerTick = FetchBound::kMaxBytes;
    std::chrono::steady_clock::duration maxTimePerTick = FetchBound::kMaxTime;
    // Unread mails remembered as no requests, not fetched again (tests).
    size_t PassedOverRemembered() const { return passedOver_.Size(); }
    // The SMS folder's unread mails one tick looks at for handled mails left unread.
    static constexpr size_t kSweepMails = 100;

private:
    // NotTakenAfterErrors: no format took the mail, and one of them failed on it.
    enum class Outcome { Taken, StoreFailed, DatabaseFailed, NotTaken, NotTakenAfterErrors };
    enum class TickEnd { Completed, Stopped, Reconnect };

    // The unread mails of the folder (the inbox when empty) within the tick's bound,
    // under the e-mail lock; a pause or a stop ends a wait on the mailbox at once.
    MailList FetchUnread(IMailProvider& provider, const std::string& folder, size_t maxMails,
                         PassedOverMails& passedOver);
    // The loop over the fetched mails; how it ended.
    TickEnd HandleNewMails(MailList& mails);
    // A handled mail, committed: queued for disposal with the others of the tick; a
    // mail without a key goes at once, since nothing tells it was handled.
    void Dispose(TAbstractMail& mail, const RequestMailId& mailKey);
    // Disposes of the queued mails: together where the provider can, each on its
    // own where it cannot or the joint disposal did not take it.
    void FlushDisposals();
    // Handled mails moved to the SMS folder whose read mark did not land there (a
    // kill between the move and the mark, a mark the server refused or did not
    // confirm) are looked for among the folder's unread mails and marked read: at
    // the first tick and after a tick that may have left one so, until a look finds
    // none. What the folder holds unread that was not handled is left alone.
    void MarkHandledMailsLeftUnread(IMailProvider& provider);

    // The key of a fetched mail of the running tick's provider.
    RequestMailId RequestMailKey(TAbstractMail& mail);
    // Offers the mail to the formats in order; mailKey (may be empty) is what the
    // journal and the handled mails remember it by.
    Outcome OfferToFormats(TAbstractMail& mail, const RequestMailId& mailKey = {});
    // True when the mail of this key was handled before (a crash came before it
    // was disposed of): it is disposed of without being handled again.
    bool DisposedAsHandledBefore(TAbstractMail& mail, const RequestMailId& mailKey);
    // Commits the write unit open for the mail with its handled mark; false only when
    // the database is gone (the mail then waits).
    bool MarkHandled(const RequestMailId& mailKey);
    // Counts a failed store of the mail; at the limit answers and disposes of it.
    void StoreFailed(TAbstractMail& mail, const std::string& key, const RequestMailId& mailKey);
    // Queues the error reply to the sender; false when it could not be queued.
    bool AnswerStoreFailure(TAbstractMail& mail);
    // False (after logging) when the mailbox refused.
    bool SetRead(TAbstractMail& mail, bool read, const char* errorLine, int level);

    ServerHost& host_;
    RequestHandlers& handlers_;
    // Failed stores by mail (sender, subject and a digest of the text); kept from
    // tick to tick while the mail keeps failing.
    std::map<std::string, int> storeFailures_;
    // Unread mails that are no requests (an empty text, no format took them):
    // the mailbox lists them, the intake does not fetch them again.
    PassedOverMails passedOver_;
    // Remembers a mail that stays unread as no request.
    void PassOver(TAbstractMail& mail);
    // The running tick's provider; its mails waiting at the end are forgotten
    // (they are the tick's, and the tick's mails go with it).
    class DisposalScope {
    public:
        DisposalScope(MailIntake& intake, IMailProvider& provider);
        ~DisposalScope();
        DisposalScope(const DisposalScope&) = delete;
        DisposalScope& operator=(const DisposalScope&) = delete;

    private:
        MailIntake& intake_;
    };

    // The provider of the running tick, and its handled mails not yet disposed of.
    IMailProvider* disposer_ = nullptr;
    std::vector<TAbstractMail*> toDispose_;
    // Whether the SMS folder may hold a handled mail left unread; its unread mails
    // that were not handled, not fetched again.
    bool sweepDue_ = true;
    PassedOverMails sweepPassedOver_;
};

}  // namespace talvo
