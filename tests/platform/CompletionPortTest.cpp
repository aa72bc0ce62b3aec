// CompletionPort and IoSocket over real loopback sockets: at-once and waiting operations, order,
// closing, descriptor reuse, stopping, datagrams, descriptor shortage.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"
#include "platform/IoSocket.h"
#include "platform/SocketErrors.h"
#include "tests/platform/Loopback.h"

using platform::Completion;
using platform::CompletionPort;
using platform::IoSocket;
using platform::Overlapped;

namespace {

// Bounds the wait for a completion that must come. That none has come is checked with a timeout of
// 0 instead, so a passing test does not sit this out.
constexpr uint32_t kWaitMs = 10000;
// Calls return their errors negated, here as -10038, while a completion carries its error as a
// positive number.
constexpr int kClosedError = 10038;  // an operation on a closed socket

// The tests compare keys and never dereference them, so any distinct values do: keyOf(1) is
// 0x1001. The offset keeps keyOf(0) from being a null pointer.
void* keyOf(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + n)); }

class CompletionPortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port_.create()); }

  // The next completion, or a failed test when none comes in time.
  Completion next() {
    // ASSERT_TRUE needs a function that returns void, so a timeout is recorded as a failure here
    // and the caller goes on with the completion as it was constructed.
    Completion completion;
    EXPECT_TRUE(port_.get(completion, kWaitMs)) << "no completion came";
    return completion;
  }
  // Tells the state of this moment, without waiting. It takes a packet off the port if there is
  // one, so after a false that packet is lost to the test.
  bool queueIsEmpty() {
    Completion completion;
    return !port_.get(completion, 0);
  }

  // The fixture is destroyed after the test body's locals, so the port outlives every socket that
  // a test associates with it.
  CompletionPort port_;
};

// Points into the string without copying it, so the string must stay alive and unchanged until the
// send that uses it has completed. The cast is there because iov_base is not const, even for
// sending.
iovec buffer(const std::string& data) { return iovec{const_cast<char*>(data.data()), data.size()}; }

}  // namespace

TEST_F(CompletionPortTest, GetTimesOutOnAnEmptyPortAndReturnsPostedPackets) {
  Completion completion;
  // A timeout of 0 looks once and returns; the 20 ms below take the path that really waits.
  EXPECT_FALSE(port_.get(completion, 0));
  EXPECT_FALSE(port_.get(completion, 20));
  port_.post(keyOf(1), 7);
  ASSERT_TRUE(port_.get(completion, 0));
  EXPECT_EQ(completion.key, keyOf(1));
  // A posted packet carries no Overlapped, unlike the completion of a socket operation.
  EXPECT_EQ(completion.overlapped, nullptr);
  EXPECT_EQ(completion.bytes, 7u);
  EXPECT_EQ(completion.error, 0);
}

// Takers that keep what they took (as a worker busy in a handler does) never hold back the
// packets behind it: every packet of a burst reaches a taker of its own.
TEST_F(CompletionPortTest, ATakerBusyWithItsPacketNeverHoldsTheOthersBack) {
  // Each taker calls get once and then holds on to its packet, so six packets need six different
  // threads.
  constexpr int kTakers = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&] {
      Completion completion;
      // A taker that gets nothing leaves without counting itself, so the failure shows in heldBy
      // and not as a hang.
      if (!port_.get(completion, kWaitMs)) return;
      std::unique_lock<std::mutex> guard(mutex);
      ++holding;
      changed.notify_all();
      // Waiting gives up the mutex, so the other takers can count themselves. The bound lets join
      // return even if release were never set.
      changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
    });
  }
  auto heldBy = [&](int count) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return holding >= count; });
  };
  // One at a time, each while the takers before it are busy; then a burst for the rest.
  port_.post(keyOf(0), 0);
  // EXPECT and not ASSERT: leaving the test here would destroy threads that can still be joined,
  // which ends the whole process.
  EXPECT_TRUE(heldBy(1));
  port_.post(keyOf(1), 0);
  EXPECT_TRUE(heldBy(2));
  // Four packets go out with no wait between them. A wake-up lost among them would leave holding
  // below 6, and the next heldBy would run into its bound.
  for (int i = 2; i < kTakers; ++i) port_.post(keyOf(i), 0);
  EXPECT_TRUE(heldBy(kTakers));
  {
    // The flag changes under the mutex, so a taker that has just found it false cannot miss the
    // notification before it starts to wait.
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
    changed.notify_all();
  }
  for (std::thread& taker : takers) taker.join();
  EXPECT_TRUE(queueIsEmpty());
}

TEST_F(CompletionPortTest, AnOperationThatFinishesAtOnceStillPostsOneCompletion) {
  loopback::Pair pair = loopback::connectedPair();
  // The IoSocket takes over the descriptor and closes it in its destructor, which is why the tests
  // close just the client's end.
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  EXPECT_FALSE(socket.associate(port_, keyOf(2))) << "a socket is associated once";
  std::string data = loopback::pattern(100, 1);
  iovec part = buffer(data);
  Overlapped overlapped;
  // 0 means that the outcome comes through the port, even where the kernel took all 100 bytes
  // during the call.
  ASSERT_EQ(socket.send(&part, 1, &overlapped), 0);
  Completion completion = next();
  // The refused second association left the first key in force.
  EXPECT_EQ(completion.key, keyOf(1));
  EXPECT_EQ(completion.overlapped, &overlapped);
  EXPECT_EQ(completion.bytes, 100u);
  EXPECT_EQ(completion.error, 0);
  EXPECT_TRUE(queueIsEmpty());
  EXPECT_EQ(loopback::readBytes(pair.client, 100), data);
  ::close(pair.client);
}

TEST_F(CompletionPortTest, ASendSkippingCompletionOnSuccessPostsOnlyWhenItHadToWait) {
  loopback::Pair pair = loopback::connectedPair(16384);
  // With a send buffer this small, the send of 1 MiB below cannot go out whole before the client
  // reads.
  loopback::setSendBuffer(pair.server, 16384);
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  std::string small = loopback::pattern(100, 1), large = loopback::pattern(1 << 20, 2);
  std::string after = loopback::pattern(10, 3);
  iovec parts[] = {buffer(small), buffer(large), buffer(after)};
  Overlapped sends[3];
  EXPECT_EQ(socket.send(&parts[0], 1, &sends[0], true), IoSocket::kCompletedAtOnce);
  // No packet will carry the byte count of such a send, so it is read from the Overlapped.
  EXPECT_EQ(sends[0].bytes, 100u);
  EXPECT_TRUE(queueIsEmpty()) << "a send that went out at once posts nothing";
  // The large one must wait, and the one behind it waits in its turn, however small.
  EXPECT_EQ(socket.send(&parts[1], 1, &sends[1], true), 0);
  EXPECT_EQ(socket.send(&parts[2], 1, &sends[2], true), 0);
  // Reading makes the room that the waiting sends need, so it must come before their completions
  // are awaited. It takes 100 + 1048576 + 10 = 1048686 bytes.
  EXPECT_EQ(loopback::readBytes(pair.client, small.size() + large.size() + after.size()),
            small + large + after);
  // Starts at 1 because the first send was already reported by its return value.
  for (int i = 1; i < 3; ++i) {
    Completion completion = next();
    EXPECT_EQ(completion.overlapped, &sends[i]) << "completion " << i;
    EXPECT_EQ(completion.error, 0) << "completion " << i;
  }
  EXPECT_TRUE(queueIsEmpty());
  ::close(pair.client);
}

TEST_F(CompletionPortTest, OperationsBeforeAssociationFailAtOnce) {
  loopback::Pair pair = loopback::connectedPair();
  IoSocket socket(pair.server);
  Overlapped overlapped;
  // The refusal is the return value itself and no packet follows, so the caller learns of it just
  // once.
  EXPECT_EQ(socket.receive(nullptr, 0, &overlapped), -platform::kOperationAborted);
  EXPECT_TRUE(queueIsEmpty());
  ::close(pair.client);
}

// A datagram sent at once takes no lock while the socket may send, so what may send is kept
// beside the lock: it must follow the association and the close.
TEST_F(CompletionPortTest, ADatagramGoesOutAtOnceOnlyWhileItsSocketIsAssociatedAndOpen) {
  // The receiver is a plain socket outside the port, so whatever turned up in the queue would come
  // from the sender.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const sockaddr_in any = loopback::address(0);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const sockaddr_in to = loopback::address(loopback::localPort(receiver));
  IoSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  // Each attempt sends a different byte, so the receiver can tell which of them got out.
  EXPECT_EQ(socket.sendToAtOnce("a", 1, to), -platform::kOperationAborted);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  EXPECT_EQ(socket.sendToAtOnce("b", 1, to), IoSocket::kCompletedAtOnce);
  ASSERT_TRUE(loopback::readable(receiver, 10000));
  char byte = 0;
  EXPECT_EQ(::recv(receiver, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'b') << "nothing went out before the association";
  socket.close();
  // Before the association the refusal is the aborted code; after the close it is -10038.
  EXPECT_EQ(socket.sendToAtOnce("c", 1, to), -10038);
  EXPECT_FALSE(loopback::readable(receiver, 100)) << "nothing goes out after the close";
  // The datagram that did go out posted nothing either: its return value was the whole report.
  EXPECT_TRUE(queueIsEmpty());
  ::close(receiver);
}

TEST_F(CompletionPortTest, ReceivesWaitForDataAndComeInOrder) {
  loopback::Pair pair = loopback::connectedPair();
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  Overlapped ready, filled;
  char bytes[16] = {};
  iovec into{bytes, sizeof bytes};
  // A zero-byte receive only waits; the data receive queued behind it reads.
  ASSERT_EQ(socket.receive(nullptr, 0, &ready), 0);
  ASSERT_EQ(socket.receive(&into, 1, &filled), 0);
  EXPECT_TRUE(queueIsEmpty()) << "nothing has arrived yet";
  loopback::writeAll(pair.client, "hello");
  Completion first = next();
  EXPECT_EQ(first.overlapped, &ready);
  // The zero-byte receive leaves the data in the socket, so all 5 bytes are still there for the
  // receive behind it.
  EXPECT_EQ(first.bytes, 0u);
  EXPECT_EQ(first.error, 0);
  Completion second = next();
  EXPECT_EQ(second.overlapped, &filled);
  // A receive completes with what has arrived, 5 bytes of a possible 16, and does not wait to fill
  // its buffer.
  EXPECT_EQ(second.bytes, 5u);
  EXPECT_EQ(std::string(bytes, 5), "hello");
  // The end of the stream is a receive of 0 bytes, and read tells it as 0.
  ::close(pair.client);
  // The Overlapped can serve again because its earlier completion has been taken off the port.
  ASSERT_EQ(socket.receive(nullptr, 0, &ready), 0);
  EXPECT_EQ(next().overlapped, &ready);
  // A zero-byte receive reports 0 bytes for waiting data and for the end of the stream alike; this
  // read tells the two apart.
  EXPECT_EQ(socket.read(bytes, sizeof bytes), 0);
}

TEST_F(CompletionPortTest, AcceptFillsTheSocketAndTheAddresses) {
  uint16_t port = 0;
  IoSocket listener(loopback::listenOn(&port, true));
  ASSERT_TRUE(listener.associate(port_, keyOf(1)));
  IoSocket accepted;
  EXPECT_EQ(accepted.fd(), -1);
  // The accept fills the socket, this area and the Overlapped when a client comes, so all three
  // must live until its completion has been taken.
  char area[platform::kAcceptAddressArea];
  Overlapped overlapped;
  ASSERT_EQ(listener.accept(accepted, area, &overlapped), 0);
  EXPECT_TRUE(queueIsEmpty());
  int client = loopback::connectTo(port);
  ASSERT_GE(client, 0);
  Completion completion = next();
  EXPECT_EQ(completion.overlapped, &overlapped);
  EXPECT_EQ(completion.error, 0);
  ASSERT_GE(accepted.fd(), 0);
  sockaddr_in local, remote;
  platform::getAcceptAddresses(area, &local, &remote);
  // The local address is the listener's and the remote one the client's; checking both ports shows
  // that they are not swapped.
  EXPECT_EQ(ntohs(local.sin_port), port);
  EXPECT_EQ(ntohs(remote.sin_port), loopback::localPort(client));
  EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The accepted socket works like any other.
  ASSERT_TRUE(accepted.associate(port_, keyOf(2)));
  std::string data = "accepted";
  iovec part = buffer(data);
  Overlapped send;
  ASSERT_EQ(accepted.send(&part, 1, &send), 0);
  // The completion carries the key of the accepted socket's own association, not the listener's.
  EXPECT_EQ(next().key, keyOf(2));
  EXPECT_EQ(loopback::readBytes(client, data.size()), data);
  ::close(client);
}

// Sends bigger than the socket buffers go out in pieces as the peer reads; the pieces of one
// send and the sends themselves keep their order, and the disconnect waits for all of them.
TEST_F(CompletionPortTest, PartialSendsKeepTheirOrderAndTheDisconnectWaitsBehindThem) {
  loopback::Pair pair = loopback::connectedPair(16384);
  loopback::setSendBuffer(pair.server, 16384);
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  std::string large = loopback::pattern(3 << 20, 1);
  std::string header = "HEAD", body = loopback::pattern(100000, 2), trailer = "TAIL";
  std::string small = loopback::pattern(10, 3);
  iovec one = buffer(large);
  iovec three[] = {buffer(header), buffer(body), buffer(trailer)};
  iovec last = buffer(small);
  Overlapped sends[3], disconnect;
  ASSERT_EQ(socket.send(&one, 1, &sends[0]), 0);
  ASSERT_EQ(socket.send(three, 3, &sends[1]), 0);
  ASSERT_EQ(socket.send(&last, 1, &sends[2]), 0);
  ASSERT_EQ(socket.disconnect(&disconnect), 0);
  EXPECT_TRUE(queueIsEmpty()) << "the first send cannot have gone out yet";
  bool closed = false;
  // The client has to drain the connection first: until it reads, neither the sends nor the
  // disconnect behind them can finish.
  std::string received = loopback::readToEnd(pair.client, &closed);
  EXPECT_TRUE(closed);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
  EXPECT_TRUE(received == large + header + body + trailer + small)
      << "received " << received.size() << " bytes, not the sends in order";
  const Overlapped* order[] = {&sends[0], &sends[1], &sends[2], &disconnect};
  // A send of several buffers gives one completion with their sum, here 4 + 100000 + 4 = 100008
  // bytes. The disconnect counts 0.
  const uint32_t bytes[] = {static_cast<uint32_t>(large.size()),
                            static_cast<uint32_t>(header.size() + body.size() + trailer.size()),
                            static_cast<uint32_t>(small.size()), 0};
  for (int i = 0; i < 4; ++i) {
    Completion completion = next();
    EXPECT_EQ(completion.overlapped, order[i]) << "completion " << i;
    EXPECT_EQ(completion.bytes, bytes[i]) << "completion " << i;
    EXPECT_EQ(completion.error, 0) << "completion " << i;
  }
  ::close(pair.client);
}

TEST_F(CompletionPortTest, CloseCompletesEveryWaitingOperationWith995Once) {
  loopback::Pair pair = loopback::connectedPair(16384);
  loopback::setSendBuffer(pair.server, 16384);
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  std::string large = loopback::pattern(2 << 20, 1);
  iovec part = buffer(large);
  Overlapped receive, sends[3], disconnect;
  ASSERT_EQ(socket.receive(nullptr, 0, &receive), 0);
  // The client reads nothing before the close, so the first 2 MiB send is stuck partway and the
  // others queue behind it.
  for (Overlapped& send : sends) ASSERT_EQ(socket.send(&part, 1, &send), 0);
  ASSERT_EQ(socket.disconnect(&disconnect), 0);
  socket.close();
  // The second close must add no completions; the count of five and the empty queue below check
  // that.
  socket.close();
  EXPECT_TRUE(socket.isClosed());
  // Counted by Overlapped because the test asks for no order between the receive and the sends.
  std::map<const Overlapped*, int> seen;
  for (int i = 0; i < 5; ++i) {
    Completion completion = next();
    EXPECT_EQ(completion.error, platform::kOperationAborted);
    EXPECT_EQ(completion.overlapped->error, platform::kOperationAborted);
    ++seen[completion.overlapped];
  }
  EXPECT_EQ(seen,
            (std::map<const Overlapped*, int>{
                {&receive, 1}, {&sends[0], 1}, {&sends[1], 1}, {&sends[2], 1}, {&disconnect, 1}}));
  EXPECT_TRUE(queueIsEmpty());
  Overlapped late;
  // Operations that were waiting at the close end with 995 through the port, while one started
  // afterwards is refused in its return value and posts nothing.
  EXPECT_EQ(socket.receive(nullptr, 0, &late), -kClosedError);
  EXPECT_TRUE(queueIsEmpty());
  // Closing shut the connection down at once.
  bool closed = false;
  // The IoSocket still exists here, so the end that the client sees comes from close and not from
  // the destructor.
  loopback::readToEnd(pair.client, &closed);
  EXPECT_TRUE(closed);
  ::close(pair.client);
}

TEST_F(CompletionPortTest, AClosedSocketKeepsItsDescriptorUntilItIsDestroyed) {
  loopback::Pair pair = loopback::connectedPair();
  // Held by pointer so that the test can choose the moment of destruction.
  auto socket = std::make_unique<IoSocket>(pair.server);
  ASSERT_TRUE(socket->associate(port_, keyOf(1)));
  socket->close();
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(other, pair.server) << "the descriptor number was reused while the socket lives";
  // F_GETFD fails with -1 on a number that is not open, so this shows directly that close kept the
  // descriptor.
  EXPECT_GE(::fcntl(pair.server, F_GETFD), 0);
  EXPECT_EQ(socket->fd(), pair.server);
  socket.reset();
  // Nothing may open a descriptor between the reset and this check, or the number would be valid
  // again.
  EXPECT_EQ(::fcntl(pair.server, F_GETFD), -1);
  ::close(other);
  ::close(pair.client);
}

// Sockets are destroyed while the poller may be reporting them, and new sockets take their
// descriptor numbers at once: every operation still completes exactly once, under its own key,
// and no event of a dead socket reaches the socket that reuses its number.
TEST_F(CompletionPortTest, EventsOfDeadSocketsNeverReachTheSocketsThatReuseTheirDescriptors) {
  // The live sockets and their clients stay open to the end, so the process needs a descriptor
  // limit well above 2 * 200 = 400.
  constexpr int kRounds = 200;
  // Each Overlapped has its own allocation, so its address stays the same while the vectors grow
  // and can identify the operation in the maps.
  std::vector<std::unique_ptr<Overlapped>> deadOps, liveOps;
  std::vector<std::unique_ptr<IoSocket>> live;
  std::vector<int> liveClients;
  std::map<const Overlapped*, void*> expectedKey;
  int reused = 0;
  for (int i = 0; i < kRounds; ++i) {
    loopback::Pair dead = loopback::connectedPair();
    loopback::Pair pair = loopback::connectedPair();
    auto deadSocket = std::make_unique<IoSocket>(dead.server);
    // Dead sockets get even keys and live ones odd keys: round 3 uses 6 and 7. A mixed-up event
    // therefore shows in its key.
    deadSocket->associate(port_, keyOf(2 * i));
    deadOps.push_back(std::make_unique<Overlapped>());
    expectedKey[deadOps.back().get()] = keyOf(2 * i);
    ASSERT_EQ(deadSocket->receive(nullptr, 0, deadOps.back().get()), 0);
    loopback::writeAll(dead.client, "x");  // ready, and racing with the destruction
    deadSocket.reset();
    // The live socket takes the dead one's number whenever that is free again.
    int moved = ::fcntl(pair.server, F_DUPFD_CLOEXEC, dead.server);
    ::close(pair.server);
    // F_DUPFD_CLOEXEC gives the lowest free number from dead.server upwards, so the two are equal
    // exactly when the dead socket's number was free again.
    if (moved == dead.server) ++reused;
    ::close(dead.client);
    live.push_back(std::make_unique<IoSocket>(moved));
    live.back()->associate(port_, keyOf(2 * i + 1));
    liveOps.push_back(std::make_unique<Overlapped>());
    expectedKey[liveOps.back().get()] = keyOf(2 * i + 1);
    // Nothing has been written to this connection yet, so a completion for this receive before the
    // "y" below could only be a misdirected event.
    ASSERT_EQ(live.back()->receive(nullptr, 0, liveOps.back().get()), 0);
    liveClients.push_back(pair.client);
  }
  EXPECT_GT(reused, 0) << "descriptor numbers were never reused; the test proves nothing";
  std::map<const Overlapped*, int> seen;
  for (int i = 0; i < kRounds; ++i) {
    Completion completion = next();
    ++seen[completion.overlapped];
    // The error is left unchecked, since either the data or the destruction may win the race. For
    // an unknown Overlapped, operator[] gives a null key, which equals no keyOf value.
    EXPECT_EQ(completion.key, expectedKey[completion.overlapped]);
  }
  for (auto& op : deadOps) EXPECT_EQ(seen[op.get()], 1);
  for (auto& op : liveOps) EXPECT_EQ(seen[op.get()], 0) << "a live socket got a dead one's event";
  // Now the live receives get their data; each must still be waiting and complete for the first
  // time.
  for (int client : liveClients) loopback::writeAll(client, "y");
  for (int i = 0; i < kRounds; ++i) {
    Completion completion = next();
    ++seen[completion.overlapped];
    EXPECT_EQ(completion.key, expectedKey[completion.overlapped]);
  }
  for (auto& op : liveOps) EXPECT_EQ(seen[op.get()], 1);
  EXPECT_TRUE(queueIsEmpty());
  for (int client : liveClients) ::close(client);
}

TEST_F(CompletionPortTest, CancelAllEndsWaitingOperationsAndRefusesNewOnes) {
  loopback::Pair pair = loopback::connectedPair();
  IoSocket socket(pair.server);
  ASSERT_TRUE(socket.associate(port_, keyOf(1)));
  Overlapped receive;
  ASSERT_EQ(socket.receive(nullptr, 0, &receive), 0);
  port_.cancelAll();
  Completion completion = next();
  EXPECT_EQ(completion.overlapped, &receive);
  EXPECT_EQ(completion.error, platform::kOperationAborted);
  std::string data = "late";
  iovec part = buffer(data);
  Overlapped send;
  // The socket itself is still open, hence the aborted code here and not -10038.
  EXPECT_EQ(socket.send(&part, 1, &send), -platform::kOperationAborted);
  loopback::Pair other = loopback::connectedPair();
  IoSocket newcomer(other.server);
  // A port that was cancelled takes no new sockets, and the newcomer then answers like a socket
  // that was never associated.
  EXPECT_FALSE(newcomer.associate(port_, keyOf(2)));
  EXPECT_EQ(newcomer.receive(nullptr, 0, &receive), -platform::kOperationAborted);
  EXPECT_TRUE(queueIsEmpty());
  ::close(pair.client);
  ::close(other.client);
}

TEST_F(CompletionPortTest, DatagramsComeWithTheirSenderAndAreNeverCutSilently) {
  auto udp = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback::address(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
  };
  IoSocket a(udp()), b(udp());
  ASSERT_TRUE(a.associate(port_, keyOf(1)));
  ASSERT_TRUE(b.associate(port_, keyOf(2)));
  char received[8];
  sockaddr_in from{};
  Overlapped receive, send;
  ASSERT_EQ(a.receiveFrom(received, sizeof received, &from, &receive), 0);
  EXPECT_TRUE(queueIsEmpty());
  std::string hello = "hello";
  ASSERT_EQ(b.sendTo(hello.data(), 5, loopback::address(loopback::localPort(a.fd())), &send), 0);
  // The send and the receive belong to different sockets and may complete in either order, so they
  // are sorted by key.
  std::map<void*, Completion> byKey;
  for (int i = 0; i < 2; ++i) {
    Completion completion = next();
    byKey[completion.key] = completion;
  }
  EXPECT_EQ(byKey[keyOf(2)].bytes, 5u);
  EXPECT_EQ(byKey[keyOf(1)].bytes, 5u);
  EXPECT_EQ(byKey[keyOf(1)].error, 0);
  EXPECT_EQ(std::string(received, 5), hello);
  EXPECT_EQ(ntohs(from.sin_port), loopback::localPort(b.fd()));
  // A datagram longer than the buffer fails with 10040 rather than arriving cut.
  std::string longer = "longer than eight";
  // The datagram has 17 bytes and the buffer 8.
  ASSERT_EQ(a.receiveFrom(received, sizeof received, &from, &receive), 0);
  ASSERT_EQ(b.sendTo(longer.data(), static_cast<uint32_t>(longer.size()),
                     loopback::address(loopback::localPort(a.fd())), &send),
            0);
  // Without this, entries of the first exchange could stand in for a completion that never came.
  byKey.clear();
  for (int i = 0; i < 2; ++i) {
    Completion completion = next();
    byKey[completion.key] = completion;
  }
  EXPECT_EQ(byKey[keyOf(1)].error, platform::kMessageTooLong);
}

// An accept that finds no free descriptor neither fails nor spins: it waits, and succeeds once
// descriptors are free again.
TEST_F(CompletionPortTest, AnAcceptShortOfDescriptorsWaitsAndSucceedsLater) {
  uint16_t port = 0;
  IoSocket listener(loopback::listenOn(&port, true));
  ASSERT_TRUE(listener.associate(port_, keyOf(1)));
  // The client connects before the limit is lowered, because its own socket needs a descriptor.
  // The kernel finishes the connection in the listener's backlog, without an accept.
  int client = loopback::connectTo(port);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest free number, which the next line frees again. It needs descriptor 0 to
  // be open.
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 12 is the lowest free number, a limit of
  // 12 allows 0 to 11, which are all taken.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  IoSocket accepted;
  char area[platform::kAcceptAddressArea];
  Overlapped overlapped;
  // Results are kept and checked after the limit is restored: an ASSERT that left the test before
  // then would leave the whole process short of descriptors.
  int started = listener.accept(accepted, area, &overlapped);
  Completion completion;
  bool early = port_.get(completion, 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(started, 0);
  EXPECT_FALSE(early) << "the accept ended while no descriptor was free, error "
                      << completion.error;
  // If the accept did end early, its completion is already in hand and waiting for another would
  // just run into the timeout.
  if (!early) completion = next();
  EXPECT_EQ(completion.overlapped, &overlapped);
  EXPECT_EQ(completion.error, 0);
  EXPECT_GE(accepted.fd(), 0);
  ::close(client);
}
