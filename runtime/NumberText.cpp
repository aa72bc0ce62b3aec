// Saturating text-to-number reading.
#include "runtime/NumberText.h"

#include <algorithm>
#include <cctype>
#include <limits>

int32_t atoiSaturating(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate in 64 bits and stop growing once past the limit, so any digit count is safe.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  while (std::isdigit(*p)) {
    if (value <= limit) value = value * 10 + (*p - '0');
    ++p;
  }
  if (value > limit) value = limit;
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t saturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}
