// The modem driver sending 200 queued SMS through the fake modem, whose every
// submitted message takes a simulated air time before its answer, in one tick of
// the real service (database, recording, status reports). Reported: the CPU time
// of this process (the driver with its embedded database engine; the fake runs in
// a process of its own) per SMS, and its share of the wall time.
// Goal: under 1% of the wall time.
//
// TALVO_BENCH_MODEM_SMS sets the SMS per run and TALVO_BENCH_MODEM_AIR_MS the air
// time in milliseconds (default 200), for a quick look.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/DateTime.h"
#include "core/ModemSettings.h"
#include "core/ProgramLog.h"
#include "data/TestConnection.h"
#include "modem/FakeModem.h"
#include "modem/TalvoModemgate.h"
#include "support/FirebirdTestDb.h"

namespace {

using namespace talvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}
const int kSms = EnvInt("TALVO_BENCH_MODEM_SMS", 200);
const int kAirMs = EnvInt("TALVO_BENCH_MODEM_AIR_MS", 200);
constexpr const char* kPhone = "+4915100000";

double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ModemSend(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        test::TempAppDir app;
        SetLogFileName(app / "modemgate.log");
        {
            TSettingsXML settings(app / "settings.xml");
            settings.ClearModems();
            settings.SetLogLevel(llInfo);
            settings.AddModem(std::make_shared<TModemSettings>("COM7", "1234", kPhone, true, true,
                                                               std::vector<std::string>{}, 115200, smsptDontSend,
                                                               std::vector<std::string>{}, "", "", 0));
            settings.SaveSettings();
        }
        test::FakeModem fake({{"air_time", kAirMs / 1000.0},
                              {"storages", {{"list", {"SM"}}, {"totals", {{"SM", 4}}}}}});
        test::TestConnection db(app.path());
        db.ConnectToDB();
        for (int i = 0; i < kSms; ++i)
            db.AddSMSToModemSMSes(0, 1, "COM7", kPhone, "4917012" + std::to_string(10000 + i),
                                  "Meeting moved to 15:00, room " + std::to_string(i),
                                  datetime::IncDay(datetime::Now(), 1));
        EventLoop loop;
        modem::TTalvoModemgate service(loop);  // the system's own pauses
        service.SetApplicationPath(app.path());
        service.SetDeviceFolder(fake.Folder());
        bool started = false;
        service.ServiceStart(started);
        state.ResumeTiming();

        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = Clock::now();
        service.UtmrMainTimer();
        const double cpu = ProcessCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();

        state.PauseTiming();
        const int64_t sent = db.Scalar("select count(*) from modem_smses where sms_type = 4");
        if (sent != kSms) state.SkipWithError("not every SMS was sent");
        state.counters["sms"] = static_cast<double>(sent);
        state.counters["wall_s"] = wall;
        state.counters["cpu_ms_per_sms"] = cpu * 1000.0 / static_cast<double>(kSms);
        state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
        bool stopped = false;
        service.ServiceStop(stopped);
        SetLogFileName("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModemSend)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
