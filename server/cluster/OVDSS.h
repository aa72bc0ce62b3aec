// OVDSS: the content subscription service, through which outside programs receive, as XML,
// every content item a running block publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/HVNString.h"
#include "runtime/Reactor.h"
#include "runtime/TLookupList.h"
#include "server/cluster/ClientTlsContext.h"
#include "server/cluster/ClientTlsListener.h"

class EventLogic;
class MgmtNode;
class OVDSS;
class OVDSSClient;
class OVDSSHandle;
class ServerConfig;

// One per process, on the coordination thread: its listener, its subscribers and the
// publication of items run there. Its lock, the coordination reactor's, guards the handle list
// and the client list; it is never held while an event's or the registry's lock is taken.
//
// A handle is deleted by its event, which waits for the coordination thread to shut the
// handle's subscribers down first: so a handle found in the list stays valid for the rest of
// the coordination thread's task that found it, and its event with it.
class OVDSS : public ReactorProxy {
 public:
  // Start-up: made on the configured "ovdss-interface" once the coordination client runs; null
  // without a configuration or a coordination client.
  static OVDSS* instance();
  static OVDSS* peekInstance();
  // Shut-down: the listener closes and every subscriber's connection ends.
  static void destroy();

  // Listens at once on `address`; a bind failure is logged on the node.
  OVDSS(const ServerConfig& config, const InetAddr& address, Reactor* coordination);
  ~OVDSS() override;

  // Any thread (the event, when it starts): the block's publication point, owned by the caller.
  // It takes the place of an older handle of the block id, whose event is still ending.
  std::unique_ptr<OVDSSHandle> registerEvent(int32_t blockId, const HVNString& name,
                                             EventLogic* event);
  // Any thread: the handle leaves the list, if it is listed.
  void unregisterEvent(OVDSSHandle* handle);

  // Coordination thread. The "ovdss-event-list" of the blocks that admit the client, appended
  // to text.
  void writeEventList(HVNString& text, const HVNString& clientName);
  // False when no block of that id runs, or it refuses the client.
  bool subscribe(int32_t blockId, OVDSSClient* client);
  void addClient(OVDSSClient* client);
  void removeClient(OVDSSClient* client);

  // The "OVDSS" node, on which unsubscribed clients log.
  MgmtNode* node() const { return listener_.node(); }
  // The port listened on (the bound one for port 0); 0 when not listening.
  uint16_t getListeningPort() const { return listener_.getListeningPort(); }
  Reactor* getCoordinationReactor() const { return getReactor(); }

 private:
  // Under the lock: the handle listed for the block id, or null.
  OVDSSHandle* findHandle(int32_t blockId);

  ClientTlsListener listener_;
  ClientTlsSocketFactory<OVDSSClient, OVDSS> factory_;
  TLookupList<int32_t, OVDSSHandle*> handles_;  // guarded by the lock
  std::vector<OVDSSClient*> clients_;           // guarded by the lock
};
