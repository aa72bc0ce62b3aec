// Reactor: the loop, its hand-off points, and its end phase.
#include "runtime/Reactor.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/Events.h"
#include "platform/Threads.h"
#include "runtime/FaultHandler.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceLevel = 2;
constexpr int64_t kMaxWaitMs = 24 * 3600 * 1000;

// Runs one guarded step: whatever it throws is traced and the loop goes on. ovText names a caught
// OVException (its text is appended); without one, every exception gets otherText.
template <class Work>
void guarded(const char* ovText, const char* otherText, Work&& work) {
  try {
    work();
  } catch (const OVException& e) {
    if (ovText != nullptr) {
      traceLogException(ovText, e, kTraceLevel);
    } else {
      traceLog(otherText, kTraceLevel);
    }
  } catch (...) {
    traceLog(otherText, kTraceLevel);
  }
}

// The entry points name a standard exception's text and call anything else "uknown".
template <class Work>
void guardedEntry(const char* stdText, const char* otherText, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    traceLogException(stdText, e, kTraceLevel);
  } catch (...) {
    traceLog(otherText, kTraceLevel);
  }
}

}  // namespace

// Removes a task from the schedule on the reactor's thread; waited for by the caller, whose
// stack holds it.
class Reactor::CancelScheduledTaskTask : public Task {
 public:
  CancelScheduledTaskTask(Reactor* reactor, Task* task) : reactor_(reactor), task_(task) {}
  void execute() override { finish(); }
  void cancel() override { finish(); }
  bool waitForResult() {
    done_.wait();
    return removed_;
  }

 private:
  void finish() {
    removed_ = reactor_->doCancelScheduledTask(task_);
    done_.set();
  }
  Reactor* reactor_;
  Task* task_;
  bool removed_ = false;
  platform::AutoResetEvent done_;
};

class Reactor::WaitedTask : public Task {
 public:
  explicit WaitedTask(const std::function<void()>& work) : work_(work) {}
  void execute() override {
    work_();
    done_.set();
  }
  void cancel() override { execute(); }
  void wait() { done_.wait(); }

 private:
  const std::function<void()>& work_;
  platform::AutoResetEvent done_;
};

// Adds or removes a watched socket on the reactor's thread. Cancelled on a closed reactor it
// changes nothing unless it runs on that reactor's thread (in the end phase).
class Reactor::SocketUpdate : public Task {
 public:
  SocketUpdate(Reactor* reactor, BaseSocket* socket, bool add)
      : reactor_(reactor), socket_(socket), add_(add) {}
  void execute() override { finish(); }
  void cancel() override { finish(); }
  int waitForResult() {
    done_.wait();
    return result_;
  }

 private:
  void finish() {
    if (reactor_->isReactorThread()) result_ = reactor_->doSocketUpdate(socket_, add_);
    done_.set();
  }
  Reactor* reactor_;
  BaseSocket* socket_;
  bool add_;
  int result_ = -1;
  platform::AutoResetEvent done_;
};

Reactor::Reactor() : BaseThread(-1) {}

Reactor::~Reactor() {
  if (running_.get()) stop();
  // Tasks left here were never seen by a loop (the reactor never ran): they are not dropped.
  if (!closed_) {
    guarded("Caught OVException cancelling tasks in reactor",
            "Caught unknown exception cancelling tasks in reactor", [this] {
              closed_ = true;
              cancelLeftovers();
            });
  }
}

int Reactor::start() {
  // Refused before the flags are touched, so the live loop goes on as it was.
  if (isAlive()) return kAlreadyRunning;
  {
    ThreadLockGuard guard(getLock());
    started_ = true;
  }
  running_.set(true);
  int result = BaseThread::start();
  // A start that lost a race with another one leaves the winner's flags alone.
  if (result != kSuccess && result != kAlreadyRunning) {
    running_.set(false);
    ThreadLockGuard guard(getLock());
    started_ = false;
  }
  return result;
}

int Reactor::stop() {
  running_.set(false);
  signal();
  if (isReactorThread()) return kSuccess;  // the loop ends after this pass; never wait on oneself
  return waitForExit(kInfinite);
}

void Reactor::runAndWait(const std::function<void()>& work) {
  if (isReactorThread()) {
    work();
    return;
  }
  WaitedTask task(work);
  queueTask(&task);
  task.wait();
}

bool Reactor::isReactorThread() const {
  return reactorThreadId_.get() == platform::currentThreadId();
}

bool Reactor::loopAlive() {
  ThreadLockGuard guard(getLock());
  return started_ && !closed_;
}

void Reactor::signalIfFirst(int queuedBefore) {
  // The loop resets the signal before it takes the queue, so a push onto a non-empty queue is
  // covered by the signal of the push that made it non-empty: one wake-up per batch.
  if (queuedBefore == 0) signal();
}

void Reactor::queueTask(Task* task) {
  guardedEntry("Caught exception in queueTask", "Caught uknown exception in queueTask", [&] {
    int before = taskQueue_.pushUnless(task, [this] { return closed_; });
    if (before < 0) {
      task->cancel();
    } else {
      signalIfFirst(before);
    }
  });
}

void Reactor::queueTasks(TList<Task*>& tasks) {
  guardedEntry("Caught exception in queueTasks", "Caught uknown exception in queueTasks", [&] {
    int before = taskQueue_.pushAllUnless(tasks, [this] { return closed_; });
    if (before >= 0) {
      signalIfFirst(before);
      return;
    }
    while (tasks.count() > 0) {
      tasks.first();
      Task* task = tasks.iterator();
      tasks.remove(task);
      task->cancel();
    }
  });
}

void Reactor::scheduleTask(const SystemTime& when, Task* task) {
  guardedEntry("Caught exception in scheduleTask", "Caught uknown exception in scheduleTask", [&] {
    bool scheduled = false;
    bool earliest = false;
    {
      ThreadLockGuard guard(getLock());
      if (!closed_) {
        scheduled_.push(task, when);
        // Only a new earliest entry shortens the loop's sleep, and only a sleeping loop needs
        // telling: an awake one computes its next time-out afresh.
        earliest = sleeping_ && scheduled_.peek().value == task;
        scheduled = true;
      }
    }
    if (!scheduled) {
      task->cancel();
    } else if (earliest) {
      signal();
    }
  });
}

bool Reactor::cancelScheduledTask(Task* task) {
  if (isReactorThread() || !loopAlive()) return doCancelScheduledTask(task);
  CancelScheduledTaskTask removal(this, task);
  queueTask(&removal);
  return removal.waitForResult();
}

bool Reactor::doCancelScheduledTask(Task* task) {
  ThreadLockGuard guard(getLock());
  for (TList<PriorityData<Task*, SystemTime>>::Iterator it(scheduled_); !it.isDone(); it.Step()) {
    if (it.iterator().value == task) {
      it.remove();
      return true;
    }
  }
  return false;
}

int Reactor::addSocket(BaseSocket* socket) { return updateSocket(socket, true); }

int Reactor::removeSocket(BaseSocket* socket) { return updateSocket(socket, false); }

int Reactor::updateSocket(BaseSocket* socket, bool add) {
  if (isReactorThread() || !loopAlive()) return doSocketUpdate(socket, add);
  SocketUpdate update(this, socket, add);
  queueTask(&update);
  return update.waitForResult();
}

int Reactor::doSocketUpdate(BaseSocket* socket, bool add) {
  // After the loop has ended only its own end phase may still change the list.
  if (closed_ && !isReactorThread()) return -1;
  if (add) {
    sockets_.append(socket);
    return 0;
  }
  for (TList<BaseSocket*>::Iterator it(sockets_); !it.isDone(); it.Step()) {
    if (it.iterator() == socket) {
      it.remove();
      // Whoever removed it may delete it now: the rest of this pass must not call it.
      std::replace(passSockets_.begin(), passSockets_.end(), socket,
                   static_cast<BaseSocket*>(nullptr));
      return 0;
    }
  }
  return -1;
}

void Reactor::run() {
  guarded("Caught an OVException just before exiting run method in reactor",
          "Caught exception in run method of Reactor ", [this] {
            installFaultHandler();
            reactorThreadId_.set(platform::currentThreadId());
            guarded("Caught OVException in init() in reactor.",
                    "Caught unknown exception in init() in reactor", [this] { init(); });
            std::vector<pollfd> polled;
            while (running_.get()) {
              guarded("Caught an OVException somewhere inside the while loop in run() in reactor",
                      "Caught an unknown exception somewhere inside the while loop in run()",
                      [&] { runPass(polled); });
            }
            guarded("Caught OVException in reactor", "Caught an unknown exception in reactor",
                    [this] { endPhase(); });
          });
}

void Reactor::runPass(std::vector<pollfd>& polled) {
  int timeoutMs = -1;
  int socketLimitMs = -1;
  guarded(nullptr, "Caught exception at point A in reactor",
          [&] { socketLimitMs = collectPollSet(polled); });
  guarded(nullptr, "Caught exception at point B in reactor", [&] { timeoutMs = pollTimeout(); });
  if (socketLimitMs >= 0 && (timeoutMs < 0 || socketLimitMs < timeoutMs)) {
    timeoutMs = socketLimitMs;
  }
  int ready = ::poll(polled.data(), polled.size(), timeoutMs);
  wakeUp();
  if (ready < 0) return;  // EINTR: next pass
  guarded(nullptr, "Caught exception at point C in reactor", [this] { runQueuedTasks(); });
  if (running_.get()) {
    guarded(nullptr, "Caught exception at point D in reactor",
            [&] { dispatchReadySockets(polled); });
  }
  guarded(nullptr, "Caught exception at point E in reactor", [this] { runDueTasks(); });
}

int Reactor::collectPollSet(std::vector<pollfd>& polled) {
  polled.clear();
  passSockets_.clear();
  polled.push_back(pollfd{getSignalEvent(), POLLIN, 0});
  int limitMs = -1;
  auto limitTo = [&limitMs](int ms) {
    if (limitMs < 0 || ms < limitMs) limitMs = ms;
  };
  for (TList<BaseSocket*>::ConstIterator it(sockets_); !it.isDone(); it.Step()) {
    BaseSocket* socket = it.iterator();
    if (socket->getHandle() < 0) continue;
    if (int pauseMs = socket->pauseLeftMs(); pauseMs > 0) {
      limitTo(pauseMs);
      continue;
    }
    if (socket->hasBufferedInput()) limitTo(0);
    passSockets_.push_back(socket);
    polled.push_back(pollfd{socket->getHandle(), socket->getPollEvents(), 0});
  }
  return limitMs;
}

int Reactor::pollTimeout() {
  ThreadLockGuard guard(getLock());
  int timeoutMs = -1;
  if (scheduled_.count() > 0) {
    int64_t waitMs = scheduled_.peek().priority.millisecondsSince(SystemTime::now());
    // One more millisecond so the loop never wakes just before the due time and spins.
    timeoutMs = waitMs <= 0 ? 0 : static_cast<int>(std::min<int64_t>(waitMs + 1, kMaxWaitMs));
  }
  // Set under the same lock as the time-out is read, so an earlier task scheduled after this
  // point sees it and signals.
  sleeping_ = timeoutMs != 0;
  return timeoutMs;
}

void Reactor::wakeUp() {
  ThreadLockGuard guard(getLock());
  sleeping_ = false;
}

void Reactor::runQueuedTasks() {
  // The signal is reset before the queue is taken: a task pushed after the swap signals again.
  resetSignal();
  TQueue<Task*> batch;
  if (taskQueue_.swapOut(batch) == 0) return;
  while (batch.count() > 0) {
    Task* task = batch.pop();
    guarded("Caught OVException when executing task in taskIter.",
            "Caught an unknown exception executing task in taskIter.", [task] { task->execute(); });
  }
}

void Reactor::dispatchReadySockets(const std::vector<pollfd>& polled) {
  for (size_t i = 0; i < passSockets_.size(); ++i) {
    BaseSocket* socket = passSockets_[i];
    if (socket == nullptr) continue;
    short revents = polled[i + 1].revents;
    if (socket->hasBufferedInput()) revents |= POLLIN;
    if (revents == 0) continue;
    guarded("Caught OVException handling socket event in reactor",
            "Caught an unknown exception handling a socket event in reactor",
            [socket, revents] { socket->handleEvent(revents); });
  }
}

void Reactor::runDueTasks() {
  SystemTime now = SystemTime::now();
  TQueue<Task*> due;
  {
    ThreadLockGuard guard(getLock());
    while (scheduled_.count() > 0 && scheduled_.peek().priority <= now) {
      due.push(scheduled_.pop());
    }
  }
  while (due.count() > 0) {
    Task* task = due.pop();
    guarded("Caught OVException executing scheduled task",
            "Caught an unknown exception executing a scheduled task", [task] { task->execute(); });
  }
}

void Reactor::endPhase() {
  guarded("Caught OVException cancelling tasks in reactor",
          "Caught unknown exception cancelling tasks in reactor", [this] {
            {
              // The only place both locks are held, always in this order: a push or schedule
              // either happened before closing (and is cancelled here) or sees closed_.
              ThreadLockGuard guard(getLock());
              ThreadLockGuard queueGuard(taskQueue_.getLock());
              closed_ = true;
            }
            cancelLeftovers();
          });
  // A socket's hook may take it (or another) off the list and delete it: the walk goes over a
  // copy in which every removal shows.
  passSockets_.clear();
  for (TList<BaseSocket*>::ConstIterator it(sockets_); !it.isDone(); it.Step()) {
    passSockets_.push_back(it.iterator());
  }
  for (size_t i = 0; i < passSockets_.size(); ++i) {
    BaseSocket* socket = passSockets_[i];
    if (socket == nullptr) continue;
    guarded("Caught OVException detaching a socket in reactor",
            "Caught unknown exception detaching a socket in reactor",
            [socket] { socket->onReactorShutdown(); });
  }
  passSockets_.clear();
  guarded("Caught OVException in uninit() in reactor",
          "Caught unknown exception in uninit() in reactor", [this] { uninit(); });
}

void Reactor::cancelLeftovers() {
  // Queued tasks first in queue order, then scheduled ones in time order. Nothing new can arrive:
  // closed_ is set.
  TQueue<Task*> leftovers;
  taskQueue_.swapOut(leftovers);
  {
    ThreadLockGuard guard(getLock());
    while (scheduled_.count() > 0) leftovers.push(scheduled_.pop());
  }
  while (leftovers.count() > 0) {
    Task* task = leftovers.pop();
    guarded("Caught OVException in cancelling a task in reactor",
            "Caught unknown exception in cancelling a task in reactor", [task] { task->cancel(); });
  }
}
