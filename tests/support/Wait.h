#pragma once
// Waiting in a test for what another thread or process does.
#include <chrono>
#include <functional>
#include <thread>

namespace talvo::test {

// Asks the condition every step until it holds or the limit has passed; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace talvo::test
