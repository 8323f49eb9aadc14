// Fuzz target: any bytes as the lines of an HTML body through the tokenizer, split
// at line ends as a loaded file is; every token is checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/html/HtmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    talvo::html::THTMLParser parser;
    std::string line;
    for (char ch : bytes) {
        if (ch == '\n') {
            parser.Lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    parser.Lines.push_back(line);
    parser.Execute();
    // What every reader of the tokens relies on: no line break survives in a text,
    // no blank in a tag name, and a parameter's key never holds its "=".
    for (const auto& item : parser.parsed) {
        if (const auto* tag = dynamic_cast<const talvo::html::THTMLTag*>(item.get())) {
            if (tag->Name().find(' ') != std::string::npos) __builtin_trap();
            for (const auto& param : tag->Params())
                if (param->Key().find('=') != std::string::npos || param->Raw().empty()) __builtin_trap();
        } else if (const auto* text = dynamic_cast<const talvo::html::THTMLText*>(item.get())) {
            if (text->Line().find('\n') != std::string::npos || text->Raw().empty()) __builtin_trap();
        } else {
            __builtin_trap();
        }
    }
    return 0;
}
