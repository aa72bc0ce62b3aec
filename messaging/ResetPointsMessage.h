// ResetPointsMessage: the event's signal that the resettable points start again from 0.
#pragma once

#include "messaging/MessageClass.h"

class ResetPointsMessage : public MessageClass<ResetPointsMessage> {
 public:
  ResetPointsMessage() : MessageClass(kResetPoints) {}
  int fromXML(AdvXMLParser::Element*) override { return -1; }
  // A trigger with every head attribute and the fields empty.
  HVNString toATVEFTrigger() override;
};
