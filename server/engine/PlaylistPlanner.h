// PlaylistPlanner: the planning runs of a block's event scripts, on a thread of the block's own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/HVNString.h"

class PlaytimeConfig;

// A planning run can take up to the engine's planning budget, and a block has many playtimes:
// run on the thread that reads the configuration, they held the block's start (and every login)
// back until all were planned. Here they run one after the other, in the order they were asked
// for, while the configuration's reader goes on; each playtime's plan is read only once it is
// made (isPlanned), and the listener hears of every finished run with its warnings.
//
// Threads: plan, isPlanned and forget are for the thread that reads the configuration (the
// event's); the runs and the listener's calls are on the planner's own thread.
class PlaylistPlanner {
 public:
  // A run for the playtime of that id has ended, with the warnings it reported (script errors,
  // a run stopped by its budget, a full plan). Called on the planner's thread: it only hands
  // the news over. Other runs for the same playtime may still be queued.
  using Listener = std::function<void(int32_t playtimeId, std::vector<HVNString> warnings)>;

  PlaylistPlanner() = default;
  // stop.
  ~PlaylistPlanner();
  PlaylistPlanner(const PlaylistPlanner&) = delete;
  PlaylistPlanner& operator=(const PlaylistPlanner&) = delete;

  // Any thread; null for none. Once it returns, the listener before is not called any more.
  void setListener(Listener listener);
  // Queues a build of the playtime's playlist with a copy of the script (Playlist::build).
  void plan(PlaytimeConfig& playtime, const HVNString& script);
  // Whether no build of the playtime's playlist is queued or running, so that it may be read.
  bool isPlanned(const PlaytimeConfig& playtime);
  // The playtime goes: its queued builds are dropped, and its build under way is waited for.
  void forget(const PlaytimeConfig& playtime);
  // Drops the queued builds, waits for the one under way and ends the thread; nothing is
  // planned afterwards.
  void stop();

 private:
  struct Job {
    PlaytimeConfig* playtime;
    int32_t playtimeId;
    std::string script;
  };

  void serve();

  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  PlaytimeConfig* running_ = nullptr;
  bool stopping_ = false;
  Listener listener_;
  std::thread thread_;  // started with the first plan
};
