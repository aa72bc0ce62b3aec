// RemoveSlaveCommand: its description and its hand-over to the event.
#include "server/cluster/RemoveSlaveCommand.h"

#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

bool RemoveSlaveCommand::execute(AdvXMLParser::Element* /*args*/) {
  // Looked up by id at each execution instead of keeping a pointer, so an event that has ended
  // shows up as null.
  EventLogic* event = EventRegistry::retrieveRunningEvent(blockId_);
  if (event == nullptr) {
    logNode_->log(0,
                  "Unable to remove slave server because the parent event is no longer "
                  "executing.");
    return false;
  }
  event->removeSlaveServer(slaveIndex_);
  // Gives back the reference that came with the lookup, which is needed until removeSlaveServer
  // has returned.
  event->release();
  return true;
}

void RemoveSlaveCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Remove slave server",
           "This command will remove this slave server.  Do you wish to continue?");
}
