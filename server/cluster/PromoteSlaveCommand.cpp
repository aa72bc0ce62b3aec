// PromoteSlaveCommand: its description and the promotion it queues on the event.
#include "server/cluster/PromoteSlaveCommand.h"

#include "server/engine/EventLogic.h"

// The task keeps no event pointer of its own and works on the event that runOnEvent is handed.
class PromoteSlaveCommand::PromoteTask final : public EventTask {
  void runOnEvent(EventLogic& event) override { event.promoteToMaster(); }
};

bool PromoteSlaveCommand::execute(AdvXMLParser::Element* /*args*/) {
  // The result is that of the queueing; whatever promoteToMaster comes to is not reported back
  // here.
  return queueOnEvent(std::make_unique<PromoteTask>());
}

void PromoteSlaveCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Promote to Master",
           "This command will promote this slave server to be the master.  Are you "
           "sure you want to continue?");
}
