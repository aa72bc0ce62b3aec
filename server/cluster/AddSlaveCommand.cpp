// AddSlaveCommand: its arguments, its checks and its hand-over to the event.
#include "server/cluster/AddSlaveCommand.h"

#include "runtime/NumberText.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

bool AddSlaveCommand::execute(AdvXMLParser::Element* args) {
  const HVNString name = argument(args, 1);
  const HVNString address = argument(args, 2);
  const auto port = static_cast<uint16_t>(atoiSaturating(argument(args, 3).c_str()));
  const int32_t serverId = atoiSaturating(argument(args, 4).c_str());
  // The port's default is only shown to the operator, never assumed.
  const char* refusal = nullptr;
  if (name.length() == 0) {
    refusal = "Unable to add a slave server because no valid name was specified.";
  } else if (address.length() == 0) {
    refusal = "Unable to add a slave server because no valid address was specified.";
  } else if (port == 0) {
    refusal = "Unable to add a slave server because no valid port was specified.";
  } else if (serverId == 0) {
    refusal = "Unable to add a slave server because no valid server ID was specified.";
  }
  if (refusal != nullptr) {
    logNode_->log(0, "%s", refusal);
    return false;
  }
  EventLogic* event = EventRegistry::retrieveRunningEvent(blockId_);
  if (event == nullptr) {
    logNode_->log(0, "Unable to execute command because there is no executing block with ID %d.",
                  blockId_);
    return false;
  }
  event->addSlaveServer(name, address, port, serverId);
  event->release();
  return true;
}

// The attribute order is the one consoles expect of this command.
void AddSlaveCommand::generateDescription(AdvXMLParser::Element* command) {
  command->setAttribute("cmd-id", getCommandId());
  command->setAttribute("name", "Add a slave server");
  command->setAttribute("prompt",
                        "This command will add an additional slave server to this block.  Do you "
                        "wish to continue?");
  command->setAttribute("parent", parentId());
  command->setAttribute("moniker", "add_slave");
  describeArgument(command, 1, "Name", "", "",
                   "The name that will be used to display this server.");
  describeArgument(command, 2, "IP Address", "", "",
                   "The IP address used to connect to this server.");
  describeArgument(command, 3, "Port", "5150", "", "The port used to connect to this server.");
  describeArgument(command, 4, "Server ID", "", "", "The unique ID of this server.");
  command->setAttribute("enabled", isEnabled() ? "1" : "0");
}
