// Fuzz target: a posted form or query string, through firstFormValue, urlDecode and
// parseParameters; and the same bytes as a request path, a page name and a page's content type
// line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/access/PageFiles.h"
#include "server/access/PathParsers.h"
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
  // Every field comes from a part with its own "=".
  FieldList parameters;
  const int fields = parseParameters(form, parameters);
  fuzz::require(fields >= 0 && static_cast<size_t>(fields) <= size);
  // A path's name segment is a part of the path.
  const HVNString path(std::string(form).c_str());
  parseShowId(path);
  parsePlaytimeId(path);
  for (int segments = 0; segments <= 2; ++segments) {
    fuzz::require(getPathSegment(path, segments).length() <= path.length());
  }
  // A safe name never climbs or descends a directory; a content type is one header line.
  if (PageFiles::isSafeName(form)) {
    fuzz::require(form.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos);
    fuzz::require(form.find("..") == std::string_view::npos);
  }
  const HVNString type = PageFiles::headerSafeContentType(form);
  fuzz::require(std::string_view(type.c_str(), type.length()).find_first_of("\r\n") ==
                std::string_view::npos);
  return 0;
}
