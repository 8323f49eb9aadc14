#include "messages/AdminReport.h"

#include "core/Text.h"
#include "core/Translate.h"
#include "messages/HtmlReply.h"

namespace talvo {

TAdminReport::TAdminReport(const std::string& templateFileName)
    : fHTMLTemplate(html::LoadTemplateLinesOrLog(templateFileName, "admin report")) {}

void TAdminReport::AddUserRecord(std::unique_ptr<TAdminReportUserRecord> record) {
    if (record) fUsersRecordsList.push_back(std::move(record));
}

void TAdminReport::AddOutgoingRecord(std::unique_ptr<TAdminReportSmsRecord> record) {
    if (record) fOutgoingRecordsList.push_back(std::move(record));
}

void TAdminReport::AddIncomingRecord(std::unique_ptr<TAdminReportSmsRecord> record) {
    if (record) fIncomingRecordsList.push_back(std::move(record));
}

std::string TAdminReport::ExtractTableBody(const std::string& page, const std::string& openingTag) {
    if (openingTag.empty()) return "";
    const size_t a = page.find(openingTag);
    if (a == std::string::npos) return "";
    const size_t from = a + openingTag.size();
    const size_t c = page.find("</tbody>", from);
    if (c == std::string::npos) return "";
    return page.substr(from, c - from);
}

std::string TAdminReport::FillTableUsersBody(
    const std::string& page, const std::string& openingTag,
    const std::vector<std::unique_ptr<TAdminReportUserRecord>>& records) {
    const std::string rowTemplate = ExtractTableBody(page, openingTag);
    std::string rows;
    for (const auto& r : records) {
        std::string left, date;
        if (r->LimitsLeft() < 0) {
            left = _("Unlim");
        } else {
            left = r->LimitsLeft() > 5 ? std::to_string(r->LimitsLeft())
                                       : text::Format("<font color=\"red\">%d</font>", r->LimitsLeft());
            date = html::DateTimeToStr(r->LimitsDate());
        }
        std::string row = html::ReplaceFirst(rowTemplate, "<%report_data_Username%>", html::Encode(r->UserName()));
        row = html::ReplaceFirst(row, "<%report_data_Userid%>", html::Encode(r->UserID()));
        row = html::ReplaceFirst(row, "<%report_data_UserOutSms_count%>", std::to_string(r->OutSmsCount()));
        row = html::ReplaceFirst(row, "<%report_data_UserInSms_count%>", std::to_string(r->InSmsCount()));
        row = html::ReplaceFirst(row, "<%report_data_Limits_left%>", left);
        rows += html::ReplaceFirst(row, "<%report_data_Limits_Date%>", date);
    }
    return html::ReplaceFirst(page, rowTemplate, rows);
}

std::string TAdminReport::FillTableSMSesBody(
    const std::string& page, const std::string& openingTag,
    const std::vector<std::unique_ptr<TAdminReportSmsRecord>>& records) {
    const std::string rowTemplate = ExtractTableBody(page, openingTag);
    std::string rows;
    for (const auto& r : records) {
        std::string row = html::ReplaceFirst(rowTemplate, "<%report_data_Date%>", html::DateTimeToStr(r->DateTime()));
        row = html::ReplaceFirst(row, "<%report_data_Userid%>", html::Encode(r->UserID()));
        row = html::ReplaceFirst(row, "<%report_data_Senderid%>", html::Encode(r->SenderID()));
        row = html::ReplaceFirst(row, "<%report_data_Receiver%>", html::Encode(r->ReceiverPhone()));
        row = html::ReplaceFirst(row, "<%report_data_sms_count%>", std::to_string(r->SmsCount()));
        rows += html::ReplaceFirst(row, "<%report_data_Status%>", html::Encode(r->Status()));
    }
    return html::ReplaceFirst(page, rowTemplate, rows);
}

std::string TAdminReport::ToHTMLVersion() const {
    std::string page = html::JoinLines(fHTMLTemplate);
    page = html::ReplaceAll(page, "<%report_begin_datetime%>", html::DateTimeToStr(fBeginDateTime));
    page = html::ReplaceAll(page, "<%report_end_datetime%>", html::DateTimeToStr(fEndDateTime));
    page = html::ReplaceAll(page, "<%report_sms_total_count%>", std::to_string(GetSmsCountTotal()));
    page = html::ReplaceAll(page, "<%report_sms_outgoing_count%>", std::to_string(GetSmsCountOutgoing()));
    page = html::ReplaceAll(page, "<%report_sms_incoming_count%>", std::to_string(GetSmsCountIncoming()));
    page = FillTableUsersBody(page, "<tbody id=\"users\">", fUsersRecordsList);
    page = FillTableSMSesBody(page, "<tbody id=\"outgoing\">", fOutgoingRecordsList);
    return FillTableSMSesBody(page, "<tbody id=\"incoming\">", fIncomingRecordsList);
}

}  // namespace talvo
