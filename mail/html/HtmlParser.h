#pragma once
// A small HTML tokenizer: a flat list of tag and text tokens in input order, with
// the character references of the text decoded. It builds no tree and knows no tag.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::html {

// The named references the text decoder knows, each with its numeric reference:
// quot, amp, lt, gt, then the Latin-1 names for the codes 160 to 255 in code order.
extern const std::array<std::pair<std::string_view, std::string_view>, 100> kNamedReferences;
// The character each numeric reference 0 to 255 gives: a blank below 32, ASCII up
// to 127, then the Windows-1251 character of that byte (152 gives U+0098, 160 a blank).
extern const std::array<char32_t, 256> kCharacterTable;

class TParsedListItem {
public:
    virtual ~TParsedListItem() = default;
    // The token's source text.
    const std::string& Raw() const { return fRaw; }

protected:
    std::string fRaw;
};

class THTMLParam : public TParsedListItem {
public:
    // Key=Value; a value in double quotes loses them. Key is upper case.
    void SetKey(const std::string& text);
    const std::string& Key() const { return fKey; }
    const std::string& Value() const { return fValue; }

private:
    std::string fKey;
    std::string fValue;
};

class THTMLTag : public TParsedListItem {
public:
    // The text between "<" and ">": the name (upper case, "/" kept for a closing
    // tag) and the parameters, split at blanks outside double quotes.
    void SetName(const std::string& text);
    const std::string& Name() const { return fName; }
    const std::vector<std::unique_ptr<THTMLParam>>& Params() const { return fParams; }

private:
    std::string fName;
    std::vector<std::unique_ptr<THTMLParam>> fParams;
};

class THTMLText : public TParsedListItem {
public:
    // Line breaks become blanks, blank runs one blank, then references are decoded.
    void SetLine(const std::string& text);
    const std::string& Line() const { return fLine; }

private:
    std::string fLine;
};

class THTMLParser {
public:
    // The input, one entry a line, without line ends.
    std::vector<std::string> Lines;
    // The tokens in input order; tell tags from text by their class.
    std::vector<std::unique_ptr<TParsedListItem>> parsed;

    // Tokenizes Lines and appends the tokens to parsed.
    void Execute();

private:
    void AddText();
    void AddTag();

    std::string Text;
    std::string Tag;
    bool isTag = false;
};

}  // namespace talvo::html
