// MovePlaytimeCommand: its description and the "set-playtime" document it hands the event.
#include "server/cluster/MovePlaytimeCommand.h"

#include <memory>

#include "runtime/XmlDocument.h"
#include "server/engine/EventLogic.h"

// Turns the command into a "set-playtime" document holding the stored playtime id and the current
// time, and gives it to the event's own message handler. The result is whatever withEvent returns.
bool MovePlaytimeCommand::execute(AdvXMLParser::Element* /*args*/) {
  return withEvent([this](EventLogic& event) {
    auto document = std::make_unique<AdvXMLParser::Document>("set-playtime");
    document->getRoot()->setAttribute("playtime-id", playtimeId_);
    document->getRoot()->setAttribute("time", SystemTime::now().text());
    // The move gives the document up, so nothing here may use it afterwards.
    event.handleXmlMessage(std::move(document), nullptr);
  });
}

void MovePlaytimeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Make active playtime",
           "This command will change the active playtime.  Do you wish to continue?");
}
