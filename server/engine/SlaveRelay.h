// SlaveRelay and MasterLink: how an event reaches the other servers of its block.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "server/engine/SlaveServerConfig.h"

// A master's links to its slaves (the coordination server). Safe from any thread: each
// operation queues its work on the links' own thread.
class SlaveRelay {
 public:
  virtual ~SlaveRelay() = default;
  // Sends a command document's text to every slave.
  virtual void sendMessage(const HVNString& text) = 0;
  // Adds and connects the slave under its index in the block configuration.
  virtual void addSlave(const SlaveServerConfig& slave) = 0;
  virtual void removeSlaveById(int32_t index) = 0;
  // The users the slaves last reported, summed.
  virtual int32_t getSlaveLoad() = 0;
};

// A slave's link to its master (the coordination client).
class MasterLink {
 public:
  virtual ~MasterLink() = default;
  virtual void sendMessage(const HVNString& text) = 0;
};
