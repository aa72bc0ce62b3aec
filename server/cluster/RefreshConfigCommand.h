// RefreshConfigCommand: "Refresh block configuration", on each pending block's node.
#pragma once

#include "runtime/HVNString.h"
#include "server/cluster/Command.h"

// Drops the block's pending configuration and downloads the latest one.
class RefreshConfigCommand final : public Command {
 public:
  explicit RefreshConfigCommand(const HVNString& blockId) : blockId_(blockId) {}

  // Takes no arguments.
  bool execute(AdvXMLParser::Element* args) override;
  void generateDescription(AdvXMLParser::Element* command) override;

 private:
  HVNString blockId_;
};
