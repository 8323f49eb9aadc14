/*
 * INI files are handled as lists of lines, so that comments, blank lines and order survive a
 * change. A read loads the file afresh and takes the first section and key that match. A write
 * holds a process-wide lock while it loads, edits the lines and saves; Save encodes them in the
 * form Load detected and passes the bytes to WriteFileAtomically. Inside Update, Load and Save
 * work on a copy in memory instead, which is written once at the end.
 */
#include "core/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "core/CodePage.h"
#include "core/Exceptions.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo {

namespace {

// One lock for all INI writes of the process: a read-modify-write must not race
// another one on the same file.
std::recursive_mutex& IniLock() {
    // Recursive because Update holds it while its function calls the write methods, which lock it
    // again.
    static std::recursive_mutex m;
    return m;
}

// Text after the bracket is ignored: "[ Main ] x" gives "Main". A line without a closing bracket
// is no header.
std::optional<std::string> SectionName(const std::string& line) {
    const std::string t = text::Trim(line);
    if (t.size() >= 2 && t.front() == '[') {
        const size_t close = t.find(']');
        if (close != std::string::npos) return text::Trim(t.substr(1, close - 1));
    }
    return std::nullopt;
}

bool IsComment(const std::string& line) {
    const std::string t = text::TrimLeft(line);
    return !t.empty() && t[0] == ';';
}

// Splits "key=value"; false for lines that hold no key.
bool KeyValue(const std::string& line, std::string& key, std::string& value) {
    if (IsComment(line)) return false;
    // The first "=" splits the line, so "url=a=b" has the key "url" and the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = text::Trim(line.substr(0, eq));
    if (key.empty()) return false;
    value = text::Trim(line.substr(eq + 1));
    // Both ends must carry the same quote, and a lone quote is kept. Trimming came first, so
    // blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return true;
}

// [begin, end) of the lines of a section, header excluded; begin = npos when absent.
std::pair<size_t, size_t> FindSection(const std::vector<std::string>& lines,
                                      const std::string& section) {
    // Only the first section of that name is found; it ends before the next header or at the end
    // of the file.
    for (size_t i = 0; i < lines.size(); ++i) {
        auto name = SectionName(lines[i]);
        if (name && text::SameTextUnicode(*name, section)) {
            size_t end = i + 1;
            while (end < lines.size() && !SectionName(lines[end])) ++end;
            return {i + 1, end};
        }
    }
    return {std::string::npos, std::string::npos};
}

}  // namespace

namespace {

// A folder that takes no new file (the installation's folder is root's) may hold a
// file that its group may write (settings.xml): that one is written over in place.
// Only our own kind of file: regular, one link, reached without a link.
bool RewriteInPlace(const std::string& path, const std::string& bytes) {
    std::string error;
    const int fd = paths::OpenOwnFile(path, O_WRONLY, 0, false, error);
    if (fd < 0) return false;
    // The file is overwritten from its start and then cut: 80 new bytes over 100 old ones would
    // otherwise leave 20 old ones behind.
    bool ok = paths::WriteAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
    // close() may change errno, which the caller is to see.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t newMode) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "run/a.ini" this is "run/.a.ini.XXXXXX". The same folder is needed because rename()
    // replaces a file atomically only within one file system.
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    // Only a file of ours or root's lends the new one its mode and group: a planted
    // link, a file with another link or another user's file would hand the written
    // file to whoever made it.
    struct stat st {};
    // lstat() looks at a link itself, not at its target, so a link never passes the S_ISREG test.
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    const bool lends = existed && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       (st.st_uid == 0 || st.st_uid == ::geteuid());
    // mkstemp() creates the file under an unused name, readable by its owner only, and puts that
    // name into tmpl.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        const int err = errno;
        // Only a folder that refuses the new file leads to the rewrite in place; a full disk, for
        // instance, fails at once.
        if (err == EACCES && existed && RewriteInPlace(path, bytes)) return true;
        // The failed rewrite may have set errno, so the cause from mkstemp() is put back.
        errno = err;
        return false;
    }
    // The mode and group are set on the descriptor, before anyone can open the name.
    bool ok = ::fchmod(fd, lends ? (st.st_mode & 0777) : newMode) == 0;
    // Only root may give a file to another owner.
    if (ok && lends && ::geteuid() == 0) ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    if (ok) ok = paths::WriteAll(fd, bytes);
    // The data must be on disk before the rename, or a power cut could leave the name pointing at
    // incomplete content.
    if (ok) ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    // The new name lasts only once the folder is synced too: until then a power cut
    // can bring the earlier file back.
    if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return paths::SyncFolderOf(path);
    // If ok still holds, it was the rename that failed and errno is its own; otherwise the cause
    // was saved before close().
    const int err = ok ? errno : saved;
    ::unlink(tmpl.c_str());
    errno = err;
    return false;
}

TIniFile::TIniFile(std::string fileName, Encoding encoding, mode_t newFileMode, bool ownFileOnly)
    : fileName_(std::move(fileName)), encoding_(encoding), newFileMode_(newFileMode), ownFileOnly_(ownFileOnly) {}

TIniFile::Content TIniFile::Load() const {
    // During Update the copy in memory stands for the file, so reads see the writes made so far.
    if (pending_) return *pending_;
    Content c;
    c.kind = encoding_ == Encoding::Utf8 ? Content::Kind::Utf8 : Content::Kind::Ansi;
    bool read = false;
    std::string error;
    const std::string raw =
        ownFileOnly_ ? paths::ReadOwnFile(fileName_, read, error) : paths::ReadFile(fileName_, &read);
    // Without a readable file the content has no lines: reads return their defaults and a write
    // starts from nothing.
    if (!read) return c;
    c.existed = true;
    std::string decoded;
    // A byte-order mark decides the kind, whatever encoding was chosen, and Save later writes the
    // same mark again.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
        static_cast<unsigned char>(raw[1]) == 0xFE) {
        c.kind = Content::Kind::Utf16Bom;
        codepage::ToUtf8(std::string_view(raw).substr(2), "UTF-16LE", decoded);
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        c.kind = Content::Kind::Utf8Bom;
        decoded = text::SanitizeUtf8(std::string_view(raw).substr(3));
    } else if (c.kind == Content::Kind::Utf8) {
        decoded = text::SanitizeUtf8(raw);
    } else {
        decoded = codepage::FromAnsi(raw);
    }
    std::string line;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const char ch = decoded[i];
        // CR, LF and CR LF each end one line: "a\r\nb\n\nc" gives "a", "b", an empty line and "c".
        if (ch == '\r' || ch == '\n') {
            c.lines.push_back(line);
            line.clear();
            if (ch == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
        } else {
            line += ch;
        }
    }
    // Keeps a last line that has no line end; a final line end adds no empty line.
    if (!line.empty()) c.lines.push_back(line);
    return c;
}

void TIniFile::Save(const Content& c) const {
    if (pending_) {
        *pending_ = c;
        // Tells Update that there is something to write.
        pendingChanged_ = true;
        return;
    }
    std::string joined;
    for (const auto& l : c.lines) {
        joined += l;
        // Line ends become CR LF throughout, also after the last line and in files that used LF
        // alone.
        joined += "\r\n";
    }
    std::string bytes;
    switch (c.kind) {
        case Content::Kind::Ansi:
            bytes = codepage::ToAnsi(joined);
            break;
        case Content::Kind::Utf8:
            bytes = joined;
            break;
        case Content::Kind::Utf8Bom:
            bytes = "\xEF\xBB\xBF" + joined;
            break;
        case Content::Kind::Utf16Bom: {
            bytes = "\xFF\xFE";
            for (char16_t u : text::Utf8ToUtf16(joined)) {
                // Low byte first, to match the mark: U+20AC is written as AC 20.
                bytes += static_cast<char>(u & 0xFF);
                bytes += static_cast<char>(u >> 8);
            }
            break;
        }
    }
    if (!WriteFileAtomically(fileName_, bytes, newFileMode_))
        throw EIniFileException("Unable to write to " + fileName_);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    const Content c = Load();
    auto [b, e] = FindSection(c.lines, section);
    if (b == std::string::npos) return def;
    std::string k, v;
    // The first matching key wins. A key with an empty value returns the empty string, not def.
    for (size_t i = b; i < e; ++i)
        if (KeyValue(c.lines[i], k, v) && text::SameTextUnicode(k, key)) return v;
    return def;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t def) const {
    const std::string v = ReadString(section, key, "");
    // A missing key and an empty value both give def.
    if (v.empty()) return def;
    return text::StrToIntDef(v, def);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    // Any number other than 0 counts as true.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    // Held from loading to saving, so that another write in this process cannot be lost in
    // between.
    std::lock_guard<std::recursive_mutex> g(IniLock());
    Content c = Load();
    // A line break would turn the rest of the value into keys or sections.
    std::string safe = value;
    if (safe.find_first_of("\r\n") != std::string::npos) {
        // CR LF is replaced first so that it becomes one blank instead of two.
        safe = text::ReplaceAll(text::ReplaceAll(text::ReplaceAll(safe, "\r\n", " "), "\r", " "), "\n", " ");
        ProgramLogMessage("Line breaks replaced in value " + key + " of section " + section + " of " +
                              fileName_,
                          llInfo);
    }
    const std::string line = key + "=" + safe;
    auto [b, e] = FindSection(c.lines, section);
    if (b == std::string::npos) {
        // Sets a new section apart with an empty line, unless the file is empty or already ends in
        // one.
        if (!c.lines.empty() && !text::Trim(c.lines.back()).empty()) c.lines.emplace_back();
        c.lines.push_back("[" + section + "]");
        c.lines.push_back(line);
    } else {
        std::string k, v;
        bool replaced = false;
        for (size_t i = b; i < e && !replaced; ++i) {
            if (KeyValue(c.lines[i], k, v) && text::SameTextUnicode(k, key)) {
                // The whole line is rewritten, so the key takes the caller's spelling and quotes
                // around the old value go.
                c.lines[i] = line;
                replaced = true;
            }
        }
        if (!replaced) {
            // A new key goes after the section's last line that isn't blank. With "[A]", "x=1", an
            // empty line and "[B]", b is 1 and e is 3; at moves back to 2, and the gap before
            // "[B]" stays.
            size_t at = e;
            while (at > b && text::Trim(c.lines[at - 1]).empty()) --at;
            c.lines.insert(c.lines.begin() + static_cast<ptrdiff_t>(at), line);
        }
    }
    Save(c);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section) {
    std::lock_guard<std::recursive_mutex> g(IniLock());
    Content c = Load();
    bool changed = false;
    // Repeated because the same name may head several sections.
    for (;;) {
        auto [b, e] = FindSection(c.lines, section);
        if (b == std::string::npos) break;
        // b - 1 is the header line. Comments and blank lines up to the next header go with it.
        c.lines.erase(c.lines.begin() + static_cast<ptrdiff_t>(b - 1),
                      c.lines.begin() + static_cast<ptrdiff_t>(e));
        changed = true;
    }
    // A section that is absent causes no write.
    if (changed) Save(c);
}

// Removes the first matching line only and writes nothing when there is none.
void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(IniLock());
    Content c = Load();
    auto [b, e] = FindSection(c.lines, section);
    if (b == std::string::npos) return;
    std::string k, v;
    for (size_t i = b; i < e; ++i) {
        if (KeyValue(c.lines[i], k, v) && text::SameTextUnicode(k, key)) {
            c.lines.erase(c.lines.begin() + static_cast<ptrdiff_t>(i));
            Save(c);
            return;
        }
    }
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> out;
    // The loop's reference to the member keeps the whole temporary Content alive until the loop
    // ends.
    for (const auto& l : Load().lines) {
        auto name = SectionName(l);
        if (!name) continue;
        bool seen = false;
        // Sections repeated in the file are listed once, in the spelling of the first.
        for (const auto& s : out) seen = seen || text::SameTextUnicode(s, *name);
        if (!seen) out.push_back(*name);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(
    const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> out;
    const Content c = Load();
    auto [b, e] = FindSection(c.lines, section);
    if (b == std::string::npos) return out;
    std::string k, v;
    for (size_t i = b; i < e; ++i) {
        if (!KeyValue(c.lines[i], k, v)) continue;
        bool seen = false;
        // Of repeated keys only the first is kept, the same one that ReadString returns.
        for (const auto& kv : out) seen = seen || text::SameTextUnicode(kv.first, k);
        if (!seen) out.emplace_back(k, v);
    }
    return out;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> out;
    for (auto& kv : ReadSectionValues(section)) out.push_back(kv.first);
    return out;
}

bool TIniFile::SectionExists(const std::string& section) const {
    // A header alone is enough; the section may be empty.
    return FindSection(Load().lines, section).first != std::string::npos;
}

// A key with an empty value exists too.
bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    for (auto& k : ReadSection(section))
        if (text::SameTextUnicode(k, key)) return true;
    return false;
}

void TIniFile::Update(const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> g(IniLock());
    // A nested call joins the outer one, whose end writes everything together.
    if (pending_) {  // already inside an update of this object
        fn();
        return;
    }
    pending_ = Load();
    pendingChanged_ = false;
    try {
        fn();
    } catch (...) {
        // Drops the copy, so that the file stays as it was and later calls go to the file again.
        pending_.reset();
        throw;
    }
    // The copy must be taken out before Save, which would otherwise only store into pending_ and
    // never reach the file.
    Content c = std::move(*pending_);
    pending_.reset();
    if (pendingChanged_) Save(c);
}

}  // namespace talvo
