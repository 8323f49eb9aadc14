/*
 * Turns lines of HTML into a flat run of tag and text tokens. The parser goes character by
 * character with a flag that says whether it stands inside a tag; characters gather in a tag or a
 * text buffer, and an angle bracket or the end of the input turns the buffer into a token. The
 * token then refines its own source: a tag splits into a name and parameters, a text collapses its
 * blanks and decodes its character references. Decoding uses two tables in a row, from name to
 * number and from number to character, so a change to either alters what a named reference gives.
 */
#include "mail/html/HtmlParser.h"

#include "core/Text.h"

namespace talvo::html {

// Names are compared with their case, "&" and ";", since "&Agrave;" and "&agrave;" are separate
// entries. The right side must stay a decimal reference of at most three digits and at most 255,
// or the decoder would leave it in the text. The size is 4 markup names plus the 96 codes from 160
// to 255, so a new entry needs a larger count.
const std::array<std::pair<std::string_view, std::string_view>, 100> kNamedReferences = {{
    {"&quot;", "&#34;"},    {"&amp;", "&#38;"},     {"&lt;", "&#60;"},      {"&gt;", "&#62;"},
    {"&nbsp;", "&#160;"},   {"&iexcl;", "&#161;"},  {"&cent;", "&#162;"},   {"&pound;", "&#163;"},
    {"&curren;", "&#164;"}, {"&yen;", "&#165;"},    {"&brvbar;", "&#166;"}, {"&sect;", "&#167;"},
    {"&uml;", "&#168;"},    {"&copy;", "&#169;"},   {"&ordf;", "&#170;"},   {"&laquo;", "&#171;"},
    {"&not;", "&#172;"},    {"&shy;", "&#173;"},    {"&reg;", "&#174;"},    {"&macr;", "&#175;"},
    {"&deg;", "&#176;"},    {"&plusmn;", "&#177;"}, {"&sup2;", "&#178;"},   {"&sup3;", "&#179;"},
    {"&acute;", "&#180;"},  {"&micro;", "&#181;"},  {"&para;", "&#182;"},   {"&middot;", "&#183;"},
    {"&cedil;", "&#184;"},  {"&sup1;", "&#185;"},   {"&ordm;", "&#186;"},   {"&raquo;", "&#187;"},
    {"&frac14;", "&#188;"}, {"&frac12;", "&#189;"}, {"&frac34;", "&#190;"}, {"&iquest;", "&#191;"},
    {"&Agrave;", "&#192;"}, {"&Aacute;", "&#193;"}, {"&Acirc;", "&#194;"},  {"&Atilde;", "&#195;"},
    {"&Auml;", "&#196;"},   {"&Aring;", "&#197;"},  {"&AElig;", "&#198;"},  {"&Ccedil;", "&#199;"},
    {"&Egrave;", "&#200;"}, {"&Eacute;", "&#201;"}, {"&Ecirc;", "&#202;"},  {"&Euml;", "&#203;"},
    {"&Igrave;", "&#204;"}, {"&Iacute;", "&#205;"}, {"&Icirc;", "&#206;"},  {"&Iuml;", "&#207;"},
    {"&ETH;", "&#208;"},    {"&Ntilde;", "&#209;"}, {"&Ograve;", "&#210;"}, {"&Oacute;", "&#211;"},
    {"&Ocirc;", "&#212;"},  {"&Otilde;", "&#213;"}, {"&Ouml;", "&#214;"},   {"&times;", "&#215;"},
    {"&Oslash;", "&#216;"}, {"&Ugrave;", "&#217;"}, {"&Uacute;", "&#218;"}, {"&Ucirc;", "&#219;"},
    {"&Uuml;", "&#220;"},   {"&Yacute;", "&#221;"}, {"&THORN;", "&#222;"},  {"&szlig;", "&#223;"},
    {"&agrave;", "&#224;"}, {"&aacute;", "&#225;"}, {"&acirc;", "&#226;"},  {"&atilde;", "&#227;"},
    {"&auml;", "&#228;"},   {"&aring;", "&#229;"},  {"&aelig;", "&#230;"},  {"&ccedil;", "&#231;"},
    {"&egrave;", "&#232;"}, {"&eacute;", "&#233;"}, {"&ecirc;", "&#234;"},  {"&euml;", "&#235;"},
    {"&igrave;", "&#236;"}, {"&iacute;", "&#237;"}, {"&icirc;", "&#238;"},  {"&iuml;", "&#239;"},
    {"&eth;", "&#240;"},    {"&ntilde;", "&#241;"}, {"&ograve;", "&#242;"}, {"&oacute;", "&#243;"},
    {"&ocirc;", "&#244;"},  {"&otilde;", "&#245;"}, {"&ouml;", "&#246;"},   {"&divide;", "&#247;"},
    {"&oslash;", "&#248;"}, {"&ugrave;", "&#249;"}, {"&uacute;", "&#250;"}, {"&ucirc;", "&#251;"},
    {"&uuml;", "&#252;"},   {"&yacute;", "&#253;"}, {"&thorn;", "&#254;"},  {"&yuml;", "&#255;"},
}};

// Indexed directly by the number, so the position of an entry is its meaning and a missing one
// would shift all that follow. Named references end here too: "&copy;" becomes 169 and then
// U+00A9, "&nbsp;" becomes 160 and then a plain blank.
const std::array<char32_t, 256> kCharacterTable = {
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020,  // 0-7
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020,  // 8-15
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020,  // 16-23
    0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020, 0x0020,  // 24-31
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 32-39
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 40-47
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 48-55
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 56-63
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 64-71
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 72-79
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 80-87
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 88-95
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 96-103
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 104-111
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 112-119
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,  // 120-127
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 128-135
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 136-143
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 144-151
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 152-159
    0x0020, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 160-167
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 168-175
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 176-183
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 184-191
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 192-199
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 200-207
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 208-215
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 216-223
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // 224-231
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // 232-239
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // 240-247
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // 248-255
};

namespace {

// Only the plain blank separates and collapses; tabs are ordinary characters.
constexpr char kBlank = ' ';

// A line break is turned into a blank before the comparison, so a mix of both is one run: "a",
// blank, line break, blank, "b" gives "a b". A run at either end shrinks to one blank but is not
// removed.
std::string CollapseBlanks(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        if (ch == '\n') ch = kBlank;
        if (ch == kBlank && !out.empty() && out.back() == kBlank) continue;
        out += ch;
    }
    return out;
}

// The reference must come with its terminator, so "&lt" ended by a blank finds nothing and stays
// as written. The result points into the constant table and so stays valid when the text changes;
// an empty one means the name is unknown.
std::string_view NumericOfName(std::string_view reference) {
    for (const auto& [name, numeric] : kNamedReferences)
        if (name == reference) return numeric;
    return {};
}

// Decodes in one scan from the left over the text as it changes. The decoded text
// is built as it goes (replacing inside the text made long texts quadratic); a named
// reference becomes its numeric form, which is scanned in turn.
std::string DecodeReferences(const std::string& s) {
    constexpr size_t kNone = std::string::npos;
    std::string out;
    out.reserve(s.size());
    size_t start = kNone;  // the open reference's "&" in out
    std::string_view pending;
    size_t i = 0;
    for (;;) {
        char ch;
        // The numeric form put back by a named reference is read before the rest of the input:
        // "&lt;" goes on as "&#60;" and then becomes "<".
        if (!pending.empty()) {
            ch = pending.front();
            pending.remove_prefix(1);
        } else if (i < s.size()) {
            ch = s[i++];
        } else {
            break;
        }
        // A new "&" takes over even while a reference is open. In "R&D&lt;" the "&D" stays as text
        // and the result is "R&D<".
        if (ch == '&') {
            start = out.size();
            out += ch;
            continue;
        }
        if (start == kNone || (ch != ';' && ch != kBlank)) {
            out += ch;
            continue;
        }
        out += ch;
        const size_t length = out.size() - start;  // terminator included
        // This view points into out and is void once out changes, so the number or the table entry
        // is fetched before out is cut back.
        const std::string_view reference = std::string_view(out).substr(start, length);
        const size_t refStart = start;
        // Closed before the checks, so a reference that none of them accepts simply remains in out
        // as ordinary text, terminator included.
        start = kNone;
        if (length >= 3 && reference[1] == '#') {
            // "&#65;" is 5 long; less the two leading characters and the terminator, the 2 digits
            // "65" remain. "&#;" leaves none and stays as text, as do "&#0065;" with its four
            // digits and "&#300;" with its value.
            const std::string_view digits = reference.substr(2, length - 3);
            if (!digits.empty() && digits.size() <= 3) {
                const auto value = text::TryStrToInt(digits);
                if (value && *value >= 0 && *value <= 255) {
                    // Removes the whole reference, so a blank that ended it goes too: "&#65 B"
                    // gives "AB". The new character is not scanned again, thus "&#38;lt;" ends as
                    // "&lt;" and not as "<".
                    out.resize(refStart);
                    text::AppendUtf8(out, kCharacterTable[static_cast<size_t>(*value)]);
                }
            }
            continue;
        }
        const std::string_view numeric = NumericOfName(reference);
        if (!numeric.empty()) {
            out.resize(refStart);
            pending = numeric;  // never nested: a numeric form holds no named one
        }
    }
    return out;
}

}  // namespace

// Splits at the first "=", so later ones belong to the value: href="a=b" gives the key HREF and
// the value a=b. Without "=" the whole text is the key and the value is empty.
void THTMLParam::SetKey(const std::string& text) {
    fRaw = text;
    fValue.clear();
    std::string key = text;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        key = text.substr(0, eq);
        fValue = text.substr(eq + 1);
        // A value that is one lone quote mark is both its own front and back; the length test
        // keeps it from being taken for a pair.
        if (fValue.size() >= 2 && fValue.front() == '"' && fValue.back() == '"')
            fValue = fValue.substr(1, fValue.size() - 2);
    }
    fKey = text::UnicodeUpper(key);
}

// For a href="x y" title=z the name is A and the parameters are HREF with x y and TITLE with z.
// Earlier parameters are cleared first, so a repeated call does not add to them.
void THTMLTag::SetName(const std::string& text) {
    fRaw = text;
    fParams.clear();
    const size_t blank = text.find(kBlank);
    fName = text::UnicodeUpper(text.substr(0, blank));
    if (blank == std::string::npos) return;
    std::string piece;
    bool quoted = false;
    auto endPiece = [&] {
        // A run of blanks or a blank at the end closes an empty piece, which must not become a
        // parameter.
        if (!piece.empty()) {
            auto param = std::make_unique<THTMLParam>();
            param->SetKey(piece);
            fParams.push_back(std::move(param));
        }
        piece.clear();
    };
    for (size_t i = blank + 1; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == kBlank && !quoted) {
            endPiece();
            continue;
        }
        // The mark stays in the piece, because SetKey is what strips it. A quote that is not
        // closed keeps the rest of the tag together as one parameter.
        if (ch == '"') quoted = !quoted;
        piece += ch;
    }
    endPiece();
}

void THTMLText::SetLine(const std::string& text) {
    fRaw = text;
    // The order counts: blanks made by decoding come after the collapse, so "a&nbsp;&nbsp;b" keeps
    // two blanks while two typed blanks become one.
    fLine = DecodeReferences(CollapseBlanks(text));
}

// Inside a tag this does nothing, so a second "<" there gives no token and is itself dropped.
// Empty text gives none either, so adjoining tags follow each other directly.
void THTMLParser::AddText() {
    if (isTag || Text.empty()) return;
    auto token = std::make_unique<THTMLText>();
    token->SetLine(Text);
    parsed.push_back(std::move(token));
    Text.clear();
}

void THTMLParser::AddTag() {
    auto token = std::make_unique<THTMLTag>();
    token->SetName(Tag);
    parsed.push_back(std::move(token));
    Tag.clear();
    isTag = false;
}

// The line "<b>Hi</b>" gives the tag B, the text Hi and the tag /B. The buffers and the flag start
// afresh, but parsed is not emptied, so tokens of an earlier run stay in front.
void THTMLParser::Execute() {
    Text.clear();
    Tag.clear();
    isTag = false;
    for (const std::string& line : Lines) {
        for (char ch : line) {
            if (ch == '<') {
                AddText();
                isTag = true;
            } else if (ch == '>') {
                AddTag();
            } else if (isTag) {
                Tag += ch;
            } else {
                Text += ch;
            }
        }
        // Keeps words of neighbouring lines apart: "one" and "two" gather with a break after each,
        // and SetLine makes "one two " of them. With no text waiting nothing is added, so lines of
        // tags alone give no text token.
        if (!isTag && !Text.empty()) Text += '\n';
    }
    // The input may end inside a tag: "<b" still gives the tag B, while a lone "<" gives nothing.
    if (isTag) {
        if (!Tag.empty()) AddTag();
    } else if (!Text.empty()) {
        AddText();
    }
}

}  // namespace talvo::html
