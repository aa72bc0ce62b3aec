// ThreadLock: the mutual-exclusion lock used everywhere.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// A recursive lock that records its owner. An unlock by a thread that does not hold it does
// nothing, so a handler may unlock unconditionally after a path that may already have unlocked.
class ThreadLock {
 public:
  ThreadLock();
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;
  // Releases the lock first when the destroying thread holds it.
  ~ThreadLock();

  void lock();
  bool tryLock();
  void unlock();
  // True when the calling thread holds the lock.
  bool isHeldByCaller() const;

 private:
  // Recursion is counted here, so the mutex itself is taken once per hold and can be the
  // adaptive kind, which spins briefly before sleeping: hand-over queues are held for a few
  // pointer moves, and sleeping there costs far more than the hold.
  pthread_mutex_t mutex_;
  std::atomic<uint32_t> owner_{0};  // thread id of the holder, 0 when free
  uint32_t depth_ = 0;              // holds by the owner; touched only by the owner
};

// Holds a ThreadLock for a scope, so the lock is released however the scope is left.
class ThreadLockGuard {
 public:
  explicit ThreadLockGuard(ThreadLock& lock) : lock_(lock) { lock_.lock(); }
  ~ThreadLockGuard() { lock_.unlock(); }
  ThreadLockGuard(const ThreadLockGuard&) = delete;
  ThreadLockGuard& operator=(const ThreadLockGuard&) = delete;

 private:
  ThreadLock& lock_;
};
