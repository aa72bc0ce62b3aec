// KillEventCommand: its description and the end it queues on the event.
#include "server/cluster/KillEventCommand.h"

#include "server/engine/EventLogic.h"

bool KillEventCommand::execute(AdvXMLParser::Element* /*args*/) {
  return withEvent([](EventLogic& event) { event.queueShutdown(); });
}

void KillEventCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "End Event",
           "This command will terminate this event on this server.  Are you sure you "
           "want to continue?");
}
