// EventRegistry: making, finding, visiting and deleting running events.
#include "server/engine/EventRegistry.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "runtime/NumberText.h"
#include "runtime/Trace.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/LoadEventCommand.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/EventLogic.h"
#include "server/engine/ServerConfig.h"

namespace {

// Guards the instance pointer. freeEvent queues under it and release clears the pointer under
// it before stopping the thread, so every free either reaches a running registry thread or
// finds no registry: none is cancelled on the releasing thread, which may be the event's own.
std::mutex gInstanceMutex;
EventRegistry* gInstance = nullptr;

// Passes on only the events whose configuration has been read.
class ConfiguredEvents : public EventIterator {
 public:
  explicit ConfiguredEvents(EventIterator& inner) : inner_(inner) {}
  void visit(EventLogic* event) override {
    if (event->isConfigured()) inner_.visit(event);
  }

 private:
  EventIterator& inner_;
};

}  // namespace

class EventRegistry::FreeEventTask : public Task {
 public:
  FreeEventTask(EventRegistry* registry, EventLogic* event) : registry_(registry), event_(event) {}
  void execute() override {
    registry_->doFreeEvent(event_);
    delete this;
  }
  // A free still queued when the registry closes is carried out, not dropped.
  void cancel() override { execute(); }

 private:
  EventRegistry* registry_;
  EventLogic* event_;
};

EventRegistry* EventRegistry::getInstance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance == nullptr) {
    gInstance = new EventRegistry();
    gInstance->start();
  }
  return gInstance;
}

EventRegistry* EventRegistry::peekInstance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  return gInstance;
}

EventLogic* EventRegistry::retrieveRunningEvent(int32_t blockId) {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  return gInstance != nullptr ? gInstance->retrieveEvent(blockId) : nullptr;
}

void EventRegistry::release(uint32_t holdersWaitMs) {
  EventRegistry* registry;
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    registry = gInstance;
  }
  if (registry == nullptr) return;
  // Each listed event is held for the walk; those already at 0 have their frees queued.
  TList<EventLogic*> held;
  {
    ThreadLockGuard guard(registry->lock_);
    for (registry->events_.first(); !registry->events_.isDone(); registry->events_.Step()) {
      EventLogic* event = registry->events_.iterator().value;
      if (event->tryAddRef()) held.append(event);
    }
  }
  // Each event's own reference goes once, even when its shutdown already gave it up.
  for (held.first(); !held.isDone(); held.Step()) {
    held.iterator()->releaseOwnLife();
    held.iterator()->release();
  }
  registry->awaitEmptyTable(holdersWaitMs);
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    gInstance = nullptr;
  }
  // The frees queued meanwhile run before the thread ends, normally or through cancel.
  registry->stop();
  delete registry;
}

void EventRegistry::awaitEmptyTable(uint32_t waitMs) {
  // Other holders (an I/O worker handing over a batch, a request in flight) take and drop
  // references for a while yet, and whoever drops the last one queues the free here. A free
  // that found no registry would leave its event undeleted, its threads running on after the
  // management: so the registry stays until every event has been deleted, or the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (countEvents() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  TList<EventLogic*> stragglers;
  {
    ThreadLockGuard guard(lock_);
    for (events_.first(); !events_.isDone(); events_.Step()) {
      if (events_.iterator().value->tryAddRef()) stragglers.append(events_.iterator().value);
    }
  }
  for (stragglers.first(); !stragglers.isDone(); stragglers.Step()) {
    EventLogic* event = stragglers.iterator();
    // Still held: its threads end here, and the event is left to its last holder, since
    // deleting it under that holder would be worse.
    traceLog("EventRegistry::release() - The event of block " +
                 std::to_string(event->getBlockId()) + " is still held after " +
                 std::to_string(waitMs) + " ms: its thread is stopped and the event left",
             3);
    event->stopThreads();
    event->release();
  }
  // A free queued just now, by a holder that let go while the stragglers were stopped, still
  // runs: the thread ends after its queue.
}

EventRegistry::EventRegistry() {
  Management* management = Management::instance();
  if (management == nullptr) return;
  MgmtNode* root = management->rootNode();
  ServerConfig* config = ServerConfig::getInstance();
  if (config != nullptr && config->hasTranslationScript()) {
    translationNode_ = root->createChild("Brew Translation", "translation", "");
  }
  masterEventsNode_ = root->createChild("Master Events", "master_events", "");
  slaveEventsNode_ = root->createChild("Slave Events", "slave_events", "");
  loadEventCommand_ = new LoadEventCommand(masterEventsNode_);
  masterEventsNode_->addCommand(loadEventCommand_);
}

EventRegistry::~EventRegistry() {
  if (loadEventCommand_ != nullptr) masterEventsNode_->removeCommand(loadEventCommand_);
  if (masterEventsNode_ != nullptr) masterEventsNode_->destroy();
  if (slaveEventsNode_ != nullptr) slaveEventsNode_->destroy();
  if (translationNode_ != nullptr) translationNode_->destroy();
}

EventLogic* EventRegistry::createEvent(std::unique_ptr<AdvXMLParser::Document>& document,
                                       bool asMaster, bool shipLogs, bool useSlaves,
                                       const std::function<void(EventLogic*)>& beforeStart) {
  if (document == nullptr) return nullptr;
  const int32_t blockId = atoiSaturating(document->getRoot()->getAttribute("block-id").c_str());
  EventLogic* event = nullptr;
  bool refused = false;
  lock_.lock();
  try {
    if (events_.contains(blockId)) {
      refused = true;
    } else {
      event = new EventLogic(std::move(document), asMaster, shipLogs, useSlaves);
      events_.insert(blockId, event);
    }
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventRegistry::createEvent");
  }
  lock_.unlock();
  if (refused) {
    MgmtNode* node = asMaster ? masterEventsNode_ : slaveEventsNode_;
    if (node != nullptr) {
      node->log(0,
                "Unable to start event with block ID %d because an event with the same ID is "
                "already running.",
                blockId);
    }
    return nullptr;
  }
  // Started outside the lock: the event's first task may already look itself up.
  if (event != nullptr) {
    if (beforeStart) beforeStart(event);
    event->start();
  }
  return event;
}

EventLogic* EventRegistry::retrieveEvent(int32_t blockId) {
  ThreadLockGuard guard(lock_);
  try {
    if (!events_.contains(blockId)) return nullptr;
    EventLogic* event = events_.lookup(blockId);
    return event->tryAddRef() ? event : nullptr;
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventRegistry::retrieveEvent");
  }
  return nullptr;
}

void EventRegistry::iterate(EventIterator& iterator) {
  TList<EventLogic*> held;
  holdEvents(held);
  visitHeld(held, iterator);
}

void EventRegistry::iterateRunning(EventIterator& iterator) {
  TList<EventLogic*> held;
  {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    if (gInstance != nullptr) gInstance->holdEvents(held);
  }
  ConfiguredEvents configured(iterator);
  visitHeld(held, configured);
}

void EventRegistry::holdEvents(TList<EventLogic*>& held) {
  lock_.lock();
  try {
    for (events_.first(); !events_.isDone(); events_.Step()) {
      EventLogic* event = events_.iterator().value;
      if (event->tryAddRef()) held.append(event);
    }
  } catch (...) {
    writeCrashLine("Exception caught betn locks in EventRegistry::iterate");
  }
  lock_.unlock();
}

void EventRegistry::visitHeld(TList<EventLogic*>& held, EventIterator& iterator) {
  for (held.first(); !held.isDone(); held.Step()) {
    EventLogic* event = held.iterator();
    iterator.visit(event);
    event->release();
  }
}

void EventRegistry::freeEvent(EventLogic* event) {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (gInstance == nullptr) {
    // The registry is gone and its thread with it; deleting here could be on the event's own
    // thread, which the destructor must stop and wait for. The event is left as it is.
    traceLog("EventRegistry::freeEvent() - No registry to delete the released event of block " +
                 std::to_string(event->getBlockId()),
             1);
    return;
  }
  gInstance->queueTask(new FreeEventTask(gInstance, event));
}

void EventRegistry::doFreeEvent(EventLogic* event) {
  {
    ThreadLockGuard guard(lock_);
    for (events_.first(); !events_.isDone(); events_.Step()) {
      if (events_.iterator().value == event) {
        events_.remove(events_.iterator().key);
        break;
      }
    }
  }
  // At count 0 nobody can reach the event any more, in the table or not.
  delete event;
}

int32_t EventRegistry::countEvents() {
  ThreadLockGuard guard(lock_);
  return events_.count();
}
