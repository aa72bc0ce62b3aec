// MRSWLock: many readers or one writer, waiting writers first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A writer that asks closes the gate: readers arriving after it wait until it is done, and it
// enters as soon as the readers already inside have left. Readers inside never block each other.
// While the gate is open a reader enters and leaves with one atomic operation and no mutex: the
// locks taken for every datagram of thousands of viewers must not queue the I/O workers.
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

  // state_: the readers inside, plus kGateClosed while a writer waits or is inside.
  static constexpr uint32_t kGateClosed = 1u << 31;

  std::atomic<uint32_t> state_{0};
  std::mutex mutex_;  // writers' counts, and every wait
  std::condition_variable changed_;
  int32_t writersWaiting_ = 0;  // guarded by mutex_
  bool writerInside_ = false;   // guarded by mutex_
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
