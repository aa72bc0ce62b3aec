// UpdateSegmentChangeCommand: "Update Segment Trigger", on each segment trigger's node.
#pragma once

#include <cstdint>

#include "runtime/SystemTime.h"
#include "server/cluster/EventCommand.h"

class MgmtNode;

// Moves the trigger to a new time and mode. The trigger replaces the command with a new one
// when it moves, so the defaults shown are always its current time and mode.
class UpdateSegmentChangeCommand final : public EventCommand {
 public:
  // The trigger is named by its playtime's id and its serial number.
  UpdateSegmentChangeCommand(EventLogic* event, int32_t blockId, MgmtNode* logNode,
                             int32_t playtimeId, uint64_t serial, const SystemTime& time,
                             int32_t mode)
      : EventCommand(event, blockId),
        logNode_(logNode),
        playtimeId_(playtimeId),
        serial_(serial),
        time_(time),
        mode_(mode) {}

  // Arguments: 1 execution time, 2 mode; both needed, and a time not in the past.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  class UpdateSegmentTimeTask;

  MgmtNode* logNode_;  // the node the command hangs on, alive while it is attached
  int32_t playtimeId_;
  uint64_t serial_;
  SystemTime time_;  // shown as the default
  int32_t mode_;     // shown as the default
};
