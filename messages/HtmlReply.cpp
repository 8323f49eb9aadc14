/*
 * Decodes template files into lines and supplies the text steps that turn them into an HTML reply.
 * The loaders settle the encoding once, so the later steps need not know how a file was stored.
 * The functions share no state: each takes text and returns a new string, and a page is built by
 * passing one result on to the next. ReplaceFirst inserts its value unchanged, so user text has to
 * pass through Encode or Escape beforehand.
 */
#include "messages/HtmlReply.h"

#include "core/CodePage.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Utils.h"

namespace talvo::html {

namespace {

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    std::u16string u;
    u.reserve(bytes.size() / 2);
    // A trailing odd byte is dropped: five bytes give two code units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts a byte from 0x80 up could be sign-extended and spoil the bits
        // of the other half.
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        u.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    return text::Utf16ToUtf8(u);
}

}  // namespace

std::optional<std::vector<std::string>> LoadTemplateLines(const std::string& fileName) {
    if (!paths::FileExists(fileName)) return std::nullopt;
    bool ok = false;
    const std::string bytes = paths::ReadFile(fileName, &ok);
    if (!ok) return std::nullopt;
    std::string content;
    const std::string_view b(bytes);
    // The byte-order marks are tested before the UTF-8 check, and the code page comes last because
    // it is only the fallback. On a file shorter than the mark substr just returns what there is.
    if (b.substr(0, 3) == "\xEF\xBB\xBF") content = std::string(b.substr(3));
    else if (b.substr(0, 2) == "\xFF\xFE") content = Utf16BytesToUtf8(b.substr(2), false);
    else if (b.substr(0, 2) == "\xFE\xFF") content = Utf16BytesToUtf8(b.substr(2), true);
    else if (text::IsValidUtf8(b)) content = bytes;
    else content = codepage::FromAnsi(b);
    // Lines end at CR LF, LF or CR; a last line without its break still counts.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' || content[i] == '\n') {
            lines.push_back(content.substr(start, i - start));
            // Skipping the LF of a CR LF pair avoids an extra empty line: "a", CR LF, "b" gives
            // two lines, while two LFs in a row keep the blank line between them.
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < content.size()) lines.push_back(content.substr(start));
    return lines;
}

std::vector<std::string> LoadTemplateLinesOrLog(const std::string& fileName, const std::string& what) {
    // An existing but empty file still holds a value here, so it gives no lines without logging an
    // error.
    if (auto lines = LoadTemplateLines(fileName)) return std::move(*lines);
    ProgramLogMessage("Cannot find a template for " + what + " \"" + fileName + "\"", llError);
    return {};
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string ReplaceAll(std::string_view page, std::string_view placeholder, std::string_view value) {
    return text::ReplaceAllNoCase(page, placeholder, value);
}

std::string ReplaceFirst(std::string_view page, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return std::string(page);
    const size_t at = text::FindNoCase(page, placeholder);
    if (at == std::string_view::npos) return std::string(page);
    std::string out;
    // A match was found, so the page is at least as long as the placeholder and the subtraction
    // cannot wrap.
    out.reserve(page.size() - placeholder.size() + value.size());
    out.append(page.substr(0, at));
    out.append(value);
    out.append(page.substr(at + placeholder.size()));
    return out;
}

std::string ExtractTBody(std::string_view page) {
    constexpr std::string_view open = "<tbody>", close = "</tbody>";
    // Unlike the placeholders, these tags are matched exactly: upper case or an attribute inside
    // the tag means no match.
    const size_t a = page.find(open);
    const size_t c = page.find(close);
    if (a == std::string_view::npos || c == std::string_view::npos) return "";
    const size_t from = a + open.size();
    // A closing tag ahead of the opening one gives an empty result; without the test the unsigned
    // length would wrap.
    return c > from ? std::string(page.substr(from, c - from)) : std::string();
}

std::string Encode(std::string_view text) { return TUtils::ConvertTextToHttpSymbolCodes(text); }

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input keeps the added ampersands from being escaped again: a<b&c becomes
    // a&lt;b&amp;c.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string DateTimeToStr(TDateTime dt) {
    const DateParts p = datetime::Decode(dt);
    // Milliseconds count too, so half a second past midnight still shows its time, as 00:00:00.
    const bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0 && p.msec == 0;
    return datetime::Format(midnight ? "dd.mm.yyyy" : "dd.mm.yyyy hh:nn:ss", dt);
}

std::string ShortTimeAndDate(TDateTime dt) { return datetime::Format("hh:nn dd.mm.yyyy", dt); }

}  // namespace talvo::html
