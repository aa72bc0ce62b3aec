// CancelSegmentChangeCommand: its description and the removal it queues on the event.
#include "server/cluster/CancelSegmentChangeCommand.h"

#include "server/engine/PlaytimeConfig.h"

// Queues a task that names the trigger by playtime id and serial number, and takes it out of its
// playtime when the task runs.
class CancelSegmentChangeCommand::CancelChangeModeTask final : public TriggerTask {
 public:
  CancelChangeModeTask(int32_t playtimeId, uint64_t serial) : TriggerTask(playtimeId, serial) {}

 private:
  void runOnTrigger(PlaytimeConfig& playtime, ChangeMode& change) override {
    playtime.removeChangeMode(&change);
  }
};

bool CancelSegmentChangeCommand::execute(AdvXMLParser::Element* /*args*/) {
  // The task gets its own copies of both numbers, so it needs nothing from this command later.
  return queueOnEvent(std::make_unique<CancelChangeModeTask>(playtimeId_, serial_));
}

void CancelSegmentChangeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Cancel Segment Trigger",
           "This command will cancel this segment trigger.  Do you wish to continue?");
}
