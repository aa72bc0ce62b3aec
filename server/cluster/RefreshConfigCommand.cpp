// RefreshConfigCommand: its description and its hand-over to the scheduler.
#include "server/cluster/RefreshConfigCommand.h"

#include "server/cluster/Scheduler.h"

bool RefreshConfigCommand::execute(AdvXMLParser::Element* /*args*/) {
  Scheduler::refreshConfig(blockId_);
  return true;
}

// The attribute order is the one consoles expect of this command.
void RefreshConfigCommand::generateDescription(AdvXMLParser::Element* command) {
  command->setAttribute("cmd-id", getCommandId());
  command->setAttribute("name", "Refresh block configuration");
  command->setAttribute("prompt",
                        "This command will initiate a download of the latest configuration from "
                        "the database.  Do you wish to continue?");
  command->setAttribute("enabled", isEnabled() ? "1" : "0");
  command->setAttribute("parent", parentId());
}
