// EventCommand: reaching the command's event safely from the management thread.
#include "server/cluster/EventCommand.h"

#include "server/engine/ChangeMode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/PlaytimeConfig.h"

// Carries an operator command's work from the management thread to its event's thread.
// queueOnEvent() relies on withEvent(), which looks the block up in the registry and queues the
// task only if the running event is the remembered one. There execute() descends through playtime
// and trigger, and ends quietly when an id no longer resolves.
void EventCommand::EventTask::execute() {
  std::unique_ptr<EventTask> self(this);
  runOnEvent(*event_);
}

void EventCommand::PlaytimeTask::runOnEvent(EventLogic& event) {
  PlaytimeConfig* playtime = event.getBlockConfig().findPlaytime(playtimeId_);
  if (playtime != nullptr) runOnPlaytime(*playtime);
}

void EventCommand::TriggerTask::runOnPlaytime(PlaytimeConfig& playtime) {
  ChangeMode* change = playtime.findChangeMode(serial_);
  if (change != nullptr) runOnTrigger(playtime, *change);
}

bool EventCommand::withEvent(const std::function<void(EventLogic&)>& act) const {
  EventLogic* event = EventRegistry::retrieveRunningEvent(blockId_);
  if (event == nullptr) return false;
  // Another event of the same block is not this command's subject.
  const bool same = event == event_;
  if (same) act(*event);
  // The lookup's reference is given back on a mismatch too, not only after act has run.
  event->release();
  return same;
}

bool EventCommand::queueOnEvent(std::unique_ptr<EventTask> task) const {
  return withEvent([&task](EventLogic& event) {
    // If this lambda never runs, the unique_ptr still owns the task and deletes it.
    task->event_ = &event;
    event.queueTask(task.release());
  });
}

bool EventCommand::textArgument(AdvXMLParser::Element* args, int32_t argId, HVNString& text) {
  text = argument(args, argId);
  return text.length() > 0;
}

bool EventCommand::timeArgument(AdvXMLParser::Element* args, int32_t argId, SystemTime& time) {
  HVNString text;
  if (!textArgument(args, argId, text)) return false;
  time = SystemTime(text);
  return time.isValid();
}
