/*
 * Checks an installation before a program uses it and puts each obstacle into words; an empty list
 * or nullopt means no objection was found. The functions that return lists are built on the checks
 * of a single file or folder, and a missing folder ends InstallationProblems early. RootProblem
 * stands apart: it matters only under root and stops at the first folder that others may change.
 */
#include "core/StartupChecks.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ServiceManager.h"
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

std::optional<std::string> MissingInstallation(const std::string& appDir) {
    const std::string dir = paths::IncludeTrailingPathDelimiter(appDir);
    if (paths::DirectoryExists(paths::ExcludeTrailingPathDelimiter(dir))) return std::nullopt;
    std::string named;
    // A registry read that raises costs only the more exact wording: named stays empty and the
    // general line at the end is returned.
    try {
        named = text::Trim(TUtils::ReadRegKey("AppDir"));
    } catch (const std::exception&) {
    }
    if (!named.empty() && paths::IncludeTrailingPathDelimiter(named) == dir)
        return "the installation directory " + named + " named in " + RegistryStore::DefaultFileName() +
               " does not exist";
    return "the installation directory " + dir + " does not exist";
}

std::vector<std::string> InstallationProblems(const std::string& appDir) {
    const std::string dir = paths::IncludeTrailingPathDelimiter(appDir);
    // Nothing else is asked of a folder that does not exist, so this problem comes alone.
    if (auto missing = MissingInstallation(dir)) return {*missing};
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
    // A new entry needs both write and search permission on the folder. A bare file name has no
    // folder part, so the current folder is tested.
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    return "cannot create " + file + ": " + std::strerror(errno);
}

std::string RootRefusal::Members() const {
    return group.empty() ? "a member of the installation's group" : "a member of the group " + group;
}

std::optional<RootRefusal> RootProblem(const std::string& appDir) {
    if (::geteuid() != 0) return std::nullopt;
    const Installation installation(appDir);
    const std::string dir = installation.AppDir();
    std::vector<std::string> folders = {dir + "firebird", dir + "firebird/lock", dir + "Log",
                                        installation.ServiceRunFolder()};
    const std::string db = installation.DatabaseLocation();
    // A database behind a host name has no folder here to check: /data/a.fdb adds /data/, while
    // server:/data/a.fdb has a colon and no leading slash and is left out.
    if (!db.empty() && (db[0] == '/' || db.find(':') == std::string::npos))
        folders.insert(folders.begin() + 2, paths::ExtractFilePath(db));
    for (const std::string& folder : folders) {
        RootRefusal refusal;
        if (paths::OnlyRootMayChange(paths::ExcludeTrailingPathDelimiter(folder), refusal.reason)) continue;
        refusal.account = ServiceAccount(installation);
        struct stat st {};
        // Group 0 or a failed stat leaves the group empty, and Members then uses its general
        // wording. A group without an entry is given by its number.
        if (::stat(folder.c_str(), &st) == 0 && st.st_gid != 0) {
            const group* gr = ::getgrgid(st.st_gid);
            refusal.group = gr ? gr->gr_name : std::to_string(st.st_gid);
        }
        return refusal;
    }
    return std::nullopt;
}

}  // namespace talvo::startup
