// Statistics: the "stat" element of each class, pushes on change and every period, removal of a
// periodic statistic, and the crash lines of failed pushes, on a running management reactor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Events.h"
#include "runtime/OVException.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Monitor.h"
#include "server/cluster/Statistic.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/ManagementTestSupport.h"

namespace mgmt_test {

// A statistic whose description fails on demand.
class FlakyStatistic : public Statistic {
 public:
  // The two failing modes reach different handlers. kThrowsOther throws an int, which neither an
  // OVException nor a std::exception handler catches, so only a catch-all can report it.
  enum Mode { kWorks, kThrowsOVException, kThrowsOther };

  explicit FlakyStatistic(int32_t periodMs) : Statistic("integer", "Flaky", "", "", periodMs) {
    // Scheduling starts at construction, not when the statistic is attached to a node. The member
    // initializer of mode_ has run by then, so even a push that comes at once finds kWorks. With a
    // period of 0 the tests see pushes only from the attach and from changed().
    schedulePeriodicPush();
  }
  void setMode(Mode mode) { mode_ = mode; }
  // Stands for a change of the value.
  void changed() { pushChange(); }

 private:
  // Runs when a push builds its text, on the management thread. Both failures are thrown before
  // the attribute is set.
  void describeValue(AdvXMLParser::Element* stat) const override {
    if (mode_ == kThrowsOVException) throw OVException("describe failed");
    if (mode_ == kThrowsOther) throw 7;
    stat->setAttribute("value", 1);
  }

  // Atomic because the test thread sets it while the management thread may be reading it in
  // describeValue().
  std::atomic<Mode> mode_{kWorks};
};

}  // namespace mgmt_test

namespace {

using AdvXMLParser::Document;
using AdvXMLParser::Element;
using mgmt_test::FlakyStatistic;

// Collects what the management thread sends; read from the test thread.
class TestConsole : public Monitor {
 public:
  // Copies exactly length bytes, so the stored text does not depend on the caller's buffer after
  // the call.
  void sendText(const char* text, uint32_t length) override {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.emplace_back(text, length);
  }
  // Returns a copy made under the lock, so callers can search it while further texts arrive. Two
  // calls may therefore see different numbers of texts.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }
  // The "stat" updates of one statistic, in the order sent.
  std::vector<std::string> updatesOf(const Statistic* stat) {
    // The closing quote is part of the marker, so id 5 does not also match id 57. Removal texts
    // open with "<remove>" and are not counted as updates.
    const std::string marker =
        "<update>\n  <stat stat-id=\"" + std::to_string(stat->getStatId()) + "\"";
    std::vector<std::string> updates;
    for (const std::string& text : texts()) {
      if (text.find(marker) != std::string::npos) updates.push_back(text);
    }
    return updates;
  }
  // Waits for at least count updates, not exactly that many, since a periodic statistic may push
  // again between two checks.
  bool awaitUpdates(const Statistic* stat, size_t count) {
    return waitUntil([&] { return updatesOf(stat).size() >= count; });
  }
  bool awaitText(const std::string& text) {
    return waitUntil([&] {
      auto all = texts();
      return std::find(all.begin(), all.end(), text) != all.end();
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The "stat" element of an update text.
std::string statAttribute(const std::string& update, const char* name) {
  // An attribute that is not there comes back as an empty string, which the callers use to tell
  // whether "now" was written. The result is copied into the std::string before the document is
  // destroyed.
  auto document = Document::parse(HVNString(update.c_str()));
  return document->getRoot()->getElement("stat")->getAttribute(name).c_str();
}

std::string statRemoval(const Statistic* stat) {
  return "<remove>\n<stat stat-id=\"" + std::to_string(stat->getStatId()) + "\"/>\n</remove>\n";
}

class StatisticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    // The console is registered on the management thread before any node or statistic exists, so
    // it sees every update of a test from the first one on.
    onManagement([this] { Management::instance()->addMonitor(&console_); });
    node_ = Management::instance()->rootNode()->createChild("Stats", "stats", "");
  }
  void TearDown() override {
    node_->destroy();
    // With no work given, onManagement() serves as a barrier: what was queued before it has run
    // when it returns. Here the node's destruction is finished before the management goes. The
    // console is a member of the fixture and outlives both.
    onManagement();
    Management::destroy();
  }

  // Removes the statistic and waits until it is gone.
  void remove(Statistic* stat) {
    // Built first, because the id must be read while the statistic still exists; after
    // removeStatistic() the pointer may no longer be used.
    const std::string removal = statRemoval(stat);
    node_->removeStatistic(stat);
    EXPECT_TRUE(console_.awaitText(removal));
  }

  std::string nodeId() const { return std::to_string(node_->getNodeId()); }

  TestConsole console_;
  MgmtNode* node_ = nullptr;
};

TEST_F(StatisticTest, EachClassWritesItsAttributesInOrder) {
  const SystemTime passed(2008, 3, 5, 9, 7, 2, 250);
  struct Case {
    // A factory rather than an object, so each statistic is created only when its turn in the loop
    // comes.
    std::function<Statistic*()> make;
    std::string attributes;  // "{id}", "{now}" and "{parent}" stand for what varies
  };
  const Case cases[] = {
      {[] { return new IntStatistic("Users", -5, "users", "Connected users", 0); },
       "stat-id=\"{id}\" name=\"Users\" type=\"integer\" value=\"-5\" units=\"users\" "
       "desc=\"Connected users\" parent=\"{parent}\""},
      {[] { return new TextStatistic("Mode", "live & <on>", "", "Current mode", 0); },
       "stat-id=\"{id}\" name=\"Mode\" type=\"text\" value=\"live &amp; &lt;on&gt;\" units=\"\" "
       "desc=\"Current mode\" parent=\"{parent}\""},
      {[&] { return new CountdownStatistic("Start", passed, "ms", "Block start", 0); },
       "stat-id=\"{id}\" name=\"Start\" type=\"countdown\" exec-time=\"2008-03-05 09:07:02.250\" "
       "now=\"{now}\" units=\"ms\" desc=\"Block start\" parent=\"{parent}\""},
  };
  for (const Case& c : cases) {
    Statistic* stat = c.make();
    SCOPED_TRACE(stat->getClassName());
    std::string unattached;
    // Describes the statistic before it has a node, which is why this text is expected to carry
    // parent "0", while the update sent after addStatistic() carries the node's id.
    onManagement([&] {
      Document update("update");
      stat->describe(update.getRoot()->addElement("stat"));
      HVNString text;
      update.getRoot()->write(text);
      unattached = text.c_str();
    });
    node_->addStatistic(stat);
    ASSERT_TRUE(console_.awaitUpdates(stat, 1));
    const std::string attached = console_.updatesOf(stat)[0];
    for (const auto& [text, parent] :
         {std::pair{unattached, std::string("0")}, std::pair{attached, nodeId()}}) {
      std::string expected = "\n<update>\n  <stat " + c.attributes + "/>\n</update>";
      auto replace = [&](const std::string& key, const std::string& value) {
        size_t at = expected.find(key);
        // Not every text has every placeholder: only the countdown has "{now}". Calling replace()
        // with npos would throw std::out_of_range.
        if (at != std::string::npos) expected.replace(at, key.size(), value);
      };
      replace("{id}", std::to_string(stat->getStatId()));
      replace("{parent}", parent);
      // The time of the description cannot be known beforehand, so it is taken from the text under
      // test and put into the expected one.
      const std::string now = statAttribute(text, "now");
      replace("{now}", now);
      EXPECT_EQ(text, expected);
      if (!now.empty()) {
        // The comparison above accepts whatever "now" holds, since it was copied from the text
        // itself. Only these checks show that it is a real time, and one later than the 2008
        // start.
        SystemTime described{HVNString(now.c_str())};
        EXPECT_TRUE(described.isValid());
        EXPECT_GT(described, passed) << "a passed countdown is sent with both times";
      }
    }
    remove(stat);
  }
}

TEST_F(StatisticTest, WithoutAPeriodEachSetPushesOnce) {
  auto* count = new IntStatistic("Count", 0, "", "", 0);
  auto* mode = new TextStatistic("Mode", "off", "", "", 0);
  auto* start = new CountdownStatistic("Start", SystemTime(2008, 1, 1, 0, 0, 0, 0), "", "", 0);
  node_->addStatistic(count);
  node_->addStatistic(mode);
  node_->addStatistic(start);
  // The statistics were added in order, so once the last one's update has arrived those of the
  // other two have been sent as well.
  ASSERT_TRUE(console_.awaitUpdates(start, 1));
  count->set(1);
  count->set(2);
  mode->set("on");
  start->set(SystemTime(2009, 2, 3, 4, 5, 6, 7));
  // The barrier makes the counts below exact: all pushes queued by the sets have run, so a missing
  // push and a surplus one both show. For count that is 1 attach + 2 sets = 3.
  onManagement();
  auto counts = console_.updatesOf(count);
  ASSERT_EQ(counts.size(), 3u) << "the attach, then one per set";
  // Each push shows the value of when it runs: the first may already show the second set.
  EXPECT_EQ(statAttribute(counts[2], "value"), "2");
  auto modes = console_.updatesOf(mode);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(statAttribute(modes[1], "value"), "on");
  auto starts = console_.updatesOf(start);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(statAttribute(starts[1], "exec-time"), "2009-02-03 04:05:06.007");
  remove(count);
  remove(mode);
  remove(start);
}

TEST_F(StatisticTest, APeriodicStatisticPushesEveryPeriodAttachedOrNot) {
  auto* pending = new IntStatistic("Pending", 1, "", "", 20);
  ASSERT_TRUE(console_.awaitUpdates(pending, 2));
  // This snapshot is taken before addStatistic(), so no attached push can be among its updates.
  for (const std::string& update : console_.updatesOf(pending)) {
    EXPECT_EQ(statAttribute(update, "parent"), "0") << "pushed before it was attached";
  }
  node_->addStatistic(pending);
  // Looks at the newest update instead of a fixed index, because pushes keep arriving every 20 ms.
  // There is a last element, as two updates were awaited above.
  auto attachedPush = [&](const std::string& value) {
    return waitUntil([&] {
      auto updates = console_.updatesOf(pending);
      return statAttribute(updates.back(), "parent") == nodeId() &&
             statAttribute(updates.back(), "value") == value;
    });
  };
  EXPECT_TRUE(attachedPush("1"));
  pending->set(9);
  EXPECT_TRUE(attachedPush("9")) << "the next periodic push shows the new value";
  remove(pending);
}

TEST_F(StatisticTest, ASetOnAPeriodicStatisticSendsNothingAtOnce) {
  // A period of one minute is far longer than the test should take, so the single update is the
  // attach's and a push caused by set() would show as a second one.
  auto* pending = new IntStatistic("Pending", 1, "", "", 60000);
  node_->addStatistic(pending);
  ASSERT_TRUE(console_.awaitUpdates(pending, 1));
  pending->set(2);
  onManagement();
  EXPECT_EQ(console_.updatesOf(pending).size(), 1u);
  remove(pending);
}

TEST_F(StatisticTest, RemovingAPeriodicStatisticEndsItsPushes) {
  auto* removed = new IntStatistic("Removed", 1, "", "", 20);
  auto* clock = new IntStatistic("Clock", 1, "", "", 20);
  node_->addStatistic(removed);
  node_->addStatistic(clock);
  ASSERT_TRUE(console_.awaitUpdates(removed, 2));
  const std::string removal = statRemoval(removed);
  // Unlike the marker in updatesOf(), this one matches any text that names the id, whatever its
  // element. The removal text matches too, so the loop below starts one past it.
  const std::string marker = "stat-id=\"" + std::to_string(removed->getStatId()) + "\"";
  remove(removed);
  // Pushes of the same period on the same thread: had the removed one survived, it would have
  // pushed by the time the other has pushed three more times.
  const size_t clockBefore = console_.updatesOf(clock).size();
  ASSERT_TRUE(console_.awaitUpdates(clock, clockBefore + 3));
  auto texts = console_.texts();
  auto after = std::find(texts.begin(), texts.end(), removal);
  ASSERT_NE(after, texts.end());
  for (++after; after != texts.end(); ++after) {
    EXPECT_EQ(after->find(marker), std::string::npos) << *after;
  }
  remove(clock);
}

TEST_F(StatisticTest, AFailedPushIsWrittenToTheCrashFile) {
  TempTraceDir dir;
  auto* flaky = new FlakyStatistic(0);
  node_->addStatistic(flaky);
  ASSERT_TRUE(console_.awaitUpdates(flaky, 1));
  flaky->setMode(FlakyStatistic::kThrowsOVException);
  flaky->changed();
  // Must come before the next setMode(). Otherwise the first push could run when the mode is
  // already kThrowsOther, and the crash file would hold the unknown error twice.
  onManagement();
  flaky->setMode(FlakyStatistic::kThrowsOther);
  flaky->changed();
  onManagement();
  EXPECT_EQ(dir.crashLines(),
            (std::vector<std::string>{"Received an OVException executing the StatUpdateTask for "
                                      "\"mgmt_test::FlakyStatistic\".  describe failed",
                                      "Received an unknown error executing the StatUpdateTask for "
                                      "\"mgmt_test::FlakyStatistic\"."}));
  // The one update is the attach's: a failed push sends nothing to the console, not even a partial
  // text.
  EXPECT_EQ(console_.updatesOf(flaky).size(), 1u);
  flaky->setMode(FlakyStatistic::kWorks);
  remove(flaky);
}

TEST_F(StatisticTest, APeriodicStatisticStopsPushingAfterAFailure) {
  TempTraceDir dir;
  auto* flaky = new FlakyStatistic(20);
  auto* clock = new IntStatistic("Clock", 1, "", "", 20);
  node_->addStatistic(flaky);
  node_->addStatistic(clock);
  ASSERT_TRUE(console_.awaitUpdates(flaky, 2));
  flaky->setMode(FlakyStatistic::kThrowsOVException);
  // The mode stays on throwing, so a task that was scheduled again would add a second crash line
  // within about 20 ms. Three more pushes of the clock give it time to do so.
  ASSERT_TRUE(waitUntil([&] { return dir.crashLines().size() == 1; }));
  const size_t flakyPushes = console_.updatesOf(flaky).size();
  const size_t clockBefore = console_.updatesOf(clock).size();
  ASSERT_TRUE(console_.awaitUpdates(clock, clockBefore + 3));
  EXPECT_EQ(dir.crashLines().size(), 1u) << "the failed task is not scheduled again";
  EXPECT_EQ(console_.updatesOf(flaky).size(), flakyPushes);
  flaky->setMode(FlakyStatistic::kWorks);
  remove(flaky);
  remove(clock);
}

TEST_F(StatisticTest, AFailedAttachIsWrittenToTheCrashFileAndTheRemovalStillWorks) {
  TempTraceDir dir;
  auto* ovFails = new FlakyStatistic(0);
  auto* otherFails = new FlakyStatistic(0);
  // The modes are set before the statistics are added, so the very first push, the one made by the
  // attach, is what fails.
  ovFails->setMode(FlakyStatistic::kThrowsOVException);
  otherFails->setMode(FlakyStatistic::kThrowsOther);
  node_->addStatistic(ovFails);
  node_->addStatistic(otherFails);
  onManagement();
  // These lines name MgmtNode::StatUpdateTask, unlike those of a failed change or periodic push.
  // The OVException line gives the statistic's name, the other one its class.
  EXPECT_EQ(dir.crashLines(),
            (std::vector<std::string>{
                "Received an OVException executing the MgmtNode::StatUpdateTask for \"Flaky\".  "
                "describe failed",
                "Received an excption executing the MgmtNode::StatUpdateTask for "
                "\"mgmt_test::FlakyStatistic\"."}));
  // The console never got an update for either statistic, yet the removal text must still be sent,
  // and remove() waits for it.
  remove(ovFails);
  remove(otherFails);
}

}  // namespace
