// UpdateSegmentChangeCommand: its arguments, its checks and the move it queues on the event.
#include "server/cluster/UpdateSegmentChangeCommand.h"

#include <string>

#include "runtime/NumberText.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/ChangeMode.h"

// Checks a new time and mode for one segment trigger and passes the change to the event as a task.
// execute queues nothing when a check fails; otherwise the task carries its own copies of the time
// and mode, while the playtime id and serial go to its TriggerTask base, and runOnTrigger applies
// the copies to the ChangeMode it is given. generateDescription offers the command's stored time
// and mode as defaults.
class UpdateSegmentChangeCommand::UpdateSegmentTimeTask final : public TriggerTask {
 public:
  UpdateSegmentTimeTask(int32_t playtimeId, uint64_t serial, const SystemTime& time, int32_t mode)
      : TriggerTask(playtimeId, serial), time_(time), mode_(mode) {}

 private:
  void runOnTrigger(PlaytimeConfig& /*playtime*/, ChangeMode& change) override {
    change.update(time_, mode_);
  }

  SystemTime time_;
  int32_t mode_;
};

bool UpdateSegmentChangeCommand::execute(AdvXMLParser::Element* args) {
  SystemTime time;
  HVNString mode;
  // The first argument that fails ends the test, so the mode is not read when the time is missing;
  // one log line covers both cases.
  if (!timeArgument(args, 1, time) || !textArgument(args, 2, mode)) {
    logNode_->log(0,
                  "Unable to modify time because no valid time was specified or no mode was "
                  "specified.");
    return false;
  }
  // A time equal to the current millisecond still passes. The check holds for the moment of
  // queueing; the task does not repeat it when it runs.
  if (time.toMilliseconds() < nowInMilliseconds()) {
    logNode_->log(0,
                  "Unable to update execution time because the specified time occurs in the "
                  "past.");
    return false;
  }
  return queueOnEvent(std::make_unique<UpdateSegmentTimeTask>(playtimeId_, serial_, time,
                                                              atoiSaturating(mode.c_str())));
}

void UpdateSegmentChangeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Update Segment Trigger",
           "This command will update the time at which this segment trigger will "
           "execute.  Do you wish to continue?",
           "update_segment_change", [this, command] {
             // The argument numbers 1 and 2 here must match the ones execute reads.
             describeArgument(command, 1, "Execution Time", time_.text().c_str(),
                              "Time (YYYY-MM-DD hh:mm:ss.mmm)",
                              "The time at which the segment trigger will execute.");
             describeArgument(command, 2, "Mode", std::to_string(mode_).c_str(), "",
                              "The mode that should exit after this mode change occurs.");
           });
}
