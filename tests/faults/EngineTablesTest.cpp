// The campaigns' kills of a program of the embedded database: a plain SIGKILL of a
// program that holds a shared table's mutex leaves it held for good (the engine's
// mutexes are not robust); the campaigns' kill waits until the program let go.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "support/ChildProcess.h"
#include "support/EngineTables.h"
#include "support/TempDir.h"

namespace talvo::test {
namespace {

TEST(EngineTables, AProgramIsKilledOnlyOnceItLetGoOfASharedTable) {
    struct Case {
        const char* name;
        bool outsideTheTables;
        int afterKill;  // what a lock of the table then gives
    };
    const Case cases[] = {
        {"a plain kill leaves the table held", false, EBUSY},
        {"the campaigns' kill waits for its release", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir lock;
        // As the engine lays a table out: a 16-byte header, then a process-shared
        // mutex that is not robust.
        const std::string file = lock / "fb_lock_test";
        WriteAll(file, std::string(4096, '\0'));
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(map, MAP_FAILED);
        auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(map) + 0x10);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        ASSERT_EQ(pthread_mutex_init(mutex, &attr), 0);
        pthread_mutexattr_destroy(&attr);

        int taken[2];
        ASSERT_EQ(::pipe(taken), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Holds it a while, as an engine call does, then lets go and runs on.
            pthread_mutex_lock(mutex);
            if (::write(taken[1], "t", 1) != 1) ::_exit(3);
            const timespec hold{0, 400'000'000};
            ::nanosleep(&hold, nullptr);
            pthread_mutex_unlock(mutex);
            for (;;) ::pause();
        }
        ::close(taken[1]);
        char b = 0;
        ASSERT_EQ(::read(taken[0], &b, 1), 1);
        ::close(taken[0]);
        if (c.outsideTheTables)
            KillOutsideTheEngineTables(child, lock.path());
        else
            SignalProcess(child, SIGKILL);
        const int status = Reap(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const int locked = pthread_mutex_trylock(mutex);
        EXPECT_EQ(locked, c.afterKill) << std::strerror(locked);
        if (locked == 0) pthread_mutex_unlock(mutex);
        ::munmap(map, 4096);
    }
}

}  // namespace
}  // namespace talvo::test
