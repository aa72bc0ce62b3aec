// EventScriptTarget: what an event script may ask of its event.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "server/engine/ContentCollection.h"

// Implemented by EventLogic. Every operation is safe from any thread: it only queues the work on
// the event's own thread and returns, so a script can neither block nor reach into the event.
class EventScriptTarget {
 public:
  virtual ~EventScriptTarget() = default;

  // Sends the item of the current playtime's store to the block's users; dbid is written with
  // the event log's content record.
  virtual void publishContent(const ContentIdentifier& identifier, int32_t dbid) = 0;
  // Sets the segment, round, round offset and scene; distribute also broadcasts the scene change.
  // playtimeId and eventId -1 stand for those of the current playtime.
  virtual void updateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                           bool distribute, int32_t playtimeId, int32_t eventId) = 0;
  // Computes this server's part of a poll's results (type 13) or of a leaderboard (type 15).
  virtual void calcLocalResults(const ContentIdentifier& identifier, bool distribute,
                                int32_t dbid) = 0;
  // Places a copy of the item in the pulled content store under the name (compared without case).
  virtual void assignPulledContent(const HVNString& name, const ContentIdentifier& identifier) = 0;
  // Resets the points of score type 0 of every user.
  virtual void queueResetPoints() = 0;
  // Starts a new event log file.
  virtual void queueTearLogs() = 0;
  // The current playtime's script has completed: the event advances to its next playtime.
  virtual void queueAdvancePlaytime() = 0;
};
