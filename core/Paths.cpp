/*
 * Takes paths apart as plain text, and opens, creates and checks files in folders that other users
 * may write to. OpenOwnFile opens first and then has Refusal judge the descriptor, so the file
 * that was checked is the file that gets used. OpenOrReplaceOwnFile puts an exclusive create
 * before that step and the removal of a foreign name after it, and repeats the round when names
 * change underneath it. Failures come back as a reason text, often with errno, so errno is saved
 * around calls that could overwrite it. The only shared state is the replaced executable path,
 * guarded by a mutex.
 */
#include "core/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <climits>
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
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

void SetExecutablePath(const std::string& path) {
    std::lock_guard<std::mutex> g(gLock);
    gOverride = path;
}

// An empty path becomes "/", which turns "nothing" into the root folder; Combine checks for that
// case before it calls this.
std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// Strips repeated slashes too, "/var/log//" giving "/var/log", but stops at one character so that
// "/" stays the root. An empty path stays empty.
std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// "/a/b.txt" gives "/a/" and a bare "b.txt" gives "". "/a/b/" comes back whole, so code that wants
// the parent of a folder has to strip the trailing slash first.
std::string ExtractFilePath(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractFileExt(std::string_view path) {
    // Searching the name alone keeps a dot in a folder from counting: "conf.d/hosts" has no
    // extension. With several dots the last one decides, so "a.tar.gz" gives ".gz".
    const std::string name = ExtractFileName(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// ext brings its own dot: "/etc/app.conf" with ".bak" gives "/etc/app.bak", and an empty ext just
// drops the old one. A name without a dot gets ext appended.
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

// Works upwards by recursion until a parent exists, then creates on the way back. For a relative
// name such as "logs" the parent is empty, which ends the climb.
bool ForceDirectories(const std::string& path, unsigned mode) {
    const std::string p = ExcludeTrailingPathDelimiter(path);
    if (p.empty()) return false;
    if (DirectoryExists(p)) return true;
    const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(p));
    if (!parent.empty() && parent != p && !DirectoryExists(parent) && !ForceDirectories(parent, mode))
        return false;
    // EEXIST is no failure here, since another process may have made the folder after the test
    // above. The last check then tells a folder from a file of the same name.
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
        // stat decides instead of the entry's type field, so a symbolic link to a folder is listed
        // as well.
        if (DirectoryExists(full)) out.push_back(full);
    }
    ::closedir(d);
    return out;
}

std::string ReadFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened and an empty file both return empty text; ok tells them apart.
    if (ok) *ok = static_cast<bool>(in);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Why a file opened in a shared folder is not ours to use; empty when it is.
std::string Refusal(const struct stat& st, const std::string& path, bool trusted) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // More than one link means the same file is reachable under another name; zero means it was
    // deleted after it was opened.
    if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        // Whoever owns the folder may replace its files anyway.
        const std::string dir = ExtractFilePath(path);
        struct stat folder {};
        // A bare file name has no folder part, so the current folder is the one whose owner is
        // compared.
        if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0 || folder.st_uid != st.st_uid)
            return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    // With trusted, mode 0640 passes and 0660 is refused.
    if (trusted && (st.st_mode & (S_IWGRP | S_IWOTH))) return "it is writable by others";
    return "";
}

std::string OpenError(int err) {
    // ENXIO: a FIFO without a reader, or a socket
    return err == ELOOP ? "it is a symbolic link" : err == ENXIO ? "it is not a regular file" : std::strerror(err);
}

}  // namespace

int OpenOwnFile(const std::string& path, int flags, unsigned mode, bool trusted, std::string& error) {
    // O_NOFOLLOW covers only the last component of the path; links in the folders before it are
    // still followed.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        error = OpenError(err);
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = std::strerror(errno);
    else if ((error = Refusal(st, path, trusted)).empty())
        return fd;
    ::close(fd);
    // Set after the close, which could change errno. OpenOrReplaceOwnFile relies on this value to
    // tell a refused file from one that would not open.
    errno = EPERM;
    return -1;
}

int OpenOrReplaceOwnFile(const std::string& path, int flags, unsigned mode, bool trusted, std::string& error) {
    // Without these flags the second way in, through OpenOwnFile, can only open what exists, which
    // is why it can pass 0 as the mode.
    flags &= ~(O_CREAT | O_EXCL);
    // A new file gets its mode on the descriptor, whatever the umask.
    auto create = [&]() {
        // O_EXCL fails with EEXIST for any existing name, even a dangling link, so success proves
        // the file is new. O_TRUNC would have nothing to cut.
        const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd < 0) return -1;
        // With mode 0660 and umask 022 the open alone would leave 0640.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = create();
        if (fd >= 0) return fd;
        // Other errors concern the folder or this process's rights, and removing the name would
        // not cure them.
        if (errno != EEXIST) {
            const int err = errno;
            error = OpenError(err);
            errno = err;
            return -1;
        }
        fd = OpenOwnFile(path, flags, 0, trusted, error);
        if (fd >= 0) return fd;
        if (errno == ENOENT) continue;  // gone meanwhile
        // Whatever else kept us out (refused for what it is, or another user's file
        // or FIFO we may not open), the name itself is looked at, not followed: only
        // our own regular file stays, with the reason it cannot be opened.
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            // The failed open is what the caller learns about, so its errno and reason are kept
            // rather than those of lstat.
            errno = err;
            return -1;
        }
        // A file of ours with mode 0000 fails with EACCES when we are not root, and stays. One of
        // ours that is writable by the group and was refused under trusted carries EPERM, so it is
        // replaced.
        if (err != EPERM && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
            errno = err;
            return -1;
        }
        // A name planted in a shared folder goes, where the folder lets us remove it
        // (root, the owner of a sticky folder), and a file of our own takes its
        // place; nothing is done through the old name.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error += std::string("; it cannot be removed: ") + std::strerror(errno);
            errno = EPERM;
            return -1;
        }
    }
    error = "it keeps changing";
    errno = EAGAIN;
    return -1;
}

// Walks the path twice, first as written and then with links resolved, because whoever can change
// either chain can change where the folder leads. reason is set only when the answer is false.
bool OnlyRootMayChange(const std::string& folder, std::string& reason) {
    std::string start = folder;
    if (start.empty() || start[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            reason = std::string("cannot tell the current folder: ") + std::strerror(errno);
            return false;
        }
        start = Combine(cwd, folder);
    }
    // Each folder from the given one up to "/". The first that exists is where new
    // entries appear: nobody else may write there. Above it a sticky folder (/tmp)
    // is enough, since nobody else may move root's entry in it.
    auto walk = [&](std::string path) {
        // Stays true while the lower parts are still missing. For "/opt/app/data" with only "/opt"
        // present, two rounds are skipped and "/opt" gets the strict test.
        bool first = true;
        for (path = ExcludeTrailingPathDelimiter(path);;) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                // A missing entry is accepted only below the first existing one; above it, it
                // means that the tree changed during the walk.
                if (errno != ENOENT || !first) {
                    reason = "cannot look at " + path + ": " + std::strerror(errno);
                    return false;
                }
            } else {
                if (st.st_uid != 0) {
                    const passwd* pw = ::getpwuid(st.st_uid);
                    reason = path + " belongs to " + (pw ? std::string(pw->pw_name) : "uid " + std::to_string(st.st_uid));
                    return false;
                }
                // A link's own mode bits say nothing about who may change it, so for links only
                // the owner counts here; their targets are checked in the second walk.
                const bool sticky = !first && (st.st_mode & S_ISVTX) && !S_ISLNK(st.st_mode);
                if (!S_ISLNK(st.st_mode) && !sticky) {
                    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
                        const group* gr = ::getgrgid(st.st_gid);
                        reason = "the group " + (gr ? std::string(gr->gr_name) : std::to_string(st.st_gid)) +
                                 " may change " + path;
                        return false;
                    }
                    if (st.st_mode & S_IWOTH) {
                        reason = "everyone may change " + path;
                        return false;
                    }
                }
                first = false;
            }
            if (path == "/") return true;
            const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(path));
            path = parent.empty() ? "/" : parent;
        }
    };
    if (!walk(start)) return false;
    // The same for the folders a link in the path leads to.
    char real[PATH_MAX];
    std::string existing = ExcludeTrailingPathDelimiter(start);
    // realpath needs an existing path, so missing parts are dropped from the end until the rest
    // resolves.
    while (!::realpath(existing.c_str(), real)) {
        if (errno != ENOENT || existing == "/") return true;
        const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(existing));
        existing = parent.empty() ? "/" : parent;
    }
    return walk(real);
}

bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write only moves the offset: if 4 of 10 bytes were taken, the next call offers
        // the remaining 6.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    const std::string folder = ExtractFilePath(path);
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // Keeps the errno of fsync, which the close could overwrite.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// Bytes read before a failure stay in out, so a caller must look at the result before using them;
// ReadOwnFile discards them.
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
    // Set first so that each early return reports failure; it turns true only after the end of the
    // file was reached.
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
