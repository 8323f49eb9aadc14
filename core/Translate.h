#pragma once
// Translation catalogues: locale/<language>/LC_MESSAGES/default.mo of the
// installation, read by our own reader so that the language can switch at run
// time without depending on the system's locales.
#include <string>
#include <string_view>

namespace talvo::i18n {

// Loads <localeFolder>/<language>/LC_MESSAGES/default.mo; false (and no
// translations) when it cannot be read. An empty language switches translation off.
bool UseLanguage(const std::string& localeFolder, const std::string& language);
std::string CurrentLanguage();

// The translation of a text, or the text itself when the catalogue has none.
std::string Translate(std::string_view msgid);

}  // namespace talvo::i18n

// The usual short form.
inline std::string _(std::string_view msgid) { return talvo::i18n::Translate(msgid); }
