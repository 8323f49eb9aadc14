// A service for tests. Its behaviour comes from "<executable>.ini":
//   [Service]   Name, DisplayName, Automatic (0/1), AllowPause (0/1), AppDir
//   [Behaviour] StartMs, StopMs (time the handlers take), TickIntervalMs (0: no
//               timer), TickWorkMs (time a tick takes), RefuseStart, RefuseStop,
//               Reload (0/1: a SIGHUP handler),
//               Events (file of events; default "<executable>.events")
// Each event is one line "<event> <thread>", the thread being "main" (the event
// loop's), "control" (the service thread) or "other".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/EventLoop.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/ServiceHost.h"

using namespace talvo;

namespace {

// This and the main thread's id are set in main before the host runs, so the handlers only read
// them.
std::string gEventsFile;
std::thread::id gMainThread;
// Atomic because OnStart stores it while a tick on another thread may read it through Event. The
// default id belongs to no running thread, so until then a thread other than main is logged as
// "other".
std::atomic<std::thread::id> gControlThread{};

// The file is opened with O_APPEND and the line goes out in one write, so events of different
// threads do not overwrite each other. An event whose file cannot be opened is dropped.
void Event(const std::string& what) {
    const auto id = std::this_thread::get_id();
    const char* who = id == gMainThread ? "main" : id == gControlThread.load() ? "control" : "other";
    const std::string line = what + " " + who + "\n";
    const int fd = ::open(gEventsFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
    // A new thread inherits the signal mask of its creator, so this comes before anything that
    // could start one.
    ServiceHost::BlockControlSignals();
    gMainThread = std::this_thread::get_id();
    const std::string exe = paths::ExecutablePath();
    TIniFile ini(exe + ".ini", TIniFile::Encoding::Utf8);
    gEventsFile = ini.ReadString("Behaviour", "Events", exe + ".events");

    ServiceDefinition def;
    def.name = ini.ReadString("Service", "Name", "TalvoTestDaemon");
    def.displayName = ini.ReadString("Service", "DisplayName", "Talvo test daemon");
    def.startType = ini.ReadBool("Service", "Automatic", false) ? stAutomatic : stOnDemand;
    def.allowPause = ini.ReadBool("Service", "AllowPause", true);
    const int startMs = ini.ReadInteger("Behaviour", "StartMs", 0);
    const int stopMs = ini.ReadInteger("Behaviour", "StopMs", 0);
    const int tickIntervalMs = ini.ReadInteger("Behaviour", "TickIntervalMs", 0);
    const int tickWorkMs = ini.ReadInteger("Behaviour", "TickWorkMs", 0);
    const bool refuseStart = ini.ReadBool("Behaviour", "RefuseStart", false);
    const bool refuseStop = ini.ReadBool("Behaviour", "RefuseStop", false);
    const bool reload = ini.ReadBool("Behaviour", "Reload", false);

    EventLoop loop;
    ServiceHost host(def, loop);
    const std::string appDir = ini.ReadString("Service", "AppDir", "");
    if (!appDir.empty()) host.SetAppDir(appDir);

    TTimer tick(loop, static_cast<uint32_t>(tickIntervalMs));
    tick.SetOnTimer([&] {
        // The timer is off while its handler works, so a tick longer than the interval does not
        // queue another. Tag stays 1 for the same time and is what OnStop waits on.
        tick.SetEnabled(false);
        tick.Tag = 1;
        Event("tick-begin");
        SleepMs(tickWorkMs);
        Event("tick-end");
        tick.Tag = 0;
        // A tick that ends while the service is stopping or paused leaves the timer off.
        if (host.Status() == ssRunning && !host.Terminated()) tick.SetEnabled(true);
    });

    host.OnStart = [&](bool& started) {
        // Stored before the first event, so that "start-begin" already carries the right thread
        // name.
        gControlThread = std::this_thread::get_id();
        Event("start-begin");
        SleepMs(startMs);
        started = !refuseStart;
        // The timer starts before "start-end" is logged, so with a short interval a "tick-begin"
        // can stand above it.
        if (started && tickIntervalMs > 0) tick.SetEnabled(true);
        Event(started ? "start-end" : "start-refused");
    };
    host.OnStop = [&](bool& stopped) {
        Event("stop-begin");
        // Switched off first, so no new tick begins while the loop below polls every 50 ms for the
        // current one to end; StopMs is added only after that. "tick-end" thus comes before
        // "stop-end".
        tick.SetEnabled(false);
        while (tick.Tag == 1 || tick.Busy()) SleepMs(50);
        SleepMs(stopMs);
        stopped = !refuseStop;
        Event(stopped ? "stop-end" : "stop-refused");
    };
    host.OnPause = [&](bool&) {
        tick.SetEnabled(false);
        Event("pause");
    };
    host.OnContinue = [&](bool&) {
        if (tickIntervalMs > 0) tick.SetEnabled(true);
        Event("continue");
    };
    host.OnShutdown = [&] { Event("shutdown"); };
    if (reload) host.OnReload = [&] { Event("reload"); };

    const int rc = host.Run(argc, argv);
    // Only a run without arguments logs its exit, so a call with a command-line option adds no
    // "exit" line to the events.
    if (argc == 1) Event("exit " + std::to_string(rc));
    return rc;
}
