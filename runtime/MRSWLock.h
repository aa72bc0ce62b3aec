// MRSWLock: many readers or one writer, waiting writers first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A writer that asks closes the gate: readers arriving after it wait until it is done, and it
// enters as soon as the readers already inside have left. Readers inside never block each other.
class MRSWLock {
 public:
  MRSWLock() = default;
  MRSWLock(const MRSWLock&) = delete;
  MRSWLock& operator=(const MRSWLock&) = delete;

  void lockRead();
  void unlockRead();
  void lockWrite();
  void unlockWrite();

 private:
  // Throws "Failure occurred in MRSWLock::Lock()." when the wait itself fails.
  std::unique_lock<std::mutex> enter();

  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t readerCount_ = 0;
  int32_t writersWaiting_ = 0;
  bool writerInside_ = false;
};

// Scoped holds, so a lock is released however the scope is left.
class ReadLockGuard {
 public:
  explicit ReadLockGuard(MRSWLock& lock) : lock_(lock) { lock_.lockRead(); }
  ~ReadLockGuard() { lock_.unlockRead(); }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

 private:
  MRSWLock& lock_;
};

class WriteLockGuard {
 public:
  explicit WriteLockGuard(MRSWLock& lock) : lock_(lock) { lock_.lockWrite(); }
  ~WriteLockGuard() { lock_.unlockWrite(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

 private:
  MRSWLock& lock_;
};
