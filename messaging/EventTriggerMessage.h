// EventTriggerMessage: a generic trigger, a content item with no fields of its own.
#pragma once

#include "messaging/ContentItemMessage.h"
#include "runtime/XmlDocument.h"

class EventTriggerMessage : public MessageClass<EventTriggerMessage, ContentItemMessage> {
 public:
  EventTriggerMessage() : MessageClass(kEventTrigger) {}

  // Reads nothing and succeeds.
  int fromFieldList(FieldList&) override { return 0; }
  // -1 unless the element is a "trigger".
  int fromXML(AdvXMLParser::Element* element) override {
    return element->getName() == "trigger" ? ContentItemMessage::fromXML(element) : -1;
  }
  HVNString toATVEFTrigger() override { return makeContentTrigger(std::nullopt); }
};
