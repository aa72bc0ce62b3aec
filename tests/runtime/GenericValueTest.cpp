// Tests of GenericValue and ValueConversionException.
#include "runtime/GenericValue.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Read = std::function<void(const GenericValue&)>;
// These wrap the three reads in one type, so that a table can pair each value with the read that
// has to fail. The results are discarded; only the exception matters.
const Read kAsInt = [](const GenericValue& v) { (void)v.asInt(); };
const Read kAsLong = [](const GenericValue& v) { (void)v.asLong(); };
const Read kAsDouble = [](const GenericValue& v) { (void)v.asDouble(); };

// The text of the ValueConversionException that read throws, or "no exception".
std::string conversionError(const GenericValue& value, const Read& read) {
  // Catches the base class and then checks the dynamic type, so an OVException of another kind is
  // reported as a failure. The message is copied into a string before the exception object goes.
  try {
    read(value);
  } catch (const OVException& e) {
    EXPECT_NE(dynamic_cast<const ValueConversionException*>(&e), nullptr);
    EXPECT_EQ(e.getCode(), 0);
    return e.getMessage();
  }
  return "no exception";
}

}  // namespace

TEST(ValueConversionException, NamesBothTypes) {
  const ValueConversionException e("string", "int");
  // The text is checked on a copy, which has to carry the whole message and the code.
  const ValueConversionException copy(e);
  EXPECT_STREQ(copy.getMessage(), "Unable to convert value from type string to int");
  EXPECT_EQ(copy.getCode(), 0);
}

TEST(GenericValue, ConstructorsSetTheType) {
  // The type follows from the constructor used, not from the number: 7 is an int and fromLong(7) a
  // long. A null text gives no string but a value of type none; the cast picks the text
  // constructor for it.
  struct Case {
    GenericValue value;
    GenericValue::Type type;
  } cases[] = {
      {GenericValue(), GenericValue::kNone},
      {GenericValue(7), GenericValue::kInt},
      {GenericValue::fromLong(7), GenericValue::kLong},
      {GenericValue(1.5), GenericValue::kDouble},
      {GenericValue(1.5f), GenericValue::kFloat},
      {GenericValue("text"), GenericValue::kString},
      {GenericValue(static_cast<const char*>(nullptr)), GenericValue::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.getType(), c.type);
  // Pins the number itself, so that reordering the enum fails here.
  EXPECT_EQ(GenericValue::kString, 5);
}

// int and long read as each other, up to both ends of the 32-bit range, and float reads as double.
// The fractions are exact in binary, so they can be compared with ==.
TEST(GenericValue, NumbersConvertWithinTheirKind) {
  EXPECT_EQ(GenericValue(-7).asInt(), -7);
  EXPECT_EQ(GenericValue(-7).asLong(), -7);
  EXPECT_EQ(GenericValue::fromLong(INT32_MAX).asInt(), INT32_MAX);
  EXPECT_EQ(GenericValue::fromLong(INT32_MIN).asLong(), INT32_MIN);
  EXPECT_EQ(GenericValue(0.5).asDouble(), 0.5);
  EXPECT_EQ(GenericValue(0.25f).asDouble(), 0.25);
}

// Integers do not read as double, nor floating-point values as integers, even where no digit would
// be lost. The exact wording is pinned, and it depends on the read as well: a text is called
// "string" when read as int but "unknown" when read as double.
TEST(GenericValue, FailedConversionsNameTheTypes) {
  struct Case {
    GenericValue value;
    Read read;
    const char* from;
    const char* to;
  } cases[] = {
      {GenericValue(7), kAsDouble, "int", "double"},
      {GenericValue::fromLong(7), kAsDouble, "long*", "double"},
      {GenericValue(1.0), kAsInt, "double", "int"},
      {GenericValue(1.0), kAsLong, "double", "long"},
      {GenericValue(1.0f), kAsInt, "float", "int"},
      {GenericValue(1.0f), kAsLong, "float", "long"},
      {GenericValue("abc"), kAsInt, "string", "int"},
      {GenericValue("abc"), kAsLong, "string", "long"},
      {GenericValue("abc"), kAsDouble, "unknown", "float"},
      {GenericValue("0.0"), kAsDouble, "unknown", "float"},  // the point is not numeric
      {GenericValue("0x1"), kAsInt, "string", "int"},
      {GenericValue(), kAsInt, "unknown", "int"},
      {GenericValue(), kAsLong, "unknown", "long"},
      {GenericValue(), kAsDouble, "unknown", "double"},
  };
  for (const Case& c : cases) {
    const GenericValue::Type type = c.value.getType();
    EXPECT_EQ(conversionError(c.value, c.read),
              std::string("Unable to convert value from type ") + c.from + " to " + c.to);
    EXPECT_EQ(c.value.getType(), type);  // unchanged by the failure
  }
}

// Together with the failures above this gives the rule for zero: a nonzero leading number is taken
// whatever follows, as in 12abc, while a text that reads as zero passes only in forms like "0", "
// -0 " or "+0e0". "abc" and "0x1" throw.
TEST(GenericValue, TextsReadAsIntegers) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"0", 0},
      {"12abc", 12},  // atoi reads the leading digits
      {"", 0},
      {" -0 ", 0},
      {"+0e0", 0},
      {"-42", -42},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},  // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenericValue(c.text).asInt(), c.expected) << c.text;
    EXPECT_EQ(GenericValue(c.text).asLong(), c.expected) << c.text;
  }
}

// Trailing letters are ignored as for integers, so "-2.25x" gives -2.25. All expected values are
// exact in binary, hence the plain comparison.
TEST(GenericValue, TextsReadAsDoubles) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"0.5", 0.5}, {"1e3", 1000.0}, {"0", 0.0}, {"", 0.0}, {"-2.25x", -2.25}, {"0E5", 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(GenericValue(c.text).asDouble(), c.expected) << c.text;
}

// Floating-point values come out with six decimals, as %f prints them, and a value of type none as
// an empty text.
TEST(GenericValue, FormatsItsText) {
  struct Case {
    GenericValue value;
    const char* text;
  } cases[] = {
      {GenericValue(5), "5"},
      {GenericValue(INT32_MIN), "-2147483648"},
      {GenericValue::fromLong(-7), "-7"},
      {GenericValue(1.5), "1.500000"},
      {GenericValue(0.25f), "0.250000"},
      {GenericValue("as is"), "as is"},
      {GenericValue(), ""},
  };
  // The elements are taken as non-const because asString stores the formatted text with the value.
  for (Case& c : cases) {
    EXPECT_STREQ(c.value.asString(), c.text);
    EXPECT_STREQ(c.value.asString(), c.text);  // a second call formats again
  }
}

TEST(GenericValue, FormatsTheLargestNumbersWhole) {
  struct Case {
    GenericValue value;
    double number;
  } cases[] = {
      {GenericValue(-DBL_MAX), -DBL_MAX},
      {GenericValue(DBL_MAX), DBL_MAX},
      {GenericValue(-FLT_MAX), static_cast<double>(-FLT_MAX)},
  };
  for (Case& c : cases) {
    // -DBL_MAX printed with %f takes 317 characters: the sign, 309 digits, the point and six
    // decimals. With the NUL that fits in 400, and asString needs as much room.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%f", c.number);
    EXPECT_STREQ(c.value.asString(), expected);
  }
}

TEST(GenericValue, CopiesOwnTheirText) {
  GenericValue original("text");
  GenericValue copy(original);
  GenericValue assigned(3);
  assigned = original;
  // Different pointers show that each value has storage of its own; clearing the original below
  // must then leave the other two texts intact.
  EXPECT_NE(copy.asString(), original.asString());
  EXPECT_NE(assigned.asString(), original.asString());
  original.clear();
  EXPECT_EQ(original.getType(), GenericValue::kNone);
  EXPECT_STREQ(original.asString(), "");
  EXPECT_STREQ(copy.asString(), "text");
  EXPECT_STREQ(assigned.asString(), "text");
  EXPECT_EQ(assigned.getType(), GenericValue::kString);
}

TEST(GenericValue, CopiesNeverCarryTheFormattedText) {
  GenericValue original(5);
  // Keeps the pointer across the life of a copy. If the copy shared this text, its destructor at
  // the end of the block would free it.
  const char* text = original.asString();
  {
    GenericValue copy(original);
    EXPECT_STREQ(copy.asString(), "5");
  }
  EXPECT_STREQ(text, "5");  // still valid: the copy did not own it
  // A value that becomes none shows the empty text, not the number formatted before.
  original = GenericValue();
  EXPECT_STREQ(original.asString(), "");
}

TEST(GenericValue, AssignmentHandlesSelfAndTypeChanges) {
  GenericValue v("kept");
  const GenericValue& same = v;
  // Assigns the value to itself: an assignment that released the old text before copying would
  // lose it here.
  v = same;
  EXPECT_STREQ(v.asString(), "kept");
  // Goes from text to number and back to text, so the old text has to be dropped and a new one
  // stored.
  v = GenericValue(2.5);
  EXPECT_EQ(v.getType(), GenericValue::kDouble);
  EXPECT_EQ(v.asDouble(), 2.5);
  v = GenericValue("again");
  EXPECT_STREQ(v.asString(), "again");
}
