// AddSlaveCommand: its arguments, its checks and its hand-over to the event.
#include "server/cluster/AddSlaveCommand.h"

#include <arpa/inet.h>

#include <cctype>

#include "runtime/NumberText.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

namespace {

constexpr size_t kMaxHostNameLength = 253;

// A dotted IPv4 address, or a host name of letters, digits, '-' and '.': the address goes to
// every slave of the block and into the event's logs, so nothing else is taken.
bool isValidAddress(const HVNString& address) {
  const char* text = address.c_str();
  const size_t length = address.length();
  if (length == 0 || length > kMaxHostNameLength) return false;
  bool numeric = true;
  for (size_t i = 0; i < length; ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (std::isdigit(ch) || ch == '.') continue;
    if (!std::isalpha(ch) && ch != '-') return false;
    numeric = false;
  }
  // Digits and dots only make no host name: they must make an address.
  in_addr parsed{};
  return !numeric || ::inet_pton(AF_INET, text, &parsed) == 1;
}

}  // namespace

bool AddSlaveCommand::execute(AdvXMLParser::Element* args) {
  const HVNString name = argument(args, 1);
  const HVNString address = argument(args, 2);
  const auto port = static_cast<uint16_t>(atoiSaturating(argument(args, 3).c_str()));
  const int32_t serverId = atoiSaturating(argument(args, 4).c_str());
  // The port's default is only shown to the operator, never assumed.
  const char* refusal = nullptr;
  if (name.length() == 0) {
    refusal = "Unable to add a slave server because no valid name was specified.";
  } else if (!isValidAddress(address)) {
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

void AddSlaveCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Add a slave server",
           "This command will add an additional slave server to this block.  Do you wish to "
           "continue?",
           "add_slave", [command] {
             describeArgument(command, 1, "Name", "", "",
                              "The name that will be used to display this server.");
             describeArgument(command, 2, "IP Address", "", "",
                              "The IP address used to connect to this server.");
             describeArgument(command, 3, "Port", "5150", "",
                              "The port used to connect to this server.");
             describeArgument(command, 4, "Server ID", "", "", "The unique ID of this server.");
           });
}
