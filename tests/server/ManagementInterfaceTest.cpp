// The management interface over real TLS on 127.0.0.1: who may connect, the dump and the changes
// that follow, console commands, consoles that misbehave, and the errors log with its tears.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/OVException.h"
#include "runtime/SystemTime.h"
#include "server/cluster/Command.h"
#include "server/cluster/ErrorsLogFile.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/MonitorFactory.h"
#include "server/engine/ServerConfig.h"
#include "tests/runtime/ChildProcess.h"
#include "tests/runtime/LoopbackPeer.h"
#include "tests/runtime/ScratchDirectory.h"
#include "tests/runtime/TestSupport.h"
#include "tests/runtime/TlsTestClient.h"
#include "tests/server/ManagementTestSupport.h"
#include "tests/server/TestCertificates.h"

namespace {

using AdvXMLParser::Element;

// Frames on the console connection end with a zero byte. It is built as a one-character string
// because appending the literal "\0" would add nothing: nul("<ack/>") is seven bytes long, not
// six.
std::string nul(const std::string& text) { return text + std::string(1, '\0'); }

std::string write(Element* element) {
  HVNString text;
  element->write(text);
  return text.c_str();
}

// Records the "args" it is run with, and throws when asked to.
class RecordingCommand : public Command {
 public:
  // Joins the arguments in document order as id=value pairs, so ids 2 and 1 sent in that order
  // give "2=a & b;1=x;". A request without arguments is recorded as an empty string, so it still
  // counts as a run.
  bool execute(Element* args) override {
    std::string values;
    for (Element* arg : args->elements()) {
      values += std::string(arg->getAttribute("arg-id").c_str()) + "=" +
                arg->getAttribute("value").c_str() + ";";
    }
    {
      // The test thread polls runs() while commands are being executed, so both sides take the
      // lock. The block ends before the throw below, and a run that throws has already been
      // recorded by then.
      std::lock_guard<std::mutex> guard(mutex_);
      runs_.push_back(values);
    }
    if (values == "1=throw;") throw OVException("asked to throw");
    return true;
  }
  void generateDescription(Element* command) override {
    command->setAttribute("cmd-id", getCommandId());
    command->setAttribute("name", "Record");
  }
  // Returns a copy made under the lock, so the caller can compare it while further runs are being
  // added.
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

class ManagementInterfaceTest : public ::testing::Test {
 protected:
  // The certificates are made once for a whole suite and shared by its tests. ErrorsLogTest
  // inherits this pair of functions, so its suite makes and removes a set of its own.
  static void SetUpTestSuite() { TestCertificates::make(); }
  static void TearDownTestSuite() { TestCertificates::remove(); }

  // Leaves the management interface created but not started, because tests open the errors log or
  // the console port before they call start().
  void SetUp() override {
    const std::string dir = TestCertificates::path();
    config_.parseFile(HVNString(scratch_
                                    .write("server.xml",
                                           "<server-config server-id='3'>"
                                           "<ssl certificate='" +
                                               dir + "/server.pem' private-key='" + dir +
                                               "/server.key' cert-auth-file='" + dir +
                                               "/ca.pem'/></server-config>")
                                    .c_str()));
    management_ = Management::create("srv");
  }
  void TearDown() override {
    // A test may already have destroyed the interface to look at its shut-down, so this destroys
    // it only if it still exists.
    if (Management::instance() != nullptr) Management::destroy();
  }

  void startListening() {
    // Port 0 lets the system pick a free port, which getConsolePort() then reports. A failed
    // assertion here leaves this helper but not the test that called it.
    ASSERT_EQ(management_->listenForConsoles(
                  InetAddr("127.0.0.1", 0), std::make_unique<MonitorFactory>(config_, management_)),
              0);
    ASSERT_EQ(management_->start(), 0);
  }

  // A console with the authority's certificate that has read its dump.
  std::unique_ptr<TlsTestClient> connectConsole() {
    auto console = std::make_unique<TlsTestClient>();
    EXPECT_TRUE(console->connect(management_->getConsolePort(), certificate("ca"),
                                 certificate("console"), key("console")));
    // Waiting for the dump proves that the console has joined, so a change made after this call
    // reaches it as a later frame.
    EXPECT_TRUE(console->readFrameContaining("<dump>"));
    return console;
  }

  // Builds the expected dump from the live tree with describe(), on the management thread so that
  // no change runs in the middle. Filling a local by reference works because onManagement() waits
  // for the work to end.
  std::string dump() {
    std::string text;
    onManagement([&] {
      AdvXMLParser::Document document("dump");
      management_->rootNode()->describe(document.getRoot()->addElement("node"));
      text = write(document.getRoot());
    });
    return nul(text);
  }

  static std::string certificate(const std::string& name) {
    return TestCertificates::certificate(name);
  }
  static std::string key(const std::string& name) { return TestCertificates::key(name); }

  ScratchDirectory scratch_;
  TempTraceDir trace_;
  ServerConfig config_;
  Management* management_ = nullptr;
};

TEST_F(ManagementInterfaceTest, ConsolesGetTheDumpThenEveryChangeInOneOrder) {
  startListening();
  MgmtNode* events = management_->rootNode()->createChild("Master Events", "master_events", "");
  const std::string firstDump = dump();  // waits until the node is in the tree
  TlsTestClient first;
  ASSERT_TRUE(first.connect(management_->getConsolePort(), certificate("ca"),
                            certificate("console"), key("console")));
  EXPECT_EQ(first.readFrame(), firstDump);

  MgmtNode* show = events->createChild("Show", "master_server", "srv");
  const std::string added = first.readFrame().value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // attributes after the id are left open.
  EXPECT_EQ(added.rfind("\n<update>\n  <node node-id=\"" + std::to_string(show->getNodeId()), 0),
            0u)
      << added;
  EXPECT_EQ(added.back(), '\0');

  // A console that comes later sees the tree as it is at its handshake, then the same changes.
  std::unique_ptr<TlsTestClient> second = connectConsole();
  // The id is copied while the node is alive, because destroy() below gives up the reference that
  // keeps it.
  const std::string showId = std::to_string(show->getNodeId());
  show->log(0, "Broken %s", "thing");
  show->destroy();
  // The second console's dump already held the node, so it gets no update for it. From here both
  // must read the same two frames in the same order: the error, then the removal.
  for (TlsTestClient* console : {&first, second.get()}) {
    const std::string message = console->readFrame().value_or("");
    EXPECT_NE(message.find("<error "), std::string::npos) << message;
    EXPECT_NE(message.find("text=\"Broken thing\""), std::string::npos) << message;
    EXPECT_EQ(console->readFrame(),
              nul("<remove>\n\t<node node-id=\"" + showId + "\"/>\n</remove>"));
  }
  events->destroy();
}

TEST_F(ManagementInterfaceTest, ConsolesRunCommandsAndNothingElse) {
  startListening();
  auto* command = new RecordingCommand;
  management_->rootNode()->addCommand(command);
  std::unique_ptr<TlsTestClient> console = connectConsole();
  const std::string id = std::to_string(command->getCommandId());

  // Each of these runs nothing and breaks nothing.
  for (const std::string& ignored :
       {std::string("<exec-cmd cmd-id='0'/>"), std::string("<exec-cmd/>"),
        std::string("<exec-cmd cmd-id='999999'/>"), std::string("<ack/>"),
        std::string("<command cmd-id='") + id + "'/>", std::string("<exec-cmd cmd-id='") + id}) {
    // The fifth frame has the right id under the wrong element, and the sixth breaks off inside
    // its attribute. Had one of them run the command, the list of exactly three runs compared
    // below would be longer.
    EXPECT_TRUE(console->sendFrame(nul(ignored)));
  }
  EXPECT_TRUE(console->sendFrame(nul("<exec-cmd cmd-id='" + id + "'/>")));
  // The command throws on this request. The next one must still run, which shows that the
  // exception ends neither the connection nor the management thread.
  EXPECT_TRUE(console->sendFrame(nul("<exec-cmd cmd-id='" + id +
                                     "'><args><arg arg-id='1' value='throw'/></args></exec-cmd>")));
  EXPECT_TRUE(console->sendFrame(
      nul("<exec-cmd cmd-id='" + id +
          "'><args><arg arg-id='2' value='a &amp; b'/><arg arg-id='1' value='x'/></args>"
          "</exec-cmd>")));
  EXPECT_TRUE(waitUntil([&] { return command->runs().size() == 3; }));
  // The runs come in the order they were sent. The third shows that &amp; is decoded and that
  // arguments keep their document order instead of being sorted by id.
  EXPECT_EQ(command->runs(), (std::vector<std::string>{"", "1=throw;", "2=a & b;1=x;"}));
  management_->rootNode()->removeCommand(command);
}

TEST_F(ManagementInterfaceTest, ConsolesWithoutTheAuthoritysCertificateGetNothing) {
  startListening();
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
  };
  for (const Case& c : {Case{"no certificate", "", ""},
                        Case{"another authority's", certificate("stranger"), key("stranger")}}) {
    TlsTestClient console;
    // The result is not checked, because under TLS 1.3 a client can finish its handshake before
    // the server has refused its certificate. What counts is that no frame follows.
    console.connect(management_->getConsolePort(), certificate("ca"), c.certificate, c.key);
    EXPECT_FALSE(console.readFrame()) << c.what;
  }
  // The server traces the refusal on its own thread, possibly after the client has seen the
  // connection end, so the line is waited for.
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& line : trace_.traceLines()) {
      if (line.find("failed its TLS handshake") != std::string::npos) return true;
    }
    return false;
  }));
  // A console that does get in is not held up by them.
  connectConsole();
}

TEST_F(ManagementInterfaceTest, AConsoleThatMisbehavesIsDroppedAlone) {
  startListening();
  std::unique_ptr<TlsTestClient> steady = connectConsole();

  // A frame over the consoles' limit.
  std::unique_ptr<TlsTestClient> oversized = connectConsole();
  // Two mebibytes with no zero byte never complete a frame, so the limit has to act on unfinished
  // input. The send may fail halfway when the server closes first, so its result is ignored.
  oversized->sendFrame(std::string(2 * 1024 * 1024, 'x'));
  EXPECT_TRUE(oversized->closedWithin());

  // A change made after the drop has to reach the console that was connected all along.
  MgmtNode* node = management_->rootNode()->createChild("After", "after", "");
  EXPECT_TRUE(steady->readFrameContaining("name=\"After\""));
  node->destroy();
  EXPECT_TRUE(steady->readFrameContaining("<remove>"));
}

TEST_F(ManagementInterfaceTest, AConsoleThatStopsReadingIsDropped) {
  startListening();
  std::unique_ptr<TlsTestClient> stalled = connectConsole();
  const std::string chunk(1024 * 1024, 'y');
  // Forty chunks of 1 MiB make 40 MiB for a console that reads nothing after its dump, meant to be
  // far more than the socket buffers take. Each broadcast finishes before the next is queued.
  for (int i = 0; i < 40; ++i) onManagement([&] { management_->broadcast(chunk.c_str()); });
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& line : trace_.traceLines()) {
      if (line.find("is dropped: it does not read what it is sent") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(stalled->closedWithin());
}

// ---- The errors log ----

TEST(ErrorsLogFileTest, NamesCarryTheServerIdAndTheUtcTime) {
  // The date is written month first and padded to two digits, so 5 March 2008 at 9:07:02 gives
  // 03.05.2008-09.07.02.
  EXPECT_EQ(ErrorsLogFile::fileName(3, SystemTime(2008, 3, 5, 9, 7, 2, 0)),
            "Server3_03.05.2008-09.07.02_Errors.log");
}

class ErrorsLogTest : public ManagementInterfaceTest {
 protected:
  // Returns the contents of the finished files. Directory iteration has no defined order, so
  // callers must not expect the oldest file first.
  std::vector<std::string> doneFiles() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.file("done"))) {
      texts.push_back(readFile(entry.path().string()));
    }
    return texts;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Both directories are made first; doneFiles() would throw if its directory did not exist. The
  // closing text starts with a line break because records begin with one but do not end with one.
  void openErrorLog(int32_t periodMs) {
    std::filesystem::create_directory(scratch_.file("temp"));
    std::filesystem::create_directory(scratch_.file("done"));
    management_->openErrorLog(
        std::make_unique<ErrorsLogFile>(ErrorsLogFile::Settings{
            3, scratch_.file("temp/"), scratch_.file("done/"), "<errors>", "\n</errors>"}),
        periodMs);
  }
};

TEST_F(ErrorsLogTest, RecordsGoToTheFileThatIsTornEveryPeriodAndAtShutDown) {
  // A period of one hour keeps the timer out of this test, so files are finished only by tearLog()
  // and by the shut-down. The log is opened before the failing bind so that the failure is
  // recorded in it.
  openErrorLog(60 * 60 * 1000);
  // Nothing listens for consoles here: a port in use makes the bind fail.
  Fd taken = listenOnLoopback();
  const uint16_t port = localPort(taken.get());
  EXPECT_LT(management_->listenForConsoles(InetAddr("127.0.0.1", port),
                                           std::make_unique<MonitorFactory>(config_, management_)),
            0);
  ASSERT_EQ(management_->start(), 0);
  MgmtNode* root = management_->rootNode();
  root->log(1, "warned");
  root->log(2, "for consoles only");
  root->log(3, "noted");
  // Work runs in the order it was queued, so the three messages above are handled before the file
  // is torn.
  onManagement([&] { management_->tearLog(); });

  std::vector<std::string> files = doneFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string& text = files[0];
  EXPECT_EQ(text.rfind("<errors>\n<error time=\"", 0), 0u) << text;
  EXPECT_NE(text.find("text=\"The management interface was unable to bind to IP &quot;127.0.0.1"
                      "&quot; and port " +
                      std::to_string(port) + "\" path=\"\\srv\"/>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n<warn time=\""), std::string::npos);
  EXPECT_NE(text.find("text=\"noted\""), std::string::npos);
  EXPECT_EQ(text.find("for consoles only"), std::string::npos);
  // A line break and the nine characters of the closing tag make the ten that are compared.
  EXPECT_EQ(text.substr(text.size() - 10), "\n</errors>");

  // Shut-down closes and moves the file that is open.
  root->log(0, "last words");
  onManagement();
  Management::destroy();
  files = doneFiles();
  // The tear opened a new file for later records, and the shut-down finished that one too.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].find("last words") != std::string::npos ||
              files[1].find("last words") != std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.file("temp")));
}

TEST_F(ErrorsLogTest, ThePeriodTearsByItself) {
  openErrorLog(200);
  ASSERT_EQ(management_->start(), 0);
  // Two files show that the timer repeats and does not fire just once.
  EXPECT_TRUE(waitUntil([&] { return doneFiles().size() >= 2; }));
}

}  // namespace
