// evaluateResponse: status line, Content-Length, header removal, completeness.
#include "runtime/HTTPResponse.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>

#include "runtime/NumberText.h"

namespace {

constexpr int kUnusable = -1;

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The status of a line "<version> <status> <reason...>", or kUnusable.
int statusOf(const std::string& line) {
  std::istringstream words(line);
  std::string version, status, reason;
  if (!(words >> version >> status >> reason) || !allDigits(status)) return kUnusable;
  return atoiSaturating(status.c_str());
}

// The Content-Length value within the first headerEnd bytes; 0 when it is not there.
int32_t contentLength(const Buffer& response, uint32_t headerEnd) {
  int64_t name = response.find("Content-Length", 0);
  if (name <= 0 || name > headerEnd) return 0;
  const char* rest = response.at(static_cast<uint32_t>(name));
  const void* colon = std::memchr(rest, ':', headerEnd - static_cast<uint32_t>(name));
  if (colon == nullptr) return 0;
  return atoiSaturating(static_cast<const char*>(colon) + 1);  // blanks after the colon skipped
}

}  // namespace

int evaluateResponse(Buffer& response) {
  if (response.append("", 1) != 1) return kUnusable;
  // The buffer now ends with a NUL, so the texts read below end within it.
  const char* text = response.at(0);
  const char* lineEnd = std::strchr(text, '\n');
  std::string statusLine(text, lineEnd != nullptr ? lineEnd - text : std::strlen(text));
  int status = statusOf(statusLine);
  if (status == kUnusable) return kUnusable;
  if (status < 200 || status > 299) return status;
  int64_t found = response.find("\r\n\r\n", 0);
  uint32_t headerEnd = found > 0 ? static_cast<uint32_t>(found) : 0;
  int32_t expected = headerEnd > 0 ? contentLength(response, headerEnd) : 0;
  response.consume(headerEnd);
  // The NUL is ours, not the server's: it does not count towards the body.
  int64_t body = static_cast<int64_t>(response.size()) - 1;
  return body >= expected ? 0 : kUnusable;
}
