// Fuzz target: a console's posted form, through firstFormValue and urlDecode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/access/UrlDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view form(reinterpret_cast<const char*>(data), size);
  fuzz::require(firstFormValue(form).length() <= size);
  // Decoding never lengthens a text, and leaves one without "%", "+" or NUL as it is.
  const HVNString decoded = urlDecode(form);
  fuzz::require(decoded.length() <= size);
  if (form.find_first_of(std::string_view("%+\0", 3)) == std::string_view::npos) {
    fuzz::require(std::string_view(decoded.c_str(), decoded.length()) == form);
  }
  return 0;
}
