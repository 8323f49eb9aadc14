#include "messages/AdminReport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/Text.h"
#include "core/Translate.h"
#include "messages/HtmlReply.h"

namespace talvo {

namespace {

constexpr std::string_view kUsersTag = "<tbody id=\"users\">";
constexpr std::string_view kOutgoingTag = "<tbody id=\"outgoing\">";
constexpr std::string_view kIncomingTag = "<tbody id=\"incoming\">";
constexpr std::string_view kTBodyEnd = "</tbody>";

// An SMS row's placeholders, in the order they are filled.
constexpr std::string_view kSmsPlaceholders[6] = {"<%report_data_Date%>",     "<%report_data_Userid%>",
                                                  "<%report_data_Senderid%>", "<%report_data_Receiver%>",
                                                  "<%report_data_sms_count%>", "<%report_data_Status%>"};

// The page with the period and the counts filled in, the tables still to fill.
std::string PageHead(const std::vector<std::string>& lines, TDateTime begin, TDateTime end, int outgoing,
                     int incoming) {
    std::string page = html::JoinLines(lines);
    page = html::ReplaceAll(page, "<%report_begin_datetime%>", html::DateTimeToStr(begin));
    page = html::ReplaceAll(page, "<%report_end_datetime%>", html::DateTimeToStr(end));
    page = html::ReplaceAll(page, "<%report_sms_total_count%>", std::to_string(outgoing + incoming));
    page = html::ReplaceAll(page, "<%report_sms_outgoing_count%>", std::to_string(outgoing));
    return html::ReplaceAll(page, "<%report_sms_incoming_count%>", std::to_string(incoming));
}

}  // namespace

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
    std::string page =
        PageHead(fHTMLTemplate, fBeginDateTime, fEndDateTime, GetSmsCountOutgoing(), GetSmsCountIncoming());
    page = FillTableUsersBody(page, std::string(kUsersTag), fUsersRecordsList);
    page = FillTableSMSesBody(page, std::string(kOutgoingTag), fOutgoingRecordsList);
    return FillTableSMSesBody(page, std::string(kIncomingTag), fIncomingRecordsList);
}

// ---------------------------------------------------------------- AdminReportWriter
//
// Why a row can be written ahead: every value of an SMS row is made of characters
// that no placeholder holds (digits, ".", ":", " ", "-" of dates and numbers;
// "&", "#", digits and ";" of the encoded texts). A placeholder found while a row
// is filled therefore never overlaps a value written before it, and where each
// placeholder is found depends only on which values are empty: an empty value
// joins the text around it, which may make a placeholder of its own. The row
// template is filled once per such set with markers in place of the values, and
// the markers then tell where each row's values go.

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// text::FindNoCase's result, found with memchr rather than a comparison at every
// position: the page may hold a million rows.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
    if (hay.size() < needle.size() || from > hay.size() - needle.size()) return std::string_view::npos;
    const size_t last = hay.size() - needle.size();
    const char lo = LowerAscii(needle[0]), up = UpperAscii(needle[0]);
    const char* base = hay.data();
    auto next = [&](char c, size_t at) -> size_t {
        if (at > last) return std::string_view::npos;
        const void* p = std::memchr(base + at, c, last + 1 - at);
        return p ? static_cast<size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
    };
    size_t nextLo = next(lo, from), nextUp = lo == up ? std::string_view::npos : next(up, from);
    for (;;) {
        const size_t at = std::min(nextLo, nextUp);
        if (at == std::string_view::npos) return at;
        size_t i = 1;
        while (i < needle.size() && LowerAscii(base[at + i]) == LowerAscii(needle[i])) ++i;
        if (i == needle.size()) return at;
        if (at == nextLo) nextLo = next(lo, at + 1);
        if (at == nextUp) nextUp = next(up, at + 1);
    }
}

// A text made of a few parts, some of them large, searched and copied without
// joining them first.
class Parts {
public:
    explicit Parts(std::vector<std::string_view> parts) : parts_(std::move(parts)) {
        for (std::string_view p : parts_) {
            starts_.push_back(size_);
            size_ += p.size();
        }
    }
    size_t size() const { return size_; }

    // The first occurrence at or after `from`, as std::string::find (or
    // text::FindNoCase when ignoring case) would find it in the joined text.
    size_t Find(std::string_view needle, size_t from, bool ignoreCase) const {
        const size_t npos = std::string_view::npos;
        if (needle.empty()) return from <= size_ ? from : npos;
        auto find = [&](std::string_view hay, size_t at) {
            return ignoreCase ? FindNoCase(hay, needle, at) : hay.find(needle, at);
        };
        const size_t n = needle.size();
        for (size_t k = 0; k < parts_.size(); ++k) {
            const size_t start = starts_[k];
            // Occurrences that begin before this part and end in it or after it.
            if (k > 0 && n > 1 && start > from) {
                const size_t windowStart = std::max(from, start >= n - 1 ? start - (n - 1) : 0);
                const std::string window = Text(windowStart, std::min(size_, start + n - 1));
                const size_t at = find(window, 0);
                if (at != npos && windowStart + at < start) return windowStart + at;
            }
            const std::string_view part = parts_[k];
            const size_t begin = from > start ? from - start : 0;
            if (begin < part.size()) {
                const size_t at = find(part, begin);
                if (at != npos) return start + at;
            }
        }
        return npos;
    }
    // The joined text from `from` to `to`, appended to out.
    void AppendTo(std::string& out, size_t from, size_t to) const {
        for (size_t k = 0; k < parts_.size() && from < to; ++k) {
            const size_t start = starts_[k], end = start + parts_[k].size();
            if (end <= from) continue;
            const size_t a = from - start, b = std::min(to, end) - start;
            out.append(parts_[k].substr(a, b - a));
            from = start + b;
        }
    }
    std::string Text(size_t from, size_t to) const {
        std::string out;
        AppendTo(out, from, to);
        return out;
    }

private:
    std::vector<std::string_view> parts_;
    std::vector<size_t> starts_;
    size_t size_ = 0;
};

void Append2(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

// html::DateTimeToStr, appended.
void AppendDateTime(std::string& out, TDateTime dt) {
    const DateParts p = datetime::Decode(dt);
    if (p.year < 1000 || p.year > 9999) {
        out += html::DateTimeToStr(dt);
        return;
    }
    Append2(out, p.day);
    out += '.';
    Append2(out, p.month);
    out += '.';
    Append2(out, p.year / 100);
    Append2(out, p.year % 100);
    if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0) return;
    out += ' ';
    Append2(out, p.hour);
    out += ':';
    Append2(out, p.minute);
    out += ':';
    Append2(out, p.second);
}

// html::Encode, appended.
void AppendEncoded(std::string& out, std::string_view text) {
    char digits[16];
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = text::NextCodePoint(text, pos);
        out += "&#";
        const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<uint32_t>(cp));
        out.append(digits, r.ptr);
        out += ';';
    }
}

// The outgoing and the incoming row templates as the page would give them, with
// the users' table left empty and the counts given.
std::pair<std::string, std::string> GuessRowTemplates(const std::vector<std::string>& lines, TDateTime begin,
                                                      TDateTime end, int outgoing, int incoming) {
    const std::string head = PageHead(lines, begin, end, outgoing, incoming);
    const std::string withUsers = TAdminReport::FillTableUsersBody(head, std::string(kUsersTag), {});
    std::string out = TAdminReport::ExtractTableBody(withUsers, std::string(kOutgoingTag));
    const std::string withOut = html::ReplaceFirst(withUsers, out, "");
    std::string in = TAdminReport::ExtractTableBody(withOut, std::string(kIncomingTag));
    return {std::move(out), std::move(in)};
}

constexpr char kMarker = '\x01';
// Free room below which a table's rows are given more before the next row.
constexpr size_t kRowRoom = 65536;

// Room for `room` bytes in `rows`, which keeps its text. A large room is asked to
// be backed by huge pages: where a first write to each small page is slow (under
// some hypervisors tens of microseconds), those writes would cost more than
// everything else a page of hundreds of megabytes needs. Only a hint; a kernel that
// does not take it changes nothing.
void MakeRoom(std::string& rows, size_t room) {
    if (room <= rows.capacity()) return;
    std::string grown;
    grown.reserve(room);
    constexpr size_t kLarge = size_t{16} << 20;
    if (room >= kLarge) {
        const auto pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<uintptr_t>(grown.data());
        const uintptr_t from = (begin + pageSize - 1) / pageSize * pageSize;
        const uintptr_t to = (begin + grown.capacity()) / pageSize * pageSize;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    grown = rows;
    rows.swap(grown);
}

}  // namespace

AdminReportWriter::AdminReportWriter(const std::string& templateFileName, TDateTime beginDateTime,
                                     TDateTime endDateTime)
    : AdminReportWriter(html::LoadTemplateLinesOrLog(templateFileName, "admin report"), beginDateTime,
                        endDateTime) {}

AdminReportWriter::AdminReportWriter(std::vector<std::string> templateLines, TDateTime beginDateTime,
                                     TDateTime endDateTime)
    : fHTMLTemplate(std::move(templateLines)), fBeginDateTime(beginDateTime), fEndDateTime(endDateTime) {
    // Row templates that change with the counts cannot be known before the rows.
    auto guess = GuessRowTemplates(fHTMLTemplate, fBeginDateTime, fEndDateTime, 0, 0);
    const auto other = GuessRowTemplates(fHTMLTemplate, fBeginDateTime, fEndDateTime, 12345, 678);
    streams_ = guess == other && guess.first.find(kMarker) == std::string::npos &&
               guess.second.find(kMarker) == std::string::npos;
    outgoing_.rowTemplate = std::move(guess.first);
    incoming_.rowTemplate = std::move(guess.second);
}

void AdminReportWriter::AddUserRecord(std::unique_ptr<TAdminReportUserRecord> record) {
    if (record) fUsersRecordsList.push_back(std::move(record));
}

void AdminReportWriter::AddOutgoing(const Sms& sms) { Add(outgoing_, sms); }

void AdminReportWriter::AddIncoming(const Sms& sms) { Add(incoming_, sms); }

void AdminReportWriter::Add(Table& table, const Sms& sms) {
    ++table.count;
    if (!streams_ || table.rowTemplate.empty()) return;  // no row of this table reaches the page
    for (std::string& v : encoded_) v.clear();
    AppendDateTime(encoded_[0], sms.dateTime);
    AppendEncoded(encoded_[1], sms.userID);
    AppendEncoded(encoded_[2], sms.senderID);
    AppendEncoded(encoded_[3], sms.receiverPhone);
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, sms.smsCount);
    encoded_[4].assign(digits, r.ptr);
    AppendEncoded(encoded_[5], sms.status);
    unsigned mask = 0;
    for (unsigned k = 0; k < 6; ++k)
        if (!encoded_[k].empty()) mask |= 1u << k;
    std::optional<CompiledRow>& compiled = table.compiled[mask];
    if (!compiled) {
        // The row filled with a marker for every value that is not empty.
        std::string row = table.rowTemplate;
        for (unsigned k = 0; k < 6; ++k) {
            const std::string marker =
                (mask & (1u << k)) ? std::string{kMarker, static_cast<char>('0' + k), kMarker} : std::string();
            row = html::ReplaceFirst(row, kSmsPlaceholders[k], marker);
        }
        CompiledRow c;
        size_t pos = 0;
        for (size_t at; (at = row.find(kMarker, pos)) != std::string::npos; pos = at + 3) {
            c.pieces.push_back(row.substr(pos, at - pos));
            c.slots.push_back(row[at + 1] - '0');
        }
        c.pieces.push_back(row.substr(pos));
        compiled = std::move(c);
    }
    std::string& out = table.rows;
    // Grown here rather than by the appends below, so that it keeps the hint.
    if (out.capacity() - out.size() < kRowRoom) MakeRoom(out, 2 * out.capacity() + 4 * kRowRoom);
    out += compiled->pieces[0];
    for (size_t j = 0; j < compiled->slots.size(); ++j) {
        out += encoded_[compiled->slots[j]];
        out += compiled->pieces[j + 1];
    }
}

std::optional<std::string> AdminReportWriter::Page() {
    if (!streams_) return std::nullopt;
    const std::string head =
        PageHead(fHTMLTemplate, fBeginDateTime, fEndDateTime, outgoing_.count, incoming_.count);
    const std::string withUsers = TAdminReport::FillTableUsersBody(head, std::string(kUsersTag), fUsersRecordsList);
    if (TAdminReport::ExtractTableBody(withUsers, std::string(kOutgoingTag)) != outgoing_.rowTemplate)
        return std::nullopt;

    // The outgoing rows in place of the first occurrence of their row template.
    const std::string_view page(withUsers);
    const size_t atOut = outgoing_.rowTemplate.empty() ? std::string::npos
                                                       : FindNoCase(page, outgoing_.rowTemplate, 0);
    const Parts withOut = atOut == std::string::npos
                              ? Parts({page})
                              : Parts({page.substr(0, atOut), outgoing_.rows,
                                       page.substr(atOut + outgoing_.rowTemplate.size())});

    // The incoming row template as the page now gives it.
    std::string inTemplate;
    if (const size_t tag = withOut.Find(kIncomingTag, 0, false); tag != std::string::npos) {
        const size_t from = tag + kIncomingTag.size();
        if (const size_t close = withOut.Find(kTBodyEnd, from, false); close != std::string::npos)
            inTemplate = withOut.Text(from, close);
    }
    if (inTemplate != incoming_.rowTemplate) return std::nullopt;

    const size_t atIn = inTemplate.empty() ? std::string::npos : withOut.Find(inTemplate, 0, true);
    const size_t afterOut = atOut == std::string::npos ? 0 : atOut + outgoing_.rows.size();
    if (atOut != std::string::npos && (atIn == std::string::npos || atIn >= afterOut)) {
        // The usual page: the outgoing rows stay where they are written and the rest
        // goes around them.
        const std::string_view rest = page.substr(atOut + outgoing_.rowTemplate.size());
        std::string result = std::move(outgoing_.rows);
        result.insert(0, page.substr(0, atOut));
        if (atIn == std::string::npos) {
            result += rest;
        } else {
            const size_t inRest = atIn - afterOut;
            result += rest.substr(0, inRest);
            result += incoming_.rows;
            result += rest.substr(inRest + inTemplate.size());
        }
        return result;
    }
    std::string result;
    if (atIn == std::string::npos) {
        result.reserve(withOut.size());
        withOut.AppendTo(result, 0, withOut.size());
    } else {
        result.reserve(withOut.size() - inTemplate.size() + incoming_.rows.size());
        withOut.AppendTo(result, 0, atIn);
        result += incoming_.rows;
        withOut.AppendTo(result, atIn + inTemplate.size(), withOut.size());
    }
    return result;
}

}  // namespace talvo
