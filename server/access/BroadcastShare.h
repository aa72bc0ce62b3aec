// BroadcastShare: one I/O worker's share of the TCP sessions, with the sends waiting for it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/Task.h"

class IoMgr;
class OVMessage;
class TcpDataSession;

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
  void add(TcpDataSession* session);
  void remove(TcpDataSession* session);
  int32_t count();

  // Queues the message for every session of the event in the share; never waits for a send.
  void queueBroadcast(OVMessage* message, int32_t eventId);
  // The session's own message, behind the broadcasts the share has not finished yet: the result
  // of a send made at once (0 or a negated error), or 0 when queued.
  int sendInOrder(TcpDataSession* session, OVMessage* message);

  // Runs the waiting jobs, in order, until there are none.
  void execute() override;
  // The worker left without running the share: the waiting jobs are dropped.
  void cancel() override;
  // Drops the waiting jobs and forgets the sessions.
  void shutdown();

 private:
  // A broadcast (no target) or one session's message; holds a reference to each.
  struct Job {
    OVMessage* message;
    int32_t eventId;
    TcpDataSession* target;
  };

  // With jobsLock_ held: queues the job and makes sure a worker will run it.
  void queueJob(const Job& job);
  void run(const Job& job);
  static void releaseJob(const Job& job);
  void dropJobs();

  IoMgr* ioMgr_;
  std::mutex jobsLock_;
  std::deque<Job> jobs_;  // guarded by jobsLock_
  bool running_ = false;  // guarded by jobsLock_: posted or running, until it finds no job
  // Held by a broadcast's walk, never while a jobs lock is wanted.
  std::mutex sessionsLock_;
  std::vector<TcpDataSession*> sessions_;  // guarded by sessionsLock_
};
