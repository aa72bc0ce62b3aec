// RemoveSlaveCommand: "Remove slave server", on each slave link's node.
#pragma once

#include <cstdint>

#include "server/cluster/Command.h"

class MgmtNode;

// Takes the slave out of its block's configuration; the event drops its link.
class RemoveSlaveCommand final : public Command {
 public:
  RemoveSlaveCommand(int32_t blockId, int32_t slaveIndex, MgmtNode* logNode)
      : blockId_(blockId), slaveIndex_(slaveIndex), logNode_(logNode) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  int32_t blockId_;
  int32_t slaveIndex_;  // the slave's index in the block configuration
  MgmtNode* logNode_;
};
