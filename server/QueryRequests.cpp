/*
 * Answers a user's queries about stored SMS by reading rows from the database, rendering them
 * through HTML templates and queueing the page as a mail to the same sender. Each public request
 * handler first passes the user list check, then fetches rows limited to that sender, builds its
 * page and hands the HTML to the shared Replies object. The scheduled SMS command is the one
 * handler that also changes the SMS rows, so it settles pending closes before it reads anything. A
 * lost database is raised as an exception on the paths that test for it, which keeps it apart from
 * an ordinary empty result.
 */
#include "server/QueryRequests.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/Crypto.h"
#include "core/DateTime.h"
#include "core/Paths.h"
#include "core/Profile.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "data/DatasetRowSet.h"
#include "data/FBConnection.h"
#include "messages/Requests.h"
#include "messages/ScheduledReplies.h"
#include "messages/SmsJournal.h"
#include "server/ServerHost.h"

namespace talvo {

namespace {


// "%s" of a translated text filled without handing the translation to printf.
std::string FillIn(const std::string& pattern, const std::string& value) {
    // Replaces only the first "%s"; the 2 skipped below is the length of that placeholder. A
    // pattern without one comes back unchanged and the value is dropped.
    const size_t at = pattern.find("%s");
    if (at == std::string::npos) return pattern;
    return pattern.substr(0, at) + value + pattern.substr(at + 2);
}

// Fills the journal from the entry's rows, newest first. Only rows that exist are
// shown: a request whose SMS were not all stored must not look as if they were.
void FillJournal(TSmsJournal& journal, fb::OpenDataset& ds, const JournalledSms& entry, const ITemplate& tpl,
                 const std::string& passPhrase) {
    int32_t shown = static_cast<int32_t>(ds.RecordCount());
    ds.First();
    if (!ds.Eof()) {
        // The first row's mail_count_in_sms can lower the number of rows shown but never raise it.
        // Five rows with a count of 3 show the first three, two rows with a count of 3 show two,
        // and null or 0 leaves all of them.
        const fb::Field mailCount = ds.FieldByName("mail_count_in_sms");
        if (!mailCount.IsNull() && mailCount.AsInteger() > 0) shown = std::min(shown, mailCount.AsInteger());
    }
    int32_t delivered = 0, failed = 0;
    std::string text;
    for (int32_t k = 0; k < shown && !ds.Eof(); ++k, ds.Next()) {
        try {
            TSmsStatusType status;
            const fb::Field deliveredId = ds.FieldByName("delivered_id");
            if (ds.FieldByName("is_sent").AsInteger() != 1) {
                // Still queued: neither delivered nor failed yet.
                status = tpWaitingForSending;
            } else if (deliveredId.IsNull() || deliveredId.AsInteger() == 10) {
                // A sent row with no delivery status yet counts as delivered here. Sent rows with
                // null, 11 and 9 plus one unsent row give delivered 2 and failed 1, so the two
                // counters need not add up to the rows shown.
                status = tpDeliveredUpstream;
                ++delivered;
            } else if (deliveredId.AsInteger() == 11) {
                status = tpDeliveredToMobile;
                ++delivered;
            } else if (deliveredId.AsInteger() == 9) {
                status = tpExpired;
                ++failed;
            } else {
                status = tpDeliveryFailed;
                ++failed;
            }
            // The record goes in before the text is deciphered, so a row whose text cannot be read
            // still appears in the journal. The client id is passed only for an entry without a
            // GUID, otherwise it is 0.
            journal.AddRecordToList(std::make_unique<TSmsJournalRecord>(
                entry.guid.empty() ? entry.clientId : 0, ds.FieldByName("date_time").AsDateTime(),
                tpl.CurrentSmsStatus(status), ds.FieldByName("receipient").AsString(),
                ds.FieldByName("recipient_name").AsString()));
            text = TCryptoUtils::DecryptText(ds.FieldByName("text").AsString(), passPhrase);
        } catch (const std::exception& e) {
            // Caught per row: the loop header still advances the dataset, so one bad row does not
            // end the journal.
            ProgramLogMessage(std::string("Cannot create journal. ") + e.what(), llError);
        }
    }
    // One text stands for the whole block: that of the last row deciphered, or an empty string
    // when none was.
    journal.SetText(text);
    journal.SetGUID(entry.guid);
    journal.SetCountDelivered(delivered);
    journal.SetCountFailed(failed);
}

}  // namespace

// The path gets its trailing delimiter once here, because TemplateFile joins the parts by plain
// concatenation.
QueryRequests::QueryRequests(ServerHost& host, Replies& replies, WhiteListCheck checkUserInWhiteList,
                             std::string applicationPath)
    : host_(host),
      replies_(replies),
      inWhiteList_(std::move(checkUserInWhiteList)),
      applicationPath_(paths::IncludeTrailingPathDelimiter(applicationPath)) {}

// Refuses everyone when no check function was supplied, so an unset callback blocks requests
// instead of letting them through.
bool QueryRequests::CheckUserInWhiteList(const std::string& sender, const char* blockedLine) {
    if (inWhiteList_ && inWhiteList_(sender)) return true;
    ProgramLogMessage(text::ReplaceAll(blockedLine, "%s", sender), llInfo);
    return false;
}

std::string QueryRequests::TemplateFile(const char* name) const {
    return applicationPath_ + "Templates/" + name;
}

// PutToResponseQueue reports failures, its own exceptions included, as false. The second call then
// throws EDatabaseUnavailable if the address is valid and the connection is gone; any other
// failure is returned as false.
bool QueryRequests::QueueHtmlReply(const std::string& html, const std::string& sender, const std::string& subject) {
    if (replies_.PutToResponseQueue(html, sender, subject, "", kReplyTypeOk, true)) return true;
    replies_.RaiseWhenDatabaseGone(sender);
    return false;
}

void QueryRequests::ProceedJournalRequest(const std::string& sender, TSmsJournalRequset& request, bool automatic) {
    if (!CheckUserInWhiteList(sender, "User \"%s\" is not in white list. Journal request blocked.")) return;
    FBConnection& db = host_.Database();
    const std::string templateFile = TemplateFile("LightBlue.html");
    const std::string passPhrase = InstallationPassPhrase();
    const auto& ids = request.ListOfRequestedId();
    const auto& guids = request.ListOfRequestedGUIDs();
    // The two lists are read side by side, and a GUID wins over the id at the same index. With
    // GUIDs {"A", ""} and ids {"5", "7", "x"} the journal covers A, then id 7, and skips "x"
    // because it is not a number.
    const size_t count = std::max(ids.size(), guids.size());

    TemplatePtr tpl;
    std::string answer;
    std::vector<JournalledSms> journalled;
    for (size_t i = 0; i < count; ++i) {
        JournalledSms entry;
        OpenDatasetPtr rows;
        if (i < guids.size() && !guids[i].empty()) {
            entry.guid = guids[i];
            rows = db.GetHistoryDataByClientGUID(entry.guid, sender);
        } else if (i < ids.size()) {
            const auto id = text::TryStrToInt(ids[i]);
            if (!id) continue;
            entry.clientId = *id;
            rows = db.GetHistoryDataByClientID(entry.clientId, sender);
        } else {
            continue;
        }
        // Rows that could not be read are no unknown request: it waits for the database.
        if (!rows && !db.StillAttached()) throw EDatabaseUnavailable("Cannot create journal for " + sender);
        // The pointer is moved away here, so the test that tells a failed read from an empty
        // result has to come before this line.
        ReleasedDataset ds(db, std::move(rows));
        if (!ds || ds->IsEmpty()) continue;

        // Looked up on the first entry that has rows and reused for the rest, as each lookup asks
        // the database for the user's template name.
        if (!tpl) tpl = replies_.GetDefaultDeliveryTemplate(sender);
        TSmsJournal journal(templateFile);
        journal.SetDateField(tpl->GetJournalField(tpDateField));
        journal.SetRecipientsNameField(tpl->GetJournalField(tpRecipientsNameField));
        journal.SetRecipientsPhoneNumberField(tpl->GetJournalField(tpRecipientsPhoneField));
        journal.SetStatusField(tpl->GetJournalField(tpStatusField));
        FillJournal(journal, *ds.get(), entry, *tpl, passPhrase);
        // When every row failed, the entry gets no block and stays out of the journalled list, so
        // an automatic journal does not mark it.
        if (journal.RecordsCount() == 0) continue;
        answer += journal.ToHtmlVersion();
        journalled.push_back(entry);
    }
    if (answer.empty()) return;
    // A journal the user asked for passes no journalled list on, so it leaves the automatic
    // journal's marks alone.
    if (!automatic) {
        QueueHtmlReply(answer, sender, _("Re: Journal request"));
        return;
    }
    // The automatic journal is marked as sent in the commit that queues its mail: a
    // failed insert leaves it due instead of losing it, and a failure after the
    // insert cannot send it twice.
    if (!replies_.QueueAutoJournal(answer, sender, _("Re: Journal request"), kReplyTypeOk, journalled))
        replies_.RaiseWhenDatabaseGone(sender);
}

void QueryRequests::ProceedDiscussionThreadRequest(const std::string& sender, TDiscussionThreadRequest& request) {
    if (!CheckUserInWhiteList(sender, "User \"%s\" is not in white list. Discussion thread request blocked."))
        return;
    FBConnection& db = host_.Database();
    const std::string templateFile = TemplateFile("DiscussionThread_new.html");
    const std::string passPhrase = InstallationPassPhrase();
    for (const auto& [number, name] : request.Interlocutors()) {
        ReleasedDataset ds(db, db.GetDiscussionThread(sender, number, request.FromDate(), request.ToDate()));
        if (!ds) continue;
        DatasetRowSet rows(*ds.get());
        // The page is titled with the number when the interlocutor has no name, while the mail
        // subject uses the number in either case.
        TDiscussionThreadResponse thread(templateFile, name.empty() ? number : name, rows, passPhrase);
        const std::string html = thread.GetHTML();
        if (!html.empty()) QueueHtmlReply(html, sender, FillIn(_("Discussion thread for %s"), number));
    }
}

// Renders one page for the whole period and queues it as a single mail; an empty page queues
// nothing.
void QueryRequests::ProceedScheduledSmsListRequest(const std::string& sender, TScheduledSmsListRequest& request) {
    if (!CheckUserInWhiteList(sender, "User \"%s\" is not in white list. Scheduled Sms List request blocked."))
        return;
    FBConnection& db = host_.Database();
    ReleasedDataset ds(db, db.GetScheduledSMsesByPeriod(sender, request.FromDate(), request.ToDate()));
    if (!ds) return;
    DatasetRowSet rows(*ds.get());
    TScheduledSmsListResponse list(TemplateFile("ScheduledSmsList.html"), rows, InstallationPassPhrase());
    const std::string html = list.GetHTML();
    if (!html.empty()) QueueHtmlReply(html, sender, _("Scheduled SMS list"));
}

void QueryRequests::ProceedScheduledSmsCommand(const std::string& sender, TScheduledSmsCommand& request) {
    if (!CheckUserInWhiteList(sender, "User \"%s\" is not in white list. Scheduled Sms command blocked.")) return;
    // An SMS handed over whose close is still pending looks queued: changed now, it
    // would go out again. A command on such an SMS waits until it is closed, as a
    // request whose rows could not be stored waits; the others go on.
    const std::set<int32_t> leftOpen = closePending_ ? closePending_() : std::set<int32_t>{};
    FBConnection& db = host_.Database();
    TScheduledSmsCommandResponse answer(TemplateFile("ScheduledSmsCommand.html"), InstallationPassPhrase());
    for (const auto& listed : request.GuidList()) {
        const std::string guid = text::Trim(listed);
        // An empty entry (a trailing separator) names nothing; taken as an identifier
        // it would match every SMS of the sender stored without one.
        if (guid.empty()) continue;
        // The data layer changes only the sender's rows that are not sent yet.
        OpenDatasetPtr read = db.GetHistoryDataByClientGUID(guid, sender);
        // Rows that could not be read are no unknown SMS: the command waits for the database.
        if (!read && !db.StillAttached()) throw EDatabaseUnavailable("Cannot read the SMS " + guid + " of " + sender);
        ReleasedDataset ds(db, std::move(read));
        if (!ds || ds->IsEmpty()) {
            answer.AddResultToList(guid, _("SMS doesn't found"));
            continue;
        }
        // One GUID may cover several rows, and a single open one is enough to make the command
        // wait. The scan moves the cursor, hence the rewind after it.
        for (ds->First(); !ds->Eof() && !leftOpen.empty(); ds->Next())
            if (leftOpen.count(ds->FieldByName("id").AsInteger()))
                throw EJournalStoreError("Scheduled Sms command waits for SMS " + guid + ": sent but not yet marked");
        ds->First();
        DatasetRowSet rows(*ds.get());
        // This call both lists the SMS on the answer page and tells whether it was sent. A sent
        // SMS therefore still appears there, but neither its date nor its state is touched.
        if (answer.AddSMSToListAndCheckIsSent(rows)) {
            answer.AddResultToList(guid, _("SMS was sent and can't be changed"));
            continue;
        }
        // The new date and the command are independent: a request with both gets two result lines
        // per GUID, and a failed date change does not stop the command.
        if (request.NewSendDate() > 0) {
            // The removal time counts from the new send date, not from now, so a postponed SMS is
            // not removed before it is due. With a live time of 24 hours, an SMS moved to 08:00
            // tomorrow is kept until 08:00 the day after.
            const TDateTime removeIn = datetime::IncHour(
                request.NewSendDate(), host_.Profile().Get_Server()->Get_Sms_live_time_in_server());
            if (db.ChangeSendDate(sender, guid, request.NewSendDate(), removeIn)) {
                answer.AddResultToList(guid, _("Send Date was changed"));
                answer.ChangeScheduledDate(guid, request.NewSendDate());
            } else {
                answer.AddResultToList(guid, _("Send date can't be changed"));
            }
        }
        switch (request.Command()) {
            case sscDelete:
                answer.AddResultToList(guid, db.RemoveSmsByGUID(sender, guid) ? _("SMS was deleted")
                                                                               : _("SMS can't be deleted"));
                break;
            case sscPutOnHold:
                // State 1 holds the SMS and 0 releases it. The answer page is updated only after
                // the database reports success, so it does not show a change that was refused.
                if (db.ChangeScheduledSmsState(sender, guid, 1)) {
                    answer.AddResultToList(guid, _("PutOnHold - Done"));
                    answer.ChangeOnHold(guid, true);
                } else {
                    answer.AddResultToList(guid, _("PutOnHold - Failed"));
                }
                break;
            case sscRelease:
                if (db.ChangeScheduledSmsState(sender, guid, 0)) {
                    answer.AddResultToList(guid, _("Release - Done"));
                    answer.ChangeOnHold(guid, false);
                } else {
                    answer.AddResultToList(guid, _("Release - Failed"));
                }
                break;
            // Nothing is reported for the command itself; a request that only carries a new send
            // date has already been answered above.
            case sscUnknown:
                break;
        }
    }
    // The results of all GUIDs go out together in one mail, queued only after the whole list has
    // been worked through.
    const std::string html = answer.GetHTML();
    if (!html.empty()) QueueHtmlReply(html, sender, _("Re: Scheduled SMS Command"));
}

}  // namespace talvo
