// DataSession: binding to an event and handing the client's messages on.
#include "server/access/DataSession.h"

#include <string>

#include "messaging/LoginMessage.h"
#include "messaging/MessageFactory.h"
#include "messaging/OVMessage.h"
#include "runtime/LogRateLimit.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"
#include "server/access/BroadcastShare.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/access/SessionIds.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"

namespace {

void traceCaught(const char* where, const OVException& exception) {
  traceLog(std::string("Caught OVException in ") + where + " : " + exception.getMessage(), 3);
}

}  // namespace

DataSession::DataSession(BroadcastShare* share)
    : sessionId_(SessionIds::allocate()), share_(share) {}

// The id is held for the object's whole life and goes back only here, not at teardown.
DataSession::~DataSession() { SessionIds::release(sessionId_); }

const MessageFactory& DataSession::messageFactory() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static const MessageFactory factory;
  return factory;
}

DataSession::State DataSession::beginClosing() {
  State expected = kActive;
  state_.compare_exchange_strong(expected, kClosing, std::memory_order_acq_rel);
  // A failed exchange writes the state it found into expected, and a successful one leaves kActive
  // there, so this is the state before in both cases. Of two threads closing an active session,
  // one gets kActive and the other kClosing, which tells the first that the closing is its own.
  return expected;
}

bool DataSession::handleOVMessage(OVMessage* message, ProcessMessagesTask* batch, Task*& handIn) {
  handIn = nullptr;
  if (getState() != kActive) return false;
  bool binding = false;
  if (getEventId() == 0 && message->getType() == OVMessage::kLogin) {
    if (auto* login = dynamic_cast<LoginMessage*>(message)) {
      eventId_.store(login->getBlock(), std::memory_order_release);
      binding = true;
    }
  }
  if (getEventId() == 0) return false;
  if (message->getType() == OVMessage::kLogout || message->getType() == OVMessage::kLostUser) {
    // Only an active session becomes lost: a teardown that came first keeps it closing.
    State expected = kActive;
    if (!state_.compare_exchange_strong(expected, kLost, std::memory_order_acq_rel)) return false;
  }
  if (batch == nullptr) return handToEvent(message, binding);
  try {
    if (!batchHasEvent(*batch, true)) {
      blockNotRunning(binding);
      return false;
    }
    return queueInBatch(message, *batch, handIn);
  } catch (const OVException& exception) {
    traceCaught("DataSession::handleOVMessage (1)", exception);
  }
  return false;
}

bool DataSession::handleSessionShutdownMessage(OVMessage* releaseMessage,
                                               ProcessMessagesTask* batch, Task*& handIn) {
  handIn = nullptr;
  if (getState() != kLost || batch == nullptr) return false;
  try {
    // Unlike handleOVMessage, a missing event is neither traced nor followed by a teardown here;
    // the caller just gets false and still has the release message to deal with.
    return batchHasEvent(*batch, false) && queueInBatch(releaseMessage, *batch, handIn);
  } catch (const OVException& exception) {
    traceCaught("DataSession::handleSessionShutdownMessage", exception);
  }
  return false;
}

bool DataSession::batchHasEvent(ProcessMessagesTask& batch, bool traceMissing) {
  const int32_t eventId = getEventId();
  // Once the batch holds the event, further messages for it skip the registry.
  if (batch.hasEvent(eventId)) return true;
  EventLogic* event = EventRegistry::retrieveRunningEvent(eventId);
  if (event == nullptr) {
    // A peer can repeat a login for a block that does not run as often as it likes.
    static LogRateLimit missingEventLines;
    if (traceMissing) {
      traceLogLimited(missingEventLines,
                      "Event not found in registry in DataSession::handleOVMessage", 1);
    }
    return false;
  }
  batch.insertEvent(eventId, event);  // the batch holds a reference of its own
  // Gives back the reference that came with the registry lookup.
  event->release();
  // Asked again rather than assumed, so an event the batch did not take counts as missing.
  return batch.hasEvent(eventId);
}

bool DataSession::queueInBatch(OVMessage* message, ProcessMessagesTask& batch, Task*& handIn) {
  if (!batch.queueMessage(getEventId(), message, this)) return false;
  // If three messages are queued before the batch runs, the first sets handIn and the other two
  // leave it null, so the batch is handed to its worker once.
  if (batch.takeScheduleFlag()) handIn = &batch;
  return true;
}

void DataSession::blockNotRunning(bool binding) {
  // Unbound again, the session hears none of that block's broadcasts should it start, and may
  // log in to any block that runs.
  if (binding) eventId_.store(0, std::memory_order_release);
  handleBlockNotRunning();
}

bool DataSession::handToEvent(OVMessage* message, bool binding) {
  try {
    EventLogic* event = EventRegistry::retrieveRunningEvent(getEventId());
    if (event == nullptr) {
      blockNotRunning(binding);
      return false;
    }
    event->handleMessage(message, this);
    event->release();
    return true;
  } catch (const OVException& exception) {
    traceCaught("DataSession::handleOVMessage (2)", exception);
  }
  return false;
}

int DataSession::sendForEvent(OVMessage* message, int32_t eventId) {
  // A session of another event is passed over with 0, so the caller does not take it for a failed
  // send.
  return eventId == getEventId() ? sendMessage(message) : 0;
}

int DataSession::sendMessage(OVMessage* message) {
  // A queued send reports 0 before it is made, so a later failure does not reach this caller.
  return share_ != nullptr ? share_->sendInOrder(this, message) : sendNow(message);
}

// The qualified name bypasses virtual dispatch. A plain sendMessage would come back to the
// override above and, without a share, recurse without end.
int DataSession::sendNow(OVMessage* message) { return UserSession::sendMessage(message); }
