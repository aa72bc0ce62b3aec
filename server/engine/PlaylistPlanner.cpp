// PlaylistPlanner: queueing the planning runs, running them in order, and telling the listener.
#include "server/engine/PlaylistPlanner.h"

#include <algorithm>
#include <utility>

#include "server/engine/ConfigReporter.h"
#include "server/engine/PlaytimeConfig.h"

namespace {

// Keeps a run's warnings for the listener.
class CollectingReporter : public ConfigReporter {
 public:
  void report(const HVNString& text) override { warnings.emplace_back(text.c_str()); }
  std::vector<HVNString> warnings;
};

}  // namespace

PlaylistPlanner::~PlaylistPlanner() { stop(); }

void PlaylistPlanner::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PlaylistPlanner::setListener(Listener listener) {
  // The listener is called under the lock, so none of its calls outlasts this.
  std::lock_guard<std::mutex> guard(mutex_);
  listener_ = std::move(listener);
}

void PlaylistPlanner::plan(PlaytimeConfig& playtime, const HVNString& script) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    // The text is copied here: the reader's strings share their buffers without a lock.
    jobs_.push_back({&playtime, playtime.getPlaytimeId(), std::string(script.c_str())});
    if (!thread_.joinable()) thread_ = std::thread(&PlaylistPlanner::serve, this);
  }
  changed_.notify_all();
}

bool PlaylistPlanner::isPlanned(const PlaytimeConfig& playtime) {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_ != &playtime && std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& job) {
           return job.playtime == &playtime;
         });
}

void PlaylistPlanner::forget(const PlaytimeConfig& playtime) {
  std::unique_lock<std::mutex> guard(mutex_);
  std::erase_if(jobs_, [&](const Job& job) { return job.playtime == &playtime; });
  changed_.wait(guard, [&] { return running_ != &playtime; });
}

void PlaylistPlanner::serve() {
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = job.playtime;
    guard.unlock();
    // The playlist is the run's alone while it runs: its reader waits for isPlanned.
    CollectingReporter reporter;
    job.playtime->getPlaylist().build(HVNString(job.script.c_str()), &reporter);
    guard.lock();
    running_ = nullptr;
    changed_.notify_all();
    if (listener_) listener_(job.playtimeId, std::move(reporter.warnings));
  }
}
