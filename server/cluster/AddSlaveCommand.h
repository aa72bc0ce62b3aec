// AddSlaveCommand: "Add a slave server", on a master event's "Slave Servers" node.
#pragma once

#include <cstdint>

#include "server/cluster/Command.h"

class MgmtNode;

// Gives the running event of its block one more slave server, which the event links at once.
class AddSlaveCommand final : public Command {
 public:
  AddSlaveCommand(int32_t blockId, MgmtNode* logNode) : blockId_(blockId), logNode_(logNode) {}

  // Arguments: 1 name, 2 address, 3 port, 4 server id; every one is needed.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  int32_t blockId_;
  MgmtNode* logNode_;
};
