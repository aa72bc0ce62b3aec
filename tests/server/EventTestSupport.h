// Helpers of the event tests: a recording user session, a reply collector, and a fixture with a
// configured server, a running management reactor with a console and the event registry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/OVMessage.h"
#include "messaging/UserSession.h"
#include "platform/Registry.h"
#include "runtime/XmlDocument.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Monitor.h"
#include "server/engine/EventLogic.h"
#include "server/engine/EventRegistry.h"
#include "server/engine/ServerConfig.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/ManagementTestSupport.h"

// Keeps what the event sends it; written on the event's thread, read by the test.
class RecordingSession : public UserSession {
 public:
  explicit RecordingSession(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~RecordingSession() override {
    for (OVMessage* message : sent_) message->release();
    if (deleted_ != nullptr) ++*deleted_;
  }
  int sendMessage(OVMessage* message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    message->addRef();
    sent_.push_back(message);
    return 0;
  }
  void teardown() override { ++teardowns_; }
  const HVNString& getTypeString() override { return type_; }

  std::vector<OVMessage*> sent() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  void clearSent() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (OVMessage* message : sent_) message->release();
    sent_.clear();
  }
  int teardowns() const { return teardowns_.load(); }

 private:
  std::atomic<int>* deleted_;
  std::mutex mutex_;
  std::vector<OVMessage*> sent_;
  std::atomic<int> teardowns_{0};
  HVNString type_{"2"};
};

// Collects command replies, written on the event's thread.
class ReplyCollector : public XMLCallback {
 public:
  void handleXml(const HVNString& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_.push_back(text.c_str());
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

// What an event sends to the other servers of its block: as a master to its slaves, as a slave
// to its master. Written on the event's thread.
class RecordingRelay : public SlaveRelay, public MasterLink {
 public:
  void sendMessage(const HVNString& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back(text.c_str());
  }
  void addSlave(const SlaveServerConfig& slave) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back("(add slave " + std::to_string(slave.index) + ")");
  }
  void removeSlaveById(int32_t index) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back("(remove slave " + std::to_string(index) + ")");
  }
  int32_t getSlaveLoad() override { return slaveLoad; }
  void addSlaveServer(SlaveServer* peer, int32_t) override { peer->shutdownLink(); }
  int unlinkSlave(SlaveServer*) override { return -1; }
  void shutdownLink() override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back("(shutdown)");
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.clear();
  }

  std::atomic<int32_t> slaveLoad{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The texts the consoles receive.
class RecordingConsole : public Monitor {
 public:
  void sendText(const char* text, uint32_t length) override {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.emplace_back(text, length);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }
  // True when some text sent so far contains part.
  bool saw(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& text : texts_) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The first text that contains part, or an empty text.
  std::string textWith(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& text : texts_) {
      if (text.find(part) != std::string::npos) return text;
    }
    return "";
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const std::string& text : texts_) n += text.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// An event script that keeps its playtime current, waiting again after every mode change: one
// that ended would advance the block to its next playtime. Its waits are long ones, until the
// next mode, so that its planning run ends too (a loop of short waits would plan until stopped).
#define VESSIK_WAITING_SCRIPT                                                                    \
  "<event-script>var s = new EventState(); while (s.GetMode() != 1000) s.BlockUntil(999999999);" \
  "</event-script>"

// A block with one playtime whose store holds question 3 (answer 2 mails template 77) and
// poll 6 with two choices.
inline constexpr char kScoringBlock[] =
    "<block block-id='42' block-name='Quiz Night' load-update-interval='60000'>"
    "<loginresponse>welcome</loginresponse>"
    "<playtimes><playtime playtime-id='345' event-id='12' playtime-name='First' "
    "default-mode='4'><content>"
    "<question cid='3' text='Q'><question-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B' email='77'/></question-choices></question>"
    "<question cid='5' text='R'><question-choices><answer number='1' text='A'/>"
    "</question-choices></question>"
    "<poll cid='6' text='P'><poll-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B'/></poll-choices></poll>"
    "<textblock cid='8' text='clip text'/>"
    "</content></playtime></playtimes></block>";

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configPath_ = std::string("/tmp/vessik-event-config-") + std::to_string(::getpid()) + ".xml";
    std::ofstream(configPath_) << serverConfig();
    platform::Registry::setServerConfigPath(configPath_);
    ServerConfig::release();
    ASSERT_NE(ServerConfig::getInstance(), nullptr);
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    onManagement([this] { Management::instance()->addMonitor(&console_); });
    registry_ = EventRegistry::getInstance();
  }
  void TearDown() override {
    EventRegistry::release();
    onManagement([this] { Management::instance()->removeMonitor(&console_); });
    Management::destroy();
    ServerConfig::release();
    platform::Registry::setServerConfigPath("");
    std::remove(configPath_.c_str());
  }

  // The configuration file's text: server 2, "srv2".
  virtual std::string serverConfig() const { return "<c server-id='2' server-name='srv2'/>"; }

  // An event made from the text, once its document has been applied on its thread.
  EventLogic* startEvent(const char* text, bool asMaster = true) {
    auto document = AdvXMLParser::Document::parse(HVNString(text));
    EventLogic* event = registry_->createEvent(document, asMaster, false, false);
    if (event != nullptr) settle(event);
    return event;
  }
  // Waits until everything queued on the event before has run.
  static void settle(EventLogic* event) {
    runOnReactor(*event, [] {});
  }
  // Waits for the event's deletion once its last reference is gone.
  bool awaitDeleted(int32_t entriesLeft = 0) {
    return waitUntil([&] { return registry_->countEvents() == entriesLeft; });
  }
  // Hands the message to the event as a session would, then gives up the creator's reference
  // and waits for it to be handled.
  static void deliver(EventLogic* event, OVMessage* message, UserSession* session) {
    event->handleMessage(message, session);
    message->release();
    settle(event);
  }
  // Runs a command document on the event and gives its reply, "(no reply)" for none.
  static std::string command(EventLogic* event, const std::string& text) {
    auto collector = std::make_shared<ReplyCollector>();
    event->handleXmlMessage(AdvXMLParser::Document::parse(HVNString(text.c_str())), collector);
    settle(event);
    std::vector<std::string> replies = collector->replies();
    return replies.empty() ? "(no reply)" : replies.front();
  }
  template <typename T>
  static T onEvent(EventLogic* event, const std::function<T()>& read) {
    T value{};
    runOnReactor(*event, [&] { value = read(); });
    return value;
  }

  std::string configPath_;
  RecordingConsole console_;
  EventRegistry* registry_ = nullptr;
};
