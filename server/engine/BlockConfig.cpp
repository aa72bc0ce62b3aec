// BlockConfig: reading a "block" or "playtime" document and keeping the block's playtimes,
// slaves and authorised subscribers.
#include "server/engine/BlockConfig.h"

#include "messaging/XmlFields.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/AddPlaytimeCommand.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/ConfigReporter.h"
#include "server/engine/EventLogic.h"

using AdvXMLParser::Element;

namespace {

// Every playtime enters the queue with this one priority, so it keeps their order of arrival.
constexpr int32_t kPlaytimePriority = 0;

bool isNamed(const Element* element, const char* name) {
  return element->getName() == HVNString(name);
}

}  // namespace

BlockConfig::BlockConfig() = default;

BlockConfig::~BlockConfig() {
  // First, so that no playtime waits for a run that starts while the ones before it go.
  planner_.stop();
  removeMgmt();
  while (playtimes_.count() > 0) delete playtimes_.pop();
}

// Returns a count of what was read, 0 for an element it does not know. It also serves the children
// of "playtimes", which readBlock passes back through here, so an unknown name among them is
// reported in the same way, as a top-level element.
int BlockConfig::parse(Element* element, bool useSlaves, ConfigReporter* reporter) {
  if (isNamed(element, "block")) return readBlock(element, useSlaves, reporter);
  if (isNamed(element, "playtime")) return readPlaytime(element, reporter);
  if (reporter != nullptr) {
    HVNString warning;
    warning.format("The configuration contains an unknown top-level element named %s.",
                   element->getName().c_str());
    reporter->report(warning);
  }
  return 0;
}

int BlockConfig::readBlock(Element* element, bool useSlaves, ConfigReporter* reporter) {
  int count = 0;
  count += takeTextAttribute(*element, "block-name", blockName_);
  count += takeNumberAttribute(*element, "block-id", blockId_);
  HVNString startTime;
  // The time is replaced only when the attribute was taken; otherwise startTime_ keeps its earlier
  // value.
  if (takeTextAttribute(*element, "start-time", startTime)) {
    startTime_ = SystemTime(startTime);
    ++count;
  }
  count += takeNumberAttribute(*element, "load-update-interval", loadUpdateInterval_);
  count += takeNumberAttribute(*element, "shutdown-interval", shutdownInterval_);

  Element* authList = element->getElement("authentication-list");
  // A missing list and an empty one differ: without the element everyone is authorised, while an
  // empty element adds no names and leaves the flag as it was.
  if (authList->isNull()) {
    allSubscribersAuthorised_ = true;
  } else {
    for (Element* client : authList->elements()) authList_.append(client->getAttribute("name"));
  }
  Element* slaves = element->getElement("slave-servers");
  if (useSlaves && !slaves->isNull()) readSlaves(slaves);
  Element* loginResponse = element->getElement("loginresponse");
  if (!loginResponse->isNull()) loginResponse_ = loginResponse->getText();
  for (Element* child : element->getElement("playtimes")->elements()) {
    // A child without a playtime id gives 0 and adds nothing, and a negative result is kept out of
    // the sum.
    const int read = parse(child, useSlaves, reporter);
    if (read > 0) count += read;
  }
  return count;
}

void BlockConfig::readSlaves(Element* element) {
  // The list is replaced, not merged, but the index counter runs on. If the counter stands at 3,
  // the first slave read here gets index 3, even when the same server was listed before under a
  // lower one.
  slaves_ = TList<SlaveServerConfig>();
  takeNumberAttribute(*element, "environment", environment_);
  for (Element* slave : element->elements()) {
    const int32_t port = readNumberAttribute(*slave, "port");
    int32_t serverId = readNumberAttribute(*slave, "serverId");
    // A result of 0 counts as not given, and the lower-case spelling of the attribute is tried
    // instead.
    if (serverId == 0) serverId = readNumberAttribute(*slave, "serverid");
    appendSlave(slave->getAttribute("label"), slave->getAttribute("addr"),
                port == 0 ? kDefaultSlavePort : static_cast<uint16_t>(port),
                static_cast<int16_t>(serverId));
  }
}

int BlockConfig::readPlaytime(Element* element, ConfigReporter* reporter) {
  int32_t playtimeId = 0;
  if (!takeNumberAttribute(*element, "playtime-id", playtimeId)) return 0;
  PlaytimeConfig* playtime = findPlaytime(playtimeId);
  // A known playtime is updated in place. It keeps its position in the queue, and pointers to it,
  // such as currentPlaytime_, stay valid.
  if (playtime != nullptr) return playtime->parse(element, reporter);
  playtime = new PlaytimeConfig();
  // Set before parsing, so the playtime has its planner while it reads its configuration.
  playtime->setPlanner(&planner_);
  const int count = playtime->parse(element, reporter);
  playtimes_.push(playtime, kPlaytimePriority);
  // A playtime that arrives after setReactor or configureMgmt gets here what those calls gave the
  // ones already queued. The event comes first, as in configureMgmt, where the command depends on
  // it.
  if (event_ != nullptr) playtime->setReactor(event_);
  if (node_ != nullptr) playtime->configureMgmt(node_);
  // The first playtime to arrive becomes the current one; later arrivals leave the choice to
  // setCurrentPlaytime and advancePlaytime.
  if (currentPlaytime_ == nullptr) currentPlaytime_ = playtime;
  return count;
}

int BlockConfig::setCurrentPlaytime(int32_t playtimeId) {
  PlaytimeConfig* playtime = findPlaytime(playtimeId);
  if (playtime == nullptr) return -1;
  currentPlaytime_ = playtime;
  return 0;
}

PlaytimeConfig* BlockConfig::findPlaytime(int32_t playtimeId) {
  for (PlaytimeQueue::Iterator it(playtimes_); !it.isDone(); it.Step()) {
    if (it.iterator().value->getPlaytimeId() == playtimeId) return it.iterator().value;
  }
  return nullptr;
}

// Moves on in queue order. With A, B and C queued and B current, one call makes C current and
// returns 0; the next returns -1 and C stays current. The result is -2 when the current playtime
// is not in the queue, as when the queue is empty.
int BlockConfig::advancePlaytime() {
  for (PlaytimeQueue::Iterator it(playtimes_); !it.isDone(); it.Step()) {
    if (it.iterator().value != currentPlaytime_) continue;
    it.Step();
    if (it.isDone()) return -1;
    currentPlaytime_ = it.iterator().value;
    return 0;
  }
  return -2;
}

int BlockConfig::removePlaytime(int32_t playtimeId) {
  PlaytimeConfig* playtime = findPlaytime(playtimeId);
  // An unknown id counts as success, so removing a playtime twice does no harm. The current
  // playtime is refused with -1, since currentPlaytime_ would be left pointing at a deleted
  // object.
  if (playtime == nullptr) return 0;
  if (playtime == currentPlaytime_) return -1;
  // The queue holds plain pointers, so the entry goes before the object. It is found by an equal
  // pair, which must carry the priority used in the push.
  playtimes_.remove(PriorityData<PlaytimeConfig*, int32_t>(kPlaytimePriority, playtime));
  delete playtime;
  return 0;
}

int BlockConfig::addSlaveServer(const HVNString& label, const HVNString& address, uint16_t port,
                                int16_t serverId) {
  // A server id may be added once; a second slave with the same id is refused before an index is
  // spent on it.
  if (getSlaveIndex(serverId) >= 0) return -1;
  const int32_t index = nextSlaveIndex_;
  appendSlave(label, address, port, serverId);
  return index;
}

void BlockConfig::appendSlave(const HVNString& label, const HVNString& address, uint16_t port,
                              int16_t serverId) {
  // The counter is never reset: an index names one slave's link for the life of the block.
  slaves_.append(SlaveServerConfig{label, address, port, serverId, nextSlaveIndex_++});
}

int BlockConfig::removeSlaveServer(int32_t index) {
  for (TList<SlaveServerConfig>::Iterator it(slaves_); !it.isDone(); it.Step()) {
    if (it.iterator().index != index) continue;
    // Copied out first, because the entry is gone after the removal.
    const int16_t serverId = it.iterator().serverId;
    it.remove();
    return serverId;
  }
  return -1;
}

int BlockConfig::getSlaveIndex(int16_t serverId) const {
  for (TList<SlaveServerConfig>::ConstIterator it(slaves_); !it.isDone(); it.Step()) {
    if (it.iterator().serverId == serverId) return it.iterator().index;
  }
  return -1;
}

bool BlockConfig::isAuthenticated(const HVNString& name) const {
  if (allSubscribersAuthorised_) return true;
  for (TList<HVNString>::ConstIterator it(authList_); !it.isDone(); it.Step()) {
    if (it.iterator() == name) return true;
  }
  return false;
}

void BlockConfig::setReactor(EventLogic* event) {
  event_ = event;
  for (PlaytimeQueue::Iterator it(playtimes_); !it.isDone(); it.Step()) {
    it.iterator().value->setReactor(event);
  }
}

void BlockConfig::setPlanningListener(PlaylistPlanner::Listener listener) {
  planner_.setListener(std::move(listener));
}

void BlockConfig::configureMgmt(MgmtNode* parent) {
  // Any earlier node is taken down first, so calling this again moves the display to the new
  // parent, and a null parent just removes it.
  removeMgmt();
  if (parent == nullptr) return;
  node_ = parent->createChild("Playtimes", "playtimes", "");
  // The command needs the event, so setReactor must come before this call for the command to
  // appear. Setting the event later does not add it.
  if (event_ != nullptr) {
    addPlaytimeCommand_ = new AddPlaytimeCommand(event_, event_->getBlockId(), node_);
    node_->addCommand(addPlaytimeCommand_);
  }
  for (PlaytimeQueue::Iterator it(playtimes_); !it.isDone(); it.Step()) {
    it.iterator().value->configureMgmt(node_);
  }
}

void BlockConfig::removeMgmt() {
  // With no node there is nothing to take down, so repeated calls, and the one in the destructor,
  // have no effect.
  if (node_ == nullptr) return;
  if (addPlaytimeCommand_ != nullptr) node_->removeCommand(addPlaytimeCommand_);
  addPlaytimeCommand_ = nullptr;
  // The command and the playtimes' own nodes go before the parent node, which they hang on, is
  // destroyed.
  for (PlaytimeQueue::Iterator it(playtimes_); !it.isDone(); it.Step()) {
    it.iterator().value->removeMgmt();
  }
  node_->destroy();
  node_ = nullptr;
}
