#include "core/StartupChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Registry.h"
#include "core/Text.h"
#include "core/Utils.h"

namespace talvo::startup {

std::vector<std::string> RegistryProblems() {
    std::vector<std::string> problems;
    const std::string file = RegistryStore::DefaultFileName();
    if (auto p = UnreadableFile(file)) problems.push_back(*p);
    return problems;
}

std::vector<std::string> InstallationProblems(const std::string& appDir) {
    const std::string dir = paths::IncludeTrailingPathDelimiter(appDir);
    if (!paths::DirectoryExists(paths::ExcludeTrailingPathDelimiter(dir))) {
        std::string named;
        try {
            named = text::Trim(TUtils::ReadRegKey("AppDir"));
        } catch (const std::exception&) {
        }
        if (!named.empty() && paths::IncludeTrailingPathDelimiter(named) == dir)
            return {"the installation directory " + named + " named in " + RegistryStore::DefaultFileName() +
                    " does not exist"};
        return {"the installation directory " + dir + " does not exist"};
    }
    std::vector<std::string> problems;
    if (auto p = Installation(dir).CodePageProblem()) problems.push_back(*p);
    return problems;
}

std::optional<std::string> UnreadableFile(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;  // missing: the caller's defaults apply
    if (::access(file.c_str(), R_OK) == 0) return std::nullopt;
    return "cannot read " + file + ": " + std::strerror(errno);
}

std::optional<std::string> UncreatableFile(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return std::nullopt;
    const std::string folder = paths::ExcludeTrailingPathDelimiter(paths::ExtractFilePath(file));
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    return "cannot create " + file + ": " + std::strerror(errno);
}

}  // namespace talvo::startup
