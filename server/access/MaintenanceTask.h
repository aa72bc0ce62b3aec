// MaintenanceTask: a session table's periodic walk on the communication thread's reactor.
#pragma once

#include <functional>
#include <utility>

#include "runtime/Reactor.h"
#include "runtime/Task.h"

// Embedded in its owner, which runs its work every intervalMs from schedule on, until the
// reactor stops (or the owner takes it out of the reactor's schedule before it goes).
class MaintenanceTask : public Task {
 public:
  MaintenanceTask(int intervalMs, std::function<void()> work)
      : intervalMs_(intervalMs), work_(std::move(work)) {}

  // Runs first intervalMs from now on the reactor, then again every intervalMs.
  void schedule(Reactor* reactor);
  void execute() override;
  // Embedded: nothing to free.
  void cancel() override {}

 private:
  const int intervalMs_;
  const std::function<void()> work_;
  Reactor* reactor_ = nullptr;
};
