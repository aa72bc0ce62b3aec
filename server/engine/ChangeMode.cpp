// ChangeMode: arming, moving and running one timed mode change, and its management node.
#include "server/engine/ChangeMode.h"

#include <atomic>

#include "server/cluster/CancelSegmentChangeCommand.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Statistic.h"
#include "server/cluster/UpdateSegmentChangeCommand.h"
#include "server/engine/EventLogic.h"

namespace {

// The constructor increments this before using it, so the first change gets serial 1 and 0 never
// names an early change. Being atomic, it gives two changes built at the same moment different
// numbers.
std::atomic<uint64_t> gLastSerial{0};

}  // namespace

// A time equal to now counts as past due here, because only a strictly later time gives "Pending".
// This sets only the text: whether the change is armed is decided later in setReactor.
ChangeMode::ChangeMode(int32_t playtimeId, const HVNString& label, const SystemTime& time,
                       int32_t mode)
    : label_(label),
      time_(time),
      mode_(mode),
      playtimeId_(playtimeId),
      serial_(++gLastSerial),
      status_(SystemTime::now() < time ? kPending : kPastDueWhenCreated) {}

// The scheduler holds a pointer to the task_ member, so the schedule must be taken back before the
// members are destroyed.
ChangeMode::~ChangeMode() {
  unschedule();
  removeMgmt();
}

void ChangeMode::setReactor(EventLogic* event) {
  // This has to come before event_ is replaced: unschedule cancels on the event stored at that
  // moment, and the new event knows nothing of the old schedule.
  unschedule();
  event_ = event;
  if (event_ == nullptr) return;
  if (time_ < SystemTime::now()) {
    setStatus(kExpired);
    return;
  }
  schedule();
}

void ChangeMode::update(const SystemTime& time, int32_t mode) {
  unschedule();
  time_ = time;
  mode_ = mode;
  if (event_ != nullptr) schedule();
  if (modeStat_ != nullptr) modeStat_->set(mode_);
  // time_ and mode_ are already new here, and the replacement command below copies its values from
  // them.
  refreshTimeStatistics();
  // A disarmed change keeps the command it has until its node goes.
  if (updateCommand_ != nullptr && event_ != nullptr) {
    // node_ needs no check: updateCommand_ is set only while the node exists, and removeMgmt
    // clears both.
    node_->removeCommand(updateCommand_);
    updateCommand_ = newUpdateCommand();
    node_->addCommand(updateCommand_);
  }
}

void ChangeMode::execute() {
  // The run has used up its schedule. Clearing the flag first keeps a later unschedule from
  // cancelling a task that is no longer queued.
  scheduled_ = false;
  if (event_ == nullptr) return;
  if (node_ != nullptr) {
    node_->log(2, "Executing change to mode %d for playtime %d.", mode_, playtimeId_);
  }
  if (event_->executeChangeMode(playtimeId_, mode_, time_) < 0) {
    if (node_ != nullptr) {
      node_->log(2, "Failed to execute.  Is %d is not the current playtime?", playtimeId_);
    }
    setStatus(kFailedToExecute);
  } else {
    setStatus(kSuccess);
  }
}

void ChangeMode::schedule() {
  event_->scheduleTask(time_, &task_);
  scheduled_ = true;
}

// The flag makes repeated calls harmless, so the destructor, setReactor and update can all call
// this without knowing whether the change is armed.
void ChangeMode::unschedule() {
  if (!scheduled_) return;
  if (event_ != nullptr) event_->cancelScheduledTask(&task_);
  scheduled_ = false;
}

// The text is kept even without a node, and configureMgmt later starts the statistic from it.
void ChangeMode::setStatus(const char* status) {
  status_ = status;
  if (statusStat_ != nullptr) statusStat_->set(status_);
}

void ChangeMode::refreshTimeStatistics() {
  if (executeTimeStat_ != nullptr) executeTimeStat_->set(time_.text());
  if (countdownStat_ != nullptr) countdownStat_->set(time_);
}

void ChangeMode::configureMgmt(MgmtNode* parent, PlaytimeConfig* /*playtime*/) {
  // The old node goes before the parent is checked, so a call with a null parent simply removes
  // it.
  removeMgmt();
  if (parent == nullptr || event_ == nullptr) return;
  node_ = parent->createChild(label_, "change_mode", "");
  modeStat_ = new IntStatistic(
      "Mode", mode_, "",
      "The mode (segment) that will begin executing when the countdown reaches 0.", 0);
  executeTimeStat_ = new TextStatistic("Execute Time", time_.text(), "Time (UTC)",
                                       "Time at which the trigger will be executed.", 0);
  countdownStat_ = new CountdownStatistic("Countdown", time_, "Time",
                                          "Time left before execution of this mode trigger.", 0);
  statusStat_ = new TextStatistic("Status", status_, "", "Status of this mode trigger.", 0);
  node_->addStatistic(modeStat_);
  node_->addStatistic(executeTimeStat_);
  node_->addStatistic(countdownStat_);
  node_->addStatistic(statusStat_);
  // node_ must be set by now because newUpdateCommand passes it on. The cancel command carries no
  // time or mode, which is why update never has to replace it.
  updateCommand_ = newUpdateCommand();
  cancelCommand_ =
      new CancelSegmentChangeCommand(event_, event_->getBlockId(), playtimeId_, serial_);
  node_->addCommand(updateCommand_);
  node_->addCommand(cancelCommand_);
}

Command* ChangeMode::newUpdateCommand() const {
  return new UpdateSegmentChangeCommand(event_, event_->getBlockId(), node_, playtimeId_, serial_,
                                        time_, mode_);
}

// Statistics and commands are taken off before the node is destroyed. Nulling their pointers makes
// setStatus and refreshTimeStatistics skip them, and the null node_ turns a second call into a
// no-op.
void ChangeMode::removeMgmt() {
  if (node_ == nullptr) return;
  node_->removeStatistic(modeStat_);
  node_->removeStatistic(executeTimeStat_);
  node_->removeStatistic(countdownStat_);
  node_->removeStatistic(statusStat_);
  node_->removeCommand(updateCommand_);
  node_->removeCommand(cancelCommand_);
  modeStat_ = nullptr;
  executeTimeStat_ = statusStat_ = nullptr;
  countdownStat_ = nullptr;
  updateCommand_ = cancelCommand_ = nullptr;
  node_->destroy();
  node_ = nullptr;
}
