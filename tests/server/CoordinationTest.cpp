// Masters and slaves over loopback: this server as a slave of a raw master peer, and as a master
// of raw slave peers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "runtime/SystemTime.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationServer.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "tests/runtime/LoopbackPeer.h"
#include "tests/server/EventTestSupport.h"

namespace {

using std::chrono::milliseconds;

struct EventRelease {
  void operator()(EventLogic* event) const { event->release(); }
};
// A reference on a running event, given back however the test ends.
using EventRef = std::unique_ptr<EventLogic, EventRelease>;

// The scoring block under another id, with a script that keeps its playtime going.
std::string scoringBlock(int blockId) {
  std::string block = kScoringBlock;
  block.replace(block.find("block-id='42'"), 13, "block-id='" + std::to_string(blockId) + "'");
  const std::string playtime = "default-mode='4'>";
  block.insert(block.find(playtime) + playtime.size(), VESSIK_WAITING_SCRIPT);
  return block;
}

// What a master (server masterId) sends a new slave of the block.
std::string startMessage(int masterId, int blockId) {
  const std::string now = SystemTime::now().text().c_str();
  return "<start-message master-id='" + std::to_string(masterId) + "' block-id='" +
         std::to_string(blockId) + "' playtime-id='345' mode='4' mode-time='" + now +
         "' now-time='" + now + "' use-slaves='false' ship-logs='false'>" + scoringBlock(blockId) +
         "</start-message>";
}

void sendFrame(const Fd& fd, const std::string& payload) { writeAll(fd.get(), frame(payload)); }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class CoordinationTest : public EventTest {
 protected:
  std::string serverConfig() const override {
    return "<c server-id='2' server-name='srv2'><coord-client-interface ip-address='127.0.0.1' "
           "port='0' allowed-masters='" +
           allowedMasters() + "'/></c>";
  }
  virtual std::string allowedMasters() const { return ""; }

  void SetUp() override {
    EventTest::SetUp();
    coordination_ = CoordinationClient::instance();
    ASSERT_EQ(coordination_->listen(), 0);
    ASSERT_EQ(coordination_->start(), 0);
  }
  void TearDown() override {
    // The events let go of their links first, on the running coordination thread.
    EventRegistry::release();
    CoordinationClient::destroy();
    EventTest::TearDown();
  }

  Fd connectMaster() { return connectTo(coordination_->getListeningPort()); }

  // The running event of the block, once there is one.
  static EventRef awaitEvent(int32_t blockId) {
    EventLogic* event = nullptr;
    waitUntil([&] { return (event = EventRegistry::retrieveRunningEvent(blockId)) != nullptr; });
    return EventRef(event);
  }
  static bool runs(int32_t blockId) {
    return EventRef(EventRegistry::retrieveRunningEvent(blockId)) != nullptr;
  }

  // A master event of `block` whose slave list holds one slave on 127.0.0.1:port, server 3.
  EventLogic* startMasterOf(uint16_t slavePort) {
    std::string block = scoringBlock(42);
    block.replace(block.find("<playtimes>"), 0,
                  "<slave-servers><slave-server label='s3' addr='127.0.0.1' port='" +
                      std::to_string(slavePort) + "' serverId='3'/></slave-servers>");
    auto document = AdvXMLParser::Document::parse(HVNString(block.c_str()));
    EventLogic* event = registry_->createEvent(document, true, false, true);
    if (event != nullptr) settle(event);
    return event;
  }

  CoordinationClient* coordination_ = nullptr;
};

// ---- This server as a slave ----

TEST_F(CoordinationTest, AStartMessageMakesASlaveEventThatFollowsItsMasterAndAnswersIt) {
  Fd master = connectMaster();
  sendFrame(master, startMessage(1, 42));
  EventRef slave = awaitEvent(42);
  ASSERT_NE(slave, nullptr);
  EXPECT_TRUE(onEvent<bool>(slave.get(), [&] { return slave->isSlave(); }));
  // The first load report goes to the master at once.
  EXPECT_EQ(readFrame(master.get()), "<load-update load=\"0\"/>");

  sendFrame(master, "<change-mode mode='7'/>");
  EXPECT_TRUE(waitUntil([&] { return slave->getMode() == 7; }));
  // Not a master's to send: a block would make the slave a master, a load request is for
  // consoles.
  sendFrame(master, scoringBlock(42));
  sendFrame(master, "<load-request/>");
  sendFrame(master, "<change-mode mode='8'/>");
  EXPECT_TRUE(waitUntil([&] { return slave->getMode() == 8; }));
  EXPECT_TRUE(onEvent<bool>(slave.get(), [&] { return slave->isSlave() && !slave->isMaster(); }));

  slave->calcLocalResults({OVMessage::kPollResults, 6}, false, 0);
  EXPECT_TRUE(startsWith(readFrame(master.get()), "\n<poll-results cid=\"6\" server-id=\"2\">"));

  // A new master link for the running block replaces the old one; no second event starts.
  Fd second = connectMaster();
  sendFrame(second, startMessage(1, 42));
  EXPECT_TRUE(peerClosed(master.get())) << "the replaced link is shut down";
  EXPECT_EQ(registry_->countEvents(), 1);
  slave->calcLocalResults({OVMessage::kPollResults, 6}, false, 0);
  EXPECT_TRUE(startsWith(readFrame(second.get()), "\n<poll-results cid=\"6\""));

  // The slave ends first: its master sees the link end.
  slave->queueShutdown();
  slave.reset();
  EXPECT_TRUE(peerClosed(second.get()));
}

TEST_F(CoordinationTest, AStartMessageFromThisServerItselfIsIgnoredWithAllThatFollows) {
  Fd self = connectMaster();
  sendFrame(self, startMessage(2, 43));
  sendFrame(self, startMessage(1, 43));
  Fd other = connectMaster();
  sendFrame(other, startMessage(1, 42));
  EXPECT_NE(awaitEvent(42), nullptr);
  EXPECT_FALSE(waitUntil([] { return runs(43); }, milliseconds(300)));
}

TEST_F(CoordinationTest, UnreadableAndForeignDocumentsAreDroppedAndTheLinkStaysOpen) {
  Fd master = connectMaster();
  sendFrame(master, "<start-message");
  sendFrame(master, "<hello/>");  // dropped without a word
  sendFrame(master, startMessage(1, 42));
  EventRef slave = awaitEvent(42);
  ASSERT_NE(slave, nullptr);
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Unable to start slave event because the start message could not be parsed.  ");
  }));
  sendFrame(master, "<change-mode");
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Unable to parse coordination message from a slave server.  "); }));
  EXPECT_EQ(console_.count("Unable to start slave event"), 1);
  EXPECT_EQ(console_.count("hello"), 0);
}

TEST_F(CoordinationTest, ALinkWithoutAStartMessageIsClosedWhenItsTimeIsUp) {
  coordination_->setJoinTimeout(200);
  Fd silent = connectMaster();
  Fd chatty = connectMaster();
  sendFrame(chatty, "<hello/>");
  EXPECT_TRUE(peerClosed(silent.get()));
  EXPECT_TRUE(peerClosed(chatty.get()));
  EXPECT_EQ(registry_->countEvents(), 0);
}

class RefusingCoordinationTest : public CoordinationTest {
 protected:
  std::string allowedMasters() const override { return "10.1.2.3, 10.1.2.4"; }
};

TEST_F(RefusingCoordinationTest, AMasterNotAmongTheAllowedOnesIsClosedAtOnce) {
  Fd master = connectMaster();
  sendFrame(master, startMessage(1, 42));
  EXPECT_TRUE(peerClosed(master.get()));
  EXPECT_FALSE(waitUntil([] { return runs(42); }, milliseconds(300)));
}

// ---- This server as a master ----

TEST_F(CoordinationTest, AMasterStartsItsSlaveRelaysToItAndTakesOnlyItsOwnDocuments) {
  Fd listener = listenOnLoopback();
  EventLogic* event = startMasterOf(localPort(listener.get()));
  ASSERT_NE(event, nullptr);
  Fd slave = acceptWithin(listener.get());
  ASSERT_GE(slave.get(), 0);
  EXPECT_TRUE(startsWith(readFrame(slave.get()), "<start-message master-id=\"2\" block-id=\"42\""));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Start message created.  Sending "); }));

  EXPECT_EQ(command(event, "<tear-logs/>"), "<tear-logs success=\"true\"/>");
  EXPECT_EQ(readFrame(slave.get()), "<tear-logs/>");

  sendFrame(slave, "<load-update load='37'/>");
  EXPECT_TRUE(
      waitUntil([&] { return command(event, "<load-request/>") == "<user-load load=\"37\"/>"; }));

  const std::string results =
      "<poll-results cid='6' server-id='%'><poll-choices><answer number='1' votes='5'/>"
      "</poll-choices></poll-results>";
  std::string foreign = results;
  foreign.replace(foreign.find('%'), 1, "9");
  std::string own = results;
  own.replace(own.find('%'), 1, "3");
  sendFrame(slave, foreign);
  sendFrame(slave, "<block block-id='42'/>");
  sendFrame(slave, own);
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Received local poll results for poll 6 from a slave server."); }));
  EXPECT_EQ(console_.count("Received local poll results"), 1) << "only the slave's own server id";
  sendFrame(slave, "<leaders");
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Error parsing XML from slave server: "); }));

  // A lost link is made again after its pause, with a fresh start message.
  slave = Fd();
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Lost connection to remote server."); }));
  Fd again = acceptWithin(listener.get());
  ASSERT_GE(again.get(), 0);
  EXPECT_TRUE(startsWith(readFrame(again.get()), "<start-message master-id=\"2\""));

  // Removing the slave shuts its link down.
  command(event, "<remove-slave server-id='3'/>");
  EXPECT_TRUE(peerClosesAfterItsData(again.get()));
}

TEST_F(CoordinationTest, ASlaveThatRefusesIsTriedThreeTimesThenAfterThePause) {
  const uint16_t port = closedPort();
  EventLogic* event = startMasterOf(port);
  ASSERT_NE(event, nullptr);
  const std::string unreachable =
      "Unable to establish connection to remote server at 127.0.0.1:" + std::to_string(port) +
      ".  A re-attempt will be made in 15 seconds.";
  EXPECT_TRUE(waitUntil([&] { return console_.saw(unreachable); }));
  EXPECT_EQ(console_.count("Received socket error -10061."), 1);
  EXPECT_EQ(console_.count("Unable to establish connection"), 1);
}

// A slave that stops reading is dropped once its backlog passes the cap, then linked again.
TEST_F(CoordinationTest, ASlaveThatStopsReadingIsDroppedAndLinkedAgain) {
  EventLogic* event = startEvent(scoringBlock(42).c_str());
  ASSERT_NE(event, nullptr);
  Fd listener = listenOnLoopback();
  setIntOption(listener.get(), SOL_SOCKET, SO_RCVBUF, 4096);
  {
    CoordinationServer server(event, nullptr, coordination_);
    SlaveServerConfig slave;
    slave.label = "stalled";
    slave.address = "127.0.0.1";
    slave.port = localPort(listener.get());
    slave.serverId = 3;
    server.addSlave(slave);
    Fd stalled = acceptWithin(listener.get());
    ASSERT_GE(stalled.get(), 0);
    const HVNString big(std::string(8 * 1024 * 1024, 'x').c_str());
    // Past the cap by more than the system's buffers take.
    for (int64_t sent = 0; sent <= CoordinationClient::kMaxLinkBacklog + 2 * big.length();
         sent += big.length()) {
      server.sendMessage(big);
    }
    Fd again = acceptWithin(listener.get());
    ASSERT_GE(again.get(), 0);
    EXPECT_TRUE(startsWith(readFrame(again.get()), "<start-message"));
  }
}

}  // namespace
