// IoMgr: a completion port and the pool of worker threads that serve it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/CompletionPort.h"
#include "runtime/IoEndpoint.h"
#include "runtime/TList.h"
#include "runtime/TQueue.h"
#include "runtime/Task.h"
#include "runtime/ThreadLock.h"

// Each worker takes one completion at a time, hands it to its endpoint's handleIo or
// handleError, and runs the returned task at once on the same thread. Nothing thrown by an
// endpoint or a task ends a worker. The pool starts with processors x threadsPerProcessor
// workers (the processors this process may run on) and grows by one when a worker finds the
// port empty while every worker is busy, up to maxThreads; it never shrinks while running.
//
// Lifecycle: constructed -> create -> start -> addEndpoint at any time -> stop -> destroyed.
// A subclass that overrides the thread-context hooks must call stop in its own destructor, so
// that no worker calls them on a half-destroyed object.
class IoMgr {
 public:
  static constexpr uint32_t kInfinite = platform::CompletionPort::kInfinite;

  IoMgr(int32_t maxThreads, int32_t threadsPerProcessor);
  // stop without a time limit; then the port is closed.
  virtual ~IoMgr();
  IoMgr(const IoMgr&) = delete;
  IoMgr& operator=(const IoMgr&) = delete;

  // Creates the port; false when it cannot be created. Nothing else may be called before.
  bool create();
  // Starts the workers; one that cannot be started is skipped. Always true.
  bool start();
  // Associates endpoint->getIoHandle() with the port, the endpoint being the completion key,
  // then calls endpoint->seedIo() on the caller's thread. Safe from any thread, workers
  // included. Always true: an endpoint whose socket cannot be associated sees its operations
  // fail at once.
  bool addEndpoint(IoEndpoint* endpoint);
  // Runs the task on a worker, as a completion's task runs. Safe from any thread. A task posted
  // once the workers have ended is never run nor cancelled: only a task that outlives the IoMgr
  // (one living in an object of its owner) may be posted then.
  void postTask(Task* task);
  // Ends the workers, waiting up to timeLimitMs for each (kInfinite: no limit). Every operation
  // still waiting completes first (with 995) and is handled by a worker, and operations started
  // later fail at once, so no completion is lost. A worker that did not end in time stays
  // listed, and the destructor waits for it. Never from a worker: it would wait for itself.
  void stop(uint32_t timeLimitMs);

  // Called once by each worker as it starts, on its thread; the result is the threadContext
  // that worker passes to every handler it calls. Default: null.
  virtual void* createThreadContext();
  // Called once by each worker as it leaves, on its thread, with that worker's context.
  virtual void destroyThreadContext(void* threadContext);

  // Workers started or being started, and those not blocked in the unlimited wait.
  int32_t getWorkerCount() const { return workerCount_.load(); }
  int32_t getBusyCount() const { return busyCount_.load(); }

 private:
  struct Worker;

  void run();
  // Both called with handlesLock_ held.
  bool startWorker();
  void growPool();
  // False for a stop packet.
  bool dispatch(const platform::Completion& completion, void* threadContext, TQueue<Task*>& tasks);
  void drainLeftovers();

  platform::CompletionPort port_;
  TList<Worker*> workerHandles_;  // guarded by handlesLock_
  const int32_t maxThreads_;
  std::atomic<int32_t> workerCount_;
  std::atomic<int32_t> busyCount_{0};  // workers not blocked in the unlimited wait
  ThreadLock handlesLock_;
  bool stopping_ = false;  // guarded by handlesLock_: no more growth
};
