// GenericValue, the tagged value of message fields, script values and request parameters, and
// ValueConversionException, thrown when a value cannot be read as the type asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/OVException.h"

// Code 0; the text is "Unable to convert value from type <from> to <to>".
class ValueConversionException : public OVException {
 public:
  ValueConversionException(const char* from, const char* to);
};

// An int, long, double, float or string, or nothing. Conversions are strict: integers never
// become floating point nor the other way round, and a text must read as a number. A failed
// conversion throws ValueConversionException and leaves the value unchanged.
class GenericValue {
 public:
  enum Type : int32_t { kNone = 0, kInt = 1, kLong = 2, kDouble = 3, kFloat = 4, kString = 5 };

  GenericValue() = default;  // kNone
  GenericValue(int32_t value);
  // The system's long is 32 bits, the same C++ type as its int, so it gets a named constructor.
  static GenericValue fromLong(int32_t value);
  GenericValue(double value);
  GenericValue(float value);
  // A private copy of text; a null text gives kNone.
  GenericValue(const char* text);
  // Deep copies; the copy's asString buffer starts empty.
  GenericValue(const GenericValue& other);
  GenericValue& operator=(const GenericValue& other);
  virtual ~GenericValue();

  // Frees a string value; the type becomes kNone.
  void clear();
  Type getType() const { return type_; }

  // int and long read as each other; a string reads as atoi would (saturating at the 32-bit
  // limits), and a zero result counts only when the text is numeric.
  int32_t asInt() const;
  int32_t asLong() const;
  // double and float only; a string reads as atof would, and 0.0 counts only when the text is
  // numeric.
  double asDouble() const;
  // A number is formatted ("%d", "%f") into this value's own buffer, which stays valid until the
  // next asString, clear or destruction; not const, since it writes that buffer. A string gives
  // its own text, kNone the empty text.
  const char* asString();

 private:
  // Room for every int and nearly every "%f" text; values live in field lists by the thousand,
  // so the rare longer "%f" text of a huge double goes to the heap instead.
  static constexpr size_t kTextSize = 32;

  int32_t asInteger(const char* to) const;
  const char* formatReal(double value);

  Type type_ = kNone;
  union {
    int32_t integer;  // kInt and kLong
    double real;
    float single;
  } number_{};
  std::unique_ptr<char[]> string_;    // kString only
  std::unique_ptr<char[]> longText_;  // asString of a double too long for text_
  char text_[kTextSize] = {};
};
