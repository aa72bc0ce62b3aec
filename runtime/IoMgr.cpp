// IoMgr: the worker loop, pool growth and stopping; and the IoEndpoint base bodies.
#include "runtime/IoMgr.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/FaultHandler.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceLevel = 2;

int32_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int32_t>(count) : 1;
}

// The texts with which a worker traces what a handler threw.
struct HandlerTexts {
  const char* ovException;     // followed by " : " and the exception's text
  const char* standardPrefix;  // followed directly by the exception's text
  const char* unknown;
};

constexpr HandlerTexts kHandleIoTexts = {
    "Caught OVException in handleIo() in IoMgr while servicing endpoint.",
    "Caught exception in IoMgr::handleIo while servicing endpoint.: ",
    "Caught unknown exception in handleIo() in IoMgr while servicing endpoint."};
constexpr HandlerTexts kHandleErrorTexts = {
    "Caught OVException in handleError() in IoMgr while servicing endpoint type.",
    "Caught exception in handleError() in IoMgr while servicing endpoint type. : ",
    "Caught unknown exception in handleError() in IoMgr while servicing endpoint"};

// The handler's task, or null when it threw (then the completion is dropped).
template <class Handler>
Task* guardedHandler(const HandlerTexts& texts, Handler&& handler) {
  try {
    return handler();
  } catch (const OVException& e) {
    traceLogException(texts.ovException, e, kTraceLevel);
  } catch (const std::exception& e) {
    traceLog(std::string(texts.standardPrefix) + e.what(), kTraceLevel);
  } catch (...) {
    traceLog(texts.unknown, kTraceLevel);
  }
  return nullptr;
}

// Each popped before it runs, so a task that throws is not run again; the rest stay queued.
void runTasks(TQueue<Task*>& tasks) {
  while (tasks.count() > 0) tasks.pop()->execute();
}

// One pass of a worker: whatever escapes it is traced, and the next pass goes on.
template <class Pass>
void guardedPass(Pass&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    traceLog(std::string("Caught exception while running IoMgr ") + e.what(), kTraceLevel);
  } catch (...) {
    traceLog("Caught some runtime exception while running IoMgr", kTraceLevel);
  }
}

// The misuse line of getIoHandle and seedIo: the text alone on standard output, the time and the
// text in the crash file.
void reportMisusedEndpointCall(const char* text) {
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  writeCrashLine(traceTimeText() + " " + text);
}

}  // namespace

platform::IoSocket* IoEndpoint::getIoHandle() {
  reportMisusedEndpointCall("Old pure virtual function call: IoEndpoint::getIoHandle");
  return nullptr;
}

void IoEndpoint::seedIo() {
  reportMisusedEndpointCall("Old pure virtual function call: IoEndpoint::seedIo");
}

Task* IoEndpoint::handleIo(IoContext*, uint32_t, void*) {
  reportMisusedCall("Old pure virtual function call: IoEndpoint::handleIo");
  return nullptr;
}

Task* IoEndpoint::handleError(IoContext*, uint32_t, void*) {
  reportMisusedCall("Old pure virtual function call: IoEndpoint::handleError");
  return nullptr;
}

// A worker thread and whether it has left run, so stop can wait for it with a time limit.
struct IoMgr::Worker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;  // guarded by mutex

  void markEnded() {
    std::lock_guard<std::mutex> guard(mutex);
    ended = true;
    endedChanged.notify_all();
  }
  bool waitEnded(uint32_t timeLimitMs) {
    std::unique_lock<std::mutex> guard(mutex);
    if (timeLimitMs == kInfinite) {
      endedChanged.wait(guard, [this] { return ended; });
      return true;
    }
    return endedChanged.wait_for(guard, std::chrono::milliseconds(timeLimitMs),
                                 [this] { return ended; });
  }
};

IoMgr::IoMgr(int32_t maxThreads, int32_t threadsPerProcessor)
    : maxThreads_(maxThreads), workerCount_(processorCount() * threadsPerProcessor) {}

IoMgr::~IoMgr() { stop(kInfinite); }

bool IoMgr::create() { return port_.create(); }

bool IoMgr::start() {
  if (!port_.isCreated()) return true;
  ThreadLockGuard guard(handlesLock_);
  for (int32_t i = 0; i < workerCount_.load(); ++i) startWorker();
  return true;
}

bool IoMgr::addEndpoint(IoEndpoint* endpoint) {
  if (platform::IoSocket* socket = endpoint->getIoHandle()) socket->associate(port_, endpoint);
  endpoint->seedIo();
  return true;
}

void IoMgr::postTask(Task* task) {
  if (port_.isCreated()) port_.post(task, 0);
}

void IoMgr::stop(uint32_t timeLimitMs) {
  if (!port_.isCreated()) return;
  // Every waiting operation completes now, ahead of the stop packets in the queue, so the
  // workers handle all of them before they leave; nothing can complete after this.
  port_.cancelAll();
  TList<Worker*> workers;
  {
    ThreadLockGuard guard(handlesLock_);
    stopping_ = true;
    workers = workerHandles_;
  }
  // Two more than there are workers, as the pool has always done.
  for (int32_t i = 0; i < workers.count() + 2; ++i) port_.post(this, 0);
  for (TList<Worker*>::Iterator it(workers); !it.isDone(); it.Step()) {
    Worker* worker = it.iterator();
    if (!worker->waitEnded(timeLimitMs)) continue;
    worker->thread.join();
    ThreadLockGuard guard(handlesLock_);
    workerHandles_.remove(worker);
    delete worker;
  }
  bool allEnded;
  {
    ThreadLockGuard guard(handlesLock_);
    allEnded = workerHandles_.count() == 0;
  }
  if (allEnded) drainLeftovers();
}

void* IoMgr::createThreadContext() { return nullptr; }

void IoMgr::destroyThreadContext(void*) {}

bool IoMgr::startWorker() {
  Worker* worker = new Worker;
  try {
    worker->thread = std::thread([this, worker] {
      run();
      worker->markEnded();
    });
  } catch (const std::system_error&) {
    delete worker;
    return false;
  }
  workerHandles_.append(worker);
  return true;
}

void IoMgr::growPool() {
  ThreadLockGuard guard(handlesLock_);
  if (stopping_) return;
  int32_t workers = workerCount_.load();
  // Every worker, the caller included, is away from the unlimited wait.
  if (workers != busyCount_.load() || workers >= maxThreads_) return;
  if (startWorker()) workerCount_.fetch_add(1);
}

void IoMgr::run() {
  try {
    installFaultHandler();
    busyCount_.fetch_add(1);
    void* threadContext = createThreadContext();
    bool keepRunning = true;
    bool firstIdle = true;
    TQueue<Task*> tasks;
    while (keepRunning) {
      guardedPass([&] {
        platform::Completion completion;
        if (!port_.get(completion, 0)) {
          // The port ran empty: this worker is about to sleep.
          runTasks(tasks);
          if (!firstIdle) growPool();
          firstIdle = false;
          busyCount_.fetch_sub(1);
          port_.get(completion, kInfinite);
          busyCount_.fetch_add(1);
        }
        keepRunning = dispatch(completion, threadContext, tasks);
        runTasks(tasks);
      });
    }
    while (tasks.count() > 0) tasks.pop()->cancel();
    destroyThreadContext(threadContext);
    busyCount_.fetch_sub(1);
  } catch (...) {
    traceLog("Caught exception in run method of IoMgr", kTraceLevel);
  }
}

bool IoMgr::dispatch(const platform::Completion& completion, void* threadContext,
                     TQueue<Task*>& tasks) {
  if (completion.key == static_cast<void*>(this)) return false;
  if (completion.overlapped == nullptr) {
    // Only postTask posts a packet without an Overlapped.
    if (completion.key != nullptr) tasks.push(static_cast<Task*>(completion.key));
    return true;
  }
  IoEndpoint* endpoint = static_cast<IoEndpoint*>(completion.key);
  IoContext* context = static_cast<IoContext*>(completion.overlapped);
  Task* task;
  if (completion.error == 0) {
    task = guardedHandler(kHandleIoTexts, [&] {
      return endpoint->handleIo(context, completion.bytes, threadContext);
    });
  } else {
    task = guardedHandler(kHandleErrorTexts, [&] {
      return endpoint->handleError(context, completion.bytes, threadContext);
    });
  }
  if (task != nullptr) tasks.push(task);
  return true;
}

// Only a port that no worker ever served can still hold completions once the workers are gone:
// they are handled here, so none is lost.
void IoMgr::drainLeftovers() {
  void* threadContext = nullptr;
  bool haveContext = false;
  TQueue<Task*> tasks;
  platform::Completion completion;
  while (port_.get(completion, 0)) {
    if (completion.key == static_cast<void*>(this)) continue;  // a spare stop packet
    guardedPass([&] {
      if (!haveContext) {
        threadContext = createThreadContext();
        haveContext = true;
      }
      dispatch(completion, threadContext, tasks);
      runTasks(tasks);
    });
  }
  while (tasks.count() > 0) tasks.pop()->cancel();
  if (haveContext) destroyThreadContext(threadContext);
}
