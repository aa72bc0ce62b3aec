// The event command protocol: each command's effect and reply, what a master relays to its
// slaves, the kept documents and the start message that makes a new slave follow the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/LoginMessage.h"
#include "tests/server/EventTestSupport.h"

namespace {

// Playtime 345 (default mode 4, a mode change delay of 2 s) with a text and a poll, then
// playtime 346; both wait in their scripts.
constexpr char kBlock[] =
    "<block block-id='42' block-name='Quiz Night' shutdown-interval='60000'><playtimes>"
    "<playtime playtime-id='345' event-id='12' playtime-name='First' default-mode='4' "
    "modechange-delay='2000'>" VESSIK_WAITING_SCRIPT
    "<content>"
    "<textblock cid='8' text='clip text'/>"
    "<poll cid='6' text='P'><poll-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B'/></poll-choices></poll></content></playtime>"
    "<playtime playtime-id='346' event-id='12' playtime-name='Second' "
    "default-mode='7'>" VESSIK_WAITING_SCRIPT
    "</playtime>"
    "</playtimes></block>";

// Each test starts with block 42 running in playtime 345 and mode 4, and with a recorder where the
// slave links would be. What the event would relay can then be read from slaves_->sent() without a
// socket.
class EventCommandsTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kBlock);
    ASSERT_NE(event_, nullptr);
    // The raw pointer is taken before ownership moves to the event. It is good until the relay is
    // detached or replaced, so slaves_ must not be used after attachSlaveRelay(nullptr).
    auto slaves = std::make_unique<RecordingRelay>();
    slaves_ = slaves.get();
    // The lambda moves from a local through a reference, so this relies on runOnReactor returning
    // after the lambda has run.
    runOnReactor(*event_, [&] { event_->attachSlaveRelay(std::move(slaves)); });
  }
  void TearDown() override {
    // event_ must still point to a live event here. A test that ends the event has to put another
    // in its place first.
    runOnReactor(*event_, [&] { event_->attachSlaveRelay(nullptr); });
    EventTest::TearDown();
  }
  std::string run(const std::string& text) { return command(event_, text); }
  // Reads the block configuration on the event's own thread. The current playtime is used without
  // a null check, so call this while the event has one.
  int32_t currentPlaytime() {
    return onEvent<int32_t>(
        event_, [&] { return event_->getBlockConfig().getCurrentPlaytime()->getPlaytimeId(); });
  }

  EventLogic* event_ = nullptr;
  RecordingRelay* slaves_ = nullptr;  // owned by the event
};

bool startsWith(const std::string& text, const std::string& prefix) {
  // With a start position of 0, rfind can match at index 0 alone, so the rest of the text is not
  // searched. An empty prefix matches any text.
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

TEST_F(EventCommandsTest, TearLogsRepliesAndTellsEverySlave) {
  EXPECT_EQ(run("<tear-logs/>"), "<tear-logs success=\"true\"/>");
  // Comparing the whole list also shows that the command was relayed once and that nothing else
  // was sent.
  EXPECT_EQ(slaves_->sent(), std::vector<std::string>{"<tear-logs/>"});
}

TEST_F(EventCommandsTest, AChangeModeWithoutAModeFailsAndOneWithAModeAppliesTheDelay) {
  EXPECT_EQ(run("<change-mode/>"),
            "<change-mode success=\"false\" message=\"There is no mode attribute in your "
            "change-mode statement\"/>");
  // The console is polled, so the test does not depend on the line being there as soon as the
  // reply is.
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Received a change-mode request without a mode specification.");
  }));
  EXPECT_EQ(event_->getMode(), 4);
  EXPECT_TRUE(slaves_->sent().empty());

  // Taken before the command, so the measured lead cannot fall below the playtime's delay of 2000
  // ms. If the command is handled 30 ms later, the lead is 2030. The upper bound of 12000 leaves
  // ten seconds for a slow machine.
  const SystemTime before = SystemTime::now();
  const std::string reply = run("<change-mode mode='3'/>");
  EXPECT_EQ(event_->getMode(), 3);
  const int64_t ahead = event_->getModeStart().millisecondsSince(before);
  EXPECT_GE(ahead, 2000);
  EXPECT_LT(ahead, 12000);
  // The start is read back from the event, so the reply and the relay must both carry the time
  // that was really set. Slaves get this absolute time with the delay already in it.
  const std::string time = event_->getModeStart().text().c_str();
  EXPECT_EQ(reply, "<change-mode success=\"true\" mode=\"3\" time=\"" + time + "\"/>");
  EXPECT_EQ(slaves_->sent(),
            std::vector<std::string>{"<change-mode mode=\"3\" time=\"" + time + "\"/>"});
  // A time given is taken as it is.
  run("<change-mode mode='5' time='2030-01-02 03:04:05.006'/>");
  // The delay of 2000 ms is not added to a given time: the seconds stay 05.006 and do not become
  // 07.006.
  EXPECT_EQ(std::string(event_->getModeStart().text().c_str()), "2030-01-02 03:04:05.006");
}

TEST_F(EventCommandsTest, AJumpMovesTheModesStartAndIsRelayed) {
  EXPECT_EQ(run("<jump/>"),
            "<jump success=\"false\" message=\"There is no millis attribute in your jump "
            "statement\"/>");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Received a jump request without a millisecond specification.");
  }));
  const SystemTime start = event_->getModeStart();
  const std::string reply = run("<jump millis='-2000'/>");
  // A negative jump moves the mode's start later. With -2000 the start is 2000 ms further on, so
  // less of the script has elapsed and it goes back.
  EXPECT_EQ(event_->getModeStart().millisecondsSince(start), 2000);
  EXPECT_EQ(reply, "<jump success=\"true\" mode=\"4\" time=\"" +
                       std::string(event_->getModeStart().text().c_str()) + "\"/>");
  // Slaves get the relative millis as sent, while the reply names the resulting start time.
  EXPECT_EQ(slaves_->sent(), std::vector<std::string>{"<jump millis=\"-2000\"/>"});
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Jumping back 2000 milliseconds in the script."); }));
  run("<jump millis='500'/>");
  EXPECT_TRUE(
      waitUntil([&] { return console_.saw("Jumping forward 500 milliseconds in the script."); }));
}

TEST_F(EventCommandsTest, ALoadRequestCountsTheUsersOfEveryServer) {
  // The expected total of 41 is these 40 users on the slaves plus the one login delivered below.
  slaves_->slaveLoad = 40;
  auto* session = new RecordingSession();
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(event_, login, session);
  EXPECT_EQ(run("<load-request/>"), "<user-load load=\"41\"/>");
  EXPECT_EQ(run("<load-update load='3'/>"), "(no reply)");
  session->release();
}

TEST_F(EventCommandsTest, ContentUpdatesAreStoredRepliedAndRelayedWithTheirFlags) {
  // "True" and nonzero numbers, negative ones too, read as true. Zero, other words and a missing
  // attribute read as false. The reply and the relay carry the value as plain "true" or "false",
  // whatever spelling came in.
  struct Case {
    const char* distribute;  // attribute text, or null for none
    bool read;
  } cases[] = {{"True", true}, {"1", true},      {"-1", true},  {"7", true},
               {"0", false},   {"false", false}, {"no", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribute != nullptr ? c.distribute : "(none)");
    // Cleared in each round, so that exactly one entry is expected below and index 0 belongs to
    // this case.
    slaves_->clear();
    const std::string flag =
        c.distribute != nullptr ? std::string(" distribute='") + c.distribute + "'" : "";
    const std::string reply =
        run("<content" + flag + " dbid='5'><textblock cid='8' text='changed'/></content>");
    const char* read = c.read ? "true" : "false";
    EXPECT_TRUE(startsWith(reply, std::string("<content-update success=\"true\" distribute=\"") +
                                      read + "\" dbid=\"5\">"))
        << reply;
    ASSERT_EQ(slaves_->sent().size(), 1u);
    // The update is relayed even when the flag reads false: distribute is passed on to the slaves
    // and does not decide whether they are told.
    EXPECT_TRUE(startsWith(slaves_->sent()[0],
                           std::string("<content distribute=\"") + read + "\" dbid=\"5\">\n"));
  }
  // The recorder still holds the relay of the last case, the one without a distribute attribute.
  EXPECT_NE(slaves_->sent()[0].find("changed"), std::string::npos);
  EXPECT_EQ(run("<content><nonsense cid='1'/></content>"), "<content-update success=\"false\"/>");
}

TEST_F(EventCommandsTest, AnAggregateOfAnythingButPollsAndLeaderboardsFails) {
  EXPECT_EQ(run("<aggregate><textblock cid='8' text='x'/></aggregate>"),
            "<aggregate success=\"false\"/>");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "An aggregation request failed because it is not a poll, poll-result, or leaderboard.");
  }));
  // Without a distribute attribute the reply says false, and the dbid is echoed.
  EXPECT_TRUE(startsWith(run("<aggregate dbid='3'><poll cid='6' text='P'><poll-choices>"
                             "<answer number='1' text='A'/></poll-choices></poll></aggregate>"),
                         "<aggregate success=\"true\" distribute=\"false\" dbid=\"3\">"));
}

// The second prepare-shutdown while one is pending changes nothing; a set-playtime in that time
// takes the pending end back and begins the named playtime.
TEST_F(EventCommandsTest, PrepareShutdownAndSetPlaytime) {
  EXPECT_EQ(run("<prepare-shutdown time='2999-01-01 00:00:00.000'/>"), "(no reply)");
  EXPECT_TRUE(onEvent<bool>(event_, [&] { return event_->hasPendingShutdown(); }));
  // This time is long past. Had it replaced the pending end, the event would be due to stop at
  // once.
  run("<prepare-shutdown time='2001-01-01 00:00:00.000'/>");
  // Nothing is expected to happen, so there is no condition to wait for. The pause gives a wrongly
  // accepted end time to take effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(event_->getReferenceCount(), 1) << "the first end, far ahead, is the one pending";
  EXPECT_TRUE(slaves_->sent().empty());

  run("<set-playtime playtime-id='346' time='2030-01-01 00:00:00.000'/>");
  EXPECT_FALSE(onEvent<bool>(event_, [&] { return event_->hasPendingShutdown(); }));
  EXPECT_EQ(currentPlaytime(), 346);
  // Mode 7 is the default mode of playtime 346, taken up although the given start lies in the
  // future.
  EXPECT_EQ(event_->getMode(), 7);
  ASSERT_EQ(slaves_->sent().size(), 1u);
  EXPECT_TRUE(startsWith(slaves_->sent()[0], "\n<set-playtime playtime-id=\"346\""));
  // An unknown playtime changes nothing and tells nobody.
  run("<set-playtime playtime-id='999'/>");
  EXPECT_EQ(currentPlaytime(), 346);
  // The single entry is still the relay of the earlier set-playtime.
  EXPECT_EQ(slaves_->sent().size(), 1u);
}

TEST_F(EventCommandsTest, PlaytimesAreUpdatedAndDeletedButNeverTheCurrentOne) {
  run("<playtime playtime-id='347' playtime-name='Third'/>");
  EXPECT_TRUE(
      onEvent<bool>(event_, [&] { return event_->getBlockConfig().findPlaytime(347) != nullptr; }));
  ASSERT_EQ(slaves_->sent().size(), 1u);
  EXPECT_TRUE(startsWith(slaves_->sent()[0], "\n<playtime playtime-id=\"347\""));
  run("<delete-playtime playtime-id='345'/>");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw("Unable to delete playtime 345 because it is the current playtime");
  }));
  run("<delete-playtime playtime-id='347'/>");
  EXPECT_FALSE(
      onEvent<bool>(event_, [&] { return event_->getBlockConfig().findPlaytime(347) != nullptr; }));
  // The one entry is the relay of the added playtime 347. Neither the refused deletion nor the
  // successful one added to it.
  EXPECT_EQ(slaves_->sent().size(), 1u) << "deletions are not relayed";
}

TEST_F(EventCommandsTest, SlavesAreAddedAndRemovedAndTheLinksTold) {
  run("<add-slave name='s2' address='127.0.0.1' port='5150' server-id='2'/>");
  run("<add-slave name='again' address='127.0.0.1' port='5150' server-id='2'/>");
  run("<remove-slave server-id='2'/>");
  run("<remove-slave server-id='9'/>");
  std::vector<std::string> sent = slaves_->sent();
  // Four commands leave four entries, but not one each: the first add and the first remove record
  // two apiece, while the duplicate ID 2 and the unknown ID 9 record none.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            "\n<add-slave name=\"s2\" address=\"127.0.0.1\" port=\"5150\" server-id=\"2\"/>");
  EXPECT_EQ(sent[1], "(add slave 0)");
  // The remove command is relayed before the link is taken away, just as the add command is
  // relayed before the new link is made.
  EXPECT_EQ(sent[2], "\n<remove-slave server-id=\"2\"/>");
  EXPECT_EQ(sent[3], "(remove slave 0)");
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Unable to add a slave server because a slave server with the same ID already exists.");
  }));
}

// A new slave gets the event's place in the show, the block document and every later kept
// command in arrival order; a slave made from it follows the same playtime and mode.
TEST_F(EventCommandsTest, TheStartMessageMakesASlaveThatFollowsTheBlock) {
  run("<content distribute='false'><textblock cid='8' text='kept text'/></content>");
  run("<playtime playtime-id='347' playtime-name='Third'/>");
  run("<jump millis='1000'/>");  // not kept
  HVNString message;
  // The message is built after the jump, which is not kept as a document but still shows in
  // mode-time, because the event's moved start is written there.
  EXPECT_EQ(event_->createStartMessage(message), 0);
  const std::string text = message.c_str();
  EXPECT_TRUE(startsWith(text,
                         "<start-message master-id=\"2\" block-id=\"42\" playtime-id=\"345\" "
                         "mode=\"4\" mode-time=\"" +
                             std::string(event_->getModeStart().text().c_str()) + "\" now-time=\""))
      << text;
  EXPECT_NE(text.find("use-slaves=\"false\" ship-logs=\"false\">\n"), std::string::npos);
  const size_t block = text.find("<block block-id=\"42\"");
  const size_t content = text.find("<content distribute=\"false\"");
  const size_t playtime = text.find("<playtime playtime-id=\"347\"");
  EXPECT_LT(block, content);
  EXPECT_LT(content, playtime);
  // Needed beside the order checks: npos is the largest size_t, so a missing playtime would pass
  // the comparison above.
  EXPECT_NE(playtime, std::string::npos);
  EXPECT_EQ(text.find("<jump"), std::string::npos);
  EXPECT_EQ(text.find("<?xml"), std::string::npos) << "one document, not several";
  // 17 is the length of the closing tag with its newline. The size test comes first so that the
  // subtraction cannot wrap around on a short text.
  EXPECT_TRUE(text.size() > 20 && text.substr(text.size() - 17) == "\n</start-message>");

  // The master goes; a slave of the same block starts from its message.
  runOnReactor(*event_, [&] { event_->attachSlaveRelay(nullptr); });
  event_->queueShutdown();
  // The slave has the same block id, so the master must be gone before it is created.
  ASSERT_TRUE(awaitDeleted());
  auto document = AdvXMLParser::Document::parse(message);
  ASSERT_NE(document, nullptr);
  EventLogic* slave = registry_->createEvent(document, false, false, false);
  ASSERT_NE(slave, nullptr);
  settle(slave);
  EXPECT_TRUE(onEvent<bool>(slave, [&] { return slave->isSlave() && !slave->isMaster(); }));
  EXPECT_EQ(slave->getPlaytimeId(), 345);
  EXPECT_EQ(slave->getMode(), 4);
  // The content and the playtime 347 arrived inside the start message, so they are not counted as
  // documents of their own.
  EXPECT_EQ(slave->keptDocumentCount(), 1) << "the start message alone";
  EXPECT_TRUE(
      onEvent<bool>(slave, [&] { return slave->getBlockConfig().findPlaytime(347) != nullptr; }));
  // A slave answers no load requests and does not advance by itself.
  EXPECT_EQ(command(slave, "<load-request/>"), "<error text=\"server is not a master server\"/>");
  slave->queueAdvancePlaytime();
  // Lets the queued advance be handled before the playtime is read. Without this the check could
  // pass too early.
  settle(slave);
  EXPECT_EQ(slave->getPlaytimeId(), 345);
  // The first event is deleted, so TearDown must be given the slave to detach the relay from.
  event_ = slave;
}
