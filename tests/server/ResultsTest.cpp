// Results and aggregation: this server's poll results and leaders, the master's merge of every
// server's part after the aggregation delay, what a slave sends its master, and user ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messaging/LeaderBoardMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "tests/server/EventTestSupport.h"

namespace {

// One playtime (aggregation delay 50 ms) with poll 6, leaderboard 20 of score type 1 with three
// places, and leaderboard 21 that ranks all users.
std::string block(int32_t blockId, const char* leaderboardType = "1") {
  // Only leaderboard 20 takes the given type. Leaderboard 21 stays at type 1, so a test can give
  // 20 a bad type and still have a working board beside it.
  return "<block block-id='" + std::to_string(blockId) +
         "' block-name='Results'><playtimes>"
         "<playtime playtime-id='345' event-id='12' playtime-name='First' default-mode='1' "
         "aggregation-delay='50'>" VESSIK_WAITING_SCRIPT
         "<content>"
         "<poll cid='6' text='P'><poll-choices><answer number='1' text='A'/>"
         "<answer number='2' text='B'/></poll-choices></poll>"
         "<leaderboard cid='20' text='Top' participants='3' leaderboard-type='" +
         leaderboardType +
         "'/>"
         "<leaderboard cid='21' text='All' participants='3' leaderboard-type='1' "
         "rank-all-users='true'/>"
         "</content></playtime></playtimes></block>";
}

// Holds the sessions that logIn makes and gives them back in TearDown, so the tests must not
// release them themselves.
class ResultsTest : public EventTest {
 protected:
  void TearDown() override {
    // The sessions go before the base class takes down the rest of the test's environment.
    for (RecordingSession* session : sessions_) session->release();
    EventTest::TearDown();
  }
  // A user logged in with these points and time, on every score type.
  RecordingSession* logIn(EventLogic* event, const std::string& name, int32_t points,
                          int32_t time) {
    auto* session = new RecordingSession();
    // Listed at once, so that TearDown releases the session even if a later step fails.
    sessions_.push_back(session);
    auto* login = new LoginMessage();
    login->set(name.c_str(), "", "", "", "", "", "", "", "", "", 0, event->getBlockId());
    deliver(event, login, session);
    // The points are added after the login has been delivered, because this step needs the
    // session's user data, and on the event's own reactor, as with the other event state read in
    // these tests.
    runOnReactor(*event, [&] { session->getUserData()->addPoints(points, time); });
    return session;
  }
  // The answer is a choice number of poll 6: 1 for A, 2 for B. The session must be logged in
  // first.
  void vote(EventLogic* event, RecordingSession* session, int8_t answer) {
    auto* response = new PollResponseMessage();
    response->set(6, answer, 0);
    deliver(event, response, session);
  }
  // The leaders of the stored board, as "name score/time".
  std::vector<std::string> storedLeaders(EventLogic* event, int32_t id) {
    std::vector<std::string> leaders;
    // The board is borrowed, read and released in one go on the reactor. The texts are copied out,
    // so the result stays valid whatever the next merge does to the board. The id must name a
    // leaderboard of the current playtime.
    runOnReactor(*event, [&] {
      ContentCollection& store =
          event->getBlockConfig().getCurrentPlaytime()->getContentCollection();
      auto* board = dynamic_cast<LeaderBoardMessage*>(store.safeBorrow({15, id}));
      for (LeaderBoardMessage::Leaders::ConstIterator it(board->getLeaders()); !it.isDone();
           it.Step()) {
        leaders.push_back(std::string(it.iterator().name.c_str()) + " " +
                          std::to_string(it.iterator().score) + "/" +
                          std::to_string(it.iterator().time));
      }
      store.release(board);
    });
    return leaders;
  }
  // Reads the totals, which hold the counts merged over the servers, one per choice in the order
  // of the choices.
  std::vector<int32_t> storedTotals(EventLogic* event) {
    std::vector<int32_t> totals;
    runOnReactor(*event, [&] {
      ContentCollection& store =
          event->getBlockConfig().getCurrentPlaytime()->getContentCollection();
      auto* results = dynamic_cast<PollResultsMessage*>(store.safeBorrow({13, 6}));
      for (TList<int32_t>::ConstIterator it(results->getTotals()); !it.isDone(); it.Step()) {
        totals.push_back(it.iterator());
      }
      store.release(results);
    });
    return totals;
  }
  // A slave of the block, made as its master's start message would make it.
  EventLogic* startSlave(int32_t blockId) {
    // The block's own XML is nested in the start message, so the slave has the same poll and
    // boards as a master started from block().
    const std::string text = "<start-message master-id='1' block-id='" + std::to_string(blockId) +
                             "' playtime-id='345' mode='1' mode-time='2030-01-01 00:00:00.000'>" +
                             block(blockId) + "</start-message>";
    return startEvent(text.c_str(), false);
  }
  // Waits for the text, since it may reach the console after the call that caused it has returned.
  bool logged(const std::string& text) {
    return waitUntil([&] { return console_.saw(text); });
  }

  // One reference for each session made by logIn, released once in TearDown.
  std::vector<RecordingSession*> sessions_;
};

}  // namespace

TEST_F(ResultsTest, TheMasterRanksItsUsersAndPublishesTheMergedBoardAfterTheDelay) {
  EventLogic* event = startEvent(block(42).c_str());
  auto relay = std::make_unique<RecordingRelay>();
  // Taken before the pointer is moved into the event; it can be used only while the event keeps
  // the relay.
  RecordingRelay& slaves = *relay;
  runOnReactor(*event, [&] { event->attachSlaveRelay(std::move(relay)); });
  logIn(event, "a", 10, 30);
  logIn(event, "b", 12, 50);
  logIn(event, "c", 10, 20);
  logIn(event, "d", 1, 1);
  // The last two arguments come back in the text sent to the slaves, as distribute="true" and
  // dbid="7".
  event->calcLocalResults({15, 20}, true, 7);
  // The merge runs only after the aggregation delay, so the board has to be polled until it is
  // filled.
  ASSERT_TRUE(waitUntil([&] { return storedLeaders(event, 20).size() == 3; }));
  // The higher score leads, and between equal scores the shorter time: c with 10/20 stands before
  // a with 10/30. With three places, d drops out.
  EXPECT_EQ(storedLeaders(event, 20), (std::vector<std::string>{"b 12/50", "c 10/20", "a 10/30"}));
  std::vector<std::string> sent = slaves.sent();
  // Both a check that the board goes out once and a guard for the index below.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("<content distribute=\"true\" dbid=\"7\">\n", 0), 0u) << sent[0];
  // The store keeps its three places for the next merge.
  EXPECT_NE(sent[0].find("<leaderboard participants=\"3\""), std::string::npos) << sent[0];
  // Detaches the relay; the reference above must not be used after this.
  runOnReactor(*event, [&] { event->attachSlaveRelay(nullptr); });
}

TEST_F(ResultsTest, AMergeThatFillsFewerPlacesLeavesTheNextOneAllOfThem) {
  EventLogic* event = startEvent(block(42).c_str());
  logIn(event, "a", 10, 30);
  logIn(event, "b", 12, 50);
  event->calcLocalResults({15, 20}, true, 7);
  // Two leaders on three places: the stored board is now shorter than its configured size.
  ASSERT_TRUE(waitUntil([&] { return storedLeaders(event, 20).size() == 2; }));
  // The board was configured with three places: the next merge fills the third.
  logIn(event, "c", 11, 20);
  event->calcLocalResults({15, 20}, true, 8);
  ASSERT_TRUE(waitUntil([&] { return storedLeaders(event, 20).size() == 3; }))
      << storedLeaders(event, 20).size();
  // Had the first merge cut the board down to two places, a would be missing here.
  EXPECT_EQ(storedLeaders(event, 20), (std::vector<std::string>{"b 12/50", "c 11/20", "a 10/30"}));
}

TEST_F(ResultsTest, ASlaveSendsItsLocalPartsToItsMaster) {
  EventLogic* slave = startSlave(43);
  ASSERT_NE(slave, nullptr);
  ASSERT_TRUE(onEvent<bool>(slave, [&] { return slave->isSlave(); }));
  // The slave is given a bare pointer to this local object, so it has to be unregistered before
  // the test returns.
  RecordingRelay master;
  slave->registerCoordClient(&master);
  logIn(slave, "a", 5, 1);
  RecordingSession* b = logIn(slave, "b", 9, 1);
  vote(slave, b, 2);
  slave->calcLocalResults({15, 20}, true, 0);
  slave->calcLocalResults({13, 6}, true, 0);
  // Settling the event is enough on a slave, where the tests of a master wait out the delay. The
  // parts come in the order of the two calls: leaders first, then the poll.
  settle(slave);
  std::vector<std::string> sent = master.sent();
  ASSERT_EQ(sent.size(), 2u);
  // Three places and two users: two "user" elements, load 2.
  EXPECT_EQ(sent[0].rfind("\n<leaders server-id=\"2\" server-load=\"2\" cid=\"20\">", 0), 0u)
      << sent[0];
  EXPECT_NE(sent[0].find("username=\"b\" user-info=\"\" score=\"9\" time=\"1\""),
            std::string::npos);
  // Counts the elements by their opening text. Each search starts one character after the last
  // hit, so the loop always moves on.
  size_t users = 0;
  for (size_t at = sent[0].find("<user "); at != std::string::npos;
       at = sent[0].find("<user ", at + 1)) {
    ++users;
  }
  EXPECT_EQ(users, 2u);
  EXPECT_EQ(sent[1].rfind("\n<poll-results cid=\"6\" server-id=\"2\">", 0), 0u) << sent[1];
  // Unregistering is itself announced to the relay: "(shutdown)" is the last text it gets, once
  // the event has settled.
  slave->unregisterCoordClient(&master);
  settle(slave);
  EXPECT_EQ(master.sent().back(), "(shutdown)");
}

// The slaves' parts that reach the master within the delay join the merge; one that comes
// later is kept for a later merge.
TEST_F(ResultsTest, TheMasterMergesTheSlavesPartsThatArriveInTime) {
  EventLogic* event = startEvent(block(42).c_str());
  RecordingSession* ann = logIn(event, "ann", 1, 1);
  vote(event, ann, 1);
  // Server 9's part is delivered before the merge is asked for, so it is certain to be in time.
  command(event,
          "<poll-results cid='6' server-id='9'><poll-choices><answer number='1' votes='4'/>"
          "<answer number='2' votes='6'/></poll-choices></poll-results>");
  event->calcLocalResults({13, 6}, true, 0);
  // Ann's single vote for choice 1 and server 9's 4 and 6 add up to 1 + 4 = 5 and 0 + 6 = 6.
  ASSERT_TRUE(waitUntil([&] { return storedTotals(event) == std::vector<int32_t>{5, 6}; }));

  // The user id 9437185 is (9 << 20) + 1, in keeping with server-id 9; the late user's 8388609 is
  // (8 << 20) + 1 in the same way.
  command(event,
          "<leaders server-id='9' server-load='100' cid='20'><user unique-id='9437185' "
          "username='far' user-info='' score='99' time='1'/></leaders>");
  event->calcLocalResults({15, 20}, true, 0);
  ASSERT_TRUE(waitUntil([&] { return storedLeaders(event, 20).size() == 2; }));
  EXPECT_EQ(storedLeaders(event, 20), (std::vector<std::string>{"far 99/1", "ann 1/1"}));
  // Arrives when no merge is pending, so the stored board must not change until the next one is
  // asked for.
  command(event,
          "<leaders server-id='8' server-load='5' cid='20'><user unique-id='8388609' "
          "username='late' user-info='' score='50' time='1'/></leaders>");
  EXPECT_EQ(storedLeaders(event, 20).size(), 2u) << "the late part waits for the next merge";
  event->calcLocalResults({15, 20}, true, 0);
  EXPECT_TRUE(waitUntil([&] {
    const std::vector<std::string> leaders = storedLeaders(event, 20);
    // Looks for the late user alone and says nothing of who else is on the board after this merge.
    return std::find(leaders.begin(), leaders.end(), "late 50/1") != leaders.end();
  }));
}

TEST_F(ResultsTest, EveryUserGetsItsRankOnABoardThatRanksAllUsers) {
  // Board 21 has three places, but the ten users below all need a rank, not just its leaders.
  EventLogic* event = startEvent(block(42).c_str());
  std::vector<RecordingSession*> sessions;
  for (int i = 0; i < 10; ++i)
    sessions.push_back(logIn(event, "u" + std::to_string(i), 100 - i, 1));
  // Local ranks from this server's own computation: u0 first, u2 third.
  event->calcLocalResults({15, 21}, false, 0);
  // The local ranks must exist before the merged board arrives, since they are what the users'
  // system ranks are worked out from.
  ASSERT_TRUE(logged("Aggregating system leaders for leaderboard 21."));
  settle(event);
  // Drops the login responses and anything else sent so far, so that rankOf can expect exactly one
  // message per session.
  for (RecordingSession* session : sessions) session->clearSent();
  // The merged board of a 1000-user system, on which u5 is seventh.
  const uint32_t u5 =
      onEvent<uint32_t>(event, [&] { return sessions[5]->getUserData()->getUniqueId(); });
  std::string leaders;
  // Places 1 to 6 go to ids of another server, (9 << 20) + place, which match no local user; place
  // 7 carries the id of u5. Score and time are all 0, so the rank can only come from the position
  // in the list.
  for (int place = 1; place <= 7; ++place) {
    const uint32_t id = place == 7 ? u5 : (9u << 20) + place;
    leaders += "<user name='x' info='' score='0' time='0' unique-id='" + std::to_string(id) + "'/>";
  }
  command(event,
          "<content distribute='true'><leaderboard cid='21' text='All' participants='10' "
          "leaderboard-type='1' rank-all-users='true' total-users='1000'><leaders>" +
              leaders + "</leaders></leaderboard></content>");
  // Gives the rank on the one board sent to that user, or -1 if there was no message or it was not
  // a leaderboard.
  auto rankOf = [&](int user) {
    std::vector<OVMessage*> sent = sessions[user]->sent();
    EXPECT_EQ(sent.size(), 1u) << user;
    auto* board = sent.empty() ? nullptr : dynamic_cast<LeaderBoardMessage*>(sent[0]);
    return board != nullptr ? board->getUserRank() : -1;
  };
  // The local rank is scaled to the whole system: 3 * 1000 / 10 = 300.
  EXPECT_EQ(rankOf(2), 300);  // third of ten local users, 1000 in all
  // A place on the merged list beats the estimate: scaling u5's local rank 6 would have given 600.
  EXPECT_EQ(rankOf(5), 7);    // named on the merged list
}

TEST_F(ResultsTest, RanksAreNeitherGuessedFromNoSystemLoadNorSentWhenSuppressed) {
  EventLogic* event = startEvent(block(42).c_str());
  RecordingSession* session = logIn(event, "ann", 1, 1);
  session->clearSent();  // the login response
  // One user is logged in here while the system total says 0, so there is nothing sensible to
  // scale a local rank with.
  command(event,
          "<content distribute='true'><leaderboard cid='21' text='All' participants='3' "
          "leaderboard-type='1' rank-all-users='true' total-users='0'/></content>");
  EXPECT_TRUE(
      logged("Unable to calculate individual user ranks because the system load appears "
             "to be 0, however the local user load is not."));
  // The total of 5 would now allow a rank; it is distribute='false' that holds the ranks back.
  command(event,
          "<content distribute='false'><leaderboard cid='21' text='All' "
          "participants='3' leaderboard-type='1' rank-all-users='true' "
          "total-users='5'/></content>");
  EXPECT_TRUE(
      logged("User ranks are not being distributed for this leaderboard because they "
             "have been suppressed."));
  // Both log lines have been seen by now, so both commands were handled and neither sent the user
  // anything.
  EXPECT_TRUE(session->sent().empty());
}

TEST_F(ResultsTest, ALeaderboardOfAnUnknownScoreTypeIsRefused) {
  // Type 3 goes to board 20 alone.
  EventLogic* event = startEvent(block(42, "3").c_str());
  auto relay = std::make_unique<RecordingRelay>();
  RecordingRelay& slaves = *relay;
  runOnReactor(*event, [&] { event->attachSlaveRelay(std::move(relay)); });
  logIn(event, "ann", 1, 1);
  event->calcLocalResults({15, 20}, true, 0);
  // Board 21's merge comes due after the one board 20 would have had: once 21 is out, 20 is not.
  event->calcLocalResults({15, 21}, true, 0);
  std::vector<std::string> merged;
  ASSERT_TRUE(waitUntil([&] {
    // The condition is tried repeatedly, so the list starts empty each time; otherwise the same
    // text would be counted again.
    merged.clear();
    for (const std::string& text : slaves.sent()) {
      // Only merged content counts here; other texts on the relay are passed over.
      if (text.rfind("<content ", 0) == 0) merged.push_back(text);
    }
    return !merged.empty();
  }));
  ASSERT_EQ(merged.size(), 1u) << merged[0];
  EXPECT_NE(merged[0].find(" cid=\"21\""), std::string::npos) << merged[0];
  // The refused board is not stored either, although ann has points that would have put her on it.
  EXPECT_TRUE(storedLeaders(event, 20).empty());
  EXPECT_TRUE(
      logged("Unable to calculate leaderboard 20 because its leaderboard-type 3 is not 0, "
             "1 or 2."));
  // The relay is taken off before the event ends, and the reference to it is not used again.
  runOnReactor(*event, [&] { event->attachSlaveRelay(nullptr); });
}
