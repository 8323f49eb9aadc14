#pragma once
// Reading the request forms: XML documents without DTD or entity processing,
// comma-separated lists and the year-month-day dates of the requests.
#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"

namespace talvo::requests {

// Parses a request document; malformed XML raises EXMLDocError. Nothing outside
// the text is ever fetched and no entity besides the five predefined ones and
// character references is expanded.
void ParseXml(pugi::xml_document& doc, std::string_view xml);

// The document's first node, the one whose children hold the values.
pugi::xml_node FirstNode(const pugi::xml_document& doc);

// The text of an element: empty without children, the value of a single text
// child, and EXMLDocError when the element holds anything else.
std::string NodeText(const pugi::xml_node& node);

// The text of the first child of that name (case-sensitive); false when the
// child is missing or its text is empty.
bool ChildText(const pugi::xml_node& parent, const char* name, std::string& out);

// A list read as comma text: entries end at "," or at any character up to a
// blank, quoted entries keep both, "" inside quotes stands for one quote.
std::vector<std::string> SplitCommaText(std::string_view value);

// Year-month-day date with "-" between the parts (two numbers: month and day of
// the current year; two-digit years in the 50-year window around now).
bool TryReadPeriodDate(std::string_view text, TDateTime& out);
// The same date, optionally followed by a time "h:n[:s]".
bool TryReadDateTime(std::string_view text, TDateTime& out);

// A new identifier "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex;
// empty when no random bytes could be had.
std::string NewGuidString();

}  // namespace talvo::requests
