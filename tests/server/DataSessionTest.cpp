// Client sessions towards their events: binding by login, the states, session ids, and the
// worker's batch that hands each event its messages in order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "messaging/LoginMessage.h"
#include "messaging/LogoutMessage.h"
#include "messaging/QuestionResponseMessage.h"
#include "runtime/LogRateLimit.h"
#include "server/access/DataSession.h"
#include "server/access/ProcessMessagesTask.h"
#include "server/access/SessionIds.h"
#include "tests/server/EventTestSupport.h"

namespace {

// A session that records what the event sends it and counts its teardowns.
class TestSession : public DataSession {
 public:
  // The counter belongs to the test and must outlive the session. With the default null the
  // deletion goes uncounted.
  explicit TestSession(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~TestSession() override {
    if (deleted_ != nullptr) ++*deleted_;
  }
  // Only the type is kept, so the message needs no further reference and a test can count what was
  // sent.
  int sendNow(OVMessage* message) override {
    sent_.push_back(message->getType());
    return 0;
  }
  void teardown() override { ++teardowns_; }
  const HVNString& getTypeString() override { return type_; }

  std::vector<int32_t> sent_;
  // Atomic, so that a teardown made on another thread can be read from the test's thread.
  std::atomic<int> teardowns_{0};

 private:
  std::atomic<int>* deleted_;
  HVNString type_{"test"};
};

// The caller gets the creator's reference and has to release it; handIn() does that for the
// messages passed to it.
OVMessage* login(int32_t blockId, const char* name = "ann", int32_t startScore = 0) {
  auto* message = new LoginMessage();
  message->set(name, "", "", "", "", "", "", "", "", "info", startScore, blockId);
  return message;
}

OVMessage* answer(int32_t points) {
  auto* message = new QuestionResponseMessage();
  // The points are the third argument, the value points() later reads back as a sum.
  message->set(3, 1, points, 1);
  return message;
}

class DataSessionTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    event_ = startEvent(kScoringBlock);
    ASSERT_NE(event_, nullptr);
  }

  // Hands the message in through the batch and gives up the creator's reference.
  bool handIn(DataSession& session, OVMessage* message, Task** handedIn = nullptr) {
    // Starts as null, so a call that leaves it alone reads as "nothing to schedule".
    Task* task = nullptr;
    bool taken = session.handleOVMessage(message, &batch_, task);
    // Released whether the message was taken or refused. A queued message lives on by a reference
    // of its own, and the caller must not touch it after handIn().
    message->release();
    if (handedIn != nullptr) *handedIn = task;
    return taken;
  }
  // Runs the batch as the worker would, then waits for the event to handle what it got.
  void runBatch(EventLogic* event) {
    // Executing only passes the messages on. The event handles them on its own thread, so reading
    // its users before settle() would be a race.
    batch_.execute();
    settle(event);
  }
  UserData* firstUser(EventLogic* event) {
    // The key is 2 * 1048576 + 1 = 2097153, the id the tests expect for the first user of an
    // event. Null means no such user.
    return onEvent<UserData*>(event, [&] { return event->findUser((2u << 20) | 1); });
  }
  int32_t points(EventLogic* event) {
    return onEvent<int32_t>(event, [&] {
      UserData* user = event->findUser((2u << 20) | 1);
      // A missing user gives -1, so it can't be mistaken for a user with no points.
      return user != nullptr ? user->getPoints(0) : -1;
    });
  }

  EventLogic* event_ = nullptr;
  ProcessMessagesTask batch_;
};

TEST_F(DataSessionTest, ALoginBindsTheSessionAndOnlyTheFirstMessageHandsTheBatchIn) {
  TestSession* session = new TestSession();
  // Before a login nothing goes anywhere.
  EXPECT_FALSE(handIn(*session, answer(5)));
  EXPECT_EQ(session->getEventId(), 0);

  Task* first = nullptr;
  Task* second = nullptr;
  EXPECT_TRUE(handIn(*session, login(42), &first));
  EXPECT_TRUE(handIn(*session, answer(10), &second));
  // The first message taken gets the batch back as the task to schedule. The second finds it
  // already handed in and gets null, so one batch is not scheduled twice.
  EXPECT_EQ(first, &batch_);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(session->getEventId(), 42);
  runBatch(event_);
  EXPECT_EQ(points(event_), 10);         // the answer ran after the login, as it arrived
  EXPECT_EQ(session->sent_.size(), 1u);  // the login response

  // A later login for another block still goes to the session's own event.
  EXPECT_TRUE(handIn(*session, login(7, "bob")));
  // Bob's login names block 7, but the session was bound to 42 by the first login and the binding
  // holds.
  EXPECT_EQ(session->getEventId(), 42);
  EXPECT_TRUE(batch_.hasEvent(42));
  runBatch(event_);
  // Bob's login had taken the flag again; execute() must give it back, or no later message would
  // get the batch scheduled.
  EXPECT_TRUE(batch_.takeScheduleFlag());  // ready for the next completion
  session->release();
}

TEST_F(DataSessionTest, ALogoutMakesTheSessionLostAndLaterMessagesAreRefused) {
  TestSession* session = new TestSession();
  ASSERT_TRUE(handIn(*session, login(42)));
  EXPECT_TRUE(handIn(*session, new LogoutMessage()));
  // The state changes while the logout is handed in, before the batch runs, which is why the next
  // two messages are already refused.
  EXPECT_EQ(session->getState(), DataSession::kLost);
  EXPECT_FALSE(handIn(*session, answer(10)));
  EXPECT_FALSE(handIn(*session, new LostUserMessage()));
  runBatch(event_);
  EXPECT_EQ(firstUser(event_), nullptr);  // the logout reached the event
  EXPECT_GE(session->teardowns_.load(), 1);
  session->release();
}

TEST_F(DataSessionTest, ALoginForABlockThatDoesNotRunTearsTheSessionDown) {
  TempTraceDir trace;
  TestSession* session = new TestSession();
  Task* task = nullptr;
  EXPECT_FALSE(handIn(*session, login(99), &task));
  EXPECT_EQ(task, nullptr);
  // The teardown happens inside the call itself; no batch has run yet.
  EXPECT_EQ(session->teardowns_.load(), 1);
  EXPECT_FALSE(batch_.hasEvent(99));
  session->release();
  // A flood of such logins writes a burst of lines, not one a login.
  for (int i = 0; i < 200; ++i) {
    TestSession* another = new TestSession();
    EXPECT_FALSE(handIn(*another, login(99)));
    another->release();
  }
  int traced = 0;
  for (const std::string& line : trace.traceLines()) {
    // Each matching line adds 1, as the comparison yields a bool.
    traced += traceText(line) == "Event not found in registry in DataSession::handleOVMessage";
  }
  EXPECT_GE(traced, 1);
  // There were 201 such logins with the one above, so without the limit there would be 201 lines.
  EXPECT_LE(traced, 3 * LogRateLimit::kBurst) << "a second may pass on a slow machine, not twenty";
}

TEST_F(DataSessionTest, WithoutABatchTheMessageGoesToTheEventAtOnce) {
  TestSession* session = new TestSession();
  Task* task = nullptr;
  OVMessage* message = login(42);
  // Called directly, since handIn() passes the batch every time. With no batch there is nothing to
  // schedule and the task stays null.
  EXPECT_TRUE(session->handleOVMessage(message, nullptr, task));
  message->release();
  EXPECT_EQ(task, nullptr);
  settle(event_);
  EXPECT_NE(firstUser(event_), nullptr);
  session->release();
}

TEST_F(DataSessionTest, OneBatchHandsEachEventItsOwnMessagesFirstSeenFirst) {
  EventLogic* other = startEvent(
      "<block block-id='43' block-name='Other'><playtimes><playtime playtime-id='1' "
      "event-id='2'><content><question cid='3' text='Q'><question-choices>"
      "<answer number='1' text='A'/></question-choices></question></content></playtime>"
      "</playtimes></block>");
  ASSERT_NE(other, nullptr);
  TestSession* a = new TestSession();
  TestSession* b = new TestSession();
  ASSERT_TRUE(handIn(*a, login(42)));
  ASSERT_TRUE(handIn(*b, login(43)));
  ASSERT_TRUE(handIn(*a, answer(3)));
  ASSERT_TRUE(handIn(*b, answer(4)));
  ASSERT_TRUE(handIn(*a, answer(5)));
  batch_.execute();
  settle(event_);
  settle(other);
  // The messages arrived interleaved: event 42 gets its login, 3 and 5, which makes 8, and event
  // 43 its login and 4. One message sent astray would change both sums.
  EXPECT_EQ(points(event_), 8);
  EXPECT_EQ(points(other), 4);
  EXPECT_FALSE(batch_.hasEvent(42));
  a->release();
  b->release();
}

TEST_F(DataSessionTest, ACancelledBatchGivesEveryReferenceBackOnce) {
  std::atomic<int> deleted{0};
  TestSession* session = new TestSession(&deleted);
  ASSERT_TRUE(handIn(*session, login(42)));
  ASSERT_TRUE(handIn(*session, answer(1)));
  const int32_t eventReferences = event_->getReferenceCount();
  batch_.cancel();
  // Two messages are queued for the event, yet the count falls by one: the batch holds one
  // reference for each event, not for each message.
  EXPECT_EQ(event_->getReferenceCount(), eventReferences - 1);
  EXPECT_TRUE(batch_.takeScheduleFlag());
  session->release();
  EXPECT_EQ(deleted.load(), 1);  // the queued messages held the only other references
  EXPECT_EQ(firstUser(event_), nullptr);
}

TEST_F(DataSessionTest, TheShutdownMessageIsQueuedOnlyForALostSession) {
  TestSession* session = new TestSession();
  ASSERT_TRUE(handIn(*session, login(42)));
  Task* task = nullptr;
  OVMessage* releaseMessage = new LogoutMessage();
  EXPECT_FALSE(session->handleSessionShutdownMessage(releaseMessage, &batch_, task));
  ASSERT_TRUE(handIn(*session, new LostUserMessage()));
  // The same message was refused two lines earlier; the lost user message in between made the
  // difference. Without a batch it is refused even for a lost session.
  EXPECT_TRUE(session->handleSessionShutdownMessage(releaseMessage, &batch_, task));
  EXPECT_FALSE(session->handleSessionShutdownMessage(releaseMessage, nullptr, task));
  releaseMessage->release();
  runBatch(event_);
  session->release();
}

TEST_F(DataSessionTest, SendForEventReachesOnlyTheSessionsOfThatEvent) {
  TestSession* session = new TestSession();
  ASSERT_TRUE(handIn(*session, login(42)));
  OVMessage* message = answer(1);
  EXPECT_EQ(session->sendForEvent(message, 43), 0);
  // The session is bound as soon as the login is handed in, but the batch has not run, so no login
  // response has been recorded yet.
  EXPECT_TRUE(session->sent_.empty());
  session->sendForEvent(message, 42);
  EXPECT_EQ(session->sent_.size(), 1u);
  message->release();
  runBatch(event_);
  session->release();
}

TEST(SessionIdsTest, IdsAreUniqueAmongLiveSessionsAndNeverTheUnsetValues) {
  std::set<int32_t> seen;
  std::vector<int32_t> live;
  // All ids are held until the end, because uniqueness is only promised among live ones; a
  // released id may come back.
  for (int i = 0; i < 20000; ++i) live.push_back(SessionIds::allocate());
  for (int32_t id : live) {
    EXPECT_NE(id, 0);
    EXPECT_NE(id, SessionIds::kUnset);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  for (int32_t id : live) SessionIds::release(id);
}

}  // namespace
