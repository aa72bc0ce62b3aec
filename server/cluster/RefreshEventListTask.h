// RefreshEventListTask: one fetch of the event list, repeated at the refresh interval.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/Task.h"

class MgmtNode;
class Scheduler;

// Runs on the scheduler's reactor: queues the event list's download and, with a positive
// interval, schedules itself again that many seconds later; otherwise it deletes itself.
class RefreshEventListTask : public Task {
 public:
  // intervalSeconds of 0 or less: this refresh only.
  RefreshEventListTask(Scheduler* scheduler, const HVNString& url, int32_t intervalSeconds,
                       MgmtNode* node);

  void execute() override;
  void cancel() override;

 private:
  Scheduler* scheduler_;
  HVNString url_;
  int32_t intervalSeconds_;
  MgmtNode* node_;
};
