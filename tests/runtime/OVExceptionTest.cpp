/*
 * Checks that an OVException keeps its text and code when copied and when thrown and caught, that
 * the code is 0 when none is given, and that a null text reads as a fixed placeholder.
 */
#include "runtime/OVException.h"

#include <gtest/gtest.h>

TEST(OVException, KeepsTextAndCode) {
  OVException e(7, "bad thing");
  OVException copy(e);
  EXPECT_STREQ(copy.getMessage(), "bad thing");
  EXPECT_EQ(copy.getCode(), 7);
  EXPECT_NE(copy.getMessage(), e.getMessage());  // a private copy
  EXPECT_EQ(OVException("x").getCode(), 0);
}

TEST(OVException, WithoutTextReadsVoid) {
  EXPECT_STREQ(OVException(nullptr).getMessage(), "*VOID*");
  EXPECT_STREQ(OVException(3, nullptr).getMessage(), "*VOID*");
}

TEST(OVException, CaughtByReferenceAfterThrowByValue) {
  try {
    throw OVException(5, "thrown");
  } catch (const OVException& e) {
    EXPECT_STREQ(e.getMessage(), "thrown");
    EXPECT_EQ(e.getCode(), 5);
  }
}
