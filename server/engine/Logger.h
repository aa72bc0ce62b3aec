// Logger: the event log writer of one running event.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "runtime/HVNString.h"
#include "runtime/LogFile.h"
#include "runtime/TList.h"
#include "server/engine/SlaveServerConfig.h"

namespace AdvXMLParser {
class Element;
}  // namespace AdvXMLParser

class LeaderBoardMessage;
class LoginMessage;
class PollResultsMessage;
class ServerConfig;
class UpdateIdentityMessage;
class UserData;

// Event's thread only. Writes the event's course into XML log files in the temporary log
// directory and moves each to the event-data directory when it is closed; a master also writes
// the on-the-fly (OTF) content file, moved to the otf-content directory. A new file begins at
// every playtime and segment change, on "tear-logs" and when a record would pass the size
// limit. Records are dropped while no log file is open. A directory that is not configured,
// missing or not writable goes to the problem reporter once (again only after it has worked);
// the event goes on.
class Logger {
 public:
  static constexpr int32_t kDefaultMaxSize = 512000;
  static constexpr int32_t kUnset = -1;

  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Ends the segment, the playtime and the block, and closes (and moves) the last files.
  virtual ~Logger();

  // 0 or less: no limit, one file until the next playtime, segment or tear.
  void setMaxFileSize(int32_t bytes) { maxSize_ = bytes; }
  void setBlock(int32_t blockId, int32_t environmentId, bool shipLogs);
  // 'M' for a master, 'S' for a slave. A change of role starts a new file; a slave that
  // becomes master first writes its promotion ("EP").
  void setRole(bool master);
  // Ends the previous playtime (when another) and starts a new file with the playtime; the
  // first playtime also starts the block. Nothing when playtime, segment and role are unchanged.
  void startPlaytime(int32_t playtimeId, int32_t segmentId, bool master);

  bool hasOpenFile() const { return logFile_.isOpen(); }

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
  // Closes the current files and starts new ones (also the operators' "tear-logs"). Opens
  // nothing before the role is set: a file is named after it.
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
  // Where a log directory that is not configured, missing or not writable is reported, for the
  // event's node; called on the event's thread, from the destructor too.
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
  // The number of log files opened so far.
  int32_t getSequence() const { return sequence_; }
  // The bytes that count towards the size limit since the current files were opened.
  int64_t getFileSize() const { return size_; }
  // The temporary paths of the open event log and OTF file; empty when none is open.
  std::string getLogPath() const { return logFile_.isOpen() ? logFile_.path() : std::string(); }
  std::string getOtfPath() const { return otfFile_.isOpen() ? otfFile_.path() : std::string(); }

 private:
  // The directories whose problems are reported, each once until it works again.
  enum Place { kTempLogDir, kEventDataDir, kOtfContentDir, kPlaces };

  // What the open files need from the server configuration, read when they were opened: they
  // are closed with those footers and moved to those directories.
  struct FileSettings {
    int32_t serverId = 0;
    HVNString tempLogDir;
    HVNString eventDataDir;
    HVNString eventDataHeader;
    HVNString eventDataFooter;
    HVNString otfContentDir;
    HVNString otfContentHeader;
    HVNString otfContentFooter;

    static FileSettings from(const ServerConfig* config);
  };

  void closeLogFile();
  // Creates the file in the temporary log directory; false (reported) when it cannot be made.
  bool createFile(LogFile& file, const HVNString& name, const char* what);
  void moveClosedFile(LogFile& file, const HVNString& directory, Place place, const char* what,
                      const char* setting);
  HVNString logElementLine() const;
  // One record into the event log, into a new file first when it would pass the size limit.
  void writeText(const HVNString& text);
  // The "ops" records of the block, playtime and segment boundaries.
  void writeBoundary(const char* command);
  void writeSegmentStart(int32_t jumpMs);
  void writeServer(const char* command, int32_t serverId, char role);
  void reportProblem(Place place, const HVNString& text);
  void clearProblem(Place place) { problemReported_[place] = false; }

  LogFile logFile_;
  LogFile otfFile_;
  time_t createdAt_;
  int32_t blockId_ = kUnset;
  int32_t playtimeId_ = kUnset;
  int32_t segmentId_ = kUnset;
  int32_t environmentId_ = kUnset;
  int32_t role_ = kUnset;
  int32_t sequence_ = 0;
  int32_t maxSize_ = kDefaultMaxSize;
  int64_t size_ = 0;  // bytes written since the current files were opened
  bool blockStarted_ = false;
  bool playtimeStarted_ = false;
  bool shipLogs_ = false;
  FileSettings settings_;
  std::array<bool, kPlaces> problemReported_{};
  std::function<void(const HVNString&)> reportProblem_;
};
