// Logger: file names and the header line, block, playtime and segment boundaries, every record,
// rotation, the OTF file, tear-logs, moves that never replace, and directory problems.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/FieldList.h"
#include "messaging/LeaderBoardMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/UserSession.h"
#include "platform/Registry.h"
#include "runtime/SystemTime.h"
#include "runtime/XmlDocument.h"
#include "server/engine/Logger.h"
#include "server/engine/ServerConfig.h"
#include "server/engine/UserData.h"
#include "tests/runtime/ScratchDirectory.h"

namespace {

// These four texts reach the logger through the configuration that directories() builds, and the
// tests expect them back byte for byte at the start and end of each file. Both texts differ
// between the two kinds of file, so a mix-up fails the comparison.
constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr char kFooter[] = "<!-- end of log -->";
constexpr char kOtfHeader[] = "<?xml version=\"1.0\"?>";
constexpr char kOtfFooter[] = "<!-- end of otf -->";
// In decimal this is 7 * 1048576 + 1 = 7340033, the number the expected records carry in their "u"
// attribute.
constexpr uint32_t kUserId = 0x00700001;  // server 7, first login

// A session of the TCP kind ("2"), owned by the test.
class TcpLikeSession : public UserSession {
 public:
  int sendMessage(OVMessage*) override { return 0; }
  void teardown() override {}
  const HVNString& getTypeString() override { return type_; }

 private:
  // getTypeString() returns a reference, so the text has to be a member that lives as long as the
  // session. The login records show it as t="2".
  HVNString type_{"2"};
};

// Binary mode keeps "\r\n" as it was written, which the comparisons and the size check rely on. A
// file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration has no defined order, so the names are sorted by byte value to make
// comparisons with fixed lists possible. A directory that does not exist makes the iterator throw,
// which fails the test.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The clocks, the file name in the header and the seconds of a stay replaced by fixed marks, so
// that a file compares exactly with its expected text.
std::string normalized(std::string text) {
  // The patterns are strict on purpose: a time without exactly three digits of milliseconds, or a
  // negative number, is not replaced and then shows up as a difference. The blank before d= keeps
  // that pattern away from attributes such as pbd and bbd. Being static, the expressions are
  // compiled once for the whole run.
  static const std::pair<std::regex, const char*> kMarks[] = {
      {std::regex(R"( d="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}")"), R"( d="T")"},
      {std::regex(R"(pbd="\d+")"), R"(pbd="P")"},
      {std::regex(R"(bbd="\d+")"), R"(bbd="B")"},
      {std::regex(R"(filename="[^"]*")"), R"(filename="F")"},
      {std::regex(R"(dur="\d+")"), R"(dur="S")"},
  };
  for (const auto& [pattern, mark] : kMarks) text = std::regex_replace(text, pattern, mark);
  return text;
}

// The normalized texts of the event logs in a directory, in the order of their "seq".
std::vector<std::string> logsIn(const std::string& directory) {
  // Names hold the time only to the second, so they cannot tell the order of files opened in quick
  // succession. The number from the header can, and comparing it as an int puts 10 after 9.
  std::vector<std::pair<int, std::string>> logs;
  for (const std::string& name : namesIn(directory)) {
    // The directory and the name are simply joined, so the directory has to end in a slash, as the
    // fixture's paths do.
    const std::string text = readFile(directory + name);
    std::smatch match;
    // The header comes before the records, so the first match is the file's own number. A file
    // without one counts as 0 and sorts first, where it upsets the comparisons instead of being
    // skipped.
    const int seq =
        std::regex_search(text, match, std::regex(R"re( seq="(\d+)")re")) ? std::stoi(match[1]) : 0;
    logs.emplace_back(seq, normalized(text));
  }
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> texts;
  for (auto& log : logs) texts.push_back(std::move(log.second));
  return texts;
}

// The defaults describe the first file of a master before a playtime has started, so logText({},
// ...) stands for exactly that. The braces used by the tests fill the members in this order: {345,
// 4, 'M', 2} is playtime 345, segment 4, master, second file.
struct Header {
  int32_t playtime = -1;
  int32_t segment = -1;
  char role = 'M';
  int32_t seq = 1;
};

// A whole event log of block 42, environment 9, server 7, with ship-logs set ("L").
std::string logText(const Header& h, const std::string& records) {
  // Records bring their own leading line end, so an empty string puts the closing tag on the line
  // right after the opening one. The footer follows the closing tag without a line end.
  return std::string(kHeader) +
         "\r\n<log u:at-identity=\"l0g1D\" d=\"T\" pbd=\"P\" bbd=\"B\" blockid=\"42\" "
         "playtimeid=\"" +
         std::to_string(h.playtime) + "\" segmentid=\"" + std::to_string(h.segment) +
         "\" envid=\"9\" serverid=\"7\" serverrole=\"" + h.role + "\" filename=\"F\" seq=\"" +
         std::to_string(h.seq) + "\" cmd=\"L\">" + records + "\r\n</log>" + kFooter;
}

// Builds the plain form of the record, in normalized text. Records with further attributes, such
// as jmp or serverid, are spelled out where they are expected.
std::string ops(const char* command) {
  return std::string("\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"") + command + "\"/>";
}

// Matches logContent(1, 3, 2): the second argument ends up in "ty" and the third in "o", so the
// numbers are not in call order.
std::string content() { return "\r\n<cnt l=\"l0g1D\" t=\"1\" o=\"2\" ty=\"3\" d=\"T\"/>"; }

// The first startPlaytime() of a logger writes these three. A later one for another playtime
// leaves out "BS", because the block goes on.
const std::string kPlaytimeStart = ops("BS") + ops("PS") + ops("SS");
// Destroying the logger writes these three in the reverse nesting of the start records, even when
// no playtime was ever started.
const std::string kLoggerEnd = ops("SE") + ops("PE") + ops("BE");

// The result brings its own leading blank so that it can be appended right behind an element name.
// An empty path gives no attribute at all, which is how a test says that the directory is not
// configured.
std::string directoryAttribute(const char* name, const std::string& path) {
  return path.empty() ? "" : " " + std::string(name) + "='" + path + "'";
}

// The directory elements of a configuration; an empty path is left out.
std::string directories(const std::string& temp, const std::string& events,
                        const std::string& otf) {
  // The header and footer texts are markup themselves, so CDATA sections keep the parser from
  // reading them as elements and comments. Tests that need a file to fill up lower the limit with
  // setMaxFileSize() rather than through this element.
  std::string body;
  if (!temp.empty()) body += "<temp-log-dir path='" + temp + "'/>";
  body += "<event-data" + directoryAttribute("dirpath", events) +
          " max-size='512000'><header><![CDATA[" + kHeader + "]]></header><footer><![CDATA[" +
          kFooter + "]]></footer></event-data>";
  body += "<otf-content" + directoryAttribute("dirpath", otf) + "><header><![CDATA[" + kOtfHeader +
          "]]></header><footer><![CDATA[" + kOtfFooter + "]]></footer></otf-content>";
  return body;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slashes matter: file names are appended directly to these strings, both in the
    // tests and in the expected log paths.
    temp_ = scratch_.path() + "/temp/";
    events_ = scratch_.path() + "/events/";
    otf_ = scratch_.path() + "/otf/";
    for (const std::string* dir : {&temp_, &events_, &otf_})
      std::filesystem::create_directory(*dir);
    configure(directories(temp_, events_, otf_));
  }
  void TearDown() override {
    // ServerConfig is shared by the whole process. Releasing it and clearing the path keeps the
    // next test from seeing a configuration whose scratch directory is gone.
    ServerConfig::release();
    platform::Registry::setServerConfigPath("");
  }

  // Can be called again within a test, after SetUp() has installed the usual directories; the new
  // server.xml then takes the place of the first. It has to run before the logger under test is
  // made.
  void configure(const std::string& body) {
    const std::string path =
        scratch_.write("server.xml", "<c server-id='7' server-name='s'>" + body + "</c>");
    platform::Registry::setServerConfigPath(path);
    // Drops the instance that was read from the earlier text, so that the getInstance() below
    // loads the new file.
    ServerConfig::release();
    // A failed ASSERT in a helper returns from the helper only; the failure is recorded, but the
    // calling test runs on.
    ASSERT_NE(ServerConfig::getInstance(), nullptr);
  }

  // Block 42 of environment 9, shipping its logs, with its problems kept in problems_.
  std::unique_ptr<Logger> newLogger() {
    auto logger = std::make_unique<Logger>();
    // The role is left to the test, because setRole() is what opens the first file. Until then the
    // logger has a block but writes nothing.
    logger->setBlock(42, 9, true);
    // The callback holds a pointer to the fixture and may run as late as the logger's destruction.
    // Tests keep the logger in a local variable, so it is gone before problems_ is.
    logger->setProblemReporter(
        [this](const HVNString& text) { problems_.push_back(text.c_str()); });
    return logger;
  }

  ScratchDirectory scratch_;
  std::string temp_;
  std::string events_;
  std::string otf_;
  std::vector<std::string> problems_;
};

TEST_F(LoggerTest, NamesCarryRoleServerBlockAndTimeAndTheHeaderLineDescribesTheFile) {
  // The file is opened inside setRole(), so the time in its name has to lie between these two
  // readings.
  const SystemTime before = SystemTime::now();
  auto logger = newLogger();
  logger->setRole(true);
  const SystemTime after = SystemTime::now();
  const std::string logPath = logger->getLogPath();
  const std::string name = baseName(logPath);
  EXPECT_EQ(logPath, temp_ + name);

  std::smatch time;
  ASSERT_TRUE(std::regex_match(
      name, time,
      std::regex(R"(M0007B000042-(\d\d)\.(\d\d)\.(\d{4})-(\d\d)\.(\d\d)\.(\d\d)\.xml)")));
  // Month first, to the second.
  const SystemTime named(std::stoi(time[3]), std::stoi(time[1]), std::stoi(time[2]),
                         std::stoi(time[4]), std::stoi(time[5]), std::stoi(time[6]), 0);
  EXPECT_TRUE(named.isValid());
  // The name drops the milliseconds, so the lower bound drops them as well. A file opened at
  // 20.300 after a reading at 20.250 is named 20, which would otherwise look earlier than the
  // reading.
  EXPECT_GE(named.toMilliseconds(), before.toMilliseconds() - before.milliseconds());
  EXPECT_LE(named, after);
  // The OTF file has the same time.
  const std::string otfName = "OTF0007B000042-" + name.substr(13);
  EXPECT_EQ(logger->getOtfPath(), temp_ + otfName);

  // Destruction writes the closing records and footers and moves both files out of the temporary
  // directory, so their final places can only be checked from here on.
  logger.reset();
  EXPECT_TRUE(namesIn(temp_).empty());
  ASSERT_EQ(namesIn(events_), std::vector<std::string>{name});
  ASSERT_EQ(namesIn(otf_), std::vector<std::string>{otfName});
  const std::string text = readFile(events_ + name);
  // The header was written when the file was opened, so it still gives the path in the temporary
  // directory after the move.
  EXPECT_NE(text.find(" filename=\"" + logPath + "\" "), std::string::npos);
  std::smatch stamps;
  ASSERT_TRUE(std::regex_search(text, stamps, std::regex(R"re( pbd="(\d+)" bbd="(\d+)")re")));
  // normalized() hides both numbers, so their order is checked here on the raw text. They may be
  // equal.
  EXPECT_LE(std::stol(stamps[1]), std::stol(stamps[2]));
  EXPECT_EQ(normalized(text), logText({}, kLoggerEnd));
  for (const std::string& path : {events_ + name, otf_ + otfName}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the special bits along with the permissions, so the mode has to be exactly
    // read and write for the owner, read for the group and nothing for others.
    EXPECT_EQ(status.st_mode & 07777, 0640u) << path;
  }
}

// A viewer's name, e-mail and logged text may hold any byte but NUL: every record stays on its
// line, and the file stays one document that gives the texts back.
TEST_F(LoggerTest, ViewersControlCharactersLeaveEveryFileWellFormed) {
  // Covers the three control characters that XML 1.0 allows, tab, line feed and carriage return,
  // and one that it does not allow even as a character reference.
  const std::string name = "ann\r\nbob\x01\t";
  TcpLikeSession session;
  UserData user(&session, kUserId, name.c_str(), "info", 0, "a@x\n.org");
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  auto* login = new LoginMessage();
  login->set(name.c_str(), "", "", "", "", "", "", "", "", "", 0, 42);
  logger->logLogin(*login, user);
  // Messages are given back with release(), not delete; the record has been written by the time
  // logLogin() returns.
  login->release();
  logger->logUserData('\x02', "line\nnext\x1F");
  logger.reset();

  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 2u);
  // The first file is the one setRole() opened; startPlaytime() moved on to the second, which
  // holds the records.
  const std::string& text = logs[1];
  // Carriage return, line feed and tab become character references, since a parser turns the raw
  // characters into blanks inside an attribute. The byte 0x01 has no valid form and becomes "?".
  EXPECT_NE(text.find("\n<in l=\"l0g1D\" scr=\"ann&#13;&#10;bob?&#9;\" em=\"a@x&#10;.org\" "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n<ud l=\"l0g1D\" cse=\"?\" data=\"line&#10;next?\" "), std::string::npos)
      << text;
  // Line ends are the file's only control characters.
  EXPECT_EQ(std::count_if(text.begin(), text.end(),
                          [](char c) {
                            // Where char is signed, bytes from 0x80 up are negative and would
                            // count as control characters without the cast.
                            return static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n';
                          }),
            0)
      << text;
  // Parsing shows that the references turn back into the original bytes. Only the characters
  // replaced by "?" are lost.
  auto document = AdvXMLParser::Document::parse(HVNString(text.c_str()));
  AdvXMLParser::Element* root = document->getRoot();
  EXPECT_EQ(std::string(root->getElement("in")->getAttribute("scr").c_str()), "ann\r\nbob?\t");
  EXPECT_EQ(std::string(root->getElement("ud")->getAttribute("data").c_str()), "line\nnext?");
}

TEST_F(LoggerTest, PlaytimesAndSegmentsEachStartAFile) {
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  logger->startPlaytime(345, 4, true);  // unchanged: no new file
  logger->startPlaytime(346, 1, true);
  logger->changeSegment(2, 5000);
  // Four files are expected: one from setRole(), one for each of the two different playtimes and
  // one from changeSegment().
  logger.reset();

  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 4u);
  // A file closed by the first playtime gets no end records, as nothing had been started in it.
  EXPECT_EQ(logs[0], logText({}, ""));
  // The end records go to the old file and the start records to the new one. "BE" is absent
  // because the block continues with playtime 346.
  EXPECT_EQ(logs[1], logText({345, 4, 'M', 2}, kPlaytimeStart + ops("SE") + ops("PE")));
  // Only the segment changes next, so this file ends with "SE" alone and the following one begins
  // with "SS" alone.
  EXPECT_EQ(logs[2], logText({346, 1, 'M', 3}, ops("PS") + ops("SS") + ops("SE")));
  EXPECT_EQ(logs[3],
            logText({346, 2, 'M', 4},
                    "\r\n<ops l=\"l0g1D\" d=\"T\" jmp=\"5000\" cmd=\"SS\"/>" + kLoggerEnd));
  EXPECT_EQ(namesIn(otf_).size(), 4u);
  EXPECT_TRUE(namesIn(temp_).empty());
}

TEST_F(LoggerTest, TearLogsStartsANewFileOfTheSamePlaytime) {
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  logger->logContent(1, 3, 2);
  // Unlike a new playtime or segment, this writes no boundary records: the old file ends after its
  // content and the new one starts with content, under the same playtime and segment in its
  // header.
  logger->openLogFile();
  logger->logContent(1, 3, 2);
  logger.reset();

  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1], logText({345, 4, 'M', 2}, kPlaytimeStart + content()));
  EXPECT_EQ(logs[2], logText({345, 4, 'M', 3}, content() + kLoggerEnd));
  EXPECT_EQ(namesIn(otf_).size(), 3u);
}

TEST_F(LoggerTest, ARecordThatWouldPassTheLimitGoesToTheNextFile) {
  auto logger = newLogger();
  logger->setRole(false);
  // Right after opening, the size is that of the header alone, so it serves as the base for the
  // limit.
  const int64_t header = logger->getFileSize();
  // As written: the time text has a fixed width.
  const int64_t record =
      std::string("\r\n<cnt l=\"l0g1D\" t=\"1\" o=\"2\" ty=\"3\" d=\"2008-01-16 18:41:20.250\"/>")
          .size();
  // One record is 65 bytes, so the limit is the header plus 195. Three records fill the file
  // exactly; a fourth would make it header plus 260.
  const int64_t limit = header + 3 * record;
  logger->setMaxFileSize(static_cast<int32_t>(limit));
  for (int i = 0; i < 3; ++i) logger->logContent(1, 3, 2);
  EXPECT_EQ(logger->getSequence(), 1);
  // Reaching the limit exactly does not start a new file; only a record that would go past it
  // does.
  EXPECT_EQ(logger->getFileSize(), limit);
  logger->logContent(1, 3, 2);
  EXPECT_EQ(logger->getSequence(), 2);
  ASSERT_EQ(namesIn(events_).size(), 1u);  // the full file, closed and moved at once
  const std::string full = readFile(events_ + namesIn(events_)[0]);
  // The closing tag with its line end (8 bytes) and the footer (19 bytes) are not counted, so a
  // full file is 27 bytes larger than the limit.
  EXPECT_EQ(full.size(), limit + std::string("\r\n</log>").size() + std::string(kFooter).size());
  // A closing record takes 55 bytes. With the limit in force the second file would come to 65 + 3
  // * 55 = 230 bytes after its header, more than the 195 that fit.
  logger->setMaxFileSize(0);  // the closing records stay in the second file
  logger.reset();

  const std::vector<std::string> names = namesIn(events_);
  ASSERT_EQ(names.size(), 2u);
  // Both files may be opened within the same second, and still need different names in the
  // directory they share.
  EXPECT_NE(names[0], names[1]);
  const std::vector<std::string> logs = logsIn(events_);
  EXPECT_EQ(logs[0], logText({-1, -1, 'S', 1}, content() + content() + content()));
  EXPECT_EQ(logs[1], logText({-1, -1, 'S', 2}, content() + kLoggerEnd));
}

TEST_F(LoggerTest, ALimitOfZeroOrLessNeverRotates) {
  for (int32_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    // Both passes share one scratch directory, so the log of the first has to go before the second
    // pass counts files.
    for (const std::string& name : namesIn(events_)) std::filesystem::remove(events_ + name);
    auto logger = newLogger();
    logger->setRole(false);
    logger->setMaxFileSize(limit);
    for (int i = 0; i < 100; ++i) logger->logContent(1, 3, 2);
    EXPECT_EQ(logger->getSequence(), 1);
    logger.reset();
    const std::vector<std::string> logs = logsIn(events_);
    ASSERT_EQ(logs.size(), 1u);
    std::string records;
    for (int i = 0; i < 100; ++i) records += content();
    EXPECT_EQ(logs[0], logText({-1, -1, 'S', 1}, records + kLoggerEnd));
  }
}

TEST_F(LoggerTest, ASlaveWritesNoOtfFile) {
  auto logger = newLogger();
  logger->setRole(false);
  logger->startPlaytime(345, 4, false);
  EXPECT_EQ(baseName(logger->getLogPath()).substr(0, 13), "S0007B000042-");
  // With no OTF file open the path is empty, which is how a caller can tell.
  EXPECT_EQ(logger->getOtfPath(), "");
  logger->logLoad(3, 10, false);
  auto document = AdvXMLParser::Document::parse(HVNString("<question cid='3' text='Q'/>"));
  // For a slave the call has no effect: no OTF file appears, and the event log checked below gains
  // no record.
  logger->logOtfContent(document->getRoot());
  logger.reset();

  // Checked along with the temporary directory, so that an OTF file opened but not moved would be
  // noticed too.
  EXPECT_TRUE(namesIn(otf_).empty());
  EXPECT_TRUE(namesIn(temp_).empty());
  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 2u);
  // The second argument of logLoad(), 10, is missing from the text: without the master flag only
  // the "l" record is written, not "ml".
  EXPECT_EQ(logs[1],
            logText({345, 4, 'S', 2},
                    kPlaytimeStart + "\r\n<l l=\"l0g1D\" d=\"T\" qt=\"3\"/>" + kLoggerEnd));
}

TEST_F(LoggerTest, AMasterWritesChangedContentToTheOtfFileBesideTheLimit) {
  auto logger = newLogger();
  logger->setRole(true);
  const int64_t size = logger->getFileSize();
  // There is room for one more byte, so a record added to the event log would start a second file.
  // The unchanged sequence and size show that OTF content is not counted.
  logger->setMaxFileSize(static_cast<int32_t>(size + 1));
  auto document = AdvXMLParser::Document::parse(
      HVNString("<question cid='3' text='Q &amp; A'><question-choices>"
                "<answer number='1' text='A'/></question-choices></question>"));
  logger->logOtfContent(document->getRoot());
  // A null element is ignored; the expected file has a single "otf" element.
  logger->logOtfContent(nullptr);
  EXPECT_EQ(logger->getSequence(), 1);
  EXPECT_EQ(logger->getFileSize(), size);
  logger->setMaxFileSize(0);  // the closing records stay in the first file
  logger.reset();

  const std::vector<std::string> names = namesIn(otf_);
  ASSERT_EQ(names.size(), 1u);
  // The element is printed anew with line ends and indentation, not copied from its source, and
  // "&amp;" is escaped again after parsing.
  EXPECT_EQ(normalized(readFile(otf_ + names[0])),
            std::string(kOtfHeader) +
                "\r\n<otf-content>\r\n<otf d=\"T\">\n<question cid=\"3\" text=\"Q &amp; A\">\n"
                "  <question-choices>\n    <answer number=\"1\" text=\"A\"/>\n"
                "  </question-choices>\n</question>\r\n</otf>\r\n</otf-content>" +
                kOtfFooter);
}

TEST_F(LoggerTest, NoFileIsMadeBeforeTheRoleIsKnown) {
  auto logger = newLogger();
  logger->logContent(1, 3, 2);
  // Even an explicit request opens nothing without a role, since the role letter is part of the
  // name. It uses up no sequence number and is not reported as a problem.
  logger->openLogFile();
  EXPECT_FALSE(logger->hasOpenFile());
  EXPECT_EQ(logger->getSequence(), 0);
  logger.reset();
  EXPECT_TRUE(namesIn(temp_).empty());
  EXPECT_TRUE(namesIn(events_).empty());
  EXPECT_TRUE(problems_.empty());
}

TEST_F(LoggerTest, AMovedLogNeverReplacesAFile) {
  auto logger = newLogger();
  logger->setRole(false);
  const std::string name = baseName(logger->getLogPath());
  // Puts a file with the log's own name at its destination while the log is still open in the
  // temporary directory, so that the move on reset() meets it.
  scratch_.write("events/" + name, "kept");
  logger.reset();

  // Cuts off ".xml" and puts the counter before the extension.
  const std::string suffixed = name.substr(0, name.size() - 4) + "-1.xml";
  // The suffixed name comes first because "-" (0x2D) sorts before "." (0x2E).
  EXPECT_EQ(namesIn(events_), (std::vector<std::string>{suffixed, name}));
  EXPECT_EQ(readFile(events_ + name), "kept");
  EXPECT_EQ(normalized(readFile(events_ + suffixed)), logText({-1, -1, 'S', 1}, kLoggerEnd));
  EXPECT_TRUE(problems_.empty());
}

TEST_F(LoggerTest, FilesOpenedInTheSameSecondInOneDirectoryAllStay) {
  // With one directory for both purposes, an open log shares it with the finished ones, so a new
  // name must avoid both and a move must not disturb either.
  configure(directories(events_, events_, otf_));
  auto logger = newLogger();
  logger->setRole(false);
  logger->openLogFile();
  logger->openLogFile();
  logger.reset();
  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], logText({-1, -1, 'S', 1}, ""));
  EXPECT_EQ(logs[1], logText({-1, -1, 'S', 2}, ""));
  // Only the last file has the closing records; the other two were closed by openLogFile(), which
  // writes none.
  EXPECT_EQ(logs[2], logText({-1, -1, 'S', 3}, kLoggerEnd));
}

TEST_F(LoggerTest, AMissingTemporaryDirectoryIsReportedOnceAndLogsResumeWhenItIsThere) {
  std::filesystem::remove(temp_);
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  logger->logContent(1, 3, 2);
  EXPECT_FALSE(logger->hasOpenFile());
  // Both setRole() and startPlaytime() failed to open a file, yet one report was made. The content
  // record is dropped without a second one.
  ASSERT_EQ(problems_.size(), 1u);

  std::filesystem::create_directory(temp_);
  logger->openLogFile();
  EXPECT_TRUE(logger->hasOpenFile());
  logger.reset();
  EXPECT_EQ(problems_.size(), 1u);
  // Failed attempts use up sequence numbers: setRole() took 1, startPlaytime() 2, and
  // openLogFile() opens number 3. The start and content records fell in the gap, so the file holds
  // just the closing ones.
  EXPECT_EQ(logsIn(events_), std::vector<std::string>{logText({345, 4, 'M', 3}, kLoggerEnd)});
}

// One directory setting is wrong; the logger runs a whole event all the same.
struct DirectoryProblemCase {
  // Also becomes the last part of the test's name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  const char* temp;  // "{temp}", "{events}", "{otf}", "{missing}", "{readonly}", or "" for none
  const char* events;
  const char* otf;
  const char* problem;  // a part of the one text reported
  // Files left in the temporary, event-data and otf-content directories.
  size_t inTemp;
  size_t inEvents;
  size_t inOtf;
};

// GoogleTest finds this overload by the argument's type and uses it in messages; otherwise it
// would print the bytes of the struct.
void PrintTo(const DirectoryProblemCase& c, std::ostream* out) { *out << c.name; }

class LoggerDirectoryTest : public LoggerTest,
                            public ::testing::WithParamInterface<DirectoryProblemCase> {
 protected:
  // The case table is built before a fixture exists, so it can only name directories by
  // placeholder. This turns a placeholder into the path of the running test.
  std::string directory(const std::string& setting) {
    if (setting == "{temp}") return temp_;
    if (setting == "{events}") return events_;
    if (setting == "{otf}") return otf_;
    // Nothing creates this directory, so opening or moving a file there fails.
    if (setting == "{missing}") return scratch_.path() + "/missing/";
    if (setting == "{readonly}") {
      // Permissions do not stop root, but no one creates files in /proc.
      if (::geteuid() == 0) return "/proc/";
      const std::string path = scratch_.path() + "/readonly/";
      std::filesystem::create_directory(path);
      ::chmod(path.c_str(), 0500);
      return path;
    }
    // Leaves the empty setting empty, and directories() then omits it from the configuration.
    return setting;
  }
};

TEST_P(LoggerDirectoryTest, IsReportedOnceWhileTheEventGoesOn) {
  const DirectoryProblemCase& c = GetParam();
  // Replaces the configuration made by SetUp(). The three usual directories still exist, so they
  // can be counted even when the logger is pointed elsewhere.
  configure(directories(directory(c.temp), directory(c.events), directory(c.otf)));
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  logger->changeSegment(5, 0);
  logger->logContent(1, 3, 2);
  logger->openLogFile();
  // The last pair of files is moved here, so the reports and the directories are complete only
  // after this.
  logger.reset();

  // In the cases where a move fails it fails for four files, but one report has to cover them.
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_NE(problems_[0].find(c.problem), std::string::npos) << problems_[0];
  EXPECT_EQ(namesIn(temp_).size(), c.inTemp);
  EXPECT_EQ(namesIn(events_).size(), c.inEvents);
  EXPECT_EQ(namesIn(otf_).size(), c.inOtf);
  // A setting left out must not turn into an empty prefix, which would put the bare file name into
  // the current directory.
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    EXPECT_NE(entry.path().filename().string().substr(0, 4), "M000") << "a log in the working "
                                                                        "directory";
  }
}

// Every case opens four event logs and four OTF files.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoggerDirectoryTest,
    ::testing::Values(DirectoryProblemCase{"TempMissing", "{missing}", "{events}", "{otf}",
                                           "Unable to create the event log", 0, 0, 0},
                      DirectoryProblemCase{"TempNotWritable", "{readonly}", "{events}", "{otf}",
                                           "Unable to create the event log", 0, 0, 0},
                      DirectoryProblemCase{"TempNotConfigured", "", "{events}", "{otf}",
                                           "no temporary log directory", 0, 0, 0},
                      DirectoryProblemCase{"EventDataMissing", "{temp}", "{missing}", "{otf}",
                                           "Unable to move the event log", 4, 0, 4},
                      DirectoryProblemCase{"EventDataNotConfigured", "{temp}", "", "{otf}",
                                           "No \"event-data\" directory is configured", 4, 0, 4},
                      DirectoryProblemCase{"OtfContentMissing", "{temp}", "{events}", "{missing}",
                                           "Unable to move the on-the-fly content file", 4, 4, 0},
                      DirectoryProblemCase{"OtfContentNotConfigured", "{temp}", "{events}", "",
                                           "No \"otf-content\" directory is configured", 4, 4, 0}),
    [](const ::testing::TestParamInfo<DirectoryProblemCase>& param) { return param.param.name; });

// One record, written into the second file of a master whose playtime has started, by user
// kUserId ("ann & <bob> %s%n", points 0, 10 and 85 of score types 0, 1 and 2).
struct RecordCase {
  const char* name;
  // May make several calls; their records are expected one after the other.
  std::function<void(Logger&, const UserData&)> write;
  // The normalized text between the start records and the closing ones, including the line end in
  // front of each record. Some kinds begin with "\r\n" and others with "\n", and the difference is
  // checked.
  std::string expected;
};

// The name and e-mail differ from those of the user, so a record that took them from the message
// would fail. The caller has to release the message.
LoginMessage* newLogin(const char* guid) {
  auto* login = new LoginMessage();
  login->set("not the user's name", "Seattle", "WA", "not@the.users", "prod<1>", guid, "98101",
             "1970-01-01", "F", "data", 75, 42);
  return login;
}

// getRoot() gives a plain pointer into the document, so callers keep the returned owner in a local
// variable while they use the root.
std::unique_ptr<AdvXMLParser::Document> parse(const char* text) {
  return AdvXMLParser::Document::parse(HVNString(text));
}

const RecordCase kRecords[] = {
    {"Servers",
     [](Logger& logger, const UserData&) {
       // The fourth value of each entry is its server id, 8 and 9. The master given as the first
       // argument gets its record ahead of the slaves.
       TList<SlaveServerConfig> slaves;
       slaves.append({"a", "10.0.0.8", 5150, 8, 0});
       slaves.append({"b", "10.0.0.9", 5150, 9, 1});
       logger.logServers(7, slaves);
     },
     "\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"EC\" serverid=\"7\" serverrole=\"M\"/>"
     "\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"EC\" serverid=\"8\" serverrole=\"S\"/>"
     "\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"EC\" serverid=\"9\" serverrole=\"S\"/>"},
    {"SlaveAddedAndRemoved",
     [](Logger& logger, const UserData&) {
       logger.logSlaveAdded(8);
       logger.logSlaveRemoved(9);
     },
     "\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"EA\" serverid=\"8\" serverrole=\"S\"/>"
     "\r\n<ops l=\"l0g1D\" d=\"T\" cmd=\"ED\" serverid=\"9\" serverrole=\"S\"/>"},
    {"SceneChange", [](Logger& logger, const UserData&) { logger.logSceneChange(1, 2, 3, 4); },
     "\r\n<ops l=\"l0g1D\" cmd=\"SC\" d=\"T\" sceneid=\"4\" scsg=\"1\" rnd=\"2\" offs=\"3\"/>"},
    {"MasterLoad", [](Logger& logger, const UserData&) { logger.logLoad(3, 10, true); },
     "\r\n<ml l=\"l0g1D\" d=\"T\" qt=\"10\"/>\r\n<l l=\"l0g1D\" d=\"T\" qt=\"3\"/>"},
    {"SlaveLoad", [](Logger& logger, const UserData&) { logger.logLoad(3, 0, false); },
     "\r\n<l l=\"l0g1D\" d=\"T\" qt=\"3\"/>"},
    {"Content", [](Logger& logger, const UserData&) { logger.logContent(5, 7, 6); },
     "\r\n<cnt l=\"l0g1D\" t=\"5\" o=\"6\" ty=\"7\" d=\"T\"/>"},
    {"LoginWithoutGuid",
     [](Logger& logger, const UserData& user) {
       // An empty GUID is written as "0" in a login record, whereas the identity update further
       // down writes it as an empty attribute.
       LoginMessage* login = newLogin("");
       logger.logLogin(*login, user);
       login->release();
     },
     "\n<in l=\"l0g1D\" scr=\"ann &amp; &lt;bob&gt; %s%n\" em=\"ann&quot;s@x.org\" guid=\"0\" "
     "u=\"7340033\" dob=\"1970-01-01\" t=\"2\" st=\"WA\" zip=\"98101\" g=\"F\" "
     "csi=\"prod&lt;1&gt;\" csp=\"75\" d=\"T\"/>"},
    {"LoginWithGuid",
     [](Logger& logger, const UserData& user) {
       LoginMessage* login = newLogin("g'1");
       logger.logLogin(*login, user);
       login->release();
     },
     "\n<in l=\"l0g1D\" scr=\"ann &amp; &lt;bob&gt; %s%n\" em=\"ann&quot;s@x.org\" "
     "guid=\"g&apos;1\" u=\"7340033\" dob=\"1970-01-01\" t=\"2\" st=\"WA\" zip=\"98101\" "
     "g=\"F\" csi=\"prod&lt;1&gt;\" csp=\"75\" d=\"T\"/>"},
    {"IdentityUpdateWithoutGuid",
     [](Logger& logger, const UserData& user) {
       auto* update = new UpdateIdentityMessage();
       FieldList fields;
       // No e-mail is among the fields; the one in the expected record comes from the user.
       insertFields(fields, {{"name", "ann & <bob> %s%n"},
                             {"state", "OR"},
                             {"zipcode", "97201"},
                             {"birthdate", "1980-02-02"},
                             {"producerid", "p2"}});
       update->fromFieldList(fields);
       logger.logIdentityUpdate(*update, user);
       update->release();
     },
     // Without a "gender" the update's gender is "X".
     "\n<uupd l=\"l0g1D\" scr=\"ann &amp; &lt;bob&gt; %s%n\" em=\"ann&quot;s@x.org\" guid=\"\" "
     "u=\"7340033\" dob=\"1980-02-02\" t=\"2\" st=\"OR\" zip=\"97201\" g=\"X\" csi=\"p2\" "
     "d=\"T\"/>"},
    {"Logout", [](Logger& logger, const UserData& user) { logger.logLogout(user, false); },
     "\n<ou l=\"l0g1D\" u=\"7340033\" lost=\"0\" dur=\"S\" d=\"T\"/>"},
    {"LostUser", [](Logger& logger, const UserData& user) { logger.logLogout(user, true); },
     "\n<ou l=\"l0g1D\" u=\"7340033\" lost=\"1\" dur=\"S\" d=\"T\"/>"},
    {"PollResponse",
     [](Logger& logger, const UserData& user) {
       // In a poll response "c" stands before "u"; in the other two kinds of response it stands
       // after it.
       logger.logResponse(user, 6, OVMessage::kPollResponse, 2, 10);
     },
     "\n<r l=\"l0g1D\" o=\"6\" t=\"8\" c=\"2\" u=\"7340033\" cp=\"85\" sp=\"10\" rp=\"0\" "
     "ap=\"10\" d=\"T\"/>"},
    {"QuestionResponse",
     [](Logger& logger, const UserData& user) {
       logger.logResponse(user, 3, OVMessage::kQuestionResponse, 1, 5);
     },
     "\n<r l=\"l0g1D\" o=\"3\" t=\"10\" u=\"7340033\" c=\"1\" cp=\"85\" sp=\"10\" rp=\"0\" "
     "ap=\"5\" d=\"T\"/>"},
    {"PointsIncrement",
     [](Logger& logger, const UserData& user) {
       logger.logResponse(user, 0, OVMessage::kIncrementPoints, 0, 7);
     },
     "\n<r l=\"l0g1D\" o=\"0\" t=\"20\" u=\"7340033\" c=\"0\" cp=\"85\" sp=\"10\" rp=\"0\" "
     "ap=\"7\" d=\"T\"/>"},
    {"PollResults",
     [](Logger& logger, const UserData&) {
       auto document = parse(
           "<poll-results cid='6' text='P'><poll-choices>"
           "<answer number='1' text='A' votes='3'/><answer number='2' text='B' votes='5'/>"
           "</poll-choices></poll-results>");
       auto* results = new PollResultsMessage();
       results->fromXML(document->getRoot());
       // Each call writes one record per answer. "qt" is the answer's own votes and "of" their
       // sum, 3 + 5 = 8; the last argument becomes "sh".
       logger.logPollResults(*results, 11, 40, true);
       logger.logPollResults(*results, 11, 40, false);
       results->release();
     },
     "\n<rslt l=\"l0g1D\" t=\"11\" ty=\"13\" o=\"6\" c=\"1\" qt=\"3\" of=\"8\" uc=\"40\" "
     "rt=\"G\" sh=\"1\" d=\"T\"/>"
     "\n<rslt l=\"l0g1D\" t=\"11\" ty=\"13\" o=\"6\" c=\"2\" qt=\"5\" of=\"8\" uc=\"40\" "
     "rt=\"G\" sh=\"1\" d=\"T\"/>"
     "\n<rslt l=\"l0g1D\" t=\"11\" ty=\"13\" o=\"6\" c=\"1\" qt=\"3\" of=\"8\" uc=\"40\" "
     "rt=\"G\" sh=\"0\" d=\"T\"/>"
     "\n<rslt l=\"l0g1D\" t=\"11\" ty=\"13\" o=\"6\" c=\"2\" qt=\"5\" of=\"8\" uc=\"40\" "
     "rt=\"G\" sh=\"0\" d=\"T\"/>"},
    {"Leaderboard",
     [](Logger& logger, const UserData&) {
       auto document = parse(
           "<leaderboard cid='9' leaderboard-type='1'><leaders>"
           "<user name='a' score='50' time='4' unique-id='7340033'/>"
           "<user name='b' score='40' time='2' unique-id='4294967295'/>"
           "</leaders></leaderboard>");
       auto* leaderboard = new LeaderBoardMessage();
       // The rank "r" is the position in the list and "qt" its length. The id 4294967295 is the
       // largest 32-bit value and would come out as -1 if printed as signed.
       leaderboard->fromXML(document->getRoot());
       logger.logLeaderboard(*leaderboard);
       leaderboard->release();
     },
     "\n<lb l=\"l0g1D\" lbid=\"9\" t=\"1\" u=\"7340033\" r=\"1\" qt=\"2\" p=\"50\" tm=\"4\" "
     "d=\"T\"/>"
     "\n<lb l=\"l0g1D\" lbid=\"9\" t=\"1\" u=\"4294967295\" r=\"2\" qt=\"2\" p=\"40\" tm=\"2\" "
     "d=\"T\"/>"},
    {"UserData",
     [](Logger& logger, const UserData&) { logger.logUserData('Q', "a<b & \"c\" 'd' %s%n"); },
     "\n<ud l=\"l0g1D\" cse=\"Q\" data=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos; %s%n\" "
     "d=\"T\"/>"},
    {"UserDataWithoutHeader", [](Logger& logger, const UserData&) { logger.logUserData(0, "x"); },
     "\n<ud l=\"l0g1D\" cse=\"\" data=\"x\" d=\"T\"/>"},
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class LoggerRecordTest : public LoggerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(LoggerRecordTest, IsWrittenAsItsFormatSays) {
  TcpLikeSession session;
  UserData user(&session, kUserId, "ann & <bob> %s%n", "info", 75, "ann\"s@x.org");
  // The 75 points from the constructor and these 10 make the 85 written as "cp", while "sp" counts
  // only the 10.
  user.addPoints(10, 4);
  // Comes after the points are added, so that the expected rp="0" shows this score cleared while
  // the other two keep their values.
  user.resetPoints();
  auto logger = newLogger();
  logger->setRole(true);
  logger->startPlaytime(345, 4, true);
  // The call falls between the start and the closing records of the second file, so the comparison
  // below also catches anything written besides the expected text.
  GetParam().write(*logger, user);
  logger.reset();

  const std::vector<std::string> logs = logsIn(events_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], logText({345, 4, 'M', 2}, kPlaytimeStart + GetParam().expected + kLoggerEnd));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoggerRecordTest, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordCase>& param) {
                           return param.param.name;
                         });

}  // namespace
