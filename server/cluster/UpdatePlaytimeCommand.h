// UpdatePlaytimeCommand: "Update configuration", on each playtime's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

class MgmtNode;

// Downloads the playtime's configuration afresh; the event restarts the playtime when it is
// the current one.
class UpdatePlaytimeCommand final : public EventCommand {
 public:
  UpdatePlaytimeCommand(EventLogic* event, int32_t blockId, MgmtNode* logNode, int32_t playtimeId)
      : EventCommand(event, blockId), logNode_(logNode), playtimeId_(playtimeId) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  MgmtNode* logNode_;  // the node the command hangs on, alive while it is attached
  int32_t playtimeId_;
};
