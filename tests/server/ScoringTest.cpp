// User messages and scoring: logins with their unique ids and stamped responses, answers that
// count only for items of the current playtime's store, poll votes, increments, identities,
// departures, pulled content and the reset of points, on the event's running thread.
#include <gtest/gtest.h>

#include <string>

#include "messaging/ContentItemMessage.h"
#include "messaging/IncrementPointsMessage.h"
#include "messaging/LoginMessage.h"
#include "messaging/LoginResponseMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/PollResponseMessage.h"
#include "messaging/PollResultsMessage.h"
#include "messaging/PulledContentRequest.h"
#include "messaging/QuestionResponseMessage.h"
#include "tests/server/EventTestSupport.h"

namespace {

// Gives each test a running event built from kScoringBlock. The event's state belongs to its
// thread, so messages go in through deliver() and values are read back through onEvent().
class ScoringTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kScoringBlock);
    // A fatal failure here keeps the test body from running, so the tests can use event_ without
    // checking it. TearDown still runs, with no sessions to release.
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    // The sessions are given back before the base class takes down what it set up.
    for (RecordingSession* session : sessions_) session->release();
    EventTest::TearDown();
  }

  // The fixture keeps every session it creates and releases it in TearDown, so tests must not
  // release one themselves.
  RecordingSession* newSession() {
    sessions_.push_back(new RecordingSession());
    return sessions_.back();
  }
  // A logged-in session; its user has the start score.
  RecordingSession* login(const char* name, int32_t startScore = 0, const char* email = "") {
    RecordingSession* session = newSession();
    auto* message = new LoginMessage();
    // The start score goes to points of type 2 and to no other type: 75 followed by a gain of 10
    // reads 10, 10, 85. The final 42 comes back as "Block" in the login response.
    message->set(name, "", "", email, "", "", "", "", "", "info", startScore, 42);
    deliver(event_, message, session);
    return session;
  }
  // Null when the session has no user, as after a logout.
  UserData* user(RecordingSession* session) {
    return onEvent<UserData*>(event_, [&] { return session->getUserData(); });
  }
  // Returns points of types 0, 1 and 2, then the time, all read in one go on the event's thread.
  // The session must have a user, since the pointer is not checked.
  std::vector<int32_t> points(RecordingSession* session) {
    return onEvent<std::vector<int32_t>>(event_, [&] {
      UserData* u = session->getUserData();
      return std::vector<int32_t>{u->getPoints(0), u->getPoints(1), u->getPoints(2), u->getTime(0)};
    });
  }
  std::vector<int32_t> pollVotes() {
    return onEvent<std::vector<int32_t>>(event_, [&] {
      ContentCollection& store =
          event_->getBlockConfig().getCurrentPlaytime()->getContentCollection();
      // The item is borrowed from the store and has to be handed back, so the votes are copied out
      // before release(). The 6 is the poll id that the tests answer.
      auto* results = dynamic_cast<PollResultsMessage*>(store.safeBorrow({13, 6}));
      std::vector<int32_t> votes = results->getVotes();
      store.release(results);
      return votes;
    });
  }
  // Reads a message through its field list, so a test sees the values under the names they are
  // sent with. The case of the key does not matter.
  static int32_t field(OVMessage* message, const char* key) {
    FieldList list;
    message->toFieldList(list);
    return list.lookup(NoCaseHVNString(key)).asInt();
  }
  static std::string textField(OVMessage* message, const char* key) {
    FieldList list;
    message->toFieldList(list);
    return list.lookup(NoCaseHVNString(key)).asString();
  }

  EventLogic* event_ = nullptr;
  std::vector<RecordingSession*> sessions_;
};

TEST_F(ScoringTest, LoginsGetUniqueIdsAndAStampedResponseThroughTheirSession) {
  RecordingSession* first = login("ann");
  RecordingSession* second = login("bob");
  // The ids are consecutive and follow the order of the logins, which is why ann must be delivered
  // before bob.
  EXPECT_EQ(user(first)->getUniqueId(), 0x00200001u);
  EXPECT_EQ(user(second)->getUniqueId(), 0x00200002u);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 2);
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Adding user bob."); }));

  // A fatal check, because the next line indexes the first message.
  ASSERT_EQ(first->sent().size(), 1u);
  OVMessage* response = first->sent()[0];
  ASSERT_EQ(response->getType(), OVMessage::kLoginResponse);
  EXPECT_EQ(field(response, "Block"), 42);
  EXPECT_EQ(field(response, "App"), 12);
  EXPECT_EQ(field(response, "Show"), 345);
  EXPECT_EQ(field(response, "Scene"), 0);
  EXPECT_EQ(textField(response, "LoginData"), "welcome");
  EXPECT_EQ(response->getStamp1(), 4);  // the playtime's default mode
  // Zero whole seconds: the login has to be answered within the first second of the mode.
  EXPECT_EQ(response->getStamp2(), 0);
}

TEST_F(ScoringTest, StampsCarryTheModeAndWholeSecondsSinceItBegan) {
  struct Case {
    int32_t mode;
    int offsetMs;  // the mode's start relative to now
    uint16_t seconds;
  };
  // Fractions are cut towards zero: 2.9 s gives 2, and a start 5.5 s ahead gives -5, not -6, which
  // is stored as 65531 in sixteen bits. Mode 0x10007 does not fit in its stamp and arrives as 7.
  for (const Case& c :
       {Case{3, -2900, 2}, Case{4, 5500, static_cast<uint16_t>(-5)}, Case{0x10007, -61000, 61}}) {
    OVMessage message(OVMessage::kText);
    // The clock is read, the mode set and the message stamped in one turn of the reactor. The
    // first case has just 100 ms to spare before 2.9 s becomes 3.
    runOnReactor(*event_, [&] {
      SystemTime start = SystemTime::now();
      start.addMilliseconds(c.offsetMs);
      event_->updateCurrentMode(c.mode, start);
      event_->stampMessage(&message);
    });
    EXPECT_EQ(message.getStamp1(), static_cast<uint16_t>(c.mode));
    EXPECT_EQ(message.getStamp2(), c.seconds) << c.offsetMs;
  }
}

TEST_F(ScoringTest, AQuestionResponseCountsOnlyForAQuestionOfTheCurrentStore) {
  RecordingSession* session = login("ann", 75);
  struct Case {
    int32_t questionId;
    int32_t points;
    int32_t time;
    std::vector<int32_t> after;  // points of types 0, 1, 2 and time
  };
  const Case cases[] = {
      {3, 10, 4, {10, 10, 85, 4}},
      {3, 10, 4, {20, 20, 95, 8}},  // a repeated response is credited again
      {4, 50, 9, {20, 20, 95, 8}},  // not in the store
      {5, 1, 1, {21, 21, 96, 9}},
  };
  // The rows build on each other and their order matters. Type 2 starts at 75 and goes to 85, 95,
  // stays at 95 for the unknown question, and ends at 96; the time goes 4, 8, 8, 9.
  for (const Case& c : cases) {
    auto* response = new QuestionResponseMessage();
    response->set(c.questionId, 1, c.points, c.time);
    deliver(event_, response, session);
    EXPECT_EQ(points(session), c.after) << c.questionId;
  }
  // Even the question that is not in the store leaves the session connected.
  EXPECT_EQ(session->teardowns(), 0);
}

TEST_F(ScoringTest, APollResponseCountsItsVoteAndCreditsPointsWithoutTime) {
  RecordingSession* session = login("ann");
  struct Case {
    int32_t pollId;
    // Choices count from 1, so answer 2 raises the second vote. With two choices, 0 and 3 lie just
    // outside the range on either side.
    int8_t answer;
    std::vector<int32_t> votes;
    std::vector<int32_t> after;
  };
  const Case cases[] = {
      {6, 2, {0, 1}, {5, 5, 5, 0}},
      {6, 0, {0, 1}, {10, 10, 10, 0}},  // no such choice: no vote, points all the same
      {6, 3, {0, 1}, {15, 15, 15, 0}},
      {9, 1, {0, 1}, {15, 15, 15, 0}},  // no poll-results item: nothing at all
      {6, 1, {1, 1}, {20, 20, 20, 0}},
  };
  // Votes and points add up over the rows. Each response offers 5 points, credited whenever the
  // poll has a results item, while the time stays at 0.
  for (const Case& c : cases) {
    auto* response = new PollResponseMessage();
    response->set(c.pollId, c.answer, 5);
    deliver(event_, response, session);
    // An int8_t would be printed as a character, so it is widened for the failure text.
    EXPECT_EQ(pollVotes(), c.votes) << c.pollId << " " << int{c.answer};
    EXPECT_EQ(points(session), c.after) << c.pollId << " " << int{c.answer};
  }
}

TEST_F(ScoringTest, MessagesFromASessionWithoutUserAreRejectedAsEachTypeSays) {
  struct Case {
    OVMessage* message;
    int teardowns;
    // Null where no warning is checked for.
    const char* warning;
  };
  auto* increment = new IncrementPointsMessage();
  increment->set(5, 1);
  auto* question = new QuestionResponseMessage();
  question->set(3, 1, 5, 1);
  auto* poll = new PollResponseMessage();
  poll->set(6, 1, 5);
  // The poll response is the one message that is dropped without tearing the session down.
  const Case cases[] = {
      {increment, 1, "Received an increment points message from an unknown user"},
      {question, 1, "Received a question response message from an unknown user"},
      {poll, 0, nullptr},
      {new LogoutMessage(), 1, nullptr},
      {new LostUserMessage(), 1, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh session that has not logged in, so it has no user and its teardown count starts at
    // zero.
    RecordingSession* session = newSession();
    // Read before delivery, because the message is handed over and may be gone afterwards.
    const OVMessage::MessageType type = c.message->getType();
    deliver(event_, c.message, session);
    EXPECT_EQ(session->teardowns(), c.teardowns) << type;
    if (c.warning != nullptr) {
      EXPECT_TRUE(waitUntil([&] { return console_.saw(c.warning); })) << type;
    }
  }
  // The vote for choice 1 was not counted either, although the poll exists.
  EXPECT_EQ(pollVotes(), (std::vector<int32_t>{0, 0}));
  EXPECT_FALSE(console_.saw("has logged out"));
}

TEST_F(ScoringTest, IncrementsAndIdentityUpdatesChangeTheKnownUser) {
  RecordingSession* session = login("ann", 75);
  auto* increment = new IncrementPointsMessage();
  // Ten points are added to each of the three types and 4 to the time, so type 2 goes from 75 to
  // 85.
  increment->set(10, 4);
  deliver(event_, increment, session);
  EXPECT_EQ(points(session), (std::vector<int32_t>{10, 10, 85, 4}));

  auto* update = new UpdateIdentityMessage();
  FieldList fields;
  insertFields(fields, {{"name", "annie"}, {"userdata", "new info"}, {"email", "a@b.c"}});
  update->fromFieldList(fields);
  deliver(event_, update, session);
  // The three values are joined on the event's thread, so they are read together and one
  // comparison covers them.
  EXPECT_EQ(onEvent<std::string>(event_,
                                 [&] {
                                   UserData* u = session->getUserData();
                                   return std::string(u->getUsername().c_str()) + "|" +
                                          u->getUserInfo().c_str() + "|" + u->getEmail().c_str();
                                 }),
            "annie|new info|a@b.c");

  event_->queueTask(new EventLogic::ResetPointsTask(event_));
  // The reset clears type 0 and leaves the other types and the time alone. The task is merely
  // queued above, so this check relies on points() being run after it.
  EXPECT_EQ(points(session), (std::vector<int32_t>{0, 10, 85, 4}));
}

struct DepartureCase {
  bool lost;
  const char* logLine;
};

class DepartureTest : public ScoringTest, public ::testing::WithParamInterface<DepartureCase> {};

TEST_P(DepartureTest, TheUserLeavesTheTableAndTheSessionIsTornDown) {
  RecordingSession* session = login("ann");
  // The casts give both branches a common type, which the conditional operator needs for two
  // unrelated pointer types.
  OVMessage* departure = GetParam().lost ? static_cast<OVMessage*>(new LostUserMessage())
                                         : static_cast<OVMessage*>(new LogoutMessage());
  deliver(event_, departure, session);
  EXPECT_EQ(session->teardowns(), 1);
  // The session object outlives the departure because the fixture still holds it, so its missing
  // user can be checked.
  EXPECT_EQ(user(session), nullptr);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 0);
  EXPECT_TRUE(waitUntil([&] { return console_.saw(GetParam().logLine); }));
}

INSTANTIATE_TEST_SUITE_P(LogoutAndLoss, DepartureTest,
                         ::testing::Values(DepartureCase{false, "User ann has logged out."},
                                           DepartureCase{true, "Lost user ann."}));

TEST_F(ScoringTest, ASecondLoginOfASessionReplacesItsFirstRecord) {
  RecordingSession* session = login("ann");
  auto* again = new LoginMessage();
  again->set("ann2", "", "", "", "", "", "", "", "", "", 0, 42);
  deliver(event_, again, session);
  // The second login takes the next id instead of reusing the first. The count stays at 1 and the
  // old id finds nobody, so the first record has left the table.
  EXPECT_EQ(user(session)->getUniqueId(), 0x00200002u);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->userCount(); }), 1);
  EXPECT_EQ(onEvent<UserData*>(event_, [&] { return event_->findUser(0x00200001u); }), nullptr);
}

TEST_F(ScoringTest, PulledContentIsFoundWithoutRegardToCase) {
  RecordingSession* session = login("ann");
  event_->assignPulledContent("clip", ContentIdentifier(OVMessage::kText, 8));
  // Lets the event work through the assignment before the entries are counted.
  settle(event_);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->pulledContentCount(); }), 1);

  auto request = [&](const char* name, const char* requestId) {
    auto* message = new PulledContentRequest();
    FieldList fields;
    insertFields(fields, {{"ContentName", name}, {"RequestId", requestId}});
    message->fromFieldList(fields);
    deliver(event_, message, session);
    // The login response was sent earlier, so the newest message is the answer to this request.
    return session->sent().back();
  };
  OVMessage* found = request("Clip", "r1");
  ASSERT_EQ(found->getType(), OVMessage::kText);
  // The cast is valid because the type was asserted just before.
  auto* item = static_cast<ContentItemMessage*>(found);
  EXPECT_STREQ(item->getPulledContentRequestId().c_str(), "r1");
  // The answer repeats the name as the requester spelt it, "Clip", not as it was assigned, "clip".
  EXPECT_STREQ(item->getPulledContentName().c_str(), "Clip");
  EXPECT_EQ(found->getStamp1(), 4);

  OVMessage* missing = request("nothing", "r2");
  ASSERT_EQ(missing->getType(), OVMessage::kPulledContentError);
  EXPECT_EQ(field(missing, "ErrorCode"), 1);
  // The error carries the request id too, so a client can tell which of its requests failed.
  EXPECT_EQ(textField(missing, "RequestId"), "r2");
  // The console records XML, so the quotes around the name appear in escaped form.
  EXPECT_TRUE(waitUntil(
      [&] { return console_.saw("Received a pulled content request for &quot;nothing&quot;"); }));

  // Assigning the name again in other letters replaces the entry.
  event_->assignPulledContent("CLIP", ContentIdentifier(OVMessage::kText, 8));
  settle(event_);
  EXPECT_EQ(onEvent<int32_t>(event_, [&] { return event_->pulledContentCount(); }), 1);
}

}  // namespace
