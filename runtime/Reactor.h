// Reactor: a thread that runs queued tasks, tasks scheduled for a time, and watched sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/BaseSocket.h"
#include "runtime/BaseThread.h"
#include "runtime/LockedObj.h"
#include "runtime/SystemTime.h"
#include "runtime/TList.h"
#include "runtime/TPriorityQueue.h"
#include "runtime/TQueue.h"
#include "runtime/Task.h"

// Every long-lived component with state is a reactor. Tasks run one at a time on the reactor's
// thread, so its own state needs no lock against them.
//
// Safe from any thread: queueTask, queueTasks, scheduleTask, cancelScheduledTask, addSocket,
// removeSocket, runAndWait, signal, stop (never from the reactor's own thread).
// cancelScheduledTask, addSocket, removeSocket, runAndWait and stop block until the reactor has
// acted; never call them from a thread the reactor itself waits for.
//
// Each pass of the loop handles, in this order, the queued task batch, the ready sockets and
// the due scheduled tasks, so a flood of tasks cannot hold timers back.
class Reactor : public BaseThread {
 public:
  Reactor();
  ~Reactor() override;

  int start() override;
  // Ends the loop and waits for the thread to end. Leftover tasks are cancelled by the thread.
  virtual int stop();
  // Run on the reactor's thread at the start and the end of run, for per-thread set-up.
  virtual void init() {}
  virtual void uninit() {}

  // Once the reactor has closed, these cancel the task at once on the caller's thread.
  void queueTask(Task* task);
  // Moves every task of `tasks` to the queue in one step, in order; `tasks` is left empty.
  void queueTasks(TList<Task*>& tasks);
  // Due at the same time, tasks run in the order they were scheduled.
  void scheduleTask(const SystemTime& when, Task* task);
  // Takes `task` out of the schedule without cancelling it. True when it was scheduled; false
  // when it was not (it may have run already). From another thread it returns only after the
  // reactor has done the removal, so a task that was not removed is not running either.
  bool cancelScheduledTask(Task* task);
  // Runs work on the reactor's thread and returns once it has run: at once when called there,
  // and on the caller's thread once the reactor has closed, so that it runs either way.
  void runAndWait(const std::function<void()>& work);
  // The integer results are not used by callers: 0 when the list changed, -1 otherwise.
  int addSocket(BaseSocket* socket);
  int removeSocket(BaseSocket* socket);

  void run() override;

  bool isReactorThread() const;
  bool isRunning() { return running_.get(); }

 private:
  class CancelScheduledTaskTask;
  class SocketUpdate;
  class WaitedTask;

  void signalIfFirst(int queuedBefore);
  bool doCancelScheduledTask(Task* task);
  int updateSocket(BaseSocket* socket, bool add);
  int doSocketUpdate(BaseSocket* socket, bool add);
  // True while the loop's thread may still act on queued work.
  bool loopAlive();
  // The wait before the next due task (-1: none); marks the loop asleep until wakeUp.
  int pollTimeout();
  void wakeUp();
  void runQueuedTasks();
  void runPass(std::vector<pollfd>& polled);
  // Fills the poll set of a pass. The longest the pass may wait for the sockets' sake: the
  // shortest pause of one left out, 0 when one has input buffered, -1 for no limit.
  int collectPollSet(std::vector<pollfd>& polled);
  void dispatchReadySockets(const std::vector<pollfd>& polled);
  void runDueTasks();
  void endPhase();
  void cancelLeftovers();

  TBatchQueue<Task*> taskQueue_;
  TPriorityQueue<Task*, SystemTime> scheduled_{0};  // guarded by the BaseThread lock
  TList<BaseSocket*> sockets_;                      // touched only on the reactor's thread
  LockedObj<bool> running_{false};
  LockedObj<uint32_t> reactorThreadId_{kNoThread};
  bool started_ = false;  // guarded by the BaseThread lock: a loop thread was created
  bool closed_ = false;   // written under both the BaseThread lock and the queue's lock
  bool sleeping_ = true;  // guarded by the BaseThread lock: the loop may be waiting in poll

  // The sockets this pass polled, in poll order (entry i is polled[i + 1]); reactor's thread
  // only. A removal nulls its entry, whether a task, a socket's hook or another thread made it,
  // so a removed socket is never called in the rest of the pass.
  std::vector<BaseSocket*> passSockets_;

  static constexpr uint32_t kNoThread = 0xFFFFFFFF;
};

// A component without a thread of its own that hands its work to a reactor.
class ReactorProxy {
 public:
  explicit ReactorProxy(Reactor* target) : target_(target) {}
  virtual ~ReactorProxy() = default;

  virtual int start() { return 0; }
  virtual void shutdown() {}

  void queueTask(Task* task) { target_->queueTask(task); }
  void scheduleTask(const SystemTime& when, Task* task) { target_->scheduleTask(when, task); }
  bool cancelScheduledTask(Task* task) { return target_->cancelScheduledTask(task); }
  int addSocket(BaseSocket* socket) { return target_->addSocket(socket); }
  int removeSocket(BaseSocket* socket) { return target_->removeSocket(socket); }
  void lock() { target_->lock(); }
  void unlock() { target_->unlock(); }

 protected:
  Reactor* getReactor() const { return target_; }

 private:
  Reactor* target_;
};
