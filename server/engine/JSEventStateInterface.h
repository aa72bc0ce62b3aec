// JSEventStateInterface: what an event script's "EventState" objects do, on the script's clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ActiveScript.h"
#include "runtime/HVNString.h"
#include "runtime/LogRateLimit.h"
#include "runtime/SystemTime.h"
#include "server/engine/ContentCollection.h"

class EventScriptTarget;
class ScriptLogTarget;

// The bridge between the script and its event. The script's clock (the reference time) starts
// with each mode and advances by every BlockUntil; an action is on schedule while the clock and
// the present are at most kOnScheduleMs apart, so a script started late replays from the mode's
// start: past waits return at once and past sends are skipped. Every action is handed to the
// event through EventScriptTarget, which only queues it on the event's thread.
//
// The mode and the clock are set from the event's thread; the actions run on the script's.
class JSEventStateInterface {
 public:
  static constexpr int64_t kOnScheduleMs = 1000;
  // The lines of the script's calls written in a second; a script polling its mode calls far
  // more often, and each line is a task for the management thread.
  static constexpr int32_t kCallLinesPerSecond = 100;

  // Neither is owned; both outlive the interface.
  JSEventStateInterface(EventScriptTarget* event, ScriptLogTarget* logTarget);
  virtual ~JSEventStateInterface() = default;
  JSEventStateInterface(const JSEventStateInterface&) = delete;
  JSEventStateInterface& operator=(const JSEventStateInterface&) = delete;

  // Any thread. The mode and the start of its clock; with wake, a waiting BlockUntil returns 0.
  void setMode(int32_t mode, const SystemTime& time);
  void setModeAndWake(int32_t mode, const SystemTime& time);
  // Any thread. A waiting BlockUntil returns at once, as does every later one until the next
  // resetEvents.
  void abort();

  // The script's thread: clears a wake-up and an abort left from before, as a run begins.
  void resetEvents();
  // The methods of the script's "EventState" objects: their argument checks, then the actions.
  std::vector<platform::NativeMethod> scriptMethods();

 private:
  int32_t getMode();
  // Advances the clock by ms and waits until it is due: 1 when it is (or was already past, or
  // the script is aborted), 0 when a mode change woke the wait first.
  int32_t blockUntil(int32_t ms);
  void updateState(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene,
                   int32_t playtimeId, int32_t eventId);
  void sendContent(const ContentIdentifier& identifier, int32_t delay);
  void aggregatePoll(int32_t pollId, bool distribute, int32_t delay);
  void aggregateLeaders(int32_t leaderboardId, bool distribute, int32_t delay);
  void assignPulledContent(const HVNString& name, const ContentIdentifier& identifier);
  void resetPoints();
  void tearLogs();

  bool isOffSchedule();
  SystemTime referenceTime();
  // 0 when woken, 1 when aborted or after ms.
  int32_t awaitWakeOrAbort(int64_t ms);

  EventScriptTarget* const event_;
  ScriptLogTarget* const logTarget_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable signalled_;
  bool woken_ = false;    // consumed by the wait it ends
  bool aborted_ = false;  // stays until resetEvents
  int32_t mode_ = 0;
  SystemTime referenceTime_;
  // For the trace line of a clock ahead of the present, which a script woken early by a mode
  // change writes at every action.
  LogRateLimit aheadOfTimeLines_;
  LogRateLimit callLines_{kCallLinesPerSecond, 1000};
};
