// AddSegmentChangeCommand: "Add a Segment Trigger", on each playtime's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

class MgmtNode;

// Gives the playtime a new segment trigger, armed at once, with a node of its own.
class AddSegmentChangeCommand final : public EventCommand {
 public:
  AddSegmentChangeCommand(EventLogic* event, int32_t blockId, MgmtNode* logNode, int32_t playtimeId)
      : EventCommand(event, blockId), logNode_(logNode), playtimeId_(playtimeId) {}

  // Arguments: 1 name, 2 execution time (later than now), 3 mode; every one is needed.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  class AddChangeModeTask;

  MgmtNode* logNode_;  // the node the command hangs on, alive while it is attached
  int32_t playtimeId_;
};
