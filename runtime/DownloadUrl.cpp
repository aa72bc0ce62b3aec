// DownloadUrl: splitting a URL into host, port and path.
#include "runtime/DownloadUrl.h"

#include <strings.h>

#include <cctype>
#include <string>

namespace {

constexpr char kScheme[] = "http://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;

// The decimal value of a text of digits only, or 0 when it is anything else or out of range.
int32_t portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int32_t port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

DownloadUrl::DownloadUrl(const HVNString& url) {
  std::string text(url.c_str(), url.length());
  size_t start = ::strncasecmp(text.c_str(), kScheme, kSchemeLength) == 0 ? kSchemeLength : 0;
  size_t colon = text.find(':', start);
  size_t slash = text.find('/', start);
  std::string portText = "80";
  std::string hostText;
  std::string pathText = "/";
  if (colon != std::string::npos && colon < slash) {
    // A colon before the path (or with no path): the port lies between them.
    hostText = text.substr(start, colon - start);
    portText = text.substr(colon + 1, slash == std::string::npos ? std::string::npos
                                                                  : slash - colon - 1);
    if (slash != std::string::npos) pathText = text.substr(slash);
  } else if (slash != std::string::npos) {
    hostText = text.substr(start, slash - start);
    pathText = text.substr(slash);
  } else {
    hostText = text.substr(start);
  }
  host = HVNString(hostText.c_str());
  port = portNumber(portText);
  path = HVNString(pathText.c_str());
}

bool DownloadUrl::usable() const {
  if (host.length() == 0 || port == 0 || path.length() == 0) return false;
  for (uint32_t i = 0; i < path.length(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}
