/*
 * Starts programs through posix_spawnp without a shell and inspects processes through /proc.
 * RunCommand and Spawn share ArgvOf for the argument array and ResetSignals for a clean signal
 * state. RunCommand then drains two pipes in a poll loop under a deadline, while Spawn either
 * waits or leaves the waiting to a detached thread. A child must be reaped exactly once, because
 * its pid can be reused afterwards. ListProcesses and IsAlive take snapshots that may be outdated
 * as soon as they return.
 */
#include "core/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/Paths.h"

extern char** environ;

namespace talvo::process {

// One pass from left to right, with i shared by all the steps. Input that is empty or blank gives
// an empty list, not a list with an empty program.
std::vector<std::string> SplitCommandLine(std::string_view s) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = s.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && isBlank(s[i])) ++i;
    if (i >= n) return args;

    // The program name: no backslash rules.
    std::string prog;
    // Text directly after the closing quote starts the next argument: "a b"c gives the program a b
    // and the argument c. An unclosed quote runs to the end of the line.
    if (s[i] == '"') {
        ++i;
        while (i < n && s[i] != '"') prog += s[i++];
        if (i < n) ++i;
    } else {
        while (i < n && !isBlank(s[i])) prog += s[i++];
    }
    args.push_back(prog);

    while (true) {
        while (i < n && isBlank(s[i])) ++i;
        if (i >= n) break;
        std::string arg;
        // Quotes can open and close in the middle of an argument, so a" "b is the single argument
        // a b. A lone pair of quotes still yields an empty argument, since the push below does not
        // depend on the length.
        bool quoted = false;
        while (i < n) {
            const char c = s[i];
            if (c == '\\') {
                size_t backslashes = 0;
                while (i < n && s[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                // Backslashes are counted first because their meaning depends on what follows.
                // Three before a quote give one backslash and a literal quote; in C:\dir no quote
                // follows, so the backslash is kept.
                if (i < n && s[i] == '"') {
                    arg.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote to the code below.
                } else {
                    arg.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Only inside quotes: "a""b" gives a"b, whereas a doubled quote outside just opens
                // and closes.
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

void ControlSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
    sigaddset(set, SIGHUP);
}

namespace {

// The pointers lead into the strings of argv, which must stay alive and unchanged until the spawn
// has returned. The null pointer at the end is how the new program finds the end of its arguments.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    v.reserve(argv.size() + 1);
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A started program gets the default signal handling and an empty signal mask,
// whatever the daemon that starts it has blocked for itself.
void ResetSignals(posix_spawnattr_t* attr, short extraFlags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    ControlSignals(&defaults);
    // An ignored signal stays ignored across exec, so a daemon that ignores SIGPIPE would
    // otherwise pass that on to its helpers.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    // This call replaces the whole flag set, so a caller's own flag has to come in through
    // extraFlags; setting it separately beforehand would lose it.
    posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                      extraFlags));
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult r;
    if (argv.empty() || argv[0].empty()) return r;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps a program started at the same time by another thread from inheriting a
    // write end. Any write end left open delays end of file for the reader, which is also why the
    // parent closes its own two right after the spawn.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates made at 1 and 2 do not carry the close-on-exec flag, so they survive into the
    // program while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    ResetSignals(&attr, 0);
    auto args = ArgvOf(argv);
    pid_t pid = 0;
    // The result is the error number itself, with 0 for success; errno is not used.
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return r;
    }
    r.started = true;

    // The steady clock keeps a change of the system time from stretching or cutting the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    int status = 0;
    bool exited = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            break;
        }
        // Once the program has exited, output held open by a program it left
        // behind is not waited for.
        const int pr = ::poll(fds, 2, exited ? 0 : static_cast<int>(std::min<long>(left.count(), 100)));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) {
            // The exit is noticed in a quiet round, after which the loop goes on without waiting
            // to collect what was written just before it. The next quiet round ends the loop.
            if (exited) break;
            if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            // A finished pipe has its descriptor set to -1, which poll skips. A hang-up is still
            // read, because output may be waiting in the pipe before its end.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // When the loop has already reaped the child, its status is in hand and a second wait would
    // find no such child.
    if (!exited) {
        if (r.timedOut) ::kill(pid, SIGKILL);
        status = WaitForExit(pid);
    }
    // A program ended by a signal, or killed at the time-out, keeps the initial -1.
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

bool Spawn(const std::vector<std::string>& argv, bool wait, int* exitStatus) {
    if (argv.empty() || argv[0].empty()) return false;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's pid, so signals sent to the caller's
    // group, such as Ctrl+C in a terminal, do not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    ResetSignals(&attr, POSIX_SPAWN_SETPGROUP);
    auto args = ArgvOf(argv);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    if (wait) {
        const int status = WaitForExit(pid);
        // This is the raw wait status, not the exit code: on Linux a program that exits with 1
        // yields 256, to be read with WEXITSTATUS.
        if (exitStatus) *exitStatus = status;
    } else {
        // Nobody waits for it; reap it when it ends so that no zombie remains.
        std::thread([pid] { WaitForExit(pid); }).detach();
    }
    return true;
}

std::string ExecutableOf(pid_t pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (len <= 0) return "";
    std::string exe(buf, static_cast<size_t>(len));
    static const std::string kDeleted = " (deleted)";
    // "/usr/bin/app (deleted)" loses its last 10 characters. A text no longer than the suffix is
    // left alone, so the result never becomes empty here.
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        exe.resize(exe.size() - kDeleted.size());
    return exe;
}

std::vector<ProcessInfo> ListProcesses() {
    std::vector<ProcessInfo> list;
    DIR* d = ::opendir("/proc");
    if (!d) return list;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // /proc also holds names such as "self" and "meminfo"; only an entry that is a positive
        // number to its last character is a process.
        if (pid <= 0 || !end || *end != '\0') continue;
        std::string exe = ExecutableOf(static_cast<pid_t>(pid));
        // Also drops a process that ended after its entry was listed.
        if (exe.empty()) continue;
        list.push_back({static_cast<pid_t>(pid), std::move(exe)});
    }
    ::closedir(d);
    return list;
}

int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool IsAlive(pid_t pid) {
    // To kill, 0 and negative numbers mean process groups, so the probe below would ask about
    // something else.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    bool ok = false;
    const std::string stat = paths::ReadFile("/proc/" + std::to_string(pid) + "/stat", &ok);
    if (!ok) return false;
    // The program name stands in parentheses and may itself hold blanks and parentheses, so the
    // last one counts: in "42 (my (x) app) S 1" the state S is two characters after it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') return true;
    // The main thread of a killed process can be a zombie while its other threads
    // are still ending and still hold its files (a service's pid-file lock among
    // them): the process has ended only once they are gone.
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return false;
    bool others = false;
    const std::string self = std::to_string(pid);
    while (const dirent* e = ::readdir(tasks)) {
        // The main thread's entry is named like the pid; any other numbered entry is a thread that
        // has not gone yet.
        if (e->d_name[0] != '.' && self != e->d_name) {
            others = true;
            break;
        }
    }
    ::closedir(tasks);
    return others;
}

}  // namespace talvo::process
