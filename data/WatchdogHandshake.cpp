#include "data/WatchdogHandshake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/DateTime.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"

namespace talvo::watchdog {

bool SendWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    // A failed read has been logged; it must not read as "none" and add a second row.
    const auto waiting = db.ReadWDMessages(wdmtWatchByMe, party, wdmsrWatchdog);
    if (!waiting) return false;
    if (waiting->empty()) {
        // A failed insert has been logged by the connection; do not claim it was sent.
        if (!db.AddWDMessage(wdmtWatchByMe, party, wdmsrWatchdog, datetime::Now())) return false;
        ProgramLogMessage("WatchByMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("WatchByMe message to Watchdog already exists", llDebug);
    }
    return true;
}

void RemoveWatchByMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    for (const auto& m : db.GetWDMessages(wdmtWatchByMe, party, wdmsrWatchdog)) db.RemoveWDMessage(m->id);
    ProgramLogMessage("WatchByMe message was removed", llDebug);
}

void AnswerAreYouAlive(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    const WDMessageList questions = db.GetWDMessages(wdmtAreYouAlive, wdmsrWatchdog, party);
    const auto answers = db.ReadWDMessages(wdmtImAlive, party, wdmsrWatchdog);
    if (questions.empty()) return;
    ProgramLogMessage("AleYouAlive message received", llDebug);
    for (const auto& m : questions) db.RemoveWDMessage(m->id);
    // One answer is enough while the previous one is still unread; when the answers
    // could not be read, none is added (the next question is answered again).
    if (answers && answers->empty() && db.AddWDMessage(wdmtImAlive, party, wdmsrWatchdog, datetime::Now()))
        ProgramLogMessage("ImAlive message was sent", llDebug);
}

void SendRestartMe(TDBRootConnection& db, TWDMessageSenderReceiver party) {
    const auto waiting = db.ReadWDMessages(wdmtRestartMe, party, wdmsrWatchdog);
    if (!waiting) return;
    if (waiting->empty()) {
        if (db.AddWDMessage(wdmtRestartMe, party, wdmsrWatchdog, datetime::Now()))
            ProgramLogMessage("RestartMe message was sent to Watchdog", llDebug);
    } else {
        ProgramLogMessage("RestartMe message to Watchdog already exists", llDebug);
    }
}

// ---------------------------------------------------------------- heartbeat

namespace {

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string HeartbeatFile(const std::string& appDir, const std::string& serviceName) {
    return Installation(appDir).ServiceRunFolder() + serviceName + ".heartbeat";
}

Heartbeat::Heartbeat(std::string file) : file_(std::move(file)) {
    Beat();
    thread_ = std::thread([this] { Run(); });
}

Heartbeat::~Heartbeat() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::string error;
    // Only a file of our own is removed; run/ is the group's folder.
    const int fd = paths::OpenOwnFile(file_, O_RDONLY, 0, false, error);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(file_.c_str());
    }
}

void Heartbeat::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, kPeriod, [this] { return quit_; })) {
        lock.unlock();
        Beat();
        lock.lock();
    }
}

void Heartbeat::Beat() {
    std::string error;
    // run/ is the group's folder: never through a link, only a regular file of our own;
    // a name a member planted there goes, so that it cannot silence the beat.
    const int fd = paths::OpenOrReplaceOwnFile(file_, O_WRONLY, 0644, false, error);
    bool ok = fd >= 0;
    if (ok) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
            ok = false;
            error = "it has other links";
        } else {
            // Fixed width: a reader never sees a shorter beat over a longer one.
            const std::string line = text::Format("%20lld\n", static_cast<long long>(MonotonicMs()));
            ok = ::fchmod(fd, 0644) == 0 &&
                 ::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
                 ::ftruncate(fd, static_cast<off_t>(line.size())) == 0;
            if (!ok) error = std::strerror(errno);
        }
        ::close(fd);
    }
    // Said once: without the file the watchdog has only its questions to go by.
    if (!ok && !failedBefore_)
        ProgramLogMessage("Cannot write the heartbeat file " + file_ + ": " + error, llInfo);
    failedBefore_ = !ok;
}

std::optional<std::chrono::milliseconds> HeartbeatAge(const std::string& file) {
    bool ok = false;
    std::string error;
    const std::string content = paths::ReadOwnFile(file, ok, error);
    if (!ok) return std::nullopt;
    const std::string beat = text::Trim(content);
    if (beat.empty() || beat.find_first_not_of("0123456789") != std::string::npos || beat.size() > 18)
        return std::nullopt;
    const int64_t at = std::stoll(beat);
    return std::chrono::milliseconds(std::max<int64_t>(0, MonotonicMs() - at));
}

}  // namespace talvo::watchdog
