// EventRegistry, the process-wide table of running events, and EventIterator, its visitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/Reactor.h"
#include "runtime/TLookupList.h"
#include "runtime/ThreadLock.h"

namespace AdvXMLParser {
class Document;
}  // namespace AdvXMLParser

class Command;
class EventLogic;
class MgmtNode;

// Visits running events; each event is held by a reference for the length of its visit.
class EventIterator {
 public:
  virtual ~EventIterator() = default;
  virtual void visit(EventLogic* event) = 0;
};

// A singleton reactor. createEvent, retrieveEvent, iterate and freeEvent are safe from any
// thread; released events are deleted only on the registry's own thread, so an event is never
// deleted on its own thread. The lock guards the table only: no event's lock is taken under it.
class EventRegistry : public Reactor {
 public:
  // The first call makes the registry and starts its thread.
  static EventRegistry* getInstance();
  // The registry when one exists, without making one: null once release has begun to end it.
  static EventRegistry* peekInstance();
  // The running event of the block with one added reference, or null; null as well once
  // release has begun. Holds the instance while it looks, so a lookup from a late client
  // completion cannot meet a registry being deleted.
  static EventLogic* retrieveRunningEvent(int32_t blockId);
  // Server shut-down: gives up every event's own reference, waits up to holdersWaitMs for the
  // other holders to let go and the events to be deleted, then deletes the registry. An event
  // still held after the wait has its threads stopped and is left to its holder. getInstance
  // must not be called afterwards.
  static constexpr uint32_t kHoldersWaitMs = 15000;  // longer than a console's reply wait
  static void release(uint32_t holdersWaitMs = kHoldersWaitMs);

  // Makes an event of the block (root "block" or "start-message") and runs it on its own thread,
  // with one reference, that of its own life. Null when an event with the same block id runs;
  // the document then stays with the caller. asMaster only picks the node that logs a refusal.
  // beforeStart, when given, sees the new event before its thread starts (a slave's link is
  // registered there, so that the event's first load report already reaches its master).
  EventLogic* createEvent(std::unique_ptr<AdvXMLParser::Document>& document, bool asMaster,
                          bool shipLogs, bool useSlaves,
                          const std::function<void(EventLogic*)>& beforeStart = {});
  // The event of the block with one added reference, or null. An event whose last reference is
  // gone is never handed out, even while its deletion is still queued.
  EventLogic* retrieveEvent(int32_t blockId);
  void iterate(EventIterator& iterator);
  // iterate on the instance, if there is one, over the events whose configuration has been read
  // (a starting event has no block id or name yet); like retrieveRunningEvent, safe against a
  // registry being deleted meanwhile.
  static void iterateRunning(EventIterator& iterator);
  // Called by EventLogic::release at count 0: the event is taken out of the table and deleted
  // on the registry's thread. By pointer, because a block id may by then belong to a newer event.
  static void freeEvent(EventLogic* event);

  MgmtNode* getMasterEventsNode() const { return masterEventsNode_; }
  MgmtNode* getSlaveEventsNode() const { return slaveEventsNode_; }
  // Number of table entries, the ones whose deletion is still queued included.
  int32_t countEvents();

 private:
  class FreeEventTask;

  EventRegistry();
  ~EventRegistry() override;
  void doFreeEvent(EventLogic* event);
  // Adds a reference on every listed event that has not ended, and appends it to `held`.
  void holdEvents(TList<EventLogic*>& held);
  // Visits the held events in order, each reference given back after its visit.
  static void visitHeld(TList<EventLogic*>& held, EventIterator& iterator);
  // Waits until every listed event has been deleted; stops the threads of those still held
  // when the wait is over.
  void awaitEmptyTable(uint32_t waitMs);

  TLookupList<int32_t, EventLogic*> events_;
  ThreadLock lock_;  // guards events_ only
  MgmtNode* slaveEventsNode_ = nullptr;
  MgmtNode* masterEventsNode_ = nullptr;
  MgmtNode* translationNode_ = nullptr;  // only with a translation script
  Command* loadEventCommand_ = nullptr;  // on the master events node; deleted by its removal
};
