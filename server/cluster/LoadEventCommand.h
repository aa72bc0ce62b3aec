// LoadEventCommand: "Load an event", on the event registry's "Master Events" node.
#pragma once

#include <cstdint>

#include "server/cluster/Command.h"

class MgmtNode;

// Downloads one block's configuration and starts it at once as a master event, whatever its
// start time.
class LoadEventCommand final : public Command {
 public:
  explicit LoadEventCommand(MgmtNode* logNode) : logNode_(logNode) {}

  // Arguments: 1 block id (needed), 2 ship logs, 3 use slave servers (both true unless given
  // otherwise).
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  // A flag argument: true unless it is given and false by the flag rule.
  static bool flagArgument(AdvXMLParser::Element* args, int32_t argId);

  MgmtNode* logNode_;  // the node the command hangs on, alive while it is attached
};
