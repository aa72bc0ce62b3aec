// ProcessMessagesTask: per-event batches handed over in one step each.
#include "server/access/ProcessMessagesTask.h"

#include <memory>
#include <string>

#include "messaging/OVMessage.h"
#include "messaging/UserSession.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"
#include "server/engine/EventLogic.h"

// Messages wait here in one queue per event until the task runs or is cancelled. insertEvent must
// create an event's entry before queueMessage can append to it. Both execute and cancel then go
// through drain, which differs only in the step applied: one passes the queue to the event, the
// other lets the entry's destructor cancel the contents. An entry holds its event's reference for
// its whole life, so the event outlives the queue.
class ProcessMessagesTask::EventMessages {
 public:
  explicit EventMessages(EventLogic* event) : event_(event) { event_->addRef(); }
  ~EventMessages() {
    while (messages_.count() > 0) messages_.pop()->cancel();
    event_->release();
  }
  EventMessages(const EventMessages&) = delete;
  EventMessages& operator=(const EventMessages&) = delete;

  EventLogic* event() const { return event_; }
  TQueue<Task*>& messages() { return messages_; }

 private:
  TQueue<Task*> messages_;
  EventLogic* event_;
};

namespace {

void traceCaught(const char* where, const OVException& exception) {
  traceLog(std::string("Caught OVException in ") + where + " : " + exception.getMessage(), 3);
}

}  // namespace

// The list holds plain pointers, so the entries have to be drained here to be deleted.
ProcessMessagesTask::~ProcessMessagesTask() { cancel(); }

void ProcessMessagesTask::insertEvent(int32_t eventId, EventLogic* event) {
  auto* entry = new EventMessages(event);
  try {
    events_.insert(eventId, entry);
  } catch (const OVException& exception) {
    delete entry;
    traceCaught("ProcessMessagesTask::insertEvent", exception);
  }
}

bool ProcessMessagesTask::queueMessage(int32_t eventId, OVMessage* message, UserSession* session) {
  try {
    EventMessages* entry = events_.lookup(eventId);
    // Taken only after the lookup, so a missing entry leaves the session's count untouched.
    session->addRef();
    message->setContext(session, entry->event());
    entry->messages().push(message);
    return true;
  } catch (const OVException& exception) {
    traceCaught("ProcessMessagesTask::queueMessage", exception);
  }
  return false;
}

bool ProcessMessagesTask::takeScheduleFlag() {
  // Reading also clears: of three messages in one batch, the first call gets true and the next two
  // false.
  const bool wasNeeded = needsHandIn_;
  needsHandIn_ = false;
  return wasNeeded;
}

template <class Step>
void ProcessMessagesTask::drain(Step step) {
  for (TList<LookupPair<int32_t, EventMessages*>>::Iterator walk(events_); !walk.isDone();) {
    // Deleting the entry gives back its event's reference.
    std::unique_ptr<EventMessages> entry(walk.iterator().value);
    // The entry leaves the list before step runs, and the unique_ptr deletes it even if step
    // throws. Removal also moves the walk on, as the loop has no increment.
    walk.remove();
    step(*entry);
  }
  needsHandIn_ = true;
}

void ProcessMessagesTask::execute() {
  drain([](EventMessages& entry) { entry.event()->queueTasks(entry.messages()); });
}

void ProcessMessagesTask::cancel() {
  // The entry's destructor cancels what it still holds.
  drain([](EventMessages&) {});
}
