#pragma once
// A campaign's knobs: numbers from the environment.
#include <cstdlib>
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

}  // namespace talvo::test
