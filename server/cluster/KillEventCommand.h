// KillEventCommand: "End Event", on every event's node.
#pragma once

#include <cstdint>

#include "server/cluster/EventCommand.h"

// Ends the event on this server only; its slaves and master keep their own.
class KillEventCommand final : public EventCommand {
 public:
  KillEventCommand(EventLogic* event, int32_t blockId) : EventCommand(event, blockId) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;
};
