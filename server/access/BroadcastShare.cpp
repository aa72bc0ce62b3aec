// BroadcastShare: a strand of broadcasts and single sends over one share of the TCP sessions.
#include "server/access/BroadcastShare.h"

#include <algorithm>

#include "messaging/OVMessage.h"
#include "runtime/IoMgr.h"
#include "server/access/TcpDataSession.h"

BroadcastShare::~BroadcastShare() { dropJobs(); }

void BroadcastShare::add(TcpDataSession* session) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.push_back(session);
}

void BroadcastShare::remove(TcpDataSession* session) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  auto found = std::find(sessions_.begin(), sessions_.end(), session);
  if (found == sessions_.end()) return;
  *found = sessions_.back();
  sessions_.pop_back();
}

int32_t BroadcastShare::count() {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  return static_cast<int32_t>(sessions_.size());
}

void BroadcastShare::queueBroadcast(OVMessage* message, int32_t eventId) {
  message->addRef();
  std::lock_guard<std::mutex> guard(jobsLock_);
  queueJob(Job{message, eventId, nullptr});
}

int BroadcastShare::sendInOrder(TcpDataSession* session, OVMessage* message) {
  std::lock_guard<std::mutex> guard(jobsLock_);
  // Under the lock: no job of the share can start before this send is made.
  if (!running_) return session->sendNow(message);
  message->addRef();
  session->addRef();
  queueJob(Job{message, 0, session});
  return 0;
}

void BroadcastShare::queueJob(const Job& job) {
  jobs_.push_back(job);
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
        running_ = false;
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
  std::lock_guard<std::mutex> guard(sessionsLock_);
  for (TcpDataSession* session : sessions_) {
    if (session->getEventId() == job.eventId) session->sendNow(job.message);
  }
}

void BroadcastShare::releaseJob(const Job& job) {
  job.message->release();
  if (job.target != nullptr) job.target->release();
}

void BroadcastShare::cancel() { dropJobs(); }

void BroadcastShare::shutdown() {
  dropJobs();
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.clear();
}

void BroadcastShare::dropJobs() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> guard(jobsLock_);
    dropped.swap(jobs_);
    running_ = false;
  }
  for (const Job& job : dropped) releaseJob(job);
}
