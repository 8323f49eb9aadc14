/*
 * Renders the records of one request as a plain text block or as an HTML page. The caller adds
 * records and sets the text, GUID, counts and column captions first, because both renderers just
 * read that state at the moment of the call. For HTML, the placeholders of the whole page are
 * filled before the table body is taken out as a row template, filled once per record and put
 * back.
 */
#include "messages/SmsJournal.h"

#include "messages/HtmlReply.h"

namespace talvo {

TSmsJournalRecord::TSmsJournalRecord(int32_t smsClientId, TDateTime dateTime,
                                     std::string deliveryStatus, std::string recipient,
                                     std::string recipientName)
    : fSmsClientId(smsClientId),
      fDateTime(dateTime),
      fDeliveryStatus(std::move(deliveryStatus)),
      fRecipient(std::move(recipient)),
      fRecipientName(std::move(recipientName)) {
    // Reads the members, since both parameters have already been moved from at this point.
    if (fRecipientName.empty()) fRecipientName = fRecipient;
}

std::string TSmsJournalRecord::FillTemplateWithData(const std::string& rowTemplate) const {
    std::string row = html::ReplaceFirst(rowTemplate, "<%journal_data_Date%>", html::DateTimeToStr(fDateTime));
    row = html::ReplaceFirst(row, "<%journal_data_Recipients_phonenumber%>", html::Escape(fRecipient));
    row = html::ReplaceFirst(row, "<%journal_data_Recipients_name%>", html::Encode(fRecipientName));
    return html::ReplaceFirst(row, "<%journal_data_Status%>", html::Encode(fDeliveryStatus));
}

TSmsJournal::TSmsJournal(const std::string& templateFileName)
    : fHTMLTemplate(html::LoadTemplateLinesOrLog(templateFileName, "SMS journal")) {}

void TSmsJournal::AddRecordToList(std::unique_ptr<TSmsJournalRecord> record) {
    // A null record is dropped here, so the renderers can dereference each list entry without a
    // check.
    if (record) fRecordsList.push_back(std::move(record));
}

std::string TSmsJournal::ExtractTBody(const std::string& html) { return html::ExtractTBody(html); }

std::string TSmsJournal::ToTextVersion() const {
    if (fRecordsList.empty()) return "";
    std::string out = "Your message '" + fText + "' was sent.\r\nGUID: " + fGUID + "\r\n" +
                      std::string(49, '_') + "\r\n";
    // A record created without a name shows its phone number in the second and the third column.
    for (const auto& r : fRecordsList)
        out += html::DateTimeToStr(r->DateTime()) + "  |  " + r->Recipient() + "  |  " +
               r->RecipientName() + "  |  " + r->DeliveryStatus() + "\r\n";
    out += "\r\n" + std::string(59, '*') + "\r\n\r\n";
    return out;
}

std::string TSmsJournal::ToHtmlVersion() const {
    if (fRecordsList.empty()) return "";
    // The page is built in a local copy, so the stored template keeps its placeholders for the
    // next call.
    std::string page = html::JoinLines(fHTMLTemplate);
    // The identifier came from the request: escaped, so that it can neither add
    // markup nor a <tbody> of its own.
    page = html::ReplaceAll(page, "<%journal_data_Text%>", html::Encode(fText));
    page = html::ReplaceAll(page, "<%journal_data_Guid%>", html::Escape(fGUID));
    // The total is the list size, while the other two numbers are whatever the setters stored:
    // three records and no setter call give 3, 0 and 0.
    page = html::ReplaceAll(page, "<%journal_data_CountTotal%>", std::to_string(fRecordsList.size()));
    page = html::ReplaceAll(page, "<%journal_data_CountDelivered%>", std::to_string(fCountDelivered));
    page = html::ReplaceAll(page, "<%journal_data_CountFailed%>", std::to_string(fCountFailed));
    page = html::ReplaceAll(page, "<%journal_field_Date%>", html::Encode(fDateField));
    page = html::ReplaceAll(page, "<%journal_field_Recipients_phonenumber%>",
                            html::Encode(fRecipientsPhoneNumberField));
    page = html::ReplaceAll(page, "<%journal_field_Recipients_name%>", html::Encode(fRecipientsNameField));
    page = html::ReplaceAll(page, "<%journal_field_Status%>", html::Encode(fStatusField));
    // Has to be taken from the page after the replacements above: the last step looks for this
    // exact text in the page, and a row cut out earlier might no longer match.
    const std::string rowTemplate = ExtractTBody(page);
    std::string rows;
    for (const auto& r : fRecordsList) rows += r->FillTemplateWithData(rowTemplate);
    return html::ReplaceFirst(page, rowTemplate, rows);
}

}  // namespace talvo
