// CancelSegmentChangeCommand: "Cancel Segment Trigger", on each segment trigger's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

// Takes the trigger out of its playtime before it runs; its node goes with it.
class CancelSegmentChangeCommand final : public EventCommand {
 public:
  // The trigger is named by its playtime's id and its serial number.
  CancelSegmentChangeCommand(EventLogic* event, int32_t blockId, int32_t playtimeId,
                             uint64_t serial)
      : EventCommand(event, blockId), playtimeId_(playtimeId), serial_(serial) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  class CancelChangeModeTask;

  int32_t playtimeId_;
  uint64_t serial_;
};
