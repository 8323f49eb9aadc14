#include "watchdog/DADADaz.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "core/Exceptions.h"
#include "core/Installation.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/ServiceHost.h"
#include "core/SystemUtils.h"
#include "core/Text.h"
#include "core/ThreadAnnotations.h"
#include "data/WatchdogHandshake.h"
#include "data/fb/Firebird.h"

namespace talvo::watchdog {

namespace {

using text::Format;

bool IsWatchedParty(TWDMessageSenderReceiver party) {
    return party == wdmsrRelaygate || party == wdmsrModemService;
}

void Log(const char* operation, const char* word, TLogLevel level) {
    ProgramLogMessage(Format("%s. %s", operation, word), level);
}

void Log(const char* operation, const char* phrase, const std::string& name, TLogLevel level) {
    ProgramLogMessage(Format("%s. %s %s", operation, phrase, name.c_str()), level);
}

std::atomic<int> gChecksInFlight{0};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Thrown through a check that was given up: what it would still do is left undone.
struct CheckAbandoned {};

}  // namespace

// One tick's database work, shared by the tick and its check thread. What the tick
// sets before the thread starts is read-only afterwards.
struct TDADADaz::CheckRun {
    std::string applicationPath;
    uint32_t firebirdStartWaitMs = 0;
    int32_t startingTimeout = 0, stoppingTimeout = 0, aliveTimeout = 0;
    std::chrono::milliseconds minute{60000};
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    std::optional<std::chrono::steady_clock::time_point> questionsAgeFrom;

    // The check thread's own.
    std::unique_ptr<TWDFBConnection> db;
    std::set<TWDMessageSenderReceiver> silent;
    // First sights, as the tick gave them and as this check adds to them; the ids
    // this check read; whether every read of the aged types succeeded.
    std::map<int32_t, std::chrono::steady_clock::time_point> firstSeen;
    std::set<int32_t> present;
    bool readAll = true;

    // Set by the tick when it gives the check up.
    std::atomic<bool> abandoned{false};
    // Where the check thread is: connecting, outside the database (service manager,
    // processes), and when it last came out of a database call.
    std::atomic<bool> connecting{true};
    std::atomic<bool> outside{false};
    std::atomic<int64_t> lastProgressMs{SteadyMs()};

    Mutex mutex;
    std::condition_variable cv;
    bool done GUARDED_BY(mutex) = false;
    bool connected GUARDED_BY(mutex) = false;
    std::set<TWDMessageSenderReceiver> silentParties GUARDED_BY(mutex);
    std::map<int32_t, std::chrono::steady_clock::time_point> firstSeenOut GUARDED_BY(mutex);

    bool Done() {
        LockGuard<Mutex> lock(mutex);
        return done;
    }
    // Gives the check up unless it has come back meanwhile; true when given up.
    bool Abandon() {
        LockGuard<Mutex> lock(mutex);
        if (done) return false;
        abandoned = true;
        return true;
    }
    void MarkWaiting(bool waiting) {
        if (waiting) {
            outside = true;
        } else {
            lastProgressMs = SteadyMs();
            outside = false;
        }
    }

    void EnsureCurrent() const {
        if (abandoned) throw CheckAbandoned{};
    }
    // Runs f outside the database: its time does not count against the deadline.
    template <class F>
    auto Outside(F&& f) -> decltype(f()) {
        struct Mark {
            CheckRun& r;
            explicit Mark(CheckRun& run) : r(run) { r.MarkWaiting(true); }
            ~Mark() { r.MarkWaiting(false); }
        } mark(*this);
        return f();
    }
};

// The check thread: it serves one run after another and keeps the connection of
// its last run until the next one (or its end), as a tick on one thread would. A
// run that was given up still ends here, with nothing more done; until then the
// thread takes no other run, so a blocked database holds one thread, not one per tick.
struct TDADADaz::CheckWorker {
    Mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<CheckRun> next GUARDED_BY(mutex);
    bool quit GUARDED_BY(mutex) = false;
    bool ended GUARDED_BY(mutex) = false;

    static std::shared_ptr<CheckWorker> Start() {
        auto w = std::make_shared<CheckWorker>();
        ++gChecksInFlight;
        std::thread([w] { w->Serve(); }).detach();
        return w;
    }

    void Post(std::shared_ptr<CheckRun> run) {
        {
            LockGuard<Mutex> lock(mutex);
            next = std::move(run);
        }
        cv.notify_all();
    }

    void Quit() {
        {
            LockGuard<Mutex> lock(mutex);
            quit = true;
        }
        cv.notify_all();
    }

    // True when the thread has ended within the time.
    bool WaitEnded(std::chrono::milliseconds limit) {
        WaitLock lock(mutex);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!ended)
            if (cv.wait_until(lock.Std(), until) == std::cv_status::timeout) return ended;
        return true;
    }

private:
    void Serve() {
        std::unique_ptr<TWDFBConnection> db;
        for (;;) {
            std::shared_ptr<CheckRun> run;
            {
                WaitLock lock(mutex);
                while (!next && !quit) cv.wait(lock.Std());
                if (quit) break;
                run = std::move(next);
                next.reset();
            }
            run->db = std::move(db);
            RunChecks(run);
            db = std::move(run->db);
        }
        if (db) {
            db->Disconnect();
            db.reset();
        }
        --gChecksInFlight;
        {
            LockGuard<Mutex> lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }
};

TDADADaz::TDADADaz(EventLoop& mainLoop, const std::string& appDir)
    : UtmrMain(mainLoop, TSettings::cDefaultCheckInterval * 60000u, [this] { UtmrMainTimer(); }),
      fLoop(mainLoop),
      fApplicationPath(paths::IncludeTrailingPathDelimiter(appDir)) {
    if (gAdjustForTests) gAdjustForTests(*this);
}

TDADADaz::~TDADADaz() {
    UtmrMain.SetEnabled(false);
    if (fWorker) fWorker->Quit();
}

int TDADADaz::ChecksInFlight() { return gChecksInFlight.load(); }

void TDADADaz::AttachTo(ServiceHost& host) {
    host.OnStart = [this](bool& started) { ServiceStart(started); };
    host.OnStop = [this](bool& stopped) { ServiceStop(stopped); };
    host.OnShutdown = [this] { ServiceShutdown(); };
}

std::string TDADADaz::GetServiceName(TWDMessageSenderReceiver party) {
    switch (party) {
    case wdmsrWatchdog: return TSystemUtils::cTalvoWDServiceName;
    case wdmsrRelaygate: return TSystemUtils::cTalvoRelaygateName;
    case wdmsrModemService: return TSystemUtils::cTalvoModemgateName;
    default: return "Undefined";
    }
}

std::string TDADADaz::GetServiceExeName(TWDMessageSenderReceiver party) {
    switch (party) {
    case wdmsrWatchdog: return "watchgate";
    case wdmsrRelaygate: return "relaygate";
    case wdmsrModemService: return "modemgate";
    default: return "Undefined";
    }
}

// ---------------------------------------------------------------- service events

void TDADADaz::ServiceStart(bool& started) {
    fStopping = false;
    fSettings = std::make_unique<TSettings>(fApplicationPath + cSettingsFileName);
    gLogLevel = fSettings->LogLevel();
    int32_t interval = fSettings->CheckInterval();
    // 0 would never tick, and more than the maximum overflows the timer.
    if (interval < 1 || interval > cMaxCheckInterval) {
        ProgramLogMessage(Format("CheckInterval %d is outside 1..%d minutes; the default %d is used", interval,
                                 cMaxCheckInterval, TSettings::cDefaultCheckInterval),
                          llError);
        interval = TSettings::cDefaultCheckInterval;
    }
    UtmrMain.SetInterval(static_cast<uint32_t>(interval) * static_cast<uint32_t>(fMinute.count()));
    fServiceStartingTimeout = fSettings->ServiceStartingTimeout();
    fServiceStoppingTimeout = fSettings->ServiceStoppingTimeout();
    fAreYouAliveTimeout = fSettings->AreYouAliveTimeout();

    const std::string exe = paths::ExecutablePath();
    ProgramLogMessage(std::string(38, '-'), llInfo);
    ProgramLogMessage(Format("Version info: %s (%s)", TSystemUtils::GetFileVersion(exe).c_str(),
                             paths::ExtractFileName(exe).c_str()),
                      llInfo);
    ProgramLogMessage("Service started", llInfo);
    started = true;
    UtmrMain.SetEnabled(true);
}

void TDADADaz::ServiceStop(bool& stopped) {
    ProgramLogMessage("Service stopped", llInfo);
    EndTicks();
    stopped = true;
}

void TDADADaz::ServiceShutdown() {
    // The system goes down without a stop: the tick ends here too.
    EndTicks();
    fSettings.reset();
}

void TDADADaz::EndTicks() {
    // A running tick gives its check up at once; the check thread then gets what is
    // left of one deadline to come back and close its connection.
    const auto until = std::chrono::steady_clock::now() + fCheckDeadline;
    fStopUntilMs = SteadyMs() + fCheckDeadline.count();
    fStopping = true;
    fLoop.SuspendTimers();
    UtmrMain.SetEnabled(false);
    if (!fLoop.InLoopThread())
        while (UtmrMain.Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A tick that ended meanwhile switched the timer on again.
    UtmrMain.SetEnabled(false);
    if (fWorker) {
        fWorker->Quit();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        fWorker->WaitEnded(std::max(left, std::chrono::milliseconds(0)));
        fWorker.reset();
    }
    fRun.reset();
}

// ---------------------------------------------------------------- the tick

void TDADADaz::UtmrMainTimer() {
    UtmrMain.SetEnabled(false);
    try {
        ProgramLogMessage("Start iteration...", llDebug);
        if (fRun && !fRun->Done()) {
            // The check given up before is still inside the database: no second one.
            ProgramLogMessage("The previous database check has not come back yet", llDebug);
            if (!fStopping) JudgeBlockedDatabase();
        } else {
            ProgramLogMessage("Connecting to Firebird database...", llDebug);
            auto run = std::make_shared<CheckRun>();
            run->applicationPath = fApplicationPath;
            run->firebirdStartWaitMs = fFirebirdStartWaitMs;
            run->startingTimeout = fServiceStartingTimeout;
            run->stoppingTimeout = fServiceStoppingTimeout;
            run->aliveTimeout = fAreYouAliveTimeout;
            run->minute = fMinute;
            run->monotonicNow = fMonotonicNow;
            const auto launched = fMonotonicNow();
            run->questionsAgeFrom = fDatabaseWasOut ? std::optional(launched) : fQuestionsAgeFrom;
            // A check given up before came back since: what it saw counts.
            if (fRun && fRun->abandoned) {
                LockGuard<Mutex> lock(fRun->mutex);
                fFirstSeen = fRun->firstSeenOut;
            }
            run->firstSeen = fFirstSeen;
            if (!fWorker) fWorker = CheckWorker::Start();
            fRun = run;
            fWorker->Post(run);

            if (WaitForCheck(*run) || !run->Abandon()) {
                LockGuard<Mutex> lock(run->mutex);
                fBlockedLogged = false;
                fRestartedWhileBlocked.clear();
                fFirstSeen = run->firstSeenOut;
                if (run->connected) {
                    if (fDatabaseWasOut) fQuestionsAgeFrom = launched;
                    fDatabaseWasOut = false;
                    fSilent = run->silentParties;
                } else {
                    fDatabaseWasOut = true;
                    fSilent.clear();
                }
            } else {
                // What the check thread still does when it comes back is left undone.
                fDatabaseWasOut = true;
                if (fStopping) {
                    ProgramLogMessage("The database check did not come back; it is left behind at stop", llInfo);
                } else if (run->connecting &&
                           fb::IsRemoteLocation(Installation(fApplicationPath).DatabaseLocation())) {
                    // A server that does not answer the connect is out of reach; no daemon holds it.
                    ProgramLogMessage("Firebird database is not connected.", llError);
                    fSilent.clear();
                } else {
                    JudgeBlockedDatabase();
                }
            }
        }
    } catch (const std::exception& e) {
        LogException("UtmrMainTimer", e);
    }
    UtmrMain.SetEnabled(true);
}

bool TDADADaz::WaitForCheck(CheckRun& r) const {
    const auto deadline = fCheckDeadline.count();
    WaitLock lock(r.mutex);
    while (!r.done) {
        r.cv.wait_for(lock.Std(), std::chrono::milliseconds(50));
        if (r.done) break;
        // A stop lets the check finish within one deadline from the stop, however it spends it.
        if (fStopping && SteadyMs() > fStopUntilMs) return false;
        if (!r.outside && SteadyMs() - r.lastProgressMs > deadline) return false;
    }
    return true;
}

void TDADADaz::JudgeBlockedDatabase() {
    static constexpr const char* op = "UtmrMainTimer";
    const bool first = !fBlockedLogged;
    if (first)
        ProgramLogMessage(Format("Firebird database did not answer within %d seconds",
                                 static_cast<int>((fCheckDeadline.count() + 999) / 1000)),
                          llError);
    fBlockedLogged = true;
    // A daemon beats every second, also while it waits for the database.
    const auto stale = std::max<std::chrono::milliseconds>(fCheckDeadline, 5 * watchdog::Heartbeat::kPeriod);
    const auto now = std::chrono::steady_clock::now();
    bool anyHung = false;
    for (const TWDMessageSenderReceiver party : {wdmsrRelaygate, wdmsrModemService}) {
        const std::string name = GetServiceName(party);
        // A service stopped on purpose stays stopped.
        if (TSystemUtils::IsServiceStopped(name)) continue;
        const auto age = watchdog::HeartbeatAge(watchdog::HeartbeatFile(fApplicationPath, name));
        // A question left unanswered for a whole check while the database answered: the
        // working loop is stuck, whatever its heartbeat thread says.
        bool hung = fSilent.count(party) > 0;
        if (age && *age > stale) {
            // Restarted here: a beat older than the restart is the killed process's.
            const auto restarted = fRestartedWhileBlocked.find(party);
            if (restarted == fRestartedWhileBlocked.end() || now - *age > restarted->second) hung = true;
        }
        if (!hung) continue;
        anyHung = true;
        Log(op, "Service hung. Restarting", name, llInfo);
        KillProcess(nullptr, op, party);
        Log("DoStartService", "Starting", name, llDebug);
        TSystemUtils::StartService(name);
        fSilent.erase(party);
        fRestartedWhileBlocked[party] = std::chrono::steady_clock::now();
    }
    if (first && !anyHung)
        ProgramLogMessage("Every watched service is alive and waits for the database; nothing is done", llInfo);
}

void TDADADaz::RunChecks(const std::shared_ptr<CheckRun>& run) {
    CheckRun& r = *run;
    bool connected = false;
    try {
        connected = ConnectToDatabase(r);
        r.connecting = false;
        r.EnsureCurrent();
        if (!connected) {
            ProgramLogMessage("Firebird database is not connected.", llError);
        } else {
            ProgramLogMessage("Firebird database is connected.", llDebug);
            CheckStartingServices(r);
            CheckStoppingServices(r);
            CheckRestartMeMessages(r);
            CheckAreYouAliveMessages(r);
            SendAreYouAliveMessages(r);
            CheckWatchByMeMessages(r);
        }
    } catch (const CheckAbandoned&) {
        r.readAll = false;
    } catch (const std::exception& e) {
        r.readAll = false;
        if (!r.abandoned) LogException("UtmrMainTimer", e);
    }
    // Messages gone are forgotten, once every aged type was read whole.
    if (connected && r.readAll) std::erase_if(r.firstSeen, [&](const auto& s) { return !r.present.count(s.first); });
    {
        LockGuard<Mutex> lock(r.mutex);
        r.connected = connected;
        r.silentParties = r.silent;
        r.firstSeenOut = r.firstSeen;
        r.done = true;
    }
    r.cv.notify_all();
}

bool TDADADaz::IsTimeoutExpired(int32_t limitMinutes, std::chrono::milliseconds minute,
                                std::chrono::steady_clock::duration age) {
    const double minutes = std::chrono::duration<double>(age).count() / std::chrono::duration<double>(minute).count();
    return minutes >= limitMinutes;
}

bool TDADADaz::Sight(CheckRun& r, const std::optional<WDMessageList>& messages) {
    if (!messages) {
        r.readAll = false;
        return false;
    }
    const auto now = r.monotonicNow();
    for (const auto& m : *messages) {
        r.firstSeen.emplace(m->id, now);
        r.present.insert(m->id);
    }
    return true;
}

void TDADADaz::SightWritten(CheckRun& r, TWDMessageType type, TWDMessageSenderReceiver party) {
    // A read that fails leaves the message to be seen by the next check: later, never sooner.
    const auto written = r.db->ReadWDMessages(type, wdmsrWatchdog, party);
    if (written) Sight(r, written);
}

std::chrono::steady_clock::duration TDADADaz::AgeOf(CheckRun& r, const TWDServiceMessage& m, bool question) {
    const auto now = r.monotonicNow();
    auto from = r.firstSeen.emplace(m.id, now).first->second;
    if (question && r.questionsAgeFrom) from = std::max(from, *r.questionsAgeFrom);
    return now - from;
}

bool TDADADaz::StartFirebirdService(CheckRun& r) {
    return r.Outside([&] {
        const char* name = TSystemUtils::cFirebirdServiceName;
        if (TSystemUtils::IsServiceActive(name)) return true;
        if (!TSystemUtils::StartService(name)) {
            ProgramLogMessage(std::string("Unable to start FireBird server: cannot start service ") + name, llError);
            return false;
        }
        if (r.firebirdStartWaitMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(r.firebirdStartWaitMs));
        return TSystemUtils::IsServiceActive(name);
    });
}

bool TDADADaz::ConnectToDatabase(CheckRun& r) {
    if (!StartFirebirdService(r)) return false;
    if (r.db) {
        r.db->Disconnect();
        r.db.reset();
    }
    r.db = std::make_unique<TWDFBConnection>(r.applicationPath);
    // Another program that creates or patches the schema is waited for, not timed.
    r.db->OnSchemaLockWait = [&r](bool waiting) { r.MarkWaiting(waiting); };
    return r.db->ConnectToDB();
}

void TDADADaz::LogException(const char* operation, const std::exception& e) {
    ProgramLogMessage(Format("Exception in %s.%s. %s: %s", cClassName, operation, ExceptionClassName(e).c_str(),
                             e.what()),
                      llError);
}

template <class F>
void TDADADaz::RunCheck(CheckRun& r, const char* operation, F&& body) {
    r.EnsureCurrent();
    r.lastProgressMs = SteadyMs();
    Log(operation, "Starting...", llDebug);
    try {
        body();
    } catch (const std::exception& e) {
        LogException(operation, e);
    }
    Log(operation, "Finished", llDebug);
}

void TDADADaz::DoStartService(CheckRun& r, TWDMessageSenderReceiver party) {
    r.EnsureCurrent();
    try {
        const std::string name = GetServiceName(party);
        Log("DoStartService", "Starting", name, llDebug);
        r.Outside([&] { return TSystemUtils::StartService(name); });
        if (r.db->AddWDMessage(wdmtWDogStartingService, wdmsrWatchdog, party, datetime::Now()))
            SightWritten(r, wdmtWDogStartingService, party);
    } catch (const std::exception& e) {
        LogException("DoStartService", e);
    }
}

void TDADADaz::DoRestartService(CheckRun& r, TWDMessageSenderReceiver party) {
    r.EnsureCurrent();
    try {
        const std::string name = GetServiceName(party);
        Log("DoRestartService", "Restarting", name, llDebug);
        r.Outside([&] { return TSystemUtils::StopService(name); });
        if (r.db->AddWDMessage(wdmtWDogStoppingServiceForRestart, wdmsrWatchdog, party, datetime::Now()))
            SightWritten(r, wdmtWDogStoppingServiceForRestart, party);
    } catch (const std::exception& e) {
        LogException("DoRestartService", e);
    }
}

void TDADADaz::KillProcess(CheckRun* r, const char* operation, TWDMessageSenderReceiver party) {
    const auto kill = [&] {
        const std::string exe = GetServiceExeName(party);
        if (!TSystemUtils::IsProcessExist(exe)) return false;
        Log(operation, "Stopping process", GetServiceName(party), llDebug);
        return TSystemUtils::StopProcess(exe);
    };
    if (!r) {
        kill();
        return;
    }
    r->EnsureCurrent();
    r->Outside(kill);
}

// ---------------------------------------------------------------- the checks

void TDADADaz::CheckStartingServices(CheckRun& r) {
    static constexpr const char* op = "CheckStartingServices";
    RunCheck(r, op, [&] {
        const auto starts = r.db->ReadWDMessages(wdmtWDogStartingService, wdmsrUnknown, wdmsrUnknown);
        if (!Sight(r, starts)) return;
        for (const auto& m : *starts) {
            if (!IsWatchedParty(m->receiver)) continue;
            const std::string name = GetServiceName(m->receiver);
            if (r.Outside([&] { return TSystemUtils::IsServiceActive(name); })) {
                Log(op, "Successful", name, llDebug);
                r.db->RemoveWDMessage(m->id);
            } else if (IsTimeoutExpired(r.startingTimeout, r.minute, AgeOf(r, *m, false))) {
                Log(op, "Restarting hardly", name, llInfo);
                r.db->RemoveWDMessage(m->id);
                KillProcess(&r, op, m->receiver);
                DoStartService(r, m->receiver);
            }
        }
    });
}

void TDADADaz::CheckStoppingServices(CheckRun& r) {
    static constexpr const char* op = "CheckStoppingServices";
    RunCheck(r, op, [&] {
        for (const TWDMessageType type : {wdmtWDogStoppingService, wdmtWDogStoppingServiceForRestart}) {
            const bool restart = type == wdmtWDogStoppingServiceForRestart;
            const auto stops = r.db->ReadWDMessages(type, wdmsrUnknown, wdmsrUnknown);
            if (!Sight(r, stops)) continue;
            for (const auto& m : *stops) {
                if (!IsWatchedParty(m->receiver)) continue;
                const std::string name = GetServiceName(m->receiver);
                if (r.Outside([&] { return TSystemUtils::IsServiceStopped(name); })) {
                    Log(op, "Successful", name, llDebug);
                    r.db->RemoveWDMessage(m->id);
                    if (restart) DoStartService(r, m->receiver);
                } else if (IsTimeoutExpired(r.stoppingTimeout, r.minute, AgeOf(r, *m, false))) {
                    Log(op, "Stopping hardly", name, llInfo);
                    r.db->RemoveWDMessage(m->id);
                    KillProcess(&r, op, m->receiver);
                    if (restart) DoStartService(r, m->receiver);
                }
            }
        }
    });
}

void TDADADaz::CheckRestartMeMessages(CheckRun& r) {
    static constexpr const char* op = "CheckRestartMeMessages";
    RunCheck(r, op, [&] {
        for (const auto& m : r.db->GetWDMessages(wdmtRestartMe, wdmsrUnknown, wdmsrUnknown)) {
            r.db->RemoveWDMessage(m->id);
            if (!IsWatchedParty(m->sender)) continue;
            const std::string name = GetServiceName(m->sender);
            if (r.Outside([&] { return TSystemUtils::IsServiceActive(name); })) {
                Log(op, "Restarting", name, llInfo);
                DoRestartService(r, m->sender);
            } else {
                Log(op, "Starting", name, llInfo);
                DoStartService(r, m->sender);
            }
        }
    });
}

void TDADADaz::CheckAreYouAliveMessages(CheckRun& r) {
    static constexpr const char* op = "CheckAreYouAliveMessages";
    RunCheck(r, op, [&] {
        std::optional<WDMessageList> asked = r.db->ReadWDMessages(wdmtAreYouAlive, wdmsrUnknown, wdmsrUnknown);
        if (!Sight(r, asked)) return;
        WDMessageList questions = std::move(*asked);
        // An answer that could not be read must not make a healthy service look silent.
        const auto answers = r.db->ReadWDMessages(wdmtImAlive, wdmsrUnknown, wdmsrUnknown);
        if (!answers) return;
        for (const auto& answer : *answers) {
            for (auto it = questions.begin(); it != questions.end();) {
                if ((*it)->receiver == answer->sender) {
                    r.db->RemoveWDMessage((*it)->id);
                    it = questions.erase(it);
                } else {
                    ++it;
                }
            }
            r.db->RemoveWDMessage(answer->id);
            Log(op, "Service answered successfully.", GetServiceName(answer->sender), llDebug);
        }
        // Unanswered since an earlier check: evidence should the next check not come back.
        for (const auto& q : questions)
            if (IsWatchedParty(q->receiver)) r.silent.insert(q->receiver);
        if (questions.empty()) return;
        // Who still asks to be watched: a service without a watch-me row that is
        // stopped was stopped on purpose, and stays stopped.
        const auto watched = r.db->ReadWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrWatchdog);
        if (!watched) return;
        std::set<TWDMessageSenderReceiver> watchedParties;
        for (const auto& w : *watched) watchedParties.insert(w->sender);
        for (const auto& q : questions) {
            if (!IsWatchedParty(q->receiver) || !IsTimeoutExpired(r.aliveTimeout, r.minute, AgeOf(r, *q, true)))
                continue;
            const std::string name = GetServiceName(q->receiver);
            if (!watchedParties.count(q->receiver) && r.Outside([&] { return TSystemUtils::IsServiceStopped(name); })) {
                Log(op, "Service stopped on purpose, question removed for", name, llInfo);
                r.silent.erase(q->receiver);
                r.db->RemoveWDMessage(q->id);
                continue;
            }
            Log(op, "Service down. Restarting", name, llInfo);
            r.silent.erase(q->receiver);
            r.db->RemoveWDMessage(q->id);
            KillProcess(&r, op, q->receiver);
            DoStartService(r, q->receiver);
        }
    });
}

void TDADADaz::SendAreYouAliveMessages(CheckRun& r) {
    static constexpr const char* op = "SendAreYouAliveMessages";
    RunCheck(r, op, [&] {
        // A question is added only when none is open: a failed read must not read as "none".
        const auto questions = r.db->ReadWDMessages(wdmtAreYouAlive, wdmsrUnknown, wdmsrUnknown);
        if (!Sight(r, questions)) return;
        std::set<TWDMessageSenderReceiver> asked;
        for (const auto& q : *questions) asked.insert(q->receiver);
        for (const auto& w : r.db->GetWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrUnknown)) {
            if (asked.count(w->sender)) continue;
            const std::string name = GetServiceName(w->sender);
            if (!r.Outside([&] { return TSystemUtils::IsServiceActive(name); })) continue;
            if (r.db->AddWDMessage(wdmtAreYouAlive, wdmsrWatchdog, w->sender, datetime::Now())) {
                asked.insert(w->sender);
                SightWritten(r, wdmtAreYouAlive, w->sender);
                Log(op, "Send message for", name, llDebug);
            }
        }
    });
}

void TDADADaz::CheckWatchByMeMessages(CheckRun& r) {
    static constexpr const char* op = "CheckWatchByMeMessages";
    RunCheck(r, op, [&] {
        for (const auto& w : r.db->GetWDMessages(wdmtWatchByMe, wdmsrUnknown, wdmsrUnknown)) {
            if (!IsWatchedParty(w->sender)) continue;
            const std::string name = GetServiceName(w->sender);
            if (r.Outside([&] { return TSystemUtils::IsServiceActive(name); })) {
                Log(op, "Successful", name, llDebug);
                continue;
            }
            // While the watchdog itself starts or stops the service, the earlier checks are in charge.
            bool inHand = false;
            for (const TWDMessageType type :
                 {wdmtWDogStoppingService, wdmtWDogStartingService, wdmtWDogStoppingServiceForRestart}) {
                const auto pending = r.db->ReadWDMessages(type, wdmsrUnknown, w->sender);
                // Unknown counts as in hand: better one tick late than a second start.
                if (!pending || !pending->empty()) inHand = true;
            }
            if (inHand) continue;
            Log(op, "Starting service ", name, llInfo);
            DoStartService(r, w->sender);
        }
    });
}

}  // namespace talvo::watchdog
