// RefreshEventListTask: the download of the list and the next refresh.
#include "server/cluster/RefreshEventListTask.h"

#include "runtime/HTTPDownloader.h"
#include "runtime/SystemTime.h"
#include "server/cluster/EventListDownloadHandler.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Scheduler.h"

RefreshEventListTask::RefreshEventListTask(Scheduler* scheduler, const HVNString& url,
                                           int32_t intervalSeconds, MgmtNode* node)
    : scheduler_(scheduler), url_(url), intervalSeconds_(intervalSeconds), node_(node) {}

void RefreshEventListTask::execute() {
  node_->log(2, "Refreshing the event list.");
  HTTPDownloader::instance()->queue(new EventListDownloadHandler(scheduler_, url_, node_));
  // Rescheduled for now, a task of no interval would run without pause.
  if (intervalSeconds_ <= 0) {
    delete this;
    return;
  }
  SystemTime next = SystemTime::now();
  // In 64 bits: the default interval, 7200000 s, is more milliseconds than 32 bits hold.
  next.addMilliseconds(int64_t{intervalSeconds_} * 1000);
  scheduler_->scheduleTask(next, this);
}

void RefreshEventListTask::cancel() { delete this; }
