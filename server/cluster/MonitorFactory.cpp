// MonitorFactory: the consoles' TLS context and their links.
#include "server/cluster/MonitorFactory.h"

#include <string>

#include "runtime/Trace.h"
#include "server/cluster/MonitorSocket.h"
#include "server/engine/ServerConfig.h"

MonitorFactory::MonitorFactory(const ServerConfig& config, Management* management)
    : management_(management) {
  try {
    context_ = std::make_unique<SSLContext>(
        config.getSslCertificate(), config.getSslPrivateKey(), config.getSslKeyPassPhrase(),
        config.getSslCertAuthFile(), config.getSslCipherList(), true);
  } catch (const SSLContextError& error) {
    traceLog(
        std::string("MonitorFactory - No management console can connect: ") + error.getMessage(),
        3);
  }
}

BaseSocket* MonitorFactory::create(int handle, const InetAddr& peer) {
  if (context_ == nullptr) return nullptr;
  return new MonitorSocket(handle, peer, context_.get(), management_);
}
