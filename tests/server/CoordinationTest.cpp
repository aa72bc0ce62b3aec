// Masters and slaves over loopback: this server as a slave of a raw master peer, and as a master
// of raw slave peers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime/SystemTime.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/CoordinationServer.h"
#include "server/cluster/SlaveConnection.h"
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

// A start message of server masterId for the block and playtime, holding `documents`.
std::string startMessageWith(int masterId, int blockId, int playtimeId,
                             const std::string& documents) {
  const std::string now = SystemTime::now().text().c_str();
  return "<start-message master-id='" + std::to_string(masterId) + "' block-id='" +
         std::to_string(blockId) + "' playtime-id='" + std::to_string(playtimeId) +
         "' mode='4' mode-time='" + now + "' now-time='" + now +
         "' use-slaves='false' ship-logs='false'>" + documents + "</start-message>";
}

// What a master (server masterId) sends a new slave of the block.
std::string startMessage(int masterId, int blockId) {
  return startMessageWith(masterId, blockId, 345, scoringBlock(blockId));
}

void sendFrame(const Fd& fd, const std::string& payload) { writeAll(fd.get(), frame(payload)); }

// A connection to 127.0.0.1:port from `source`, a loopback address that stands for another host.
Fd connectFrom(const char* source, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = InetAddr(source, 0).toSockaddr();
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in address = loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The first frame the peer sends that starts with `start`, or "(no frame)".
std::string frameStartingWith(const Fd& fd, const std::string& start) {
  for (std::string next = readFrame(fd.get()); next != "(no frame)"; next = readFrame(fd.get())) {
    if (next.rfind(start, 0) == 0) return next;
  }
  return "(no frame)";
}

// The votes of each answer in a "poll-results" text, in order.
std::vector<int> votesIn(const std::string& results) {
  std::vector<int> votes;
  const std::regex vote("votes=\"(\\d+)\"");
  for (std::sregex_iterator it(results.begin(), results.end(), vote), end; it != end; ++it) {
    votes.push_back(std::stoi((*it)[1].str()));
  }
  return votes;
}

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
  // A master at another host.
  Fd connectStranger() { return connectFrom("127.0.0.2", coordination_->getListeningPort()); }

  // The running event of the block, once there is one.
  static EventRef awaitEvent(int32_t blockId) {
    EventLogic* event = nullptr;
    waitUntil([&] { return (event = EventRegistry::retrieveRunningEvent(blockId)) != nullptr; });
    return EventRef(event);
  }
  static bool runs(int32_t blockId) {
    return EventRef(EventRegistry::retrieveRunningEvent(blockId)) != nullptr;
  }

  // A master of block 42 with one slave, a listener of the test, which it has linked: the
  // slave's start message is read.
  struct LinkedMaster {
    EventLogic* event = nullptr;
    Fd listener;
    Fd slave;
  };
  LinkedMaster startLinkedMaster() {
    LinkedMaster master;
    master.listener = listenOnLoopback();
    master.event = startMasterOf(localPort(master.listener.get()));
    EXPECT_NE(master.event, nullptr);
    master.slave = acceptWithin(master.listener.get());
    EXPECT_GE(master.slave.get(), 0);
    EXPECT_TRUE(startsWith(readFrame(master.slave.get()),
                           "<start-message master-id=\"2\" block-id=\"42\""));
    return master;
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

// Ignored, the link is still closed when its time to join is up, however much it sends.
TEST_F(CoordinationTest, AnIgnoredLinkIsClosedWhenItsTimeToJoinIsUp) {
  coordination_->setJoinTimeout(500);
  Fd self = connectMaster();
  sendFrame(self, startMessage(2, 43));
  sendFrame(self, std::string(4 * 1024 * 1024, 'x'));
  EXPECT_TRUE(peerClosed(self.get()));
  EXPECT_FALSE(runs(43));
}

// A stranger (at another host) that sends the start message of a block that runs here as
// master neither demotes it nor steers it; the master keeps its slave.
TEST_F(CoordinationTest, AStrangersStartMessageForAMastersBlockIsRefusedAndSteersNothing) {
  LinkedMaster master = startLinkedMaster();
  ASSERT_NE(master.event, nullptr);
  EventLogic* event = master.event;

  Fd stranger = connectStranger();
  sendFrame(stranger, startMessage(999, 42));
  sendFrame(stranger,
            "<content distribute='true'><textblock cid='8' text='from a stranger'/></content>");
  sendFrame(stranger, "<change-mode mode='7'/>");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "A start message for block 42 from 127.0.0.2:" + std::to_string(localPort(stranger.get())) +
        " was refused: the block runs here as master.");
  }));
  EXPECT_TRUE(peerClosesAfterItsData(stranger.get())) << "the link is let go";
  settle(event);
  EXPECT_TRUE(onEvent<bool>(event, [&] { return event->isMaster() && !event->isSlave(); }));
  EXPECT_EQ(event->getMode(), 4);
  // The slave link stands, and the stranger's content reached nobody through it.
  EXPECT_EQ(command(event, "<tear-logs/>"), "<tear-logs success=\"true\"/>");
  EXPECT_EQ(readFrame(master.slave.get()), "<tear-logs/>");
}

struct StartCase {
  const char* name;
  std::string documents;  // what the start message for block 60, playtime 345, holds
  bool starts;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

std::vector<StartCase> startCases() {
  const std::string block = scoringBlock(60);
  std::string withoutPlaytime = block;
  withoutPlaytime.replace(withoutPlaytime.find("playtime-id='345'"), 17, "playtime-id='346'");
  return {
      {"NoBlock", "", false},
      {"ABlockWithoutThePlaytime", withoutPlaytime, false},
      {"TheBlockOfAnotherId", scoringBlock(61), false},
      {"ThePlaytimeInTheBlock", block, true},
      {"ThePlaytimeAddedAfterTheBlock",
       withoutPlaytime + "<playtime playtime-id='345' playtime-name='Late' default-mode='4'/>",
       true},
      {"TheBlockInTheStartMessageOfAPromotedSlave", startMessageWith(1, 60, 345, block), true},
  };
}

class StartMessageTest : public CoordinationTest,
                         public ::testing::WithParamInterface<StartCase> {};

// A start message makes an event only when it gives it a playtime of its block to run; one that
// does not is refused with a line, and its link closed when its time to join is up.
TEST_P(StartMessageTest, MakesASlaveEventOnlyWithAPlaytimeToRun) {
  const StartCase& c = GetParam();
  coordination_->setJoinTimeout(500);
  Fd master = connectMaster();
  sendFrame(master, startMessageWith(1, 60, 345, c.documents));
  if (c.starts) {
    EventRef slave = awaitEvent(60);
    ASSERT_NE(slave, nullptr);
    EXPECT_TRUE(onEvent<bool>(slave.get(), [&] {
      return slave->isSlave() && slave->getMgmtNode() != nullptr;
    })) << "on the tree, where an operator can end it";
    EXPECT_EQ(readFrame(master.get()), "<load-update load=\"0\"/>") << "a joined link stays";
    return;
  }
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Unable to start slave event for block 60 from 127.0.0.1:" +
                        std::to_string(localPort(master.get())) +
                        " because the start message gives it no playtime of the block to run.");
  }));
  EXPECT_EQ(registry_->countEvents(), 0);
  EXPECT_TRUE(peerClosed(master.get()));
}

INSTANTIATE_TEST_SUITE_P(Coordination, StartMessageTest, ::testing::ValuesIn(startCases()),
                         [](const ::testing::TestParamInfo<StartCase>& test) {
                           return std::string(test.param.name);
                         });

// The links of one address make so many slave events and no more; another address has its own
// allowance. A slave event outlives its master's link: the master comes back.
TEST_F(CoordinationTest, TheSlaveEventsThatOneAddressMakesAreCapped) {
  coordination_->setSlaveEventsPerPeer(2);
  std::vector<Fd> links;
  for (int blockId : {50, 51, 52}) {
    links.push_back(connectMaster());
    sendFrame(links.back(), startMessage(1, blockId));
  }
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Unable to start slave event for block 52 from 127.0.0.1:" +
                        std::to_string(localPort(links.back().get())) +
                        " because the masters at that address run 2 slave events here already.");
  }));
  EXPECT_FALSE(runs(52));
  links.push_back(connectStranger());
  sendFrame(links.back(), startMessage(1, 52));
  for (int blockId : {50, 51, 52}) {
    EventRef slave = awaitEvent(blockId);
    ASSERT_NE(slave, nullptr) << blockId;
    EXPECT_TRUE(onEvent<bool>(slave.get(), [&] { return slave->getMgmtNode() != nullptr; }));
  }
  // The masters go; their slave events stay, and so does the cap.
  links.clear();
  Fd another = connectMaster();
  sendFrame(another, startMessage(1, 53));
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Unable to start slave event for block 53 from 127.0.0.1:"); }));
  for (int blockId : {50, 51, 52}) EXPECT_TRUE(runs(blockId)) << blockId;
  EXPECT_EQ(registry_->countEvents(), 3);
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
  LinkedMaster master = startLinkedMaster();
  ASSERT_NE(master.event, nullptr);
  EventLogic* event = master.event;
  Fd& listener = master.listener;
  Fd& slave = master.slave;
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
  // The merge the master relays counts the slave's own votes alone.
  event->calcLocalResults({OVMessage::kPollResults, 6}, true, 0);
  EXPECT_EQ(votesIn(frameStartingWith(slave, "<content ")), (std::vector<int>{5, 0}));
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

// The slave's port refuses the first series of tries; the slave listens once the series has
// ended, and is linked after the pause, not before.
TEST_F(CoordinationTest, ASlaveThatRefusesIsTriedThreeTimesThenAfterThePause) {
  const uint16_t port = closedPort();
  const auto started = std::chrono::steady_clock::now();
  EventLogic* event = startMasterOf(port);
  ASSERT_NE(event, nullptr);
  const std::string unreachable =
      "Unable to establish connection to remote server at 127.0.0.1:" + std::to_string(port) +
      ".  A re-attempt will be made in 15 seconds.";
  EXPECT_TRUE(waitUntil([&] { return console_.saw(unreachable); }));
  // The error of the series' last try comes before its end.
  const std::vector<std::string> texts = console_.texts();
  const auto at = [&](const std::string& part) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].find(part) != std::string::npos) return i;
    }
    return texts.size();
  };
  EXPECT_LT(at("Received socket error -10061."), at(unreachable));

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setIntOption(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in address = loopback(port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  Fd slave = acceptWithin(listener.get(), std::chrono::seconds(60));
  ASSERT_GE(slave.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            milliseconds(SlaveConnection::kRetryPauseMs));
  EXPECT_TRUE(startsWith(readFrame(slave.get()), "<start-message master-id=\"2\""));
}

// A show whose kept documents grow past what a link carries: its start message is refused once,
// and the slave is not linked again, where each try would build it anew and fail.
TEST_F(CoordinationTest, AStartMessageTooLargeForALinkIsRefusedOnceAndTheSlaveLeftAlone) {
  LinkedMaster master = startLinkedMaster();
  ASSERT_NE(master.event, nullptr);
  EventLogic* event = master.event;
  // Kept documents of 8 MiB each, past the frame cap together.
  const std::string pad(8 * 1024 * 1024, 'p');
  for (int i = 0; i * pad.size() <= static_cast<size_t>(ConnectedSocket::kMaxFrameSize); ++i) {
    command(event, "<delete-playtime playtime-id='999' pad='" + pad + "'/>");
  }
  master.slave = Fd();
  Fd again = acceptWithin(master.listener.get());
  ASSERT_GE(again.get(), 0);
  EXPECT_TRUE(peerClosed(again.get())) << "no start message, and the link is let go";
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Failed to create the start message."); }));
  const auto after = milliseconds(SlaveConnection::kReconnectPauseMs) + std::chrono::seconds(2);
  EXPECT_LT(acceptWithin(master.listener.get(), after).get(), 0) << "not tried again";
  // The master runs on, and its later commands reach nobody without harm.
  EXPECT_EQ(command(event, "<tear-logs/>"), "<tear-logs success=\"true\"/>");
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
