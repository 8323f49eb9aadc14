#include "server/SmsAcceptance.h"

#include <exception>
#include <optional>
#include <vector>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
#include "messages/Sms.h"
#include "server/Replies.h"
#include "server/ServerHost.h"

namespace talvo {

using text::Format;

namespace {

// Byte sizes of the journal's identifier columns (CHARACTER SET NONE): a value
// that does not fit cannot be stored, and cutting it would name something else.
constexpr size_t kRecipientColumnBytes = 50;   // HISTORY.receipient
constexpr size_t kClientGuidColumnBytes = 38;  // HISTORY.client_sms_guid

constexpr const char* kBulkReplyTitle = "Sms Server";

// A number the journal can hold and the gateway can send to. CheckPhoneNumber
// lets "0", "+" and "+0" pass: they would be charged and sent to nobody.
bool IsDeliverableNumber(const std::string& phone) {
    return TUtils::CheckPhoneNumber(phone) && !TUtils::PhoneNumberCutFirstPlusAndZeros(phone).empty() &&
           phone.size() <= kRecipientColumnBytes;
}

bool IsStorableGuid(const std::string& guid) { return guid.size() <= kClientGuidColumnBytes; }

// "%s %s. %s." with translated words around the sender.
std::string SenderLine(const char* lead, const std::string& sender, const std::string& what) {
    return Format("%s %s. %s.", _(lead).c_str(), sender.c_str(), what.c_str());
}

// The phone field of a reply that stands for a whole bulk SMS.
std::string BulkPhoneField(size_t recipients) {
    return Format("%d %s", static_cast<int>(recipients), _("phone number(s)").c_str());
}

// A reply that could not be queued because the database is gone decides nothing yet:
// the request waits for the reconnect rather than being blocked unanswered.
void QueueErrorReply(Replies& replies, const std::string& sender, TSmsStatusType status, const std::string& phone,
                     const std::string& name, const std::string& text, const std::string& guid,
                     const std::string& subject, const std::string& fromTitle) {
    StatusReply reply;
    reply.phone = phone;
    reply.name = name;
    reply.text = text;
    reply.guid = guid;
    reply.status = status;
    reply.subject = _("Stat: ") + subject;
    reply.fromTitle = fromTitle;
    reply.replyType = TUtils::SMS_SENT_ERROR;
    if (!replies.QueueStatusReply(sender, reply)) replies.RaiseWhenDatabaseGone(sender);
}

// The values of a new journal row that come from the settings.
struct RowSettings {
    int32_t liveHours = 0;
    int32_t statusExpiredEmailSent = 0;
};

RowSettings ReadRowSettings(IXMLProfileType& profile) {
    auto server = profile.Get_Server();
    RowSettings s;
    s.liveHours = server->Get_Sms_live_time_in_server();
    // Without an expiry period no status-expired mail is ever sent for the row.
    s.statusExpiredEmailSent = server->GetSmsStatusExpirationPeriod() == 0 ? 2 : 0;
    return s;
}

std::string StoreFailure(const std::string& sender, const std::string& reason) {
    std::string message = "Cannot store the SMS from " + sender + " in the journal";
    if (!reason.empty()) message += ": " + reason;
    return message;
}

// Stores the rows of an accepted SMS through `save`, which gets the row settings
// and the pass phrase. The data layer logs its own failure; with nothing stored
// the mail must stay for another try.
template <class Save>
int32_t StoreAccepted(ServerHost& host, const std::string& sender, Save&& save) {
    int32_t stored = 0;
    std::string reason;
    try {
        stored = save(ReadRowSettings(host.Profile()), InstallationPassPhrase());
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (stored < 1) {
        // An outage is no fault of the mail: it must not count towards answering it.
        if (!host.Database().StillAttached()) throw EDatabaseUnavailable(StoreFailure(sender, reason));
        throw EJournalStoreError(StoreFailure(sender, reason));
    }
    return stored;
}

}  // namespace

SmsAcceptance::SmsAcceptance(ServerHost& host, Replies& replies) : host_(host), replies_(replies) {}

std::string SmsAcceptance::SenderIdFor(const std::string& sender) {
    // Unread, the global sender id would be stored in place of the user's own.
    const std::optional<std::string> own = host_.Database().userSenderId(sender);
    if (!own) throw EDatabaseUnavailable("Cannot get SenderID for user " + sender);
    std::string id = *own;
    if (id.empty()) id = host_.Profile().Get_Server()->Get_Global_Sender_Id();
    return id;
}

// ---------------------------------------------------------------- single SMS

void SmsAcceptance::ProceedMailAsSMS(const std::string& sender, TSms& sms) {
    const std::string senderId = SenderIdFor(sender);

    if (!IsDeliverableNumber(sms.Recipient()) || !IsStorableGuid(sms.ClientSmsGUID())) {
        if (sms.SuppressResponse() < 2)
            QueueErrorReply(replies_, sender, tpWrongData, sms.Recipient(), sms.RecipientName(), sms.Text(),
                            sms.ClientSmsGUID(), sms.Subject(), sms.FromTitleInEmail());
        host_.WriteToLog(SenderLine("Message from", sender, _("Wrong data. Message blocked")), true, true);
        return;
    }

    if (!CheckUserLimits(sender, sms)) return;
    if (!CheckUserLimitsPerNumberPerDay(sender, sms.Recipient(), sms.RecipientName(), sms.Text(),
                                        sms.ClientSmsGUID(), sms.Subject(), sms.FromTitleInEmail(),
                                        sms.SuppressResponse()))
        return;

    StoreAccepted(host_, sender, [&](const RowSettings& settings, const std::string& pass) {
        return host_.Database().SaveHistory(
            KeyOf(sender), sms.Recipient(), TCryptoUtils::EncryptText(sms.Text(), pass), false, sms.SendDate(),
            datetime::IncHour(sms.SendDate(), settings.liveHours), sms.WithDelivery(), sms.RecipientName(),
            TCryptoUtils::EncryptText(sms.Subject(), pass), sms.ClientSmsId(), sms.ClientSmsGUID(),
            sms.AutoJournal() == 1, sms.MailCountInSms(), TUtils::GetSmsCount(sms.Text()), senderId,
            sms.SuppressResponse(), settings.statusExpiredEmailSent, sms.OnHold());
    });

    host_.WriteToLog(SenderLine("Message from", sender, _("Message was enqueued")), true, true);
    host_.WriteToLog("Queue updated", false, false);
}

// ---------------------------------------------------------------- bulk SMS

void SmsAcceptance::ProceedMailAsBulkSMS(const std::string& sender, TBulkSms& bulk) {
    const int removed = bulk.RemoveDuplicateRecipients();
    if (removed > 0)
        host_.WriteToLog(Format("%d %s %s. %d %s.", static_cast<int>(bulk.Recipients().size()),
                                _("message(s) from").c_str(), sender.c_str(), removed,
                                _("duplicate recipient(s) was(were) removed").c_str()),
                         true, true);

    // A GUID the journal cannot hold makes every SMS of the request wrong data.
    if (!IsStorableGuid(bulk.ClientSmsGUID())) {
        if (bulk.SuppressResponse() < 2)
            QueueErrorReply(replies_, sender, tpWrongData, BulkPhoneField(bulk.Recipients().size()), "",
                            bulk.Text(), bulk.ClientSmsGUID(), bulk.Subject(), kBulkReplyTitle);
        host_.WriteToLog(SenderLine("Message(s) from", sender, _("Wrong data. Message blocked")), true, true);
        return;
    }

    if (!CheckUserLimits(sender, bulk)) return;

    const std::string senderId = SenderIdFor(sender);

    std::vector<TBulkSmsRecipient> wrong;
    std::vector<TBulkSmsRecipient> blocked;
    for (const TBulkSmsRecipient& r : bulk.Recipients()) {
        const std::string& title = r.name.empty() ? r.phoneNumber : r.name;
        if (!IsDeliverableNumber(r.phoneNumber)) {
            wrong.push_back(r);
            if (bulk.SuppressResponse() < 2)
                QueueErrorReply(replies_, sender, tpWrongData, r.phoneNumber, r.name, bulk.Text(),
                                bulk.ClientSmsGUID(), bulk.Subject(), title);
            // Its wrong-number reply is the only answer it gets.
            continue;
        }
        if (!CheckUserLimitsPerNumberPerDay(sender, r.phoneNumber, r.name, bulk.Text(), bulk.ClientSmsGUID(),
                                            bulk.Subject(), title, bulk.SuppressResponse()))
            blocked.push_back(r);
    }

    if (!wrong.empty())
        host_.WriteToLog(Format("%d %s %s. %s. %d %s.", static_cast<int>(bulk.Recipients().size()),
                                _("message(s) from").c_str(), sender.c_str(), _("Wrong phone numbers").c_str(),
                                static_cast<int>(wrong.size()), _("message(s) blocked").c_str()),
                         true, true);

    std::vector<TBulkSmsRecipient> dropped = wrong;
    dropped.insert(dropped.end(), blocked.begin(), blocked.end());
    bulk.DeleteWrongRecipients(dropped);
    if (bulk.Recipients().empty()) return;

    // Rows stored in part stay: offering the mail again would send those twice.
    const int32_t stored = StoreAccepted(host_, sender, [&](const RowSettings& settings, const std::string& pass) {
        return host_.Database().SaveHistory(
            KeyOf(sender), bulk.Recipients(), TCryptoUtils::EncryptText(bulk.Text(), pass), false, bulk.SendDate(),
            datetime::IncHour(bulk.SendDate(), settings.liveHours), bulk.WithDelivery(),
            TCryptoUtils::EncryptText(bulk.Subject(), pass), bulk.ClientSmsId(), bulk.ClientSmsGUID(),
            bulk.AutoJournal() == 1, bulk.MailCountInSms(), TUtils::GetSmsCount(bulk.Text()), senderId,
            bulk.SuppressResponse(), settings.statusExpiredEmailSent, bulk.OnHold());
    });

    host_.WriteToLog(Format("%d %s %s. %d %s.", static_cast<int>(bulk.Recipients().size()),
                            _("message(s) from").c_str(), sender.c_str(), static_cast<int>(stored),
                            _("message(s) was (were) enqueued").c_str()),
                     true, true);
    host_.WriteToLog("Queue updated", false, false);
}

// ---------------------------------------------------------------- limits

bool SmsAcceptance::CheckUserLimits(const std::string& sender, const TSms& sms) {
    try {
        const int64_t need = int64_t{TUtils::GetSmsCount(sms.Text())} * TUtils::GetReceipientsCount(sms.Recipient());
        return CheckPeriodLimit(sender, need, sms.SuppressResponse(), sms.Recipient(), sms.RecipientName(),
                                sms.Text(), sms.ClientSmsGUID(), sms.Subject(), sms.FromTitleInEmail());
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("CheckUserLimits: unhandled error: ") + e.what(), llError);
        return false;
    }
}

bool SmsAcceptance::CheckUserLimits(const std::string& sender, const TBulkSms& bulk) {
    try {
        int64_t numbers = 0;
        for (const TBulkSmsRecipient& r : bulk.Recipients()) numbers += TUtils::GetReceipientsCount(r.phoneNumber);
        const int64_t need = int64_t{TUtils::GetSmsCount(bulk.Text())} * numbers;
        return CheckPeriodLimit(sender, need, bulk.SuppressResponse(), BulkPhoneField(bulk.Recipients().size()), "",
                                bulk.Text(), bulk.ClientSmsGUID(), bulk.Subject(), kBulkReplyTitle);
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("CheckUserLimits: unhandled error: ") + e.what(), llError);
        return false;
    }
}

bool SmsAcceptance::CheckPeriodLimit(const std::string& sender, int64_t need, int32_t suppressResponse,
                                     const std::string& phone, const std::string& name, const std::string& text,
                                     const std::string& guid, const std::string& subject,
                                     const std::string& fromTitle) {
    FBConnection& db = host_.Database();
    db.RestoreUsersLimitsForNextPeriod();
    // The read also gives the user's key, which the count and the store of this
    // request take instead of looking the user up again.
    const int64_t left = LimitsLeftOrRaise(db, sender, user_);
    if (left < -1) {
        host_.WriteToLog(SenderLine("Message(s) from", sender, _("User is not in white list. Message(s) blocked")),
                         true, true);
        return false;
    }
    if (left == -1 || left >= need) return true;

    host_.WriteToLog(
        SenderLine("Message(s) from", sender, _("Not enough limits to send message(s). Message(s) blocked")), true,
        true);
    if (suppressResponse <= 1)
        QueueErrorReply(replies_, sender, tpLimitReached, phone, name, text, guid, subject, fromTitle);
    return false;
}

bool SmsAcceptance::CheckUserLimitsPerNumberPerDay(const std::string& sender, const std::string& phone,
                                                   const std::string& name, const std::string& text,
                                                   const std::string& guid, const std::string& subject,
                                                   const std::string& fromTitle, int32_t suppressResponse) {
    try {
        FBConnection& db = host_.Database();
        // A failed read decides nothing: taken as 0, it would let the SMS past its limit.
        const std::optional<int32_t> limit = db.limitPerNumberPerDay(sender);
        if (!limit) throw EDatabaseUnavailable("Cannot get the per-number limit of user " + sender);
        if (*limit < 1) return true;
        if (TUtils::PhoneNumberCutFirstPlusAndZeros(phone).empty()) return true;
        const std::optional<int32_t> sent = db.messagesSentToOneNumberPerDay(KeyOf(sender), phone, datetime::Now());
        if (!sent) throw EDatabaseUnavailable("Cannot count the SMS of user " + sender + " to " + phone);
        if (*sent < *limit) return true;

        // The number is put in by replacement: a translated text is no format string.
        const std::string what =
            text::ReplaceAll(_("No daily \"per phone number\" limits left for number \"%s\". Message blocked"), "%s",
                             phone);
        host_.WriteToLog(SenderLine("Message from", sender, what), true, true);
        if (suppressResponse < 2)
            QueueErrorReply(replies_, sender, tpLimitReached, phone, name, text, guid, subject, fromTitle);
        return false;
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("CheckUserLimitsPerNumberPerDay: unhandled error: ") + e.what(), llError);
        return false;
    }
}

UserId SmsAcceptance::KeyOf(const std::string& sender) {
    if (user_.address == sender) return user_;
    return UserId{host_.Database().GetUserIdByEmail(sender), sender};
}

bool SmsAcceptance::CheckUserInWhiteList(const std::string& sender) {
    try {
        UserId user;
        return LimitsLeftOrRaise(host_.Database(), sender, user) >= -1;
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("CheckUserInWhiteList: unhandled error: ") + e.what(), llError);
        return false;
    }
}

}  // namespace talvo
