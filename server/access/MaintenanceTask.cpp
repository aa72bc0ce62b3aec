// MaintenanceTask: scheduling itself again after each run.
#include "server/access/MaintenanceTask.h"

#include "runtime/SystemTime.h"

void MaintenanceTask::schedule(Reactor* reactor) {
  reactor_ = reactor;
  SystemTime due = SystemTime::now();
  due.addMilliseconds(intervalMs_);
  reactor_->scheduleTask(due, this);
}

void MaintenanceTask::execute() {
  work_();
  schedule(reactor_);
}
