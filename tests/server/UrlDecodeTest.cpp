// The URL form-value decoder and the first value of a form, on buffers of exactly their length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "server/access/UrlDecode.h"

namespace {

struct FormCase {
  const char* form;
  const char* value;
};

void PrintTo(const FormCase& c, std::ostream* out) { *out << '"' << c.form << '"'; }

class FirstFormValueTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FirstFormValueTest, DecodesWithinTheForm) {
  const FormCase& c = GetParam();
  // A heap copy without a terminator, so that a read past the end is an AddressSanitizer error.
  const size_t length = std::strlen(c.form);
  std::unique_ptr<char[]> bytes(new char[length]);
  std::memcpy(bytes.get(), c.form, length);
  EXPECT_STREQ(firstFormValue(std::string_view(bytes.get(), length)).c_str(), c.value) << c.form;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FirstFormValueTest,
    ::testing::Values(FormCase{"cmd=abc", "abc"}, FormCase{"cmd=a+b+", "a b "},
                      FormCase{"cmd=%3Cjump%2F%3E", "<jump/>"},
                      FormCase{"cmd=%3cjump%2f%3e", "<jump/>"}, FormCase{"cmd=%41%2b+b", "A+ b"},
                      // A "%" without two characters after it stands for itself.
                      FormCase{"cmd=100%", "100%"}, FormCase{"cmd=%4", "%4"},
                      FormCase{"cmd=a%4&b=c", "a%4"},
                      // Other characters count as 0; a decoded NUL ends the text.
                      FormCase{"cmd=%4z%z4!", "@\x04!"}, FormCase{"cmd=x%zzy", "x"},
                      FormCase{"a=1&cmd=2&c=3", "1"}, FormCase{"cmd=x=y&&z=w&", "x=y"},
                      FormCase{"=unnamed", "unnamed"}, FormCase{"no field", ""},
                      FormCase{"cmd=", ""}, FormCase{"cmd=&x=1", ""}, FormCase{"", ""}));

}  // namespace
