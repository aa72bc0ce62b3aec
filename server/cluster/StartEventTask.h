// StartEventTask: a pending block, started as a master event at its start time.
#pragma once

#include <array>
#include <memory>

#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"
#include "runtime/Task.h"

namespace AdvXMLParser {
class Document;
}  // namespace AdvXMLParser

class MgmtNode;
class RefreshConfigCommand;
class Scheduler;
class Statistic;

// Scheduled on the scheduler's reactor for the block's start time. While it waits, the block
// shows as a "pending_event" node (named by the block's "block-name") under the scheduler's
// node, with its id, start time, download time, a countdown and the operator's refresh command.
// Made, run, cancelled and deleted on the scheduler's thread; it deletes itself.
class StartEventTask : public Task {
 public:
  StartEventTask(Scheduler* scheduler, std::unique_ptr<AdvXMLParser::Document> config,
                 const HVNString& blockId, const SystemTime& startTime);
  // Takes the statistics and the command off the node and destroys it.
  ~StartEventTask() override;

  // At the start time: the block leaves the scheduler's pending list and its configuration goes
  // to the event registry, which starts it as a master event (or refuses it, with its own line,
  // when the block runs already).
  void execute() override;
  // The block will not start: the configuration and the task go.
  void cancel() override;

  // The moment the configuration arrived.
  const SystemTime& getDownloadTime() const { return downloadTime_; }

 private:
  Scheduler* scheduler_;
  SystemTime downloadTime_;
  std::unique_ptr<AdvXMLParser::Document> config_;
  HVNString blockId_;
  MgmtNode* node_;
  std::array<Statistic*, 4> statistics_;  // deleted by the node's removals
  RefreshConfigCommand* refreshCommand_;  // deleted by the node's removal
};
