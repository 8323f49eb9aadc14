#include "core/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace talvo::paths {

namespace {
std::mutex gLock;
std::string gOverride;
}  // namespace

std::string ExecutablePath() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (!gOverride.empty()) return gOverride;
    }
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

void SetExecutablePath(const std::string& path) {
    std::lock_guard<std::mutex> g(gLock);
    gOverride = path;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ExtractFilePath(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractFileExt(std::string_view path) {
    const std::string name = ExtractFileName(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    const std::string name = ExtractFileName(path);
    const size_t dot = name.rfind('.');
    std::string base = ExtractFilePath(path) + (dot == std::string::npos ? name : name.substr(0, dot));
    return base + std::string(ext);
}

std::string Combine(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    return IncludeTrailingPathDelimiter(folder) + std::string(name);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path, unsigned mode) {
    const std::string p = ExcludeTrailingPathDelimiter(path);
    if (p.empty()) return false;
    if (DirectoryExists(p)) return true;
    const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(p));
    if (!parent.empty() && parent != p && !DirectoryExists(parent) && !ForceDirectories(parent, mode))
        return false;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return false;
    return DirectoryExists(p);
}

std::vector<std::string> SubDirectories(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = Combine(folder, name);
        if (DirectoryExists(full)) out.push_back(full);
    }
    ::closedir(d);
    return out;
}

std::string ReadFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(in);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int OpenOwnFile(const std::string& path, int flags, unsigned mode, bool trusted, std::string& error) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        // ENXIO: a FIFO without a reader, or a socket
        error = err == ELOOP ? "it is a symbolic link" : err == ENXIO ? "it is not a regular file" : std::strerror(err);
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = "it is not a regular file";
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        error = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if (trusted && (st.st_mode & S_IWOTH))
        error = "it is writable by others";
    else
        return fd;
    ::close(fd);
    errno = EPERM;
    return -1;
}

int ReadToEnd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string ReadOwnFile(const std::string& path, bool& ok, std::string& error) {
    ok = false;
    const int fd = OpenOwnFile(path, O_RDONLY, 0, true, error);
    if (fd < 0) return "";
    std::string out;
    const int err = ReadToEnd(fd, out);
    ::close(fd);
    if (err != 0) {
        error = std::strerror(err);
        return "";
    }
    ok = true;
    return out;
}

}  // namespace talvo::paths
