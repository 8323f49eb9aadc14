#pragma once
// INI files with the semantics of the Windows profile-file functions: section and
// key names ignore letter case, values are trimmed and lose one pair of surrounding
// quotes, and every write reaches the file at once (through a temporary file and a
// rename, so that a reader never sees half a file).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo {

class TIniFile {
public:
    // Files of an existing installation hold the installation's code page; our own
    // new files are UTF-8. A byte-order mark in the file wins over this choice.
    enum class Encoding { Ansi, Utf8 };

    // ownFileOnly: the file lies in a folder others may write to (run/): only a file
    // of our own is read (paths::ReadOwnFile); anything else under its name reads as
    // no file, and the next write replaces it.
    explicit TIniFile(std::string fileName, Encoding encoding = Encoding::Ansi,
                      mode_t newFileMode = 0644, bool ownFileOnly = false);

    const std::string& FileName() const { return fileName_; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // Each throws EIniFileException "Unable to write to <file>" when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);
    void EraseSection(const std::string& section);
    void DeleteKey(const std::string& section, const std::string& key);

    std::vector<std::string> ReadSections() const;                         // in file order
    std::vector<std::string> ReadSection(const std::string& section) const;  // key names in order
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(
        const std::string& section) const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;

    // Runs fn; the writes it makes through this object reach the file together, in
    // one rewrite at its end (none when fn raises or changes nothing), so that a
    // reader never sees half of a group of changes.
    void Update(const std::function<void()>& fn);

private:
    struct Content {
        std::vector<std::string> lines;  // UTF-8, without line ends
        enum class Kind { Ansi, Utf8, Utf8Bom, Utf16Bom } kind = Kind::Ansi;
        bool existed = false;
    };
    Content Load() const;
    void Save(const Content& c) const;

    std::string fileName_;
    Encoding encoding_;
    mode_t newFileMode_;
    bool ownFileOnly_;
    mutable std::optional<Content> pending_;  // the file's content during Update
    mutable bool pendingChanged_ = false;
};

// Writes a whole file through a temporary file in the same folder and a rename,
// keeping the mode and group of an existing file that is root's or ours (newMode and
// our own ids otherwise, and for a new one). Where the folder takes no new file but
// the file itself may be written (a file of the installation's group in root's
// folder), it is written over in place instead. The file, and a new name's folder,
// are synced before it returns, so that a power cut after it cannot bring the
// earlier content back. Returns false and sets errno on failure; nothing is changed
// then, except when only the folder's sync failed (the new content is in place, not
// yet sure to last).
bool WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t newMode);

}  // namespace talvo
