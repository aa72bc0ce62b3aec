// BaseThread on std::thread: the thread publishes its id before start returns, and marks its
// end so waitForExit can wait with a time limit.
#include "runtime/BaseThread.h"

#include <chrono>
#include <system_error>

#include "platform/Threads.h"
#include "runtime/Trace.h"

BaseThread::BaseThread(int32_t maxStarts) : maxStarts_(maxStarts) {}

BaseThread::~BaseThread() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> guard(exitMutex_);
  if (running_) {
    // A bug in the owner: the thread still runs on this object. Leave it rather than block.
    traceLog("BaseThread destroyed while its thread runs", 3);
    guard.unlock();
    thread_.detach();
    return;
  }
  guard.unlock();
  thread_.join();
}

int BaseThread::start() {
  std::unique_lock<std::mutex> guard(exitMutex_);
  if (startCount_ == maxStarts_) return kStartLimit;
  if (running_) return kAlreadyRunning;
  ++startCount_;
  // A previous thread has left run: reap it (waitForExit may have done so already).
  if (thread_.joinable()) thread_.join();
  threadId_.store(0);
  running_ = true;
  try {
    thread_ = std::thread(&BaseThread::threadMain, this);
  } catch (const std::system_error&) {
    running_ = false;
    return kCreateFailed;
  }
  exited_.wait(guard, [this] { return threadId_.load() != 0; });
  return kSuccess;
}

void BaseThread::threadMain() {
  {
    std::lock_guard<std::mutex> guard(exitMutex_);
    threadId_.store(platform::currentThreadId());
    exited_.notify_all();
  }
  try {
    run();
  } catch (...) {
    traceLog("Caught unknown exception in BaseThread::StartThreadExecution", 3);
  }
  std::lock_guard<std::mutex> guard(exitMutex_);
  running_ = false;
  exited_.notify_all();
}

int BaseThread::waitForSignal(uint32_t timeoutMs) {
  return signalEvent_.wait(timeoutMs) ? kSuccess : kTimedOut;
}

int BaseThread::signal() {
  signalEvent_.set();
  return kSuccess;
}

bool BaseThread::isAlive() {
  std::lock_guard<std::mutex> guard(exitMutex_);
  return running_;
}

int BaseThread::waitForExit(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(exitMutex_);
  auto ended = [this] { return !running_; };
  if (timeoutMs == kInfinite) {
    exited_.wait(guard, ended);
  } else if (!exited_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ended)) {
    return kTimedOut;
  }
  // The thread has left run; joining only reaps it, once, whoever else waits too. Never join
  // ourselves.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return kSuccess;
}
