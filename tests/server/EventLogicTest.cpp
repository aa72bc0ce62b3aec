// Running event: its node and statistics, the load report, the replies to commands it does not
// run, a block without playtimes, warnings kept until the node exists, and the end of an event
// with users, on the event's running thread.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "messaging/LoginMessage.h"
#include "tests/server/EventTestSupport.h"

namespace {

// The text of the event's node with its whole subtree, as consoles are shown it.
std::string describeNode(MgmtNode* node) {
  // Filled by the lambda through a reference, so the management work must be finished before the
  // text is returned. The node is described there rather than on the test's thread.
  std::string text;
  onManagement([&] {
    AdvXMLParser::Document dump("dump");
    // The description hangs below an element named "node", and readers of the text have to step
    // through that element first.
    node->describe(dump.getRoot()->addElement("node"));
    HVNString written;
    dump.getRoot()->write(written);
    text = written.c_str();
  });
  return text;
}

std::vector<std::string> statNames(const std::string& text) {
  std::vector<std::string> names;
  // [^>]* can't cross the end of a tag, so the name comes from the same stat element. From <stat
  // name="Current Mode"> the group keeps Current Mode.
  std::regex stat("<stat [^>]*name=\"([^\"]*)\"");
  // Walks the matches from front to back and keeps duplicates, so the result shows both the order
  // and the number of the statistics.
  for (std::sregex_iterator it(text.begin(), text.end(), stat), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST_F(EventTest, AMasterShowsItsNodeWithTheNineStatisticsInOrder) {
  EventLogic* event = startEvent(kScoringBlock);
  ASSERT_NE(event, nullptr);
  // The pointer is fetched on the event's thread, where the node is set up.
  MgmtNode* node = onEvent<MgmtNode*>(event, [&] { return event->getMgmtNode(); });
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->getMoniker().c_str(), "master_server");
  EXPECT_STREQ(node->getName().c_str(), "Quiz Night");
  EXPECT_STREQ(node->getAssocName().c_str(), "srv2");
  EXPECT_EQ(node->getParent(), registry_->getMasterEventsNode());
  const std::string text = describeNode(node);
  // Comparing whole vectors fails on a missing, an additional or a misplaced statistic alike.
  EXPECT_EQ(statNames(text),
            (std::vector<std::string>{"Current Playtime", "Current Playtime ID", "Server Load",
                                      "Current Mode", "Current Mode Start Time", "Current Segment",
                                      "Current Round", "Current Round Offset", "Current Scene"}));
  EXPECT_NE(text.find("value=\"First\""), std::string::npos);
  EXPECT_NE(text.find("value=\"345\""), std::string::npos);
  // Of its own commands a master's node offers only the end of the event.
  std::unique_ptr<AdvXMLParser::Document> dump =
      AdvXMLParser::Document::parse(HVNString(text.c_str()));
  std::vector<std::string> commands;
  // Steps through "node" to its own commands element, so commands of nodes further down are not
  // collected.
  for (AdvXMLParser::Element* command :
       dump->getRoot()->getElement("node")->getElement("commands")->elements("command")) {
    commands.push_back(command->getAttribute("name").c_str());
  }
  EXPECT_EQ(commands, std::vector<std::string>{"End Event"});
  EXPECT_EQ(event->getPlaytimeId(), 345);
  EXPECT_EQ(event->getMode(), 4);
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Beginning execution of playtime 345."); }));
}

TEST_F(EventTest, TheLoadReportCountsTheUsersAtTheBlocksInterval) {
  TempTraceDir trace;
  EventLogic* event = startEvent(kScoringBlock);
  // A minute between reports keeps the timer from adding a line during the test; the second report
  // comes from the explicit updateLoad() below.
  EXPECT_EQ(onEvent<int32_t>(event, [&] { return event->getLoadInterval(); }), 60000);
  auto* session = new RecordingSession();
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(event, login, session);
  runOnReactor(*event, [&] { event->updateLoad(); });
  MgmtNode* node = onEvent<MgmtNode*>(event, [&] { return event->getMgmtNode(); });
  // The statistic reaches the node some time after updateLoad() returns, so the node is described
  // anew on each try.
  EXPECT_TRUE(waitUntil([&] {
    const std::string text = describeNode(node);
    // Two patterns, because the name may be written before or after the value.
    return std::regex_search(text, std::regex("name=\"Server Load\"[^>]*value=\"1\"")) ||
           std::regex_search(text, std::regex("value=\"1\"[^>]*name=\"Server Load\""));
  }));
  std::vector<std::string> counts;
  for (const std::string& line : trace.traceLines()) {
    const std::string text = traceText(line);
    if (text.rfind("EventLogic::updateLoad() - User count is ", 0) == 0) counts.push_back(text);
  }
  // The 0 was reported before Ann logged in, the 1 by the call above.
  EXPECT_EQ(counts, (std::vector<std::string>{"EventLogic::updateLoad() - User count is 0",
                                              "EventLogic::updateLoad() - User count is 1"}));
  session->release();
}

TEST_F(EventTest, ALoadIntervalThatIsNotPositiveFallsBackToTheDefault) {
  EventLogic* event = startEvent("<block block-id='5' load-update-interval='0'/>");
  // An interval of 0 is given but not used; the default takes its place.
  EXPECT_EQ(onEvent<int32_t>(event, [&] { return event->getLoadInterval(); }),
            BlockConfig::kDefaultLoadUpdateInterval);
}

TEST_F(EventTest, UnknownCommandsGetAnErrorReplyAndChangeNothing) {
  EventLogic* event = startEvent(kScoringBlock);
  // Command names are compared with their case, so "Block" is as unknown as "nonsense".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<nonsense/>", "<error message=\"Unknown command nonsense\"/>"},
      {"<Block/>", "<error message=\"Unknown command Block\"/>"},
  };
  for (const auto& [command, expected] : cases) {
    // A new collector for each command, so that exactly one reply can be expected each time.
    auto collector = std::make_shared<ReplyCollector>();
    event->handleXmlMessage(AdvXMLParser::Document::parse(HVNString(command.c_str())), collector);
    settle(event);
    EXPECT_EQ(collector->replies(), std::vector<std::string>{expected}) << command;
  }
  // The one document kept from the start is still the only one: a refused command is not stored
  // for later slaves.
  EXPECT_EQ(event->keptDocumentCount(), 1);
  EXPECT_EQ(event->getMode(), 4);
}

TEST_F(EventTest, ABlockWithoutPlaytimesMakesAMasterWithoutACurrentPlaytime) {
  EventLogic* event = startEvent("<block block-id='9' block-name='Empty'/>");
  EXPECT_TRUE(onEvent<bool>(event, [&] { return event->isMaster(); }));
  // With no playtime to take them from, both the mode and the playtime id read 0.
  EXPECT_EQ(event->getMode(), 0);
  EXPECT_EQ(event->getPlaytimeId(), 0);
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Unable to execute a playtime because there are no playtimes in the current block");
  }));
}

TEST_F(EventTest, WarningsOfTheBlockAreLoggedOnTheNodeOnceItExists) {
  startEvent("<block block-id='9' block-name='Odd'><playtimes><bogus/></playtimes></block>");
  const std::string warning =
      "The configuration contains an unknown top-level element named bogus.";
  EXPECT_TRUE(waitUntil([&] { return console_.saw(warning); }));
  // The line must also carry its severity, not just the text.
  EXPECT_NE(console_.textWith(warning).find("warn"), std::string::npos);
}

TEST_F(EventTest, TheEndOfAnEventTearsDownEveryUsersSession) {
  EventLogic* event = startEvent(kScoringBlock);
  // Declared before the sessions and counted up by their destructors, possibly on another thread,
  // so the test must not leave before both are gone.
  std::atomic<int> deleted{0};
  std::vector<RecordingSession*> sessions;
  for (const char* name : {"ann", "bob"}) {
    sessions.push_back(new RecordingSession(&deleted));
    auto* login = new LoginMessage();
    login->set(name, "", "", "", "", "", "", "", "", "", 0, 42);
    deliver(event, login, sessions.back());
  }
  event->queueShutdown();
  EXPECT_TRUE(awaitDeleted());
  // The entry leaves the table just before the event is deleted on the registry's thread.
  for (RecordingSession* session : sessions) {
    // The test's own reference keeps the session readable after the event is gone. Exactly one
    // teardown is expected for each user.
    EXPECT_TRUE(waitUntil([&] { return session->teardowns() == 1; }));
    session->release();
  }
  // The event may give up its reference later than the test does, so the last release can happen
  // elsewhere and has to be awaited.
  EXPECT_TRUE(waitUntil([&] { return deleted.load() == 2; }));
}

}  // namespace
