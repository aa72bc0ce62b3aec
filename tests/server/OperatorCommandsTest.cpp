// Operator commands run as a console runs them: found by id on the management thread and
// executed there with an "args" element, against running events and a configuration service on
// 127.0.0.1; and commands that a console executes after their event or trigger has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/cluster/AddSlaveCommand.h"
#include "server/cluster/Command.h"
#include "server/engine/ChangeMode.h"
#include "server/engine/EventLogic.h"
#include "tests/server/SchedulerTestSupport.h"

namespace {

using AdvXMLParser::Document;
using AdvXMLParser::Element;

// A console's arguments: arg-id and value, in document order.
using Args = std::vector<std::pair<int, std::string>>;

// A unique_ptr calls its deleter only for a non-null pointer, so an empty EventRef needs no check
// here. The reference goes back through release(); deleting the event would take it away from
// whatever else still uses it.
struct EventRelease {
  void operator()(EventLogic* event) const { event->release(); }
};
// A reference on a running event, given back however the test ends.
using EventRef = std::unique_ptr<EventLogic, EventRelease>;

// The milliseconds are written out because tests compare this text exactly with what a trigger's
// time prints and with the default that its update command offers.
constexpr char kFarFuture[] = "2999-01-01 00:00:00.000";

// The block's XML and the paths into the management tree both take the name from here. If they
// differed, node lookups would find nothing.
std::string blockName(int blockId) { return "Show " + std::to_string(blockId); }

// Playtime 1 "First" (current, default mode 1) with the trigger "Segment 5" far ahead, and
// playtime 2 "Second" (default mode 3) without triggers.
std::string block(int blockId) {
  // Each playtime gets event-id 7, so a test that serves a playtime with another event-id can tell
  // that the download replaced this configuration.
  return "<block block-id='" + std::to_string(blockId) + "' block-name='" + blockName(blockId) +
         "'><playtimes>"
         "<playtime playtime-id='1' event-id='7' playtime-name='First' default-mode='1'>" +
         VESSIK_WAITING_SCRIPT + "<segment-times><segment label='Segment 5' time='" + kFarFuture +
         "' mode='5'/></segment-times></playtime>"
         "<playtime playtime-id='2' event-id='7' playtime-name='Second' default-mode='3'>" +
         VESSIK_WAITING_SCRIPT + "</playtime></playtimes></block>";
}

// What a master, server 1, sends a new slave of the block.
std::string startMessage(int blockId) {
  // The clock is read once so that mode-time and now-time are the same instant. Two readings could
  // make the mode appear to have begun slightly before or after the master's "now".
  const std::string now = SystemTime::now().text().c_str();
  return "<start-message master-id='1' block-id='" + std::to_string(blockId) +
         "' playtime-id='1' mode='1' mode-time='" + now + "' now-time='" + now +
         "' use-slaves='false' ship-logs='false'>" + block(blockId) + "</start-message>";
}

// Returns a copy, so the text stays usable after the document that owns the element has gone.
std::string attribute(Element* element, const char* name) {
  return element->getAttribute(name).c_str();
}

// The "args" element of a console's "exec-cmd".
std::unique_ptr<Document> argsDocument(const Args& args) {
  // Each pair becomes its own "arg" element, even when an id repeats. Tests rely on this to send
  // the same argument twice, as in {1, "99"} followed by {1, "0043"}.
  auto document = std::make_unique<Document>("args");
  for (const auto& [argId, value] : args) {
    Element* arg = document->getRoot()->addElement("arg");
    arg->setAttribute("arg-id", argId);
    arg->setAttribute("value", value.c_str());
  }
  return document;
}

// Serializes the element with its children, so a description is compared as the complete text,
// with attribute order and escaping included.
std::string written(Element* element) {
  HVNString text;
  element->write(text);
  return text.c_str();
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, since an empty string is found at each position and
// the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class OperatorCommandsTest : public SchedulerFixture {
 protected:
  // The service is up and its list is set to empty before the scheduler starts, so the scheduler's
  // first look does not depend on timing, and the events in a test come from the test itself.
  void SetUp() override {
    SchedulerFixture::SetUp();
    startService();
    serveList({});
    startScheduler();
  }

  // A master is created from the bare block, a slave from the start message that wraps the same
  // block. Both therefore have the same playtimes and trigger, and differences in their nodes come
  // from the role.
  EventLogic* startMaster(int blockId) { return start(block(blockId), true); }
  EventLogic* startSlave(int blockId) { return start(startMessage(blockId), false); }
  // Returns null after recording a failure, because a fatal gtest assertion cannot be used in a
  // function that returns a value. Callers that use the pointer assert on it first. The pointer is
  // plain and carries no reference for the caller to release.
  EventLogic* start(const std::string& text, bool asMaster) {
    auto document = Document::parse(HVNString(text.c_str()));
    EventLogic* event = registry_->createEvent(document, asMaster, false, false);
    EXPECT_NE(event, nullptr);
    // Work queued on the event by its creation is let through first, so that a test does not look
    // at a half-started event.
    if (event != nullptr) settle(event);
    return event;
  }
  // Waits until everything queued on the event before has run.
  static void settle(EventLogic* event) {
    // The empty task lines up behind earlier work on the event's reactor. When it has run, that
    // earlier work has run too.
    runOnReactor(*event, [] {});
  }
  // Wraps the lookup's pointer at once so that it is released on each path out of a test. The
  // result is empty when no event runs for the block.
  static EventRef running(int32_t blockId) {
    return EventRef(EventRegistry::retrieveRunningEvent(blockId));
  }
  static EventRef awaitRunning(int32_t blockId) {
    EventRef event;
    // Each poll assigns a new result and releases the one before, so the reference from the
    // successful poll is the one kept. If the wait runs out the result is null, which callers must
    // check.
    waitUntil([&] { return (event = running(blockId)) != nullptr; });
    return event;
  }
  // Runs `read` on the event's own thread, so event state is not read while the event changes it.
  // The task refers to locals of this call, which works because runOnReactor returns only after
  // the task has run. T needs a default value to start from.
  template <typename T>
  static T onEvent(EventLogic* event, const std::function<T()>& read) {
    T value{};
    runOnReactor(*event, [&] { value = read(); });
    return value;
  }
  // Gives a playtime's triggers as one line in list order, for example "Segment 5 2999-01-01
  // 00:00:00.000 mode 5 Pending;". An existing playtime without triggers gives "", which differs
  // from the "(no playtime)" of an unknown id.
  static std::string changesOf(EventLogic* event, int32_t playtimeId) {
    return onEvent<std::string>(event, [&] {
      std::string text;
      PlaytimeConfig* playtime = event->getBlockConfig().findPlaytime(playtimeId);
      // The explicit std::string keeps both returns of the lambda the same type; a bare literal
      // would break the deduction of its return type.
      if (playtime == nullptr) return std::string("(no playtime)");
      for (TList<ChangeMode*>::Iterator it(playtime->getChangeModes()); !it.isDone(); it.Step()) {
        text += std::string(it.iterator()->getLabel().c_str()) + " " +
                it.iterator()->getTime().text().c_str() + " mode " +
                std::to_string(it.iterator()->getMode()) + " " +
                it.iterator()->getStatus().c_str() + ";";
      }
      return text;
    });
  }

  // The node reached from the root through these names, in `tree`; the null element when
  // there is none.
  static Element* nodeAt(Document& tree, const std::vector<std::string>& path) {
    // Starts at the tree's top node, which is not part of the path. {"Master Events", "Show 42",
    // "Playtimes"} therefore goes three levels down from it.
    Element* node = tree.getRoot()->getElement("node");
    for (const std::string& name : path) {
      // A name that is not found leaves the null element here. The remaining names are then looked
      // up on that element and find nothing either, so the loop needs no early exit. Among
      // children with the same name the last one wins.
      Element* next = Element::null();
      for (Element* child : node->getElement("children")->elements("node")) {
        if (child->getAttribute("name") == HVNString(name.c_str())) next = child;
      }
      node = next;
    }
    return node;
  }
  // Returns the first command of that name, or the null element, which callers recognize with
  // isNull(). The result points into the dumped document and must not outlive it.
  static Element* commandOn(Element* node, const std::string& name) {
    for (Element* command : node->getElement("commands")->elements("command")) {
      if (command->getAttribute("name") == HVNString(name.c_str())) return command;
    }
    return Element::null();
  }
  // Keeps the order of the document, since tests compare the order in which a console lists the
  // commands as well as their names.
  static std::vector<std::string> commandNames(Element* node) {
    std::vector<std::string> names;
    for (Element* command : node->getElement("commands")->elements("command")) {
      names.push_back(command->getAttribute("name").c_str());
    }
    return names;
  }
  // The id of the command of that name on the node at path, 0 when there is none.
  static int32_t commandId(const std::vector<std::string>& path, const std::string& name) {
    // Takes a new dump on each call, because ids change when a command is replaced. The id is
    // converted to a number before the document goes out of scope. A missing command has no
    // "cmd-id" text, and atoi turns that into 0.
    std::unique_ptr<Document> tree = dumpTree();
    return std::atoi(commandOn(nodeAt(*tree, path), name)->getAttribute("cmd-id").c_str());
  }
  // Also looks at a new dump each time, so it can be polled until a node appears or goes.
  static bool hasNode(const std::vector<std::string>& path) {
    std::unique_ptr<Document> tree = dumpTree();
    return !nodeAt(*tree, path)->isNull();
  }

  // On the management thread, as a console's "exec-cmd" would: false when no command has the
  // id.
  static bool executeNow(int32_t commandId, const Args& args) {
    // Finding and executing happen in one turn of the management thread, so a removal queued there
    // cannot come between them. Call this from inside onManagement only.
    Command* command = Management::instance()->findCommand(commandId);
    if (command == nullptr) return false;
    // The temporary document lives until the end of this statement, so the command's arguments are
    // valid for the whole of execute() but not after it.
    command->execute(argsDocument(args)->getRoot());
    return true;
  }
  // Executes it and waits until the lines it logged have reached the console.
  static void execute(int32_t commandId, const Args& args = {}) {
    // The second, empty turn queues behind the work that the command itself put on the management
    // thread, so a test can look at the messages straight after this returns.
    onManagement([&] { EXPECT_TRUE(executeNow(commandId, args)) << "command " << commandId; });
    onManagement();
  }
  // Looks the id up anew for each call. The fatal assertion leaves only this helper: the test is
  // marked as failed but goes on with its next line.
  static void run(const std::vector<std::string>& path, const std::string& name,
                  const Args& args = {}) {
    const int32_t id = commandId(path, name);
    ASSERT_NE(id, 0) << "no command \"" << name << "\"";
    execute(id, args);
  }

  // The texts of the operator messages from the console's text `from` on that contain part,
  // download failures left out.
  std::vector<std::string> messagesSince(size_t from, const std::string& part) {
    // `from` is an index obtained from mark() before the action under test, so messages of earlier
    // cases are not counted again.
    std::vector<std::string> found;
    const std::vector<std::string> texts = console_.texts();
    for (size_t i = from; i < texts.size(); ++i) {
      std::unique_ptr<Document> document;
      try {
        // The console also receives texts that are not XML documents, so a failed parse means "not
        // a message" and is skipped instead of failing the test.
        document = Document::parse(HVNString(texts[i].c_str()));
      } catch (const AdvXMLParser::ParsingException&) {
        continue;
      }
      // Other documents that the console receives have a different root name. One "msg" can hold
      // several entries, and each of them is checked on its own.
      if (!(document->getRoot()->getName() == HVNString("msg"))) continue;
      for (Element* entry : document->getRoot()->elements()) {
        const std::string text = entry->getAttribute("text").c_str();
        // The scheduler's own downloads run beside the commands and report on its node.
        if (text.rfind("Unable to download ", 0) == 0) continue;
        if (text.find(part) != std::string::npos) found.push_back(text);
      }
    }
    return found;
  }
  // The number of texts received so far, which is the index that the next text will get.
  size_t mark() { return console_.texts().size(); }

  // `below` is taken by value because the two upper names are put in front of it: masterPath(42,
  // {"Playtimes"}) gives {"Master Events", "Show 42", "Playtimes"}.
  static std::vector<std::string> masterPath(int blockId, std::vector<std::string> below = {}) {
    below.insert(below.begin(), {"Master Events", blockName(blockId)});
    return below;
  }
  // The same path under the other top node. An event is found under one or the other according to
  // its role, and promotion moves it.
  static std::vector<std::string> slavePath(int blockId, std::vector<std::string> below = {}) {
    below.insert(below.begin(), {"Slave Events", blockName(blockId)});
    return below;
  }
};

// ---- Descriptions ----

TEST_F(OperatorCommandsTest, EveryNodeOffersItsCommandsInOrder) {
  startMaster(42);
  startSlave(43);
  struct NodeCase {
    std::vector<std::string> path;
    std::vector<std::string> commands;
  };
  // Both playtimes are expected to offer the same three commands, although "First" is already the
  // active one.
  const std::vector<std::string> playtimeCommands{"Add a Segment Trigger", "Update configuration",
                                                  "Make active playtime"};
  const std::vector<NodeCase> cases{
      {{"Master Events"}, {"Load an event"}},
      {{"Slave Events"}, {}},
      {masterPath(42), {"End Event"}},
      {masterPath(42, {"Playtimes"}), {"Add a playtime"}},
      {masterPath(42, {"Playtimes", "First"}), playtimeCommands},
      {masterPath(42, {"Playtimes", "Second"}), playtimeCommands},
      {masterPath(42, {"Playtimes", "First", "Segment 5"}),
       {"Update Segment Trigger", "Cancel Segment Trigger"}},
      {slavePath(43), {"Promote to Master", "End Event"}},
      // A slave follows its master's playtimes and triggers: nothing to act on here.
      {slavePath(43, {"Playtimes"}), {}},
      {slavePath(43, {"Playtimes", "First"}), {}},
  };
  // One dump serves all cases, so they describe the same moment.
  std::unique_ptr<Document> tree = dumpTree();
  for (const NodeCase& c : cases) {
    Element* node = nodeAt(*tree, c.path);
    // Without this check a wrong path would pass for a node that is expected to offer no commands,
    // since the null element has none either.
    ASSERT_FALSE(node->isNull()) << c.path.back();
    EXPECT_EQ(commandNames(node), c.commands) << c.path.back();
  }
  // The slave's block holds the trigger just as the master's does, but no node is made for it.
  EXPECT_TRUE(nodeAt(*tree, slavePath(43, {"Playtimes", "First", "Segment 5"}))->isNull());
}

TEST_F(OperatorCommandsTest, EveryCommandDescribesItselfAsConsolesExpect) {
  startMaster(42);
  startSlave(43);
  struct DescriptionCase {
    std::vector<std::string> path;
    std::string name;
    std::string expected;  // # for the command's id, @ for its node's id
  };
  // Shared by the two commands that take a time, so that both must show the same hint to the
  // operator.
  const std::string timeUnits = "units=\"Time (YYYY-MM-DD hh:mm:ss.mmm)\"";
  const std::vector<DescriptionCase> cases{
      {{"Master Events"},
       "Load an event",
       "\n<command cmd-id=\"#\" name=\"Load an event\" prompt=\"This command will download the "
       "configuration and begin execution of a new event.  Do you wish to continue?\" "
       "parent=\"@\" moniker=\"load_event\" enabled=\"1\">\n"
       "  <arg arg-id=\"1\" name=\"Block ID\" value=\"\" units=\"\" desc=\"The unique ID of the "
       "block to load from the database.\"/>\n"
       "  <arg arg-id=\"2\" name=\"Ship Logs\" value=\"true\" units=\"true/false\" desc=\"Is this "
       "a production run that should have its logs shipped?\"/>\n"
       "  <arg arg-id=\"3\" name=\"Use Slave Servers\" value=\"true\" units=\"true/false\" "
       "desc=\"Would you like to use the slave servers specified in the config?\"/>\n"
       "</command>"},
      {slavePath(43), "Promote to Master",
       "\n<command cmd-id=\"#\" name=\"Promote to Master\" prompt=\"This command will promote "
       "this slave server to be the master.  Are you sure you want to continue?\" parent=\"@\" "
       "enabled=\"1\"/>"},
      {masterPath(42), "End Event",
       "\n<command cmd-id=\"#\" name=\"End Event\" prompt=\"This command will terminate this "
       "event on this server.  Are you sure you want to continue?\" parent=\"@\" "
       "enabled=\"1\"/>"},
      {masterPath(42, {"Playtimes"}), "Add a playtime",
       "\n<command cmd-id=\"#\" name=\"Add a playtime\" prompt=\"This command will download the "
       "configuration for an additional playtime and potentially re-arrange the order in which "
       "the playtimes will execute.  Are you sure you want to continue?\" parent=\"@\" "
       "enabled=\"1\">\n"
       "  <arg arg-id=\"1\" name=\"Playtime ID\" value=\"\" units=\"\" desc=\"The unique ID of "
       "the playtime to load from the database.\"/>\n"
       "</command>"},
      {masterPath(42, {"Playtimes", "First"}), "Update configuration",
       "\n<command cmd-id=\"#\" name=\"Update configuration\" prompt=\"This command will "
       "download and update the configuration for this playtime.  If this is the active "
       "playtime, the event script will be re-loaded and the current segment will be restarted. "
       " The segment will fast-forward through the script to resynchronize with the show.and "
       "potentially re-arrange the order in which the playtimes will execute.  Are you sure you "
       "want to continue?\" parent=\"@\" enabled=\"1\"/>"},
      {masterPath(42, {"Playtimes", "First"}), "Add a Segment Trigger",
       "\n<command cmd-id=\"#\" name=\"Add a Segment Trigger\" prompt=\"This command will add a "
       "trigger.  Do you wish to continue?\" parent=\"@\" moniker=\"add_segment_change\" "
       "enabled=\"1\">\n"
       "  <arg arg-id=\"1\" name=\"Trigger Name\" value=\"Segment &lt;n&gt;\" units=\"\" "
       "desc=\"The name that will show up in the list of triggers.\"/>\n"
       "  <arg arg-id=\"2\" name=\"Execution Time\" value=\"(now)\" " +
           timeUnits +
           " desc=\"The time at which the segment trigger will execute.\"/>\n"
           "  <arg arg-id=\"3\" name=\"Mode number\" value=\"\" units=\"\" desc=\"The mode "
           "(segment) to execute at this time.\"/>\n"
           "</command>"},
      {masterPath(42, {"Playtimes", "First"}), "Make active playtime",
       "\n<command cmd-id=\"#\" name=\"Make active playtime\" prompt=\"This command will change "
       "the active playtime.  Do you wish to continue?\" parent=\"@\" enabled=\"1\"/>"},
      {masterPath(42, {"Playtimes", "First", "Segment 5"}), "Update Segment Trigger",
       "\n<command cmd-id=\"#\" name=\"Update Segment Trigger\" prompt=\"This command will "
       "update the time at which this segment trigger will execute.  Do you wish to "
       "continue?\" parent=\"@\" moniker=\"update_segment_change\" enabled=\"1\">\n"
       "  <arg arg-id=\"1\" name=\"Execution Time\" value=\"2999-01-01 00:00:00.000\" " +
           timeUnits +
           " desc=\"The time at which the segment trigger will execute.\"/>\n"
           "  <arg arg-id=\"2\" name=\"Mode\" value=\"5\" units=\"\" desc=\"The mode that should "
           "exit after this mode change occurs.\"/>\n"
           "</command>"},
      {masterPath(42, {"Playtimes", "First", "Segment 5"}), "Cancel Segment Trigger",
       "\n<command cmd-id=\"#\" name=\"Cancel Segment Trigger\" prompt=\"This command will "
       "cancel this segment trigger.  Do you wish to continue?\" parent=\"@\" enabled=\"1\"/>"},
  };
  // The two clock readings enclose the dump, so the default time written into the description must
  // lie between them, whatever the speed of the machine.
  const SystemTime before = SystemTime::now();
  std::unique_ptr<Document> tree = dumpTree();
  const SystemTime after = SystemTime::now();
  for (const DescriptionCase& c : cases) {
    Element* node = nodeAt(*tree, c.path);
    Element* command = commandOn(node, c.name);
    ASSERT_FALSE(command->isNull()) << c.name;
    std::string text = written(command);
    // The attribute is replaced together with its name and quotes. Replacing just the digits of an
    // id such as 4 would also change a 42 elsewhere in the text.
    replaceAll(text, "cmd-id=\"" + std::string(command->getAttribute("cmd-id").c_str()) + "\"",
               "cmd-id=\"#\"");
    replaceAll(text, "parent=\"" + std::string(node->getAttribute("node-id").c_str()) + "\"",
               "parent=\"@\"");
    // The new trigger's time defaults to the moment of the description.
    std::smatch now;
    // Matches only years that begin with 20. The existing trigger's default of 2999 does not
    // match, so that date stays in the text and is compared literally.
    const std::regex nowValue("Execution Time\" value=\"(20[^\"]*)\"");
    if (std::regex_search(text, now, nowValue)) {
      const SystemTime shown{HVNString(now[1].str().c_str())};
      EXPECT_TRUE(shown.toMilliseconds() >= before.toMilliseconds() &&
                  shown.toMilliseconds() <= after.toMilliseconds())
          << now[1];
      // The match holds iterators into `text`, so the time is read from it above, before this
      // change makes them invalid.
      text.replace(now.position(1), now.length(1), "(now)");
    }
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// ---- Loading and ending events ----

TEST_F(OperatorCommandsTest, LoadAnEventStartsTheDownloadedBlockAtOnceAsAMaster) {
  // Start times an hour ahead: the operator's load does not wait for them.
  serveBlock("42", blockName(42), fromNow(3600000));
  // The offset is in milliseconds, so 3600000 is one hour.
  serveBlock("43", blockName(43), fromNow(3600000));

  // Argument 3 is left out, so the default applies: the start message below must say use-slaves
  // "true", while ship-logs follows the "false" given here.
  run({"Master Events"}, "Load an event", {{1, "42"}, {2, "false"}});
  EXPECT_EQ(logged("Downloading and loading configuration for block 42."), 1);
  EventRef first = awaitRunning(42);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(onEvent<bool>(first.get(), [&] { return first->isMaster(); }));
  HVNString startText;
  first->createStartMessage(startText);
  EXPECT_NE(std::string(startText.c_str()).find("use-slaves=\"true\" ship-logs=\"false\""),
            std::string::npos);
  // Exactly one request shows that the command fetched the block and that the scheduler did not
  // fetch it a second time.
  EXPECT_EQ(requests(blockPath("42")), 1);

  // A later argument of the same id overrides an earlier one, and the URL is made of the
  // number read, not of the text sent.
  run({"Master Events"}, "Load an event", {{1, "99"}, {1, "0043"}, {3, "no"}});
  // This load is the reverse of the first: "no" for argument 3 turns the slaves off, and the
  // missing argument 2 leaves log shipping at its default of true.
  EXPECT_EQ(logged("Downloading and loading configuration for block 43."), 1);
  EventRef second = awaitRunning(43);
  ASSERT_NE(second, nullptr);
  second->createStartMessage(startText);
  EXPECT_NE(std::string(startText.c_str()).find("use-slaves=\"false\" ship-logs=\"true\""),
            std::string::npos);
  EXPECT_EQ(requests(blockPath("43")), 1);
  EXPECT_EQ(requests(blockPath("99")), 0);
  EXPECT_EQ(requests(blockPath("0043")), 0);
}

// Covers a missing, zero, negative, non-numeric and empty id. In the last case a valid 42 is
// followed by 0 under the same argument id, and the later value decides, so the load is refused.
TEST_F(OperatorCommandsTest, LoadAnEventWithoutAValidBlockIdDownloadsNothing) {
  const std::vector<Args> cases{
      {}, {{2, "true"}}, {{1, "0"}}, {{1, "-7"}}, {{1, "abc"}}, {{1, ""}}, {{1, "42"}, {1, "0"}},
  };
  const int32_t id = commandId({"Master Events"}, "Load an event");
  ASSERT_NE(id, 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t from = mark();
    execute(id, cases[i]);
    // Comparing the whole list shows that the refusal is reported once, not merely that it appears
    // somewhere.
    EXPECT_EQ(messagesSince(from, "\"Load an event\""),
              std::vector<std::string>{"Unable to execute the \"Load an event\" command because "
                                       "no valid block ID was specified."})
        << "case " << i;
  }
  // Searched from the first text on, so this covers all the cases together.
  EXPECT_EQ(messagesSince(0, "Downloading and loading"), std::vector<std::string>{});
  EXPECT_EQ(registry_->countEvents(), 0);
}

TEST_F(OperatorCommandsTest, EndEventEndsOnlyThatEventOnThisServer) {
  startMaster(42);
  startSlave(43);
  run(slavePath(43), "End Event");
  EXPECT_TRUE(waitUntil([] { return running(43) == nullptr; }));
  // The node is removed by work on the management thread, separately from the registry entry, and
  // therefore gets a wait of its own.
  EXPECT_TRUE(waitUntil([&] { return !hasNode(slavePath(43)); }));
  // Checked after the other event has gone completely, so an "End Event" that reached both would
  // show here.
  EXPECT_NE(running(42), nullptr);
  EXPECT_TRUE(hasNode(masterPath(42)));
}

TEST_F(OperatorCommandsTest, PromoteMakesTheSlaveTheMasterOnceWithItsNodeUnderMasterEvents) {
  EventLogic* event = startSlave(43);
  ASSERT_NE(event, nullptr);
  // The id must be read while the event is still a slave, because a promoted event no longer
  // offers this command.
  const int32_t id = commandId(slavePath(43), "Promote to Master");
  ASSERT_NE(id, 0);
  // Remembers the count so far. Promotion must let the current playtime run on, so the number may
  // not have grown at the end.
  const int begun = console_.count("Beginning execution of playtime");
  // Twice before the first has run: the second finds a master, which stays as it is.
  onManagement([&] {
    EXPECT_TRUE(executeNow(id, {}));
    EXPECT_TRUE(executeNow(id, {}));
  });
  // Both promotions are queued on the event by now, so waiting for its queue covers the second as
  // well as the first.
  settle(event);
  EXPECT_TRUE(onEvent<bool>(event, [&] { return event->isMaster() && !event->isSlave(); }));
  std::unique_ptr<Document> tree = dumpTree();
  EXPECT_TRUE(nodeAt(*tree, slavePath(43))->isNull());
  Element* node = nodeAt(*tree, masterPath(43));
  EXPECT_EQ(attribute(node, "moniker"), "master_server");
  EXPECT_EQ(commandNames(node), std::vector<std::string>{"End Event"});
  // As a master it acts on its playtimes and triggers too.
  EXPECT_EQ(commandNames(nodeAt(*tree, masterPath(43, {"Playtimes"}))),
            std::vector<std::string>{"Add a playtime"});
  EXPECT_EQ(commandNames(nodeAt(*tree, masterPath(43, {"Playtimes", "First", "Segment 5"}))),
            (std::vector<std::string>{"Update Segment Trigger", "Cancel Segment Trigger"}));
  EXPECT_EQ(console_.count("Beginning execution of playtime"), begun);
  // The new master carries on with the playtime that its former master had given it.
  EXPECT_EQ(event->getPlaytimeId(), 1);
}

// ---- Playtimes ----

TEST_F(OperatorCommandsTest, PlaytimesAreAddedAndUpdatedFromTheService) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const int32_t add = commandId(masterPath(42, {"Playtimes"}), "Add a playtime");
  ASSERT_NE(add, 0);
  // A missing, zero or negative id downloads nothing and says nothing.
  for (const Args& args : std::vector<Args>{{}, {{1, "0"}}, {{1, "-3"}}, {{1, "x"}}}) {
    execute(add, args);
  }
  EXPECT_EQ(messagesSince(0, "Downloading configuration for playtime"), std::vector<std::string>{});

  // The reply has an id and a name but no triggers or script, which is enough for the playtime to
  // be added and get its node.
  serve("/playtime/7.xml", "<playtime playtime-id='7' playtime-name='Seventh'/>");
  execute(add, {{1, "7"}});
  EXPECT_EQ(logged("Downloading configuration for playtime 7."), 1);
  // The command only starts the download. The request, the new node and the configuration follow
  // on other threads, so they are waited for in that order.
  EXPECT_TRUE(awaitRequests("/playtime/7.xml", 1));
  EXPECT_TRUE(waitUntil([&] { return hasNode(masterPath(42, {"Playtimes", "Seventh"})); }));
  EXPECT_EQ(onEvent<int32_t>(event,
                             [&] {
                               PlaytimeConfig* playtime = event->getBlockConfig().findPlaytime(7);
                               return playtime != nullptr ? playtime->getPlaytimeId() : 0;
                             }),
            7);

  // The served event-id 99 differs from the 7 the event started with, so finding 99 below proves
  // that the downloaded configuration was taken over. Playtime 1 is the active one, which is why a
  // restart is logged as well.
  serve("/playtime/1.xml", "<playtime playtime-id='1' event-id='99'/>");
  run(masterPath(42, {"Playtimes", "First"}), "Update configuration");
  EXPECT_EQ(logged("Downloading configuration for playtime 1."), 1);
  EXPECT_TRUE(awaitLogged("Restarting the current playtime because it has been updated."));
  EXPECT_EQ(onEvent<int32_t>(event,
                             [&] { return event->getBlockConfig().findPlaytime(1)->getEventId(); }),
            99);
  // The refused ids must not have reached the service either, in addition to leaving no message.
  EXPECT_EQ(requests("/playtime/0.xml") + requests("/playtime/-3.xml"), 0);
}

TEST_F(OperatorCommandsTest, MakeActivePlaytimeSwitchesToThatPlaytimeNow) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getPlaytimeId(), 1);
  run(masterPath(42, {"Playtimes", "Second"}), "Make active playtime");
  // The switch runs on the event's own thread after the command has returned, hence the wait. Mode
  // 3 is the default mode of the second playtime.
  EXPECT_TRUE(waitUntil([&] { return event->getPlaytimeId() == 2; }));
  EXPECT_EQ(event->getMode(), 3);
  EXPECT_TRUE(awaitLogged("Received a request to change to playtime 2."));
}

// ---- Segment triggers ----

TEST_F(OperatorCommandsTest, UpdateSegmentTriggerMovesTheTriggerAndRefusesBadTimes) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const std::vector<std::string> trigger = masterPath(42, {"Playtimes", "First", "Segment 5"});
  // The same id serves for all the refusals, because a refused update leaves the trigger and its
  // commands as they are.
  const int32_t first = commandId(trigger, "Update Segment Trigger");
  ASSERT_NE(first, 0);
  const std::string missing =
      "Unable to modify time because no valid time was specified or no mode was specified.";
  const std::string past =
      "Unable to update execution time because the specified time occurs in the past.";
  struct RefusalCase {
    Args args;
    std::string line;
  };
  // Time and mode are only accepted together: one without the other, an unreadable time or a month
  // of 13 gives the first message. A readable time one second ago gives the second.
  const std::vector<RefusalCase> cases{
      {{}, missing},
      {{{1, fromNow(60000)}}, missing},
      {{{2, "8"}}, missing},
      {{{1, fromNow(60000)}, {2, ""}}, missing},
      {{{1, "soon"}, {2, "8"}}, missing},
      {{{1, "2999-13-01 00:00:00"}, {2, "8"}}, missing},
      {{{1, fromNow(-1000)}, {2, "8"}}, past},
      {{{1, "2001-01-01 00:00:00.000"}, {2, "8"}}, past},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t from = mark();
    execute(first, cases[i].args);
    EXPECT_EQ(messagesSince(from, "Unable to"), std::vector<std::string>{cases[i].line})
        << "case " << i;
  }
  settle(event);
  // The event's queue has been emptied first, so a change that a refused command had queued after
  // all would be visible here.
  EXPECT_EQ(changesOf(event, 1), "Segment 5 2999-01-01 00:00:00.000 mode 5 Pending;");

  // Just ahead: accepted, run at its new time with its new mode.
  const std::string soon = fromNow(300);
  execute(first, {{1, soon}, {2, "8"}});
  EXPECT_TRUE(waitUntil([&] { return event->getMode() == 8; }));
  EXPECT_EQ(changesOf(event, 1), "Segment 5 " + soon + " mode 8 Success;");
  // The command now offers the new time and mode as its defaults.
  std::unique_ptr<Document> tree = dumpTree();
  Element* replaced = commandOn(nodeAt(*tree, trigger), "Update Segment Trigger");
  // Updating replaces the trigger's commands, so the id held from before no longer belongs to the
  // command that the node offers.
  EXPECT_NE(std::atoi(replaced->getAttribute("cmd-id").c_str()), first);
  // Elements are counted from 0, so index 0 is the argument with arg-id 1, the time, and index 1
  // is the mode.
  EXPECT_EQ(attribute(replaced->getElement("arg", 0), "value"), soon);
  EXPECT_EQ(attribute(replaced->getElement("arg", 1), "value"), "8");
}

// Unlike the update command, which has one message for a missing time or mode, this one checks its
// arguments separately and reports each fault, in the order name, time, mode.
TEST_F(OperatorCommandsTest, AddASegmentTriggerReportsEachMissingArgument) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const int32_t add = commandId(masterPath(42, {"Playtimes", "First"}), "Add a Segment Trigger");
  ASSERT_NE(add, 0);
  const std::string name = "Unable to add segment trigger because no valid name was specified.";
  const std::string time = "Unable to add segment trigger because no valid time was specified.";
  const std::string mode = "Unable to add segment trigger because no valid mode was specified.";
  const std::string past =
      "Unable to add segment trigger because the specified time is in the past.";
  struct RefusalCase {
    Args args;
    std::vector<std::string> lines;
  };
  const std::string later = fromNow(3600000);
  // An empty name counts as missing, and so does a time that cannot be read. A valid time in the
  // past gets its own message instead of the one for a missing time.
  const std::vector<RefusalCase> cases{
      {{}, {name, time, mode}},
      {{{3, "5"}}, {name, time}},
      {{{1, "Extra"}, {3, "5"}}, {time}},
      {{{1, "Extra"}, {2, "later"}, {3, "5"}}, {time}},
      {{{1, "Extra"}, {2, later}}, {mode}},
      {{{1, ""}, {2, later}, {3, "5"}}, {name}},
      {{{1, "Extra"}, {2, fromNow(-1000)}, {3, "5"}}, {past}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t from = mark();
    execute(add, cases[i].args);
    EXPECT_EQ(messagesSince(from, "Unable to"), cases[i].lines) << "case " << i;
  }
  settle(event);
  // None of the refused calls may have added a trigger, not even those with a single argument
  // missing.
  EXPECT_EQ(changesOf(event, 1), "Segment 5 2999-01-01 00:00:00.000 mode 5 Pending;");

  execute(add, {{1, "Extra"}, {2, later}, {3, "9"}});
  settle(event);
  // The new trigger is listed after the existing one, and its node offers the same two commands as
  // a trigger that came with the configuration.
  EXPECT_EQ(changesOf(event, 1),
            "Segment 5 2999-01-01 00:00:00.000 mode 5 Pending;Extra " + later + " mode 9 Pending;");
  std::unique_ptr<Document> tree = dumpTree();
  EXPECT_EQ(commandNames(nodeAt(*tree, masterPath(42, {"Playtimes", "First", "Extra"}))),
            (std::vector<std::string>{"Update Segment Trigger", "Cancel Segment Trigger"}));
}

TEST_F(OperatorCommandsTest, CancelSegmentTriggerRemovesTheTriggerAndItsNode) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const std::vector<std::string> trigger = masterPath(42, {"Playtimes", "First", "Segment 5"});
  run(trigger, "Cancel Segment Trigger");
  settle(event);
  // The empty text means that the playtime is still there with no triggers left; a missing
  // playtime would read "(no playtime)".
  EXPECT_EQ(changesOf(event, 1), "");
  EXPECT_TRUE(waitUntil([&] { return !hasNode(trigger); }));
  EXPECT_TRUE(hasNode(masterPath(42, {"Playtimes", "First"})));
}

// ---- Commands that outlive their subject ----

// A console may execute a command whose removal is still queued behind it. Each is held here on
// the management thread while its subject goes; under AddressSanitizer a command that touched
// its subject would fail at once.
TEST_F(OperatorCommandsTest, CommandsOfAnEventThatHasEndedDoNothing) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const std::vector<std::string> first = masterPath(42, {"Playtimes", "First"});
  const std::vector<std::string> trigger = masterPath(42, {"Playtimes", "First", "Segment 5"});
  const std::string later = fromNow(3600000);
  // The ids have to be collected while the event runs, because its nodes, and with them the ids,
  // leave the tree when it ends.
  const std::vector<std::pair<int32_t, Args>> late{
      {commandId(masterPath(42, {"Playtimes"}), "Add a playtime"), {{1, "7"}}},
      {commandId(first, "Update configuration"), {}},
      {commandId(first, "Make active playtime"), {}},
      {commandId(first, "Add a Segment Trigger"), {{1, "Extra"}, {2, later}, {3, "9"}}},
      {commandId(trigger, "Update Segment Trigger"), {{1, later}, {2, "8"}}},
      {commandId(trigger, "Cancel Segment Trigger"), {}},
      {commandId(masterPath(42), "End Event"), {}},
  };
  // Both downloads would succeed if a late command started one, so the absence of the download
  // message below is not due to a missing reply.
  serve("/playtime/1.xml", "<playtime playtime-id='1'/>");
  serve("/playtime/7.xml", "<playtime playtime-id='7'/>");
  // As long as this task runs, the removal of the commands waits behind it on the same thread.
  // That is what keeps the ids findable after the event has gone.
  onManagement([&] {
    event->queueShutdown();
    ASSERT_TRUE(waitUntil([&] { return registry_->countEvents() == 0; }));
    // The deletion itself runs on the registry's thread after the entry goes.
    runOnReactor(*registry_, [] {});
    // True means that the command was still registered and really was executed. If its removal had
    // already run, the test would prove nothing.
    for (const auto& [id, args] : late) EXPECT_TRUE(executeNow(id, args)) << id;
  });
  // Lets the queued removal run, so that the tree is looked at in its final state.
  onManagement();
  EXPECT_EQ(messagesSince(0, "Downloading configuration for playtime"), std::vector<std::string>{});
  EXPECT_EQ(registry_->countEvents(), 0);
  EXPECT_FALSE(hasNode(masterPath(42)));
}

TEST_F(OperatorCommandsTest, CommandsOfATriggerOrPlaytimeThatHasGoneDoNothing) {
  EventLogic* event = startMaster(42);
  ASSERT_NE(event, nullptr);
  const std::vector<std::string> first = masterPath(42, {"Playtimes", "First"});
  const std::vector<std::string> second = masterPath(42, {"Playtimes", "Second"});
  const std::vector<std::string> trigger = masterPath(42, {"Playtimes", "First", "Segment 5"});
  // These ids belong to the first "Segment 5". The trigger added below under the same label gets
  // commands of its own.
  const int32_t update = commandId(trigger, "Update Segment Trigger");
  const int32_t cancel = commandId(trigger, "Cancel Segment Trigger");
  const int32_t addToFirst = commandId(first, "Add a Segment Trigger");
  const int32_t addToSecond = commandId(second, "Add a Segment Trigger");
  const int32_t moveToSecond = commandId(second, "Make active playtime");
  const std::string later = fromNow(3600000);
  onManagement([&] {
    // The trigger goes, and a new one takes its label: the old commands must not reach it.
    ASSERT_TRUE(executeNow(cancel, {}));
    // The event has to drop the old trigger before the new one is added, otherwise both would
    // exist under one label.
    runOnReactor(*event, [] {});
    ASSERT_TRUE(executeNow(addToFirst, {{1, "Segment 5"}, {2, later}, {3, "6"}}));
    runOnReactor(*event, [] {});
    // If the old command went by label, it would move the new trigger to 200 milliseconds from now
    // with mode 8. The checks at the end look for exactly that.
    EXPECT_TRUE(executeNow(update, {{1, fromNow(200)}, {2, "8"}}));
    EXPECT_TRUE(executeNow(cancel, {}));
    // The second playtime goes while its commands are still registered.
    event->handleXmlMessage(Document::parse(HVNString("<delete-playtime playtime-id='2'/>")),
                            nullptr);
    // Waits for the deletion on the event's thread, so the two commands below meet a playtime that
    // has really gone.
    runOnReactor(*event, [] {});
    EXPECT_TRUE(executeNow(addToSecond, {{1, "Extra"}, {2, later}, {3, "9"}}));
    EXPECT_TRUE(executeNow(moveToSecond, {}));
  });
  settle(event);
  // The new trigger still has its own time and mode 6, so neither the old update nor the old
  // cancel touched it.
  EXPECT_EQ(changesOf(event, 1), "Segment 5 " + later + " mode 6 Pending;");
  EXPECT_EQ(changesOf(event, 2), "(no playtime)");
  EXPECT_EQ(event->getPlaytimeId(), 1);
  // Well past the old command's time: nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The sleep of 300 milliseconds is longer than the 200 that the old update asked for, so a
  // trigger it had moved would have changed the mode from 1 by now.
  EXPECT_EQ(event->getMode(), 1);
}

// ---- Slave servers ----

// Only a dotted IPv4 address or a host name of letters, digits, '-' and '.' reaches the event.
TEST_F(OperatorCommandsTest, AddASlaveServerTakesOnlyAddressesAndHostNames) {
  // No event runs for block 42 here, so this message means that all the arguments were accepted
  // and the command got as far as looking for the event.
  const std::string noBlock =
      "Unable to execute command because there is no executing block "
      "with ID 42.";
  const std::string noAddress =
      "Unable to add a slave server because no valid address was specified.";
  struct SlaveCase {
    Args args;
    std::string line;
  };
  // The other three arguments are valid, so a refusal in these cases can only come from the
  // address.
  auto withAddress = [](const std::string& address) {
    return Args{{1, "s3"}, {2, address}, {3, "5150"}, {4, "3"}};
  };
  const std::vector<SlaveCase> cases{
      {withAddress("127.0.0.1"), noBlock},
      {withAddress("slave-2.example.net"), noBlock},
      {withAddress(std::string(253, 'a')), noBlock},
      {withAddress(""), noAddress},
      {withAddress(std::string(254, 'a')), noAddress},
      {withAddress("999.1.1.1"), noAddress},
      {withAddress("1.2.3"), noAddress},
      {withAddress("slave 2"), noAddress},
      {withAddress("a;reboot"), noAddress},
      {withAddress("%s%n"), noAddress},
      {withAddress("sl\xc3\xa4ve"), noAddress},
      {withAddress("[::1]"), noAddress},
      {{{2, "127.0.0.1"}, {3, "5150"}, {4, "3"}},
       "Unable to add a slave server because no valid name was specified."},
      // The port's default is only shown: a missing port is refused.
      {{{1, "s3"}, {2, "127.0.0.1"}},
       "Unable to add a slave server because no valid port was specified."},
      {{{1, "s3"}, {2, "127.0.0.1"}, {3, "5150"}, {4, "0"}},
       "Unable to add a slave server because no valid server ID was specified."},
  };
  // The command is created directly on the stack and not looked up by id. It stays alive through
  // the loop, and its execution still takes place on the management thread.
  AddSlaveCommand command(42, registry_->getMasterEventsNode());
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t from = mark();
    onManagement([&] { command.execute(argsDocument(cases[i].args)->getRoot()); });
    onManagement();
    // Exactly one line is expected for each case, so an argument that was refused must also stop
    // the command before it looks for the event.
    EXPECT_EQ(messagesSince(from, "Unable to"), std::vector<std::string>{cases[i].line})
        << "case " << i;
  }
}

}  // namespace
