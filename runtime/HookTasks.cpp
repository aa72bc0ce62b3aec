// AggregateTask and HookTasks: running a completion's tasks together.
#include "runtime/HookTasks.h"

AggregateTask::AggregateTask(TQueue<Task*>& tasks) {
  while (tasks.count() > 0) tasks_.push(tasks.pop());
}

AggregateTask::~AggregateTask() {
  while (tasks_.count() > 0) tasks_.pop()->cancel();
}

void AggregateTask::execute() { finish(&Task::execute); }

void AggregateTask::cancel() { finish(&Task::cancel); }

void AggregateTask::finish(void (Task::*step)()) {
  // Every task gets its step even when one throws; the first exception goes on afterwards.
  std::exception_ptr failure;
  while (tasks_.count() > 0) {
    // Popped before its step, so the destructor cannot cancel a task that has already run.
    Task* task = tasks_.pop();
    try {
      (task->*step)();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // The queue is empty by now, so the destructor cancels nothing; failure is a local and outlives
  // the object.
  delete this;
  if (failure) std::rethrow_exception(failure);
}

void HookTasks::runCollected() {
  while (tasks_.count() > 0) {
    Task* task = tasks_.pop();
    try {
      task->execute();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

Task* HookTasks::finish() {
  // The failure stays set, so a later finish on this object rethrows it too.
  if (failure_) {
    while (tasks_.count() > 0) tasks_.pop()->cancel();
    std::rethrow_exception(failure_);
  }
  if (tasks_.count() == 0) return nullptr;
  return new AggregateTask(tasks_);
}

void HookTasks::runNow() {
  // finish may throw here instead of returning; an aggregate it does return deletes itself in
  // execute.
  if (Task* task = finish()) task->execute();
}
