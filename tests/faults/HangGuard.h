#pragma once
// A campaign that outlasts every wait it has is stuck where nothing waits with a
// limit: inside a call, in a peer's end or in the process's exit. ctest would then
// wait for the test until its own timeout, and for any process left holding the
// test's output after that. Past its limit the guard prints the test's stacks and
// the processes below it, ends them and fails the test; at a normal exit it ends
// what the peers left behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace talvo::test {

// The processes below this one, nearest first.
inline std::vector<pid_t> Descendants() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE* f = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
        if (!f) continue;
        char buf[512];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // pid (comm) state ppid: the name may hold spaces and brackets.
        const char* close = std::strrchr(buf, ')');
        int ppid = 0;
        if (close && std::sscanf(close + 1, " %*c %d", &ppid) == 1)
            children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> out{::getpid()};
    for (size_t i = 0; i < out.size(); ++i) {
        const auto [from, to] = children.equal_range(out[i]);
        for (auto it = from; it != to; ++it) out.push_back(it->second);
    }
    out.erase(out.begin());
    return out;
}

inline void EndDescendants() {
    for (const pid_t pid : Descendants()) SignalProcess(pid, SIGKILL);
}

namespace hang_guard {

inline std::atomic<int64_t>& Deadline() {
    static std::atomic<int64_t> deadline{0};
    return deadline;
}

inline int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] inline void OnHang() {
    const std::string self = std::to_string(::getpid());
    std::fprintf(stderr, "\nhang guard: the test is past its limit; its stacks and processes follow\n");
    std::string list = self;
    for (const pid_t pid : Descendants()) list += "," + std::to_string(pid);
    std::fflush(stderr);
    std::system(("ps -o pid,ppid,stat,etimes,wchan:32,args -p " + list + " 1>&2").c_str());
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    std::system(("timeout 120 gdb -batch -nx -p " + self + " -ex 'thread apply all bt' 1>&2 2>/dev/null").c_str());
    EndDescendants();
    std::fprintf(stderr, "hang guard: the test failed\n");
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace hang_guard

// The test must end within limit from now, its exit included; a later call moves
// the limit.
inline void GuardAgainstHang(std::chrono::seconds limit) {
    hang_guard::Deadline().store(hang_guard::Now() + limit.count());
    static std::once_flag once;
    std::call_once(once, [] {
        // Orphans of the peers stay below the test, so that the exit finds them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::atexit(EndDescendants);
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                if (hang_guard::Now() > hang_guard::Deadline().load()) hang_guard::OnHang();
            }
        }).detach();
    });
}

// A campaign's limit from its size: generous, since a busy machine runs it several
// times slower than a quiet one.
inline std::chrono::seconds CampaignLimit(int requests, int kills, int outageSeconds = 0) {
    return std::chrono::seconds(600 + 2 * requests + 30 * kills + 4 * outageSeconds);
}

}  // namespace talvo::test
