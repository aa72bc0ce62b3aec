// SystemTime: the server's calendar time, UTC with millisecond resolution.
#pragma once

#include <compare>
#include <cstdint>

class HVNString;

// Holds the count of 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (the file-time
// count), so comparison and arithmetic are plain integer operations; the calendar fields are
// computed from it (proleptic Gregorian calendar). Values are always UTC.
class SystemTime {
 public:
  // The current time.
  SystemTime();
  // Reads "YYYY-MM-DD hh:mm:ss[.fff]" or "MM/DD/YYYY hh:mm:ss[.fff]". A text in neither form, or
  // one whose fields make no valid date and time, gives the zero time (1601-01-01 00:00:00.000)
  // and isValid() false.
  explicit SystemTime(const HVNString& text);
  // From calendar fields; fields that make no valid date and time give the zero time and
  // isValid() false as for a text.
  SystemTime(int year, int month, int day, int hour, int minute, int second, int milliseconds);

  static SystemTime now();

  // False when the text or fields this value was built from were refused.
  bool isValid() const { return valid_; }

  // n may be negative. 64 bits, so that any 32-bit count of seconds can be added as milliseconds.
  void addMilliseconds(int64_t n);
  void subtractMilliseconds(int n);
  // Replaces this value by the difference this - other, counted from 1601-01-01; meant for
  // positive differences whose length is then read with toMilliseconds().
  void subtract(const SystemTime& other);
  // this - other, truncated toward zero; negative when other is later.
  int64_t millisecondsSince(const SystemTime& other) const;
  // Milliseconds since 1601-01-01 00:00:00 UTC.
  int64_t toMilliseconds() const;

  // Compare the instants only, not isValid().
  bool operator==(const SystemTime& other) const { return fileTime_ == other.fileTime_; }
  std::strong_ordering operator<=>(const SystemTime& other) const {
    return fileTime_ <=> other.fileTime_;
  }

  // Appends the time to out: kind 0 "2008-01-16 18:41:20.250" (logs and protocol attributes),
  // 1 "01.16.2008-18.41.20" (file names), 2 "18:41:20.250" (times of day); any other kind
  // appends "Unknown Time Format <kind> Requested".
  void format(HVNString& out, int kind) const;
  // The time alone in one of those forms.
  HVNString text(int kind = 0) const;

  uint16_t year() const;
  uint16_t month() const;      // 1-12
  uint16_t dayOfWeek() const;  // 0 Sunday
  uint16_t day() const;        // 1-31
  uint16_t hour() const;
  uint16_t minute() const;
  uint16_t second() const;
  uint16_t milliseconds() const;

 private:
  struct Fields;
  Fields fields() const;
  // Sets the value from calendar fields, or the zero time and invalid when they are refused.
  void assign(int year, int month, int day, int hour, int minute, int second, int milliseconds);

  int64_t fileTime_ = 0;
  bool valid_ = true;
};
