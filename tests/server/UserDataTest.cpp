// UserData's counters and session reference, the user table's hash and the unique id rule.
#include <gtest/gtest.h>

#include <set>

#include "server/engine/UserData.h"
#include "tests/messaging/MessageTestSupport.h"

namespace {

TEST(UserDataTest, CountersByScoreType) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  {
    // The user takes its own reference to the session, so when this scope ends only that one is
    // given back and the creator's still holds the session.
    UserData user(session, 0x00300001u, "name", "info", 75, "e@x");
    EXPECT_EQ(user.getPoints(0), 0);
    EXPECT_EQ(user.getPoints(1), 0);
    EXPECT_EQ(user.getPoints(2), 75);
    // The 10 points go to all three counters, so the third, which starts at the constructor's 75,
    // reaches 85; the time 4 is set for each.
    user.addPoints(10, 4);
    EXPECT_EQ(user.getPoints(0), 10);
    EXPECT_EQ(user.getPoints(1), 10);
    EXPECT_EQ(user.getPoints(2), 85);
    for (ScoreType t = 0; t < UserData::kScoreTypes; ++t) EXPECT_EQ(user.getTime(t), 4);
    // Only counter 0 is cleared; its time stays at 4.
    user.resetPoints();
    EXPECT_EQ(user.getPoints(0), 0);
    EXPECT_EQ(user.getPoints(1), 10);
    EXPECT_EQ(user.getPoints(2), 85);
    EXPECT_EQ(user.getTime(0), 4);
    EXPECT_EQ(user.getSession(), session);
    EXPECT_EQ(user.getUniqueId(), 0x00300001u);
    EXPECT_GE(user.getSecondsSinceLogin(), 0);
    EXPECT_EQ(user.getLocalRank(), 0);
  }
  EXPECT_EQ(deleted, 0);  // the creator's reference remains
  session->release();
  EXPECT_EQ(deleted, 1);
}

// A flood of points must not turn a leader into the last, nor a loser into the first.
TEST(UserDataTest, PeerPointsSaturateInsteadOfWrapping) {
  UserData user(nullptr, 1, "", "", INT32_MAX, "");
  // Counter 2 already stands at the maximum, so one more point must leave it there; the next call
  // does the same to the time.
  user.addPoints(1, INT32_MAX);
  user.addPoints(0, 1);
  EXPECT_EQ(user.getPoints(2), INT32_MAX);
  EXPECT_EQ(user.getTime(0), INT32_MAX);
  EXPECT_EQ(user.getPoints(0), 1);
  // Counter 0 is at 1, so the first call lands on INT32_MIN + 1 without overflow, and only the
  // second reaches the lower limit.
  user.addPoints(INT32_MIN, 0);
  user.addPoints(INT32_MIN, 0);
  EXPECT_EQ(user.getPoints(0), INT32_MIN);
}

TEST(UserDataTest, IdentityAndRanks) {
  UserData user(nullptr, 1, "a", "b", 0, "c");
  user.setIdentity("x", "y", "z");
  EXPECT_STREQ(user.getUsername().c_str(), "x");
  EXPECT_STREQ(user.getUserInfo().c_str(), "y");
  EXPECT_STREQ(user.getEmail().c_str(), "z");
  user.setLocalRank(4);
  user.setSystemRank(9);
  EXPECT_EQ(user.getLocalRank(), 4);
  EXPECT_EQ(user.getSystemRank(), 9);
}

TEST(UserDataTest, DeletingTheLastHolderDeletesTheSession) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  auto* user = new UserData(session, 1, "", "", 0, "");
  session->release();  // the transport lets go first
  EXPECT_EQ(deleted, 0);
  delete user;
  EXPECT_EQ(deleted, 1);
}

TEST(UserSessionTest, ReleaseDeletesAtZeroOnly) {
  int deleted = 0;
  auto* session = new CountingSession(&deleted);
  session->addRef();
  session->release();
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(session->getUserData(), nullptr);
  session->release();
  EXPECT_EQ(deleted, 1);
}

TEST(UserHashFuncTest, IdModuloBuckets) {
  UserHashFunc hash;
  // 1029 is 1024 + 5, so both ids fall into bucket 5.
  EXPECT_EQ(hash.hash(5, 1024), hash.hash(1029, 1024));
  // The modulo must be unsigned: as a signed -1 this id would give a negative bucket.
  EXPECT_EQ(hash.hash(0xFFFFFFFFu, 1024), 1023);
  THashTable<unsigned int, UserData*> table(&hash, 1024);
  // Two keys that share a bucket must stay separate entries.
  table.insert(5, nullptr);
  table.insert(1029, nullptr);
  EXPECT_EQ(table.count(), 2);
}

TEST(UniqueIdSequenceTest, ServerIdAboveTheSequence) {
  UniqueIdSequence ids(3);
  auto free = [](uint32_t) { return false; };
  // The server id sits above a 20-bit sequence that starts at 1: (3 << 20) | 1.
  EXPECT_EQ(ids.next(free), 0x00300001u);
  EXPECT_EQ(ids.next(free), 0x00300002u);
  UniqueIdSequence wide(0x1FFF);  // only 12 bits of server id
  EXPECT_EQ(wide.next(free), 0xFFF00001u);
}

TEST(UniqueIdSequenceTest, WrapsWithinTheSequenceAndSkipsIdsInUse) {
  UniqueIdSequence ids(1);
  std::set<uint32_t> inUse;
  uint32_t id = 0;
  // One call for each sequence number from 1 to 0xFFFFF, so the last id has every sequence bit
  // set.
  for (uint32_t i = 0; i < UniqueIdSequence::kSequenceMask; ++i) {
    id = ids.next([&](uint32_t candidate) { return inUse.count(candidate) > 0; });
    if (i < 3) inUse.insert(id);
  }
  EXPECT_EQ(id, 0x001FFFFFu);
  // The sequence starts again at 1, skipping the three ids still held.
  EXPECT_EQ(ids.next([&](uint32_t c) { return inUse.count(c) > 0; }), 0x00100004u);
  // With every candidate refused, the search must end and return 0, which therefore means that no
  // id is free.
  EXPECT_EQ(ids.next([](uint32_t) { return true; }), 0u);
}

}  // namespace
