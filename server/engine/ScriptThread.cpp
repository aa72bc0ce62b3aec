// ScriptThread: starting the thread with its engine, handing it jobs, ending it.
#include "server/engine/ScriptThread.h"

#include <exception>

std::unique_ptr<ScriptThread> ScriptThread::start() {
  std::unique_ptr<ScriptThread> made(new ScriptThread());
  made->thread_ = std::thread(&ScriptThread::serve, made.get());
  std::unique_lock<std::mutex> guard(made->mutex_);
  made->wake_.wait(guard, [&] { return made->state_ != State::kStarting; });
  if (made->state_ == State::kRunning) return made;
  guard.unlock();
  return nullptr;  // the destructor joins the thread, which has ended
}

ScriptThread::~ScriptThread() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::kStopping;
  }
  wake_.notify_all();
  thread_.join();
}

void ScriptThread::run(const Job& job) {
  std::lock_guard<std::mutex> oneJob(runMutex_);
  std::unique_lock<std::mutex> guard(mutex_);
  job_ = &job;
  wake_.notify_all();
  wake_.wait(guard, [&] { return job_ == nullptr; });
}

void ScriptThread::serve() {
  try {
    platform::ScriptContext context;
    platform::ActiveScript engine;
    setState(State::kRunning);
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      wake_.wait(guard, [&] { return job_ != nullptr || state_ == State::kStopping; });
      if (job_ == nullptr) return;
      // Whatever the job throws, it is over: the caller waits for exactly this.
      try {
        (*job_)(engine);
      } catch (...) {
      }
      job_ = nullptr;
      wake_.notify_all();
    }
  } catch (const std::exception&) {
    setState(State::kFailed);
  }
}

void ScriptThread::setState(State state) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A failure after a stop was asked for must not undo the stop.
    if (state_ == State::kStarting) state_ = state;
  }
  wake_.notify_all();
}
