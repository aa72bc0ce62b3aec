// RefreshEventListCommand: "Refresh pending events", on the scheduler's node.
#pragma once

#include "server/cluster/Command.h"

// Fetches the event list at once, so that new and changed blocks are downloaded now rather than
// at the next refresh.
class RefreshEventListCommand final : public Command {
 public:
  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;
};
