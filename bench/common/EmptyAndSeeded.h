#pragma once
// What the plain benchmark programs share: their "--name value" options, and one
// run on an empty database and one on a seeded one, printed beside the machine's load.
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace talvo::bench {

using OptionSetters = std::map<std::string, std::function<void(const std::string& value)>>;

// Hands each "--name value" pair to its setter; false (after saying so) for a name
// not known.
inline bool ReadOptions(int argc, char** argv, const OptionSetters& setters) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto setter = setters.find(argv[i]);
        if (setter == setters.end()) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        }
        setter->second(argv[i + 1]);
    }
    return true;
}

// The machine's one-minute load: synchronous page writes and the wake-ups after
// them make every figure of these benchmarks sensitive to what else the machine runs.
inline double LoadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// `run(seeded)` on the databases `only` names ("empty", "seeded", or "" for both),
// then `print(empty, seeded)` (nullptr for one not run) and the machine's load. The
// program's exit code: 1 (after saying why) when a run raised.
template <class Figures, class Run, class Print>
int RunEmptyAndSeeded(const char* program, const std::string& only, Run&& run, Print&& print) {
    try {
        const double loadBefore = LoadAverage();
        std::optional<Figures> empty, seeded;
        if (only.empty() || only == "empty") empty = run(false);
        if (only.empty() || only == "seeded") seeded = run(true);
        print(empty ? &*empty : nullptr, seeded ? &*seeded : nullptr);
        std::printf("machine load average: %.1f at the start, %.1f at the end\n", loadBefore, LoadAverage());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

}  // namespace talvo::bench
