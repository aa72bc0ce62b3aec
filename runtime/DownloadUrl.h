// DownloadUrl: the host, port and path of a download's URL.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"

// Split as the server's configuration writes them: an optional "http://" (any letter case), the
// host, an optional ":" and port (80 without one), and the path from the first "/" ("/" without
// one).
struct DownloadUrl {
  explicit DownloadUrl(const HVNString& url);

  // False when the host or path is empty, the port is not a number from 1 to 65535, or the
  // path holds a blank or a control character (it goes into the request line as it is).
  bool usable() const;

  HVNString host;
  int32_t port = 0;  // 0 when the port text is not a number in range
  HVNString path;
};
