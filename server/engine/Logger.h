// Logger: the event log writer of one running event.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/HVNString.h"
#include "runtime/TList.h"
#include "server/engine/SlaveServerConfig.h"

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

class LeaderBoardMessage;
class LoginMessage;
class PollResultsMessage;
class UpdateIdentityMessage;
class UserData;

// Event's thread only. Keeps the settings that name and bound its files, but opens no file yet:
// until it does, every record is dropped, as records are whenever no log file is open.
class Logger {
 public:
  static constexpr int32_t kDefaultMaxSize = 512000;
  static constexpr int32_t kUnset = -1;

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  void setMaxFileSize(int32_t bytes) { maxSize_ = bytes; }
  void setBlock(int32_t blockId, int32_t environmentId, bool shipLogs);
  // 'M' for a master, 'S' for a slave.
  void setRole(bool master) { role_ = master ? 'M' : 'S'; }
  void startPlaytime(int32_t playtimeId, int32_t segmentId, bool master);

  // True while a log file is open; never yet, so no record is kept.
  bool hasOpenFile() const { return false; }

  void logLogin(const LoginMessage& login, const UserData& user);
  void logLogout(const UserData& user, bool lost);
  void logIdentityUpdate(const UpdateIdentityMessage& update, const UserData& user);
  // A poll response, question response or points increment: item id and message type, the
  // chosen answer and the points the message carried.
  void logResponse(const UserData& user, int32_t itemId, int32_t type, int32_t answer,
                   int32_t points);
  void logUserData(char header, const HVNString& text);
  void logLoad(int32_t localUsers, int32_t systemUsers, bool master);
  // The end of the current segment and the start of the next, jumpMs into it.
  void changeSegment(int32_t segmentId, int32_t jumpMs);
  void logSceneChange(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene);
  // Content sent to users: its dbid, content type and id.
  void logContent(int32_t dbid, int32_t type, int32_t id);
  // Closes the current file and starts a new one (also the operators' "tear-logs").
  void openLogFile();
  // The servers of a master's block: this one and every configured slave.
  void logServers(int32_t serverId, const TList<SlaveServerConfig>& slaves);
  void logSlaveAdded(int32_t serverId);
  void logSlaveRemoved(int32_t serverId);
  // The master's system results of a poll (one record per answer) and leaderboard (one per
  // place).
  void logPollResults(const PollResultsMessage& results, int32_t dbid, int32_t systemUsers,
                      bool distribute);
  void logLeaderboard(const LeaderBoardMessage& leaderboard);
  // A master's content changed while the event runs, into the on-the-fly content file.
  void logOtfContent(AdvXMLParser::Element* content);
  // Where a log directory that cannot be written is reported (once), for the event's node.
  void setProblemReporter(std::function<void(const HVNString&)> reporter) {
    reportProblem_ = std::move(reporter);
  }

  int32_t getMaxFileSize() const { return maxSize_; }
  int32_t getBlockId() const { return blockId_; }
  int32_t getEnvironmentId() const { return environmentId_; }
  int32_t getPlaytimeId() const { return playtimeId_; }
  int32_t getSegmentId() const { return segmentId_; }
  int32_t getRole() const { return role_; }
  bool getShipLogs() const { return shipLogs_; }

 private:
  int32_t blockId_ = kUnset;
  int32_t playtimeId_ = kUnset;
  int32_t segmentId_ = kUnset;
  int32_t environmentId_ = kUnset;
  int32_t role_ = kUnset;
  int32_t maxSize_ = kDefaultMaxSize;
  bool shipLogs_ = false;
  std::function<void(const HVNString&)> reportProblem_;
};
