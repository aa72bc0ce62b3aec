// evaluateResponse: status line, Content-Length, header removal, completeness.
#include "runtime/HTTPResponse.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "runtime/NumberText.h"

namespace {

constexpr int kUnusable = -1;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The status of a line "<version> <three digits>[ <reason>]", or kUnusable. The reason may be
// empty or missing altogether.
int statusOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return kUnusable;
  std::string_view rest = line.substr(blank + 1);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) {
    return kUnusable;
  }
  if (rest.size() > 3 && rest[3] != ' ') return kUnusable;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// The value of the first "Content-Length" header line of the header (the text before the blank
// line); the name in any letter case, blanks around the value skipped. 0 when there is none.
int32_t contentLength(std::string_view header) {
  constexpr std::string_view kName = "content-length";
  size_t lineStart = header.find('\n');  // the status line is not a header
  while (lineStart != std::string_view::npos) {
    std::string_view line = header.substr(lineStart + 1);
    const size_t lineEnd = line.find('\n');
    line = line.substr(0, lineEnd);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.size() == kName.size() &&
          ::strncasecmp(name.data(), kName.data(), kName.size()) == 0) {
        // The header is followed by the blank line's CR LF, so the number ends within it.
        return atoiSaturating(line.data() + colon + 1);
      }
    }
    lineStart = lineEnd == std::string_view::npos ? lineEnd : lineStart + 1 + lineEnd;
  }
  return 0;
}

}  // namespace

int evaluateResponse(Buffer& response) {
  if (response.append("", 1) != 1) return kUnusable;
  // The buffer now ends with a NUL, so the texts read below end within it.
  const char* text = response.at(0);
  const char* lineEnd = std::strchr(text, '\n');
  const int status =
      statusOf(std::string_view(text, lineEnd != nullptr ? lineEnd - text : std::strlen(text)));
  if (status == kUnusable) return kUnusable;
  if (status < 200 || status > 299) return status;
  const int64_t found = response.find("\r\n\r\n", 0);
  const uint32_t headerEnd = found > 0 ? static_cast<uint32_t>(found) : 0;
  const int32_t expected = headerEnd > 0 ? contentLength(std::string_view(text, headerEnd)) : 0;
  response.consume(headerEnd);
  // The NUL is ours, not the server's: it does not count towards the body.
  const int64_t body = static_cast<int64_t>(response.size()) - 1;
  return body >= expected ? 0 : kUnusable;
}
