// ServerHost: the server's start-up and shut-down, run by the filter's load and unload.
#pragma once

#include "platform/isapi.h"

// Both run on one web server thread, once each, with no request in flight during shut-down.
class ServerHost {
 public:
  ServerHost() = delete;

  // The description both version calls report.
  static constexpr const char* kDescription = "Orvanta Vessik Server";
  static constexpr DWORD kVersion = 0x40000;

  // Prints the banner, fills the record, then starts every component in dependency order.
  // Without a configuration it starts nothing. Never fails towards the web server.
  static void startUp(HTTP_FILTER_VERSION* version);
  // Stops and deletes the components in the reverse order of their use; without a
  // configuration it returns at once.
  static void shutDown();
};
