// CoordinationClient: the singleton, its listener, and who may connect to it.
#include "server/cluster/CoordinationClient.h"

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/LogRateLimit.h"
#include "runtime/Trace.h"
#include "server/cluster/CoordClientSocket.h"
#include "server/engine/ServerConfig.h"

namespace {

std::mutex gInstanceMutex;
// Atomic so that peekInstance can read it without the mutex, which only serialises making and
// deleting the instance.
std::atomic<CoordinationClient*> gInstance{nullptr};

}  // namespace

CoordinationClient* CoordinationClient::instance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance.load() == nullptr) {
    const ServerConfig* config = ServerConfig::getInstance();
    gInstance.store(new CoordinationClient(config != nullptr ? config->getCoordClientInterface()
                                                             : InetAddr("", 0)));
  }
  return gInstance.load();
}

CoordinationClient* CoordinationClient::peekInstance() { return gInstance.load(); }

void CoordinationClient::destroy() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  // The pointer is cleared before the destructor runs, so peekInstance already returns null while
  // the thread is being stopped; a concurrent instance() waits on the mutex.
  delete gInstance.exchange(nullptr);
}

CoordinationClient::CoordinationClient(const InetAddr& address)
    : factory_(this), listener_(address, &factory_) {
  // Only registers the listener with this reactor; binding waits for listen(), whose result the
  // caller can check.
  addSocket(&listener_);
}

CoordinationClient::~CoordinationClient() {
  // Stopped first, in the body, because listener_ and factory_ are destroyed right after it and
  // the thread uses both.
  stop();
  removeSocket(&listener_);
}

int CoordinationClient::listen() {
  const int result = listener_.listen(ListeningSocket::kBacklog);
  if (result != 0) {
    traceLog("CoordinationClient::listen() - No coordination listener: " + std::to_string(result),
             3);
  }
  return result;
}

BaseSocket* CoordinationClient::Factory::create(int handle, const InetAddr& peer) {
  const ServerConfig* config = ServerConfig::getInstance();
  if (config != nullptr && !config->isAllowedMaster(peer)) {
    // Static, so all refused peers share one limit and repeated attempts cannot flood the trace.
    static LogRateLimit refusedLines;
    traceLogLimited(refusedLines,
                    std::string("CoordinationClient - A master at ") + peer.toString().c_str() +
                        " may not connect: it is not among the allowed masters",
                    2);
    return nullptr;
  }
  // No pointer is kept here: the link starts with the reactor's reference and deletes itself on
  // its last release.
  return new CoordClientSocket(handle, peer, owner_);
}
