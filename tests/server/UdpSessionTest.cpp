// UDP sessions against the test's clock: one message in flight, resends at growing intervals,
// give-ups and lost clients, the acknowledged logout, the round-trip estimate and the tick wrap.
#include <initializer_list>
#include <string>
#include <vector>

#include "messaging/LogoutMessage.h"
#include "server/access/Rtt.h"
#include "server/access/TickClock.h"
#include "tests/server/UdpTestSupport.h"

namespace {

using namespace udptest;

class UdpSessionTest : public UdpTest {
 protected:
  void SetUp() override {
    UdpTest::SetUp();
    id_ = loggedIn(client_);
  }
  void send(OVMessage::MessageType type = OVMessage::kText) {
    MessagePtr message(MessageFactory().create(type));
    session(id_)->sendMessage(message.get());
  }
  // The next data packet, resends of earlier numbers skipped.
  std::optional<Received> next(uint32_t sequence) {
    for (;;) {
      std::optional<Received> data = client_.receiveType(kData);
      if (!data.has_value() || data->value() >= sequence) return data;
    }
  }
  // Runs the clock through the five timeouts of the message in flight, which is given up.
  void runOutTheTimeouts() {
    for (uint32_t timeout : kTimeouts) {
      advance(timeout);
      maintain();
    }
  }
  void ack(uint32_t sequence) { client_.send(port_, packet(kAck, id_, sequence)); }
  // Nothing goes out 1 ms before the time, and a packet at it: the packet.
  std::optional<Received> sentAfter(uint32_t ms) {
    advance(ms - 1);
    maintain();
    EXPECT_TRUE(client_.quiet()) << "before " << ms;
    advance(1);
    maintain();
    return client_.receive();
  }

  Client client_;
  uint32_t id_ = 0;
};

TEST_F(UdpSessionTest, OneMessageIsInFlightAndTheNextGoesOutOnlyAfterItsAcknowledgement) {
  send();
  send(OVMessage::kResetPoints);
  std::optional<Received> first = next(2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), 2u);
  EXPECT_EQ(first->messageType(), OVMessage::kText);
  EXPECT_TRUE(client_.quiet());
  ack(7);  // not the one in flight: nothing changes, and the resend still comes
  EXPECT_TRUE(client_.quiet());
  advance(2000);
  maintain();
  std::optional<Received> again = client_.receive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, first->bytes);
  ack(2);
  std::optional<Received> second = next(3);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value(), 3u);
  EXPECT_EQ(second->messageType(), OVMessage::kResetPoints);
}

TEST_F(UdpSessionTest, AMessageIsSentFiveTimesAtGrowingIntervalsThenGivenUpForTheNext) {
  send();
  send(OVMessage::kResetPoints);
  std::optional<Received> first = next(2);
  ASSERT_TRUE(first.has_value());
  for (uint32_t timeout : kTimeouts) {
    SCOPED_TRACE(timeout);
    std::optional<Received> sent = sentAfter(timeout);
    ASSERT_TRUE(sent.has_value());
    if (timeout == kTimeouts[4]) {
      // Given up: the next message goes out under the next number.
      EXPECT_EQ(sent->value(), 3u);
      EXPECT_EQ(sent->messageType(), OVMessage::kResetPoints);
    } else {
      EXPECT_EQ(sent->bytes, first->bytes);
    }
  }
  EXPECT_TRUE(client_.quiet());
}

// The acknowledgement 3000 ms after the first transmission brings the estimate from 2000 to
// 2125, the next message's first timeout.
TEST_F(UdpSessionTest, TheRoundTripEstimateSetsTheNextTimeout) {
  send();
  ASSERT_TRUE(next(2).has_value());
  advance(3000);
  ack(2);
  send();
  ASSERT_TRUE(next(3).has_value());
  std::optional<Received> resent = sentAfter(2125);
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->value(), 3u);
}

struct GiveUpCase {
  const char* name;
  bool acknowledgeBetween;
  int lostAt;
};

class UdpGiveUpTest : public UdpSessionTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(UdpGiveUpTest, TheClientIsLostAtTheLimitAndItsEventIsTold) {
  const GiveUpCase& limit = GetParam();
  uint32_t sequence = 1;
  for (int giveUps = 1; giveUps <= limit.lostAt; ++giveUps) {
    SCOPED_TRACE(giveUps);
    ASSERT_EQ(users(), 1);
    ASSERT_EQ(udp_->countSessions(), 1);
    send();
    ASSERT_TRUE(next(++sequence).has_value());
    runOutTheTimeouts();
    if (limit.acknowledgeBetween && giveUps < limit.lostAt) {
      send();
      ASSERT_TRUE(next(++sequence).has_value());
      ack(sequence);
    }
  }
  EXPECT_TRUE(waitUntil([&] { return users() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return console_.saw("Lost user ann."); }));
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, UdpGiveUpTest,
    ::testing::Values(GiveUpCase{"SixInARowTheFirstNotCounted", false, 6},
                      GiveUpCase{"TenInAllWithAcknowledgementsBetween", true, 10}),
    [](const ::testing::TestParamInfo<GiveUpCase>& row) { return row.param.name; });

struct NextMessageCase {
  const char* name;
  bool checkBetween;  // a resend check finds nothing in flight before the next message
};

class UdpNextMessageTest : public UdpSessionTest,
                           public ::testing::WithParamInterface<NextMessageCase> {};

// A session stays on the resend check's list from one message to the next, or leaves it when a
// check finds nothing in flight: either way the next message is resent on its timeout.
TEST_P(UdpNextMessageTest, AMessageSentAfterTheLastWasAcknowledgedIsResent) {
  send();
  ASSERT_TRUE(next(2).has_value());
  ack(2);
  if (GetParam().checkBetween) {
    // Once the acknowledgement is in, the check (this one, then the reactor's) lets it go.
    UdpSessionPtr watched = session(id_);
    ASSERT_TRUE(waitUntil([&] { return !watched->resend(); }));
    maintain();
  }
  send(OVMessage::kResetPoints);
  std::optional<Received> sent = next(3);
  ASSERT_TRUE(sent.has_value());
  advance(2000);
  maintain();
  std::optional<Received> again = client_.receive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, sent->bytes);
}

INSTANTIATE_TEST_SUITE_P(Listing, UdpNextMessageTest,
                         ::testing::Values(NextMessageCase{"StillListed", false},
                                           NextMessageCase{"ListedAgain", true}),
                         [](const ::testing::TestParamInfo<NextMessageCase>& row) {
                           return row.param.name;
                         });

TEST_F(UdpSessionTest, AnAcknowledgedLogoutRemovesTheSessionAndWhatWaitsBehindIsNeverSent) {
  UdpSessionPtr held = session(id_);
  send(OVMessage::kLogout);
  send();
  std::optional<Received> logout = next(2);
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->messageType(), OVMessage::kLogout);
  ack(2);
  EXPECT_TRUE(waitUntil([&] { return udp_->countSessions() == 0; }));
  MessagePtr later(MessageFactory().create(OVMessage::kText));
  held->sendMessage(later.get());
  runOutTheTimeouts();
  EXPECT_TRUE(client_.quiet(100));
}

// The clock wraps 1000 ms after the message goes out. By the tick rule the elapsed time across
// the wrap is one less than the difference, so the first resend comes 2001 ms later.
class UdpWrapTest : public UdpSessionTest {
 protected:
  uint32_t startTick() const override { return 0xFFFFFFFFu - 999; }
};

TEST_F(UdpWrapTest, ResendsAreTimedAcrossTheTickWrap) {
  send();
  ASSERT_TRUE(next(2).has_value());
  std::optional<Received> resent = sentAfter(2001);
  EXPECT_EQ(fakeNow.load(), 1001u);  // past the wrap
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->value(), 2u);
}

struct ElapsedCase {
  uint32_t then;
  uint32_t now;
  uint32_t elapsed;
};

TEST(TickClockTest, ElapsedTimesFollowTheTickRuleAcrossTheWrap) {
  const ElapsedCase cases[] = {
      {100, 300, 200},           {7, 7, 0}, {0, 0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0, 0},
      {0xFFFFF000, 0xBB8, 7095},
  };
  for (const ElapsedCase& row : cases) {
    EXPECT_EQ(elapsedTicks(row.then, row.now), row.elapsed) << row.then << " " << row.now;
  }
}

struct SampleCase {
  int32_t estimate;  // before the sample: 2000 or 5000
  uint32_t start;
  uint32_t acknowledged;
  int32_t after;
};

TEST(RttTest, TheEstimateMovesAnEighthOfTheWayAndStaysWithin2000And5000) {
  const SampleCase cases[] = {
      {2000, 0, 3000, 2125},
      {2000, 0, 100, 2000},  // 1763 is below the floor
      {5000, 0, 40, 4380},
      {5000, 0, 1000000, 5000},
      {2000, 0xFFFFF000, 0xBB8, 2636},  // 7095 ms across the wrap
      {2000, 5000, 1000, 2000},         // earlier than the start: negative, below the floor
  };
  for (const SampleCase& row : cases) {
    Rtt rtt;
    if (row.estimate == Rtt::kMaxEstimateMs) {
      rtt.startTimer(0);
      rtt.sample(100000);
    }
    ASSERT_EQ(rtt.getEstimate(), row.estimate);
    rtt.startTimer(row.start);
    rtt.sample(row.acknowledged);
    EXPECT_EQ(rtt.getEstimate(), row.after) << row.start << " " << row.acknowledged;
  }
}

TEST(RttTest, EachResendWaitsAQuarterLongerAndTheFifthTimeoutEndsTheMessage) {
  struct BackoffCase {
    bool raised;
    std::initializer_list<int32_t> timeouts;
  };
  const BackoffCase cases[] = {
      {false, {2000, 2500, 3125, 3906, 4882}},
      {true, {5000, 6250, 7812, 9765, 12206}},  // past the estimate's bound
  };
  for (const BackoffCase& row : cases) {
    Rtt rtt;
    if (row.raised) {
      rtt.startTimer(0);
      rtt.sample(100000);
    }
    rtt.startTimer(0);
    std::vector<int32_t> seen{rtt.getTimeout()};
    while (rtt.backoff()) seen.push_back(rtt.getTimeout());
    EXPECT_EQ(seen, std::vector<int32_t>(row.timeouts));
  }
}

}  // namespace
