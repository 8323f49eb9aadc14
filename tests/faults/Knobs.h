#pragma once
// A campaign's knobs: numbers from the environment.
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace talvo::test {

inline int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    try {
        return std::stoi(v);
    } catch (const std::exception&) {
        return fallback;
    }
}

// TALVO_FAULTS_SEED, or a random seed: the whole unsigned range, as it is printed,
// so that a run replays from its printed seed.
inline unsigned EnvSeed() {
    const char* v = std::getenv("TALVO_FAULTS_SEED");
    if (v && *v) {
        try {
            return static_cast<unsigned>(std::stoul(v));
        } catch (const std::exception&) {
        }
    }
    return std::random_device{}();
}

}  // namespace talvo::test
