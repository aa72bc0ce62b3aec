// Calendar time: the clock, calendar conversion, parsing and formatting.
#include "runtime/SystemTime.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/HVNString.h"
#include "runtime/NumberText.h"
#include "runtime/Tokenizer.h"

// Keeps a moment as one signed count of 100-nanosecond ticks since 1601-01-01 and converts it to
// and from calendar fields. The clock constructor writes that count directly, while parsed text
// and separate numbers go through one range check that falls back to an invalid zero. Arithmetic
// touches the count alone and wraps at its ends. Getters and formatting work the fields out afresh
// from the count on each call.
struct SystemTime::Fields {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

namespace {

constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// The range a file time can hold as calendar fields.
constexpr int kFirstYear = 1601;
// The end of 30827 lies about 10,674,942 days after 1601, within the 10,675,199 whole days a
// signed 64-bit tick count can reach; one more full year would overflow.
constexpr int kLastYear = 30827;

// Rounds down where C++ division truncates toward zero, so a time before 1601 lands on the
// previous day: floorDiv(-1, 7) is -1 and floorMod(-1, 7) is 6. The divisor must be positive.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 0000-03-01. Counting years from March puts the leap day at the end of a year, so
// the month lengths before it are fixed and the 400-year cycle (146097 days) repeats exactly.
constexpr int64_t daysFromMarchZero(int64_t year, int month, int day) {
  // January and February close the year begun the March before, so 1970-01-01 counts as day 306 of
  // 1969.
  if (month <= 2) --year;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  return era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
}

constexpr int64_t kDaysTo1601 = daysFromMarchZero(1601, 1, 1);
constexpr int64_t kTicksTo1970 = (daysFromMarchZero(1970, 1, 1) - kDaysTo1601) * kTicksPerDay;
static_assert(kTicksTo1970 == 11644473600LL * kTicksPerSecond);

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromMarchZero.
CivilDate civilFromDays(int64_t days) {
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
  // 146096 - 100 + 4 - 1 is 145999 and yields 399; without the final term it would yield 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Undoes the month formula: day 30 gives 152 / 153 = 0, March, and day 31 gives 157 / 153 = 1,
  // April.
  const int marchMonth = static_cast<int>((5 * dayOfYear + 2) / 153);  // 0 = March
  const int day = static_cast<int>(dayOfYear - (153 * marchMonth + 2) / 5 + 1);
  const int month = marchMonth < 10 ? marchMonth + 3 : marchMonth - 9;
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Arithmetic at the ends of the range wraps rather than overflow.
int64_t addTicks(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t subtractTicks(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t currentFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut to whole milliseconds before scaling, so 1999999 ns adds 10000 ticks.
  return kTicksTo1970 + now.tv_sec * kTicksPerSecond + now.tv_nsec / 1000000 * kTicksPerMillisecond;
}

}  // namespace

SystemTime::SystemTime() : fileTime_(currentFileTime()) {}

// Stays the invalid zero time unless the text reads.
SystemTime::SystemTime(const HVNString& text) : valid_(false) {
  Tokenizer parts(text.c_str(), ' ');
  if (parts.count() != 2) return;
  Tokenizer time(parts.getToken(1), ':');
  if (time.count() != 3) return;
  const char* date = parts.getToken(0);
  Tokenizer dashed(date, '-');
  int year, month, day;
  // Dashes mean year first and slashes month first: 2024-03-05 and 3/5/2024 name the same day.
  if (dashed.count() == 3) {
    year = atoiSaturating(dashed.getToken(0));
    month = atoiSaturating(dashed.getToken(1));
    day = atoiSaturating(dashed.getToken(2));
  } else {
    Tokenizer slashed(date, '/');
    if (slashed.count() != 3) return;
    month = atoiSaturating(slashed.getToken(0));
    day = atoiSaturating(slashed.getToken(1));
    year = atoiSaturating(slashed.getToken(2));
  }
  // The seconds may carry a fraction. The milliseconds are the truncated product, so a fraction
  // that binary floating point cannot hold exactly may read one millisecond low.
  const double seconds = std::atof(time.getToken(2));
  if (!(seconds >= 0.0 && seconds < 60.0)) return;  // also refuses NaN before any conversion
  assign(year, month, day, atoiSaturating(time.getToken(0)), atoiSaturating(time.getToken(1)),
         static_cast<int>(seconds), static_cast<int>(seconds * 1000.0) % 1000);
}

SystemTime::SystemTime(int year, int month, int day, int hour, int minute, int second,
                       int milliseconds) {
  assign(year, month, day, hour, minute, second, milliseconds);
}

void SystemTime::assign(int year, int month, int day, int hour, int minute, int second,
                        int milliseconds) {
  // The month test must come before daysInMonth, which uses the month as a table index.
  valid_ = year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= daysInMonth(year, month) && hour >= 0 && hour < 24 && minute >= 0 &&
           minute < 60 && second >= 0 && second < 60 && milliseconds >= 0 && milliseconds < 1000;
  if (!valid_) {
    // 1601-01-01 00:00 also has the count 0, so only valid_ tells it from a refused date.
    fileTime_ = 0;
    return;
  }
  const int64_t days = daysFromMarchZero(year, month, day) - kDaysTo1601;
  const int64_t secondsOfDay = (hour * 60 + minute) * 60 + second;
  fileTime_ =
      days * kTicksPerDay + secondsOfDay * kTicksPerSecond + milliseconds * kTicksPerMillisecond;
}

SystemTime SystemTime::now() { return SystemTime(); }

void SystemTime::addMilliseconds(int64_t n) {
  // Multiplying as unsigned makes a huge n wrap instead of overflowing a signed product; a
  // negative n still moves the time back.
  fileTime_ = addTicks(
      fileTime_,
      static_cast<int64_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(kTicksPerMillisecond)));
}

void SystemTime::subtractMilliseconds(int n) {
  fileTime_ = addTicks(fileTime_, int64_t{n} * -kTicksPerMillisecond);
}

// Leaves a span instead of a moment, to be read with toMilliseconds; the calendar getters would
// count it from 1601.
void SystemTime::subtract(const SystemTime& other) {
  fileTime_ = subtractTicks(fileTime_, other.fileTime_);
}

// Positive when this time is the later one; part milliseconds are dropped toward zero, so 15000
// ticks give 1 and -9999 give 0.
int64_t SystemTime::millisecondsSince(const SystemTime& other) const {
  return subtractTicks(fileTime_, other.fileTime_) / kTicksPerMillisecond;
}

int64_t SystemTime::toMilliseconds() const { return fileTime_ / kTicksPerMillisecond; }

// A count of -10000 gives day -1 and 86399999 ms of the day, read as Sunday 1600-12-31
// 23:59:59.999.
SystemTime::Fields SystemTime::fields() const {
  const int64_t days = floorDiv(fileTime_, kTicksPerDay);
  const int64_t millisecondsOfDay = floorMod(fileTime_, kTicksPerDay) / kTicksPerMillisecond;
  const CivilDate date = civilFromDays(days + kDaysTo1601);
  const int64_t dayOfWeek = floorMod(days + 1, 7);  // 1601-01-01 was a Monday
  // Values follow the declaration order of Fields, with dayOfWeek between month and day; swapping
  // two would still compile.
  return {static_cast<uint16_t>(date.year),
          static_cast<uint16_t>(date.month),
          static_cast<uint16_t>(dayOfWeek),
          static_cast<uint16_t>(date.day),
          static_cast<uint16_t>(millisecondsOfDay / 3600000),
          static_cast<uint16_t>(millisecondsOfDay / 60000 % 60),
          static_cast<uint16_t>(millisecondsOfDay / 1000 % 60),
          static_cast<uint16_t>(millisecondsOfDay % 1000)};
}

uint16_t SystemTime::year() const { return fields().year; }
uint16_t SystemTime::month() const { return fields().month; }
uint16_t SystemTime::dayOfWeek() const { return fields().dayOfWeek; }
uint16_t SystemTime::day() const { return fields().day; }
uint16_t SystemTime::hour() const { return fields().hour; }
uint16_t SystemTime::minute() const { return fields().minute; }
uint16_t SystemTime::second() const { return fields().second; }
uint16_t SystemTime::milliseconds() const { return fields().milliseconds; }

HVNString SystemTime::text(int kind) const {
  HVNString out;
  format(out, kind);
  return out;
}

// Appends to whatever out already holds. An unknown kind adds a message naming it rather than
// failing.
void SystemTime::format(HVNString& out, int kind) const {
  const Fields f = fields();
  char text[64];
  switch (kind) {
    case 0:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day,
                    f.hour, f.minute, f.second, f.milliseconds);
      break;
    case 1:
      std::snprintf(text, sizeof text, "%02d.%02d.%04d-%02d.%02d.%02d", f.month, f.day, f.year,
                    f.hour, f.minute, f.second);
      break;
    case 2:
      std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", f.hour, f.minute, f.second,
                    f.milliseconds);
      break;
    default:
      std::snprintf(text, sizeof text, "Unknown Time Format %d Requested", kind);
      break;
  }
  out += HVNString(text);
}
