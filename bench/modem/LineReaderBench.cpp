// The modem's line reader fed a run of bytes without a line end, one byte per read
// (the worst a slow or babbling line can do), at 1x, 4x and 8x the run length. The
// time per byte must stay flat: the reader scans only the new bytes and drops a line
// over its cap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "core/ProgramLog.h"
#include "modem/FakePort.h"
#include "modem/ModemController.h"

namespace {

using namespace talvo;

void BM_LineReaderByteByByte(benchmark::State& state) {
    gLogLevel = llTurnOff;
    const auto bytes = static_cast<size_t>(state.range(0));
    auto port = std::make_shared<test::FakePort>();
    modem::TModemController modem(port, modem::ModemTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(0)});
    const uint8_t x = 'x';
    for (auto _ : state) {
        for (size_t i = 0; i < bytes; ++i) modem.ReceiveData(&x, 1);
        const uint8_t end[] = {'\r', '\n'};
        modem.ReceiveData(end, sizeof end);
    }
    state.counters["s_per_byte"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_LineReaderByteByByte)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
