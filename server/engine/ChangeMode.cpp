// ChangeMode: the data of one timed mode change and its management node.
#include "server/engine/ChangeMode.h"

#include "server/cluster/MgmtNode.h"

ChangeMode::ChangeMode(int32_t playtimeId, const HVNString& label, const SystemTime& time,
                       int32_t mode)
    : label_(label),
      time_(time),
      mode_(mode),
      playtimeId_(playtimeId),
      status_(SystemTime::now() < time ? kPending : kPastDueWhenCreated) {}

ChangeMode::~ChangeMode() { removeMgmt(); }

void ChangeMode::setReactor(EventLogic* event) {
  event_ = event;
  // Scheduling on the event's reactor belongs here once the event can run a mode change; until
  // then nothing is scheduled and a pending change stays "Pending".
  if (event_ != nullptr && time_ < SystemTime::now()) status_ = kExpired;
}

void ChangeMode::configureMgmt(MgmtNode* parent, PlaytimeConfig* /*playtime*/) {
  removeMgmt();
  if (parent == nullptr || event_ == nullptr) return;
  // The statistics and the operator's commands join the node with the commands themselves.
  node_ = parent->createChild(label_, "change_mode", "");
}

void ChangeMode::removeMgmt() {
  if (node_ == nullptr) return;
  node_->destroy();
  node_ = nullptr;
}
