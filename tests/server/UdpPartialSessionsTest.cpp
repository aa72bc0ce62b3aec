// The UDP sessions waiting for their login, by address: who gives way past the capacity, and
// the purge by age.
#include <algorithm>
#include <vector>

#include "server/access/UdpPartialSessions.h"
#include "tests/server/UdpTestSupport.h"

namespace {

using namespace udptest;

constexpr int32_t kCapacity = 4;

class UdpPartialSessionsTest : public UdpTest {
 protected:
  void TearDown() override {
    for (UdpDataSession* session : made_) session->release();
    UdpTest::TearDown();
  }
  // A session of a client on 127.0.0.<host>, made at the clock's time.
  UdpDataSession* make(int host) {
    made_.push_back(new UdpDataSession(udp_, htonl(INADDR_LOOPBACK + host), 4000));
    return made_.back();
  }

  UdpPartialSessions partial_{kCapacity};
  std::vector<UdpDataSession*> made_;
};

struct GiveWayCase {
  const char* name;
  std::vector<int> held;  // the hosts of the sessions held, oldest first
  int newcomer;
  int gaveWay;  // the index in held of the session that gives way, -1 for none
};

TEST_F(UdpPartialSessionsTest, PastTheCapacityTheAddressWithTheMostGivesItsOldestUp) {
  const GiveWayCase cases[] = {
      {"room left", {1, 1, 2}, 3, -1},
      {"one address holds the most", {2, 1, 1, 3}, 4, 1},
      {"every address holds one: the oldest", {1, 2, 3, 4}, 5, 0},
      {"two hold as many: the older first session", {2, 1, 1, 2}, 3, 0},
      {"the same, the other way round", {1, 2, 2, 1}, 3, 0},
      {"the newcomer's own address", {1, 1, 1, 1}, 1, 0},
      {"the newcomer's own, holding the most", {2, 1, 1, 3}, 1, 1},
  };
  for (const GiveWayCase& row : cases) {
    SCOPED_TRACE(row.name);
    UdpPartialSessions partial(kCapacity);
    std::vector<UdpDataSession*> held;
    for (int host : row.held) {
      held.push_back(make(host));
      ASSERT_EQ(partial.add(held.back()), nullptr);
    }
    UdpDataSession* newcomer = make(row.newcomer);
    EXPECT_EQ(partial.add(newcomer), row.gaveWay < 0 ? nullptr : held[row.gaveWay]);
    EXPECT_EQ(partial.count(),
              std::min<int32_t>(kCapacity, static_cast<int32_t>(row.held.size()) + 1));
    if (row.gaveWay >= 0) {
      EXPECT_FALSE(partial.remove(held[row.gaveWay]));
    }
    EXPECT_TRUE(partial.remove(newcomer));
  }
}

TEST_F(UdpPartialSessionsTest, ASessionThatLeavesMakesRoomAndChangesItsAddressesRank) {
  UdpDataSession* first = make(1);
  UdpDataSession* second = make(1);
  for (UdpDataSession* session : {first, second, make(2), make(3)}) partial_.add(session);
  EXPECT_TRUE(partial_.remove(first));
  EXPECT_FALSE(partial_.remove(first));
  EXPECT_EQ(partial_.count(), 3);
  EXPECT_EQ(partial_.add(make(4)), nullptr);
  // Every address holds one now: the oldest is the second of 127.0.0.1.
  EXPECT_EQ(partial_.add(make(5)), second);
  EXPECT_EQ(partial_.count(), kCapacity);
}

// A session goes once it is more than the age old, whatever its address holds.
TEST_F(UdpPartialSessionsTest, ThePurgeTakesTheSessionsOlderThanTheAge) {
  std::vector<UdpDataSession*> old;
  old.push_back(make(1));
  old.push_back(make(2));
  for (UdpDataSession* session : old) partial_.add(session);
  advance(100);
  UdpDataSession* young = make(1);
  partial_.add(young);
  std::vector<UdpDataSession*> taken = partial_.takeOlderThan(fakeNow, 100);
  EXPECT_TRUE(taken.empty()) << "exactly the age is not older";
  taken = partial_.takeOlderThan(fakeNow + 1, 100);
  std::sort(taken.begin(), taken.end());
  std::sort(old.begin(), old.end());
  EXPECT_EQ(taken, old);
  EXPECT_EQ(partial_.count(), 1);
  EXPECT_TRUE(partial_.remove(young));
  EXPECT_EQ(partial_.count(), 0);
  EXPECT_TRUE(partial_.takeAll().empty());
}

}  // namespace
