// ProcessMessagesTask: one I/O worker's batch of client messages, grouped by event.
#pragma once

#include <cstdint>

#include "runtime/TLookupList.h"
#include "runtime/TQueue.h"
#include "runtime/Task.h"

class EventLogic;
class OVMessage;
class UserSession;

// While a worker handles one completion, every message decoded from it is queued here; the
// worker then runs the task, which hands each event all of its messages with one queueTasks
// call, so each event's thread is woken once per completion and every session's messages keep
// their order. Touched only by its worker, so it has no lock; it lives as long as the worker and
// is reused: execute and cancel empty it but never delete it.
class ProcessMessagesTask : public Task {
 public:
  ProcessMessagesTask() = default;
  // Cancels what is still queued.
  ~ProcessMessagesTask() override;

  bool hasEvent(int32_t eventId) const { return events_.contains(eventId); }
  // Adds an entry for the event holding its own reference of it.
  void insertEvent(int32_t eventId, EventLogic* event);
  // Appends the message to the event's entry; the message takes a reference of the session and
  // one of itself, given back once it has run or been cancelled. False without an entry.
  bool queueMessage(int32_t eventId, OVMessage* message, UserSession* session);
  // True once after each run: the first message since then must hand the task to its worker.
  bool takeScheduleFlag();

  // Each event, in the order first seen, gets its messages in one queueTasks call.
  void execute() override;
  // Every queued message is cancelled once, so each gives its references back.
  void cancel() override;

 private:
  class EventMessages;

  // Applies step to every entry, in order, emptying the list.
  template <class Step>
  void drain(Step step);

  TLookupList<int32_t, EventMessages*> events_;
  bool needsHandIn_ = true;
};
