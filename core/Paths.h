#pragma once
// File-name helpers in the manner of the system's own (paths end in "/" where a
// folder is meant), and the path of the running executable.
#include <string>
#include <string_view>
#include <vector>

namespace talvo::paths {

// Full path of the running executable; tests may replace it.
std::string ExecutablePath();
void SetExecutablePath(const std::string& path);  // empty restores the real one

std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
std::string ExtractFilePath(std::string_view path);  // folder with trailing "/"
std::string ExtractFileName(std::string_view path);
std::string ExtractFileExt(std::string_view path);   // ".log", or empty
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string Combine(std::string_view folder, std::string_view name);

bool FileExists(const std::string& path);       // a regular file (symbolic links followed)
bool DirectoryExists(const std::string& path);
// Creates the folder with any missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path, unsigned mode = 0755);
std::vector<std::string> SubDirectories(const std::string& folder);  // full paths, file-system order

std::string ReadFile(const std::string& path, bool* ok = nullptr);

// Opens a file in a folder that others may write to (Log/, run/, DB/): never through
// a symbolic link, never blocking on a FIFO, and only a regular file with one link,
// owned by root, by this process's user or by the folder's owner (the service
// account for the installation's shared folders: whoever owns the folder can replace
// its files anyway); with trusted, also not writable by the group or by others.
// Returns -1 with the reason (without the path) in error otherwise; errno is EPERM for
// a file refused for what it is. The descriptor is close-on-exec.
int OpenOwnFile(const std::string& path, int flags, unsigned mode, bool trusted, std::string& error);
// Opens or creates a file in such a folder: a new file is made with O_EXCL and gets
// mode on its descriptor; an existing one must pass OpenOwnFile, and any other name
// (a link, a FIFO, another user's file even one we may not open, a file with more
// links) is removed and made anew, where this process may remove it. Only this
// process's own regular file that cannot be opened stays, with the reason.
int OpenOrReplaceOwnFile(const std::string& path, int flags, unsigned mode, bool trusted, std::string& error);
// Whether nobody but root can change the folder: it and every folder above it
// belong to root and no other user or group may write to them (a sticky folder such
// as /tmp counts when the entry in it is root's). The reason when not.
bool OnlyRootMayChange(const std::string& folder, std::string& reason);
// Writes all of bytes at fd's position, through interrupted and short writes; false
// (errno set) when a write fails.
bool WriteAll(int fd, std::string_view bytes);
// Syncs the folder that holds path, so that a file made, renamed or removed there
// outlives a power cut; false (errno set) when it cannot be.
bool SyncFolderOf(const std::string& path);
// Reads fd to its end into out (appended); 0, or the errno of the read that failed.
// The descriptor stays open.
int ReadToEnd(int fd, std::string& out);
// Reads a whole file opened by OpenOwnFile (trusted).
std::string ReadOwnFile(const std::string& path, bool& ok, std::string& error);

}  // namespace talvo::paths
