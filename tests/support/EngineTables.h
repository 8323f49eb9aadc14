#pragma once
// Debian's embedded Firebird engine keeps the tables its programs share (locks,
// monitoring, user mapping, trace) in files of the lock folder, each behind a
// process-shared mutex that is not robust: a program killed while it holds one leaves
// every other program on the database waiting inside the engine until all of them have
// ended (the next attach then sets the tables up afresh). The README says so. A test
// that kills a program at a random moment therefore stops it first and kills it only
// where it holds none of those mutexes; caught holding one, it runs on for a moment and
// is stopped again. Where nothing holds one, the moment of the kill is the stop's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/ChildProcess.h"

namespace talvo::test {

namespace engine_tables {

// Every thread of the process is stopped (or it is gone).
inline bool Stopped(pid_t pid) {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool any = false;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread just ended
        const char state = stat[close + 2];
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
        any = true;
    }
    return any || ec;
}

// Whether a thread of pid holds (or is taking or giving back) the mutex of one of
// the engine's shared tables: a 16-byte header, then the mutex (glibc's layout:
// the lock word, the count, the owner's thread id).
inline bool HoldsATable(pid_t pid, const std::string& lockFolder) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(lockFolder, ec)) {
        if (!f.is_regular_file(ec) || f.file_size(ec) < 0x28) continue;
        const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        int32_t mutex[3] = {0, 0, 0};
        const bool read = ::pread(fd, mutex, sizeof mutex, 0x10) == static_cast<ssize_t>(sizeof mutex);
        ::close(fd);
        if (!read || mutex[0] == 0) continue;
        // Locked without an owner: taken or given back this instant, by any process.
        if (mutex[2] == 0) return true;
        if (std::filesystem::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(mutex[2]), ec))
            return true;
    }
    return false;
}

}  // namespace engine_tables

// SIGKILL for a program of the embedded database, not while it holds one of the
// engine's shared tables (see above). Gives up waiting after a few seconds and kills.
inline void KillOutsideTheEngineTables(pid_t pid, const std::string& lockFolder) {
    if (pid <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (!SignalProcess(pid, SIGSTOP)) return;
        const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!engine_tables::Stopped(pid) && std::chrono::steady_clock::now() < stopBy)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!engine_tables::HoldsATable(pid, lockFolder)) break;
        SignalProcess(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SignalProcess(pid, SIGKILL);
}

}  // namespace talvo::test
