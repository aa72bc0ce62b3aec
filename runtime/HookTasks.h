// AggregateTask, the tasks of one completion run as one; and HookTasks, which collects them from
// an endpoint's hooks.
#pragma once

#include <exception>

#include "runtime/TQueue.h"
#include "runtime/Task.h"

// The tasks of one completion, run (or cancelled) together in order. Deletes itself at the end
// of execute and cancel; destroyed otherwise, it cancels what it still holds.
class AggregateTask : public Task {
 public:
  // Moves every task of `tasks` into this one, in order.
  explicit AggregateTask(TQueue<Task*>& tasks);
  ~AggregateTask() override;
  // Every held task runs, even when one before it throws; the first exception is rethrown after.
  void execute() override;
  void cancel() override;

 private:
  // Runs `step` on every held task, then deletes this task.
  void finish(void (Task::*step)());

  TQueue<Task*> tasks_;
};

// Collects the tasks that the hooks of one completion return. A hook that throws does not stop
// the bookkeeping around it (ending a receive, renewing it, handing a buffer back): the first
// exception is kept and rethrown by finish, once every hook that must run has run.
class HookTasks {
 public:
  template <class Hook>
  void call(Hook&& hook) {
    try {
      if (Task* task = hook()) tasks_.push(task);
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  bool failed() const { return static_cast<bool>(failure_); }

  // Runs the tasks collected so far, in order; one that throws counts as the hook's failure.
  void runCollected();
  // The aggregate of the collected tasks, or null when there are none. After a failure the
  // tasks are cancelled and the failure rethrown, for the IoMgr to trace.
  Task* finish();
  // For hooks called outside a completion: their tasks run at once.
  void runNow();

 private:
  TQueue<Task*> tasks_;
  std::exception_ptr failure_;
};
