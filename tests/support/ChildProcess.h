#pragma once
// Child processes and loopback ports of the tests.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

// kill(2) for one process the test names. A pid of 0 or -1 would signal the test's
// process group (ctest and the run that started it) or, as root, every process on
// the machine; a pid read from the system is such a number while a daemon starts or
// ends, so none is signalled then.
inline bool SignalProcess(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

// Starts argv[0] (a path) with the test's environment and default signal handling:
// the tests block signals that a child must not inherit. With stdoutFd >= 0 the
// child's standard output goes there. Returns the pid, or -1. The child gets SIGKILL
// when the thread that started it ends, so start it from the test's own thread.
pid_t SpawnChild(const std::vector<std::string>& argv, int stdoutFd = -1);
// Waits for a child and gives its status as waitpid reports it.
int Reap(pid_t pid);

// Reaps the child if it ends within timeoutMs (its status into *status); true then.
inline bool ReapWithin(pid_t pid, int timeoutMs, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int s = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &s, WNOHANG);
        if (r == pid || r < 0) {
            if (status) *status = s;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM, and SIGKILL after timeoutMs; the exit status as waitpid gives it.
inline int EndChild(pid_t pid, int timeoutMs) {
    int status = 0;
    SignalProcess(pid, SIGTERM);
    if (!ReapWithin(pid, timeoutMs, &status)) {
        SignalProcess(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

// How long a peer process may take to say it is ready: on a loaded machine starting
// one takes many seconds; one that never gets there still fails the test.
constexpr int kPeerStartMs = 120000;

// A child process of the test, ended (SIGTERM, then SIGKILL) when the object goes.
class TChildProcess {
public:
    // With captureStdout, ReadLine reads its output. Throws when it cannot start.
    TChildProcess(const std::vector<std::string>& argv, bool captureStdout);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // -1 once the child was reaped.
    pid_t Pid() const { return pid_; }
    // Signals the child while it is there; false once it was reaped, when kill(Pid())
    // would signal every process the test may signal.
    bool Signal(int sig) const { return SignalProcess(pid_, sig); }
    bool Exited();
    // One line of the child's output without its line break; false at the end or
    // after timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs);
    // SIGTERM and wait (SIGKILL after timeoutMs); the exit status as waitpid gives it.
    int Terminate(int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    int status_ = 0;
};

// A free loopback TCP port (closed again when returned, so another process may
// take it before the caller does: use it for a server that retries on a clash).
int FreePort();
// A loopback TCP port where connections are refused for the life of the process:
// it stays bound without listening, so no other server can take it.
int RefusingPort();
// Waits until something accepts connections on the loopback port; gives up early
// when the listener ends.
bool WaitForPort(int port, int timeoutMs, TChildProcess* listener = nullptr);

}  // namespace talvo::test
