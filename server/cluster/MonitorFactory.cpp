// MonitorFactory: the consoles' TLS context and their links.
#include "server/cluster/MonitorFactory.h"

#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/MonitorSocket.h"

// Builds one TLS context at construction and hands it to every console link that create makes.
// While that context is null, create returns null and makes no MonitorSocket.
MonitorFactory::MonitorFactory(const ServerConfig& config, Management* management)
    : context_(
          makeClientTlsContext(config, "MonitorFactory - No management console can connect: ")),
      management_(management) {}

BaseSocket* MonitorFactory::create(int handle, const InetAddr& peer) {
  if (context_ == nullptr) return nullptr;
  return new MonitorSocket(handle, peer, context_.get(), management_);
}
