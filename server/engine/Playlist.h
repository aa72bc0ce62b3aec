// Playlist: a playtime's plan of the content its event script would send, made by running the
// script off-line, and the visitor that walks it.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/TPriorityQueue.h"
#include "server/engine/EventStateEngine.h"

class ConfigReporter;
class PlaylistIterator;

// The run answers the script's calls by counting time: a wait shorter than kLongWait moves the
// offset within the step, a longer one (or a negative one) ends the step, as a mode change does
// live. Every send and aggregation is noted at the step and offset it happens. Owner's thread
// only: build and forEachItem run on the thread that reads the configuration.
class Playlist : public EventStateHandler {
 public:
  struct ContentItem {
    int32_t type = 0;
    int32_t id = 0;
    bool operator==(const ContentItem& other) const { return type == other.type && id == other.id; }
  };
  // Compared by step alone.
  struct ContentTime {
    int32_t step = 0;
    uint32_t offset = 0;  // ms into the step
    bool operator<(const ContentTime& other) const { return step < other.step; }
  };

  static constexpr uint32_t kLongWait = 999999999;
  // A plan past this many entries is a runaway's: later entries are left out and reported once.
  static constexpr int32_t kMaxEntries = 100000;

  Playlist();
  ~Playlist() override;
  Playlist(const Playlist&) = delete;
  Playlist& operator=(const Playlist&) = delete;

  // Plans the script from an empty plan at step 0; warnings (run-time errors, a run stopped by its
  // time budget, a full plan) go to the reporter, which may be null. Returns once the run has
  // ended, within the engine's planning budget.
  void build(const HVNString& script, ConfigReporter* reporter);
  // Every entry from the head (the highest step) to the tail; within a step in call order.
  void forEachItem(PlaylistIterator& visitor);

  int32_t getStep() const { return step_; }
  uint32_t getOffset() const { return offset_; }

  void TearLogs() override {}
  void ResetPoints() override {}
  void AssignedPulledContent(const char*, int32_t, int32_t) override {}
  void AggregateLeaders(int32_t id, bool distribute, int32_t dbId) override;
  void AggregatePoll(int32_t id, bool distribute, int32_t dbId) override;
  void SendContent(int32_t type, int32_t id, int32_t dbId) override;
  bool BlockUntil(uint32_t millis) override;
  void UpdateState(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  int GetMode() override { return step_; }
  void scriptError(const char* text, uint32_t line, int32_t position) override;

 private:
  void plan(int32_t type, int32_t id);

  int32_t step_ = 0;
  uint32_t offset_ = 0;
  EventStateEngine* engine_;  // one reference
  TPriorityQueue<ContentItem, ContentTime> plan_{1};
  ConfigReporter* reporter_ = nullptr;  // only while build runs
  bool full_ = false;                   // set when an entry was left out in this build
};

class PlaylistIterator {
 public:
  virtual void visit(Playlist::ContentTime time, Playlist::ContentItem item) = 0;

 protected:
  ~PlaylistIterator() = default;
};
