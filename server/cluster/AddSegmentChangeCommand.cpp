// AddSegmentChangeCommand: its arguments, its checks and the trigger it queues on the event.
#include "server/cluster/AddSegmentChangeCommand.h"

#include "runtime/NumberText.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/PlaytimeConfig.h"

// Adds a segment trigger to a playtime in two stages. execute reads and checks the operator's
// three arguments, logging each refusal on the command's node, then queues an AddChangeModeTask
// that carries the values and the playtime's id. When the task runs on that playtime, it passes
// them to addChangeMode. generateDescription numbers the arguments as execute reads them.
class AddSegmentChangeCommand::AddChangeModeTask final : public PlaytimeTask {
 public:
  AddChangeModeTask(int32_t playtimeId, const HVNString& name, const SystemTime& time, int32_t mode)
      : PlaytimeTask(playtimeId), name_(name), time_(time), mode_(mode) {}

 private:
  void runOnPlaytime(PlaytimeConfig& playtime) override {
    playtime.addChangeMode(name_, mode_, time_);
  }

  // Held by value, because the strings and the time in execute are locals that end when it
  // returns.
  HVNString name_;
  SystemTime time_;
  int32_t mode_;
};

bool AddSegmentChangeCommand::execute(AdvXMLParser::Element* args) {
  HVNString name;
  SystemTime time;
  HVNString mode;
  const bool nameGiven = textArgument(args, 1, name);
  const bool timeGiven = timeArgument(args, 2, time);
  const bool modeGiven = textArgument(args, 3, mode);
  // Every missing one is reported, so the operator can mend them all at once.
  if (!nameGiven) {
    logNode_->log(0, "Unable to add segment trigger because no valid name was specified.");
  }
  if (!timeGiven) {
    logNode_->log(0, "Unable to add segment trigger because no valid time was specified.");
  }
  if (!modeGiven) {
    logNode_->log(0, "Unable to add segment trigger because no valid mode was specified.");
  }
  if (!nameGiven || !timeGiven || !modeGiven) return false;
  // Compared in milliseconds, and an equal time is refused too: at 5000 the earliest time accepted
  // is 5001.
  if (time.toMilliseconds() <= nowInMilliseconds()) {
    logNode_->log(0, "Unable to add segment trigger because the specified time is in the past.");
    return false;
  }
  // The result is that of the queueing; the trigger itself is added only when the task runs.
  return queueOnEvent(
      std::make_unique<AddChangeModeTask>(playtimeId_, name, time, atoiSaturating(mode.c_str())));
}

void AddSegmentChangeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Add a Segment Trigger",
           "This command will add a trigger.  Do you wish to continue?", "add_segment_change",
           [command] {
             // Consoles may replace the "<n>"; the server takes the name as sent.
             describeArgument(command, 1, "Trigger Name", "Segment <n>", "",
                              "The name that will show up in the list of triggers.");
             // The suggested value is the moment this description is built, so the operator has to
             // move it forward: execute takes only a time later than its own clock reading.
             describeArgument(command, 2, "Execution Time", SystemTime::now().text().c_str(),
                              "Time (YYYY-MM-DD hh:mm:ss.mmm)",
                              "The time at which the segment trigger will execute.");
             describeArgument(command, 3, "Mode number", "", "",
                              "The mode (segment) to execute at this time.");
           });
}
