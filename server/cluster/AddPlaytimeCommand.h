// AddPlaytimeCommand: "Add a playtime", on a block's "Playtimes" node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

class MgmtNode;

// Downloads one more playtime's configuration for the event, which adds it to the block.
class AddPlaytimeCommand final : public EventCommand {
 public:
  AddPlaytimeCommand(EventLogic* event, int32_t blockId, MgmtNode* logNode)
      : EventCommand(event, blockId), logNode_(logNode) {}

  // Argument 1: the playtime id; a missing, zero or negative one downloads nothing.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

  // Event's reference held (inside withEvent): queues the download of the playtime's
  // configuration for the event, logged on logNode; both playtime commands use it.
  static void downloadPlaytime(EventLogic& event, MgmtNode* logNode, int32_t playtimeId);

 private:
  MgmtNode* logNode_;  // the node the command hangs on, alive while it is attached
};
