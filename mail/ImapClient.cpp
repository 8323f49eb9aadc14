#include "mail/ImapClient.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/Crypto.h"
#include "core/Text.h"

namespace talvo::mail {

namespace {

// Modified Base64 of mailbox names: "," stands for "/", and there is no padding.
constexpr std::string_view kMailboxBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

void FlushUtf16(std::string& out, std::u16string& pending) {
    if (pending.empty()) return;
    std::string bytes;
    for (char16_t u : pending) {
        bytes.push_back(static_cast<char>(u >> 8));
        bytes.push_back(static_cast<char>(u & 0xFF));
    }
    std::string b64 = base64::Encode(bytes);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    std::replace(b64.begin(), b64.end(), '/', ',');
    out += '&';
    out += b64;
    out += '-';
    pending.clear();
}

// INBOX is one folder however it is written; other names are the server's own.
std::string FolderKeyOf(const std::string& folder) {
    return text::SameText(folder, "INBOX") ? std::string("INBOX") : folder;
}

std::optional<uint32_t> ParseUint32(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Tokens of a response text: atoms, strings (quoted, literal or NIL), parentheses.
struct Token {
    enum Kind { Atom, String, Nil, Open, Close, End } kind;
    std::string value;
};

class Tokenizer {
public:
    explicit Tokenizer(const ImapResponse& r, size_t pos = 0) : r_(r), pos_(pos) {}

    Token Next() {
        const std::string& s = r_.text;
        while (pos_ < s.size() && s[pos_] == ' ') ++pos_;
        if (pos_ >= s.size()) return {Token::End, ""};
        char c = s[pos_];
        if (c == '(') {
            ++pos_;
            return {Token::Open, "("};
        }
        if (c == ')') {
            ++pos_;
            return {Token::Close, ")"};
        }
        if (c == '"') {
            std::string v;
            ++pos_;
            while (pos_ < s.size() && s[pos_] != '"') {
                if (s[pos_] == '\\' && pos_ + 1 < s.size()) ++pos_;
                v += s[pos_++];
            }
            ++pos_;
            return {Token::String, v};
        }
        if (c == '{') {
            auto close = s.find('}', pos_);
            if (close != std::string::npos) {
                pos_ = close + 1;
                std::string v = literal_ < r_.literals.size() ? r_.literals[literal_] : std::string();
                ++literal_;
                return {Token::String, v};
            }
        }
        size_t start = pos_;
        int bracket = 0;
        while (pos_ < s.size()) {
            char d = s[pos_];
            if (d == '[') ++bracket;
            if (d == ']') --bracket;
            if (bracket <= 0 && (d == ' ' || d == '(' || d == ')')) break;
            ++pos_;
        }
        std::string v = s.substr(start, pos_ - start);
        if (text::SameText(v, "NIL")) return {Token::Nil, v};
        return {Token::Atom, v};
    }

    // Skips a value whose first token is given (a nested list as a whole).
    void SkipValue(const Token& first) {
        if (first.kind != Token::Open) return;
        int depth = 1;
        while (depth > 0) {
            Token t = Next();
            if (t.kind == Token::End) return;
            if (t.kind == Token::Open) ++depth;
            if (t.kind == Token::Close) --depth;
        }
    }

    size_t Pos() const { return pos_; }

private:
    const ImapResponse& r_;
    size_t pos_;
    size_t literal_ = 0;
};

// The literal count of a line that ends with "{n}" or "{n+}", if any.
std::optional<size_t> TrailingLiteral(const std::string& line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    std::string n = line.substr(open + 1, line.size() - open - 2);
    if (!n.empty() && n.back() == '+') n.pop_back();
    if (n.empty() || n.size() > 9) return std::nullopt;
    for (char c : n)
        if (c < '0' || c > '9') return std::nullopt;
    return static_cast<size_t>(std::stoul(n));
}

// Whether every list a response text opens is closed again, and none closed that
// was not opened (quoted strings apart; the literals are not in the text).
bool ListsClosed(const std::string& text) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth < 0) {
            return false;
        }
    }
    return depth == 0 && !quoted;
}

// Message data larger than this, in one reply, is refused rather than held in memory.
constexpr size_t kMaxLiteral = 256u * 1024u * 1024u;
// The lines of one reply besides its literals: far more than any folder list or
// search result, far less than a server that never stops talking would send.
constexpr size_t kMaxReplyLines = 200000;
constexpr size_t kMaxReplyText = 32u * 1024u * 1024u;

bool NeedsLiteral(std::string_view s) {
    for (unsigned char c : s)
        if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return true;
    return false;
}

}  // namespace

std::string EncodeImapUtf7(std::string_view utf8) {
    std::string out;
    std::u16string pending;
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = text::NextCodePoint(utf8, pos);
        if (cp >= 0x20 && cp <= 0x7E) {
            FlushUtf16(out, pending);
            if (cp == '&') out += "&-";
            else out += static_cast<char>(cp);
        } else {
            std::string one;
            text::AppendUtf8(one, cp);
            pending += text::Utf8ToUtf16(one);
        }
    }
    FlushUtf16(out, pending);
    return out;
}

std::string DecodeImapUtf7(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        auto end = s.find('-', i + 1);
        if (end == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        std::string b64(s.substr(i + 1, end - i - 1));
        bool ok = b64.find_first_not_of(kMailboxBase64) == std::string::npos;
        std::string bytes;
        if (ok) {
            std::replace(b64.begin(), b64.end(), ',', '/');
            b64.append((4 - b64.size() % 4) % 4, '=');
            bytes = base64::DecodeLenient(b64);
        }
        if (!ok || bytes.size() % 2 != 0) {
            out.append(s.substr(i, end + 1 - i));
        } else {
            std::u16string units;
            for (size_t k = 0; k < bytes.size(); k += 2)
                units += static_cast<char16_t>((static_cast<unsigned char>(bytes[k]) << 8) |
                                               static_cast<unsigned char>(bytes[k + 1]));
            out += text::Utf16ToUtf8(units);
        }
        i = end + 1;
    }
    return out;
}

TIMAPSend::TIMAPSend() = default;

bool TIMAPSend::HasCapability(std::string_view name) const {
    for (const auto& c : capabilities_)
        if (text::SameText(c, name)) return true;
    return false;
}

void TIMAPSend::Close() {
    sock_.CloseSocket();
    authDone_ = false;
    selectedFolder_.clear();
    selectedCount_ = 0;
    selectedCountKnown_ = false;
    selectedUidValidity_ = 0;
}

bool TIMAPSend::SocketFailed(bool keepResponses) {
    if (!keepResponses) FullResult.clear();
    ResultString = sock_.LastErrorDesc().empty() ? "Connection to the IMAP server lost" : sock_.LastErrorDesc();
    Close();
    return false;
}

bool TIMAPSend::ReadResponse(ImapResponse& r, Reply& reply) {
    r.text.clear();
    r.literals.clear();
    std::string line;
    auto nextLine = [&] {
        if (!sock_.RecvLine(line)) return false;
        if (reply.text.Take(line.size())) return true;
        sock_.SetError(cErrClosed, "The IMAP server's reply is too long");
        return false;
    };
    if (!nextLine()) return false;
    r.text = line;
    while (auto n = TrailingLiteral(line)) {
        if (*n > reply.literalBytesLeft) {
            sock_.SetError(cErrClosed, "IMAP literal too large");
            return false;
        }
        if (*n > reply.allowanceLeft && !(reply.firstWhole && !reply.anyLiteral)) {
            // Nothing to skip it by but reading it: the connection goes instead.
            allowanceSpent_ = true;
            sock_.SetError(cErrClosed, "The fetch's bound of bytes is reached");
            return false;
        }
        reply.anyLiteral = true;
        reply.allowanceLeft = *n > reply.allowanceLeft ? 0 : reply.allowanceLeft - *n;
        reply.literalBytesLeft -= *n;
        // A large mail on a slow link is no babbling server: the command's time
        // grows with what the server said it sends, but a fetch's no further than
        // by the sizes it reported before.
        const uint64_t grow = std::min<uint64_t>(*n, reply.growthLeft);
        reply.growthLeft -= grow;
        sock_.AllowFor(grow);
        std::string data;
        if (!sock_.RecvBuffer(*n, data)) return false;
        r.literals.push_back(std::move(data));
        if (!nextLine()) return false;
        // A literal is followed by another item, the end of a list or the end of the
        // response. Anything else, or a list left open, means it did not hold what
        // the server sent (a body counted with LF line ends and sent with CR LF, or
        // one announced longer than it is): the reply is out of step from there, and
        // a message cut short must not pass for the whole.
        if (!line.empty() && line[0] != ' ' && line[0] != ')') return LiteralOutOfStep();
        r.text += line;
    }
    if (!r.literals.empty() && !ListsClosed(r.text)) return LiteralOutOfStep();
    return true;
}

bool TIMAPSend::LiteralOutOfStep() {
    sock_.SetError(cErrClosed, "The IMAP server's literal does not end where its data does");
    return false;
}

TIMAPSend::Reply::Reply(const FetchAllowance* allowance)
    : text(kMaxReplyLines, kMaxReplyText),
      literalBytesLeft(kMaxLiteral),
      allowanceLeft(allowance ? allowance->bytes : UINT64_MAX),
      growthLeft(allowance ? allowance->growth : UINT64_MAX),
      firstWhole(allowance && allowance->firstWhole) {}

bool TIMAPSend::Execute(const std::vector<Arg>& args) {
    FullResult.clear();
    ResultString.clear();
    if (!sock_.Connected()) {
        ResultString = "Not connected to the IMAP server";
        return false;
    }
    char tagBuf[16];
    std::snprintf(tagBuf, sizeof tagBuf, "A%04u", ++tagCounter_ % 10000);
    const std::string tag = tagBuf;
    ++commandsSent_;
    // The whole command, not only each read, has the time-out: a server that keeps
    // sending is cut off all the same.
    TTCPBlockSocket::Deadline deadline(sock_, sock_.TimeoutMs);
    Reply reply(allowance_);
    std::string pending = tag;
    for (const auto& a : args) {
        pending += ' ';
        if (!a.isString) {
            pending += a.text;
        } else if (!NeedsLiteral(a.text)) {
            pending += '"';
            for (char c : a.text) {
                if (c == '"' || c == '\\') pending += '\\';
                pending += c;
            }
            pending += '"';
        } else {
            pending += "{" + std::to_string(a.text.size()) + "}\r\n";
            if (!sock_.SendString(pending)) return SocketFailed();
            pending.clear();
            // The server asks for the literal with a continuation; a tagged reply
            // instead refuses the command.
            for (;;) {
                ImapResponse r;
                if (!ReadResponse(r, reply)) return SocketFailed();
                if (r.text.rfind("+", 0) == 0) break;
                if (r.text.rfind(tag + " ", 0) == 0) {
                    ResultString = r.text.substr(tag.size() + 1);
                    return false;
                }
                FullResult.push_back(std::move(r));
            }
            pending = a.text;
        }
    }
    pending += "\r\n";
    if (!sock_.SendString(pending)) return SocketFailed();
    for (;;) {
        ImapResponse r;
        if (!ReadResponse(r, reply)) return SocketFailed(allowance_ != nullptr);
        if (r.text.rfind(tag + " ", 0) == 0) {
            ResultString = r.text.substr(tag.size() + 1);
            return ResultString.rfind("OK", 0) == 0;
        }
        if (r.text.rfind("+", 0) == 0) {
            // An unasked continuation (a refused SASL exchange): an empty answer
            // lets the server finish the command.
            if (!sock_.SendString("\r\n")) return SocketFailed();
            continue;
        }
        FullResult.push_back(std::move(r));
    }
}

bool TIMAPSend::Connect() {
    Close();
    sock_.ResetLastError();
    if (!sock_.Connect(TargetHost, TargetPort)) return SocketFailed();
    if (FullSSL && !sock_.SSLDoConnect(TargetHost)) return SocketFailed();
    return true;
}

bool TIMAPSend::Capability() {
    if (!Execute("CAPABILITY")) return false;
    for (const auto& r : FullResult) {
        if (text::FindNoCase(r.text, "* CAPABILITY ") == 0) {
            capabilities_ = text::Split(r.text.substr(13), " ");
            std::erase(capabilities_, std::string());
        }
    }
    return true;
}

bool TIMAPSend::StartTLS() {
    if (!Execute("STARTTLS")) return false;
    if (!sock_.SSLDoConnect(TargetHost)) return SocketFailed();
    return true;
}

bool TIMAPSend::Login() {
    selectedFolder_.clear();
    selectedCount_ = 0;
    selectedCountKnown_ = false;
    selectedUidValidity_ = 0;
    authDone_ = false;
    capabilities_.clear();
    if (!Connect()) return false;
    ImapResponse greeting;
    {
        TTCPBlockSocket::Deadline deadline(sock_, sock_.TimeoutMs);
        Reply reply;
        if (!ReadResponse(greeting, reply)) return SocketFailed();
    }
    ResultString = greeting.text;
    bool preauth = greeting.text.rfind("* PREAUTH", 0) == 0;
    if (!preauth && greeting.text.rfind("* OK", 0) != 0) {
        Close();
        ResultString = greeting.text;
        return false;
    }
    authDone_ = preauth;
    if (Capability()) {
        if (!HasCapability("IMAP4rev1")) {
            ResultString = "The server does not speak IMAP4rev1";
            Close();
            return false;
        }
        if (AutoTLS && !FullSSL && !sock_.IsTLS() && HasCapability("STARTTLS")) {
            // A failed upgrade ends the login: the password never goes in clear
            // to a server that offered TLS.
            if (!StartTLS()) {
                std::string why = ResultString;
                Close();
                ResultString = why;
                return false;
            }
            Capability();
        }
    } else if (!sock_.Connected()) {
        return false;
    }
    if (!authDone_ && HasCapability("AUTH=XOAUTH2") && !OAuth2AccessToken.empty()) authDone_ = AuthXOAUTH2();
    if (!authDone_) {
        if (HasCapability("LOGINDISABLED")) {
            ResultString = "The server refuses LOGIN on this connection (LOGINDISABLED)";
            Close();
            return false;
        }
        authDone_ = Execute({{"LOGIN", false}, {UserName, true}, {Password, true}});
        if (!authDone_) return false;
    }
    ++logins_;
    // The capabilities after login may differ (MOVE, UIDPLUS).
    std::string loginResult = ResultString;
    Capability();
    ResultString = loginResult;
    return true;
}

bool TIMAPSend::AuthXOAUTH2() {
    std::string sasl = "user=" + text::Trim(UserName) + "\x01" "auth=Bearer " + text::Trim(OAuth2AccessToken) +
                       "\x01\x01";
    return Execute("AUTHENTICATE XOAUTH2 " + base64::Encode(sasl));
}

bool TIMAPSend::Logout() {
    bool ok = false;
    if (sock_.Connected()) ok = Execute("LOGOUT");
    Close();
    return ok;
}

bool TIMAPSend::NoOp() { return Execute("NOOP"); }

bool TIMAPSend::SelectFolder(const std::string& folder) {
    selectedFolder_.clear();
    selectedCount_ = 0;
    selectedCountKnown_ = false;
    selectedUidValidity_ = 0;
    if (!Execute({{"SELECT", false}, {EncodeImapUtf7(folder), true}})) return false;
    for (const auto& r : FullResult) {
        auto parts = text::Split(r.text, " ");
        if (parts.size() >= 3 && parts[0] == "*" && text::SameText(parts[2], "EXISTS")) {
            selectedCount_ = ParseUint32(parts[1]).value_or(0);
            selectedCountKnown_ = true;
        }
        if (auto p = text::FindNoCase(r.text, "[UIDVALIDITY "); p != std::string::npos) {
            const auto end = r.text.find(']', p);
            if (end != std::string::npos)
                selectedUidValidity_ = ParseUint32(text::Trim(r.text.substr(p + 13, end - p - 13))).value_or(0);
        }
    }
    selectedFolder_ = folder;
    if (selectedUidValidity_ != 0) {
        auto& [told, changes] = toldValidity_[FolderKeyOf(folder)];
        if (told != selectedUidValidity_) ++changes;
        told = selectedUidValidity_;
    }
    return true;
}

unsigned TIMAPSend::Numbering(const std::string& folder) const {
    // Both counts only grow: their sum stays only while neither moves.
    auto told = toldValidity_.find(FolderKeyOf(folder));
    return logins_ + (told == toldValidity_.end() ? 0 : told->second.second);
}

bool TIMAPSend::CreateFolder(const std::string& folder) {
    return Execute({{"CREATE", false}, {EncodeImapUtf7(folder), true}});
}

bool TIMAPSend::List(const std::string& reference, const std::string& pattern,
                     std::vector<std::string>& folders) {
    folders.clear();
    if (!Execute({{"LIST", false}, {EncodeImapUtf7(reference), true}, {EncodeImapUtf7(pattern), true}}))
        return false;
    for (const auto& r : FullResult) {
        if (text::FindNoCase(r.text, "* LIST ") != 0) continue;
        Tokenizer t(r, 7);
        Token attrs = t.Next();
        t.SkipValue(attrs);
        t.Next();  // delimiter
        Token name = t.Next();
        if (name.kind == Token::Atom || name.kind == Token::String) folders.push_back(DecodeImapUtf7(name.value));
    }
    return true;
}

std::vector<uint32_t> TIMAPSend::SearchResults() const {
    std::vector<uint32_t> found;
    for (const auto& r : FullResult) {
        if (text::FindNoCase(r.text, "* SEARCH") != 0) continue;
        for (const auto& item : text::Split(r.text.substr(8), " ")) {
            // Entries that are no 32-bit number name no message: skipped.
            if (auto n = ParseUint32(item)) found.push_back(*n);
        }
    }
    return found;
}

bool TIMAPSend::SearchMess(const std::string& criteria, std::vector<uint32_t>& found) {
    found.clear();
    if (!Execute(NumberPrefix() + "SEARCH " + criteria)) return false;
    found = SearchResults();
    return true;
}

bool TIMAPSend::SearchHeader(const std::string& field, const std::string& value, std::vector<uint32_t>& found) {
    found.clear();
    if (!Execute({{NumberPrefix() + "SEARCH HEADER " + field, false}, {value, true}})) return false;
    found = SearchResults();
    return true;
}

namespace {

// The items of a "* n FETCH (...)" response: key (upper case) to value.
bool FetchItems(const ImapResponse& r, uint32_t& seq, std::vector<std::pair<std::string, Token>>& items) {
    auto parts = text::Split(r.text, " ");
    if (parts.size() < 3 || parts[0] != "*" || !text::SameText(parts[2], "FETCH")) return false;
    auto n = ParseUint32(parts[1]);
    if (!n) return false;
    seq = *n;
    auto open = r.text.find('(');
    if (open == std::string::npos) return false;
    Tokenizer t(r, open + 1);
    for (;;) {
        Token key = t.Next();
        if (key.kind != Token::Atom) break;
        Token value = t.Next();
        if (value.kind == Token::End) break;
        t.SkipValue(value);
        items.emplace_back(text::AsciiUpper(key.value), value);
    }
    return true;
}

}  // namespace

std::map<uint32_t, std::string> TIMAPSend::FetchedItems(const std::string& item, bool isString) const {
    std::map<uint32_t, std::string> values;
    for (const auto& r : FullResult) {
        uint32_t seq = 0;
        std::vector<std::pair<std::string, Token>> items;
        if (!FetchItems(r, seq, items)) continue;
        std::optional<uint32_t> uid;
        const Token* value = nullptr;
        for (const auto& [k, v] : items) {
            if (k == "UID") uid = ParseUint32(v.value);
            if (k == item && v.kind == (isString ? Token::String : Token::Atom)) value = &v;
        }
        // Unsolicited FETCH responses (flag changes of other messages) carry none.
        if (!value) continue;
        if (const std::optional<uint32_t> number = UID ? uid : std::optional<uint32_t>(seq))
            values.emplace(*number, value->value);
    }
    return values;
}

bool TIMAPSend::ExecuteFetch(const std::string& command, const FetchAllowance* allowance) {
    struct Scope {
        const FetchAllowance*& running;
        ~Scope() { running = nullptr; }
    } scope{allowance_};
    allowance_ = allowance;
    allowanceSpent_ = false;
    return Execute(command);
}

std::set<uint32_t> TIMAPSend::FlaggedInReply(std::string_view flag) const {
    std::set<uint32_t> flagged;
    for (const auto& r : FullResult) {
        uint32_t seq = 0;
        std::vector<std::pair<std::string, Token>> items;
        if (!FetchItems(r, seq, items)) continue;
        std::optional<uint32_t> uid;
        for (const auto& [k, v] : items)
            if (k == "UID") uid = ParseUint32(v.value);
        const size_t at = text::FindNoCase(r.text, "FLAGS (");
        if (at == std::string::npos) continue;
        const size_t end = r.text.find(')', at);
        bool holds = false;
        for (const std::string& f : text::Split(r.text.substr(at + 7, end == std::string::npos ? 0 : end - at - 7), " "))
            holds = holds || text::SameText(f, flag);
        const std::optional<uint32_t> number = UID ? uid : std::optional<uint32_t>(seq);
        if (holds && number) flagged.insert(*number);
    }
    return flagged;
}

bool TIMAPSend::FetchMess(uint32_t number, std::string& message, const FetchAllowance* allowance) {
    message.clear();
    if (!ExecuteFetch(NumberPrefix() + "FETCH " + std::to_string(number) + " (BODY.PEEK[])", allowance))
        return false;
    auto bodies = FetchedItems("BODY[]", true);
    if (auto it = bodies.find(number); it != bodies.end()) {
        message = std::move(it->second);
        return true;
    }
    ResultString = "The message " + std::to_string(number) + " was not returned by the server";
    return false;
}

bool TIMAPSend::FetchMessages(const std::vector<uint32_t>& uids, std::map<uint32_t, std::string>& messages,
                              const FetchAllowance* allowance) {
    messages.clear();
    bool ok = false;
    try {
        ok = ExecuteFetch("UID FETCH " + FormatUidSet(uids) + " (BODY.PEEK[])", allowance);
    } catch (const ESocketError&) {
        // A socket set to raise: what came whole is kept all the same.
        messages = FetchedItems("BODY[]", true);
        throw;
    }
    // What came whole is kept, also when the connection broke or the allowance
    // ended the reply: the caller fetches only the rest again.
    messages = FetchedItems("BODY[]", true);
    return ok;
}

bool TIMAPSend::FetchSizes(const std::vector<uint32_t>& uids, std::map<uint32_t, uint64_t>& sizes) {
    sizes.clear();
    if (!Execute("UID FETCH " + FormatUidSet(uids) + " (RFC822.SIZE)")) return false;
    for (const auto& [uid, value] : FetchedItems("RFC822.SIZE", false))
        if (auto size = ParseUint32(value)) sizes.emplace(uid, *size);
    return true;
}

bool TIMAPSend::AddFlagsMess(uint32_t number, const std::string& flags) {
    return Execute(NumberPrefix() + "STORE " + std::to_string(number) + " +FLAGS (" + flags + ")");
}

bool TIMAPSend::DelFlagsMess(uint32_t number, const std::string& flags) {
    return Execute(NumberPrefix() + "STORE " + std::to_string(number) + " -FLAGS (" + flags + ")");
}

std::optional<std::vector<uint32_t>> ParseUidSet(std::string_view set, size_t limit) {
    std::vector<uint32_t> uids;
    size_t count = 0;
    for (const std::string& item : text::Split(std::string(set), ",")) {
        const size_t colon = item.find(':');
        std::optional<uint32_t> low = ParseUint32(std::string_view(item).substr(0, colon));
        std::optional<uint32_t> high = colon == std::string::npos
                                           ? low
                                           : ParseUint32(std::string_view(item).substr(colon + 1));
        if (!low || !high || *low == 0 || *high == 0) return std::nullopt;
        // 4:2 is 2:4.
        if (*low > *high) std::swap(low, high);
        // Counted before it is spelled out: a server's 1:4294967295 costs nothing.
        count += static_cast<size_t>(*high - *low) + 1;
        if (count > limit) return std::nullopt;
        for (uint64_t uid = *low; uid <= *high; ++uid) uids.push_back(static_cast<uint32_t>(uid));
    }
    return uids;
}

std::string FormatUidSet(std::vector<uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string set;
    for (size_t i = 0; i < uids.size();) {
        size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!set.empty()) set += ',';
        set += std::to_string(uids[i]);
        if (j > i) set += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

std::optional<uint32_t> CopyUidValidity(std::string_view textLine) {
    const std::string line(textLine);
    auto p = text::FindNoCase(line, "[COPYUID ");
    if (p == std::string::npos) return std::nullopt;
    auto end = line.find_first_of(" ]", p + 9);
    if (end == std::string::npos) return std::nullopt;
    return ParseUint32(line.substr(p + 9, end - p - 9));
}

std::vector<std::pair<uint32_t, uint32_t>> ParseCopyUid(std::string_view textLine, size_t limit) {
    const std::string line(textLine);
    auto p = text::FindNoCase(line, "[COPYUID ");
    if (p == std::string::npos) return {};
    auto end = line.find(']', p);
    if (end == std::string::npos) return {};
    auto parts = text::Split(line.substr(p + 9, end - p - 9), " ");
    std::erase(parts, std::string());
    if (parts.size() != 3 || !ParseUint32(parts[0])) return {};
    auto sources = ParseUidSet(parts[1], limit);
    auto targets = ParseUidSet(parts[2], limit);
    if (!sources || !targets || sources->size() != targets->size()) return {};
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(sources->size());
    for (size_t i = 0; i < sources->size(); ++i) pairs.emplace_back((*sources)[i], (*targets)[i]);
    return pairs;
}

std::vector<std::pair<uint32_t, uint32_t>> TIMAPSend::ReplyCopyUids(size_t limit) const {
    // MOVE reports them in untagged OKs (a large move may be split), COPY in the
    // tagged reply.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    auto add = [&](const std::string& line) {
        for (const auto& pair : ParseCopyUid(line, limit)) pairs.push_back(pair);
    };
    for (const auto& r : FullResult) add(r.text);
    add(ResultString);
    return pairs;
}

std::optional<uint32_t> TIMAPSend::CopiedUid(uint32_t source) const {
    for (const auto& [from, to] : ReplyCopyUids(1))
        if (from == source) return to;
    return std::nullopt;
}

bool TIMAPSend::CopyMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid) {
    if (newUid) newUid->reset();
    if (!Execute({{NumberPrefix() + "COPY " + std::to_string(number), false}, {EncodeImapUtf7(folder), true}}))
        return false;
    // COPYUID belongs to UIDPLUS: a server that does not announce it is not
    // trusted with it.
    if (newUid && UID && HasCapability("UIDPLUS")) *newUid = CopiedUid(number);
    return true;
}

bool TIMAPSend::MoveMess(uint32_t number, const std::string& folder, std::optional<uint32_t>* newUid) {
    if (newUid) newUid->reset();
    if (!Execute({{NumberPrefix() + "MOVE " + std::to_string(number), false}, {EncodeImapUtf7(folder), true}}))
        return false;
    if (newUid && UID) *newUid = CopiedUid(number);
    return true;
}

bool TIMAPSend::MoveMessages(const std::vector<uint32_t>& uids, const std::string& folder,
                             std::vector<std::pair<uint32_t, uint32_t>>& newUids) {
    newUids.clear();
    if (!Execute({{"UID MOVE " + FormatUidSet(uids), false}, {EncodeImapUtf7(folder), true}})) return false;
    newUids = ReplyCopyUids(uids.size());
    return true;
}

uint32_t TIMAPSend::ReplyCopyUidValidity() const {
    uint32_t validity = 0;
    for (const auto& r : FullResult)
        if (auto v = CopyUidValidity(r.text)) validity = *v;
    if (auto v = CopyUidValidity(ResultString)) validity = *v;
    return validity;
}

bool TIMAPSend::AddFlagsMessages(const std::vector<uint32_t>& uids, const std::string& flags) {
    return Execute("UID STORE " + FormatUidSet(uids) + " +FLAGS (" + flags + ")");
}

bool TIMAPSend::UidExpunge(const std::vector<uint32_t>& uids) { return Execute("UID EXPUNGE " + FormatUidSet(uids)); }

bool TIMAPSend::ExpungeFolder() { return Execute("EXPUNGE"); }

bool TIMAPSend::UidExpunge(uint32_t uid) { return Execute("UID EXPUNGE " + std::to_string(uid)); }

}  // namespace talvo::mail
