/*
 * Controls services and processes of one installation, which is kept with its service manager in a
 * single mutex-guarded configuration. Service calls pass through Resolve, which sets up the
 * default installation on first use, translates the database server's name and hands out the
 * manager; the request itself then runs without the lock. Process calls list the running processes
 * and keep those started from the installation's folder. Guarded turns anything raised in these
 * operations into a plain failure value. UseInstallation may switch the installation at any time,
 * and later calls then act on the new one.
 */
#include "core/SystemUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Installation.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "core/Text.h"

namespace talvo {

namespace {

// One instance for the whole program. The lock covers the other three fields, which change
// together so that the folder and the manager belong to the same installation.
struct Config {
    std::mutex lock;
    bool ready = false;
    std::string appDir;
    std::shared_ptr<ServiceManagerBackend> manager;
};

Config& Cfg() {
    static Config c;
    return c;
}

// The caller must hold c.lock. ready is set last: if making the manager raises, the next call
// tries again.
void EnsureReady(Config& c) {
    if (c.ready) return;
    c.appDir = paths::ExtractFilePath(paths::ExecutablePath());
    c.manager = MakeServiceManager(Installation(c.appDir));
    c.ready = true;
}

// The manager and the name to ask it for; nullptr when the name stands for the
// database server without a local service, which counts as always running.
std::shared_ptr<ServiceManagerBackend> Resolve(std::string& name) {
    Config& c = Cfg();
    std::lock_guard<std::mutex> g(c.lock);
    EnsureReady(c);
    if (text::SameText(name, TSystemUtils::cFirebirdServiceName)) {
        const std::string mapped = text::Trim(Installation(c.appDir).FirebirdService());
        if (mapped.empty() || text::SameText(mapped, "none")) return nullptr;
        // Changed in the caller's string, so the manager is asked for the mapped service and not
        // for the name the programs use.
        name = mapped;
    }
    // A shared copy keeps this manager alive for the caller after the lock is released, even when
    // UseInstallation replaces it during the call.
    return c.manager;
}

// The result type is that of f, and failure must convert to it. Being noexcept, this is the last
// stop for exceptions: f has to do all the work that may raise inside its own body.
template <typename F>
auto Guarded(F f, decltype(f()) failure) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// A control through the service's manager: false when the manager refuses it, when
// the name stands for a database server without a service, or when anything raises.
template <typename F>
bool Control(const std::string& serviceName, F control) noexcept {
    return Guarded([&] {
        std::string name = serviceName;
        auto m = Resolve(name);
        // Without a manager the control is refused, although GetServiceState reports the same name
        // as running.
        return m && control(*m, name);
    }, false);
}

// Links are resolved because Matching compares folders as text; "" when the path cannot be
// resolved, and then no process matches.
std::string RealFolder(const std::string& folder) {
    char buf[PATH_MAX];
    if (!::realpath(folder.c_str(), buf)) return "";
    return paths::IncludeTrailingPathDelimiter(buf);
}

// The processes of the installation whose executable has the given name.
std::vector<process::ProcessInfo> Matching(const std::string& imageName, bool unicodeFold) {
    std::vector<process::ProcessInfo> out;
    if (imageName.empty()) return out;
    const std::string appDir = RealFolder(TSystemUtils::InstallationDir());
    if (appDir.empty()) return out;
    for (auto& p : process::ListProcesses()) {
        // The folder must be equal, not merely a parent: with /opt/app/ as the installation,
        // /opt/app/tool passes and /opt/app/bin/tool does not.
        if (paths::ExtractFilePath(p.exe) != appDir) continue;
        const std::string base = paths::ExtractFileName(p.exe);
        const bool hit = unicodeFold
                             ? text::SameTextUnicode(base, imageName) || text::SameTextUnicode(p.exe, imageName)
                             : text::SameText(base, imageName) || text::SameText(p.exe, imageName);
        if (hit) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

void TSystemUtils::UseInstallation(const std::string& appDir) {
    Config& c = Cfg();
    // Made before the lock is taken: if it raises, the former installation stays in use, and other
    // threads do not wait for it.
    auto manager = MakeServiceManager(Installation(appDir));
    std::lock_guard<std::mutex> g(c.lock);
    c.appDir = paths::IncludeTrailingPathDelimiter(appDir);
    c.manager = std::move(manager);
    c.ready = true;
}

std::string TSystemUtils::InstallationDir() {
    Config& c = Cfg();
    std::lock_guard<std::mutex> g(c.lock);
    EnsureReady(c);
    return c.appDir;
}

std::shared_ptr<ServiceManagerBackend> TSystemUtils::ServiceManager() {
    Config& c = Cfg();
    std::lock_guard<std::mutex> g(c.lock);
    EnsureReady(c);
    return c.manager;
}

bool TSystemUtils::StartService(const std::string& serviceName) {
    return Control(serviceName, [](ServiceManagerBackend& m, const std::string& name) { return m.Start(name); });
}

bool TSystemUtils::StopService(const std::string& serviceName) {
    const bool accepted =
        Control(serviceName, [](ServiceManagerBackend& m, const std::string& name) { return m.Stop(name); });
    if (accepted) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return accepted;
}

bool TSystemUtils::PauseService(const std::string& serviceName) {
    return Control(serviceName, [](ServiceManagerBackend& m, const std::string& name) { return m.Pause(name); });
}

bool TSystemUtils::ResumeService(const std::string& serviceName) {
    return Control(serviceName, [](ServiceManagerBackend& m, const std::string& name) { return m.Continue(name); });
}

bool TSystemUtils::SetLoadType(bool automatic, const std::string& serviceName) {
    return Control(serviceName, [automatic](ServiceManagerBackend& m, const std::string& name) {
        return m.SetStartType(name, automatic ? stAutomatic : stOnDemand);
    });
}

TServiceState TSystemUtils::GetServiceState(const std::string& serviceName) {
    return Guarded([&] {
        std::string name = serviceName;
        auto m = Resolve(name);
        // No manager means the database server has no local service, hence running. A raised error
        // gives ssNotFound instead, for which all the yes-or-no questions below answer false.
        return m ? m->GetState(name) : ssRunning;
    }, ssNotFound);
}

bool TSystemUtils::IsServiceActive(const std::string& serviceName) {
    return GetServiceState(serviceName) == ssRunning;
}

bool TSystemUtils::IsServiceStopped(const std::string& serviceName) {
    return GetServiceState(serviceName) == ssStopped;
}

bool TSystemUtils::IsServicePaused(const std::string& serviceName) {
    return GetServiceState(serviceName) == ssPaused;
}

bool TSystemUtils::IsServiceStoppedOrPaused(const std::string& serviceName) {
    // Asked once, so that both comparisons judge the same answer even if the service changes
    // meanwhile.
    const TServiceState s = GetServiceState(serviceName);
    return s == ssStopped || s == ssPaused;
}

bool TSystemUtils::IsProcessExist(const std::string& imageName) {
    return Guarded([&] { return !Matching(imageName, true).empty(); }, false);
}

bool TSystemUtils::StopProcess(const std::string& imageName) {
    return Guarded([&] {
        bool result = false;
        std::vector<pid_t> ended;
        for (const auto& p : Matching(imageName, false)) {
            // SIGKILL cannot be caught, so the process gets no chance to clean up. A refusal with
            // EPERM leaves the result as it was, while another error resets it: success then EPERM
            // gives true, success then ESRCH gives false.
            if (::kill(p.pid, SIGKILL) == 0) {
                result = true;
                ended.push_back(p.pid);
            } else if (errno != EPERM) {
                result = false;
            }
        }
        // A killed process ends a moment later; wait for that (briefly), so that a
        // start right after does not find the old copy still holding its place.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The deadline is shared: however many processes were killed, the waiting ends after about
        // two seconds in total.
        for (pid_t pid : ended)
            while (process::IsAlive(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return result;
    }, false);
}

bool TSystemUtils::RunProcess(const std::string& commandLine, bool wait) {
    return Guarded([&] { return process::Spawn(process::SplitCommandLine(commandLine), wait); }, false);
}

std::string TSystemUtils::GetFileVersion(const std::string& fileName) {
    return Guarded([&]() -> std::string {
        if (fileName.empty()) return "";
        std::string path = fileName;
        if (fileName.find('/') == std::string::npos) {
            const std::string beside = paths::ExtractFilePath(paths::ExecutablePath()) + fileName;
            if (paths::FileExists(beside)) path = beside;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        struct stat st {};
        // An empty file cannot be mapped, and a folder or device has no content to search.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            ::close(fd);
            return "";
        }
        const size_t size = static_cast<size_t>(st.st_size);
        // The mapping outlives the descriptor, which can therefore be closed at once.
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return "";
        const char* data = static_cast<const char*>(map);
        // Built at run time so that this text itself is no marker.
        std::string needle(1, '\0');
        // The zero byte in front demands that the marker begin a string of its own; the same words
        // in the middle of a longer text do not match.
        needle += "TALVO_FILE_";
        needle += "VERSION=";
        std::string result;
        const char* pos = data;
        const char* end = data + size;
        while (pos < end) {
            // memmem searches by length and so passes over the zero bytes of a binary, where a
            // string search would stop at the first.
            const void* hit = ::memmem(pos, static_cast<size_t>(end - pos), needle.data(), needle.size());
            if (!hit) break;
            const char* v = static_cast<const char*>(hit) + needle.size();
            const char* e = v;
            while (e < end && e - v <= 64 && ((*e >= '0' && *e <= '9') || *e == '.')) ++e;
            // Accepted only when digits and dots run right up to a zero byte inside the file:
            // 4.2.0 gives "4.2.0", while 4.2b stops at the b and is rejected, as is an empty
            // value.
            if (e > v && e < end && *e == '\0') {
                result.assign(v, e);
                break;
            }
            // One byte past the rejected hit, so that a later, valid marker is still found.
            pos = static_cast<const char*>(hit) + 1;
        }
        ::munmap(map, size);
        return result;
    }, std::string());
}

}  // namespace talvo
