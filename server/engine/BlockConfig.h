// BlockConfig: the parsed configuration of a block: identity, intervals, slaves, authorised
// subscribers, login response and its playtimes in order.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"
#include "runtime/SystemTime.h"
#include "runtime/TList.h"
#include "runtime/TPriorityQueue.h"
#include "server/engine/PlaylistPlanner.h"
#include "server/engine/PlaytimeConfig.h"
#include "server/engine/SlaveServerConfig.h"

class Command;
class ConfigReporter;
class EventLogic;
class MgmtNode;

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

// No lock of its own: changed and read on the event's thread or under the event's lock.
class BlockConfig {
 public:
  static constexpr int32_t kDefaultShutdownInterval = 900000;
  static constexpr int32_t kDefaultLoadUpdateInterval = 30000;
  static constexpr uint16_t kDefaultSlavePort = 5150;

  // Every playtime has the same priority, so the queue keeps them in the order they were added.
  using PlaytimeQueue = TPriorityQueue<PlaytimeConfig*, int32_t>;

  BlockConfig();
  // Ends the planning (waiting for a run under way), then deletes every playtime.
  virtual ~BlockConfig();
  BlockConfig(const BlockConfig&) = delete;
  BlockConfig& operator=(const BlockConfig&) = delete;

  // Reads a "block" or a lone "playtime" element, first load or update alike; "slave-servers"
  // is read only when useSlaves is set. The number of settings read; unknown elements are
  // reported and count 0.
  int parse(AdvXMLParser::Element* element, bool useSlaves, ConfigReporter* reporter = nullptr);

  const HVNString& getBlockName() const { return blockName_; }
  int32_t getBlockId() const { return blockId_; }
  int32_t getShutdownInterval() const { return shutdownInterval_; }
  int32_t getLoadUpdateInterval() const { return loadUpdateInterval_; }
  const SystemTime& getStartTime() const { return startTime_; }
  int32_t getEnvironment() const { return environment_; }
  TList<SlaveServerConfig>& getSlaveServers() { return slaves_; }
  const TList<HVNString>& getAuthenticationList() const { return authList_; }
  bool areAllSubscribersAuthorised() const { return allSubscribersAuthorised_; }
  const HVNString& getLoginResponse() const { return loginResponse_; }
  PlaytimeQueue& getPlaytimes() { return playtimes_; }
  EventLogic* getEvent() const { return event_; }
  MgmtNode* getNode() const { return node_; }

  // Null until the first playtime is added.
  PlaytimeConfig* getCurrentPlaytime() const { return currentPlaytime_; }
  // 0, or -1 when no playtime has that id.
  int setCurrentPlaytime(int32_t playtimeId);
  PlaytimeConfig* findPlaytime(int32_t playtimeId);
  // Makes the next playtime current: 0; -1 (nothing changed) when the current one is the last;
  // -2 when there is none or it is not in the queue.
  int advancePlaytime();
  // -1 for the current playtime, which stays; otherwise deletes the playtime with that id, if
  // any, and returns 0.
  int removePlaytime(int32_t playtimeId);

  // The new slave's index, or -1 when a slave with that server id exists.
  int addSlaveServer(const HVNString& label, const HVNString& address, uint16_t port,
                     int16_t serverId);
  // The removed slave's server id, or -1 when no slave has that index.
  int removeSlaveServer(int32_t index);
  // The index of the slave with that server id, or -1.
  int getSlaveIndex(int16_t serverId) const;
  // Whether a subscription client of that name (case-sensitive) may follow the block.
  bool isAuthenticated(const HVNString& name) const;

  // Event's thread. Stores the event (or null) and hands it to every playtime.
  void setReactor(EventLogic* event);
  // Any thread. The playtimes' event scripts are planned on a thread of the block's own while
  // parse goes on; the listener hears of each finished run (PlaylistPlanner). Without one the
  // runs' warnings go nowhere.
  void setPlanningListener(PlaylistPlanner::Listener listener);
  // Creates the "playtimes" node under parent with every playtime's node, and the add-playtime
  // command when the configuration has its event; removeMgmt takes them away again.
  void configureMgmt(MgmtNode* parent);
  void removeMgmt();

 private:
  int readBlock(AdvXMLParser::Element* element, bool useSlaves, ConfigReporter* reporter);
  int readPlaytime(AdvXMLParser::Element* element, ConfigReporter* reporter);
  void readSlaves(AdvXMLParser::Element* element);
  void appendSlave(const HVNString& label, const HVNString& address, uint16_t port,
                   int16_t serverId);

  // Before the playtimes: it outlives them, and their destructors wait for their runs.
  PlaylistPlanner planner_;
  PlaytimeQueue playtimes_{1};
  PlaytimeConfig* currentPlaytime_ = nullptr;
  HVNString blockName_;
  int32_t blockId_ = 0;
  int32_t shutdownInterval_ = kDefaultShutdownInterval;
  int32_t loadUpdateInterval_ = kDefaultLoadUpdateInterval;
  SystemTime startTime_ = SystemTime::now();
  int32_t environment_ = -1;
  TList<SlaveServerConfig> slaves_;
  int32_t nextSlaveIndex_ = 0;
  bool allSubscribersAuthorised_ = false;
  TList<HVNString> authList_;
  EventLogic* event_ = nullptr;
  MgmtNode* node_ = nullptr;
  Command* addPlaytimeCommand_ = nullptr;
  HVNString loginResponse_;
};
