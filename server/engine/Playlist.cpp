// Playlist: the planning run's clock, its entries and its warnings.
#include "server/engine/Playlist.h"

#include "messaging/OVMessage.h"
#include "server/engine/ConfigReporter.h"

// Dry-runs an event script and records what it would send, and when. build runs the script in the
// engine with this object as its handler; a send or aggregation call goes through plan into plan_
// under the current step_ and offset_, which BlockUntil moves on without waiting. forEachItem then
// walks the result. Step, offset and entries carry over from one build to the next.
Playlist::Playlist() : engine_(EventStateEngine::create()) {}

Playlist::~Playlist() {
  engine_->setHandler(nullptr);
  engine_->Release();
}

void Playlist::build(const HVNString& script, ConfigReporter* reporter) {
  // Each build plans its script alone: an updated playtime's plan keeps nothing of the old one.
  while (plan_.count() > 0) plan_.pop();
  step_ = 0;
  offset_ = 0;
  reporter_ = reporter;
  full_ = false;
  // The handler is attached for the run alone: errors while compiling are not reported.
  if (engine_->initialize() != 0 && engine_->loadScript(script.c_str()) != 0) {
    engine_->setHandler(this);
    engine_->execute();
    engine_->setHandler(nullptr);
  }
  engine_->releaseEngine();
  if (full_ && reporter_ != nullptr) {
    HVNString warning;
    warning.format("The playlist holds %d entries: later items were not planned.", kMaxEntries);
    reporter_->report(warning);
  }
  reporter_ = nullptr;
}

void Playlist::forEachItem(PlaylistIterator& visitor) {
  for (TPriorityQueue<ContentItem, ContentTime>::Iterator it(plan_); !it.isDone(); it.Step()) {
    visitor.visit(it.iterator().priority, it.iterator().value);
  }
}

// From step 0, offset 0, waits of 500 and 200 put the next send at offset 700 of step 0. A wait of
// -1 then arrives as 4294967295, ends the step and returns false, so the send after it is noted at
// step 1, offset 0.
bool Playlist::BlockUntil(uint32_t millis) {
  offset_ += millis;  // modulo 2^32
  if (millis < kLongWait) return true;
  ++step_;
  offset_ = 0;
  return false;
}

void Playlist::SendContent(int32_t type, int32_t id, int32_t) { plan(type, id); }

void Playlist::AggregatePoll(int32_t id, bool, int32_t) { plan(OVMessage::kPollResults, id); }

void Playlist::AggregateLeaders(int32_t id, bool, int32_t) { plan(OVMessage::kLeaderBoard, id); }

void Playlist::plan(int32_t type, int32_t id) {
  if (plan_.count() >= kMaxEntries) {
    full_ = true;
    return;
  }
  plan_.push({type, id}, {step_, offset_});
}

void Playlist::scriptError(const char* text, uint32_t line, int32_t position) {
  if (reporter_ == nullptr) return;
  HVNString warning;
  warning.format("Script Error while building playlist: %s. Line %d, Position %d.", text,
                 static_cast<int>(line), position);
  reporter_->report(warning);
}
