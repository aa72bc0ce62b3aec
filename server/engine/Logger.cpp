// Logger: the event log files, their names, header and footer, records, rotation and moves.
#include "server/engine/Logger.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "messaging/LeaderBoardMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/OVMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/UserIdentity.h"
#include "messaging/UserSession.h"
#include "runtime/SystemTime.h"
#include "runtime/XmlDocument.h"
#include "server/engine/ServerConfig.h"
#include "server/engine/UserData.h"

namespace {

// The format strings of the "log", "ops", "ml", "l" and "cnt" elements spell this text out
// themselves, so a change here alone would make the records of one file disagree.
constexpr char kLogId[] = "l0g1D";

// Taken when the program is loaded (the header's "pbd").
const time_t kProcessStart = std::time(nullptr);

// Records carry text form 0 of the time; the file names in openLogFile take form 1 instead.
HVNString now() { return SystemTime::now().text(0); }

// Refers to the string's own buffer, so the HVNString must outlive the view. A temporary, as in
// view(logElementLine()), lasts just to the end of the full expression, which is enough for a
// write.
std::string_view view(const HVNString& text) { return {text.c_str(), text.length()}; }

// A one-letter field as text; a NUL letter (none given) is the empty text, never a NUL byte in
// the file.
std::string oneLetter(char letter) { return letter == 0 ? std::string() : std::string(1, letter); }

std::string errorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// An XML record: its element, with "l" first; text() adds "d", the time of writing, last. User
// and peer texts reach the file only as attribute values, which the writer escapes.
class XmlRecord {
 public:
  explicit XmlRecord(const char* name) : document_(name), element_(document_.getRoot()) {
    element_->setAttribute("l", kLogId);
  }
  AdvXMLParser::Element* operator->() { return element_; }
  HVNString text() {
    element_->setAttribute("d", now());
    HVNString out;
    element_->write(out);
    return out;
  }

 private:
  // Members are initialised in the order they are declared, so document_ must stay ahead of
  // element_, which is taken from it.
  AdvXMLParser::Document document_;
  AdvXMLParser::Element* element_;
};

// The attributes that "in" and "uupd" share, in their order: names, e-mail and unique id from
// the user, the rest from the message.
void addIdentity(XmlRecord& record, const UserIdentity& identity, const UserData& user,
                 const HVNString& guid) {
  // A user may have no session; "t" is then written as empty text rather than left out.
  UserSession* session = user.getSession();
  record->setAttribute("scr", user.getUsername());
  record->setAttribute("em", user.getEmail());
  record->setAttribute("guid", guid);
  record->setAttribute("u", user.getUniqueId());
  record->setAttribute("dob", identity.getBirthDate());
  record->setAttribute("t", session != nullptr ? session->getTypeString() : HVNString());
  record->setAttribute("st", identity.getState());
  record->setAttribute("zip", identity.getZipCode());
  record->setAttribute("g", oneLetter(identity.getGender()));
  record->setAttribute("csi", identity.getProducerId());
}

}  // namespace

// The values are matched to the fields of FileSettings by position. Seven of the eight are
// strings, so a swapped pair would still compile and send files to the wrong directory. Without a
// configuration all the texts are empty, and openLogFile then reports the temporary directory and
// opens nothing.
Logger::FileSettings Logger::FileSettings::from(const ServerConfig* config) {
  if (config == nullptr) return {};
  return {config->getServerId(),         config->getTempLogDir(),      config->getEventDataDir(),
          config->getEventDataHeader(),  config->getEventDataFooter(), config->getOtfContentDir(),
          config->getOtfContentHeader(), config->getOtfContentFooter()};
}

// Written as "bbd" in the opening element of each log file, so all files of one logger share the
// value.
Logger::Logger() : createdAt_(std::time(nullptr)) {}

// The ends are written from the inside out, segment, playtime, block, and need the file still
// open, so closing comes last. With no open file the three records are dropped.
Logger::~Logger() {
  writeBoundary("SE");
  writeBoundary("PE");
  writeBoundary("BE");
  closeLogFile();
}

// Only stores the values. They reach the name and the opening element of the next file, so they
// have to be set before the file they are meant for is opened; a file already open keeps the old
// ones.
void Logger::setBlock(int32_t blockId, int32_t environmentId, bool shipLogs) {
  blockId_ = blockId;
  environmentId_ = environmentId;
  shipLogs_ = shipLogs;
}

void Logger::setRole(bool master) {
  const int32_t role = master ? 'M' : 'S';
  if (role == role_) return;
  // Into the slave's open file, whose settings hold this server's id; without one it is dropped.
  if (master) writeServer("EP", settings_.serverId, 'S');
  // Set only after "EP" is written: that record can itself pass the size limit and open a new
  // file, which must still be named and labelled as the slave's.
  role_ = role;
  openLogFile();
}

// Ends the old playtime in the old file, then switches the ids, opens the new file and writes the
// starts from the outside in. After setRole(true), a first startPlaytime(12, 3, true) closes the
// file that setRole opened and begins another with "BS", "PS" and "SS".
void Logger::startPlaytime(int32_t playtimeId, int32_t segmentId, bool master) {
  const int32_t role = master ? 'M' : 'S';
  if (playtimeId == playtimeId_ && segmentId == segmentId_ && role == role_) return;
  // The flag keeps the first playtime from ending one that never began, since setRole may already
  // have opened a file that would take the records. The ids change only afterwards, because a
  // rotation during these two records puts the current ids into the new file's opening element.
  if (playtimeStarted_ && playtimeId != playtimeId_) {
    writeBoundary("SE");
    writeBoundary("PE");
  }
  playtimeStarted_ = true;
  role_ = role;
  playtimeId_ = playtimeId;
  segmentId_ = segmentId;
  openLogFile();
  if (!blockStarted_) {
    blockStarted_ = true;
    writeBoundary("BS");
  }
  writeBoundary("PS");
  writeSegmentStart(0);
}

// The end of the old segment goes into the old file under the old id; the new id must be in place
// before openLogFile, which writes it into the opening element. The playtime and the block simply
// continue.
void Logger::changeSegment(int32_t segmentId, int32_t jumpMs) {
  writeBoundary("SE");
  segmentId_ = segmentId;
  openLogFile();
  writeSegmentStart(jumpMs);
}

void Logger::openLogFile() {
  // Must come before settings_ is read again: the old files are finished with the footers and
  // moved to the directories they were opened with.
  closeLogFile();
  // Names begin with the role's letter; the event sets the role before its first playtime.
  if (role_ == kUnset) return;
  ++sequence_;
  size_ = 0;
  // Read again for every file, so a changed configuration takes effect at the next file and never
  // in the middle of one.
  settings_ = FileSettings::from(ServerConfig::getInstance());
  if (settings_.tempLogDir.length() == 0) {
    reportProblem(kTempLogDir,
                  "Event logs are not written: no temporary log directory "
                  "(\"temp-log-dir\") is configured.");
    return;
  }
  // One time for both names, so that a log and its OTF file pair up.
  const HVNString time = SystemTime::now().text(1);
  HVNString name;
  // For role 'M', server 7 and block 42 the name is M0007B000042-, then the time and .xml; the OTF
  // file of the same moment starts with OTF0007B000042-.
  name.format("%c%04dB%06d-%s.xml", role_, settings_.serverId, blockId_, time.c_str());
  if (createFile(logFile_, name, "event log")) {
    // These lines go straight to the file and not through writeText, which may itself call
    // openLogFile. They count towards the size limit, as does the opening of the OTF file below.
    size_ += logFile_.write(view(settings_.eventDataHeader));
    size_ += logFile_.write(view(logElementLine()));
  }
  // Only a master has an OTF file. It is tried even when the event log could not be created, so
  // either file can be open without the other.
  if (role_ != 'M') return;
  name.format("OTF%04dB%06d-%s.xml", settings_.serverId, blockId_, time.c_str());
  if (createFile(otfFile_, name, "on-the-fly content file")) {
    size_ += otfFile_.write(view(settings_.otfContentHeader));
    size_ += otfFile_.write("\r\n<otf-content>");
  }
}

// Each file is handled on its own, and nothing happens for one that is not open. The end tag and
// footer are not added to size_, so a finished file can be somewhat larger than the limit.
void Logger::closeLogFile() {
  if (logFile_.isOpen()) {
    logFile_.write("\r\n</log>");
    logFile_.write(view(settings_.eventDataFooter));
    logFile_.close();
    moveClosedFile(logFile_, settings_.eventDataDir, kEventDataDir, "event log", "event-data");
  }
  if (otfFile_.isOpen()) {
    otfFile_.write("\r\n</otf-content>");
    otfFile_.write(view(settings_.otfContentFooter));
    otfFile_.close();
    moveClosedFile(otfFile_, settings_.otfContentDir, kOtfContentDir, "on-the-fly content file",
                   "otf-content");
  }
}

bool Logger::createFile(LogFile& file, const HVNString& name, const char* what) {
  if (file.create(settings_.tempLogDir.c_str(), name.c_str())) {
    clearProblem(kTempLogDir);
    return true;
  }
  // errno is turned into text first, before the formatting below can overwrite it.
  const std::string error = errorText(errno);
  HVNString text;
  text.format(
      "Unable to create the %s %s in the temporary log directory %s: %s. Its records "
      "are dropped until a new file can be made.",
      what, name.c_str(), settings_.tempLogDir.c_str(), error.c_str());
  reportProblem(kTempLogDir, text);
  return false;
}

// Called only after the file is closed. Whether the directory is unset or the move fails, the file
// stays where it was written, and the problem is reported under the same place, so the second kind
// is not reported while the first is still standing.
void Logger::moveClosedFile(LogFile& file, const HVNString& directory, Place place,
                            const char* what, const char* setting) {
  HVNString text;
  if (directory.length() == 0) {
    text.format(
        "No \"%s\" directory is configured: the %s %s stays in the temporary log "
        "directory.",
        setting, what, file.path().c_str());
    reportProblem(place, text);
    return;
  }
  if (file.moveTo(directory.c_str())) {
    clearProblem(place);
    return;
  }
  const std::string error = errorText(errno);
  text.format("Unable to move the %s %s to %s: %s. It stays in the temporary log directory.", what,
              file.path().c_str(), directory.c_str(), error.c_str());
  reportProblem(place, text);
}

// Gives a start tag only; closeLogFile writes the matching end tag. That is why the line is
// formatted by hand instead of being built as an XmlRecord, which writes a whole element.
HVNString Logger::logElementLine() const {
  // The path is put into the attribute by plain formatting, so it has to be escaped here.
  const HVNString path = HVNString(logFile_.path().c_str()).escapeXml();
  HVNString line;
  line.format(
      "\r\n<log u:at-identity=\"l0g1D\" d=\"%s\" pbd=\"%d\" bbd=\"%d\" blockid=\"%d\" "
      "playtimeid=\"%d\" segmentid=\"%d\" envid=\"%d\" serverid=\"%d\" serverrole=\"%c\" "
      "filename=\"%s\" seq=\"%d\" cmd=\"%s\">",
      now().c_str(), static_cast<int32_t>(kProcessStart), static_cast<int32_t>(createdAt_),
      blockId_, playtimeId_, segmentId_, environmentId_, settings_.serverId, role_, path.c_str(),
      sequence_, shipLogs_ ? "L" : "T");
  return line;
}

void Logger::writeText(const HVNString& text) {
  if (!logFile_.isOpen()) return;
  // The test comes before the write, so no record is split between files. With a limit of 512000
  // and 511900 bytes counted, a record of 100 still fits, while one of 150 opens a new file. The
  // test is not repeated there, so a record longer than the limit is still written whole.
  if (maxSize_ > 0 && size_ + text.length() > maxSize_) openLogFile();
  size_ += logFile_.write(view(text));
}

// The command is formatted without escaping, so it has to be a plain literal, as the callers pass.
void Logger::writeBoundary(const char* command) {
  HVNString text;
  text.format("\r\n<ops l=\"l0g1D\" d=\"%s\" cmd=\"%s\"/>", now().c_str(), command);
  writeText(text);
}

// "jmp" appears only for a jump: changeSegment(5, 1500) gives jmp="1500", while startPlaytime
// passes 0 and gets no such attribute.
void Logger::writeSegmentStart(int32_t jumpMs) {
  HVNString jump;
  if (jumpMs != 0) jump.format(" jmp=\"%d\"", jumpMs);
  HVNString text;
  text.format("\r\n<ops l=\"l0g1D\" d=\"%s\"%s cmd=\"SS\"/>", now().c_str(), jump.c_str());
  writeText(text);
}

void Logger::writeServer(const char* command, int32_t serverId, char role) {
  HVNString text;
  text.format("\r\n<ops l=\"l0g1D\" d=\"%s\" cmd=\"%s\" serverid=\"%d\" serverrole=\"%c\"/>",
              now().c_str(), command, serverId, role);
  writeText(text);
}

// The flag stays set until clearProblem, which createFile and moveClosedFile call on success; a
// directory that fails at every rotation is therefore reported once per outage.
void Logger::reportProblem(Place place, const HVNString& text) {
  if (problemReported_[place]) return;
  problemReported_[place] = true;
  if (reportProblem_) reportProblem_(text);
}

void Logger::logLogin(const LoginMessage& login, const UserData& user) {
  // A record is built only when a file will take it: the busiest paths log every answer.
  if (!logFile_.isOpen()) return;
  XmlRecord record("in");
  // An empty unique id is written as "0" here, whereas logIdentityUpdate passes it on as it is.
  addIdentity(record, login, user,
              login.getGuid().length() == 0 ? HVNString("0") : login.getGuid());
  record->setAttribute("csp", login.getStartScore());
  writeText(record.text());
}

void Logger::logIdentityUpdate(const UpdateIdentityMessage& update, const UserData& user) {
  if (!logFile_.isOpen()) return;
  XmlRecord record("uupd");
  addIdentity(record, update, user, update.getGuid());
  writeText(record.text());
}

// The duration is taken from the user as the record is built, so this has to be called while the
// user still holds its login time.
void Logger::logLogout(const UserData& user, bool lost) {
  if (!logFile_.isOpen()) return;
  XmlRecord record("ou");
  record->setAttribute("u", user.getUniqueId());
  record->setAttribute("lost", lost ? "1" : "0");
  record->setAttribute("dur", user.getSecondsSinceLogin());
  writeText(record.text());
}

// The three totals are read from the user at this moment, so they show whatever the caller has
// applied by then; "ap" is the amount passed in and is not added to them here.
void Logger::logResponse(const UserData& user, int32_t itemId, int32_t type, int32_t answer,
                         int32_t points) {
  if (!logFile_.isOpen()) return;
  XmlRecord record("r");
  record->setAttribute("o", itemId);
  record->setAttribute("t", type);
  // A poll response names the answer before the user, the other two the user first.
  if (type == OVMessage::kPollResponse) {
    record->setAttribute("c", answer);
    record->setAttribute("u", user.getUniqueId());
  } else {
    record->setAttribute("u", user.getUniqueId());
    record->setAttribute("c", answer);
  }
  record->setAttribute("cp", user.getPoints(2));
  record->setAttribute("sp", user.getPoints(1));
  record->setAttribute("rp", user.getPoints(0));
  record->setAttribute("ap", points);
  writeText(record.text());
}

// A header of 0 gives an empty "cse"; the text may hold markup characters, since it is written as
// an attribute value.
void Logger::logUserData(char header, const HVNString& text) {
  if (!logFile_.isOpen()) return;
  XmlRecord record("ud");
  record->setAttribute("cse", oneLetter(header));
  record->setAttribute("data", text);
  writeText(record.text());
}

// A master writes two records, first "ml" with the users of the whole system, then "l" with its
// own; a slave writes only "l", and systemUsers is ignored.
void Logger::logLoad(int32_t localUsers, int32_t systemUsers, bool master) {
  if (!logFile_.isOpen()) return;
  HVNString text;
  if (master) {
    text.format("\r\n<ml l=\"l0g1D\" d=\"%s\" qt=\"%d\"/>", now().c_str(), systemUsers);
    writeText(text);
  }
  text.format("\r\n<l l=\"l0g1D\" d=\"%s\" qt=\"%d\"/>", now().c_str(), localUsers);
  writeText(text);
}

void Logger::logSceneChange(int32_t segment, int32_t round, int32_t roundOffset, int32_t scene) {
  if (!logFile_.isOpen()) return;
  HVNString text;
  text.format(
      "\r\n<ops l=\"l0g1D\" cmd=\"SC\" d=\"%s\" sceneid=\"%d\" scsg=\"%d\" rnd=\"%d\" "
      "offs=\"%d\"/>",
      now().c_str(), scene, segment, round, roundOffset);
  writeText(text);
}

// The attributes do not follow the order of the parameters: "t" takes dbid, "o" takes id and "ty"
// takes type. All three are int32_t, so swapped arguments would go unnoticed by the compiler.
void Logger::logContent(int32_t dbid, int32_t type, int32_t id) {
  if (!logFile_.isOpen()) return;
  HVNString text;
  text.format("\r\n<cnt l=\"l0g1D\" t=\"%d\" o=\"%d\" ty=\"%d\" d=\"%s\"/>", dbid, id, type,
              now().c_str());
  writeText(text);
}

// The master is listed first, then the slaves in the order of the list; with no slaves there is
// just the one record.
void Logger::logServers(int32_t serverId, const TList<SlaveServerConfig>& slaves) {
  if (!logFile_.isOpen()) return;
  writeServer("EC", serverId, 'M');
  for (TList<SlaveServerConfig>::ConstIterator slave(slaves); !slave.isDone(); slave.Step()) {
    writeServer("EC", slave.iterator().serverId, 'S');
  }
}

void Logger::logSlaveAdded(int32_t serverId) { writeServer("EA", serverId, 'S'); }

void Logger::logSlaveRemoved(int32_t serverId) { writeServer("ED", serverId, 'S'); }

// Goes through the totals twice, because every record carries the sum of all of them. Totals of 3
// and 5 give c=1, qt=3, of=8 and then c=2, qt=5, of=8. An empty list writes nothing.
void Logger::logPollResults(const PollResultsMessage& results, int32_t dbid, int32_t systemUsers,
                            bool distribute) {
  if (!logFile_.isOpen()) return;
  const TList<int32_t>& totals = results.getTotals();
  // Counts from peers: summed in 64 bits so that no total wraps.
  int64_t allVotes = 0;
  for (TList<int32_t>::ConstIterator total(totals); !total.isDone(); total.Step()) {
    allVotes += total.iterator();
  }
  int32_t answer = 0;
  for (TList<int32_t>::ConstIterator total(totals); !total.isDone(); total.Step()) {
    XmlRecord record("rslt");
    record->setAttribute("t", dbid);
    record->setAttribute("ty", static_cast<int32_t>(OVMessage::kPollResults));
    record->setAttribute("o", results.getItemID());
    record->setAttribute("c", ++answer);
    record->setAttribute("qt", total.iterator());
    // Passed as text so that the 64-bit sum is not narrowed to the 32-bit type of the other
    // numbers.
    record->setAttribute("of", std::to_string(allVotes));
    record->setAttribute("uc", systemUsers);
    record->setAttribute("rt", "G");
    record->setAttribute("sh", distribute ? "1" : "0");
    writeText(record.text());
  }
}

// Places are numbered from 1 in the order of the list, which must therefore already be ranked;
// equal scores still get different places. "qt" is the number of leaders and is the same in each
// record, and an empty board writes nothing.
void Logger::logLeaderboard(const LeaderBoardMessage& leaderboard) {
  if (!logFile_.isOpen()) return;
  const LeaderBoardMessage::Leaders& leaders = leaderboard.getLeaders();
  int32_t place = 0;
  for (LeaderBoardMessage::Leaders::ConstIterator leader(leaders); !leader.isDone();
       leader.Step()) {
    XmlRecord record("lb");
    record->setAttribute("lbid", leaderboard.getItemID());
    record->setAttribute("t", leaderboard.getLeaderboardType());
    record->setAttribute("u", leader.iterator().uniqueId);
    record->setAttribute("r", ++place);
    record->setAttribute("qt", leaders.count());
    record->setAttribute("p", leader.iterator().score);
    record->setAttribute("tm", leader.iterator().time);
    writeText(record.text());
  }
}

// A slave has no such file, so its content changes are dropped here. The element is only read, and
// remains the caller's.
void Logger::logOtfContent(AdvXMLParser::Element* content) {
  // Beside the event log: not counted towards its size and never a reason to rotate.
  if (!otfFile_.isOpen() || content == nullptr) return;
  HVNString text;
  text.format("\r\n<otf d=\"%s\">", now().c_str());
  content->write(text);
  text += HVNString("\r\n</otf>");
  otfFile_.write(view(text));
}
