// Fuzz target: any bytes as the lines of an HTML body through the tokenizer, split
// at line ends as a loaded file is; every token is read back.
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
    volatile size_t total = 0;
    for (const auto& item : parser.parsed) {
        total += item->Raw().size();
        if (const auto* tag = dynamic_cast<const talvo::html::THTMLTag*>(item.get())) {
            for (const auto& param : tag->Params()) total += param->Key().size() + param->Value().size();
        } else if (const auto* text = dynamic_cast<const talvo::html::THTMLText*>(item.get())) {
            total += text->Line().size();
        }
    }
    return 0;
}
