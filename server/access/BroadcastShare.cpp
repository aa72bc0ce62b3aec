// BroadcastShare: a strand of broadcasts and single sends over one share of the TCP sessions.
#include "server/access/BroadcastShare.h"

#include <algorithm>
#include <chrono>

#include "messaging/OVMessage.h"
#include "runtime/IoMgr.h"
#include "server/access/DataSession.h"

namespace {

// How long a shut-down waits for a run already posted: workers that run take far less.
constexpr std::chrono::seconds kIdleWait{10};

}  // namespace

// Jobs still waiting hold references to their messages and targets, so they are released here.
BroadcastShare::~BroadcastShare() { dropJobs(); }

void BroadcastShare::add(DataSession* session) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.push_back(session);
  count_.store(static_cast<int32_t>(sessions_.size()), std::memory_order_relaxed);
}

// Order in the vector carries no meaning, so the last session fills the gap: removing A from [A,
// B, C] leaves [C, B]. Taking the lock also waits out a broadcast's walk, so once this returns no
// walk still uses the pointer.
void BroadcastShare::remove(DataSession* session) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  auto found = std::find(sessions_.begin(), sessions_.end(), session);
  // After shutdown has emptied the list, a late removal ends here.
  if (found == sessions_.end()) return;
  *found = sessions_.back();
  sessions_.pop_back();
  count_.store(static_cast<int32_t>(sessions_.size()), std::memory_order_relaxed);
}

void BroadcastShare::queueBroadcast(OVMessage* message, int32_t eventId) {
  // This reference passes to the job; releaseJob gives it back whether the job runs, is dropped or
  // is refused.
  message->addRef();
  std::lock_guard<std::mutex> guard(jobsLock_);
  queueJob(Job{message, eventId, nullptr});
}

int BroadcastShare::sendInOrder(DataSession* session, OVMessage* message) {
  std::lock_guard<std::mutex> guard(jobsLock_);
  // Under the lock: no job of the share can start before this send is made.
  if (!running_) return session->sendNow(message);
  message->addRef();
  session->addRef();
  // The event id of 0 is not looked at, because run() picks a targeted job by its target.
  queueJob(Job{message, 0, session});
  return 0;
}

void BroadcastShare::queueJob(const Job& job) {
  if (shutDown_) {
    releaseJob(job);
    return;
  }
  jobs_.push_back(job);
  // A run that is posted or under way will reach this job too. Three broadcasts queued before the
  // worker starts therefore post one task, which keeps the share on one worker at a time.
  if (running_) return;
  running_ = true;
  ioMgr_->postTask(this);
}

void BroadcastShare::execute() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      if (jobs_.empty()) {
        // Cleared under the same lock as the empty check: a job queued just after sees false and
        // posts a new run, so none is stranded between the two.
        running_ = false;
        idle_.notify_all();
        return;
      }
      job = jobs_.front();
      jobs_.pop_front();
    }
    run(job);
    releaseJob(job);
  }
}

void BroadcastShare::run(const Job& job) {
  if (job.target != nullptr) {
    job.target->sendNow(job.message);
    return;
  }
  // The list holds no references, so the lock is kept for the whole walk to stop a session from
  // being removed while it is being sent to.
  std::lock_guard<std::mutex> guard(sessionsLock_);
  for (DataSession* session : sessions_) {
    if (session->getEventId() == job.eventId) session->sendNow(job.message);
  }
}

void BroadcastShare::releaseJob(const Job& job) {
  job.message->release();
  if (job.target != nullptr) job.target->release();
}

void BroadcastShare::cancel() {
  dropJobs();
  std::lock_guard<std::mutex> guard(jobsLock_);
  // execute() will not run to clear the flag, so it is cleared here; otherwise waitIdle would time
  // out and later jobs would not post the share.
  running_ = false;
  idle_.notify_all();
}

void BroadcastShare::shutdown() {
  {
    std::lock_guard<std::mutex> guard(jobsLock_);
    // Set before the drop, so that nothing can be queued behind it. The lock is let go first
    // because dropJobs takes it itself.
    shutDown_ = true;
  }
  dropJobs();
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.clear();
  count_.store(0, std::memory_order_relaxed);
}

bool BroadcastShare::waitIdle() {
  // A posted run finds no job and ends.
  std::unique_lock<std::mutex> guard(jobsLock_);
  return idle_.wait_for(guard, kIdleWait, [this] { return !running_; });
}

void BroadcastShare::dropJobs() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> guard(jobsLock_);
    // Swapped out under the lock and released after it, so that threads queuing jobs do not wait
    // for the releases.
    dropped.swap(jobs_);
  }
  for (const Job& job : dropped) releaseJob(job);
}

void BroadcastShares::create(IoMgr* ioMgr, int32_t maxShares) {
  // With maxShares 8, 0 workers give 1 share, 4 give 4 and 16 give 8. maxShares must be at least
  // 1, as clamp needs ordered bounds.
  const int32_t shares = std::clamp<int32_t>(ioMgr->getWorkerCount(), 1, maxShares);
  for (int32_t i = 0; i < shares; ++i) shares_.push_back(std::make_unique<BroadcastShare>(ioMgr));
}

BroadcastShare* BroadcastShares::next() {
  if (shares_.empty()) return nullptr;
  // With three shares the sessions go to 0, 1, 2, 0 and so on; the atomic step gives concurrent
  // callers different turns.
  return shares_[next_.fetch_add(1) % shares_.size()].get();
}

void BroadcastShares::broadcast(OVMessage* message, int32_t eventId) {
  for (const std::unique_ptr<BroadcastShare>& share : shares_) {
    if (share->count() > 0) share->queueBroadcast(message, eventId);
  }
}

void BroadcastShares::shutdown() {
  for (const std::unique_ptr<BroadcastShare>& share : shares_) share->shutdown();
}

bool BroadcastShares::waitIdle() {
  bool idle = true;
  // The wait stands left of the && so that a share which timed out does not keep the later ones
  // from being waited for.
  for (const std::unique_ptr<BroadcastShare>& share : shares_) idle = share->waitIdle() && idle;
  return idle;
}
