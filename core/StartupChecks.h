#pragma once
// What a program checks before it runs as a daemon, so that it never runs blind:
// each function gives the reasons it must not start, one line each, none when it may.
#include <optional>
#include <string>
#include <vector>

namespace talvo::startup {

// The registry file exists but cannot be read, or its "AppDir" names a folder that
// does not exist (a program would otherwise set up a new installation there).
std::vector<std::string> RegistryProblems();
// A file the program reads: it exists but cannot be read.
std::optional<std::string> UnreadableFile(const std::string& file);
// A file the program creates when missing: it is missing and its folder takes no
// new file.
std::optional<std::string> UncreatableFile(const std::string& file);

}  // namespace talvo::startup
