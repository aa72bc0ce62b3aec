// ResetPointsMessage's trigger text.
#include "messaging/ResetPointsMessage.h"

#include "messaging/TriggerText.h"

// Renders the signal as a trigger with no numbers or fields.
HVNString ResetPointsMessage::toATVEFTrigger() {
  return makeTrigger(std::nullopt, std::nullopt, std::nullopt, TriggerFields());
}
