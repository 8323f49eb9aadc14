#include "server/Replies.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DateTime.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
#include "mail/MailProvider.h"
#include "messages/AbstractMail.h"
#include "messages/Requests.h"
#include "messages/Sms.h"
#include "messages/TemplateProvider.h"
#include "server/PendingCloses.h"
#include "server/ServerHost.h"
#include "server/TalvoService.h"

namespace talvo {

namespace {

using text::Format;

constexpr const char* kLineBreak = "\r\n";
constexpr const char* kAttachmentTitle = "Text.htm";
// response_queue.from_field is varchar(100) without a character set: it counts bytes.
constexpr size_t kFromFieldBytes = 100;

// Puts the value in place of the first placeholder of a translated text. Never
// printf: a catalogue is data and may carry any '%'.
std::string FillIn(const std::string& pattern, std::string_view placeholder, const std::string& value) {
    std::string out = pattern;
    if (const size_t pos = out.find(placeholder); pos != std::string::npos)
        out.replace(pos, placeholder.size(), value);
    return out;
}

// A private file holding the HTML of one reply; removed when the object ends.
class HtmlAttachmentFile {
public:
    HtmlAttachmentFile() = default;
    HtmlAttachmentFile(const HtmlAttachmentFile&) = delete;
    HtmlAttachmentFile& operator=(const HtmlAttachmentFile&) = delete;
    ~HtmlAttachmentFile() { Remove(); }

    // Writes the text (UTF-8, as the templates declare) into a fresh file of mode
    // 0600 in the private temporary folder; false when that fails.
    bool Write(const std::string& html) {
        std::string path;
        try {
            path = TUtils::GetSMSTempPath() + "TextXXXXXX.htm";
        } catch (const std::exception& e) {
            ProgramLogMessage(std::string("SendMessage: ") + e.what(), llError);
            return false;
        }
        const int fd = ::mkstemps(path.data(), 4);
        if (fd < 0) return false;
        path_ = path;
        const char* p = html.data();
        size_t left = html.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                Remove();
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (::close(fd) != 0) {
            Remove();
            return false;
        }
        return true;
    }
    const std::string& Path() const { return path_; }
    void Remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// The template parameters of a status reply about one SMS.
StatusReply StatusReplyOf(const TSms& sms, TSmsStatusType status) {
    StatusReply reply;
    reply.phone = sms.Recipient();
    reply.name = sms.RecipientName();
    reply.text = sms.Text();
    reply.guid = sms.ClientSmsGUID();
    reply.status = status;
    return reply;
}

// One response_queue row as the sending needs it.
struct QueuedReply {
    int32_t id = 0;
    std::string text, to, subject, fromTitle, replyType;
    bool isHtml = false;
    std::string mark;  // FBConnection::ResponseRowMark
};

}  // namespace

Replies::Replies(ServerHost& host, PendingCloses* pending) : host_(host), pending_(pending) {}

// ---------------------------------------------------------------- templates

TemplatePtr Replies::GetDefaultDeliveryTemplate(const std::string& user) {
    TTemplateProvider& templates = host_.Templates();
    TemplatePtr result = templates.GetDefaultDeliveryTemplate();
    const std::string name = host_.Database().GetUserDefaultDeliveryTemplate(user);
    if (!name.empty()) {
        const int index = templates.TemplateIndex(name, ttDelivery);
        if (index >= 0) result = templates.Templates()[static_cast<size_t>(index)];
    }
    return result;
}

TemplatePtr Replies::GetDefaultIncomingTemplate(const std::string& user) {
    TTemplateProvider& templates = host_.Templates();
    TemplatePtr result = templates.GetDefaultIncomingTemplate();
    const std::string name = host_.Database().GetUserDefaultIncomingTemplate(user);
    if (!name.empty()) {
        const int index = templates.TemplateIndex(name, ttIncoming);
        if (index >= 0) result = templates.Templates()[static_cast<size_t>(index)];
    }
    return result;
}

// ---------------------------------------------------------------- status replies

std::string Replies::RenderStatusReply(const std::string& user, const StatusReply& reply) {
    const TemplatePtr tmpl = GetDefaultDeliveryTemplate(user);
    return tmpl->Convert({TTemplateParameter(tpPhone, reply.phone), TTemplateParameter(tpName, reply.name),
                          TTemplateParameter(tpText, reply.text), TTemplateParameter(tpGUID, reply.guid),
                          TTemplateParameter(reply.status)});
}

bool Replies::QueueStatusReply(const std::string& user, const StatusReply& reply) {
    return PutToResponseQueue(RenderStatusReply(user, reply), user, reply.subject, reply.fromTitle, reply.replyType,
                              false, reply.settles);
}

OwedReply Replies::SendJournalToUser(const std::string& user, const TSms& sms, TSmsStatusType status,
                                     const std::string& replyType, const std::string& subjectPrefix,
                                     const OwedReply& settles) {
    try {
        if (sms.AutoJournal() != 0) {
            // The journal mail replaces the status replies of the request.
            SendAutoJournalWhenDue(user, {sms.ClientSmsGUID(), sms.ClientSmsId()}, sms.MailCountInSms());
            return {};
        }
        StatusReply reply = StatusReplyOf(sms, status);
        reply.subject = Format("%s: %s", subjectPrefix.c_str(), sms.Subject().c_str());
        reply.fromTitle = sms.FromTitleInEmail();
        reply.replyType = replyType;
        reply.settles = settles;
        // A reply queued removed its debt in the same write.
        if (QueueStatusReply(user, reply)) return settles;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("SendJournalToUser: unhandled error: ") + e.what(), llError);
    }
    return {};
}

void Replies::SendAutoJournalWhenDue(const std::string& user, const JournalledSms& request, int32_t mailCount) {
    if (!journal_) return;
    FBConnection& db = host_.Database();
    const int32_t ready = request.guid.empty() ? db.GetMessagesCountReadyForAutoJournal(request.clientId, user)
                                               : db.GetMessagesCountReadyForAutoJournal(request.guid, user);
    if (ready <= 0) return;
    // Rows of the request deleted since it was accepted (the limit check at send
    // time, a delete command) are waited for no longer.
    const int32_t waiting = db.GetMessagesCountAwaitingAutoJournal(request, user);
    if (ready < (waiting >= 0 ? std::min(mailCount, waiting) : mailCount)) return;
    TSmsJournalRequset journal(request.clientId, request.guid);
    journal_->ProceedJournalRequest(user, journal, true);
}

void Replies::SendOwedReply(const std::string& user, const TSms& sms, TSmsStatusType status,
                            const std::string& replyType, const std::string& subjectPrefix, const OwedReply& owed) {
    // A queued status reply removes the debt in its own write: a kill between the
    // two would queue it again after the restart. Settled there, another write would
    // only cost time.
    if (SendJournalToUser(user, sms, status, replyType, subjectPrefix, owed) != owed)
        host_.Database().RemovePendingReply(owed);
}

// ---------------------------------------------------------------- the queue

void Replies::RaiseWhenDatabaseGone(const std::string& to) {
    if (TUtils::IsEmailValid(to) && !host_.Database().StillAttached())
        throw EDatabaseUnavailable("Cannot put response for " + to + " to queue.");
}

bool Replies::PutToResponseQueue(const std::string& text, const std::string& to, const std::string& subject,
                                 const std::string& fromTitle, const std::string& replyType, bool isHtml,
                                 const OwedReply& settles) {
    return Queue(to, [&](TDateTime keepTo) {
        // A title too long for its column would cost the whole reply.
        return host_.Database().PutToResponseQueue(text, to, subject, fb::CutUtf8(fromTitle, kFromFieldBytes),
                                                   replyType, isHtml, keepTo, settles);
    });
}

bool Replies::QueueAutoJournal(const std::string& html, const std::string& to, const std::string& subject,
                               const std::string& replyType, const std::vector<JournalledSms>& journalled) {
    return Queue(to, [&](TDateTime keepTo) {
        return host_.Database().PutAutoJournalToResponseQueue(html, to, subject, replyType, keepTo, to, journalled);
    });
}

TDateTime Replies::KeepTo() {
    return datetime::IncHour(datetime::Now(), host_.Profile().Get_Server()->Get_Sms_live_time_in_server());
}

void Replies::LogQueued(const std::string& to, bool queued) {
    if (queued) {
        host_.WriteToLog("Responses updated", false, false);
        ProgramLogMessage(Format("Response for %s was put to queue.", to.c_str()), llInfo);
    } else {
        ProgramLogMessage(Format("Cannot put response for %s to queue.", to.c_str()), llError);
    }
}

bool Replies::Queue(const std::string& to, const std::function<bool(TDateTime keepTo)>& insert) {
    try {
        const bool inserted = TUtils::IsEmailValid(to) && insert(KeepTo());
        LogQueued(to, inserted);
        return inserted;
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("PutToResponseQueue: unhandled error: ") + e.what(), llError);
        return false;
    }
}

void Replies::OperateResponseQueue() {
    auto debug = [](const char* step) { ProgramLogMessage(std::string("OperateResponseQueue: ") + step, llDebug); };
    try {
        if (!host_.MailProviderConnected()) return;
        FBConnection& db = host_.Database();
        // Replies kept on disk as sent are this database's, or set aside: until that
        // can be told, any queued reply may be one of them, and none goes.
        if (pending_) {
            if (!pending_->ForDatabase(db.DatabaseIdentity())) return;
            if (adopted_ != pending_->Generation()) {
                if (adopted_ != UINT64_MAX) sentNotRemoved_.clear();
                adopted_ = pending_->Generation();
                for (const auto& [id, row] : pending_->RepliesSent()) sentNotRemoved_.emplace(id, row);
            }
        }
        debug("RemoveOldResponsesFromQueue");
        db.RemoveOldResponsesFromQueue();
        if (host_.CheckIfServicePauseOrStop()) return;

        debug("GetResponseQueue");
        // Read whole and let the transaction go: the sends below may take long.
        std::vector<QueuedReply> rows;
        OpenDatasetPtr ds = db.GetResponseQueue();
        const bool queueRead = ds != nullptr;
        if (ds) {
            try {
                for (ds->First(); !ds->Eof(); ds->Next()) {
                    QueuedReply r;
                    r.id = ds->FieldByName("id").AsInteger();
                    r.text = ds->FieldByName("mail_text").AsString();
                    r.to = ds->FieldByName("to_field").AsString();
                    r.subject = ds->FieldByName("subject_field").AsString();
                    r.fromTitle = ds->FieldByName("from_field").AsString();
                    r.replyType = ds->FieldByName("sms_type").AsString();
                    r.isHtml = ds->FieldByName("is_html").AsBoolean();
                    r.mark = FBConnection::ResponseRowMark(*ds);
                    rows.push_back(std::move(r));
                }
            } catch (...) {
                db.CloseAndReleaseDataset(ds);
                throw;
            }
            db.CloseAndReleaseDataset(ds);
        }

        std::set<int32_t> queued;
        bool passEnded = !queueRead;
        for (const QueuedReply& r : rows) {
            if (host_.CheckIfServicePauseOrStop()) {
                passEnded = true;
                break;
            }
            queued.insert(r.id);
            // A reply sent on an earlier tick whose removal failed is only removed now,
            // and only the row it was sent from: after a restore the id may name
            // another reply, which goes as any other.
            auto sent = sentNotRemoved_.find(r.id);
            if (sent != sentNotRemoved_.end() && sent->second != r.mark) {
                sentNotRemoved_.erase(sent);
                sent = sentNotRemoved_.end();
                if (pending_) pending_->SetAsideReplySent(r.id);
            }
            if (sent == sentNotRemoved_.end()) {
                debug("SendMessage");
                if (!SendMessage(r.text, r.to, r.subject, r.fromTitle, r.replyType, r.isHtml)) continue;
                sentNotRemoved_.emplace(r.id, r.mark);
                ProgramLogMessage(Format("Response for %s sent to recipient.", r.to.c_str()), llInfo);
            }
            debug("RemoveResponseFromQueue");
            if (db.RemoveResponseFromQueue(r.id)) {
                sentNotRemoved_.erase(r.id);
                if (pending_) pending_->ForgetRepliesSent({r.id});
                continue;
            }
            // Kept on disk too: neither a stop nor a crash before its removal sends it again.
            if (pending_) pending_->KeepReplySent(r.id, r.mark);
            if (!db.StillAttached()) {
                passEnded = true;
                break;
            }
        }
        // A remembered reply whose row is gone (kept too long, removed by hand) is done.
        if (!passEnded) {
            std::set<int32_t> done;
            for (const auto& [id, row] : sentNotRemoved_)
                if (!queued.count(id)) done.insert(id);
            for (int32_t id : done) sentNotRemoved_.erase(id);
            if (pending_) pending_->ForgetRepliesSent(done);
        }
        if (!rows.empty()) host_.WriteToLog("Responses updated", false, false);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("OperateResponseQueue: unhandled error: ") + e.what(), llError);
    }
}

bool Replies::SendMessage(const std::string& text, const std::string& to, const std::string& subject,
                          const std::string& fromTitle, const std::string& replyType, bool isHtml) {
    const std::string cannotSend = FillIn(_("Cannot send response to %s"), "%s", to);
    HtmlAttachmentFile file;
    try {
        FBConnection& db = host_.Database();
        UserId user;
        // Sent without its footer while the database is gone, the reply would also stay
        // queued to go again: it waits for the database instead.
        const int64_t left = LimitsLeftOrRaise(db, to, user);
        const TDateTime periodEnd = left < 0 ? TDateTime{0} : db.GetUntilDateLimits(to);

        std::string body;
        std::optional<TAttachment> attachment;
        if (isHtml) {
            if (file.Write(text)) attachment.emplace(file.Path(), kAttachmentTitle);
            else body = text;
        } else if (left < 0) {
            body = text;
        } else {
            body = text + kLineBreak + std::string(29, '_') + kLineBreak + std::to_string(left) +
                   _(" sms left till ") + datetime::Format("dd.mm.yyyy", periodEnd);
        }

        bool sent = false;
        if (std::shared_ptr<IMailProvider> provider = host_.MailProvider()) {
            std::lock_guard<std::recursive_mutex> lock(gCriticalSectionAdminNotifyEmail);
            sent = provider->SendMessage(body, to, subject, fromTitle, replyType,
                                         attachment ? &*attachment : nullptr);
        }
        if (!sent) ReportSendFailure(cannotSend + ".");
        else sendFailing_ = false;
        return sent;
    } catch (const EDatabaseUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        ReportSendFailure(cannotSend + " :" + e.what() + ".");
        return false;
    }
}

void Replies::ReportSendFailure(const std::string& line) {
    if (sendFailing_) {
        ProgramLogMessage(line, llDebug);
        return;
    }
    sendFailing_ = true;
    host_.WriteToLog(line, true, true);
}

// ---------------------------------------------------------------- lost delivery statuses

void Replies::OperateExpiredStatuses() {
    try {
        if (!host_.MailProviderConnected()) return;
        const int32_t hours = host_.Profile().Get_Server()->GetSmsStatusExpirationPeriod();
        if (hours == 0) return;
        FBConnection& db = host_.Database();

        std::vector<std::pair<int32_t, std::unique_ptr<TSms>>> expired;
        SendOwedStatusExpiredMails();
        OpenDatasetPtr ds = db.GetSmsesWithExpiredStatuses(hours);
        if (!ds) return;
        for (ds->First(); !ds->Eof(); ds->Next()) {
            // A row that cannot be read must not keep the others from their mail.
            try {
                expired.emplace_back(ds->FieldByName("id").AsInteger(), db.FillSMS(*ds));
            } catch (const std::exception& e) {
                ProgramLogMessage(std::string("OperateExpiredStatuses: unhandled error: ") + e.what(), llError);
            }
        }
        db.CloseAndReleaseDataset(ds);

        for (const auto& [id, sms] : expired) {
            // Marked and owed in one commit, then queued in the commit that settles
            // the debt: neither a failed mark nor a crash in between sends it twice
            // or loses it.
            if (db.OweStatusExpiredMail(id, hours)) QueueStatusExpiredMail(id, *sms, hours);
        }
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("OperateExpiredStatuses: unhandled error: ") + e.what(), llError);
    }
}

void Replies::SendOwedStatusExpiredMails() {
    FBConnection& db = host_.Database();
    const std::optional<std::vector<IntPair>> owed = db.GetPendingStatusExpiredMails();
    if (!owed) return;
    for (const auto& [id, hours] : *owed) {
        // A row that is gone (or cannot be deciphered) owes nothing; a failed read
        // decides nothing.
        const std::optional<std::unique_ptr<TSms>> sms = db.smsById(id);
        if (!sms) continue;
        if (*sms) QueueStatusExpiredMail(id, **sms, hours);
        else db.RemovePendingReply({id, 0, true});
    }
}

void Replies::QueueStatusExpiredMail(int32_t id, const TSms& sms, int32_t hours) {
    try {
        const std::string explanation =
            FillIn(_("Unfortunately the status message of this SMS has not been received for %d hour(s)."), "%d",
                   std::to_string(hours)) +
            " " + _("Possible reason: failed delivery.") + kLineBreak + kLineBreak;
        const std::string text =
            explanation + RenderStatusReply(sms.SenderEmail(), StatusReplyOf(sms, tpDeliveredUpstream));
        const OwedReply owed{id, 0, true};
        // An address no mail can go to settles the debt unanswered.
        if (!PutToResponseQueue(text, sms.SenderEmail(), _("Stat: ") + sms.Subject(), sms.FromTitleInEmail(),
                                TUtils::SMS_SENT_ERROR, false, owed) &&
            !TUtils::IsEmailValid(sms.SenderEmail()))
            host_.Database().RemovePendingReply(owed);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("OperateExpiredStatuses: unhandled error: ") + e.what(), llError);
    }
}

}  // namespace talvo
