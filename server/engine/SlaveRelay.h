// SlaveRelay and MasterLink: how an event reaches the other servers of its block.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "server/engine/SlaveServerConfig.h"

class SlaveServer;

// A master's links to its slaves (the coordination server). sendMessage, addSlave and
// getSlaveLoad are safe from any thread; the removals run on the event's thread and return once
// the link is shut down.
class SlaveRelay {
 public:
  virtual ~SlaveRelay() = default;
  // Sends a command document's text to every slave.
  virtual void sendMessage(const HVNString& text) = 0;
  // Adds and connects the slave under its index in the block configuration.
  virtual void addSlave(const SlaveServerConfig& slave) = 0;
  // The slave listed under that index, if any, goes.
  virtual void removeSlaveById(int32_t index) = 0;
  // The users the slaves last reported, summed.
  virtual int32_t getSlaveLoad() = 0;
  // Lists a peer that joined by itself (a passive server) under `key`, -1 for the next negative
  // one; a peer that cannot be listed is shut down.
  virtual void addSlaveServer(SlaveServer* peer, int32_t key) = 0;
  // Takes the peer off the list and shuts it down; -1 when it is not listed.
  virtual int unlinkSlave(SlaveServer* peer) = 0;
};

// One peer of a master: a slave link, or a passive server that joined. sendMessage runs on the
// coordination thread; the others may run on any thread.
class SlaveServer {
 public:
  virtual ~SlaveServer() = default;
  virtual int sendMessage(const HVNString& text) = 0;
  // The users it last reported.
  virtual int32_t getLoad() = 0;
  // The master lets go of it; returns once its own thread has done so.
  virtual void shutdownLink() = 0;
  // Its node under the master's "Slave Servers" node.
  virtual void createNode(class MgmtNode* parent) = 0;

 protected:
  // Whether a document of that root name is results that a peer speaks for its own server:
  // "poll-results" or "leaders".
  static bool isResults(const HVNString& rootName) {
    return rootName == HVNString("poll-results") || rootName == HVNString("leaders");
  }
};

// A slave's link to its master (the coordination client). Safe from any thread.
class MasterLink {
 public:
  virtual ~MasterLink() = default;
  virtual void sendMessage(const HVNString& text) = 0;
  // The event lets go of the link: the master sees the connection end. Returns once done; the
  // event must not use the link afterwards.
  virtual void shutdownLink() = 0;
};
