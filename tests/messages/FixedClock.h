#pragma once
// Puts "now" at a fixed local time for the life of the object.
#include <string>

#include "core/DateTime.h"

namespace talvo::test {

class FixedClock {
public:
    explicit FixedClock(TDateTime now) : now_(now) {
        const auto tp = datetime::ToTimePoint(now);
        datetime::SetClock([tp] { return tp; });
    }
    ~FixedClock() { datetime::SetClock(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    TDateTime now() const { return now_; }

private:
    TDateTime now_;
};

inline TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    return datetime::EncodeDate(y, m, d) + datetime::EncodeTime(h, n, s, 0);
}

// Whole seconds are all the requests carry.
inline std::string Stamp(TDateTime dt) { return datetime::Format("yyyy-mm-dd hh:nn:ss", dt); }

}  // namespace talvo::test
