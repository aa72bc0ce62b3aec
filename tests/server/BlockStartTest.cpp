// A block's start does not wait for its event scripts to be planned: logins are answered while
// the plans are still being made, the plans' warnings and the first playtime's image list
// follow when they are done, and an event that goes meanwhile waits for no queued plan.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/MessageTypes.h"
#include "messaging/OVMessage.h"
#include "server/engine/EventStateEngine.h"
#include "tests/platform/ScriptEngineEnvironment.h"
#include "tests/server/EventTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPlaytimes = 8;
// Planned, it never makes a long wait, so each run lasts its whole budget; live, it sends text
// 20 and then waits in steps of a second for ever.
constexpr char kSlowToPlan[] =
    "var s = new EventState(); s.SendContent(12, 20); while (true) s.BlockUntil(1000);";

// kPlaytimes playtimes that all take the planning budget; the first has text 20 with a medium.
std::string slowlyPlannedBlock() {
  std::string text =
      "<block block-id='42' block-name='Slow Plans' load-update-interval='60000'>"
      "<playtimes>";
  for (int i = 0; i < kPlaytimes; ++i) {
    text += "<playtime playtime-id='" + std::to_string(345 + i) +
            "' event-id='12' playtime-name='P" + std::to_string(i) +
            "' default-mode='1'><event-script>" + kSlowToPlan +
            "</event-script><content><textblock cid='20' text='t'><media>"
            "<medium asset='IMAGE 101' url='http://media.example/20'/></media></textblock>"
            "</content></playtime>";
  }
  return text + "</playtimes></block>";
}

std::string stoppedRunWarning() {
  return "Script Error while building playlist: The planning run was stopped after " +
         std::to_string(EventStateEngine::kPlanningBudget.count()) + " ms. Line 0, Position 0.";
}

class BlockStartTest : public EventTest {
 protected:
  void TearDown() override {
    if (event_ != nullptr) event_->release();
    EventTest::TearDown();
  }
  // Whether the last playtime's plan has been made, as the event sees it.
  bool lastPlanned() {
    return onEvent<bool>(event_, [&] {
      return event_->getBlockConfig().findPlaytime(345 + kPlaytimes - 1)->isPlanned();
    });
  }
  std::string imageListLine() const {
    return std::string("Publishing ") + getMessageTypeName(OVMessage::kImageList) + " ";
  }

  RecordingSession session_;  // outlives the event, which tears it down as it goes
  EventLogic* event_ = nullptr;
};

TEST_F(BlockStartTest, LoginsAreAnsweredWhileThePlansAreStillBeingMade) {
  // The plans take kPlaytimes budgets one after the other; the start waits for none of them.
  event_ = startEvent(slowlyPlannedBlock().c_str());
  ASSERT_NE(event_, nullptr);
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "info", 0, 42);
  deliver(event_, login, &session_);
  ASSERT_EQ(session_.sent().size(), 1u);
  EXPECT_NE(dynamic_cast<LoginResponseMessage*>(session_.sent()[0]), nullptr);
  EXPECT_FALSE(lastPlanned());

  // Every run's warning reaches the event's node once it has ended.
  EXPECT_TRUE(waitUntil([&] { return console_.count(stoppedRunWarning()) == kPlaytimes; },
                        kPlaytimes * 10s));
  EXPECT_TRUE(lastPlanned());
  // The first playtime began before its plan was made: its image list followed, once.
  EXPECT_EQ(console_.count(imageListLine()), 1);
}

TEST_F(BlockStartTest, AnEventThatEndsWhileItsScriptsArePlannedWaitsOnlyForTheRunUnderWay) {
  event_ = startEvent(slowlyPlannedBlock().c_str());
  ASSERT_NE(event_, nullptr);
  event_->queueShutdown();
  event_->release();
  event_ = nullptr;
  // The deletion waits for one run at most; the registry's wait would not cover all of them.
  ASSERT_TRUE(awaitDeleted());
  EXPECT_LT(console_.count(stoppedRunWarning()), kPlaytimes);
}

}  // namespace
