// The request path parsers.
#include "server/access/PathParsers.h"

namespace {

// These functions scan a request path for its slashes and keep no state between calls. A malformed
// path gives 0 or an empty name instead of an exception, so callers test the result.
constexpr uint32_t kSuffixLength = 4;  // ".hvn", ".tdi"

}  // namespace

int32_t parseShowId(const HVNString& path) {
  const uint32_t length = path.length();
  if (length < 2 || path[0] != '/' || path[1] == '/') return 0;
  uint32_t value = 0;
  for (uint32_t i = 1; i < length; ++i) {
    const char c = path[i];
    if (c == '/') return static_cast<int32_t>(value);
    if (c < '0' || c > '9') return 0;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  return 0;  // the path ended before the directory's "/"
}

int32_t parsePlaytimeId(const HVNString& path) {
  if (path.length() == 0 || path[0] != '/') return 0;
  const uint32_t second = path.find("/", 1);
  if (second == HVNString::kNotFound) return 0;
  // The tail keeps its slash because parseShowId demands a leading one: "/12/34/main.hvn" passes
  // on "/34/main.hvn".
  return parseShowId(path.substr(second, path.length() - second));
}

NoCaseHVNString getPathSegment(const HVNString& path, int n) {
  uint32_t start = (path.length() > 0 && path[0] == '/') ? 1 : 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t slash = path.find("/", start);
    if (slash == HVNString::kNotFound) return NoCaseHVNString("");
    start = slash + 1;
  }
  const uint32_t rest = path.length() - start;
  // For "/12/34/main.hvn" and n = 2, start is 7 and rest is 8, leaving "main".
  if (rest <= kSuffixLength) return NoCaseHVNString("");
  return NoCaseHVNString(path.substr(start, rest - kSuffixLength));
}
