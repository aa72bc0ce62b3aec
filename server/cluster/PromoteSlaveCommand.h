// PromoteSlaveCommand: "Promote to Master", on a slave event's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

// Makes this server's slave event the block's master, on the event's thread like every other
// change of the event.
class PromoteSlaveCommand final : public EventCommand {
 public:
  PromoteSlaveCommand(EventLogic* event, int32_t blockId) : EventCommand(event, blockId) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  class PromoteTask;
};
