#pragma once
// Processes that another account runs beside an installation, for the tests of what
// root believes of a pid file: one that holds a lock on a file (as a daemon holds
// its pid file, as a member might hold a reader's lock), and one that runs one of the
// installation's programs without being its daemon. Both keep every signal sent to
// them pending where the test can see it (SignalsPending), so that a signal root
// should not have sent is found however the process would have taken it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

// Whether a signal sent to the process has not been taken yet (its ShdPnd or SigPnd
// line is not zero); false for a process that is gone.
inline bool SignalsPending(pid_t pid) {
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    for (const char* line : {"\nShdPnd:\t", "\nSigPnd:\t"}) {
        const size_t at = status.find(line);
        if (at == std::string::npos) continue;
        const size_t from = at + std::strlen(line);
        const std::string mask = status.substr(from, status.find('\n', from) - from);
        if (mask.find_first_not_of('0') != std::string::npos) return true;
    }
    return false;
}

// A process of uid:gid (no further groups) with every signal blocked that holds a
// lock on a file until the object goes. Before it locks it may move the file's name
// aside (and moves it back when it ends) and make the file afresh with a text, mode
// 0640; so the service account plants a pid file that names another process, locked
// as a daemon's is. It forks from the calling thread and runs only system calls.
class LockHolder {
public:
    struct Plan {
        uid_t uid = 0;
        gid_t gid = 0;
        std::string file;
        short type = F_WRLCK;     // F_RDLCK: a reader's lock, on a file opened for reading
        bool wait = false;        // waits for the lock instead of giving up at once
        bool make = false;        // makes the file afresh with text (O_EXCL, 0640)
        std::string text = {};    // empty: its own pid, as a daemon writes it
        std::string aside = {};   // where the file's name goes first (and comes back from)
    };

    explicit LockHolder(const Plan& plan) : plan_(plan) {
        int ready[2], done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
        const char* file = plan_.file.c_str();
        const char* aside = plan_.aside.empty() ? nullptr : plan_.aside.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            sigset_t all;
            sigfillset(&all);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
            auto tell = [&](char what, int err) {
                char buf[1 + sizeof err];
                buf[0] = what;
                std::memcpy(buf + 1, &err, sizeof err);
                [[maybe_unused]] ssize_t n = ::write(ready[1], buf, sizeof buf);
            };
            if (::setgroups(0, nullptr) != 0 || ::setgid(plan_.gid) != 0 || ::setuid(plan_.uid) != 0) {
                tell('e', errno);
                ::_exit(1);
            }
            if (aside && ::rename(file, aside) != 0 && errno != ENOENT) {
                tell('e', errno);
                ::_exit(1);
            }
            int fd = -1;
            if (plan_.make) {
                fd = ::open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
                if (fd >= 0) {
                    ::fchmod(fd, 0640);
                    char own[24];
                    size_t len = sizeof own;
                    own[--len] = '\n';
                    for (pid_t p = ::getpid(); p > 0 && len > 0; p /= 10) own[--len] = static_cast<char>('0' + p % 10);
                    const char* text = plan_.text.empty() ? own + len : plan_.text.data();
                    const size_t size = plan_.text.empty() ? sizeof own - len : plan_.text.size();
                    [[maybe_unused]] ssize_t n = ::write(fd, text, size);
                }
            } else {
                fd = ::open(file, (plan_.type == F_RDLCK ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                tell('e', errno);
                ::_exit(1);
            }
            struct flock fl {};
            fl.l_type = plan_.type;
            fl.l_whence = SEEK_SET;
            if (plan_.wait) tell('w', 0);
            if (::fcntl(fd, plan_.wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
                tell('e', errno);
                ::_exit(1);
            }
            tell('h', 0);
            char c;
            while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
            }
            if (aside) ::rename(aside, file);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        ready_ = ready[0];
        done_ = done[1];
    }
    ~LockHolder() { End(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t Pid() const { return pid_; }
    // True once it holds the lock (within timeoutMs); false with the reason in
    // Error() when it could not.
    bool Holding(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (state_ != 'h' && state_ != 'e') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) break;
        }
        return state_ == 'h';
    }
    // True once it waits for the lock.
    bool Waiting(int timeoutMs) {
        if (state_ == 0) Read(timeoutMs);
        return state_ == 'w' || state_ == 'h';
    }
    std::string Error() const { return state_ == 'e' ? std::strerror(error_) : "no answer"; }
    // Ends it: the name it moved aside comes back.
    void End() {
        if (pid_ <= 0) return;
        if (done_ >= 0) ::close(done_);
        done_ = -1;
        if (!ReapWithin(pid_, 10000)) {
            SignalProcess(pid_, SIGKILL);
            Reap(pid_);
        }
        pid_ = -1;
        if (ready_ >= 0) ::close(ready_);
        ready_ = -1;
    }

private:
    bool Read(int timeoutMs) {
        pollfd p{ready_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[1 + sizeof(int)];
        if (::read(ready_, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return false;
        state_ = buf[0];
        std::memcpy(&error_, buf + 1, sizeof error_);
        return true;
    }

    Plan plan_;
    pid_t pid_ = -1;
    int ready_ = -1, done_ = -1;
    char state_ = 0;
    int error_ = 0;
};

// A program of the installation run by another user (through setpriv) that is not
// the installation's daemon: argv with its standard output a pipe that is already
// full, so that it waits for ever in its first write there (relaygate --help), its
// control signals blocked as every daemon blocks them first.
class StuckProgram {
public:
    StuckProgram(const std::string& user, const std::string& group, std::vector<std::string> argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string fill(static_cast<size_t>(size > 0 ? size : 65536), 'x');
        while (::write(fds[1], fill.data(), fill.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group,
                                            "--clear-groups"};
        command.insert(command.end(), argv.begin(), argv.end());
        pid_ = SpawnChild(command, fds[1]);
        ::close(fds[1]);
        full_ = fds[0];
    }
    ~StuckProgram() {
        if (pid_ > 0) {
            SignalProcess(pid_, SIGKILL);
            Reap(pid_);
        }
        if (full_ >= 0) ::close(full_);
    }
    StuckProgram(const StuckProgram&) = delete;
    StuckProgram& operator=(const StuckProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // True once it runs the program (its executable is no longer setpriv) and waits
    // in its write.
    bool Stuck(const std::string& program, int timeoutMs) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (;;) {
            char buf[4096];
            const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
            const std::string wchan = ReadAll(proc + "/wchan");
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == program && wchan.find("pipe") != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    int full_ = -1;
};

}  // namespace talvo::test
