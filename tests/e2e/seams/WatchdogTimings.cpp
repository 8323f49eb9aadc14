// Linked only into the test build of watchgate: TALVOSMS_TEST_WATCHDOG_MINUTE_MS
// makes the minute of Watchgate.ini that many milliseconds, and the check's deadline
// half of it, so that the tests run the check cycle quickly.
#include <chrono>
#include <cstdlib>

#include "watchdog/DADADaz.h"

namespace {

void ShortenTimings(talvo::watchdog::TDADADaz& dog) {
    const char* ms = std::getenv("TALVOSMS_TEST_WATCHDOG_MINUTE_MS");
    if (!ms || !*ms) return;
    const long minute = std::strtol(ms, nullptr, 10);
    if (minute <= 0) return;
    dog.fMinute = std::chrono::milliseconds(minute);
    dog.fCheckDeadline = std::chrono::milliseconds(minute / 2);
}

[[maybe_unused]] const bool installed = (talvo::watchdog::TDADADaz::gAdjustForTests = &ShortenTimings, true);

}  // namespace
