/*
 * Runs atoiSaturating over a table of texts: blanks and a sign may lead, reading stops at the
 * first non-digit, text without a number or a null pointer gives 0, and values out of range stop
 * at the int32_t limits.
 */
#include "runtime/NumberText.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(NumberText, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {"  -17xyz", -17},
      {"+8", 8},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(atoiSaturating(c.text), c.expected) << c.text;
  EXPECT_EQ(atoiSaturating(nullptr), 0);
}
