// RefreshEventListCommand: its description and its hand-over to the scheduler.
#include "server/cluster/RefreshEventListCommand.h"

#include "server/cluster/Scheduler.h"

bool RefreshEventListCommand::execute(AdvXMLParser::Element* /*args*/) {
  Scheduler::refreshEventList();
  return true;
}

// The attribute order is the one consoles expect of this command.
void RefreshEventListCommand::generateDescription(AdvXMLParser::Element* command) {
  command->setAttribute("cmd-id", getCommandId());
  command->setAttribute("name", "Refresh pending events");
  command->setAttribute("prompt",
                        "This command will refresh the list of pending events and initiate a "
                        "download of any new/updated block configurations.  Do you wish to "
                        "continue?");
  command->setAttribute("enabled", isEnabled() ? "1" : "0");
  command->setAttribute("parent", parentId());
}
