/*
 * Exercises a calendar time that counts milliseconds from the start of 1601, covering how it is
 * built from text, fields or the clock, and then formatted, shifted and compared. Most tests walk
 * a table: a text is parsed, perhaps moved by some milliseconds, and formatted back for a string
 * comparison. Parsing and kind 0 formatting therefore underlie most checks, and a fault in either
 * shows up in several tests at once. The tests share no state and can run in any order.
 */
#include "runtime/SystemTime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <string>

#include "runtime/HVNString.h"

namespace {

// The buffer starts empty because format() appends to it. Returning std::string copies the
// characters out before the local buffer is destroyed.
std::string formatted(const SystemTime& time, int kind = 0) {
  HVNString out("");
  time.format(out, kind);
  return out.c_str();
}

SystemTime parsed(const char* text) { return SystemTime(HVNString(text)); }

TEST(SystemTime, FormatsTheThreeKindsAndNamesAnUnknownOne) {
  const SystemTime time(2008, 1, 16, 18, 41, 20, 250);
  struct Case {
    int kind;
    const char* text;
  };
  const Case cases[] = {
      {0, "2008-01-16 18:41:20.250"},
      {1, "01.16.2008-18.41.20"},
      {2, "18:41:20.250"},
      {7, "Unknown Time Format 7 Requested"},
      {-1, "Unknown Time Format -1 Requested"},
  };
  for (const Case& c : cases) {
    HVNString out("log: ");
    // The "log: " prefix must survive, which proves that format() appends, even for the message
    // about an unknown kind.
    time.format(out, c.kind);
    EXPECT_STREQ(out.c_str(), (std::string("log: ") + c.text).c_str()) << "kind " << c.kind;
  }
  EXPECT_EQ(formatted(SystemTime(1601, 1, 1, 0, 0, 0, 7)), "1601-01-01 00:00:00.007");
}

TEST(SystemTime, ReadsBothFormsAndFillsInTheDayOfWeek) {
  struct Case {
    const char* text;
    const char* expected;  // kind 0
    int dayOfWeek;
  };
  // Digits after the point are a decimal fraction, not a millisecond count, so "20.5" gives 500
  // ms. Time parts need no zero padding on input, and weekdays count from Sunday as 0.
  const Case cases[] = {
      {"2008-01-16 18:41:20.250", "2008-01-16 18:41:20.250", 3},
      {"01/16/2008 18:41:20", "2008-01-16 18:41:20.000", 3},
      {"01/16/2008 18:41:20.5", "2008-01-16 18:41:20.500", 3},
      {"2008-02-29 00:00:00", "2008-02-29 00:00:00.000", 5},
      {"2000-02-29 23:59:59.999", "2000-02-29 23:59:59.999", 2},
      {"1601-01-01 00:00:00.000", "1601-01-01 00:00:00.000", 1},
      {"2007-12-31 9:5:7", "2007-12-31 09:05:07.000", 1},
      // The truncated product of a fraction binary floating point cannot hold reads 1 ms low.
      {"2008-01-16 18:41:01.001", "2008-01-16 18:41:01.000", 3},
  };
  for (const Case& c : cases) {
    const SystemTime time = parsed(c.text);
    // The 1601-01-01 row formats exactly like a refused text, so only isValid() tells them apart.
    EXPECT_TRUE(time.isValid()) << c.text;
    EXPECT_EQ(formatted(time), c.expected) << c.text;
    EXPECT_EQ(time.dayOfWeek(), c.dayOfWeek) << c.text;
  }
}

TEST(SystemTime, FieldsAreReadable) {
  const SystemTime time = parsed("2008-01-16 18:41:20.250");
  EXPECT_EQ(time.year(), 2008);
  EXPECT_EQ(time.month(), 1);
  EXPECT_EQ(time.day(), 16);
  EXPECT_EQ(time.dayOfWeek(), 3);
  EXPECT_EQ(time.hour(), 18);
  EXPECT_EQ(time.minute(), 41);
  EXPECT_EQ(time.second(), 20);
  EXPECT_EQ(time.milliseconds(), 250);
}

TEST(SystemTime, RefusedTextsGiveTheInvalidZeroTime) {
  // The odd seconds each defeat a simpler check. -0.5 would truncate to an acceptable 0, nan fails
  // every ordered comparison and so slips past tests for "too small" or "too large", and 1e300
  // does not fit an integer, so the range has to be checked before converting.
  const char* texts[] = {
      "",
      "garbage",
      "2008-01-16",               // no time
      "2008-01-16 18:41",         // two time parts
      "2008-01-16 18:41:20:5",    // four time parts
      "2008-01-16  18:41:20",     // two blanks make three tokens
      "2008-01-16 18:41:20 UTC",  // three tokens
      "2008-01-16T18:41:20",      // one token
      "2008.01.16 18:41:20",      // neither dashes nor slashes
      "2008-01 18:41:20",
      "2008-13-01 00:00:00",  // month 13
      "2008-00-10 00:00:00",
      "2008-04-31 00:00:00",  // April has 30 days
      "2008-01-00 00:00:00",
      "2100-02-29 00:00:00",  // 2100 is no leap year
      "2007-02-29 00:00:00",
      "1600-12-31 23:59:59",  // before the first file time
      "99999-01-01 00:00:00",
      "2008-01-16 24:00:00",
      "2008-01-16 18:60:00",
      "2008-01-16 18:41:60",
      "2008-01-16 -1:41:20",
      "2008-01-16 18:41:-0.5",
      "2008-01-16 18:41:nan",
      "2008-01-16 18:41:1e300",
      "99999999999/01/2008 00:00:00",  // atoi saturates, so no wrap back into range
  };
  for (const char* text : texts) {
    const SystemTime time = parsed(text);
    EXPECT_FALSE(time.isValid()) << text;
    EXPECT_EQ(time.toMilliseconds(), 0) << text;
    EXPECT_EQ(formatted(time), "1601-01-01 00:00:00.000") << text;
  }
}

TEST(SystemTime, RefusedFieldsGiveTheInvalidZeroTime) {
  EXPECT_FALSE(SystemTime(2008, 2, 30, 0, 0, 0, 0).isValid());
  // A surplus of 1000 ms is refused rather than carried into the next second.
  EXPECT_FALSE(SystemTime(2008, 1, 1, 0, 0, 0, 1000).isValid());
  EXPECT_FALSE(SystemTime(2008, 1, 1, 0, 0, 0, -1).isValid());
  // Equality ignores validity: a refused time equals the first instant of 1601, so callers must
  // ask isValid().
  EXPECT_EQ(SystemTime(2008, 2, 30, 0, 0, 0, 0), SystemTime(1601, 1, 1, 0, 0, 0, 0));
  EXPECT_TRUE(SystemTime(30827, 12, 31, 23, 59, 59, 999).isValid());
}

TEST(SystemTime, MillisecondArithmeticCrossesCalendarBoundaries) {
  struct Case {
    const char* start;
    int milliseconds;
    const char* expected;
  };
  // INT_MAX is 2147483647 ms, or 24 days 20:31:23.647, which leads from January 1 to January 25.
  // INT_MIN reaches one millisecond further in the other direction.
  const Case cases[] = {
      {"2008-02-28 23:59:59.999", 1, "2008-02-29 00:00:00.000"},
      {"2008-01-01 00:00:00.500", -1000, "2007-12-31 23:59:59.500"},
      {"2100-02-28 23:59:59.999", 1, "2100-03-01 00:00:00.000"},
      {"2000-02-28 23:59:59.999", 1, "2000-02-29 00:00:00.000"},
      {"2008-03-01 00:00:00.000", -1, "2008-02-29 23:59:59.999"},
      {"2008-12-31 23:59:59.999", 1, "2009-01-01 00:00:00.000"},
      {"2008-04-30 12:00:00.000", 86400000, "2008-05-01 12:00:00.000"},
      {"2008-01-01 00:00:00.000", INT_MAX, "2008-01-25 20:31:23.647"},
      {"2008-01-01 00:00:00.000", INT_MIN, "2007-12-07 03:28:36.352"},
      {"2008-01-16 18:41:20.250", 0, "2008-01-16 18:41:20.250"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    SystemTime time = parsed(c.start);
    time.addMilliseconds(c.milliseconds);
    EXPECT_EQ(formatted(time), c.expected);
    EXPECT_EQ(time.millisecondsSince(parsed(c.start)), c.milliseconds);
    // Undoing INT_MIN means adding 2147483648, which a 32-bit int cannot hold, so the subtraction
    // must not negate its argument as an int.
    time.subtractMilliseconds(c.milliseconds);
    EXPECT_EQ(formatted(time), c.start);
  }
}

TEST(SystemTime, DayOfWeekFollowsArithmetic) {
  SystemTime time = parsed("2008-01-13 12:00:00");  // a Sunday
  // Fifteen days take the weekday from Saturday back to Sunday twice, at day 7 and day 14.
  for (int day = 0; day < 15; ++day) {
    EXPECT_EQ(time.dayOfWeek(), day % 7) << formatted(time);
    time.addMilliseconds(86400000);
  }
}

TEST(SystemTime, DifferencesAndMillisecondCounts) {
  const SystemTime earlier = parsed("2008-01-16 18:41:20.250");
  const SystemTime later = parsed("2008-01-17 18:41:20.252");
  EXPECT_EQ(later.millisecondsSince(earlier), 86400002);
  EXPECT_EQ(earlier.millisecondsSince(later), -86400002);
  EXPECT_EQ(earlier.millisecondsSince(earlier), 0);

  // subtract() turns the object itself into the difference, hence the copy. The result is still a
  // time counted from 1601-01-01, so one day and 2 ms formats as January 2 of that year.
  SystemTime difference = later;
  difference.subtract(earlier);
  EXPECT_EQ(difference.toMilliseconds(), 86400002);
  EXPECT_EQ(formatted(difference), "1601-01-02 00:00:00.002");

  EXPECT_EQ(parsed("1601-01-01 00:00:00.000").toMilliseconds(), 0);
  EXPECT_EQ(parsed("1601-01-02 00:00:00.001").toMilliseconds(), 86400001);
  // The Unix epoch lies 11644473600 seconds after the file-time epoch.
  EXPECT_EQ(parsed("1970-01-01 00:00:00").toMilliseconds(), 11644473600000LL);
}

TEST(SystemTime, ComparesInstants) {
  const SystemTime a = parsed("2008-01-16 18:41:20.250");
  const SystemTime b = parsed("01/16/2008 18:41:20.251");
  // 20.25 is exact in binary, so truncating the parsed seconds loses nothing and both ways of
  // building the time meet on the same instant.
  const SystemTime same(2008, 1, 16, 18, 41, 20, 250);
  EXPECT_TRUE(a < b && b > a && a <= b && b >= a && a != b);
  EXPECT_FALSE(a > b || b < a || a >= b || b <= a || a == b);
  EXPECT_TRUE(a == same && a <= same && a >= same);
  EXPECT_FALSE(a < same || a > same || a != same);
}

TEST(SystemTime, NowReadsTheSystemClockInMilliseconds) {
  auto clockMilliseconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Shifts Unix seconds to the 1601 epoch and drops the partial millisecond, so 250999999 ns
    // counts as 250.
    return (ts.tv_sec + 11644473600LL) * 1000 + ts.tv_nsec / 1000000;
  };
  const int64_t before = clockMilliseconds();
  const SystemTime now = SystemTime::now();
  const SystemTime constructed;
  const int64_t after = clockMilliseconds();
  EXPECT_TRUE(now.isValid());
  EXPECT_LE(before, now.toMilliseconds());
  // A default-constructed time also reads the clock. The readings are taken in sequence, so each
  // may equal but not precede the one before, provided the wall clock is not set back meanwhile.
  EXPECT_LE(now, constructed);
  EXPECT_LE(constructed.toMilliseconds(), after);
}

}  // namespace
