// BroadcastShare: one I/O worker's share of the client sessions, with the sends waiting for it;
// and BroadcastShares, the shares of one table of sessions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/Task.h"

class IoMgr;
class OVMessage;
class DataSession;

// A broadcast is split into shares, so that the I/O workers send to an audience together
// instead of the event's thread alone. Each share runs its waiting jobs one after the other on
// one worker at a time (a strand), so a session, which stays in one share for its life, gets its
// broadcasts in the order they were made. A message sent to the session alone goes behind the
// share's waiting jobs, or at once when there are none.
//
// Threads: queueBroadcast and sendInOrder from any thread (an event's); add and remove from the
// I/O workers; execute on a worker (posted by the share itself); shutdown once the workers have
// ended. The share is the IoMgr's task and lives as long as its factory.
class BroadcastShare : public Task {
 public:
  explicit BroadcastShare(IoMgr* ioMgr) : ioMgr_(ioMgr) {}
  ~BroadcastShare() override;
  BroadcastShare(const BroadcastShare&) = delete;
  BroadcastShare& operator=(const BroadcastShare&) = delete;

  // The session is sent this share's broadcasts from now on, until its removal; the caller's
  // reference (the factory's table) keeps it alive meanwhile.
  void add(DataSession* session);
  void remove(DataSession* session);
  // Read without the sessions' lock, which a broadcast's walk holds.
  int32_t count() const { return count_.load(std::memory_order_relaxed); }

  // Queues the message for every session of the event in the share; never waits for a send.
  void queueBroadcast(OVMessage* message, int32_t eventId);
  // The session's own message, behind the broadcasts the share has not finished yet: the result
  // of a send made at once (0 or a negated error), or 0 when queued.
  int sendInOrder(DataSession* session, OVMessage* message);

  // Runs the waiting jobs, in order, until there are none.
  void execute() override;
  // The worker left without running the share: the waiting jobs are dropped.
  void cancel() override;
  // Drops the waiting jobs and forgets the sessions; new jobs are refused from now on.
  void shutdown();
  // After shutdown, while the workers run: waits (a bounded time) until no worker runs the
  // share or is about to. True when none does.
  bool waitIdle();

 private:
  // A broadcast (no target) or one session's message; holds a reference to each.
  struct Job {
    OVMessage* message;
    int32_t eventId;
    DataSession* target;
  };

  // With jobsLock_ held: queues the job and makes sure a worker will run it.
  void queueJob(const Job& job);
  void run(const Job& job);
  static void releaseJob(const Job& job);
  void dropJobs();

  IoMgr* ioMgr_;
  std::mutex jobsLock_;
  std::deque<Job> jobs_;          // guarded by jobsLock_
  bool running_ = false;          // guarded by jobsLock_: posted or running, until it finds no job
  bool shutDown_ = false;         // guarded by jobsLock_
  std::condition_variable idle_;  // running_ became false
  // Held by a broadcast's walk, never while a jobs lock is wanted.
  std::mutex sessionsLock_;
  std::vector<DataSession*> sessions_;  // guarded by sessionsLock_
  std::atomic<int32_t> count_{0};       // sessions_.size(), changed under sessionsLock_
};

// One share per I/O worker, the sessions dealt round among them as they come.
class BroadcastShares {
 public:
  // None until create.
  BroadcastShares() = default;
  // Once, before the first session: a share per worker of ioMgr, at most maxShares.
  void create(IoMgr* ioMgr, int32_t maxShares);

  // The share for the next session, or null when there are none.
  BroadcastShare* next();
  // Every share's queueBroadcast; without waiting for a send.
  void broadcast(OVMessage* message, int32_t eventId);
  // As BroadcastShare's, for every share.
  void shutdown();
  bool waitIdle();

 private:
  std::vector<std::unique_ptr<BroadcastShare>> shares_;  // fixed once created
  std::atomic<uint32_t> next_{0};
};
