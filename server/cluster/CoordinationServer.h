// CoordinationServer: a master event's peers, the slave servers that follow its block.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/HVNString.h"
#include "runtime/Reactor.h"
#include "runtime/TLookupList.h"
#include "server/engine/SlaveRelay.h"

class AddSlaveCommand;
class EventLogic;
class MgmtNode;

namespace AdvXMLParser {
class Document;
}

// Owned by its master event and made and deleted on the event's thread. It has no thread of its
// own: its peers' sockets and its tasks run on the coordination thread, and its lock is that
// reactor's lock, which guards the peer list.
//
// Lock order: the coordination lock and an event's lock are never held together. Under the
// coordination lock only the peers' own short locks are taken (their load, their send queue);
// calls into the event (start message, documents) are made outside it, and the event never calls
// in here while it holds its own.
//
// Peers are keyed by their index in the block configuration (0, 1, ...); a peer added with key
// -1 takes the next negative key (-1, -2, ...).
class CoordinationServer : public ReactorProxy, public SlaveRelay {
 public:
  // Makes the "Slave Servers" node under the event's node, with its "Add a slave server".
  CoordinationServer(EventLogic* owner, MgmtNode* parent, Reactor* coordination);
  // Lets every task queued for it finish, then shuts every peer down (each waits for the
  // coordination thread), so nothing of it is used once it has gone.
  ~CoordinationServer() override;

  // SlaveRelay. sendMessage, addSlave and getSlaveLoad from any thread; removeSlaveById and
  // unlinkSlave on the event's thread.
  void sendMessage(const HVNString& text) override;
  // Connects to the slave at once and lists it under its index.
  void addSlave(const SlaveServerConfig& slave) override;
  void removeSlaveById(int32_t index) override;
  int32_t getSlaveLoad() override;
  int unlinkSlave(SlaveServer* peer) override;

  // Any thread: lists the peer on the coordination thread, under `key` (-1: the next negative
  // one); a key listed already is refused with a log line and the peer shut down.
  void addSlaveServer(SlaveServer* peer, int32_t key) override;
  // Any thread: the owner event takes the peer off the list, on its own thread.
  void removeSlaveServer(SlaveServer* peer);

  // Coordination thread, for the peers.
  int createStartMessage(HVNString& text);
  void handleMessage(std::unique_ptr<AdvXMLParser::Document> document);
  // The "Slave Servers" node; its children are the peers' nodes.
  MgmtNode* getNode() const { return node_; }

 private:
  class SendCoordMsgTask;
  class AddSlaveTask;

  void doSendMessage(const HVNString& text);
  void doAddSlaveServer(SlaveServer* peer, int32_t key);
  // Takes every entry for the peer off the list (under the lock); true when there was one.
  bool takeOffList(SlaveServer* peer);

  EventLogic* owner_;
  int32_t blockId_;
  MgmtNode* node_;
  AddSlaveCommand* addSlaveCommand_;
  TLookupList<int32_t, SlaveServer*> slaves_;  // guarded by the coordination lock
  int32_t nextNegativeKey_ = 0;                // guarded by the coordination lock
};
