// EventLogic: the event's management node with its statistics and commands, the operator's
// promotion, and the periodic load report.
#include <array>
#include <initializer_list>
#include <string>

#include "runtime/Trace.h"
#include "server/cluster/KillEventCommand.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/cluster/PromoteSlaveCommand.h"
#include "server/cluster/Statistic.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"

// Hangs the event on the management tree, takes it off again, promotes a slave and reports the
// user count. configureMgmt() creates the statistics and commands and adds them to a new node;
// removeMgmt() detaches them and leaves each pointer null. Both walk the array built here, so a
// statistic left out of it would be neither shown nor removed. An event can run without a node,
// which is why updateLoad() and the other updaters test a statistic's pointer before they set it.
std::array<Statistic*, 9> EventLogic::nodeStatistics() const {
  // The order consoles show them in.
  return {playtimeNameStat_, playtimeIdStat_, serverLoadStat_,  modeStat_, modeStartStat_,
          segmentStat_,      roundStat_,      roundOffsetStat_, sceneStat_};
}

// Without a registry or a parent node this returns early and the statistics stay null. The
// pointers are overwritten without a look at their old values, so an earlier node has to go
// through removeMgmt() before a second call.
void EventLogic::configureMgmt(bool isMaster) {
  EventRegistry* registry = EventRegistry::peekInstance();
  if (registry == nullptr) return;
  MgmtNode* parent = isMaster ? registry->getMasterEventsNode() : registry->getSlaveEventsNode();
  if (parent == nullptr) return;
  ServerConfig* config = ServerConfig::getInstance();
  mgmtNode_ = parent->createChild(blockName_, isMaster ? "master_server" : "slave_server",
                                  config != nullptr ? config->getServerName() : HVNString());
  PlaytimeConfig* playtime = blockConfig_.getCurrentPlaytime();
  const HVNString modeStartText = getModeStart().text();

  // The starting values are what the event holds at this moment; later changes reach the node
  // through set() calls such as the one in updateLoad().
  serverLoadStat_ = new IntStatistic(
      "Server Load", users_.count(), "participants",
      "The number of users currently logged into this block on this server.", 15000);
  playtimeIdStat_ = new IntStatistic("Current Playtime ID", playtimeId_, "",
                                     "The database generated ID of the currently executing "
                                     "playtime.",
                                     0);
  modeStat_ =
      new IntStatistic("Current Mode", getMode(), "", "The ID of the currently executing mode.", 0);
  segmentStat_ = new IntStatistic("Current Segment", segment_, "",
                                  "The event-script defined ID of the current segment.", 0);
  roundStat_ = new IntStatistic("Current Round", round_, "",
                                "The event-script defined ID of the current round.", 0);
  roundOffsetStat_ = new IntStatistic("Current Round Offset", roundOffset_, "",
                                      "The event-script defined ID of the current round offset", 0);
  sceneStat_ = new IntStatistic("Current Scene", scene_, "",
                                "The event-script defined ID of the current scene.", 0);
  playtimeNameStat_ = new TextStatistic(
      "Current Playtime", playtime != nullptr ? playtime->getPlaytimeName() : HVNString(), "",
      "The name of the current playtime.", 0);
  modeStartStat_ = new TextStatistic("Current Mode Start Time", modeStartText, "Time (UTC)",
                                     "The time at which the current mode began executing.", 0);

  killCommand_ = new KillEventCommand(this, blockId_);
  // A master gets no promote command. Its pointer is not touched here, so it must already be null,
  // or the test below would add a slave's old command to the master's node.
  if (!isMaster) promoteCommand_ = new PromoteSlaveCommand(this, blockId_);

  for (Statistic* stat : nodeStatistics()) mgmtNode_->addStatistic(stat);
  if (promoteCommand_ != nullptr) mgmtNode_->addCommand(promoteCommand_);
  mgmtNode_->addCommand(killCommand_);
  configReporter_.flush(mgmtNode_);
  blockConfig_.configureMgmt(mgmtNode_);
  eventState_.configureMgmt(mgmtNode_);
  contentGenerator_.configureMgmt(mgmtNode_);
  if (ovdssHandle_ != nullptr) ovdssHandle_->setParentNode(mgmtNode_);
}

void EventLogic::removeMgmt() {
  if (mgmtNode_ != nullptr) {
    for (Statistic* stat : nodeStatistics()) {
      if (stat != nullptr) mgmtNode_->removeStatistic(stat);
    }
    // On a master's node promoteCommand_ is null, hence the test in the loop.
    for (Command* command : {promoteCommand_, killCommand_}) {
      if (command != nullptr) mgmtNode_->removeCommand(command);
    }
    // The parts that were given this node let go of it before destroy(), so that none is left
    // pointing at a destroyed node.
    blockConfig_.removeMgmt();
    eventState_.configureMgmt(nullptr);
    contentGenerator_.configureMgmt(nullptr);
    // Nothing of the subscription service may keep the old node in the tree.
    if (ovdssHandle_ != nullptr) ovdssHandle_->setParentNode(nullptr);
    mgmtNode_->destroy();
    mgmtNode_ = nullptr;
  }
  // Cleared even when there was no node, so updates that come later skip the statistics instead of
  // writing to removed ones.
  serverLoadStat_ = playtimeIdStat_ = modeStat_ = segmentStat_ = roundStat_ = roundOffsetStat_ =
      sceneStat_ = nullptr;
  playtimeNameStat_ = modeStartStat_ = nullptr;
  promoteCommand_ = killCommand_ = nullptr;
}

void EventLogic::promoteToMaster() {
  assertOnOwnerThread();
  // A promotion queued twice, or by a command that outlived the slave's node, finds a master.
  if (!isSlave_) return;
  initializeAsMaster();
}

// The count of this server goes to the log and the statistic, and from a slave also to its master.
// With 120 users a slave sends <load-update load="120"/>; a slave without a link skips the message
// and still logs.
void EventLogic::updateLoad() {
  assertOnOwnerThread();
  const int32_t local = users_.count();
  traceLog("EventLogic::updateLoad() - User count is " + std::to_string(local), 1);
  if (isSlave_ && coordClient_ != nullptr) {
    const std::string report = "<load-update load=\"" + std::to_string(local) + "\"/>";
    coordClient_->sendMessage(HVNString(report.c_str()));
  }
  // The system load counts the slaves too, so a master with 120 users and slaves reporting 300
  // logs 120 and 420. Other servers log 0 for it.
  const int32_t system = isMaster_ ? systemLoad() : 0;
  logger_.logLoad(local, system, isMaster_);
  if (serverLoadStat_ != nullptr) serverLoadStat_->set(local);
}
