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
// A file the program reads: it exists but cannot be read.
std::optional<std::string> UnreadableFile(const std::string& file);
// A file the program creates when missing: it is missing and its folder takes no
// new file.
std::optional<std::string> UncreatableFile(const std::string& file);

}  // namespace talvo::startup
