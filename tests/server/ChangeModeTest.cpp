// Segment times: armed on a running event, the mode changes at their time, with their statuses,
// statistics and node lines; moved, replaced, past and foreign ones.
#include <gtest/gtest.h>

#include <string>

#include "server/engine/ChangeMode.h"
#include "tests/server/EventTestSupport.h"

namespace {

// How far ahead a change is set that must still be pending once the event has read its block,
// which plans the block's scripts first: a slow sanitizer build under load takes a while.
constexpr int64_t kSoonMs = 2000;

std::string inMilliseconds(int64_t ms) {
  SystemTime when = SystemTime::now();
  when.addMilliseconds(ms);
  HVNString text;
  when.format(text, 0);
  return text.c_str();
}

std::string segment(const char* label, const std::string& time, int mode) {
  return std::string("<segment label='") + label + "' time='" + time + "' mode='" +
         std::to_string(mode) + "'/>";
}

// Playtime 1 (current, default mode 1) with the given segment times; playtime 2 after it with
// its own.
std::string block(const std::string& firstSegments, const std::string& secondSegments = "") {
  return "<block block-id='42' block-name='Quiz'><playtimes>"
         "<playtime playtime-id='1' event-id='7' playtime-name='First' default-mode='1'>" +
         std::string(VESSIK_WAITING_SCRIPT) + "<segment-times>" + firstSegments +
         "</segment-times></playtime>"
         "<playtime playtime-id='2' event-id='7' playtime-name='Second' default-mode='1'>"
         "<segment-times>" +
         secondSegments + "</segment-times></playtime></playtimes></block>";
}

class ChangeModeTest : public EventTest {
 protected:
  EventLogic* start(const std::string& text) {
    EventLogic* event = startEvent(text.c_str());
    EXPECT_NE(event, nullptr);
    return event;
  }
  // The change of the playtime with that label, read on the event's thread.
  struct Seen {
    std::string status;
    bool scheduled = false;
  };
  Seen seen(EventLogic* event, int32_t playtimeId, const char* label) {
    Seen result;
    runOnReactor(*event, [&] {
      PlaytimeConfig* playtime = event->getBlockConfig().findPlaytime(playtimeId);
      for (TList<ChangeMode*>::Iterator it(playtime->getChangeModes()); !it.isDone(); it.Step()) {
        if (it.iterator()->getLabel() == HVNString(label)) {
          result.status = it.iterator()->getStatus().c_str();
          result.scheduled = it.iterator()->isScheduled();
        }
      }
    });
    return result;
  }
};

}  // namespace

TEST_F(ChangeModeTest, AFutureSegmentTimeChangesTheModeAtItsTime) {
  EventLogic* event = start(block(segment("Segment 5", inMilliseconds(kSoonMs), 5)));
  EXPECT_EQ(seen(event, 1, "Segment 5").status, "Pending");
  EXPECT_EQ(event->getMode(), 1);
  ASSERT_TRUE(waitUntil([&] { return event->getMode() == 5; }));
  EXPECT_EQ(seen(event, 1, "Segment 5").status, "Success");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Executing change to mode 5 for playtime 1."); }));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Changing mode to 5 at "); }));
  // The node shows the change with its four statistics.
  EXPECT_TRUE(console_.saw("name=\"Segment 5\""));
  for (const char* stat :
       {"name=\"Mode\"", "name=\"Execute Time\"", "name=\"Countdown\"", "name=\"Status\""}) {
    EXPECT_TRUE(console_.saw(stat)) << stat;
  }
}

TEST_F(ChangeModeTest, APastSegmentTimeIsPastDueAndNeverRuns) {
  ChangeMode past(1, "old", SystemTime(HVNString("2001-01-01 00:00:00")), 3);
  EXPECT_EQ(std::string(past.getStatus().c_str()), "Error: Past due when created");
  EventLogic* event = start(block(segment("old", "2001-01-01 00:00:00.000", 3)));
  Seen armed = seen(event, 1, "old");
  EXPECT_EQ(armed.status, "expired");
  EXPECT_FALSE(armed.scheduled);
  EXPECT_EQ(event->getMode(), 1);
}

TEST_F(ChangeModeTest, ASegmentTimeOfAPlaytimeThatIsNotCurrentFailsToExecute) {
  EventLogic* event = start(block("", segment("later", inMilliseconds(kSoonMs), 4)));
  ASSERT_TRUE(waitUntil([&] { return seen(event, 2, "later").status == "Failed to execute"; }));
  EXPECT_EQ(event->getMode(), 1);
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Failed to execute.  Is 2 is not the current playtime?"); }));
  EXPECT_TRUE(
      console_.saw("Unable to execute change mode because it is not for the current "
                   "playtime."));
}

TEST_F(ChangeModeTest, AMovedChangeRunsAtItsNewTimeOnlyAndOnce) {
  EventLogic* event = start(block(segment("moved", inMilliseconds(60000), 6)));
  runOnReactor(*event, [&] {
    ChangeMode* change =
        TList<ChangeMode*>::Iterator(event->getBlockConfig().findPlaytime(1)->getChangeModes())
            .iterator();
    SystemTime soon = SystemTime::now();
    soon.addMilliseconds(200);
    change->update(soon, 8);
  });
  ASSERT_TRUE(waitUntil([&] { return event->getMode() == 8; }));
  EXPECT_EQ(seen(event, 1, "moved").status, "Success");
  EXPECT_FALSE(seen(event, 1, "moved").scheduled);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(console_.count("Executing change to mode"), 1);
}

// A second block document arms the changes it keeps once more and replaces those whose
// playtime brings new segment times: a kept change runs once, a replaced one never.
TEST_F(ChangeModeTest, ChangesArmedAgainRunOnceAndReplacedOnesNever) {
  const std::string soon = inMilliseconds(kSoonMs);
  EventLogic* event = start(block(segment("a", soon, 5), segment("b", soon, 9)));
  const std::string update =
      "<block block-id='42' block-name='Quiz'><playtimes>"
      "<playtime playtime-id='1' event-id='7' playtime-name='First' default-mode='1'/>"
      "<playtime playtime-id='2' event-id='7' playtime-name='Second' default-mode='1'>"
      "<segment-times>" +
      segment("c", "2999-01-01 00:00:00.000", 2) +
      "</segment-times></playtime></playtimes></block>";
  event->handleXmlMessage(AdvXMLParser::Document::parse(HVNString(update.c_str())), nullptr);
  settle(event);
  ASSERT_TRUE(waitUntil([&] { return event->getMode() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(console_.count("Executing change to mode 5"), 1);
  EXPECT_EQ(console_.count("Executing change to mode 9"), 0);
  EXPECT_EQ(seen(event, 2, "c").status, "Pending");
}

TEST_F(ChangeModeTest, TheEventsEndTakesBackEveryPendingChange) {
  EventLogic* event =
      start(block(segment("a", inMilliseconds(60000), 5), segment("b", inMilliseconds(60000), 6)));
  EXPECT_TRUE(seen(event, 1, "a").scheduled);
  EXPECT_TRUE(seen(event, 2, "b").scheduled);
  event->queueShutdown();
  EXPECT_TRUE(awaitDeleted());
}
