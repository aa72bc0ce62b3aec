// BaseThread: a thread object with a signal event and a lock; the base of every reactor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Events.h"
#include "runtime/ThreadLock.h"

class BaseThread {
 public:
  // Results of the thread operations.
  static constexpr int kSuccess = 0;
  static constexpr int kCreateFailed = 1;
  static constexpr int kAlreadyRunning = 2;
  static constexpr int kTimedOut = 3;
  static constexpr int kStartLimit = 4;
  static constexpr uint32_t kInfinite = platform::kInfinite;

  // maxStarts: how often start may create a thread; -1 without limit.
  explicit BaseThread(int32_t maxStarts);
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;
  // Does not stop the thread: the owner makes run return and waits with waitForExit first.
  virtual ~BaseThread();

  // Creates a thread running run(): kSuccess, kCreateFailed, kStartLimit when maxStarts
  // threads were already created, or kAlreadyRunning while the last thread has not left run
  // (two threads would run one object's work at once).
  virtual int start();
  // Waits for the signal event (auto-reset): kSuccess, or kTimedOut.
  virtual int waitForSignal(uint32_t timeoutMs);
  // Safe from any thread; several signals before a wait count as one.
  virtual int signal();
  virtual void run() = 0;

  // Waits for the last started thread to end: kSuccess, or kTimedOut.
  int waitForExit(uint32_t timeoutMs);
  // True from a successful start until the thread has left run.
  bool isAlive();

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  // The descriptor that becomes readable when the thread is signalled.
  int getSignalEvent() const { return signalEvent_.fd(); }
  // Clears a pending signal without waiting; true when one was pending.
  bool resetSignal() { return signalEvent_.reset(); }
  // Id of the last thread created (0 before start).
  uint32_t getThreadId() const { return threadId_.load(); }

 protected:
  ThreadLock& getLock() { return lock_; }

 private:
  void threadMain();

  std::atomic<uint32_t> threadId_{0};
  int32_t maxStarts_;
  int32_t startCount_ = 0;
  ThreadLock lock_;
  platform::PollableEvent signalEvent_;
  std::thread thread_;
  std::mutex exitMutex_;
  std::condition_variable exited_;
  bool running_ = false;  // guarded by exitMutex_: the current thread has not yet left run
};
