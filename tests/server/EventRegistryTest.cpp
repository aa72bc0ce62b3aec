// Event registry: creating events that run as masters on their own threads, refusing a second
// event of a block, handing out references, visiting, and deleting released events by pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "messaging/LoginMessage.h"
#include "platform/Events.h"
#include "platform/Threads.h"
#include "tests/server/EventTestSupport.h"

namespace {

constexpr char kBlock[] = "<block block-id='42' block-name='Quiz Night'/>";

using RegistryTest = EventTest;

TEST_F(RegistryTest, AnEventFromABlockRunsOnItsOwnThreadAsMaster) {
  EventLogic* event = startEvent(kBlock);
  ASSERT_NE(event, nullptr);
  uint32_t thread = 0;
  bool master = false;
  runOnReactor(*event, [&] {
    thread = platform::currentThreadId();
    master = event->isMaster() && !event->isSlave() && event->isConfigured();
  });
  EXPECT_NE(thread, platform::currentThreadId());
  EXPECT_NE(thread, registry_->getThreadId());
  EXPECT_TRUE(master);
  EXPECT_EQ(event->getBlockId(), 42);
  EXPECT_STREQ(event->getBlockName().c_str(), "Quiz Night");
  EXPECT_EQ(event->getReferenceCount(), 1);
  EXPECT_EQ(event->keptDocumentCount(), 1);
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Starting event 42."); }));

  event->queueShutdown();
  EXPECT_TRUE(awaitDeleted());
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Event 42 is shutting down."); }));
}

struct RefusalCase {
  bool asMaster;
  const char* node;
};

class RefusalTest : public EventTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ASecondEventOfTheBlockIsRefusedOnTheMatchingNode) {
  EventLogic* first = startEvent(kBlock);
  ASSERT_NE(first, nullptr);
  auto second = AdvXMLParser::Document::parse(HVNString(kBlock));
  EXPECT_EQ(registry_->createEvent(second, GetParam().asMaster, false, false), nullptr);
  EXPECT_NE(second, nullptr);  // the document stays with the caller
  const std::string refusal =
      "Unable to start event with block ID 42 because an event with the same ID is already "
      "running.";
  EXPECT_TRUE(waitUntil([&] { return console_.saw(refusal); }));
  MgmtNode* node =
      GetParam().asMaster ? registry_->getMasterEventsNode() : registry_->getSlaveEventsNode();
  const std::string nodeId = "node-id=\"" + std::to_string(node->getNodeId()) + "\"";
  EXPECT_NE(console_.textWith(refusal).find(nodeId), std::string::npos) << GetParam().node;
  EXPECT_EQ(registry_->countEvents(), 1);
  EXPECT_EQ(first->getReferenceCount(), 1);
  EXPECT_TRUE(onEvent<bool>(first, [&] { return first->isMaster(); }));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, RefusalTest,
                         ::testing::Values(RefusalCase{true, "Master Events"},
                                           RefusalCase{false, "Slave Events"}));

TEST_F(RegistryTest, RetrieveAddsAReferenceAndNeverRevivesAnEndedEvent) {
  EventLogic* event = startEvent(kBlock);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(registry_->retrieveEvent(7), nullptr);
  ASSERT_EQ(registry_->retrieveEvent(42), event);
  EXPECT_EQ(event->getReferenceCount(), 2);
  ASSERT_EQ(EventRegistry::retrieveRunningEvent(42), event);
  event->release();

  // The event's own reference goes; ours keeps it running.
  event->queueShutdown();
  EXPECT_TRUE(waitUntil([&] { return event->getReferenceCount() == 1; }));
  settle(event);

  // Hold the registry's thread so that the free of the last reference waits in its queue.
  platform::AutoResetEvent proceed;
  LambdaTask blocker([&] { proceed.wait(10000); });
  registry_->queueTask(&blocker);
  event->release();
  EXPECT_EQ(registry_->countEvents(), 1);
  EXPECT_EQ(registry_->retrieveEvent(42), nullptr);
  struct Counter : EventIterator {
    void visit(EventLogic*) override { ++visits; }
    int visits = 0;
  } counter;
  registry_->iterate(counter);
  EXPECT_EQ(counter.visits, 0);
  proceed.set();
  EXPECT_TRUE(awaitDeleted());
}

TEST_F(RegistryTest, TheOwnReferenceIsGivenUpOnceHoweverManyEndsRun) {
  EventLogic* event = startEvent(kBlock);
  ASSERT_EQ(registry_->retrieveEvent(42), event);
  event->queueShutdown();
  event->queueShutdown();
  event->releaseOwnLife();
  settle(event);
  EXPECT_EQ(event->getReferenceCount(), 1);
  EXPECT_EQ(registry_->countEvents(), 1);
  event->release();
  EXPECT_TRUE(awaitDeleted());
}

TEST_F(RegistryTest, AnEventIsFreedByPointerWhateverItsBlockIdBecame) {
  // A start message that names no playtime to run gives no role here and ends the event at
  // once, so the event never learns its block id (it stays 0): its entry under 7 must still go.
  auto document =
      AdvXMLParser::Document::parse(HVNString("<start-message block-id='7' playtime-id='1'/>"));
  ASSERT_NE(registry_->createEvent(document, false, false, false), nullptr);
  EXPECT_TRUE(awaitDeleted());
  EXPECT_EQ(registry_->retrieveEvent(7), nullptr);
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Unable to start slave event because its start message names no playtime 1 to run.");
  }));
}

TEST_F(RegistryTest, IterateVisitsEveryRunningEventOnceWithAReferenceHeld) {
  struct Recorder : EventIterator {
    void visit(EventLogic* event) override {
      blockIds.push_back(event->getBlockId());
      counts.push_back(event->getReferenceCount());
    }
    std::vector<int32_t> blockIds;
    std::vector<int32_t> counts;
  };
  Recorder empty;
  registry_->iterate(empty);
  EXPECT_TRUE(empty.blockIds.empty());

  EventLogic* first = startEvent(kBlock);
  EventLogic* second = startEvent("<block block-id='43' block-name='Second'/>");
  Recorder recorder;
  registry_->iterate(recorder);
  EXPECT_EQ(recorder.blockIds, (std::vector<int32_t>{42, 43}));
  EXPECT_EQ(recorder.counts, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(first->getReferenceCount(), 1);
  EXPECT_EQ(second->getReferenceCount(), 1);
}

TEST_F(RegistryTest, TheRunningEventsAreThoseWhoseConfigurationHasBeenRead) {
  struct Recorder : EventIterator {
    void visit(EventLogic* event) override { blockIds.push_back(event->getBlockId()); }
    std::vector<int32_t> blockIds;
  };
  // Each playtime's script is planned as the block is read, and planning stops a script that
  // never ends only after its budget: the read takes a while, and the event is listed meanwhile.
  std::string block = "<block block-id='42' block-name='Slow'><playtimes>";
  for (int id = 1; id <= 3; ++id) {
    block += "<playtime playtime-id='" + std::to_string(id) +
             "' event-id='12'><event-script>while (true) {}</event-script></playtime>";
  }
  block += "</playtimes></block>";
  auto document = AdvXMLParser::Document::parse(HVNString(block.c_str()));
  EventLogic* event = registry_->createEvent(document, true, false, false);
  ASSERT_NE(event, nullptr);
  Recorder starting;
  EventRegistry::iterateRunning(starting);
  EXPECT_TRUE(starting.blockIds.empty()) << "an event whose block is still being read";

  settle(event);
  Recorder running;
  EventRegistry::iterateRunning(running);
  EXPECT_EQ(running.blockIds, std::vector<int32_t>{42});
}

TEST_F(RegistryTest, ShutDownDeletesEveryEventThatOnlyItsOwnLifeHeld) {
  std::atomic<int> deleted{0};
  auto* session = new RecordingSession(&deleted);
  EventLogic* first = startEvent(kBlock);
  startEvent("<block block-id='43' block-name='Second'/>");
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(first, login, session);
  ASSERT_EQ(onEvent<int32_t>(first, [&] { return first->userCount(); }), 1);

  EventRegistry::release();
  // Late lookups find nothing and make no new registry.
  EXPECT_EQ(EventRegistry::retrieveRunningEvent(42), nullptr);
  EXPECT_EQ(EventRegistry::peekInstance(), nullptr);
  // The event is gone: its user's session was torn down and unbound; ours still holds it.
  EXPECT_EQ(session->teardowns(), 1);
  EXPECT_EQ(session->getUserData(), nullptr);
  EXPECT_EQ(deleted.load(), 0);
  session->release();
  EXPECT_EQ(deleted.load(), 1);
  registry_ = EventRegistry::getInstance();
  EXPECT_EQ(registry_->countEvents(), 0);
}

// An I/O worker may still hold an event while the server shuts down: the shut-down waits for it
// and deletes the event before it returns, rather than leave it running after the management.
TEST_F(RegistryTest, ShutDownWaitsForAnotherHolderAndThenDeletesTheEvent) {
  TempTraceDir traces;
  EventLogic* event = startEvent(kBlock);
  ASSERT_NE(registry_->retrieveEvent(42), nullptr);
  std::thread holder([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    event->release();
  });
  EventRegistry::release();
  std::vector<std::string> texts;
  for (const std::string& line : traces.traceLines()) texts.push_back(traceText(line));
  holder.join();
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "EventLogic::~EventLogic() - Shutting down block 42"),
      texts.end())
      << "the event was deleted before the shut-down returned";
  registry_ = EventRegistry::getInstance();
}

// A holder that never lets go within the wait: the event's thread is stopped, and the event is
// left to that holder (here the test, which deletes it).
TEST_F(RegistryTest, AnEventStillHeldAfterTheWaitHasItsThreadStopped) {
  TempTraceDir traces;
  EventLogic* event = startEvent(kBlock);
  ASSERT_NE(registry_->retrieveEvent(42), nullptr);
  EventRegistry::release(50);
  EXPECT_FALSE(event->isAlive());
  EXPECT_FALSE(event->getEventState().isAlive()) << "the script host's thread ends too";
  std::vector<std::string> texts;
  for (const std::string& line : traces.traceLines()) texts.push_back(traceText(line));
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "EventRegistry::release() - The event of block 42 is still held after 50 "
                      "ms: its thread is stopped and the event left"),
            texts.end());
  event->release();
  delete event;
  registry_ = EventRegistry::getInstance();
}

}  // namespace
