// MovePlaytimeCommand: "Make active playtime", on each playtime's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

// Switches the event to this playtime now, as a "set-playtime" command would.
class MovePlaytimeCommand final : public EventCommand {
 public:
  MovePlaytimeCommand(EventLogic* event, int32_t blockId, int32_t playtimeId)
      : EventCommand(event, blockId), playtimeId_(playtimeId) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  int32_t playtimeId_;
};
