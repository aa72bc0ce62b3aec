// EventListBuilder: the running events as the console lists them.
#include "server/access/EventListBuilder.h"

#include "server/engine/EventLogic.h"

void EventListBuilder::visit(EventLogic* event) {
  AdvXMLParser::Element* element = document_.getRoot()->addElement("event");
  element->setAttribute("event-id", event->getBlockId());
  // The writer escapes the name: an operator's block name cannot add markup to the list.
  element->setAttribute("event-name", event->getBlockName());
}

HVNString EventListBuilder::toString() const {
  HVNString text;
  document_.write(text);
  return text;
}
