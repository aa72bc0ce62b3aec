// MonitorFactory: makes the console link of each connection to the management interface.
#pragma once

#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/MonitorSocket.h"

class Management;
class ServerConfig;

// The consoles' links, over the context of the "ssl" settings; a context that cannot be made is
// traced with its reason.
class MonitorFactory final : public ClientTlsSocketFactory<MonitorSocket, Management> {
 public:
  MonitorFactory(const ServerConfig& config, Management* management)
      : ClientTlsSocketFactory(config, management,
                               "MonitorFactory - No management console can connect: ") {}
};
