// StartEventTask: the pending block's node and statistics, and its start.
#include "server/cluster/StartEventTask.h"

#include "runtime/NumberText.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/RefreshConfigCommand.h"
#include "server/cluster/Scheduler.h"
#include "server/cluster/Statistic.h"
#include "server/engine/EventRegistry.h"

namespace {

constexpr int32_t kCountdownPeriodMs = 120000;

}  // namespace

// Takes over the configuration and shows the block as a pending node. startTime only feeds the
// countdown here; Scheduler::onBlockConfig puts the task on the schedule.
StartEventTask::StartEventTask(Scheduler* scheduler, std::unique_ptr<AdvXMLParser::Document> config,
                               const HVNString& blockId, const SystemTime& startTime)
    : scheduler_(scheduler), config_(std::move(config)), blockId_(blockId) {
  AdvXMLParser::Element* root = config_->getRoot();
  node_ = scheduler_->getNode()->createChild(root->getAttribute("block-name"), "pending_event", "");
  statistics_ = {new IntStatistic("Block ID", atoiSaturating(blockId_.c_str()), "",
                                  "The unique ID for this block", 0),
                 new TextStatistic("Start Time", root->getAttribute("start-time"), "time (UTC)",
                                   "The time at which this block will begin executing", 0),
                 new TextStatistic(
                     "Last Modified", downloadTime_.text(), "time (UTC)",
                     "The time at which the current configuration for the block was downloaded", 0),
                 new CountdownStatistic("Time to Start", startTime, "time",
                                        "Time remaining before the block starts executing",
                                        kCountdownPeriodMs)};
  for (Statistic* stat : statistics_) node_->addStatistic(stat);
  refreshCommand_ = new RefreshConfigCommand(blockId_);
  node_->addCommand(refreshCommand_);
}

// The statistics and the command were attached to the node by the constructor, so they are taken
// off before the node is destroyed.
StartEventTask::~StartEventTask() {
  for (Statistic* stat : statistics_) node_->removeStatistic(stat);
  node_->removeCommand(refreshCommand_);
  node_->destroy();
}

void StartEventTask::execute() {
  // Keeps the task alive through both calls below, which use its members, and deletes it on
  // return.
  std::unique_ptr<StartEventTask> self(this);
  // Comes first so that the pending list no longer points to this task. The block also counts as
  // started even if createEvent refuses it, so the same configuration is not downloaded again at
  // each refresh.
  scheduler_->onStart(blockId_, downloadTime_);
  // None once shut-down has begun; a refused configuration stays here and goes with the task.
  if (EventRegistry* registry = EventRegistry::peekInstance()) {
    registry->createEvent(config_, true, true, true);
  }
}

// Does not touch the scheduler's lists, which is why doRefreshConfig removes the pending entry
// before cancelling.
void StartEventTask::cancel() { delete this; }
