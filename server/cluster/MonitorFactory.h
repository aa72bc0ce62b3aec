// MonitorFactory: makes the console link of each connection to the management interface.
#pragma once

#include <memory>

#include "runtime/ListeningSocket.h"
#include "runtime/SSLContext.h"

class Management;
class ServerConfig;

// Holds the consoles' TLS context: the server's certificate and key, the configured cipher list,
// and client certificates required from the configured authority. Without a context (its files
// would not load) every connection is closed at once.
class MonitorFactory final : public SocketFactory {
 public:
  // The "ssl" settings; a context that cannot be made is traced with its reason.
  MonitorFactory(const ServerConfig& config, Management* management);

  BaseSocket* create(int handle, const InetAddr& peer) override;
  bool hasContext() const { return context_ != nullptr; }

 private:
  std::unique_ptr<SSLContext> context_;
  Management* management_;
};
