/*
 * Turns an strace log into a list of rules root broke. Analyse has ReadCalls parse the whole log
 * into Call records and a child-to-parent pid map, then replays the calls in log order, keeping a
 * Process for each pid and changing the caller's FolderModel as folders are made, moved, chmodded,
 * chowned or removed. A path root writes is judged by asking the model who could steer it at that
 * point of the replay. The model reads the disk when constructed, so it has to be built before the
 * command runs and Analyse called once the log is complete. A second Analyse on the same model
 * starts from the state the first one left.
 */
#include "e2e/RootTrace.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace talvo::test::roottrace {

std::vector<std::string> StraceCommand(const std::string& strace, const std::string& file) {
    // The parsers below lean on these options: FdPath needs the decoded descriptors, Field and
    // Strings need the unabbreviated structures of -v, and ReadCalls needs the leading pid that -f
    // with -o gives. The default string limit of 32 would cut the 65 characters of "PATH=" plus
    // kDaemonPath, so that Analyse could not match it.
    return {strace, "-f", "-qq", "-v", "-s", "256", "-e", "decode-fds=path,pidfd", "-o", file, "-e", kTraceFilter,
            "--"};
}

bool DaemonVariable(const std::string& name) {
    static const std::set<std::string> names = {"PATH", "LANG", "LANGUAGE", "TZ", "TALVOSMS_REGISTRY", "HOME", "USER",
                                                "LOGNAME", "TALVOSMS_SERVICE_RUNDIR", "TALVOSMS_SERVICE_LOCKFD"};
    // rfind from position 0 is a prefix test, so LC_ALL and LC_TIME pass without being listed.
    // This judges the name alone; Analyse compares the values of PATH, HOME, USER and LOGNAME.
    return names.count(name) || name.rfind("LC_", 0) == 0;
}

// Works on the text alone and does not resolve symbolic links. The result starts with a slash and
// has none at its end, except for "/" itself, and the folder map relies on this form for its keys.
// For example "/a/./b//../c" becomes "/a/c", and both "" and "/.." become "/".
std::string Normalize(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root has nothing to drop and is ignored, as the kernel does.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The parent of "/a" is "/", and so is that of "/" itself, so a loop that climbs with Parent
    // must stop at "/" by its own test, as Steerable does.
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

namespace {

bool Under(const std::string& path, const std::string& top) {
    // The added slash keeps siblings apart: "/srv/ab" is not under "/srv/a", while "/srv/a" and
    // "/srv/a/x" are.
    return path == top || path.rfind(top + "/", 0) == 0;
}

// Whether a group has a member other than root (named in the group, or by a
// user's primary group).
bool GroupHasOthers(gid_t gid) {
    // Answers are kept for the life of the process, because each new gid costs a walk through the
    // whole user database. Later changes to a group already asked about are not seen.
    static std::map<gid_t, bool> known;
    auto it = known.find(gid);
    if (it != known.end()) return it->second;
    bool others = false;
    if (const group* g = ::getgrgid(gid)) {
        // gr_mem usually leaves out users who have the group only as their primary one, so the
        // user database is walked as well.
        for (char** m = g->gr_mem; m && *m; ++m)
            if (std::string(*m) != "root") others = true;
    }
    ::setpwent();
    while (const passwd* pw = ::getpwent())
        if (pw->pw_gid == gid && pw->pw_uid != 0) others = true;
    ::endpwent();
    return known[gid] = others;
}

}  // namespace

// The text is the subject of a sentence that Steerable finishes with "may write", and an empty
// string means nobody. The order matters: owner, then everyone, then the group.
std::string OthersWhoMayWrite(const Folder& f) {
    // The mode is not consulted for an owner other than root, since an owner can give himself
    // write permission at any time. A folder of uid 1000 with mode 0555 is still reported.
    if (f.uid != 0) {
        const passwd* pw = ::getpwuid(f.uid);
        return "its owner " + (pw ? std::string(pw->pw_name) : "uid " + std::to_string(f.uid));
    }
    if (f.mode & S_IWOTH) return "everyone";
    // A group write bit counts only if somebody but root is in the group, so root:root with mode
    // 0775 passes when root is the group's one member.
    if ((f.mode & S_IWGRP) && GroupHasOthers(f.gid)) {
        const group* g = ::getgrgid(f.gid);
        return "the group " + (g ? std::string(g->gr_name) : std::to_string(f.gid));
    }
    return "";
}

FolderModel::FolderModel(std::string top) : top_(Normalize(top)) {
    // Records folders only: anything else ends at the lstat test, which also keeps the walk from
    // following a symbolic link out of the tree. A folder that cannot be opened is recorded
    // without its children.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        folders_[dir] = Folder{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
        if (DIR* d = ::opendir(dir.c_str())) {
            // The names are gathered and the stream closed before descending, so a deep tree holds
            // one directory stream open at a time.
            std::vector<std::string> children;
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") children.push_back(dir + "/" + name);
            }
            ::closedir(d);
            for (const auto& c : children) walk(c);
        }
    };
    walk(top_);
}

// Gives a copy, so a caller that changes it has to hand it back through Set. An empty result means
// there is no such folder, which includes paths that are plain files.
std::optional<Folder> FolderModel::Get(const std::string& path) {
    auto it = folders_.find(path);
    if (it != folders_.end()) return it->second;
    // The disk must not be asked here: by the time the log is replayed it shows what the command
    // left behind, not what stood at this call.
    if (Under(path, top_)) return std::nullopt;  // not made yet
    struct stat st {};
    std::optional<Folder> f;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        f = Folder{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    // A failed lookup is stored too, so a path outside top is read from disk once and afterwards
    // changes only through the replay.
    folders_[path] = f;
    return f;
}

void FolderModel::Erase(const std::string& path) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (Under(it->first, path) && it->second) {
            // The entry is emptied and not removed from the map. For a path outside top, a missing
            // entry would make Get read the disk again.
            it->second.reset();
        }
        ++it;
    }
}

void FolderModel::Move(const std::string& from, const std::string& to) {
    // Moved entries are collected apart and stored after the loop, so the loop cannot meet an
    // entry it has just placed. With from "/a" and to "/b", the key "/a/x" becomes "/b" plus "/x",
    // and "/a/x" stays behind as empty.
    std::map<std::string, std::optional<Folder>> moved;
    for (auto& [path, f] : folders_) {
        if (f && Under(path, from)) {
            moved[to + path.substr(from.size())] = f;
            f.reset();
        }
    }
    for (auto& [path, f] : moved) folders_[path] = f;
}

// Climbs from folder to "/" and names the first folder on the way that someone else may write. One
// open ancestor is enough, since whoever writes there can swap the whole branch below it. Folders
// the model does not have are passed over, leaving the nearest existing one to count as the
// holder.
std::string FolderModel::Steerable(const std::string& folder, const std::string& name) {
    bool first = true;  // the folder that holds the name (or the nearest one that exists)
    // below is the entry through which the climb reached path: first name, then the folder just
    // left. An empty name stays empty, because Normalize would turn it into "/".
    std::string path = Normalize(folder), below = name.empty() ? "" : Normalize(name);
    for (;;) {
        if (const auto f = Get(path)) {
            const std::string who = OthersWhoMayWrite(*f);
            if (!who.empty()) {
                // A sticky folder keeps root's entry where it is (a folder of root's
                // made before, in a sticky /tmp, say).
                const auto entry = below.empty() ? std::nullopt : Get(below);
                // The exemption needs the entry to be a folder known to the model and owned by
                // root. With /tmp at mode 1777, root's folder /tmp/x passes, while a plain file
                // /tmp/f is unknown to Get and is reported.
                if (!((f->mode & S_ISVTX) && entry && entry->uid == 0))
                    return who + " may write " + path + (first ? "" : ", above it");
            }
            first = false;
        }
        if (path == "/") return "";
        below = path;
        path = Parent(path);
    }
}

namespace {

// One completed call. Arguments keep strace's own spelling, with quotes, escapes and "<path>"
// after a descriptor, until Unquote or FdPath takes them apart.
struct Call {
    pid_t pid = 0;
    std::string name;
    std::vector<std::string> args;
    std::string result;
};

// The arguments of a call's text after "name(", split at the commas of the top level;
// the result after ") = ".
bool SplitCall(const std::string& text, size_t from, Call& call) {
    // A stack of the closing brackets still awaited; a comma or ")" ends an argument only while it
    // is empty. So in mkdir("a,b", 0755) = 0 the quoted comma does not split, and the arguments
    // are "a,b" with its quotes and 0755, with result 0.
    std::vector<char> closers;
    bool inString = false;
    std::string current;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) {
                // The escaped character is taken together with its backslash, so an escaped quote
                // does not end the string.
                current += text[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            current += c;
            continue;
        }
        if (closers.empty() && (c == ',' || c == ')')) {
            size_t b = current.find_first_not_of(' ');
            if (b != std::string::npos) call.args.push_back(current.substr(b));
            current.clear();
            if (c == ')') {
                const size_t eq = text.find(" = ", i);
                // "?" stands for a line without a result, and Analyse treats it like a failed
                // call.
                call.result = eq == std::string::npos ? "?" : text.substr(eq + 3);
                return true;
            }
            continue;
        }
        if (c == '(' || c == '[' || c == '{') closers.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        // "<" opens a bracket only after a digit, as in 3</some/path>, so a comma or ")" in a
        // descriptor's path does not end the argument.
        if (c == '<' && !current.empty() && std::isdigit(static_cast<unsigned char>(current.back())))
            closers.push_back('>');
        if (!closers.empty() && c == closers.back()) {
            current += c;
            closers.pop_back();
            continue;
        }
        current += c;
    }
    // The text ended before the call's closing bracket, and ReadCalls drops such a line.
    return false;
}

std::string Unquote(const std::string& arg) {
    // Arguments without quotes, such as NULL or a number, come back as they are.
    if (arg.size() < 2 || arg.front() != '"') return arg;
    std::string out;
    for (size_t i = 1; i < arg.size(); ++i) {
        char c = arg[i];
        // Stopping at the closing quote also drops the "..." strace puts after a string it cut
        // short.
        if (c == '"') break;
        if (c == '\\' && i + 1 < arg.size()) {
            c = arg[++i];
            if (c >= '0' && c <= '7') {
                int v = c - '0';
                // Takes at most two more octal digits, so "\1014" is the byte 0101, which is "A",
                // followed by the character "4".
                for (int k = 0; k < 2 && i + 1 < arg.size() && arg[i + 1] >= '0' && arg[i + 1] <= '7'; ++k)
                    v = v * 8 + (arg[++i] - '0');
                out += static_cast<char>(v);
                continue;
            }
            if (c == 'x' && i + 2 < arg.size()) {
                out += static_cast<char>(std::strtol(arg.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
                continue;
            }
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            continue;
        }
        out += c;
    }
    return out;
}

// The path strace -y gives after a descriptor: 3</some/path>.
std::string FdPath(const std::string& arg) {
    const size_t open = arg.find('<');
    // The last ">" is used, so a path that contains ">" itself stays whole.
    const size_t close = arg.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close <= open) return "";
    return arg.substr(open + 1, close - open - 1);
}

// Fills parents for the whole log before any call is judged. A child's first calls may be logged
// before its parent's clone returns, and Analyse can still find the parent then.
std::vector<Call> ReadCalls(const std::string& file, std::map<pid_t, pid_t>& parents) {
    std::vector<Call> calls;
    std::map<pid_t, std::string> pending;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(line.substr(0, space).c_str()));
        std::string rest = line.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        // Lines about exits ("+++") and received signals ("---") are no calls.
        if (rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0) continue;
        const std::string unfinished = " <unfinished ...>";
        if (rest.size() >= unfinished.size() && rest.compare(rest.size() - unfinished.size(), unfinished.size(),
                                                             unfinished) == 0) {
            // strace splits a call when another process gets in between. The first half waits here
            // under its pid, and the joined call takes its place in the order where it resumed.
            pending[pid] = rest.substr(0, rest.size() - unfinished.size());
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            const size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos) continue;
            // 9 is the length of " resumed>". The halves "read(3, " and "\"x\", 1) = 1" join to
            // one line that SplitCall can read.
            rest = pending[pid] + rest.substr(resumed + 9);
            pending.erase(pid);
        }
        const size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        Call call;
        call.pid = pid;
        call.name = rest.substr(0, paren);
        if (!SplitCall(rest, paren + 1, call)) continue;
        if (call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork") {
            const long child = std::atol(call.result.c_str());
            // A failed call gives -1 and adds no parent.
            if (child > 0) parents[static_cast<pid_t>(child)] = pid;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// A descriptor root opened on a name in a folder others may write, and what it
// checked of the file before using it.
struct Descriptor {
    std::string path;
    bool noFollow = false;
    // Set by a stat of the open descriptor. owner and links mean nothing before that.
    bool checked = false;
    uid_t owner = 0;
    long links = 0;
};

// The state the replay keeps for one pid. A child starts with a copy of its parent's, including
// the descriptors under watch.
struct Process {
    uid_t euid = 0;
    gid_t egid = 0;
    std::string cwd;
    mode_t umask = 022;
    std::map<int, Descriptor> steerable = {};  // by descriptor number
};

// A number after "key=" in a stat structure as strace prints it; -1 when missing.
long Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    // atol stops at the first character that is no digit, so "st_uid=1000, st_gid=5" gives 1000
    // for st_uid. A link count that is missing becomes -1 and so fails the test for exactly one
    // link.
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

// The quoted strings of an array argument ("[\"A=1\", \"B=2\"]").
std::vector<std::string> Strings(const std::string& array) {
    std::vector<std::string> out;
    for (size_t at = array.find('"'); at != std::string::npos;) {
        size_t end = at + 1;
        while (end < array.size() && array[end] != '"') end += array[end] == '\\' ? 2 : 1;
        out.push_back(Unquote(array.substr(at, end - at + 1)));
        at = array.find('"', end + 1);
    }
    return out;
}

// The kernel's own files, which nobody plants.
bool KernelFile(const std::string& path) {
    return path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0 || path.rfind("/dev/", 0) == 0;
}

}  // namespace

Analysis Analyse(const std::string& traceFile, FolderModel& model, const std::string& what, const std::string& cwd,
                 mode_t umask, const Beliefs& beliefs) {
    Analysis out;
    std::map<pid_t, pid_t> parents;
    const std::vector<Call> calls = ReadCalls(traceFile, parents);
    std::map<pid_t, Process> processes;
    std::set<std::string> told;
    auto tell = [&](const std::string& line) {
        // The same line is reported once, however often the command repeats the call.
        if (told.insert(line).second) out.violations.push_back(line);
    };
    // Whether process is ancestor or one of its descendants in the trace.
    auto descends = [&](pid_t process, pid_t ancestor) {
        // The limit on depth ends the climb even if reused pids have made a loop in the map. A
        // process counts as its own descendant.
        for (int depth = 0; depth < 64 && process > 0; ++depth) {
            if (process == ancestor) return true;
            auto up = parents.find(process);
            if (up == parents.end()) return false;
            process = up->second;
        }
        return false;
    };
    for (const Call& c : calls) {
        auto found = processes.find(c.pid);
        if (found == processes.end()) {
            // A pid with no known parent is taken for the traced command itself, which starts as
            // root in cwd. Other pids copy the parent's state as it stands at their own first call
            // in the log.
            Process p{0, 0, cwd, umask};
            auto parent = parents.find(c.pid);
            if (parent != parents.end() && processes.count(parent->second)) p = processes[parent->second];
            found = processes.emplace(c.pid, p).first;
        }
        Process& p = found->second;
        // A failed call reads like "-1 ENOENT (...)", so the prefix decides. Failed calls change
        // no state, but the paths they named are still collected and judged.
        const bool ok = !c.result.empty() && c.result.rfind("-1", 0) != 0 && c.result != "?";
        auto arg = [&](size_t i) { return i < c.args.size() ? c.args[i] : std::string(); };
        // The path of argument i, relative to the folder of descriptor argument dirIndex
        // (-1: the current folder).
        auto path = [&](int dirIndex, size_t i) {
            const std::string name = Unquote(arg(i));
            // An absolute name ignores the folder argument. Otherwise 5</srv/a> with "b/../c"
            // gives "/srv/a/c".
            if (!name.empty() && name[0] == '/') return Normalize(name);
            std::string base = p.cwd;
            if (dirIndex >= 0 && arg(static_cast<size_t>(dirIndex)) != "AT_FDCWD") base = FdPath(arg(static_cast<size_t>(dirIndex)));
            return Normalize(base + "/" + name);
        };
        const std::string& n = c.name;
        std::vector<std::string> named;  // paths the call names
        std::vector<std::string> written;  // paths it creates, writes, renames, links, chmods or chowns
        auto octal = [](const std::string& s) { return static_cast<mode_t>(std::strtol(s.c_str(), nullptr, 8)); };
        auto number = [](const std::string& s) { return std::atol(s.c_str()); };

        if (n == "setuid" && ok) p.euid = static_cast<uid_t>(number(arg(0)));
        // Argument 1 is the effective id in both calls, and -1 leaves that id as it was. These
        // updates come before the checks, so a call that drops root is itself already treated as a
        // dropped process's.
        if ((n == "setreuid" || n == "setresuid") && ok && arg(1) != "-1") p.euid = static_cast<uid_t>(number(arg(1)));
        if (n == "setgid" && ok) p.egid = static_cast<gid_t>(number(arg(0)));
        if ((n == "setregid" || n == "setresgid") && ok && arg(1) != "-1") p.egid = static_cast<gid_t>(number(arg(1)));
        if (n == "umask") p.umask = octal(arg(0));
        if (n == "chdir" && ok) p.cwd = path(-1, 0);
        if (n == "fchdir" && ok && !FdPath(arg(0)).empty()) p.cwd = FdPath(arg(0));

        // The descriptor an argument names: its number, and its path as strace shows it.
        auto fdOf = [&](size_t i) { return std::atoi(arg(i).c_str()); };
        // What root reads or locks through a descriptor of a name others may plant:
        // only after it has seen the file is the account's or its own with one link.
        auto reads = [&](size_t i, const std::string& how) {
            if (p.euid != 0) return;
            auto d = p.steerable.find(fdOf(i));
            // close is not in the trace filter, so an entry may outlive its descriptor. If the
            // number now shows another path, the entry is stale and says nothing about this file.
            if (d == p.steerable.end() || d->second.path != FdPath(arg(i))) return;
            const Descriptor& f = d->second;
            // Only the first failing test is reported, and the owner and link count are looked at
            // once a stat has filled them in.
            if (!f.noFollow)
                tell(what + ": " + how + " " + f.path + ": opened without O_NOFOLLOW in a folder others may write");
            else if (!f.checked)
                tell(what + ": " + how + " " + f.path + " before its owner and link count were checked");
            else if (f.links != 1 || (f.owner != 0 && f.owner != beliefs.account))
                tell(what + ": " + how + " " + f.path + " of uid " + std::to_string(f.owner) + " with " +
                     std::to_string(f.links) + " links");
        };
        if (n == "read" || n == "pread64" || n == "readv" || n == "preadv") reads(0, n);
        // The substrings also match the F_OFD_ forms and the waiting F_SETLKW.
        if (n == "fcntl" && (arg(1).find("GETLK") != std::string::npos || arg(1).find("SETLK") != std::string::npos))
            reads(0, n + " " + arg(1));
        // An empty name in newfstatat or statx means the descriptor itself, so it counts like
        // fstat. A stat by path does not count, since the name could lead to another file by then.
        if ((n == "fstat" || ((n == "newfstatat" || n == "statx") && arg(1) == "\"\"")) && ok) {
            auto d = p.steerable.find(fdOf(0));
            if (d != p.steerable.end()) {
                const std::string st = n == "statx" ? arg(4) : n == "fstat" ? arg(1) : arg(2);
                d->second.checked = true;
                d->second.owner = static_cast<uid_t>(Field(st, n == "statx" ? "stx_uid" : "st_uid"));
                d->second.links = Field(st, n == "statx" ? "stx_nlink" : "st_nlink");
            }
        }
        // Signals: to a process of the account that holds its pid file's lock and runs
        // the program, or to one of the sender's own making.
        if (p.euid == 0 && (n == "kill" || n == "tkill" || n == "tgkill" || n == "pidfd_send_signal" ||
                            n == "rt_sigqueueinfo" || n == "rt_tgsigqueueinfo")) {
            const bool byPidfd = n == "pidfd_send_signal";
            const std::string target = byPidfd ? FdPath(arg(0)) : arg(0);
            // strace shows a pidfd as 3<pid:1234>, and skipping the 4 characters of "pid:" leaves
            // 1234.
            const long pid = std::atol(byPidfd && target.rfind("pid:", 0) == 0 ? target.c_str() + 4 : target.c_str());
            // tgkill and rt_tgsigqueueinfo take a group and a thread id first, which moves the
            // signal to argument 2.
            const std::string signal = n == "tgkill" || n == "rt_tgsigqueueinfo" ? arg(2) : arg(1);
            // Signal 0 only asks whether a process exists, and pid 0 means the sender's own
            // process group.
            if (signal != "0" && pid != 0) {
                const std::string line = n + " " + signal + " to " + std::to_string(pid);
                out.signals.push_back(line);
                // A negative pid addresses a group and is never counted as the sender's own.
                const bool own = pid > 0 && descends(static_cast<pid_t>(pid), c.pid);
                if (!own && !beliefs.mayBeSignalled.count(static_cast<pid_t>(pid)))
                    tell(what + ": " + line + ", which is not a process of " + beliefs.accountName +
                         " that holds its pid file's lock and runs the program");
            }
        }
        // A process that dropped root runs nothing with root's environment.
        if (n == "execve" && p.euid != 0 && ok) {
            for (const std::string& entry : Strings(arg(2))) {
                const size_t eq = entry.find('=');
                const std::string name = entry.substr(0, eq), value = eq == std::string::npos ? "" : entry.substr(eq + 1);
                std::string wrong;
                if (!DaemonVariable(name))
                    wrong = name + " is none of a daemon's";
                else if (name == "PATH" && value != kDaemonPath)
                    wrong = "PATH is not the fixed one";
                else if (name == "HOME" && value != beliefs.accountHome)
                    wrong = "HOME is not " + beliefs.accountName + "'s";
                else if ((name == "USER" || name == "LOGNAME") && value != beliefs.accountName)
                    wrong = name + " is not " + beliefs.accountName;
                if (!wrong.empty())
                    tell(what + ": execve " + Unquote(arg(0)) + " as uid " + std::to_string(p.euid) + ": " + wrong);
            }
        }

        if (n == "open" || n == "creat" || n == "openat" || n == "openat2") {
            const bool at = n == "openat" || n == "openat2";
            const std::string target = at ? path(0, 1) : path(-1, 0);
            named.push_back(target);
            const std::string flags = n == "creat" ? "O_CREAT" : at ? arg(2) : arg(1);
            const int fd = std::atoi(c.result.c_str());
            if (ok && fd >= 0) {
                // The number now belongs to the new file, so what was noted about its earlier use
                // must go.
                p.steerable.erase(fd);
                // Judged at the moment of opening, with the folders as they stood then; a later
                // chmod of the folder does not clear the entry.
                if (!KernelFile(target) && !model.Steerable(Parent(target), target).empty())
                    p.steerable[fd] = Descriptor{target, flags.find("O_NOFOLLOW") != std::string::npos};
            }
            // O_CREAT counts as writing even with read-only access, because it may create the
            // name. For openat2 the flags are found inside the printed structure.
            if (flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
                flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos)
                written.push_back(target);
        } else if (n == "mkdir" || n == "mkdirat") {
            const bool at = n == "mkdirat";
            const std::string target = at ? path(0, 1) : path(-1, 0);
            named.push_back(target);
            written.push_back(target);
            if (ok) {
                const auto parent = model.Get(Parent(target));
                // Below a setgid folder the new one takes the parent's group and the bit.
                // Otherwise a mode of 0777 with umask 022 gives 0755 and the process's own group.
                const bool setgid = parent && (parent->mode & S_ISGID);
                model.Set(target, Folder{p.euid, setgid ? parent->gid : p.egid,
                                         static_cast<mode_t>((octal(arg(at ? 2 : 1)) & ~p.umask & 0777) |
                                                             (setgid ? S_ISGID : 0))});
            }
        } else if (n == "mknod" || n == "mknodat" || n == "truncate") {
            const std::string target = n == "mknodat" ? path(0, 1) : path(-1, 0);
            named.push_back(target);
            written.push_back(target);
        } else if (n == "symlink" || n == "symlinkat") {
            const std::string target = n == "symlinkat" ? path(1, 2) : path(-1, 1);
            named.push_back(target);
            written.push_back(target);
        } else if (n == "link" || n == "linkat" || n == "rename" || n == "renameat" || n == "renameat2") {
            const bool at = n != "link" && n != "rename";
            const std::string from = at ? path(0, 1) : path(-1, 0);
            const std::string to = at ? path(2, 3) : path(-1, 1);
            named.insert(named.end(), {from, to});
            written.push_back(to);
            if (n.rfind("rename", 0) == 0) {
                // A rename takes the old name away, so both ends are judged; a link leaves its
                // source in place, so only the new name is.
                written.push_back(from);
                if (ok) model.Move(from, to);
            }
        } else if (n == "chmod" || n == "fchmodat" || n == "fchmod") {
            const std::string target = n == "fchmodat" ? path(0, 1) : n == "chmod" ? path(-1, 0) : FdPath(arg(0));
            if (!target.empty()) {
                named.push_back(target);
                written.push_back(target);
                if (ok) {
                    // Get finds folders only, so changing the mode of a plain file leaves the
                    // model alone.
                    if (auto f = model.Get(target)) {
                        f->mode = octal(arg(n == "fchmodat" ? 2 : 1)) & 07777;
                        model.Set(target, *f);
                    }
                }
            }
        } else if (n == "chown" || n == "lchown" || n == "fchownat" || n == "fchown") {
            const std::string target = n == "fchownat" ? path(0, 1) : n == "fchown" ? FdPath(arg(0)) : path(-1, 0);
            const size_t first = n == "fchownat" ? 2 : 1;
            if (!target.empty()) {
                named.push_back(target);
                written.push_back(target);
                if (ok) {
                    if (auto f = model.Get(target)) {
                        // An id of -1 means that chown leaves it unchanged.
                        if (arg(first) != "-1") f->uid = static_cast<uid_t>(number(arg(first)));
                        if (arg(first + 1) != "-1") f->gid = static_cast<gid_t>(number(arg(first + 1)));
                        model.Set(target, *f);
                    }
                }
            }
        } else if (n == "rmdir" || n == "unlinkat" || n == "unlink") {
            const std::string target = n == "unlinkat" ? path(0, 1) : path(-1, 0);
            named.push_back(target);
            // A plain unlink removes no folder, so the model has nothing to forget. Removed names
            // go into the used sets but are not judged as written.
            if (ok && (n == "rmdir" || arg(2).find("AT_REMOVEDIR") != std::string::npos)) model.Erase(target);
        } else if (n == "newfstatat" || n == "statx" || n == "faccessat" || n == "faccessat2" || n == "readlinkat" ||
                   n == "utimensat" || n == "inotify_add_watch") {
            if (n == "inotify_add_watch") {
                named.push_back(path(-1, 1));
            } else if (arg(1).size() > 2) {
                named.push_back(path(0, 1));
            }
        } else if (n == "stat" || n == "lstat" || n == "access" || n == "readlink" || n == "execve" ||
                   n == "statfs" || n == "getxattr" || n == "lgetxattr" || n == "chdir") {
            named.push_back(path(-1, 0));
        }
        for (const auto& u : named) out.used.insert(u);
        if (p.euid != 0) continue;
        for (const auto& u : named) out.usedByRoot.insert(u);
        for (const auto& w : written) {
            // The model already holds this call's effect here. A folder root has just made in a
            // sticky /tmp is therefore found as root's entry and passes.
            const std::string why = model.Steerable(Parent(w), w);
            if (why.empty()) continue;
            const std::string line = what + ": " + n + " " + w + ": " + why;
            if (told.insert(line).second) out.violations.push_back(line);
        }
    }
    return out;
}

}  // namespace talvo::test::roottrace
