#pragma once
// Date and time values as the system stores and formats them: a TDateTime is the
// number of days since 1899-12-30 in local time, the fraction being the time of
// day; 0 stands for "no date". The clock is injectable so that tests can move time.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace talvo {

using TDateTime = double;

struct DateParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

namespace datetime {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock of Now(); an empty function restores the system clock.
void SetClock(Clock clock);
std::chrono::system_clock::time_point ClockNow();

TDateTime Now();
TDateTime Date();
TDateTime Time();

bool IsValidDate(int year, int month, int day);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Throws EConvertError for an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
TDateTime EncodeDateTime(const DateParts& p);
DateParts Decode(TDateTime dt);

TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);
int DayOfWeek(TDateTime dt);  // 1 = Sunday ... 7 = Saturday, as Delphi's DayOfWeek
TDateTime IncDay(TDateTime dt, double days);
TDateTime IncHour(TDateTime dt, int64_t hours);
TDateTime IncMinute(TDateTime dt, int64_t minutes);
TDateTime IncSecond(TDateTime dt, int64_t seconds);
TDateTime IncMonth(TDateTime dt, int months);
// Whole milliseconds between two values (b - a).
int64_t MillisecondsBetween(TDateTime a, TDateTime b);

// Local wall-clock conversions.
TDateTime FromTimePoint(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point ToTimePoint(TDateTime dt);
TDateTime FromTimeT(time_t t);
time_t ToTimeT(TDateTime dt);
TDateTime FromTm(const std::tm& tm, int msec = 0);

// Delphi FormatDateTime with fixed separators ("." for dates, ":" for times):
// d dd m mm yy yyyy h hh n nn s ss z zzz, quoted literals, everything else copied.
std::string Format(std::string_view fmt, TDateTime dt);
// The short date and long time of the fixed format: "dd.mm.yyyy hh:nn:ss".
std::string ToString(TDateTime dt);

// Parses "dd.mm.yyyy" (also d.m.yyyy); false when the text is no valid date.
bool TryParseDottedDate(std::string_view s, TDateTime& out);
// Parses "yyyy-mm-dd", optionally followed by a time "hh:nn[:ss]" after a blank or "T".
bool TryParseIsoDate(std::string_view s, TDateTime& out);

}  // namespace datetime
}  // namespace talvo
