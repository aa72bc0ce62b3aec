// EventListBuilder: the console's "event-list" document of the running events.
#pragma once

#include "runtime/HVNString.h"
#include "runtime/XmlDocument.h"
#include "server/engine/EventRegistry.h"

// One "event" element per visited event, in the order of the visits.
class EventListBuilder : public EventIterator {
 public:
  void visit(EventLogic* event) override;
  // The document with its declaration; an empty "event-list" when nothing was visited.
  HVNString toString() const;

 private:
  AdvXMLParser::Document document_{"event-list"};
};
