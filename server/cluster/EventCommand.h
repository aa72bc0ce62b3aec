// EventCommand: the base of the operator commands that act on one running event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/SystemTime.h"
#include "runtime/Task.h"
#include "server/cluster/Command.h"

class ChangeMode;
class EventLogic;
class PlaytimeConfig;

// A command runs on the management thread while its event, the event's playtimes and triggers
// live and die on the event's thread, and its removal is queued: a console may execute it after
// its subject is gone. So the command keeps its event only as an identity, never dereferenced,
// and reaches it through the registry; playtimes and triggers are named by id and resolved on
// the event's thread by the tasks it queues.
class EventCommand : public Command {
 protected:
  // Work for the event's own thread. It runs only while the event lives; a task that the event's
  // closed reactor cancels is dropped without touching the event.
  class EventTask : public Task {
   public:
    void execute() final;
    void cancel() final { delete this; }

   protected:
    // Event's thread.
    virtual void runOnEvent(EventLogic& event) = 0;

   private:
    friend class EventCommand;
    EventLogic* event_ = nullptr;
  };

  // Work on one playtime of the event, found by its id on the event's thread: nothing when the
  // playtime has gone meanwhile.
  class PlaytimeTask : public EventTask {
   protected:
    explicit PlaytimeTask(int32_t playtimeId) : playtimeId_(playtimeId) {}
    virtual void runOnPlaytime(PlaytimeConfig& playtime) = 0;

   private:
    void runOnEvent(EventLogic& event) final;
    int32_t playtimeId_;
  };

  // Work on one trigger of one playtime, found by its serial number in the playtime: nothing
  // when either has gone meanwhile.
  class TriggerTask : public PlaytimeTask {
   protected:
    TriggerTask(int32_t playtimeId, uint64_t serial) : PlaytimeTask(playtimeId), serial_(serial) {}
    virtual void runOnTrigger(PlaytimeConfig& playtime, ChangeMode& change) = 0;

   private:
    void runOnPlaytime(PlaytimeConfig& playtime) final;
    uint64_t serial_;
  };

  // Made on the event's thread by the component that shows the command; blockId is the
  // event's.
  EventCommand(EventLogic* event, int32_t blockId) : event_(event), blockId_(blockId) {}

  // Runs act on the event, holding a reference, while the event is still the running one of its
  // block. False, and nothing done, once it has ended.
  bool withEvent(const std::function<void(EventLogic&)>& act) const;
  // Queues the task on the event's thread, or deletes it once the event has ended.
  bool queueOnEvent(std::unique_ptr<EventTask> task) const;

  // Argument argId as text: false when it is missing or empty.
  static bool textArgument(AdvXMLParser::Element* args, int32_t argId, HVNString& text);
  // Argument argId read as a time: false when it is missing or is not a time.
  static bool timeArgument(AdvXMLParser::Element* args, int32_t argId, SystemTime& time);
  // Now to the millisecond, the resolution of a time argument, so that a time given as "now"
  // counts as now and not as past.
  static int64_t nowInMilliseconds() { return SystemTime::now().toMilliseconds(); }

 private:
  EventLogic* event_;  // identity only: compared, never dereferenced
  int32_t blockId_;
};
