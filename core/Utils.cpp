/*
 * Gathers the application's helpers for e-mail addresses, phone numbers, SMS counting, registry
 * values, the temporary folder, the proxy setting and translated names. The text helpers work on
 * their arguments alone. The registry helpers share one key, and IsFirstClosing builds on them to
 * remember a state. GetSMSTempPath keeps its mkdtemp folder in one process-wide object, whose lock
 * covers both checking and replacing it.
 */
#include "core/Utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/Registry.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo {

namespace {

bool IsEmailChar(char32_t c) {
    if (c == '-' || c == '.' || c == '_' || c == '~') return true;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
        // The code points of the German umlauts in both cases and of the sharp s.
        case 0xC4: case 0xD6: case 0xDC: case 0xDF: case 0xE4: case 0xF6: case 0xFC:
            return true;
        default:
            return false;
    }
}

std::string RegistryKey() {
    return std::string(TUtils::cRegistryRoot) + "\\" + TUtils::cApplicationRegistryPath;
}

}  // namespace

// Works on code points so that an umlaut is tested as one character. Malformed bytes decode to
// U+FFFD, which IsEmailChar refuses.
bool TUtils::IsEmailValid(std::string_view email) {
    const std::u32string s = text::Utf8ToUtf32(email);
    if (s.empty()) return false;
    size_t at = std::u32string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == U'@') {
            if (at != std::u32string::npos) return false;
            at = i;
        } else if (!IsEmailChar(s[i])) {
            return false;
        }
    }
    if (at == std::u32string::npos || at == 0) return false;
    const std::u32string domain = s.substr(at + 1);
    const size_t dot = domain.find(U'.');
    return dot != std::u32string::npos && dot != 0 && dot != domain.size() - 1;
}

// Removes one plus and then all zeros behind it: "+0049170" becomes "49170". A text of zeros alone
// becomes empty.
std::string TUtils::PhoneNumberCutFirstPlusAndZeros(std::string_view number) {
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    while (!number.empty() && number.front() == '0') number.remove_prefix(1);
    return std::string(number);
}

bool TUtils::CheckPhoneNumber(std::string_view text) {
    // The parameter does not hide the namespace here, since a name before :: is looked up only
    // among namespaces and types. Trim serves just this emptiness test, so blanks around a number
    // are refused by the digit loop.
    if (text::Trim(text).empty()) return false;
    if (text.find_first_of("<>") != std::string_view::npos) return false;
    for (char c : PhoneNumberCutFirstPlusAndZeros(text))
        if (c < '0' || c > '9') return false;
    return true;
}

int TUtils::GetSmsCount(std::string_view text) {
    const std::u16string u = text::Utf8ToUtf16(text);
    char16_t largest = 0;
    for (char16_t c : u) largest = std::max(largest, c);
    // The largest code unit decides for the whole text: a single one above 256 lowers the limit
    // from 160 to 70. Parts of a longer message hold less, as each also carries the data for
    // joining them.
    const size_t single = largest > 256 ? 70 : 160;
    const size_t part = largest > 256 ? 67 : 153;
    if (u.size() <= single) return 1;
    // Rounds up: 306 units at 153 per part give 2, and 307 give 3. An empty text has already
    // returned 1, so the subtraction cannot wrap.
    return static_cast<int>((u.size() - 1) / part + 1);
}

// Counts commas plus one, so an empty list gives 1.
int TUtils::GetReceipientsCount(std::string_view list) {
    int n = 1;
    for (char c : list) n += c == ',';
    return n;
}

std::string TUtils::ConvertReceipients(std::string_view list) {
    // The added comma closes the last item, so the loop treats it like the others. "1@x, 2@y"
    // becomes "1,2".
    std::string rest = text::Trim(list) + ",";
    std::vector<std::string> items;
    size_t comma;
    while ((comma = rest.find(',')) != std::string::npos) {
        const size_t at = rest.find('@');
        items.push_back(text::Trim(at == std::string::npos ? std::string() : rest.substr(0, at)));
        rest = rest.substr(comma + 1);
    }
    return text::Join(items, ",");
}

// Writes every code point as a decimal character reference, so "A" becomes "&#65;" and the output
// is pure ASCII. A character beyond 0xFFFF gives one reference, not two surrogates.
std::string TUtils::ConvertTextToHttpSymbolCodes(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = text::NextCodePoint(text, pos);
        out += "&#";
        out += std::to_string(static_cast<uint32_t>(cp));
        out += ';';
    }
    return out;
}

std::string TUtils::GetSubstringBetweenTags(std::string_view source, std::string_view startTag,
                                            std::string_view endTag) {
    if (startTag.empty() || endTag.empty()) return "";
    const size_t a = source.find(startTag);
    if (a == std::string_view::npos) return "";
    const size_t from = a + startTag.size();
    // Searching behind the start tag lets both tags be the same: "|a|" with "|" twice gives "a".
    const size_t c = source.find(endTag, from);
    if (c == std::string_view::npos) return "";
    return std::string(source.substr(from, c - from));
}

// A missing value and a stored empty one both read as "", so flags such as AlreadyWasClosed need a
// text that is not empty.
std::string TUtils::ReadRegKey(const std::string& name) {
    return RegistryStore().ReadString(RegistryKey(), name).value_or("");
}

void TUtils::WriteRegKey(const std::string& name, const std::string& value) {
    if (!RegistryStore().WriteString(RegistryKey(), name, value))
        throw ERegistryException("Failed to set data for '" + name + "'");
}

// Asking changes the answer: the first call stores the mark and returns true, and calls that find
// it return false. If the mark cannot be written, the exception from WriteRegKey leaves this
// method.
bool TUtils::IsFirstClosing() {
    if (!ReadRegKey("AlreadyWasClosed").empty()) return false;
    WriteRegKey("AlreadyWasClosed", "1");
    return true;
}

bool TUtils::IsGroupWiseExist() { return false; }  // no GroupWise client exists on this platform

namespace {

// lstat does not follow links, so a symbolic link is refused even when it leads to a suitable
// folder. The mask 077 demands that group and others have no rights. An empty path fails as well,
// which covers a folder not made yet.
bool IsPrivateFolderOfOurs(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The folder this process made in the shared temporary area; removed at exit once
// the files in it are gone.
struct MadeTempFolder {
    std::mutex lock;
    std::string base, folder;
    ~MadeTempFolder() {
        if (!folder.empty()) ::rmdir(folder.c_str());
    }
};

MadeTempFolder& TempFolder() {
    static MadeTempFolder made;
    return made;
}

}  // namespace

std::string TUtils::GetSMSTempPath() {
    // Private to its user, as each Windows user has a temporary folder of their own,
    // and never a fixed name in a shared folder that another user could take first:
    // the user's runtime folder, or a folder made with mkdtemp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && IsPrivateFolderOfOurs(runtime)) {
        const std::string folder = paths::IncludeTrailingPathDelimiter(runtime) + "TalvoSMS";
        // The name is fixed, so a folder left by an earlier run is expected. EEXIST is also
        // reported for a file or a link of that name, hence the check that follows.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw EInOutError("Cannot create the temporary folder " + folder);
        if (!IsPrivateFolderOfOurs(folder)) throw EInOutError("Unsafe temporary folder " + folder);
        return folder + "/";
    }
    const char* env = std::getenv("TMPDIR");
    const std::string base = paths::IncludeTrailingPathDelimiter(env && *env ? env : "/tmp");
    MadeTempFolder& made = TempFolder();
    // Held until the new folder is recorded, so two threads cannot each make one.
    std::lock_guard<std::mutex> g(made.lock);
    // The folder is reused while TMPDIR names the same base and the folder is still there and
    // private; otherwise a new one is made.
    if (made.base == base && IsPrivateFolderOfOurs(made.folder)) return made.folder + "/";
    paths::ForceDirectories(base);
    std::string tmpl = base + "TalvoSMS-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl must be a modifiable string.
    if (!::mkdtemp(tmpl.data())) throw EInOutError("Cannot create a temporary folder in " + base);
    // rmdir removes only an empty folder, so files still in the old one stay.
    if (!made.folder.empty()) ::rmdir(made.folder.c_str());
    made.base = base;
    made.folder = tmpl;
    return tmpl + "/";
}

TProxyData TUtils::GetProxyData() {
    TProxyData r;
    const char* env = std::getenv("http_proxy");
    if (!env || !*env) env = std::getenv("HTTP_PROXY");
    if (!env || !*env) return r;
    // The environment's URL form becomes the "host:port" text of a named proxy.
    std::string s = env;
    if (auto scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
    if (auto at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
    if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
    r.proxyEnabled = true;
    r.proxyServer = s;
    if (s.empty()) return r;
    // In a list by protocol only the http entry counts: "http=a:80;https=b:81" gives "a:80".
    if (auto h = s.find("http="); h != std::string::npos) {
        s = s.substr(h + 5);
        if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
    }
    r.proxyServer = s;
    if (auto colon = s.find(':'); colon != std::string::npos) {
        // A port that is not a number becomes 0; without a colon proxyPort keeps its initial
        // value.
        r.proxyPort = text::StrToIntDef(s.substr(colon + 1), 0);
        r.proxyServer = s.substr(0, colon);
    }
    return r;
}

// A subfolder counts as a language only if it holds a catalogue file. Without a locale folder the
// list is empty.
std::vector<std::string> TUtils::GetLanguages(const std::string& folder) {
    std::vector<std::string> out;
    const std::string locale = paths::IncludeTrailingPathDelimiter(folder) + "locale";
    if (!paths::DirectoryExists(locale)) return out;
    for (const auto& dir : paths::SubDirectories(locale)) {
        if (paths::FileExists(dir + "/LC_MESSAGES/default.mo") ||
            paths::FileExists(dir + "/LC_MESSAGES/default.po"))
            out.push_back(paths::ExtractFileName(dir));
    }
    return out;
}

// These names are translated on each call and so follow a change of language. The English text is
// the lookup key, so altering it loses its translation.
std::string TUtils::ManualDocName() { return _("TalvoSMS Server manual.pdf"); }
std::string TUtils::GuideDocName() { return _("TalvoSMS Server User Guide.pdf"); }
std::string TUtils::ConfigGuideDocName() { return _("Quick Configuration Guide TalvoSMS.pdf"); }
std::string TUtils::SmsSentOK() { return _("delivered upstream"); }
std::string TUtils::SmsSentBlocked() { return _("was blocked. Reason - SMS limit reached"); }
std::string TUtils::SmsSentWrongData() { return _("was blocked. Reason - wrong data"); }

}  // namespace talvo
