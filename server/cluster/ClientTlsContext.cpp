// ClientTlsContext: one way to build the contexts of the consoles, passive servers and
// subscribers.
#include "server/cluster/ClientTlsContext.h"

#include <string>

#include "runtime/Trace.h"
#include "server/engine/ServerConfig.h"

std::unique_ptr<SSLContext> makeClientTlsContext(const ServerConfig& config, const char* failure) {
  try {
    return std::make_unique<SSLContext>(config.getSslCertificate(), config.getSslPrivateKey(),
                                        config.getSslKeyPassPhrase(), config.getSslCertAuthFile(),
                                        config.getSslCipherList(), true);
  } catch (const SSLContextError& error) {
    traceLog(std::string(failure) + error.getMessage(), 3);
  }
  return nullptr;
}
