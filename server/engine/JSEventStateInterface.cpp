// JSEventStateInterface: the script's clock, the schedule rule, and the "EventState" methods.
#include "server/engine/JSEventStateInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "messaging/OVMessage.h"
#include "runtime/Trace.h"
#include "server/engine/EventScriptTarget.h"
#include "server/engine/ScriptLogTarget.h"

namespace {

using platform::NativeCall;

constexpr int kAnyCount = NativeCall::kAnyCount;

// The given arguments from `first` on, as integers, into values; the entries of arguments that
// were not given keep their defaults.
bool readIntegers(NativeCall& call, std::span<int32_t> values, int first = 0) {
  // Bounded both ways: arguments beyond the array are not read, and missing ones leave their
  // entries alone. With first = 1 and two values, three given arguments fill values[0] from
  // argument 1 and values[1] from argument 2.
  const int given = std::min(call.argumentCount(), first + static_cast<int>(values.size()));
  for (int i = first; i < given; ++i) {
    if (!call.integerArgument(i, values[i - first])) return false;
  }
  return true;
}

}  // namespace

JSEventStateInterface::JSEventStateInterface(EventScriptTarget* event, ScriptLogTarget* logTarget)
    : event_(event), logTarget_(logTarget) {}

// Does not signal: a wait already under way keeps the length it was given, and only the next
// BlockUntil counts from the new time.
void JSEventStateInterface::setMode(int32_t mode, const SystemTime& time) {
  std::lock_guard<std::mutex> guard(mutex_);
  mode_ = mode;
  referenceTime_ = time;
}

void JSEventStateInterface::setModeAndWake(int32_t mode, const SystemTime& time) {
  // Must come before the lock below, since setMode takes the same non-recursive mutex. It also
  // puts the new mode and clock in place before the script can wake and ask for them.
  setMode(mode, time);
  std::lock_guard<std::mutex> guard(mutex_);
  // Stays set when no wait is under way, so the next BlockUntil that really has to wait returns 0
  // at once.
  woken_ = true;
  signalled_.notify_all();
}

void JSEventStateInterface::abort() {
  std::lock_guard<std::mutex> guard(mutex_);
  aborted_ = true;
  signalled_.notify_all();
}

// Leaves the mode and the clock alone, so a mode set before the run begins is still the one
// GetMode returns.
void JSEventStateInterface::resetEvents() {
  std::lock_guard<std::mutex> guard(mutex_);
  woken_ = false;
  aborted_ = false;
}

std::vector<platform::NativeMethod> JSEventStateInterface::scriptMethods() {
  // Each function captures this, so the returned methods may be called only while this interface
  // exists.
  std::vector<platform::NativeMethod> methods = {
      {"GetMode", 0,
       [this](NativeCall& call) {
         call.returnNumber(getMode());
         return true;
       }},
      {"UpdateState", 4,
       [this](NativeCall& call) {
         // The last two arguments are optional and stay -1 when left out: a call with five sets
         // the playtime and keeps -1 for the event.
         int32_t values[6] = {0, 0, 0, 0, -1, -1};
         if (!call.expectArguments(4, 6) || !readIntegers(call, values)) return false;
         updateState(values[0], values[1], values[2], values[3], values[4], values[5]);
         return true;
       }},
      {"BlockUntil", 1,
       [this](NativeCall& call) {
         int32_t ms = 0;
         if (!call.integerArgument(0, ms)) return false;
         call.returnNumber(blockUntil(ms));
         return true;
       }},
      {"SendContent", 3,
       [this](NativeCall& call) {
         int32_t values[3] = {0, 0, 0};
         // Only type and id are required. The delay defaults to 0, and arguments from the fourth
         // on are accepted but ignored.
         if (!call.expectArguments(2, kAnyCount) || !readIntegers(call, values)) return false;
         sendContent(ContentIdentifier(values[0], values[1]), values[2]);
         return true;
       }},
      {"AggregatePoll", 2,
       [this](NativeCall& call) {
         // Distribution is on unless the script passes 0: a call with the single argument 7
         // becomes aggregatePoll(7, true, 0).
         int32_t values[3] = {0, 1, 0};
         if (!call.expectArguments(1, 3) || !readIntegers(call, values)) return false;
         aggregatePoll(values[0], values[1] != 0, values[2]);
         return true;
       }},
      {"AggregateLeaders", 2,
       [this](NativeCall& call) {
         int32_t values[3] = {0, 1, 0};
         if (!call.expectArguments(1, 3) || !readIntegers(call, values)) return false;
         aggregateLeaders(values[0], values[1] != 0, values[2]);
         return true;
       }},
      {"AssignPulledContent", 3,
       [this](NativeCall& call) {
         std::string name;
         int32_t values[2] = {0, 0};
         if (!call.expectArguments(3, 3) || !call.textArgument(0, name) ||
             !readIntegers(call, values, 1)) {
           return false;
         }
         assignPulledContent(HVNString(name.data(), static_cast<int>(name.size())),
                             ContentIdentifier(values[0], values[1]));
         return true;
       }},
      {"ResetPoints", 0,
       [this](NativeCall&) {
         resetPoints();
         return true;
       }},
      {"TearLogs", 0,
       [this](NativeCall&) {
         tearLogs();
         return true;
       }},
  };
  // A script that keeps calling its event (polling the mode until an operator changes it) is at
  // work: only one that runs on without calling into the event is a runaway.
  for (platform::NativeMethod& method : methods) {
    method.function = [call = std::move(method.function)](NativeCall& native) {
      // Noted before the arguments are checked, so a refused call counts as contact with the event
      // too.
      platform::ScriptContext::noteHostCall();
      return call(native);
    };
  }
  return methods;
}

int32_t JSEventStateInterface::getMode() {
  int32_t mode = 0;
  {
    // Held only for the copy, so a mode change on the event's thread does not wait for the logging
    // below.
    std::lock_guard<std::mutex> guard(mutex_);
    mode = mode_;
  }
  // The logged script calls all draw on callLines_, so a script polling its mode quickly can use
  // up the second's lines and leave none for its other actions.
  logTarget_->logLimited(callLines_, 2, "GetMode() returned %d", mode);
  return mode;
}

int32_t JSEventStateInterface::blockUntil(int32_t ms) {
  SystemTime due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Advances from the previous due time, not from the present, so delays in the script do not
    // add up. With the clock at 12:00:00, a call with 5000 made at 12:00:02 waits about 3000 ms;
    // made at 12:01:00, it returns 1 at once. The advance stays when an abort cuts the wait short:
    // 10 s before the due time, that leaves the clock 10 s ahead and later sends are skipped as
    // off schedule.
    referenceTime_.addMilliseconds(ms);
    due = referenceTime_;
  }
  const int64_t remaining = due.millisecondsSince(SystemTime::now());
  // Returns without looking at woken_, so a replay passing over old waits keeps a pending wake-up
  // for the first wait that is not yet past.
  if (remaining < 0) return 1;
  logTarget_->logLimited(callLines_, 2, "BlockUntil(%d);", ms);
  return awaitWakeOrAbort(remaining);
}

int32_t JSEventStateInterface::awaitWakeOrAbort(int64_t ms) {
  // A show's script waits for minutes: that is not running, and the watchdog must not count it.
  platform::ScriptContext::Wait waiting;
  std::unique_lock<std::mutex> guard(mutex_);
  // The condition is tested before sleeping and after every wake-up, so a flag set earlier ends
  // the wait immediately and a spurious wake-up does not.
  signalled_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return woken_ || aborted_; });
  // An abort wins over a wake-up: with both set the result is 1, and woken_ remains set until
  // resetEvents.
  if (aborted_ || !woken_) return 1;
  // One wake-up ends one wait; several mode changes before it are merged into one.
  woken_ = false;
  return 0;
}

void JSEventStateInterface::updateState(int32_t segment, int32_t round, int32_t roundOffset,
                                        int32_t scene, int32_t playtimeId, int32_t eventId) {
  traceLog("In static JSEventStateInterface::UpdateState()", 2);
  // Off schedule the state still changes, so that a late script ends with the present state,
  // but old scene changes are not sent.
  const bool distribute = !isOffSchedule();
  logTarget_->logLimited(callLines_, 2, "UpdateState(%d, %d, %d, %d, %d, %d); distribute=%s",
                         segment, round, roundOffset, scene, playtimeId, eventId,
                         distribute ? "true" : "false");
  event_->updateState(segment, round, roundOffset, scene, distribute, playtimeId, eventId);
  traceLog("Leaving static JSEventStateInterface::UpdateState()", 2);
}

void JSEventStateInterface::sendContent(const ContentIdentifier& identifier, int32_t delay) {
  // Checked before logging, so a skipped send leaves no call line.
  if (isOffSchedule()) return;
  logTarget_->logLimited(callLines_, 2, "SendContent(%d, %d, %d);", identifier.getType(),
                         identifier.getId(), delay);
  event_->publishContent(identifier, delay);
}

void JSEventStateInterface::aggregatePoll(int32_t pollId, bool distribute, int32_t delay) {
  if (isOffSchedule()) return;
  logTarget_->logLimited(callLines_, 2, "AggregatePoll(%d, %d, %d);", pollId, distribute ? 1 : 0,
                         delay);
  // The poll's id is paired with the poll results type; aggregateLeaders takes the same path with
  // the leaderboard type.
  event_->calcLocalResults(ContentIdentifier(OVMessage::kPollResults, pollId), distribute, delay);
}

void JSEventStateInterface::aggregateLeaders(int32_t leaderboardId, bool distribute,
                                             int32_t delay) {
  if (isOffSchedule()) return;
  logTarget_->logLimited(callLines_, 2, "AggregateLeaders(%d, %d, %d);", leaderboardId,
                         distribute ? 1 : 0, delay);
  event_->calcLocalResults(ContentIdentifier(OVMessage::kLeaderBoard, leaderboardId), distribute,
                           delay);
}

// Has no schedule check, so a script replaying from the mode's start makes its past assignments
// again and ends with the latest.
void JSEventStateInterface::assignPulledContent(const HVNString& name,
                                                const ContentIdentifier& identifier) {
  logTarget_->logLimited(callLines_, 2, "AssignPulledContent(%s, %d, %d);", name.c_str(),
                         identifier.getType(), identifier.getId());
  event_->assignPulledContent(name, identifier);
}

// Not bound to the schedule either: a late script queues the reset even when its moment has
// passed.
void JSEventStateInterface::resetPoints() {
  logTarget_->logLimited(callLines_, 2, "ResetPoints();");
  event_->queueResetPoints();
}

void JSEventStateInterface::tearLogs() { event_->queueTearLogs(); }

bool JSEventStateInterface::isOffSchedule() {
  // Positive when the clock is ahead of the present, negative when the script is late.
  // referenceTime locks mutex_ itself, so callers must not hold it.
  const int64_t ahead = referenceTime().millisecondsSince(SystemTime::now());
  if (ahead > 0) {
    traceLogLimited(aheadOfTimeLines_, "reftime > currenttime.  diff=" + std::to_string(ahead), 2);
  }
  // The limit itself is still on schedule: 1000 ms either way passes, 1001 does not.
  return ahead > kOnScheduleMs || ahead < -kOnScheduleMs;
}

// Returns a copy taken under the lock, because the event's thread may replace the clock at any
// moment.
SystemTime JSEventStateInterface::referenceTime() {
  std::lock_guard<std::mutex> guard(mutex_);
  return referenceTime_;
}
