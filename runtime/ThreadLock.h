// ThreadLock: the mutual-exclusion lock used everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// A recursive lock that records its owner. An unlock by a thread that does not hold it does
// nothing, so a handler may unlock unconditionally after a path that may already have unlocked.
class ThreadLock {
 public:
  ThreadLock() = default;
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;
  // Releases the lock first when the destroying thread holds it.
  virtual ~ThreadLock();

  void lock();
  bool tryLock();
  void unlock();
  // True when the calling thread holds the lock.
  bool isHeldByCaller() const;

 private:
  std::recursive_mutex mutex_;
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
