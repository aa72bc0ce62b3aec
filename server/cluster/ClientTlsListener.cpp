// ClientTlsListener: the service's node, its listener and their end.
#include "server/cluster/ClientTlsListener.h"

#include "runtime/Reactor.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"

// Ties a service's management node to its listening socket. The node is made only when there is a
// management instance, so later uses check it for null. open creates the listener and remembers
// the reactor, which close needs to stop new connections and then end the links; without an
// earlier open, close does nothing.
ClientTlsListener::ClientTlsListener(const HVNString& nodeName, const HVNString& moniker)
    : node_(Management::instance() != nullptr
                ? Management::instance()->rootNode()->createChild(nodeName, moniker, "")
                : nullptr) {}

ClientTlsListener::~ClientTlsListener() {
  if (node_ != nullptr) node_->destroy();
}

void ClientTlsListener::open(const InetAddr& address, SocketFactory* factory, Reactor* reactor) {
  reactor_ = reactor;
  listener_ = std::make_unique<ListeningSocket>(address, factory);
  const int result = listener_->listen(ListeningSocket::kBacklog);
  listening_ = result == 0;
  if (!listening_ && node_ != nullptr) {
    node_->log(0, "Unable to bind to the TCP listening socket.  Error code = %d", result);
  }
  reactor_->addSocket(listener_.get());
}

void ClientTlsListener::close(const std::function<void()>& endLinks) {
  if (listener_ != nullptr) reactor_->removeSocket(listener_.get());
  if (reactor_ != nullptr) reactor_->runAndWait(endLinks);
}

uint16_t ClientTlsListener::getListeningPort() const {
  // listening_ is true only once open has made the listener, so listener_ needs no check of its
  // own.
  return listening_ ? listener_->getAddress().getPort() : 0;
}
