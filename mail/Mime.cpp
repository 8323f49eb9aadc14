/*
 * Builds the encoded reply mail through GMime and takes sender, subject, message id and plain text
 * out of a received one. Building checks the header values, then adds addresses, date and id, and
 * last the body parts. Parsing walks the part tree and sends each plain text body through
 * BodyToUtf8, which tries the declared charset before it falls back to UTF-8 or the ANSI code
 * page. GMime objects are reference counted: some sit in a GObjectPtr, the others are released by
 * hand once their container holds its own reference. GMime must be initialised before its first
 * use, which BuildMimeMessage, BodyToUtf8 and the MimeMessage constructor see to.
 */
#include "mail/Mime.h"

#include <gmime/gmime.h>

#include <mutex>

#include "core/CodePage.h"
#include "core/Paths.h"
#include "core/Text.h"
#include "core/Utils.h"
#include "mail/SmtpClient.h"

namespace talvo::mail {

namespace {

// May be called often and from several threads: the once flag lets a single call do the work while
// the others wait for it.
void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one reference to a GObject and drops it at the end of the scope, also when an exception
// leaves it. It takes over the caller's reference without adding one, so a borrowed pointer must
// not be put in. Copying is barred because two copies would release the same reference.
template <typename T>
struct GObjectPtr {
    T* p = nullptr;
    explicit GObjectPtr(T* v = nullptr) : p(v) {}
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    T* get() const { return p; }
};

// A line break inside a value would end the header and turn the rest into further headers, and a
// NUL would cut the value short in the C calls. The name in what only serves the error text.
void CheckHeaderValue(const std::string& what, std::string_view v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0')
            throw EMailFormatError("The " + what + " must not contain line breaks or NUL characters");
}

// Drops the line breaks of a folded header but keeps the blank that starts the next line, so
// "Ann", CR LF, " Lee" becomes "Ann Lee".
std::string Unfold(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return text::Trim(out);
}

// Returns a new reference that the caller must release. The stream and the wrapper are released as
// soon as they are handed on, because the wrapper and the part hold references of their own.
GMimeObject* MakeTextPart(const char* subtype, const std::string& utf8, const char* description) {
    GMimePart* part = g_mime_part_new_with_type("text", subtype);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(utf8.data(), utf8.size());
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    GMimeObject* obj = GMIME_OBJECT(part);
    g_mime_object_set_content_type_parameter(obj, "charset", "utf-8");
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    if (description) g_mime_part_set_content_description(part, description);
    g_mime_object_set_disposition(obj, "inline");
    return obj;
}

// Writing the wrapper to a stream undoes the transfer encoding, such as base64, but leaves the
// charset as it was. The byte array belongs to the memory stream, so it is copied before that
// stream goes.
std::string PartBytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Bytes without a charset: UTF-8 when they are, else the ANSI code page.
std::string Utf8OrAnsi(std::string_view bytes) {
    if (text::IsValidUtf8(bytes)) return std::string(bytes);
    return codepage::FromAnsi(bytes);
}

// Appends the text of the plain parts depth first, with nothing put between them. The depth limit
// keeps a deeply nested mail from exhausting the stack; parts below it are left out.
void CollectText(GMimeObject* obj, std::string& out, int depth) {
    if (!obj || depth > 50) return;
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) CollectText(g_mime_multipart_get_part(mp, i), out, depth + 1);
        return;
    }
    // Only multiparts split into sub-parts: an attached message (a forwarded mail)
    // is not the sender's request and must not lend it its tags or text.
    if (!GMIME_IS_PART(obj)) return;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!ct || !g_mime_content_type_is_type(ct, "text", "plain")) return;
    const char* cs = g_mime_object_get_content_type_parameter(obj, "charset");
    out += BodyToUtf8(PartBytes(GMIME_PART(obj)), cs ? cs : "");
}

}  // namespace

std::string BodyToUtf8(std::string_view bytes, const std::string& charset) {
    std::string cs = text::Trim(charset);
    if (!cs.empty()) {
        InitGMime();
        // GMime maps charset aliases to names that iconv knows. An unknown charset or a failed
        // conversion is no error: the bytes then go through the same guess as text without a
        // charset.
        const char* iconvName = g_mime_charset_iconv_name(cs.c_str());
        std::string out;
        if (codepage::ToUtf8(bytes, iconvName ? iconvName : cs, out)) return out;
    }
    return Utf8OrAnsi(bytes);
}

std::string ReadTextFileAsUtf8(const std::string& fileName) {
    bool ok = false;
    std::string bytes = paths::ReadFile(fileName, &ok);
    if (!ok) return {};
    std::string out;
    // The byte-order mark is tested before the UTF-8 check, which would accept it as text and
    // leave it in the result. When a UTF-16 conversion fails, the unchanged bytes go on to the
    // last line.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
    if (bytes.rfind("\xFF\xFE", 0) == 0 && codepage::ToUtf8(std::string_view(bytes).substr(2), "UTF-16LE", out))
        return out;
    if (bytes.rfind("\xFE\xFF", 0) == 0 && codepage::ToUtf8(std::string_view(bytes).substr(2), "UTF-16BE", out))
        return out;
    return Utf8OrAnsi(bytes);
}

std::string ExtractSenderAddress(std::string_view fromHeader) {
    std::string h = Unfold(fromHeader);
    if (TUtils::IsEmailValid(h)) return h;
    bool quoted = false;
    int comment = 0;
    size_t lt = std::string::npos;
    // Looks for the first "<" that is neither in a quoted name nor in a comment. In "Lee <x>"
    // <a@b>, with the quotes as written, the first bracket is skipped and a@b is returned.
    for (size_t i = 0; i < h.size() && lt == std::string::npos; ++i) {
        char c = h[i];
        // A backslash escapes the next character, so an escaped quote or parenthesis must not
        // change the state.
        if (c == '\\' && (quoted || comment)) {
            ++i;
        } else if (quoted) {
            if (c == '"') quoted = false;
        } else if (c == '(') {
            // Comments can nest, which is why they are counted rather than flagged.
            ++comment;
        } else if (c == ')' && comment) {
            --comment;
        } else if (!comment && c == '"') {
            quoted = true;
        } else if (!comment && c == '<') {
            lt = i;
        }
    }
    if (lt == std::string::npos) {
        // Without an angle address the text before a ">" is taken, as the system
        // always did.
        auto gt = h.find('>');
        // Here "a@b>" gives "a@b". With a quote anywhere in the header the ">" may belong to a
        // name, so the whole header is returned.
        if (gt != std::string::npos && gt > 0 && h.find('"') == std::string::npos) return h.substr(0, gt);
        return h;
    }
    auto gt = h.find('>', lt + 1);
    // An unclosed or empty pair of brackets holds no address, so the whole header is returned.
    if (gt == std::string::npos || gt == lt + 1) return h;
    return h.substr(lt + 1, gt - lt - 1);
}

std::string BuildMimeMessage(const ReplyMessage& r) {
    CheckHeaderValue("recipient", r.to);
    CheckHeaderValue("subject", r.subject);
    CheckHeaderValue("sender name", r.fromName);
    CheckHeaderValue("sender address", r.fromAddress);
    InitGMime();
    GObjectPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    InternetAddress* from = internet_address_mailbox_new(r.fromName.c_str(), r.fromAddress.c_str());
    internet_address_list_add(g_mime_message_get_from(msg.get()), from);
    g_object_unref(from);
    // Several recipients come comma-separated, as the envelope takes them.
    std::vector<std::string> recipients = SplitRecipients(r.to);
    // Empty entries, as a doubled comma could leave, would become recipients without an address.
    // If nothing remains, the raw value is used so that the To list has one entry.
    std::erase(recipients, std::string());
    if (recipients.empty()) recipients.push_back(r.to);
    for (const std::string& item : recipients) {
        const auto lt = item.find('<');
        std::string name = lt == std::string::npos ? std::string() : text::Trim(item.substr(0, lt));
        // The outer quotes go because GMime adds its own where a name needs them; kept, they would
        // become part of the name.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        InternetAddress* to =
            internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), BareAddress(item).c_str());
        internet_address_list_add(g_mime_message_get_to(msg.get()), to);
        g_object_unref(to);
    }
    g_mime_message_set_subject(msg.get(), r.subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
    // The id takes the part after the "@". Without one, substr starts at the end of the string and
    // gives an empty domain, which the next step replaces with localhost.
    std::string domain = r.fromAddress.substr(r.fromAddress.find('@') == std::string::npos ? r.fromAddress.size()
                                                                                          : r.fromAddress.find('@') + 1);
    char* id = g_mime_utils_generate_message_id(domain.empty() ? "localhost" : domain.c_str());
    g_mime_message_set_message_id(msg.get(), id);
    g_free(id);

    GMimeObject* textPart = r.text.empty() ? nullptr : MakeTextPart("plain", r.text, "Message text");
    GMimeObject* htmlPart = r.html ? MakeTextPart("html", *r.html, "HTML text") : nullptr;
    GMimeObject* body = nullptr;
    if (textPart && htmlPart) {
        GMimeMultipart* mp = g_mime_multipart_new_with_subtype("alternate");
        g_mime_multipart_add(mp, textPart);
        g_mime_multipart_add(mp, htmlPart);
        // The multipart holds its own references to both parts, so those made here are dropped. In
        // each branch body ends up with exactly one reference, which is released after the message
        // has taken it.
        g_object_unref(textPart);
        g_object_unref(htmlPart);
        body = GMIME_OBJECT(mp);
    } else if (textPart) {
        body = textPart;
    } else if (htmlPart) {
        body = htmlPart;
    } else {
        // With neither text nor HTML the message still gets an empty text part, so it has a body.
        body = MakeTextPart("plain", "", nullptr);
    }
    g_mime_message_set_mime_part(msg.get(), body);
    g_object_unref(body);

    GMimeFormatOptions* fo = g_mime_format_options_new();
    // GMime writes bare LF line ends unless told otherwise.
    g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
    char* s = g_mime_object_to_string(GMIME_OBJECT(msg.get()), fo);
    g_mime_format_options_free(fo);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

MimeMessage::MimeMessage() { InitGMime(); }
MimeMessage::~MimeMessage() = default;

// The fields are cleared first, so after a failed parse they are empty rather than left from an
// earlier message.
bool MimeMessage::Parse(std::string_view raw) {
    from_.clear();
    subject_.clear();
    messageId_.clear();
    text_.clear();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeParserOptions* opts = g_mime_parser_options_new();
    std::string ansi = codepage::CodePage();
    // Charsets tried in turn for header bytes that declare none. UTF-8 comes first because a
    // single-byte code page would accept nearly anything; the null ends the list.
    const char* fallback[] = {"utf-8", ansi.c_str(), nullptr};
    g_mime_parser_options_set_fallback_charsets(opts, fallback);
    GObjectPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts));
    g_mime_parser_options_free(opts);
    if (!msg.get()) return false;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg.get()));
    if (GMimeHeader* h = g_mime_header_list_get_header(headers, "From")) {
        const char* rawValue = g_mime_header_get_raw_value(h);
        // The raw value keeps encoded words encoded, so a bracket hidden in an encoded name cannot
        // pass for the start of an address.
        from_ = Utf8OrAnsi(Unfold(rawValue ? rawValue : ""));
    }
    const char* subject = g_mime_message_get_subject(msg.get());
    subject_ = text::SanitizeUtf8(subject ? subject : "");
    const char* messageId = g_mime_message_get_message_id(msg.get());
    messageId_ = messageId ? messageId : "";
    CollectText(g_mime_message_get_mime_part(msg.get()), text_, 0);
    return true;
}

}  // namespace talvo::mail
