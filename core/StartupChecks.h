#pragma once
// What a program checks before it runs as a daemon, so that it never runs blind:
// each function gives the reasons it must not start, one line each, none when it may.
#include <optional>
#include <string>
#include <vector>

namespace talvo::startup {

// The registry file exists but cannot be read.
std::vector<std::string> RegistryProblems();
// What every program checks of the installation it is about to use, with the same
// words in all four: the folder does not exist (a program would otherwise set up a
// new installation there, or fail on its first file), or installation.ini names a
// code page the system does not have (text would be read and written wrongly).
std::vector<std::string> InstallationProblems(const std::string& appDir);
// Its first part alone: the folder does not exist (the line that says so).
std::optional<std::string> MissingInstallation(const std::string& appDir);
// A file the program reads: it exists but cannot be read.
std::optional<std::string> UnreadableFile(const std::string& file);
// A file the program creates when missing: it is missing and its folder takes no
// new file.
std::optional<std::string> UncreatableFile(const std::string& file);

// A program run by root uses the installation only where nobody but root can change
// the folders it would write or load code from (the engine folder and its lock
// folder, the database's folder, Log/ and the run folder): in an installation
// shared with its group it runs as the service account or as a member instead.
struct RootRefusal {
    std::string reason;   // "the group firebird may change /opt/talvosms/Log"
    std::string group;    // the installation's group, "" when not known
    std::string account;  // the services' account, "" when the installation names none
    // "a member of the group firebird"
    std::string Members() const;
};
std::optional<RootRefusal> RootProblem(const std::string& appDir);

}  // namespace talvo::startup
