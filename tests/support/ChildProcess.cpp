/*
 * Starts programs for tests with fork and exec, and finds or probes loopback ports for them.
 * SpawnChild reports a failed exec to its caller as -1, so TChildProcess can throw from its
 * constructor instead of handing out a dead child. After that, pid_ says whether a child is still
 * to be reaped: Exited and Terminate both set it to -1 after reaping and leave the result in
 * status_. WaitForPort uses Exited to stop waiting for a server that has already ended.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvo::test {

pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd) {
    // Built before the fork because allocating in the child is not safe there. The pointers borrow
    // the strings of argv, and execve needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The exec's failure comes back through this pipe; its success closes it.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    // Taken before the fork: if the parent ends before the child's prctl call, no death signal
    // follows, and the child notices by its changed parent pid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exec. A child dies with the test, also
        // when the test crashes: none is left running and holding the output that
        // ctest waits for.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // The copy made by dup2 does not inherit close-on-exec, so it survives the exec while the
        // original descriptor closes.
        if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), environ);
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(status[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        return -1;
    }
    // Blocks until the exec is decided: 0 bytes mean it succeeded, sizeof(int) bytes carry its
    // errno. The parent's own write end must be closed by now, or the end of the pipe would never
    // come.
    int err = 0;
    ssize_t n;
    while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (n > 0) {
        Reap(pid);
        return -1;
    }
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv, bool captureStdout) {
    int pipeFds[2] = {-1, -1};
    if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = SpawnChild(argv, pipeFds[1]);
    // With the parent's write end closed, ReadLine sees the end of output once no process holds
    // the other end.
    if (captureStdout) {
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
    }
    if (pid_ <= 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

TChildProcess::~TChildProcess() {
    Terminate();
    if (out_ >= 0) ::close(out_);
}

// Reads may bring several lines or part of one, so the rest waits in buffer_. After "a\nb\nc" the
// calls give "a", then "b" without reading again; "c" stays until its line break arrives.
bool TChildProcess::ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (out_ < 0 || left <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

int TChildProcess::Terminate(int timeoutMs) {
    if (pid_ <= 0) return status_;
    status_ = EndChild(pid_, timeoutMs);
    pid_ = -1;
    return status_;
}

// WNOHANG returns 0 while the child runs. Once it is reaped, a later Terminate returns the saved
// status and signals nothing.
bool TChildProcess::Exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which one it took.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

int RefusingPort() {
    // A static local is set once, so every call returns the same port and only one socket is held.
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("bind failed");
        return static_cast<int>(ntohs(a.sin_port));  // fd stays open on purpose
    }();
    return port;
}

bool WaitForPort(int port, int timeoutMs, TChildProcess* listener) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listener && listener->Exited()) return false;
        // Each attempt takes a new socket, as one whose connect failed is not reliably usable
        // again.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace talvo::test
