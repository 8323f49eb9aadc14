/*
 * Reads and writes single string values in an INI file, with the key path as section name; each
 * call opens the file anew, and the store itself keeps just the file name.
 */
#include "core/Registry.h"

#include <cstdlib>

#include "core/IniFile.h"
#include "core/Paths.h"

namespace talvo {

std::string RegistryStore::DefaultFileName() {
    const char* env = std::getenv("TALVOSMS_REGISTRY");
    if (env && *env) return env;
    return "/etc/talvosms/registry.ini";
}

RegistryStore::RegistryStore(std::string fileName) : fileName_(std::move(fileName)) {}

std::optional<std::string> RegistryStore::ReadString(const std::string& keyPath,
                                                     const std::string& name) const {
    TIniFile ini(fileName_, TIniFile::Encoding::Utf8);
    // Asking first keeps a value that exists but is empty apart from a missing one: the former
    // gives "", the latter nullopt.
    if (!ini.ValueExists(keyPath, name)) return std::nullopt;
    return ini.ReadString(keyPath, name, "");
}

bool RegistryStore::WriteString(const std::string& keyPath, const std::string& name,
                                const std::string& value) {
    const std::string folder = paths::ExtractFilePath(fileName_);
    if (!folder.empty() && !paths::ForceDirectories(folder)) return false;
    try {
        TIniFile ini(fileName_, TIniFile::Encoding::Utf8, 0644);
        ini.WriteString(keyPath, name, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace talvo
