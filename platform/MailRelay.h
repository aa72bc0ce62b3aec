// The mail relay's address as the host's setting and the mail transport both read it.
#pragma once

#include <algorithm>
#include <string>

namespace platform {

// True when text is HOST:PORT with a port from 1 to 65535 and a host with no blank, control
// character, "/", "@", "?" or "#": it becomes part of the relay's URL. Header-only, so the host
// program checks its setting with the same rule as the module that sends the mail.
inline bool isMailRelay(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::stol(port);
  if (number < 1 || number > 65535) return false;
  return std::none_of(text.begin(), text.begin() + static_cast<long>(colon), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '/' || c == '@' || c == '?' || c == '#';
  });
}

}  // namespace platform
