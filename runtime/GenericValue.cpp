// GenericValue conversions and ValueConversionException's text.
#include "runtime/GenericValue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/NumberText.h"

namespace {

// A null text stays null, so values without a string copy through here too; the size counts the
// terminating NUL.
std::unique_ptr<char[]> copyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), text, size);
  return copy;
}

// Digits, signs, exponent letters (d, D, e, E) and blanks; the empty text too. The decimal point
// is not among them, so a text such as "0.0" that reads as zero is refused.
bool isNumeric(const char* text) { return text[std::strspn(text, "0123456789+-dDeE ")] == '\0'; }

}  // namespace

ValueConversionException::ValueConversionException(const char* from, const char* to)
    : OVException(nullptr) {
  setMessage((std::string("Unable to convert value from type ") + from + " to " + to).c_str());
}

GenericValue::GenericValue(int32_t value) : type_(kInt) { number_.integer = value; }

// Only the tag changes after the int constructor has run, since kInt and kLong share
// number_.integer.
GenericValue GenericValue::fromLong(int32_t value) {
  GenericValue v(value);
  v.type_ = kLong;
  return v;
}

GenericValue::GenericValue(double value) : type_(kDouble) { number_.real = value; }

GenericValue::GenericValue(float value) : type_(kFloat) { number_.single = value; }

GenericValue::GenericValue(const char* text)
    : type_(text != nullptr ? kString : kNone), string_(copyText(text)) {}

// The formatting buffers are left out on purpose: text_ and longText_ start from their member
// defaults.
GenericValue::GenericValue(const GenericValue& other)
    : type_(other.type_), number_(other.number_), string_(copyText(other.string_.get())) {}

GenericValue& GenericValue::operator=(const GenericValue& other) {
  if (this != &other) {
    // The copy comes first because its allocation can throw; type_ and number_ then still describe
    // the old value.
    string_ = copyText(other.string_.get());
    type_ = other.type_;
    number_ = other.number_;
    longText_.reset();
    text_[0] = '\0';
  }
  return *this;
}

GenericValue::~GenericValue() = default;

void GenericValue::clear() {
  string_.reset();
  longText_.reset();
  // number_ keeps its old bits, which nothing reads once the type is kNone.
  type_ = kNone;
  text_[0] = '\0';
}

// The conversion itself is the same for both callers; `to` only names the target in the exception
// text.
int32_t GenericValue::asInteger(const char* to) const {
  switch (type_) {
    case kInt:
    case kLong:
      return number_.integer;
    case kDouble:
      throw ValueConversionException("double", to);
    case kFloat:
      throw ValueConversionException("float", to);
    case kString: {
      const int32_t value = atoiSaturating(string_.get());
      // A zero may mean "no number found", so only then is the text checked: "0" and "" give 0,
      // "abc" throws, while "12abc" gives 12 unchecked.
      if (value == 0 && !isNumeric(string_.get())) throw ValueConversionException("string", to);
      return value;
    }
    default:
      throw ValueConversionException("unknown", to);
  }
}

int32_t GenericValue::asInt() const { return asInteger("int"); }

int32_t GenericValue::asLong() const { return asInteger("long"); }

double GenericValue::asDouble() const {
  switch (type_) {
    case kInt:
      throw ValueConversionException("int", "double");
    case kLong:
      // This message alone names a long "long*"; the texts stay exactly as traces show them.
      throw ValueConversionException("long*", "double");
    case kDouble:
      return number_.real;
    case kFloat:
      return number_.single;
    case kString: {
      const double value = std::strtod(string_.get(), nullptr);
      // "0.5" returns before any check of its characters because it is not zero; "0" passes the
      // check, and "0.0" throws because of its point.
      if (value == 0.0 && !isNumeric(string_.get())) {
        // Named "unknown" to "float" (not "string" to "double"), as traces show it.
        throw ValueConversionException("unknown", "float");
      }
      return value;
    }
    default:
      throw ValueConversionException("unknown", "double");
  }
}

const char* GenericValue::asString() {
  switch (type_) {
    case kInt:
    case kLong:
      // The longest result, "-2147483648", takes 12 bytes with its NUL, so it always fits.
      std::snprintf(text_, sizeof text_, "%d", number_.integer);
      break;
    case kDouble:
      return formatReal(number_.real);
    case kFloat:
      return formatReal(number_.single);
    case kString:
      return string_.get();
    default:
      break;
  }
  // For kNone this is the empty text, because clear and assignment both reset text_[0].
  return text_;
}

const char* GenericValue::formatReal(double value) {
  // snprintf returns the full length without the NUL, even when it cut the text: 31 characters
  // still fit, 32 do not. 1e30 needs 38, so it is formatted again into 39 heap bytes.
  const int needed = std::snprintf(text_, sizeof text_, "%f", value);
  if (needed < static_cast<int>(sizeof text_)) return text_;
  longText_.reset(new char[needed + 1]);
  std::snprintf(longText_.get(), needed + 1, "%f", value);
  return longText_.get();
}
