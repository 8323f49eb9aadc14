/*
 * Fills HTML templates with SMS data in three ways: a message thread, one page per scheduled
 * request, and one page with a row per request touched by a command. The thread reply keeps a
 * reference to the caller's row set and reads it on each GetHTML call, so that row set must
 * outlive it. The two scheduled replies copy rows into records while reading them, group them by
 * GUID through a map from GUID to position in the record list, and build the HTML later from those
 * records alone. Message texts are decrypted as rows are read and HTML-encoded only when put into
 * a template.
 */
#include "messages/ScheduledReplies.h"

#include "core/Crypto.h"
#include "core/Translate.h"
#include "messages/HtmlReply.h"

namespace talvo {

namespace {

// The markers are looked up as plain text, so a template has to contain them exactly, including
// case and the absence of spaces.
constexpr const char* kIncomingBegin = "<!--IncomingMessageBegin-->";
constexpr const char* kIncomingEnd = "<!--IncomingMessageEnd-->";
constexpr const char* kOutgoingBegin = "<!--OutgoingMessageBegin-->";
constexpr const char* kOutgoingEnd = "<!--OutgoingMessageEnd-->";

// "name <number>", or the number alone when the name is empty.
std::string RecipientDisplay(const RowSet& row) {
    // A NULL name reads as "" and so falls back to the number. For example "Ann" and "123" give
    // "Ann <123>". The angle brackets are raw here; the record that prints the string encodes it.
    const std::string name = row.AsString("recipient_name");
    const std::string phone = row.AsString("receipient");
    return name.empty() ? phone : name + " <" + phone + ">";
}

}  // namespace

// ---- discussion thread ----

TDiscussionThreadResponse::TDiscussionThreadResponse(const std::string& templateFileName,
                                                     std::string interlocutorName, RowSet& data,
                                                     std::string passPhrase)
    : fdsData(data),
      fHTMLTemplate(html::LoadTemplateLinesOrLog(templateFileName, "discussion thread")),
      fInterlocutorName(std::move(interlocutorName)),
      fPassPhrase(std::move(passPhrase)) {}

// The returned text excludes the markers while the positions include them, so a caller can reuse
// the text and cut out the whole marked region. With markers "[" and "]", the page "ab[cd]ef"
// gives "cd", beginPos 2 and endPos 6.
std::string TDiscussionThreadResponse::GetTemplate(const std::string& page,
                                                   const std::string& beginMarker,
                                                   const std::string& endMarker, size_t& beginPos,
                                                   size_t& endPos) {
    // Set before any return, because GetHTML tests the begin position against npos to learn
    // whether a block exists; an empty result alone could also be a block with nothing between its
    // markers.
    beginPos = endPos = std::string::npos;
    const size_t b = page.find(beginMarker);
    if (b == std::string::npos) return "";
    const size_t from = b + beginMarker.size();
    const size_t e = page.find(endMarker, from);
    if (e == std::string::npos) return "";
    beginPos = b;
    endPos = e + endMarker.size();
    return page.substr(from, e - from);
}

// Rewinds and walks the shared row set, so although const it moves the caller's cursor and leaves
// it at the end. Calling it again starts over from the first row.
std::string TDiscussionThreadResponse::GetHTML() const {
    if (fHTMLTemplate.empty()) return "";
    // The name goes in before the blocks are located: the positions found below index into this
    // page, and a later replacement of different length would shift them.
    std::string page = html::ReplaceAll(html::JoinLines(fHTMLTemplate), "<%RecipientName%>",
                                        html::Encode(fInterlocutorName));
    size_t inBegin, inEnd, outBegin, outEnd;
    const std::string incoming = GetTemplate(page, kIncomingBegin, kIncomingEnd, inBegin, inEnd);
    const std::string outgoing = GetTemplate(page, kOutgoingBegin, kOutgoingEnd, outBegin, outEnd);
    std::string messages;
    for (fdsData.First(); !fdsData.Eof(); fdsData.Next()) {
        // A row without an incoming_id is an outgoing message. If the template lacks the block for
        // that direction, the block is an empty string.
        const std::string& block = fdsData.IsNull("incoming_id") ? outgoing : incoming;
        const std::string text = TCryptoUtils::DecryptText(fdsData.AsString("text"), fPassPhrase);
        std::string m = html::ReplaceFirst(block, "<%message_text%>", html::Encode(text));
        messages += html::ReplaceFirst(m, "<%message_datetime%>",
                                       html::ShortTimeAndDate(fdsData.AsDateTime("DATE_TIME")));
    }
    // From the first block's begin marker to the other block's end marker; a
    // template with one block only has that block replaced, one without any
    // block is the page with the name filled.
    size_t from, to;
    if (inBegin != std::string::npos && outBegin != std::string::npos) {
        // Messages of both directions replace one joined span, which keeps them in row order
        // instead of split by direction. With incoming at 100 to 200 and outgoing at 250 to 340,
        // from is 100 and to is 340, so the template text between the blocks is dropped too.
        from = std::min(inBegin, outBegin);
        to = inBegin < outBegin ? outEnd : inEnd;
    } else if (inBegin != std::string::npos) {
        from = inBegin;
        to = inEnd;
    } else if (outBegin != std::string::npos) {
        from = outBegin;
        to = outEnd;
    } else {
        return page;
    }
    if (to < from) to = from;
    return page.substr(0, from) + messages + page.substr(to);
}

// ---- scheduled list ----

namespace scheduled_list {

std::string TRecipient::FillTemplateWithData(const std::string& rowTemplate) const {
    std::string row = html::ReplaceFirst(rowTemplate, "<%ScheduledList_data_Recipient%>", html::Encode(fRecipient));
    row = html::ReplaceFirst(row, "<%ScheduledList_data_ScheduledDate%>",
                             html::Encode(html::DateTimeToStr(fScheduledDate)));
    return html::ReplaceFirst(row, "<%ScheduledList_data_OnHold%>", fOnHold ? _("on hold") : _("scheduled"));
}

// The first SMS is stored with the request, so the recipient list is never empty. The creation
// date belongs to the request, while the scheduled date and hold flag are kept per recipient.
TListRecord::TListRecord(TDateTime createDate, TDateTime scheduledDate, std::string guid,
                         std::string text, std::string recipient, bool onHold)
    : fText(std::move(text)), fGUID(std::move(guid)), fCreateDate(createDate) {
    fRecipientList.emplace_back(scheduledDate, std::move(recipient), onHold);
}

void TListRecord::AddRecipient(TDateTime scheduledDate, const std::string& recipient, bool onHold) {
    fRecipientList.emplace_back(scheduledDate, recipient, onHold);
}

std::string TListRecord::ExtractTBody(const std::string& text) { return html::ExtractTBody(text); }

// The request's own values are filled before the table body is extracted, because the last step
// searches the page for that body text. A body taken from the unfilled template would no longer
// match if it held one of these placeholders.
std::string TListRecord::FillTemplateWithData(const std::string& pageTemplate) const {
    std::string page = html::ReplaceFirst(pageTemplate, "<%ScheduledList_data_CreateDate%>",
                                          html::DateTimeToStr(fCreateDate));
    page = html::ReplaceFirst(page, "<%ScheduledList_data_Guid%>", html::Escape(fGUID));
    page = html::ReplaceFirst(page, "<%ScheduledList_data_Text%>", html::Encode(fText));
    page = html::ReplaceFirst(page, "<%ScheduledList_data_CountTotal%>", std::to_string(fRecipientList.size()));
    const std::string rowTemplate = ExtractTBody(page);
    std::string rows;
    for (const auto& r : fRecipientList) rows += r.FillTemplateWithData(rowTemplate);
    return html::ReplaceFirst(page, rowTemplate, rows);
}

}  // namespace scheduled_list

// Reads the result set to its end here and keeps no reference to it, so GetHTML does not depend on
// the rows still being available.
TScheduledSmsListResponse::TScheduledSmsListResponse(const std::string& templateFileName, RowSet& data,
                                                     const std::string& passPhrase) {
    for (data.First(); !data.Eof(); data.Next()) {
        // State 1 means on hold; any other value, including a NULL read as 0, counts as scheduled.
        AddToList(data.AsDateTime("date_time"), data.AsDateTime("send_date"),
                  data.AsString("client_sms_guid"), TCryptoUtils::DecryptText(data.AsString("text"), passPhrase),
                  RecipientDisplay(data), data.AsInteger("scheduled_sms_state") == 1);
    }
    fHTMLTemplate = html::LoadTemplateLinesOrLog(templateFileName, "ScheduledSmsList");
}

// For a GUID already met, only the recipient, its date and its hold flag are used; the creation
// date and text of the first row stand. Rows with GUIDs A, B, A give two records, A with two
// recipients and B with one.
void TScheduledSmsListResponse::AddToList(TDateTime createDate, TDateTime scheduledDate,
                                          const std::string& guid, const std::string& text,
                                          const std::string& recipient, bool onHold) {
    const auto it = fIndex.find(guid);
    if (it != fIndex.end()) {
        fRecordsList[it->second]->AddRecipient(scheduledDate, recipient, onHold);
        return;
    }
    // The size is taken before the push, so it is the position the new record will get. Records
    // are never removed or reordered, which keeps the stored positions valid.
    fIndex.emplace(guid, fRecordsList.size());
    fRecordsList.push_back(std::make_unique<scheduled_list::TListRecord>(createDate, scheduledDate, guid,
                                                                         text, recipient, onHold));
}

std::string TScheduledSmsListResponse::GetHTML() const {
    if (fHTMLTemplate.empty()) return "";
    const std::string page = html::JoinLines(fHTMLTemplate);
    std::string out;
    // Each record gets the same unfilled page and returns its own filled copy.
    for (const auto& r : fRecordsList) out += r->FillTemplateWithData(page);
    return out;
}

// ---- scheduled command ----

namespace scheduled_command {

TListRecord::TListRecord(TDateTime createDate, TDateTime scheduledDate, std::string guid,
                         std::string text, std::string recipients, bool onHold)
    : fRecipients(std::move(recipients)),
      fText(std::move(text)),
      fGUID(std::move(guid)),
      fScheduledDate(scheduledDate),
      fCreateDate(createDate),
      fStatus(onHold ? ssOnHold : ssScheduled) {}

// Leaves both dates at 0, which FillTemplateWithData uses to recognise a record without journal
// data.
TListRecord::TListRecord(std::string guid, std::string commandResult)
    : fGUID(std::move(guid)), fCommandResult(std::move(commandResult)) {}

std::string TListRecord::FillTemplateWithData(const std::string& rowTemplate) const {
    // The creation date decides for both date cells, so a record made from a result alone shows
    // them empty instead of as the zero date.
    const bool dated = fCreateDate > 0;
    std::string row = html::ReplaceFirst(rowTemplate, "<%ScheduledListCommand_data_CreateDate%>",
                                         dated ? html::DateTimeToStr(fCreateDate) : "");
    row = html::ReplaceFirst(row, "<%ScheduledListCommand_data_Guid%>", html::Escape(fGUID));
    row = html::ReplaceFirst(row, "<%ScheduledListCommand_data_Text%>", html::Encode(fText));
    row = html::ReplaceFirst(row, "<%ScheduledListCommand_data_Recipients%>", html::Encode(fRecipients));
    row = html::ReplaceFirst(row, "<%ScheduledListCommand_data_ScheduledDate%>",
                             dated ? html::DateTimeToStr(fScheduledDate) : "");
    row = html::ReplaceFirst(row, "<%ScheduledListCommand_data_CommandResult%>", html::Encode(fCommandResult));
    const char* state = fStatus == ssOnHold ? "on hold" : fStatus == ssMixed ? "mixed" : "scheduled";
    return html::ReplaceFirst(row, "<%ScheduledListCommand_data_OnHold%>", _(state));
}

}  // namespace scheduled_command

TScheduledSmsCommandResponse::TScheduledSmsCommandResponse(const std::string& templateFileName,
                                                           std::string passPhrase)
    : fHTMLTemplate(html::LoadTemplateLinesOrLog(templateFileName, "ScheduledSmsCommand response")),
      fPassPhrase(std::move(passPhrase)) {}

// Returns a pointer the list still owns, or nullptr for an unknown GUID. Records are held by
// unique_ptr, so the pointer survives growth of the vector.
scheduled_command::TListRecord* TScheduledSmsCommandResponse::Find(const std::string& guid) {
    const auto it = fIndex.find(guid);
    return it == fIndex.end() ? nullptr : fRecordsList[it->second].get();
}

// Does not stop at the first sent row, since the remaining rows still have to be listed. Repeated
// calls add to the records already gathered.
bool TScheduledSmsCommandResponse::AddSMSToListAndCheckIsSent(RowSet& data) {
    bool sent = false;
    for (data.First(); !data.Eof(); data.Next()) {
        AddToList(data.AsDateTime("date_time"), data.AsDateTime("send_date"), data.AsString("client_sms_guid"),
                  TCryptoUtils::DecryptText(data.AsString("text"), fPassPhrase), RecipientDisplay(data),
                  data.AsInteger("scheduled_sms_state") == 1);
        if (data.AsInteger("is_sent") == 1) sent = true;
    }
    return sent;
}

void TScheduledSmsCommandResponse::AddToList(TDateTime createDate, TDateTime scheduledDate,
                                             const std::string& guid, const std::string& text,
                                             const std::string& recipient, bool onHold) {
    if (auto* r = Find(guid)) {
        // Here the recipients of a request share one cell, so they are joined as text, such as
        // "Ann <123>, 456".
        r->SetRecipients(r->Recipients() + ", " + recipient);
        // A scheduled request that meets a held SMS becomes mixed, and so does the reverse. Once
        // mixed, neither condition matches, so later rows leave it mixed.
        if ((r->Status() == ssScheduled && onHold) || (r->Status() == ssOnHold && !onHold))
            r->SetStatus(ssMixed);
        return;
    }
    fIndex.emplace(guid, fRecordsList.size());
    fRecordsList.push_back(std::make_unique<scheduled_command::TListRecord>(createDate, scheduledDate, guid,
                                                                            text, recipient, onHold));
}

// Several results for one request are joined, "a" then "b" giving "a; b". Add the journal rows
// first: a record created here has no text or dates, and a later AddToList for its GUID would not
// supply them.
void TScheduledSmsCommandResponse::AddResultToList(const std::string& guid, const std::string& result) {
    if (auto* r = Find(guid)) {
        r->SetCommandResult(r->CommandResult().empty() ? result : r->CommandResult() + "; " + result);
        return;
    }
    fIndex.emplace(guid, fRecordsList.size());
    fRecordsList.push_back(std::make_unique<scheduled_command::TListRecord>(guid, result));
}

// Sets one state for the whole request, replacing a mixed one as well. An unknown GUID is ignored,
// and only the record shown in the reply changes.
void TScheduledSmsCommandResponse::ChangeOnHold(const std::string& guid, bool onHold) {
    if (auto* r = Find(guid)) r->SetStatus(onHold ? ssOnHold : ssScheduled);
}

void TScheduledSmsCommandResponse::ChangeScheduledDate(const std::string& guid, TDateTime date) {
    if (auto* r = Find(guid)) r->SetScheduledDate(date);
}

std::string TScheduledSmsCommandResponse::ExtractTBody(const std::string& text) {
    return html::ExtractTBody(text);
}

// The table body serves as the row template and is replaced by one filled copy per request, in the
// order they were added. The body is taken from the unfilled page, so the final replacement finds
// it unchanged.
std::string TScheduledSmsCommandResponse::GetHTML() const {
    if (fHTMLTemplate.empty()) return "";
    const std::string page = html::JoinLines(fHTMLTemplate);
    const std::string rowTemplate = ExtractTBody(page);
    std::string rows;
    for (const auto& r : fRecordsList) rows += r->FillTemplateWithData(rowTemplate);
    return html::ReplaceFirst(page, rowTemplate, rows);
}

}  // namespace talvo
