// Playtimes and modes: the mode clock, the master's advance through its playtimes to its end,
// the state variables and the publication of content.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messaging/LoginMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "tests/server/EventTestSupport.h"
#include "tests/server/TcpViewer.h"

namespace {

// Two playtimes: 345 (event id 12, default mode 2) with poll 6 ("FIRST", two choices) and
// question 3, then 346 (default mode 7, aggregation delay 50 ms) with its own poll 6 ("SECOND",
// three choices) and no question, each with a script that waits (one that ends would advance the
// block). The block ends 300 ms after its last playtime.
constexpr char kTwoPlaytimes[] =
    "<block block-id='42' block-name='Quiz Night' shutdown-interval='300'>"
    "<playtimes><playtime playtime-id='345' event-id='12' playtime-name='First' "
    "default-mode='2'>" VESSIK_WAITING_SCRIPT
    "<content>"
    "<question cid='3' text='Q'><question-choices><answer number='1' text='A'/>"
    "</question-choices></question>"
    "<poll cid='6' text='FIRST'><poll-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B'/></poll-choices></poll>"
    "</content></playtime>"
    "<playtime playtime-id='346' event-id='13' playtime-name='Second' "
    "default-mode='7' aggregation-delay='50'>" VESSIK_WAITING_SCRIPT
    "<content>"
    "<poll cid='6' text='SECOND'><poll-choices><answer number='1' text='A'/>"
    "<answer number='2' text='B'/><answer number='3' text='C'/></poll-choices></poll>"
    "</content></playtime>"
    "</playtimes></block>";

class PlaytimesTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kTwoPlaytimes);
    ASSERT_NE(event_, nullptr);
  }
  int32_t currentPlaytime() {
    return onEvent<int32_t>(event_, [&] {
      PlaytimeConfig* playtime = event_->getBlockConfig().getCurrentPlaytime();
      return playtime != nullptr ? playtime->getPlaytimeId() : 0;
    });
  }
  std::vector<int32_t> votes() {
    std::vector<int32_t> counts;
    runOnReactor(*event_, [&] {
      ContentCollection& store =
          event_->getBlockConfig().getCurrentPlaytime()->getContentCollection();
      auto* results = dynamic_cast<PollResultsMessage*>(store.safeBorrow({13, 6}));
      counts = results->getVotes();
      store.release(results);
    });
    return counts;
  }

  EventLogic* event_ = nullptr;
};

}  // namespace

TEST_F(PlaytimesTest, TheFirstPlaytimeBeginsInItsDefaultMode) {
  EXPECT_EQ(currentPlaytime(), 345);
  EXPECT_EQ(event_->getPlaytimeId(), 345);
  EXPECT_EQ(event_->getMode(), 2);
  EXPECT_EQ(event_->getEventId(), 12);
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Beginning execution of playtime 345."); }));
}

// The script's end moves the master on; after the last playtime the end is scheduled, a later
// end replaces it, and the event ends once at its time.
TEST_F(PlaytimesTest, TheMasterAdvancesThroughItsPlaytimesAndThenEnds) {
  event_->queueAdvancePlaytime();
  settle(event_);
  EXPECT_EQ(currentPlaytime(), 346);
  EXPECT_EQ(event_->getMode(), 7);
  EXPECT_FALSE(onEvent<bool>(event_, [&] { return event_->hasPendingShutdown(); }));
  event_->queueAdvancePlaytime();
  event_->queueAdvancePlaytime();  // replaces the end the first one scheduled
  settle(event_);
  EXPECT_EQ(currentPlaytime(), 346);
  EXPECT_TRUE(onEvent<bool>(event_, [&] { return event_->hasPendingShutdown(); }));
  EXPECT_TRUE(awaitDeleted());
}

TEST_F(PlaytimesTest, AModeAnnouncedAheadIsCurrentAtOnceWithNegativeSeconds) {
  runOnReactor(*event_, [&] {
    SystemTime ahead = SystemTime::now();
    ahead.addMilliseconds(5000);
    EXPECT_EQ(event_->changeMode(4, ahead, 0), 0);
    LoginMessage message;
    event_->stampMessage(&message);
    EXPECT_EQ(message.getStamp1(), 4);
    const auto seconds = static_cast<int16_t>(message.getStamp2());
    EXPECT_TRUE(seconds == -4 || seconds == -5) << seconds;
  });
  EXPECT_EQ(event_->getMode(), 4);
}

TEST_F(PlaytimesTest, AChangeModeForAnotherPlaytimeChangesNothing) {
  runOnReactor(*event_, [&] {
    EXPECT_EQ(event_->executeChangeMode(346, 9, SystemTime::now()), -1);
    EXPECT_EQ(event_->executeChangeMode(345, 9, SystemTime::now()), 0);
  });
  EXPECT_EQ(event_->getMode(), 9);
}

TEST_F(PlaytimesTest, StateUpdatesSetTheVariablesAndTheirStatistics) {
  event_->updateState(1, 2, 3, 4, false, -1, -1);
  settle(event_);
  EventLogic::StateVariables state =
      onEvent<EventLogic::StateVariables>(event_, [&] { return event_->getStateVariables(); });
  EXPECT_EQ(state.segment, 1);
  EXPECT_EQ(state.round, 2);
  EXPECT_EQ(state.roundOffset, 3);
  EXPECT_EQ(state.scene, 4);
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Updating state variables: segment = 1, round = 2, round offset = 3, scene = 4.");
  }));
}

// The block's users over loopback, through the communication thread's listener.
class PlaytimesViewerTest : public PlaytimesTest {
 protected:
  void SetUp() override {
    PlaytimesTest::SetUp();
    port_ = startViewerListener();
    ASSERT_NE(port_, 0);
  }
  // The server's order: the events end first, then the client layer.
  void TearDown() override {
    EventRegistry::release();
    ClientAccess::stop();
    PlaytimesTest::TearDown();
  }

  uint16_t port_ = 0;
};

TEST_F(PlaytimesViewerTest, PublishingAnItemThatIsNotThereSendsNothing) {
  TcpViewer viewer(port_);
  ASSERT_TRUE(viewer.send(loginDocument(42)));
  ASSERT_TRUE(viewer.nextText().has_value());  // the login response
  event_->publishContent({9, 77}, 0);
  event_->publishContent({9, 3}, 0);
  // The next text is the item that is there: nothing went out for the one before it.
  std::optional<std::string> next = viewer.nextText();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->find(" itemID=\"3\""), std::string::npos) << *next;
  // The console's copy is XML, with the apostrophe escaped.
  EXPECT_TRUE(waitUntil([&] {
    return console_.saw(
        "Unable to publish question, id 77, because it doesn&apos;t exist in "
        "the content collection.");
  }));
}

// The items that answers and results were last counted on belong to the playtime that was current
// then: after a change of playtime, the new one's items count.
TEST_F(PlaytimesTest, AnswersAndResultsFollowThePlaytimeThatIsCurrent) {
  auto relay = std::make_unique<RecordingRelay>();
  RecordingRelay& slaves = *relay;
  runOnReactor(*event_, [&] { event_->attachSlaveRelay(std::move(relay)); });
  auto* session = new RecordingSession();
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(event_, login, session);
  auto answer = [&](OVMessage* message) { deliver(event_, message, session); };
  auto* vote = new PollResponseMessage();
  vote->set(6, 1, 0);
  answer(vote);
  auto* response = new QuestionResponseMessage();
  response->set(3, 1, 10, 2);
  answer(response);
  auto points = [&] {
    return onEvent<int32_t>(event_, [&] { return session->getUserData()->getPoints(0); });
  };
  ASSERT_EQ(points(), 10);

  command(event_, "<set-playtime playtime-id='346' time='" +
                      std::string(SystemTime::now().text().c_str()) + "'/>");
  ASSERT_EQ(currentPlaytime(), 346);
  vote = new PollResponseMessage();
  vote->set(6, 3, 0);
  answer(vote);
  EXPECT_EQ(votes(), (std::vector<int32_t>{0, 0, 1}));
  // 346 has no question 3: the answer earns nothing.
  response = new QuestionResponseMessage();
  response->set(3, 1, 5, 2);
  answer(response);
  EXPECT_EQ(points(), 10);

  event_->calcLocalResults({13, 6}, true, 0);
  std::string merged;
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& text : slaves.sent()) {
      if (text.rfind("<content ", 0) == 0) merged = text;
    }
    return !merged.empty();
  }));
  EXPECT_NE(merged.find(" text=\"SECOND\""), std::string::npos) << merged;
  EXPECT_NE(merged.find("<answer text=\"C\" number=\"3\" correct=\"0\" email=\"\" votes=\"1\" "
                        "percent=\"100\"/>"),
            std::string::npos)
      << merged;
  runOnReactor(*event_, [&] { event_->attachSlaveRelay(nullptr); });
  session->release();
}

TEST_F(PlaytimesTest, PublishingAPollStartsItsResultsAfresh) {
  auto* session = new RecordingSession();
  auto* login = new LoginMessage();
  login->set("ann", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(event_, login, session);
  auto* vote = new PollResponseMessage();
  vote->set(6, 2, 0);
  deliver(event_, vote, session);
  EXPECT_EQ(votes(), (std::vector<int32_t>{0, 1}));
  event_->publishContent({7, 6}, 0);
  settle(event_);
  EXPECT_EQ(votes(), (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Publishing poll, id 6."); }));
  session->release();
}

// A block updated while its script waits begins its playtime again with the new script, which
// would otherwise queue behind the old one for as long as that waits.
TEST_F(PlaytimesTest, AnUpdatedBlockReplacesTheScriptThatWaits) {
  auto blockWithSegment = [](int segment) {
    return "<block block-id='43' block-name='Update'><playtimes><playtime playtime-id='1' "
           "event-id='1' playtime-name='Only' default-mode='1'><event-script>var s = new "
           "EventState(); s.UpdateState(" +
           std::to_string(segment) +
           ", 0, 0, 0); s.BlockUntil(600000);</event-script>"
           "</playtime></playtimes></block>";
  };
  EventLogic* event = startEvent(blockWithSegment(7).c_str());
  ASSERT_NE(event, nullptr);
  auto segment = [&] {
    return onEvent<int32_t>(event, [&] { return event->getStateVariables().segment; });
  };
  ASSERT_TRUE(waitUntil([&] { return segment() == 7; }));
  event->handleXmlMessage(AdvXMLParser::Document::parse(HVNString(blockWithSegment(8).c_str())),
                          nullptr);
  EXPECT_TRUE(waitUntil([&] { return segment() == 8; }));
}
