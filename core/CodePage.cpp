/*
 * Converts text between UTF-8 and either one code page shared by the whole process or an encoding
 * named in the call. CodePageName turns a code page number into a name iconv knows, SetCodePage
 * builds a table for a name and installs it, and ToAnsi and FromAnsi work from that table,
 * Windows-1252 until another is set. Single-byte pages convert by table lookup, multi-byte ones
 * through iconv. ToUtf8 and FromUtf8 do not use the shared table.
 */
#include "core/CodePage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/Exceptions.h"
#include "core/Text.h"

namespace talvo::codepage {

namespace {

// Never changed once Build returns it. When singleByte is false the two maps are incomplete, and
// conversions use only the name.
struct Table {
    std::string name;
    bool singleByte = false;
    std::array<char32_t, 256> decode{};  // 0 = no character (except for byte 0)
    std::unordered_map<char32_t, unsigned char> encode;
};

// Guards the pointer, not the table: a conversion takes its own shared_ptr and keeps its table
// alive even if SetCodePage replaces it meanwhile.
std::mutex gLock;
std::shared_ptr<const Table> gTable;

// Owns one iconv descriptor; a copy would close it twice. It carries conversion state, so each
// conversion opens its own. ok() must hold before run or reset is called.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts as much as possible; stops at the first unconvertible input.
    size_t run(const char*& in, size_t& inLeft, std::string& out) {
        char buf[4096];
        size_t result = 0;
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            char* i = const_cast<char*>(in);
            result = iconv(cd_, &i, &inLeft, &o, &oLeft);
            in = i;
            out.append(buf, static_cast<size_t>(o - buf));
            // E2BIG only means that buf is full, so the loop goes on with the rest. On other
            // errors in and inLeft are left at the offending input, and callers go on from there.
            if (result == static_cast<size_t>(-1) && errno != E2BIG) return result;
        }
        char* o = buf;
        size_t oLeft = sizeof buf;
        // A call without input makes iconv write out what it still holds back, such as a pending
        // character or a closing shift sequence.
        iconv(cd_, nullptr, nullptr, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        return result;
    }
    void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

std::shared_ptr<const Table> Build(const std::string& name) {
    auto t = std::make_shared<Table>();
    t->name = name;
    Iconv dec("UTF-32LE", name.c_str());
    if (!dec.ok()) throw EConvertError("Unknown code page " + name);
    t->singleByte = true;
    // Tries each byte alone, from a fresh state. In Windows-1252 byte 0x80 yields AC 20 00 00,
    // which is U+20AC. A byte that is invalid by itself keeps 0 in decode.
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const char* in = &byte;
        size_t left = 1;
        std::string out;
        dec.reset();
        dec.run(in, left, out);
        if (left == 0 && out.size() == 4) {
            char32_t cp = static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8 |
                          static_cast<unsigned char>(out[2]) << 16 |
                          static_cast<char32_t>(static_cast<unsigned char>(out[3])) << 24;
            t->decode[b] = cp;
            // emplace keeps the first entry, so of two bytes with the same character the lower one
            // is used for encoding.
            t->encode.emplace(cp, static_cast<unsigned char>(b));
        } else if (left != 0 && errno == EINVAL) {
            t->singleByte = false;  // a lead byte of a multi-byte code page
        }
    }
    return t;
}

std::shared_ptr<const Table> Current() {
    std::lock_guard<std::mutex> g(gLock);
    // Built on first use and under the lock, so that threads arriving together build it once.
    if (!gTable) gTable = Build("WINDOWS-1252");
    return gTable;
}

bool Known(const std::string& name) {
    Iconv probe("UTF-32LE", name.c_str());
    return probe.ok();
}

// Windows code page numbers whose iconv name is not "CP" and the number.
struct NumberedName {
    int number;
    const char* name;
};
constexpr NumberedName kNumberedNames[] = {
    {20127, "ASCII"},       {20866, "KOI8-R"},      {21866, "KOI8-U"},      {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {51932, "EUC-JP"},      {51949, "EUC-KR"},
    {54936, "GB18030"},     {65001, "UTF-8"},
};

}  // namespace

// Accepts a number with or without one prefix, in any case: "cp1252" gives "WINDOWS-1252" and
// "65001" gives "UTF-8". An empty result means the value is not a usable code page.
std::string CodePageName(const std::string& value) {
    std::string v = text::AsciiUpper(text::Trim(value));
    for (const char* prefix : {"WINDOWS-", "CP"}) {
        if (v.rfind(prefix, 0) == 0) {
            v.erase(0, std::char_traits<char>::length(prefix));
            break;
        }
    }
    // Five digits at most keep std::stoi from overflowing, and digits only keep it from throwing
    // on other text.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return "";
    const int number = std::stoi(v);
    for (const NumberedName& n : kNumberedNames)
        if (n.number == number) return n.name;
    // iconv knows the Windows-125x pages under both names, the others as CP<number>.
    const std::string name = (number >= 1250 && number <= 1258 ? "WINDOWS-" : "CP") + std::to_string(number);
    return Known(name) ? name : "";
}

void SetCodePage(const std::string& name) {
    // Built before the lock is taken: an unknown name throws here and leaves the present page in
    // force.
    auto t = Build(name);
    std::lock_guard<std::mutex> g(gLock);
    gTable = std::move(t);
}

std::string CodePage() { return Current()->name; }

std::string ToAnsi(std::string_view utf8) {
    auto t = Current();
    std::string out;
    out.reserve(utf8.size());
    if (t->singleByte) {
        size_t pos = 0;
        while (pos < utf8.size()) {
            const char32_t cp = text::NextCodePoint(utf8, pos);
            auto it = t->encode.find(cp);
            // A character the page lacks becomes one "?".
            out += it != t->encode.end() ? static_cast<char>(it->second) : '?';
        }
        return out;
    }
    Iconv enc(t->name.c_str(), "UTF-8");
    size_t pos = 0;
    while (pos < utf8.size()) {
        const size_t before = pos;
        text::NextCodePoint(utf8, pos);
        const char* in = utf8.data() + before;
        size_t left = pos - before;
        std::string piece;
        // Each character is converted by itself from a fresh state, so one that fails costs a
        // single "?" and does not affect the next.
        enc.reset();
        enc.run(in, left, piece);
        out += left == 0 ? piece : std::string("?");
    }
    return out;
}

std::string FromAnsi(std::string_view bytes) {
    auto t = Current();
    std::string out;
    out.reserve(bytes.size());
    if (t->singleByte) {
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            const char32_t cp = t->decode[b];
            // 0 in the table marks an undefined byte, except for byte 0, which really is U+0000.
            text::AppendUtf8(out, (cp == 0 && b != 0) ? 0xFFFD : cp);
        }
        return out;
    }
    std::string converted;
    ToUtf8(bytes, t->name, converted);
    return converted;
}

// Returns false, with out untouched, only for an encoding iconv does not know. The input must not
// be a view of out, which is cleared before reading.
bool ToUtf8(std::string_view bytes, const std::string& encoding, std::string& out) {
    Iconv dec("UTF-8", encoding.c_str());
    if (!dec.ok()) return false;
    out.clear();
    const char* in = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        dec.run(in, left, out);
        if (left > 0) {  // an undecodable byte: mark it and go on after it
            text::AppendUtf8(out, 0xFFFD);
            ++in;
            --left;
            dec.reset();
        }
    }
    // iconv's UTF-8 decoder passes 5- and 6-byte forms and code points above
    // U+10FFFF: the result is always valid UTF-8.
    out = text::SanitizeUtf8(out);
    return true;
}

// The text from unrepresentable is appended as it is, so it must already be in the target
// encoding.
bool FromUtf8(std::string_view utf8, const std::string& encoding, std::string& out,
              std::string (*unrepresentable)(char32_t)) {
    Iconv enc(encoding.c_str(), "UTF-8");
    if (!enc.ok()) return false;
    out.clear();
    const char* in = utf8.data();
    size_t left = utf8.size();
    while (left > 0) {
        enc.run(in, left, out);
        if (left > 0) {  // a character without a place in the encoding
            size_t pos = static_cast<size_t>(in - utf8.data());
            const char32_t cp = text::NextCodePoint(utf8, pos);
            out += unrepresentable(cp);
            // Skips the whole character, not one byte: for a 3-byte character at offset 3, pos
            // becomes 6 and left drops by 3.
            left -= pos - static_cast<size_t>(in - utf8.data());
            in = utf8.data() + pos;
            enc.reset();
        }
    }
    return true;
}

}  // namespace talvo::codepage
