/*
 * Converts between date values, calendar parts, system time and text. A date value is a double in
 * Delphi style: whole days since 1899-12-30, with the time of day as the fraction. Decode and the
 * Inc functions first turn it into whole milliseconds, so the rounding errors of doubles do not
 * add up. Now, Date and Time read a clock that SetClock can replace for the whole process, and
 * conversions to and from system time use the local time zone. The Try functions report bad input
 * as false, while the Encode functions throw EConvertError.
 */
#include "core/DateTime.h"

#include <cmath>
#include <mutex>

#include "core/Exceptions.h"

namespace talvo::datetime {

namespace {
constexpr int64_t kMsPerDay = 86400000;

// Guards gClock, which is empty while the system clock is in use.
std::mutex gClockLock;
Clock gClock;

// Days from 0001-01-01 (proleptic Gregorian) to the given date.
constexpr int64_t DaysFromCivil(int y, int m, int d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    // The calendar repeats every 400 years, which are 146097 days. The adjustment for negative
    // years makes the division round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March; 153 days is the length of five months from March on. For 1 May the month
    // index is 2, and (153 * 2 + 2) / 5 = 61, the days of March and April.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;  // days since 1970-01-01
}

// The exact inverse of DaysFromCivil, with the same March-based year; the two must be changed
// together.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. Day 1460 is the leap day that
    // ends the fourth year: (1460 - 1) / 365 = 3 keeps it there, where 1460 / 365 would begin the
    // next.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the calendar year they were taken from.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// constexpr: dates encoded while other files initialise their globals need it.
constexpr int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // relative to 1970-01-01

// Total milliseconds since 1899-12-30 00:00, Delphi style (the fraction is always
// the time of day, also for negative values).
int64_t ToMs(TDateTime dt) {
    // Day and fraction are separated before scaling because the fraction has no sign of its own:
    // -1.75 is day -1 at 18:00, so -86400000 + 64800000 = -21600000.
    const double day = std::trunc(dt);
    const double frac = std::fabs(dt - day);
    int64_t ms = static_cast<int64_t>(day) * kMsPerDay + std::llround(frac * kMsPerDay);
    return ms;
}

TDateTime FromMs(int64_t ms) {
    // Rounds down for negative values too, so rest lies between 0 and one day. -21600000 gives day
    // -1 and rest 64800000, which is written back as -1.75.
    const int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    const int64_t rest = ms - day * kMsPerDay;
    const double frac = static_cast<double>(rest) / kMsPerDay;
    // Before the epoch the fraction still counts forward from midnight (Delphi).
    return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

void Append2(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}
}  // namespace

void SetClock(Clock clock) {
    std::lock_guard<std::mutex> g(gClockLock);
    gClock = std::move(clock);
}

std::chrono::system_clock::time_point ClockNow() {
    {
        // The replaced clock runs under the lock, so it must not call SetClock or ClockNow itself.
        std::lock_guard<std::mutex> g(gClockLock);
        if (gClock) return gClock();
    }
    return std::chrono::system_clock::now();
}

TDateTime Now() { return FromTimePoint(ClockNow()); }
TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // An impossible month gives 0 days and never reaches the table.
    if (m < 1 || m > 12) return 0;
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool IsValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool TryEncodeDate(int y, int m, int d, TDateTime& out) {
    if (!IsValidDate(y, m, d)) return false;
    // Both numbers count from 1970-01-01, so their difference counts from 1899-12-30: 1900-01-01
    // gives 2.
    out = static_cast<double>(DaysFromCivil(y, m, d) - kEpochOffset);
    return true;
}

bool TryEncodeTime(int h, int n, int s, int ms, TDateTime& out) {
    if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
    // The sum stays below 86400000 and fits an int. 18:00 is 64800000 ms and gives 0.75.
    out = static_cast<double>(((h * 60 + n) * 60 + s) * 1000 + ms) / kMsPerDay;
    return true;
}

TDateTime EncodeDate(int y, int m, int d) {
    TDateTime r;
    if (!TryEncodeDate(y, m, d, r)) throw EConvertError("Invalid argument to date encode");
    return r;
}

TDateTime EncodeTime(int h, int n, int s, int ms) {
    TDateTime r;
    if (!TryEncodeTime(h, n, s, ms, r)) throw EConvertError("Invalid argument to time encode");
    return r;
}

TDateTime EncodeDateTime(const DateParts& p) {
    return EncodeDate(p.year, p.month, p.day) + EncodeTime(p.hour, p.minute, p.second, p.msec);
}

DateParts Decode(TDateTime dt) {
    const int64_t ms = ToMs(dt);
    // The same rounding down as in FromMs: a moment before 1899-12-30 belongs to the day that
    // began before it, and the time of day is never negative.
    int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    int64_t rest = ms - day * kMsPerDay;
    DateParts p;
    CivilFromDays(day + kEpochOffset, p.year, p.month, p.day);
    p.hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    p.minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    p.second = static_cast<int>(rest / 1000);
    p.msec = static_cast<int>(rest % 1000);
    return p;
}

// Decode rounds to the millisecond first, so a value less than half a millisecond before midnight
// counts as the next day. A year outside 1 to 9999 throws.
TDateTime DateOf(TDateTime dt) {
    const DateParts p = Decode(dt);
    return EncodeDate(p.year, p.month, p.day);
}

TDateTime TimeOf(TDateTime dt) {
    const DateParts p = Decode(dt);
    return EncodeTime(p.hour, p.minute, p.second, p.msec);
}

int DayOfWeek(TDateTime dt) {
    const int64_t days = ToMs(dt) / kMsPerDay;  // 1899-12-30 was a Saturday
    // Day 0 gives 6 and thus 7 for Saturday; day 1 gives 0 and thus 1 for Sunday.
    int r = static_cast<int>(((days % 7) + 7 + 6) % 7);  // 0 = Sunday
    return r + 1;
}

// Days may be fractional: 0.5 adds 43200000 ms. The result is rounded to whole milliseconds.
TDateTime IncDay(TDateTime dt, double days) { return FromMs(ToMs(dt) + std::llround(days * kMsPerDay)); }
TDateTime IncHour(TDateTime dt, int64_t h) { return FromMs(ToMs(dt) + h * 3600000); }
TDateTime IncMinute(TDateTime dt, int64_t n) { return FromMs(ToMs(dt) + n * 60000); }
TDateTime IncSecond(TDateTime dt, int64_t s) { return FromMs(ToMs(dt) + s * 1000); }

TDateTime IncMonth(TDateTime dt, int months) {
    DateParts p = Decode(dt);
    // Months are counted from year 0 with January as 0, so the year carries over by itself:
    // December 2023 plus 2 is 24289, which is year 2024, index 1, February.
    int total = p.year * 12 + (p.month - 1) + months;
    p.year = total / 12;
    p.month = total % 12 + 1;
    // Keeps the day inside the shorter month: 31 January 2024 plus one month is 29 February.
    // Adding the months one by one can therefore end on another day than adding them at once.
    p.day = std::min(p.day, DaysInMonth(p.year, p.month));
    return EncodeDateTime(p);
}

// Positive when b is later than a, negative when it is earlier.
int64_t MillisecondsBetween(TDateTime a, TDateTime b) { return ToMs(b) - ToMs(a); }

TDateTime FromTm(const std::tm& tm, int msec) {
    // std::tm counts years from 1900 and months from 0. It may also hold second 60 for a leap
    // second, which EncodeTime would refuse, so that becomes 59.
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59), msec);
}

TDateTime FromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
    // Rounds down before 1970 so that msec stays within 0 to 999: -1 ms becomes second -1 and 999
    // ms.
    time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int msec = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return FromTm(tm, msec);
}

std::chrono::system_clock::time_point ToTimePoint(TDateTime dt) {
    const DateParts p = Decode(dt);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    // Lets mktime find out whether summer time applies on that date. A fixed 0 would shift summer
    // dates by an hour in zones that have it.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(p.msec);
}

TDateTime FromTimeT(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return FromTm(tm);
}

time_t ToTimeT(TDateTime dt) { return std::chrono::system_clock::to_time_t(ToTimePoint(dt)); }

// Letters work in either case. Minutes are n and months are m, so a field's meaning never depends
// on its neighbours. Characters without a meaning are copied as they stand.
std::string Format(std::string_view fmt, TDateTime dt) {
    const DateParts p = Decode(dt);
    std::string out;
    size_t i = 0;
    // Length of the run of one letter from the current place, in either case.
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < fmt.size() && (fmt[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < fmt.size()) {
        const char c = fmt[i];
        const char lc = static_cast<char>(c | 0x20);
        if (c == '"' || c == '\'') {
            size_t end = fmt.find(c, i + 1);
            // A quote without its partner runs to the end of the format. The other kind of quote
            // inside is plain text.
            if (end == std::string_view::npos) end = fmt.size();
            out.append(fmt.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        // The slash stands for the date separator, which is fixed as a dot here; a real slash has
        // to be quoted.
        if (c == '/') {
            out += '.';
            ++i;
            continue;
        }
        const size_t n = (lc >= 'a' && lc <= 'z') ? run(lc) : 0;
        switch (n ? lc : 0) {
            case 'd':
                if (n == 1) out += std::to_string(p.day);
                else Append2(out, p.day);
                // One field takes at most two letters; what remains of a longer run starts a new
                // field.
                i += std::min<size_t>(n, 2);
                continue;
            case 'm':
                if (n == 1) out += std::to_string(p.month);
                else Append2(out, p.month);
                i += std::min<size_t>(n, 2);
                continue;
            case 'y':
                // Three or four letters give the year padded to four digits; one or two give its
                // last two digits, so 2024 becomes "24".
                if (n >= 3) {
                    const std::string y = std::to_string(p.year);
                    out.append(y.size() < 4 ? 4 - y.size() : 0, '0');
                    out += y;
                    i += 4 <= n ? 4 : n;
                } else {
                    Append2(out, p.year % 100);
                    i += n;
                }
                continue;
            case 'h':
                if (n == 1) out += std::to_string(p.hour);
                else Append2(out, p.hour);
                i += std::min<size_t>(n, 2);
                continue;
            case 'n':
                if (n == 1) out += std::to_string(p.minute);
                else Append2(out, p.minute);
                i += std::min<size_t>(n, 2);
                continue;
            case 's':
                if (n == 1) out += std::to_string(p.second);
                else Append2(out, p.second);
                i += std::min<size_t>(n, 2);
                continue;
            case 'z':
                // Three letters give leading zeros, so 7 ms is "007"; fewer give the plain number
                // "7".
                if (n >= 3) {
                    out += static_cast<char>('0' + p.msec / 100);
                    Append2(out, p.msec % 100);
                    i += 3;
                } else {
                    out += std::to_string(p.msec);
                    i += n;
                }
                continue;
            default:
                out += c;
                ++i;
        }
    }
    return out;
}

std::string ToString(TDateTime dt) { return Format("dd.mm.yyyy hh:nn:ss", dt); }

namespace {
// Reads up to maxDigits digits from s at i and leaves i behind them; too few give false. The digit
// limit also keeps v from overflowing, and signs and spaces are not accepted.
bool ReadInt(std::string_view s, size_t& i, int minDigits, int maxDigits, int& v) {
    int n = 0;
    v = 0;
    while (i < s.size() && n < maxDigits && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        ++i;
        ++n;
    }
    return n >= minDigits;
}
}  // namespace

bool TryParseDottedDate(std::string_view s, TDateTime& out) {
    size_t i = 0;
    int d, m, y;
    // The separator is stepped over inside the condition, after the length check that keeps s[i]
    // within the text.
    if (!ReadInt(s, i, 1, 2, d) || i >= s.size() || s[i++] != '.') return false;
    if (!ReadInt(s, i, 1, 2, m) || i >= s.size() || s[i++] != '.') return false;
    // The year needs exactly four digits and must end the text: "1.2.2024" passes, "1.2.24" does
    // not. out is written only when the date exists.
    if (!ReadInt(s, i, 4, 4, y) || i != s.size()) return false;
    return TryEncodeDate(y, m, d, out);
}

bool TryParseIsoDate(std::string_view s, TDateTime& out) {
    size_t i = 0;
    int y, m, d;
    if (!ReadInt(s, i, 4, 4, y) || i >= s.size() || s[i++] != '-') return false;
    if (!ReadInt(s, i, 1, 2, m) || i >= s.size() || s[i++] != '-') return false;
    if (!ReadInt(s, i, 1, 2, d)) return false;
    // Date and time are collected in locals, so out stays untouched when the time part turns out
    // to be bad.
    TDateTime date;
    if (!TryEncodeDate(y, m, d, date)) return false;
    if (i == s.size()) {
        out = date;
        return true;
    }
    // One space or a T may divide date and time. Once it is there, hours and minutes are required.
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    int h, n, sec = 0;
    if (!ReadInt(s, i, 1, 2, h) || i >= s.size() || s[i++] != ':') return false;
    if (!ReadInt(s, i, 2, 2, n)) return false;
    // Seconds are optional and default to 0. Fractions or a zone suffix leave text over and are
    // refused.
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!ReadInt(s, i, 2, 2, sec)) return false;
    }
    if (i != s.size()) return false;
    TDateTime t;
    if (!TryEncodeTime(h, n, sec, 0, t)) return false;
    out = date + t;
    return true;
}

}  // namespace talvo::datetime
