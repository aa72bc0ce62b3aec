// Passive servers and subscription clients over real TLS on 127.0.0.1: who gets in, the lists
// they are told, registration, what follows it, and links that misbehave or go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/OVMessage.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/CoordinationClient.h"
#include "server/cluster/OVDSS.h"
#include "server/cluster/OVDSSClient.h"
#include "server/cluster/OVDSSHandle.h"
#include "server/cluster/PassiveServer.h"
#include "server/cluster/PassiveServerMgr.h"
#include "server/engine/ContentCollection.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "tests/runtime/LoopbackPeer.h"
#include "tests/runtime/TlsTestClient.h"
#include "tests/server/EventTestSupport.h"
#include "tests/server/TestCertificates.h"

namespace {

using std::chrono::milliseconds;

// The scoring block under another id, with a script that keeps its playtime going and `extra`
// among its settings.
std::string runningBlock(int blockId, const std::string& extra = "") {
  std::string block = kScoringBlock;
  block.replace(block.find("block-id='42'"), 13, "block-id='" + std::to_string(blockId) + "'");
  const std::string playtime = "default-mode='4'>";
  block.insert(block.find(playtime) + playtime.size(), VESSIK_WAITING_SCRIPT);
  block.insert(block.find("<playtimes>"), extra);
  return block;
}

// What makes a slave event of the block, as a master (server 1) would send it.
std::string slaveStart(int blockId) {
  const std::string now = SystemTime::now().text().c_str();
  return "<start-message master-id='1' block-id='" + std::to_string(blockId) +
         "' playtime-id='345' mode='4' mode-time='" + now + "' now-time='" + now +
         "' use-slaves='false' ship-logs='false'>" + runningBlock(blockId) + "</start-message>";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

struct EventRelease {
  void operator()(EventLogic* event) const { event->release(); }
};
// A reference on a running event, given back however the test ends.
using EventRef = std::unique_ptr<EventLogic, EventRelease>;

bool contains(const std::optional<std::string>& frame, const std::string& part) {
  return frame && frame->find(part) != std::string::npos;
}

// Whether the frame is the XML text of that item.
bool isItem(const std::optional<std::string>& frame, const std::string& element, int id) {
  return contains(frame, "\n<" + element + " ") &&
         contains(frame, " cid=\"" + std::to_string(id) + "\"");
}

class PassiveAndSubscriptionTest : public EventTest {
 protected:
  static void SetUpTestSuite() { TestCertificates::make(); }
  static void TearDownTestSuite() { TestCertificates::remove(); }

  std::string serverConfig() const override {
    const std::string dir = TestCertificates::path();
    return "<c server-id='2' server-name='srv2'>"
           "<coord-client-interface ip-address='127.0.0.1' port='0'/>"
           "<ovdss-interface ip-address='127.0.0.1' port='0'/>"
           "<passive-server-interface ip-address='127.0.0.1' port='0'/>"
           "<ssl certificate='" +
           dir + "/server.pem' private-key='" + dir + "/server.key' cert-auth-file='" + dir +
           "/ca.pem'/></c>";
  }

  void SetUp() override {
    EventTest::SetUp();
    coordination_ = CoordinationClient::instance();
    ASSERT_EQ(coordination_->start(), 0);
    passive_ = PassiveServerMgr::instance();
    ovdss_ = OVDSS::instance();
    ASSERT_NE(passive_->getListeningPort(), 0);
    ASSERT_NE(ovdss_->getListeningPort(), 0);
  }
  void TearDown() override {
    // The events let go of their links and subscribers first, on the running coordination
    // thread.
    EventRegistry::release();
    OVDSS::destroy();
    PassiveServerMgr::destroy();
    CoordinationClient::destroy();
    EventTest::TearDown();
  }

  EventLogic* startBlock(int blockId, const std::string& extra = "") {
    return startEvent(runningBlock(blockId, extra).c_str());
  }

  // A client of the port with the named certificate of the test authority.
  static std::unique_ptr<TlsTestClient> connectAs(uint16_t port, const std::string& name) {
    auto client = std::make_unique<TlsTestClient>();
    EXPECT_TRUE(client->connect(port, certificate("ca"), certificate(name), key(name)));
    return client;
  }
  // A passive server that has read its event list.
  std::unique_ptr<TlsTestClient> passiveServer() {
    auto client = connectAs(passive_->getListeningPort(), "console");
    EXPECT_TRUE(client->readFrameContaining("authorized-event-list"));
    return client;
  }
  // A passive server registered with block 42 as "mirror", its start message read.
  std::unique_ptr<TlsTestClient> registeredPassiveServer() {
    auto client = passiveServer();
    client->sendFrame("<register-client block-id='42' client-name='mirror'/>");
    EXPECT_TRUE(client->readFrameContaining("<start-message"));
    return client;
  }
  // A subscriber of block 42 once it has read its list and its subscription is logged.
  std::unique_ptr<TlsTestClient> subscriber(const std::string& name = "subscriber") {
    auto client = connectAs(ovdss_->getListeningPort(), name);
    EXPECT_TRUE(client->readFrameContaining("ovdss-event-list"));
    client->sendFrame("<register-client block-id='42'/>");
    EXPECT_TRUE(
        waitUntil([&] { return console_.saw(name + " successfully subscribed to block 42."); }));
    return client;
  }
  bool traced(const std::string& part) {
    return waitUntil([&] {
      for (const std::string& line : trace_.traceLines()) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  static std::string certificate(const std::string& name) {
    return TestCertificates::certificate(name);
  }
  static std::string key(const std::string& name) { return TestCertificates::key(name); }

  TempTraceDir trace_;
  CoordinationClient* coordination_ = nullptr;
  PassiveServerMgr* passive_ = nullptr;
  OVDSS* ovdss_ = nullptr;
};

// ---- Passive servers ----

TEST_F(PassiveAndSubscriptionTest, APassiveServerIsToldEveryRunningEventWhateverItsName) {
  {
    auto alone = connectAs(passive_->getListeningPort(), "console");
    EXPECT_EQ(alone->readFrame(), "\n<authorized-event-list/>");
  }
  ASSERT_NE(startBlock(42), nullptr);
  auto document = AdvXMLParser::Document::parse(HVNString(slaveStart(43).c_str()));
  EventLogic* slave = registry_->createEvent(document, false, false, false);
  ASSERT_NE(slave, nullptr);
  settle(slave);
  for (const char* name : {"console", "subscriber"}) {
    auto client = connectAs(passive_->getListeningPort(), name);
    const std::string list = client->readFrame().value_or("");
    EXPECT_NE(list.find("<event block-id=\"42\" name=\"Quiz Night\"/>"), std::string::npos) << list;
    EXPECT_NE(list.find("<event block-id=\"43\" name=\"Quiz Night\"/>"), std::string::npos) << list;
  }

  // Only a running master takes a passive server; the client may try again.
  auto client = passiveServer();
  client->sendFrame("<register-client block-id='7'/>");
  EXPECT_EQ(client->readFrame(), "<failure reason=\"No such event (7)\"/>");
  client->sendFrame("<register-client block-id='43'/>");
  EXPECT_EQ(client->readFrame(), "<failure reason=\"The server is not the master server\"/>");
  client->sendFrame("<register-client block-id='42'/>");
  EXPECT_EQ(client->readFrame(), "<success/>");
}

TEST_F(PassiveAndSubscriptionTest, ARegisteredPassiveServerFollowsItsMasterAndReachesIt) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  auto client = passiveServer();
  client->sendFrame("<register-client block-id='42' client-name='mirror'/>");
  EXPECT_EQ(client->readFrame(), "<success/>");
  EXPECT_TRUE(startsWith(client->readFrame().value_or(""), "<time now-time=\""));
  EXPECT_TRUE(startsWith(client->readFrame().value_or(""),
                         "<start-message master-id=\"2\" block-id=\"42\" playtime-id=\"345\""));
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Client console successfully connected to block 42 as mirror.");
  }));
  // Listed under the master's "Slave Servers" by the name it gave.
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("name=\"mirror\" moniker=\"passive_server\""); }));

  // Every command the master relays.
  EXPECT_EQ(command(event, "<tear-logs/>"), "<tear-logs success=\"true\"/>");
  EXPECT_EQ(client->readFrame(), "<tear-logs/>");
  EXPECT_EQ(command(event, "<change-mode mode='7'/>").rfind("<change-mode success=\"true\"", 0),
            0u);
  EXPECT_TRUE(startsWith(client->readFrame().value_or(""), "<change-mode "));
  client->sendFrame("<leaders");
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Error parsing XML at line 1, column "); }));

  // The event ends: the link is shut down.
  event->queueShutdown();
  EXPECT_TRUE(client->closedWithin());
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Waiting for network connection to shut down..."); }));
}

// Any certificate of the authority registers, so a passive server is heard only for what a
// passive server sends: its load, and its results for the one server it speaks for, which is
// none other of the block.
TEST_F(PassiveAndSubscriptionTest, ARegisteredPassiveServerSteersNothingAndSpeaksOnlyForItself) {
  const uint16_t closed = closedPort();
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  auto watcher = subscriber();
  auto client = registeredPassiveServer();
  const std::string results =
      "<poll-results cid='6' server-id='%'><poll-choices><answer number='1' votes='5'/>"
      "<answer number='2' votes='%'/></poll-choices></poll-results>";
  const auto resultsOf = [&](int serverId, int secondVotes) {
    std::string text = results;
    text.replace(text.find('%'), 1, std::to_string(serverId));
    text.replace(text.find('%'), 1, std::to_string(secondVotes));
    return text;
  };
  for (const std::string& steering :
       {std::string("<change-mode mode='7'/>"), std::string("<jump millis='5000'/>"),
        std::string("<content distribute='true'><textblock cid='8' text='not the master'/>"
                    "</content>"),
        "<add-slave name='x' address='127.0.0.1' port='" + std::to_string(closed) +
            "' server-id='9'/>",
        slaveStart(42), std::string("<register-client block-id='42'/>"),
        std::string("<user-load load='12'/>"), resultsOf(77, 1), resultsOf(78, 100)}) {
    client->sendFrame(steering);
  }
  // A second passive server claims the master's own server id.
  auto impostor = registeredPassiveServer();
  impostor->sendFrame(resultsOf(2, 1000));
  EXPECT_TRUE(traced("which is no document of a passive server: dropped"));
  EXPECT_TRUE(traced("sent results under server id 78, not its own 77: dropped"));
  EXPECT_TRUE(traced("sent results under server id 2, another server's of block 42: dropped"));
  settle(event);
  EXPECT_EQ(event->getMode(), 4);
  EXPECT_TRUE(onEvent<bool>(event, [&] {
    return event->isMaster() && event->getBlockConfig().getSlaveServers().count() == 0;
  }));
  // The merge counts the master's own votes (none) and the passive server's 77 alone; it is the
  // first item the block publishes since, the passive server's content none.
  event->calcLocalResults({OVMessage::kPollResults, 6}, true, 0);
  const std::optional<std::string> merged = watcher->readFrame();
  EXPECT_TRUE(isItem(merged, "poll-results", 6)) << merged.value_or("(none)");
  EXPECT_TRUE(contains(merged, "votes=\"5\"")) << merged.value_or("(none)");
  EXPECT_TRUE(contains(merged, "votes=\"1\"")) << merged.value_or("(none)");
}

TEST_F(PassiveAndSubscriptionTest, AnUnregisteredPassiveServerIsHeardOnlyForItsRegistration) {
  ASSERT_NE(startBlock(42), nullptr);
  auto client = passiveServer();
  client->sendFrame("<change-mode mode='7'/>");
  client->sendFrame("not xml at all");
  client->sendFrame("<user-load load='3'/>");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Received an unexpected XML message from an unsubscribed passive server.");
  }));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Error parsing XML at line 1, column "); }));
  EXPECT_FALSE(client->readFrame(milliseconds(300))) << "nothing is answered";
  client->sendFrame("<register-client block-id='42'/>");
  EXPECT_EQ(client->readFrame(), "<success/>");
}

// A passive server that keeps sending what it should not writes a few error lines, not one each.
TEST_F(PassiveAndSubscriptionTest, APassiveServersBadDocumentsWriteErrorLinesAtALimitedRate) {
  ASSERT_NE(startBlock(42), nullptr);
  auto client = passiveServer();
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) {
    client->sendFrame("not xml at all");
    client->sendFrame("<change-mode mode='7'/>");
  }
  // The link's frames are read in order, and its lines reach the consoles in the order they were
  // written: once the registration's line is there, every bad frame's line that was let through
  // is there too.
  client->sendFrame("<register-client block-id='42'/>");
  EXPECT_EQ(client->readFrame(), "<success/>");
  EXPECT_TRUE(waitUntil([&] { return console_.saw("successfully connected to block 42"); }));
  const int parseErrors = console_.count("Error parsing XML at line 1, column ");
  const int unexpected =
      console_.count("Received an unexpected XML message from an unsubscribed passive server.");
  EXPECT_GE(parseErrors, 1);
  EXPECT_GE(unexpected, 1);
  EXPECT_LT(parseErrors + unexpected, kSent) << "at most a burst of lines a second";
}

TEST_F(PassiveAndSubscriptionTest, OnlyTheAuthoritysCertificatesGetIn) {
  ASSERT_NE(startBlock(42), nullptr);
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
  };
  for (uint16_t port : {passive_->getListeningPort(), ovdss_->getListeningPort()}) {
    for (const Case& c : {Case{"no certificate", "", ""},
                          Case{"another authority's", certificate("stranger"), key("stranger")}}) {
      TlsTestClient client;
      client.connect(port, certificate("ca"), c.certificate, c.key);
      EXPECT_FALSE(client.readFrame()) << c.what << " on " << port;
    }
  }
  EXPECT_TRUE(traced("failed its TLS handshake"));
  registeredPassiveServer();
}

TEST_F(PassiveAndSubscriptionTest, APassiveServerThatGoesIsLetGoByItsMaster) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  for (int i = 0; i < 3; ++i) registeredPassiveServer();
  // One that goes before the master has listed it is let go as well.
  for (int i = 0; i < 3; ++i) {
    auto client = passiveServer();
    client->sendFrame("<register-client block-id='42'/>");
  }
  // Still relaying to the one that stays.
  auto stays = registeredPassiveServer();
  EXPECT_EQ(command(event, "<tear-logs/>"), "<tear-logs success=\"true\"/>");
  EXPECT_EQ(stays->readFrame(), "<tear-logs/>");
}

// A frame over a service's limit ends that link alone.
TEST_F(PassiveAndSubscriptionTest, AFrameOverTheLimitEndsOnlyItsLink) {
  ASSERT_NE(startBlock(42), nullptr);
  struct Case {
    uint16_t port;
    int32_t limit;
  };
  for (const Case& c : {Case{passive_->getListeningPort(), PassiveServer::kMaxIncomingFrame},
                        Case{ovdss_->getListeningPort(), OVDSSClient::kMaxIncomingFrame}}) {
    auto steady = connectAs(c.port, "subscriber");
    auto oversized = connectAs(c.port, "subscriber");
    EXPECT_TRUE(steady->readFrame());
    EXPECT_TRUE(oversized->readFrame());
    oversized->sendFrame(std::string(static_cast<size_t>(c.limit) + 1, 'x'));
    EXPECT_TRUE(oversized->closedWithin()) << c.port;
    steady->sendFrame("<register-client block-id='7'/>");
    EXPECT_FALSE(steady->closedWithin(milliseconds(300))) << c.port;
  }
}

// Takes the place of a master's links, to hand the test the passive server the event lists.
class CapturingRelay : public SlaveRelay {
 public:
  ~CapturingRelay() override {
    if (SlaveServer* peer = peer_.exchange(nullptr)) peer->shutdownLink();
  }
  void addSlaveServer(SlaveServer* peer, int32_t) override {
    if (SlaveServer* old = peer_.exchange(peer)) old->shutdownLink();
  }
  int unlinkSlave(SlaveServer* peer) override {
    SlaveServer* listed = peer;
    if (!peer_.compare_exchange_strong(listed, nullptr)) return -1;
    peer->shutdownLink();
    return 0;
  }
  void sendMessage(const HVNString&) override {}
  void addSlave(const SlaveServerConfig&) override {}
  void removeSlaveById(int32_t) override {}
  int32_t getSlaveLoad() override { return 0; }
  SlaveServer* peer() const { return peer_.load(); }

 private:
  std::atomic<SlaveServer*> peer_{nullptr};
};

// A passive server that stops reading is dropped once its backlog passes the cap.
TEST_F(PassiveAndSubscriptionTest, APassiveServerThatStopsReadingIsDropped) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  auto relay = std::make_unique<CapturingRelay>();
  CapturingRelay* links = relay.get();
  runOnReactor(*event, [&] { event->attachSlaveRelay(std::move(relay)); });
  auto stalled = registeredPassiveServer();
  ASSERT_TRUE(waitUntil([&] { return links->peer() != nullptr; }));
  const HVNString text(std::string(1024 * 1024, 'x').c_str());
  // Past the cap by more than the system's buffers take.
  runOnReactor(*coordination_, [&] {
    for (int64_t sent = 0; sent <= CoordinationClient::kMaxLinkBacklog + 16 * 1024 * 1024;
         sent += text.length()) {
      links->peer()->sendMessage(text);
    }
  });
  EXPECT_TRUE(traced("is dropped: it does not read what it is sent"));
  EXPECT_TRUE(stalled->closedWithin());
}

// ---- Subscription clients ----

TEST_F(PassiveAndSubscriptionTest, SubscribersAreToldTheBlocksThatListTheirName) {
  const std::string listing =
      "<authentication-list><client name='subscriber'/></authentication-list>";
  ASSERT_NE(startBlock(42, listing), nullptr);
  ASSERT_NE(startBlock(44), nullptr);                            // no list: every subscriber
  ASSERT_NE(startBlock(45, "<authentication-list/>"), nullptr);  // an empty one: none
  struct Case {
    const char* name;
    const char* list;
  };
  for (const Case& c :
       {Case{"subscriber",
             "\n<ovdss-event-list>\n  <event block-id=\"42\" name=\"Quiz Night\"/>\n  <event "
             "block-id=\"44\" name=\"Quiz Night\"/>\n</ovdss-event-list>"},
        Case{"console",
             "\n<ovdss-event-list>\n  <event block-id=\"44\" name=\"Quiz Night\"/>\n"
             "</ovdss-event-list>"}}) {
    auto client = connectAs(ovdss_->getListeningPort(), c.name);
    EXPECT_EQ(client->readFrame(), c.list) << c.name;
    EXPECT_TRUE(waitUntil(
        [&] { return console_.saw(std::string("Established connection from ") + c.name + "."); }));
  }

  // A name the block does not list is refused and stays connected, unsubscribed: it is sent
  // none of the block's items, which a listed subscriber receives.
  auto listed = subscriber();
  auto refused = connectAs(ovdss_->getListeningPort(), "console");
  refused->readFrame();
  refused->sendFrame("<register-client block-id='42'/>");
  refused->sendFrame("<register-client block-id='99'/>");
  EXPECT_TRUE(waitUntil([&] { return console_.saw("The client failed to connect to block 42."); }));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("The client failed to connect to block 99."); }));
  EventRef block42(EventRegistry::retrieveRunningEvent(42));
  ASSERT_NE(block42, nullptr);
  block42->publishContent(ContentIdentifier(OVMessage::kQuestion, 3), 0);
  EXPECT_TRUE(isItem(listed->readFrame(), "question", 3));
  EXPECT_FALSE(refused->readFrame(milliseconds(300))) << "published to the subscribers together";
  refused->sendFrame("<register-client block-id='44'/>");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("console successfully subscribed to block 44."); }));
  EventRef block44(EventRegistry::retrieveRunningEvent(44));
  ASSERT_NE(block44, nullptr);
  block44->publishContent(ContentIdentifier(OVMessage::kQuestion, 5), 0);
  EXPECT_TRUE(isItem(refused->readFrame(), "question", 5));
}

TEST_F(PassiveAndSubscriptionTest, SubscribersReceiveEveryItemOfTheirBlockInOrder) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(startBlock(44), nullptr);
  auto first = subscriber();
  auto second = subscriber("console");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Added OVDSS client &quot;subscriber&quot;."); }));
  // A document that does not parse changes nothing.
  first->sendFrame("<register-client");

  event->publishContent(ContentIdentifier(OVMessage::kQuestion, 3), 0);
  event->publishContent(ContentIdentifier(OVMessage::kPoll, 6), 0);
  command(event, "<content distribute='true' dbid='4'><textblock cid='8' text='late'/></content>");
  for (TlsTestClient* client : {first.get(), second.get()}) {
    EXPECT_TRUE(isItem(client->readFrame(), "question", 3));
    EXPECT_TRUE(isItem(client->readFrame(), "poll", 6));
    EXPECT_TRUE(contains(client->readFrame(), "text=\"late\""));
  }
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Published "); }));

  // Another block's items are not theirs.
  EventLogic* other = EventRegistry::retrieveRunningEvent(44);
  ASSERT_NE(other, nullptr);
  other->publishContent(ContentIdentifier(OVMessage::kQuestion, 5), 0);
  other->release();
  EXPECT_FALSE(first->readFrame(milliseconds(300)));

  // A subscriber that goes is logged and the others go on receiving.
  second.reset();
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Lost connection from OVDSS client &quot;console&quot;."); }));
  event->publishContent(ContentIdentifier(OVMessage::kQuestion, 5), 0);
  EXPECT_TRUE(isItem(first->readFrame(), "question", 5));

  // The block ends: its subscribers are let go.
  event->queueShutdown();
  EXPECT_TRUE(first->closedWithin());
}

// The node-id of the first node that the consoles were shown with this moniker after `skip` texts,
// and that text's index; -1 and the count of texts when there is none.
std::pair<int, size_t> nodeShown(RecordingConsole& console, const std::string& moniker,
                                 size_t skip = 0) {
  const std::vector<std::string> texts = console.texts();
  const std::regex added("<node node-id=\"(\\d+)\" name=\"[^\"]*\" moniker=\"" + moniker + "\"");
  std::smatch found;
  for (size_t i = skip; i < texts.size(); ++i) {
    if (std::regex_search(texts[i], found, added)) return {std::stoi(found[1].str()), i};
  }
  return {-1, texts.size()};
}

// A promoted block makes its node again: the old one leaves the tree, and its subscribers stay,
// with their nodes under the new one.
TEST_F(PassiveAndSubscriptionTest, APromotedBlockKeepsItsSubscribersAndLeavesNoOldNode) {
  auto document = AdvXMLParser::Document::parse(HVNString(slaveStart(43).c_str()));
  EventLogic* event = registry_->createEvent(document, false, false, false);
  ASSERT_NE(event, nullptr);
  settle(event);
  auto client = connectAs(ovdss_->getListeningPort(), "subscriber");
  EXPECT_TRUE(client->readFrame());
  client->sendFrame("<register-client block-id='43'/>");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("subscriber successfully subscribed to block 43."); }));
  std::smatch found;
  const std::string added = console_.textWith("moniker=\"slave_server\"");
  ASSERT_TRUE(std::regex_search(added, found, std::regex("node-id=\"(\\d+)\"")));
  const std::string oldNode = "<node node-id=\"" + found[1].str() + "\"/>";

  runOnReactor(*event, [&] { event->promoteToMaster(); });
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& text : console_.texts()) {
      if (text.find("<remove>") != std::string::npos && text.find(oldNode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  event->publishContent(ContentIdentifier(OVMessage::kQuestion, 3), 0);
  EXPECT_TRUE(isItem(client->readFrameContaining("<question "), "question", 3));
  // The subscriber's node is under the master's "OVDSS" node, and its lines go there. The
  // management thread shows the new nodes in its own time.
  int subscriberNode = -1;
  EXPECT_TRUE(waitUntil([&] {
    const auto master = nodeShown(console_, "master_server");
    if (master.first < 0) return false;
    const auto blockOvdss = nodeShown(console_, "event_ovdss", master.second);
    if (blockOvdss.first < 0) return false;
    subscriberNode = nodeShown(console_, "ovdss_client", blockOvdss.second).first;
    return subscriberNode >= 0;
  }));
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& text : console_.texts()) {
      if (text.find("node-id=\"" + std::to_string(subscriberNode) + "\" text=\"Published ") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

// Failed handshakes on the subscription port, in a run, are traced as on the other ports: no
// operator's record is made of them.
TEST_F(PassiveAndSubscriptionTest, FailedHandshakesOnTheSubscriptionPortAreOnlyTraced) {
  for (int i = 0; i < 20; ++i) {
    TlsTestClient client;
    client.connect(ovdss_->getListeningPort(), certificate("ca"));
    EXPECT_FALSE(client.readFrame());
  }
  EXPECT_TRUE(
      traced("OVDSSClient - The subscription client at 127.0.0.1 failed its TLS handshake"));
  onManagement();
  EXPECT_FALSE(console_.saw("Received an error from client"));
}

// A listener that cannot bind says so with the negated error, as socket operations give it.
TEST_F(PassiveAndSubscriptionTest, AListenerThatCannotBindLogsTheNegatedError) {
  PassiveServerMgr taken(*ServerConfig::getInstance(),
                         InetAddr("127.0.0.1", passive_->getListeningPort()), coordination_);
  EXPECT_EQ(taken.getListeningPort(), 0);
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Unable to bind to the TCP listening socket.  Error code = -10048");
  }));
}

// A block whose start message would be too large for a link: a passive server that registers
// is told so once, and let go.
TEST_F(PassiveAndSubscriptionTest, APassiveServerOfABlockTooLargeToFollowIsLetGo) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  const std::string pad(8 * 1024 * 1024, 'p');
  for (int i = 0; i * pad.size() <= static_cast<size_t>(ConnectedSocket::kMaxFrameSize); ++i) {
    command(event, "<delete-playtime playtime-id='999' pad='" + pad + "'/>");
  }
  auto client = passiveServer();
  client->sendFrame("<register-client block-id='42'/>");
  EXPECT_EQ(client->readFrame(), "<success/>");
  EXPECT_TRUE(startsWith(client->readFrame().value_or(""), "<time now-time=\""));
  EXPECT_TRUE(client->closedWithin());
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Failed to create the start message."); }));
}

// Subscribers that go while items are on their way: none is used after it has gone.
TEST_F(PassiveAndSubscriptionTest, SubscribersThatGoWhileItemsArePublishedAreNotUsedAfter) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  auto stays = subscriber();
  for (int round = 0; round < 5; ++round) {
    auto goes = subscriber();
    for (int i = 0; i < 20; ++i) event->publishContent(ContentIdentifier(OVMessage::kPoll, 6), 0);
    goes.reset();
  }
  settle(event);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(isItem(stays->readFrame(), "poll", 6));
}

TEST_F(PassiveAndSubscriptionTest, ASubscriberThatStopsReadingIsDropped) {
  EventLogic* event = startBlock(42);
  ASSERT_NE(event, nullptr);
  auto other = subscriber();
  // A publication point of the test's own, so that it can hand it large items directly.
  std::unique_ptr<OVDSSHandle> big = ovdss_->registerEvent(77, "Big", event);
  other->sendFrame("<register-client block-id='77'/>");
  EXPECT_TRUE(waitUntil([&] { return console_.saw("The client failed to connect to block 77."); }))
      << "a subscriber follows one block";
  auto stalled = connectAs(ovdss_->getListeningPort(), "console");
  stalled->readFrame();
  stalled->sendFrame("<register-client block-id='77'/>");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("console successfully subscribed to block 77."); }));
  const HVNString text(std::string(1024 * 1024, 'z').c_str());
  for (int i = 0; i < 40; ++i) {
    runOnReactor(*coordination_, [&] { big->doPublish(text, OVMessage::kText, i); });
  }
  EXPECT_TRUE(traced("is dropped: it does not read what it is sent"));
  EXPECT_TRUE(stalled->closedWithin());
  big.reset();
}

}  // namespace
