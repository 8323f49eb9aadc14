#pragma once
// What the HTML replies share: template files read as lines, placeholders
// replaced ignoring case, row templates between <tbody> and </tbody>, and the
// date formats of the replies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"

namespace talvo::html {

// The lines of a template file: UTF-8 (with or without its byte-order mark),
// UTF-16 with a byte-order mark, else the installation's code page. Empty when
// the file does not exist or cannot be read.
std::optional<std::vector<std::string>> LoadTemplateLines(const std::string& fileName);
// The same lines; a file that cannot be had is logged as an error about the
// template for `what` and gives no lines.
std::vector<std::string> LoadTemplateLinesOrLog(const std::string& fileName, const std::string& what);
// The lines joined, each followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

// Every occurrence, ignoring case; an empty placeholder changes nothing.
std::string ReplaceAll(std::string_view page, std::string_view placeholder, std::string_view value);
// The first occurrence only, ignoring case; an empty placeholder changes nothing.
std::string ReplaceFirst(std::string_view page, std::string_view placeholder, std::string_view value);

// The text between the first "<tbody>" and the first "</tbody>"; empty when
// either is missing.
std::string ExtractTBody(std::string_view page);

// User-supplied text as decimal character references.
std::string Encode(std::string_view text);
// User-supplied text that the page shows as it is (identifiers, numbers):
// markup characters become entities, everything else stays byte for byte.
std::string Escape(std::string_view text);

// Short date, a blank and long time; the time left out at exactly midnight.
std::string DateTimeToStr(TDateTime dt);
// Short time, a blank and short date ("t ddddd").
std::string ShortTimeAndDate(TDateTime dt);

}  // namespace talvo::html
