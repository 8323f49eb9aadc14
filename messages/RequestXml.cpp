/*
 * Extracts typed values from request text: XML elements, comma lists and dates, and also makes new
 * identifiers. ParseXml fills a document owned by the caller, FirstNode gives its root, and
 * ChildText picks values from there by way of NodeText. XML problems are raised as EXMLDocError,
 * whereas the date readers return false and leave their output untouched. Both date readers run
 * the same Scanner over the text, and its position tells them whether everything was consumed.
 */
#include "messages/RequestXml.h"

#include <openssl/rand.h>

#include <cstdio>

#include "core/Exceptions.h"
#include "core/ModemSettings.h"

namespace talvo::requests {

void ParseXml(pugi::xml_document& doc, std::string_view xml) {
    // parse_default keeps DOCTYPE declarations out of the tree and never reads a
    // DTD; unknown entity references stay as text.
    const pugi::xml_parse_result r =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        throw EXMLDocError(std::string(r.description()) + " at offset " +
                           std::to_string(r.offset));
    // pugixml itself accepts several top-level elements, such as <a/><b/>, so they are counted
    // here.
    int roots = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        roots += n.type() == pugi::node_element;
    if (roots != 1) throw EXMLDocError("Only one top level element is allowed in an XML document.");
}

// parse_default drops the XML declaration, comments and processing instructions, so the first
// child is the root element. The node points into doc and must not be used after it is gone.
pugi::xml_node FirstNode(const pugi::xml_document& doc) { return doc.first_child(); }

std::string NodeText(const pugi::xml_node& node) {
    const pugi::xml_node first = node.first_child();
    if (!first) return "";
    // Text followed by a CDATA section makes two children and therefore raises. Whitespace alone
    // is dropped by the parser and counts as no child.
    if (!first.next_sibling() &&
        (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
        return first.value();
    throw EXMLDocError(std::string("Element \"") + node.name() +
                       "\" does not contain a single text node");
}

bool ChildText(const pugi::xml_node& parent, const char* name, std::string& out) {
    const pugi::xml_node child = parent.child(name);
    if (!child) return false;
    std::string value = NodeText(child);
    // Since out is written only on success, callers can keep a default in it or in the field it
    // feeds.
    if (value.empty()) return false;
    out = std::move(value);
    return true;
}

std::vector<std::string> SplitCommaText(std::string_view value) {
    // A NUL ends the text, as it ended the character buffer this format comes from.
    if (const size_t nul = value.find('\0'); nul != std::string_view::npos)
        value = value.substr(0, nul);
    return FromCommaText(value);
}

namespace {

// A cursor over the text. Each token method skips leading blanks first; when it fails, pos stays
// in front of the character that did not fit.
struct Scanner {
    std::string_view s;
    size_t pos = 0;

    void Blanks() {
        while (pos < s.size() && s[pos] == ' ') ++pos;
    }
    bool Char(char c) {
        Blanks();
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Digits until the value passes 999, so at most four significant ones.
    bool Number(int& value, int& digits) {
        Blanks();
        size_t i = pos;
        int n = 0;
        // The limit keeps n from overflowing: "20245" is read as 2024 and the 5 stays for the next
        // token.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 1000) {
            n = n * 10 + (s[i] - '0');
            ++i;
        }
        if (i == pos) return false;
        // Leading zeros are counted, so "0024" has four digits and ScanDate does not treat it as a
        // short year.
        digits = static_cast<int>(i - pos);
        pos = i;
        value = n;
        return true;
    }
};

bool ScanDate(Scanner& sc, TDateTime& out) {
    int n1, n2, n3, l1, l2, l3;
    if (!sc.Number(n1, l1) || !sc.Char('-') || !sc.Number(n2, l2)) return false;
    const int currentYear = datetime::Decode(datetime::Now()).year;
    int y, m, d;
    // A second "-" decides the form: "5-17" is 17 May of the current year, "24-5-17" starts with
    // the year.
    if (sc.Char('-')) {
        if (!sc.Number(n3, l3)) return false;
        y = n1;
        m = n2;
        d = n3;
        if (l1 <= 2) {
            // In 2024 the base is 1974 and its century 1900: 80 becomes 1980, while 30 gives 1930,
            // lies below the base and becomes 2030.
            const int centuryBase = currentYear - 50;
            y += centuryBase / 100 * 100;
            if (y < centuryBase) y += 100;
        }
    } else {
        y = currentYear;
        m = n1;
        d = n2;
    }
    // Eating a closing "-" and blanks lets TryReadDateTime see at once whether a time follows.
    sc.Char('-');
    sc.Blanks();
    return datetime::TryEncodeDate(y, m, d, out);
}

bool ScanTime(Scanner& sc, TDateTime& out) {
    // Parts left out stay zero, so "9" reads as 9:00, but a separator with no number after it
    // fails.
    int h, n = 0, s = 0, z = 0, len;
    if (!sc.Number(h, len)) return false;
    if (sc.Char(':')) {
        if (!sc.Number(n, len)) return false;
        if (sc.Char(':')) {
            if (!sc.Number(s, len)) return false;
            if (sc.Char('.') && !sc.Number(z, len)) return false;
        }
    }
    sc.Blanks();
    return datetime::TryEncodeTime(h, n, s, z, out);
}

}  // namespace

bool TryReadPeriodDate(std::string_view text, TDateTime& out) {
    Scanner sc{text};
    TDateTime d;
    // The whole text must be used up, so a date followed by a time is refused here.
    if (!ScanDate(sc, d) || sc.pos != text.size()) return false;
    out = d;
    return true;
}

bool TryReadDateTime(std::string_view text, TDateTime& out) {
    Scanner sc{text};
    TDateTime d, t = 0;
    if (!ScanDate(sc, d)) return false;
    if (sc.pos < text.size() && (!ScanTime(sc, t) || sc.pos != text.size())) return false;
    out = d + t;
    return true;
}

std::string NewGuidString() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return "";
    // These two bytes carry fixed bits, the rest stay random: 0xAB here becomes 0x4B, and 0xFF in
    // b[8] becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
    // 32 hex digits, four hyphens and two braces make 38 characters, plus the closing NUL.
    char out[39];
    std::snprintf(out, sizeof out,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace talvo::requests
