// Logger: the settings of the event log; records are dropped while no file is open.
#include "server/engine/Logger.h"

void Logger::setBlock(int32_t blockId, int32_t environmentId, bool shipLogs) {
  blockId_ = blockId;
  environmentId_ = environmentId;
  shipLogs_ = shipLogs;
}

void Logger::startPlaytime(int32_t playtimeId, int32_t segmentId, bool master) {
  playtimeId_ = playtimeId;
  segmentId_ = segmentId;
  setRole(master);
}

// No file is open, so each record is dropped.
void Logger::logLogin(const LoginMessage&, const UserData&) {}
void Logger::logLogout(const UserData&, bool) {}
void Logger::logIdentityUpdate(const UpdateIdentityMessage&, const UserData&) {}
void Logger::logResponse(const UserData&, int32_t, int32_t, int32_t, int32_t) {}
void Logger::logUserData(char, const HVNString&) {}
void Logger::logLoad(int32_t, int32_t, bool) {}
void Logger::logSceneChange(int32_t, int32_t, int32_t, int32_t) {}
void Logger::logContent(int32_t, int32_t, int32_t) {}

void Logger::logServers(int32_t, const TList<SlaveServerConfig>&) {}
void Logger::logSlaveAdded(int32_t) {}
void Logger::logSlaveRemoved(int32_t) {}
void Logger::logPollResults(const PollResultsMessage&, int32_t, int32_t, bool) {}
void Logger::logLeaderboard(const LeaderBoardMessage&) {}
void Logger::logOtfContent(AdvXMLParser::Element*) {}

void Logger::changeSegment(int32_t segmentId, int32_t) { segmentId_ = segmentId; }

// There is no file to close yet.
void Logger::openLogFile() {}
