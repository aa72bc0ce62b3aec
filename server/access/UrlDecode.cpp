// The decoding of URL form values.
#include "server/access/UrlDecode.h"

#include <algorithm>
#include <string>

namespace {

// Form text is cut at its raw "&" and "=" first, and only the pieces go through urlDecode, so an
// encoded separator such as %26 stays part of its value. firstFormValue returns one such piece,
// while parseParameters files the decoded pairs in the caller's list.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

HVNString urlDecode(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t at = 0; at < encoded.size(); ++at) {
    const char c = encoded[at];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && encoded.size() - at > 2) {  // both digits lie within the text
      decoded +=
          static_cast<char>(hexDigitValue(encoded[at + 1]) * 16 + hexDigitValue(encoded[at + 2]));
      // Together with the loop's own step this passes three characters: "%4a" gives 4 * 16 + 10 =
      // 74, the letter "J", and reading resumes after the "a".
      at += 2;
    } else {
      decoded += c;
    }
  }
  return HVNString(decoded.data(), static_cast<int>(decoded.size()));
}

HVNString firstFormValue(std::string_view form) {
  const size_t equals = form.find('=');
  if (equals == std::string_view::npos) return HVNString("");
  const std::string_view value = form.substr(equals + 1);
  return urlDecode(value.substr(0, value.find('&')));
}

int parseParameters(std::string_view text, FieldList& parameters) {
  size_t start = 0;
  // After the last part start is size + 1, which ends the loop. Empty text still makes one pass,
  // whose empty part has no "=" and is skipped.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('&', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos || part.find('=', equals + 1) != std::string_view::npos) {
      continue;
    }
    const NoCaseHVNString name(urlDecode(part.substr(0, equals)));
    if (parameters.contains(name)) continue;
    parameters.insert(name, GenericValue(urlDecode(part.substr(equals + 1)).c_str()));
  }
  return parameters.count();
}
