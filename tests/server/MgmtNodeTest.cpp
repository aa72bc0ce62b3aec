// Management tree: node descriptions, the order consoles see changes in, reference counting,
// logging, the command base, and shut-down paths, on a running management reactor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Events.h"
#include "runtime/SystemTime.h"
#include "server/cluster/Command.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Monitor.h"
#include "server/cluster/Statistic.h"
#include "tests/runtime/TestSupport.h"
#include "tests/server/ManagementTestSupport.h"

namespace {

using AdvXMLParser::Document;
using AdvXMLParser::Element;

// Collects what the management thread sends; read from the test thread.
class TextSink {
 public:
  void add(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.push_back(std::move(text));
  }
  // Copies the list under the lock, so the test can walk it while the management thread adds more.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_.size();
  }
  // The texts from index `from` on, once there are `count` of them (bounded wait).
  std::vector<std::string> awaitFrom(size_t from, size_t count) {
    // A timeout marks the test as failed but does not stop it, so the code below must cope with a
    // list that is too short.
    EXPECT_TRUE(waitUntil([&] { return size() >= from + count; }));
    auto all = texts();
    // The start is capped at the list's size: asking from index 4 with three texts there gives an
    // empty result instead of an iterator past the end. Texts beyond the awaited count are
    // returned too, so a surplus message fails an exact comparison.
    return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class TestConsole : public Monitor, public TextSink {
 public:
  // The length decides how much is kept, and the stored text has no zero byte at its end, so
  // expected texts are written without one.
  void sendText(const char* text, uint32_t length) override { add(std::string(text, length)); }
};

class TestErrorLog : public ErrorLog, public TextSink {
 public:
  // The record is written as an element of its own, so its text starts with a line break and has
  // no surrounding msg element.
  void writeRecord(Element* record) override {
    HVNString text;
    record->write(text);
    add(text.c_str());
  }
};

// A command that describes itself with its id, a name and its parent.
class NamedCommand : public Command {
 public:
  explicit NamedCommand(std::string name) : name_(std::move(name)) {}
  void generateDescription(Element* command) override {
    command->setAttribute("cmd-id", getCommandId());
    command->setAttribute("name", name_.c_str());
    command->setAttribute("parent", parentId());
  }

 private:
  std::string name_;
};

// Overrides nothing, so calls to it reach the base class's own answers.
class BareCommand : public Command {};

std::string id(int32_t value) { return std::to_string(value); }

// Reads the id from the node, so it must be called while the node is alive. Removals differ in
// layout and are compared byte for byte: this one has a tab and no final line break, those of
// statistics and commands the reverse.
std::string nodeRemoval(const MgmtNode* node) {
  return "<remove>\n\t<node node-id=\"" + id(node->getNodeId()) + "\"/>\n</remove>";
}

std::string statRemoval(const Statistic* stat) {
  return "<remove>\n<stat stat-id=\"" + id(stat->getStatId()) + "\"/>\n</remove>\n";
}

std::string commandRemoval(const Command* command) {
  return "<remove>\n<command cmd-id=\"" + id(command->getCommandId()) + "\"/>\n</remove>\n";
}

// The assoc-name attribute is left out when it is empty; it is not written as an empty value.
std::string nodeElement(const MgmtNode* node, const std::string& name, const std::string& moniker,
                        const std::string& assoc, const MgmtNode* parent) {
  return "<node node-id=\"" + id(node->getNodeId()) + "\" name=\"" + name + "\" moniker=\"" +
         moniker + "\"" + (assoc.empty() ? "" : " assoc-name=\"" + assoc + "\"") + " parent=\"" +
         id(parent->getNodeId()) + "\"/>";
}

class MgmtNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Management::create("srv");
    ASSERT_EQ(Management::instance()->start(), 0);
    // The console and the log are attached on the management thread, and the call waits for that,
    // so a test's first change is text 0 in console_.
    onManagement([this] {
      Management::instance()->addMonitor(&console_);
      Management::instance()->setErrorLog(&errors_);
    });
  }
  // Destroys the interface while console_ and errors_ still exist, since it holds pointers to both
  // and may send removals on its way down.
  void TearDown() override { Management::destroy(); }

  MgmtNode* root() { return Management::instance()->rootNode(); }

  TestConsole console_;
  TestErrorLog errors_;
};

TEST_F(MgmtNodeTest, DescribesTheTreeWithOnlyTheListsItHas) {
  // The description is made behind the changes already queued, so they show in it without a
  // separate wait.
  auto describeRoot = [this] {
    std::string text;
    onManagement([&] {
      Document dump("dump");
      root()->describe(dump.getRoot()->addElement("node"));
      HVNString written;
      dump.getRoot()->write(written);
      text = written.c_str();
    });
    return text;
  };
  const std::string rootId = id(root()->getNodeId());
  // A tree with just the root has no children, statistics or commands element, and the root gives
  // its parent as 0.
  EXPECT_EQ(describeRoot(), "\n<dump>\n  <node node-id=\"" + rootId +
                                "\" name=\"srv\" moniker=\"server\" parent=\"0\"/>\n</dump>");

  MgmtNode* slaves = root()->createChild("Slave Servers", "slave_servers", "");
  MgmtNode* slave = slaves->createChild("Slave", "slave_server", "10.0.0.7");
  auto* users = new IntStatistic("Users", 3, "users", "Connected users", 0);
  auto* command = new NamedCommand("Add a slave server");
  slaves->addStatistic(users);
  slaves->addCommand(command);
  // Four updates are due: two nodes, one statistic and one command. Waiting for them fixes the
  // index at which the removals start.
  console_.awaitFrom(0, 4);

  const std::string slavesId = id(slaves->getNodeId());
  const std::vector<std::string> lines = {
      "<dump>",
      "  <node node-id=\"" + rootId + "\" name=\"srv\" moniker=\"server\" parent=\"0\">",
      "    <children>",
      "      <node node-id=\"" + slavesId +
          "\" name=\"Slave Servers\" moniker=\"slave_servers\" parent=\"" + rootId + "\">",
      "        <children>",
      "          <node node-id=\"" + id(slave->getNodeId()) +
          "\" name=\"Slave\" moniker=\"slave_server\" assoc-name=\"10.0.0.7\" parent=\"" +
          slavesId + "\"/>",
      "        </children>",
      "        <statistics>",
      "          <stat stat-id=\"" + id(users->getStatId()) +
          "\" name=\"Users\" type=\"integer\" value=\"3\" units=\"users\" "
          "desc=\"Connected users\" parent=\"" +
          slavesId + "\"/>",
      "        </statistics>",
      "        <commands>",
      "          <command cmd-id=\"" + id(command->getCommandId()) +
          "\" name=\"Add a slave server\" parent=\"" + slavesId + "\"/>",
      "        </commands>",
      "      </node>",
      "    </children>",
      "  </node>",
      "</dump>"};
  std::string expected;
  // Each line gets its break in front, as the writer does it, so the text begins with a line break
  // and ends without one.
  for (const std::string& line : lines) expected += "\n" + line;
  EXPECT_EQ(describeRoot(), expected);

  slaves->removeStatistic(users);
  slaves->removeCommand(command);
  slave->destroy();
  slaves->destroy();
  // Two nodes, the statistic and the command each send a removal, which makes four texts from
  // index 4 on.
  console_.awaitFrom(4, 4);
}

TEST_F(MgmtNodeTest, ANewChildReachesConsolesBeforeWhatIsAddedToIt) {
  MgmtNode* child = root()->createChild("Events", "events", "");
  auto* stat = new TextStatistic("Mode", "live", "", "Current mode", 0);
  auto* command = new NamedCommand("End Event");
  child->addStatistic(stat);
  child->addCommand(command);
  const std::string childId = id(child->getNodeId());
  EXPECT_EQ(
      console_.awaitFrom(0, 3),
      (std::vector<std::string>{
          "\n<update>\n  " + nodeElement(child, "Events", "events", "", root()) + "\n</update>",
          "\n<update>\n  <stat stat-id=\"" + id(stat->getStatId()) +
              "\" name=\"Mode\" type=\"text\" value=\"live\" units=\"\" "
              "desc=\"Current mode\" parent=\"" +
              childId + "\"/>\n</update>",
          "\n<update>\n  <command cmd-id=\"" + id(command->getCommandId()) +
              "\" name=\"End Event\" parent=\"" + childId + "\"/>\n</update>"}));
  // The id is kept in a local because the second lookup comes after the command has been deleted.
  const int32_t commandId = command->getCommandId();
  Command* found = nullptr;
  // The registry is searched on the management thread, behind the queued addCommand(), so the
  // command has been registered by then.
  onManagement([&] { found = Management::instance()->findCommand(commandId); });
  EXPECT_EQ(found, command) << "an attached command is registered";

  // The removals delete what they remove: the expected texts are made first.
  const std::vector<std::string> removals = {commandRemoval(command), statRemoval(stat),
                                             nodeRemoval(child)};
  child->removeCommand(command);
  child->removeStatistic(stat);
  child->destroy();
  EXPECT_EQ(console_.awaitFrom(3, 3), removals);
  onManagement([&] { found = Management::instance()->findCommand(commandId); });
  EXPECT_EQ(found, nullptr) << "a removed command is unregistered";
}

TEST_F(MgmtNodeTest, DestroyedNodeStaysUntilItsLastStatisticIsRemoved) {
  MgmtNode* child = root()->createChild("Users", "users", "");
  auto* stat = new IntStatistic("Count", 0, "", "", 0);
  child->addStatistic(stat);
  console_.awaitFrom(0, 2);
  child->destroy();
  // Waits until the release has been handled. Without this, the unchanged count would prove only
  // that it had not run yet.
  onManagement();
  EXPECT_EQ(console_.size(), 2u) << "nothing is sent while the statistic holds the node";
  const std::string expectedStat = statRemoval(stat);
  const std::string expectedNode = nodeRemoval(child);
  // Removing the statistic gives up the last reference to the node, so one call leads to two
  // texts, the statistic's first.
  child->removeStatistic(stat);
  EXPECT_EQ(console_.awaitFrom(2, 2), (std::vector<std::string>{expectedStat, expectedNode}));
}

TEST_F(MgmtNodeTest, ReferencesOfChildrenCommandsAndAddRefKeepANodeAndReleaseItsParent) {
  MgmtNode* parent = root()->createChild("Block", "block", "");
  MgmtNode* child = parent->createChild("Playtime", "playtime", "");
  auto* command = new NamedCommand("Make active playtime");
  child->addCommand(command);
  console_.awaitFrom(0, 3);
  // The three removal texts are made now, because the objects they read ids from are gone by the
  // time they are compared.
  const std::string parentGone = nodeRemoval(parent);
  const std::string childGone = nodeRemoval(child);
  const std::string commandGone = commandRemoval(command);

  // The count goes from 3 to 2 with the first destroy(), stays at 2 with the second, and drops to
  // 1 with removeCommand(). The releaseReference() further down takes it to 0.
  EXPECT_EQ(child->addRef(), 3);  // creator, command, this one
  // The parent has lost its creator's reference, but the child still holds one, so no removal is
  // sent for it yet.
  parent->destroy();
  child->destroy();
  child->destroy();   // a second shut-down path gives up nothing more
  root()->destroy();  // the root is Management's
  child->removeCommand(command);
  EXPECT_EQ(console_.awaitFrom(3, 1), (std::vector<std::string>{commandGone}));
  onManagement();
  EXPECT_EQ(console_.size(), 4u) << "the addRef reference still holds the child, and it the parent";

  child->releaseReference();
  // The child goes first and then gives up its hold on the parent, so the parent's removal comes
  // second.
  EXPECT_EQ(console_.awaitFrom(4, 2), (std::vector<std::string>{childGone, parentGone}));
  onManagement();
  EXPECT_EQ(console_.size(), 6u) << "the root is never removed";
}

// Consoles get levels 0-3 without "path"; the errors log gets 0, 1 and 3 with it.
TEST_F(MgmtNodeTest, LogLevelsReachConsolesAndTheErrorsLog) {
  struct Case {
    int level;
    const char* element;  // null: nothing is sent
    bool toErrorLog;
  };
  // Levels 2 and 3 are both written as info, and what sets them apart is whether the errors log
  // gets them. Levels 7 and -1 lie outside the range on either side and must be dropped.
  const Case cases[] = {{0, "error", true}, {1, "warn", true},   {2, "info", false},
                        {3, "info", true},  {7, nullptr, false}, {-1, nullptr, false}};
  MgmtNode* child = root()->createChild("Event Registry", "event_registry", "");
  console_.awaitFrom(0, 1);
  // The peer's text travels as an argument; the writer escapes it.
  const std::string peerText = "100% <odd> & \"%s%n\"";
  const std::string escaped = "100% &lt;odd&gt; &amp; &quot;%s%n&quot;";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const size_t consoleBefore = console_.size();
    const size_t errorsBefore = errors_.size();
    child->log(c.level, "level %d: %s", c.level, peerText.c_str());
    // Lets the message go through before the counts are compared, so that an unchanged count
    // really means nothing was sent.
    onManagement();
    if (c.element == nullptr) {
      EXPECT_EQ(console_.size(), consoleBefore);
      EXPECT_EQ(errors_.size(), errorsBefore);
      continue;
    }
    auto sent = console_.awaitFrom(consoleBefore, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The time cannot be known in advance, so it is read from the message, checked to be valid and
    // then put into the expected text. The rest is still compared exactly.
    auto msg = Document::parse(HVNString(sent[0].c_str()));
    Element* entry = msg->getRoot()->getElement(c.element);
    const std::string time = entry->getAttribute("time").c_str();
    EXPECT_TRUE(SystemTime(HVNString(time.c_str())).isValid()) << time;
    const std::string attributes = " time=\"" + time + "\" node-id=\"" + id(child->getNodeId()) +
                                   "\" text=\"level " + std::to_string(c.level) + ": " + escaped +
                                   "\"";
    EXPECT_EQ(sent[0], "\n<msg>\n  <" + std::string(c.element) + attributes + "/>\n</msg>");
    if (!c.toErrorLog) {
      EXPECT_EQ(errors_.size(), errorsBefore);
      continue;
    }
    // The log's record has the same attributes as the console's message, followed by the path,
    // which lists the nodes from the root down.
    EXPECT_EQ(errors_.awaitFrom(errorsBefore, 1),
              (std::vector<std::string>{"\n<" + std::string(c.element) + attributes +
                                        " path=\"\\srv\\Event Registry\"/>"}));
  }
  child->destroy();
}

TEST_F(MgmtNodeTest, QueuedMessagesOfAReleasedNodeKeepItsPathAndId) {
  MgmtNode* parent = root()->createChild("Master Events", "master_events", "");
  MgmtNode* child = parent->createChild("Show", "event", "");
  console_.awaitFrom(0, 2);
  const std::string childId = id(child->getNodeId());
  const std::string childGone = nodeRemoval(child);
  // Hold the management thread so that the message and the release wait in one queue.
  platform::AutoResetEvent release;
  // The wait is limited to ten seconds so that a failing test cannot block the management thread
  // for good. The task and the event are locals used by that thread; the texts awaited below come
  // after the task, so it has finished with them.
  LambdaTask hold([&] { release.wait(10000); });
  Management::instance()->queueTask(&hold);
  // The message is queued ahead of the releases, so the node is still there when its path and id
  // are needed.
  child->log(3, "ended");
  child->destroy();
  parent->destroy();
  release.set();
  // Three texts are due: the message, the child's removal and then the parent's, which had to wait
  // for the child.
  auto sent = console_.awaitFrom(2, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("node-id=\"" + childId + "\" text=\"ended\""), std::string::npos);
  EXPECT_EQ(sent[1], childGone);
  auto records = errors_.awaitFrom(0, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("node-id=\"" + childId +
                            "\" text=\"ended\" path=\"\\srv\\Master "
                            "Events\\Show\"/>"),
            std::string::npos)
      << records[0];
}

// Once the management reactor has closed, every tree task is cancelled at once on the caller's
// thread and still does its work; LeakSanitizer checks that nothing is left behind.
TEST_F(MgmtNodeTest, AfterTheReactorClosedTreeWorkStillHappensOnTheCallersThread) {
  MgmtNode* child = root()->createChild("Scheduler", "scheduler", "");
  // With a period of 60000 ms no push comes due during the test. The period of 0 on the next
  // statistic means that it is sent when its value changes.
  auto* periodic = new IntStatistic("Pending", 1, "", "", 60000);
  auto* onChange = new IntStatistic("Loaded", 1, "", "", 0);
  auto* command = new NamedCommand("Refresh pending events");
  child->addStatistic(periodic);
  child->addStatistic(onChange);
  child->addCommand(command);
  console_.awaitFrom(0, 4);
  ASSERT_EQ(Management::instance()->stop(), 0);
  // Texts up to here were sent by the running reactor. The index separates them from what the
  // calling thread sends itself.
  const size_t before = console_.size();

  // Made after the close: its periodic push is cancelled at once and stays its to delete.
  auto* late = new IntStatistic("Late", 4, "", "", 20);
  onChange->set(2);  // the one-shot push is cancelled and deletes itself
  child->log(0, "dropped");
  MgmtNode* grandchild = child->createChild("Pending Event", "pending_event", "");
  child->addStatistic(late);
  // Made before the removals, while the ids can still be read. The list has no entry for the
  // changed value or the logged message, because both are dropped once the reactor has closed.
  const std::vector<std::string> expected = {
      "\n<update>\n  " + nodeElement(grandchild, "Pending Event", "pending_event", "", child) +
          "\n</update>",
      "\n<update>\n  <stat stat-id=\"" + id(late->getStatId()) +
          "\" name=\"Late\" type=\"integer\" value=\"4\" units=\"\" desc=\"\" parent=\"" +
          id(child->getNodeId()) + "\"/>\n</update>",
      statRemoval(periodic),
      statRemoval(onChange),
      commandRemoval(command),
      nodeRemoval(grandchild),
      statRemoval(late),
      nodeRemoval(child)};
  child->removeStatistic(periodic);
  child->removeStatistic(onChange);
  child->removeCommand(command);
  grandchild->destroy();
  // The late statistic still holds the node, so nothing is sent here. The node's removal comes
  // last, after that of the statistic.
  child->destroy();
  child->removeStatistic(late);
  // No wait: all of it happened on this thread before the calls returned.
  auto sent = console_.texts();
  // Cuts off the texts sent before the close, so the rest can be compared as one list.
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(errors_.size(), 0u) << "messages of a closed reactor are dropped";
}

TEST_F(MgmtNodeTest, RemovingWhatIsNotListedChangesNothing) {
  TempTraceDir dir;
  MgmtNode* child = root()->createChild("Playtimes", "playtimes", "");
  // Neither object was added to the node, so the node never takes them over and the test keeps
  // ownership.
  auto stranger = std::make_unique<IntStatistic>("Stranger", 0, "", "", 0);
  auto unlisted = std::make_unique<NamedCommand>("Unlisted");
  child->removeStatistic(stranger.get());  // silently ignored
  child->removeCommand(unlisted.get());    // throws on the management thread
  onManagement();
  EXPECT_EQ(console_.size(), 1u) << "only the node's own update";
  auto lines = dir.traceLines();
  // Exactly one line means that the unlisted statistic left no trace, while the command's
  // exception was caught and reported by the task loop.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(traceText(lines[0]),
            "Caught OVException when executing task in taskIter. : TList::remove(): value does "
            "not exist");
  const std::string childGone = nodeRemoval(child);
  child->destroy();  // neither removal released a reference
  EXPECT_EQ(console_.awaitFrom(1, 1), (std::vector<std::string>{childGone}));
}

TEST(Command, BaseCountsIdsAndReportsCallsOnlyAConcreteCommandAnswers) {
  TempTraceDir dir;
  BareCommand first, second;
  // Ids are handed out one after the other at construction, so no other command may be created
  // between these two.
  EXPECT_EQ(second.getCommandId(), first.getCommandId() + 1);
  EXPECT_GT(first.getCommandId(), 0);
  EXPECT_TRUE(first.isEnabled());
  EXPECT_EQ(first.parentId(), 0);
  Document args("args");
  // The base class answers with false and a trace line instead of failing hard, so a command that
  // lacks an override does not bring the process down.
  EXPECT_FALSE(first.execute(args.getRoot()));
  first.generateDescription(args.getRoot());
  // The base description leaves the element untouched: not even the id is written unless a
  // concrete command does it.
  EXPECT_FALSE(args.getRoot()->hasAttribute("cmd-id"));
  auto lines = dir.traceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(traceText(lines[0]), "Old pure virtual function call: Command::execute");
  EXPECT_EQ(traceText(lines[1]), "Old pure virtual function call: Command::generateDescription");
}

TEST(Management, IsOnePerProcessAndStartsNothingItCannotEnd) {
  Management* management = Management::create("solo");
  EXPECT_EQ(Management::instance(), management);
  EXPECT_EQ(management->rootNode()->getPath(), HVNString("\\solo"));
  // The second create() must throw and leave the first interface in place, as the calls after it
  // still use it.
  EXPECT_EQ(thrownText([] { Management::create("second"); }),
            "Management::create(): the management interface exists already");
  // Never started: what was queued is still run or cancelled before the root goes.
  MgmtNode* child = management->rootNode()->createChild("Orphan", "orphan", "");
  // The path can be read at once although the reactor has never run, so it does not depend on the
  // queued work that adds the child.
  EXPECT_EQ(child->getPath(), HVNString("\\solo\\Orphan"));
  child->destroy();
  Management::destroy();
  EXPECT_EQ(Management::instance(), nullptr);
}

}  // namespace
