#pragma once
// Processes without a shell: command-line splitting, running a helper program with
// a time-out, and the process list of /proc.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::process {

// Splits a command line as the Windows C runtime does: blanks and tabs
// separate arguments; double quotes group; 2n backslashes before a quote give n
// backslashes and the quote groups, 2n+1 give n backslashes and a literal quote;
// "" inside a quoted part is a literal quote; other backslashes are literal. The
// first argument (the program) ends at the closing quote or the first blank, with
// no backslash rules.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

struct CommandResult {
    bool started = false;   // the program could be executed
    bool timedOut = false;  // killed when the time-out passed
    int exitCode = -1;      // -1 when it did not exit normally
    std::string out, err;
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the caller's
// environment, stdin from /dev/null, and collects its output. The program is
// killed when the time-out passes.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts argv[0] (PATH lookup as above) in a process group of its own, with the
// caller's environment and folder. With wait, returns once it has ended; without,
// the process is reaped in the background. Returns false when it cannot be started.
bool Spawn(const std::vector<std::string>& argv, bool wait, int* exitStatus = nullptr);

struct ProcessInfo {
    pid_t pid = 0;
    std::string exe;  // full path of the executable (without " (deleted)")
};

// The full path of a process's executable, without the " (deleted)" the kernel adds
// once the file was removed or replaced; empty when it cannot be read.
std::string ExecutableOf(pid_t pid);

// The running processes whose executable can be read (zombies and kernel threads
// have none; other users' processes need the right to look).
std::vector<ProcessInfo> ListProcesses();

// Waits for a child to end, through interrupted waits; its status as waitpid gives it.
int WaitForExit(pid_t pid);

// True while the process exists and has not exited: a zombie counts as ended once
// all its threads are gone.
bool IsAlive(pid_t pid);

// The signals with which a service is controlled; blocked in a daemon's threads.
void ControlSignals(sigset_t* set);

}  // namespace talvo::process
