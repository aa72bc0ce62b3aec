// PassiveServerMgr: the listener of the passive servers, peers that follow a running block of
// this server without being configured as its slaves.
#pragma once

#include <vector>

#include "runtime/Reactor.h"
#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/ClientTlsListener.h"

class MgmtNode;
class PassiveServer;
class ServerConfig;

// One per process, on the coordination thread: its listener and its links run there, and its
// list of links is guarded by the coordination lock.
class PassiveServerMgr : public ReactorProxy {
 public:
  // Start-up: made on the configured "passive-server-interface" once the coordination client
  // runs; null without a configuration or a coordination client.
  static PassiveServerMgr* instance();
  static PassiveServerMgr* peekInstance();
  // Shut-down: the listener closes and every link still open ends.
  static void destroy();

  // Listens at once on `address`; a bind failure is logged on the node.
  PassiveServerMgr(const ServerConfig& config, const InetAddr& address, Reactor* coordination);
  ~PassiveServerMgr() override;

  // The "Passive Servers" node, under which unregistered links show.
  MgmtNode* node() const { return listener_.node(); }
  // The port listened on (the bound one for port 0); 0 when not listening.
  uint16_t getListeningPort() const { return listener_.getListeningPort(); }

  // Coordination thread, for the links.
  void addLink(PassiveServer* link);
  void removeLink(PassiveServer* link);
  Reactor* getCoordinationReactor() const { return getReactor(); }

 private:
  ClientTlsListener listener_;
  ClientTlsSocketFactory<PassiveServer, PassiveServerMgr> factory_;
  std::vector<PassiveServer*> links_;  // guarded by the coordination lock
};
