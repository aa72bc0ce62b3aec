// ScriptThread: a thread with a script engine context and a global of its own, which runs the
// jobs handed to it one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ActiveScript.h"

// An engine context lives and dies on the thread that made it; this thread owns one, with one
// global, from start to destruction. Any thread may hand it jobs; run waits for each.
class ScriptThread {
 public:
  using Job = std::function<void(platform::ActiveScript&)>;

  // Null when the engine is not started or cannot make the context or the global.
  static std::unique_ptr<ScriptThread> start();
  // Ends the thread once the job under way, if any, has finished.
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  // Runs the job on the thread and returns when it is over; whatever it throws ends it there.
  void run(const Job& job);

 private:
  enum class State { kStarting, kRunning, kFailed, kStopping };

  ScriptThread() = default;
  void serve();
  void setState(State state);

  std::mutex runMutex_;  // one job at a time
  std::mutex mutex_;     // guards state_ and job_
  std::condition_variable wake_;
  State state_ = State::kStarting;
  const Job* job_ = nullptr;
  std::thread thread_;
};
