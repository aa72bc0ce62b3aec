// Task: a unit of work handed to another thread.
#pragma once

// execute and cancel decide the task's fate: the reactor never deletes a task. A task made on
// the heap for one use deletes itself at the end of both; a task living inside another object
// or on a caller's stack does not. cancel runs instead of execute when the task will never run.
class Task {
 public:
  virtual ~Task() = default;
  // The base versions must never run; they report the call to standard output and the crash file.
  virtual void execute();
  virtual void cancel();
};
