// Datagram endpoint over real UDP sockets on 127.0.0.1: receives kept outstanding, datagrams too
// long or empty, sends from any thread, failed sends, and closing with operations outstanding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketErrors.h"
#include "runtime/DatagramEndpoint.h"
#include "runtime/IoMgr.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/Journal.h"
#include "tests/runtime/TestSupport.h"

namespace {

// The cookies in these tests are small integers cast to pointers. They are turned back into
// numbers here and must not be dereferenced.
std::string cookieName(void* cookie) { return std::to_string(reinterpret_cast<uintptr_t>(cookie)); }

// Turns each hook call into one line of text in the journal, so that a test can compare whole
// lists of entries. The hooks return no task. The journal is held by reference and must outlive
// the endpoint.
class RecordingEndpoint : public DatagramEndpoint {
 public:
  RecordingEndpoint(Journal& journal, int32_t receives, int32_t datagramSize)
      : DatagramEndpoint(receives, datagramSize, 1 << 20, 1 << 20), journal_(journal) {}

  Task* onError(int error, void*) override {
    journal_.add("error " + std::to_string(error));
    return nullptr;
  }
  Task* handleData(const char* buffer, uint32_t length, uint32_t address, uint16_t port,
                   void*) override {
    std::string from = address == htonl(INADDR_LOOPBACK) ? std::to_string(port) : "elsewhere";
    journal_.add("data " + std::string(buffer, length) + " from " + from);
    return nullptr;
  }
  Task* onSendComplete(const void*, uint32_t, void* cookie, void*) override {
    journal_.add("sent " + cookieName(cookie));
    return nullptr;
  }
  Task* onClosed(void*) override {
    journal_.add("closed");
    return nullptr;
  }

 private:
  Journal& journal_;
};

// A plain UDP socket on 127.0.0.1, as a peer.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Port 0 lets the kernel pick a free port, so that tests running side by side do not collide;
    // port() reads the choice back.
    sockaddr_in any = loopback::address(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    // Asks for 4 MiB of receive space, since the send test lets hundreds of datagrams pile up
    // before it reads one, and UDP drops what does not fit. Linux may grant less without reporting
    // an error.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return loopback::localPort(fd_); }
  void sendTo(uint16_t port, const std::string& datagram) {
    sockaddr_in to = loopback::address(port);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // at its next wait.
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram within the limit, or "(none)".
  std::string receive(int limitMs = 10000) {
    if (!loopback::readable(fd_, limitMs)) return "(none)";
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recv cannot cut a datagram
    // short.
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is a valid result: an empty datagram gives an empty string, which differs from
    // "(none)".
    return n < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

// Names a parameterised case after its `name` field.
struct ByName {
  // A template, so that one functor can name the cases of both parameterised tests here.
  // GoogleTest accepts only letters, digits and underscores in such names, and each must be unique
  // within its suite.
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

// Runs one endpoint on one IoMgr and collects its hook calls in journal_. The journal is declared
// first and thus destroyed last, because the endpoint keeps a reference to it.
class DatagramEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ioMgr_ = std::make_unique<IoMgr>(8, 1);
    ASSERT_TRUE(ioMgr_->create());
    ASSERT_TRUE(ioMgr_->start());
  }
  void TearDown() override {
    if (endpoint_ != nullptr) {
      // A test may have closed the endpoint already. This close then does nothing, and the
      // "closed" entry from the first one satisfies the wait below.
      endpoint_->close();
      EXPECT_TRUE(journal_.waitForCount("closed", 1)) << "onClosed never came";
    }
    // The IoMgr was given a raw pointer to the endpoint, so it has to go first; the endpoint is
    // destroyed only after onClosed has come and the IoMgr is gone.
    ioMgr_.reset();
    endpoint_.reset();
  }

  // A bound endpoint on 127.0.0.1; added to the IoMgr unless asked not to.
  RecordingEndpoint& open(int32_t receives, int32_t datagramSize, bool add = true) {
    // A test calls this once: a second call would destroy the first endpoint while the IoMgr may
    // still hold its pointer.
    endpoint_ = std::make_unique<RecordingEndpoint>(journal_, receives, datagramSize);
    EXPECT_TRUE(endpoint_->bind("127.0.0.1", 0));
    // Binding comes before adding. With add false the socket already has its port but no receive
    // is running, so a test can let datagrams queue up in it first.
    if (add) ioMgr_->addEndpoint(endpoint_.get());
    return *endpoint_;
  }
  Journal journal_;
  std::unique_ptr<IoMgr> ioMgr_;
  std::unique_ptr<RecordingEndpoint> endpoint_;
};

}  // namespace

TEST_F(DatagramEndpointTest, ABurstLargerThanTheReceivesPostedArrivesWhole) {
  // Three receives for 50 datagrams: the rest wait in the socket, and arrive only if each finished
  // receive is posted again.
  RecordingEndpoint& endpoint = open(3, 64);
  Peer peer;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    std::string datagram = "d" + std::to_string(i);
    peer.sendTo(endpoint.getLocalPort(), datagram);
    expected.push_back("data " + datagram + " from " + std::to_string(peer.port()));
  }
  ASSERT_TRUE(journal_.waitForCount("data ", 50));
  std::vector<std::string> received = journal_.entries();
  // Receives that run side by side may report in a different order from the sends, so both lists
  // are sorted. The comparison still catches a lost, doubled or damaged datagram, and an
  // unexpected error entry.
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
}

// The first receive finds them all waiting: it takes the others too, each with its sender, and
// one too long for the buffer is dropped whole without ending the receive.
TEST_F(DatagramEndpointTest, AReceiveTakesTheDatagramsWaitingBehindItWithTheirSenders) {
  // Not added yet, so that all six datagrams below are waiting in the socket before the single
  // receive starts.
  RecordingEndpoint& endpoint = open(1, 8, false);
  Peer first, second;
  const std::string from1 = " from " + std::to_string(first.port());
  const std::string from2 = " from " + std::to_string(second.port());
  first.sendTo(endpoint.getLocalPort(), "a");
  second.sendTo(endpoint.getLocalPort(), "longer than eight");
  first.sendTo(endpoint.getLocalPort(), "b");
  second.sendTo(endpoint.getLocalPort(), "");
  second.sendTo(endpoint.getLocalPort(), "c");
  // Exactly eight bytes, the full buffer size, and so still accepted; the 17 bytes of the second
  // datagram are not.
  first.sendTo(endpoint.getLocalPort(), "eightchr");
  ioMgr_->addEndpoint(&endpoint);
  // Six datagrams were sent. The one too long becomes an error entry and the empty one calls no
  // hook, which leaves four with data.
  ASSERT_TRUE(journal_.waitForCount("data ", 4));
  ASSERT_TRUE(journal_.waitForCount("error ", 1));
  std::vector<std::string> received = journal_.entries();
  // Sorting also moves the error entry behind the data entries, wherever it came in.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received,
            (std::vector<std::string>{"data a" + from1, "data b" + from1, "data c" + from2,
                                      "data eightchr" + from1,
                                      "error " + std::to_string(-platform::kMessageTooLong)}));
}

namespace {

struct TooLongCase {
  const char* name;
  bool queuedBeforeTheReceive;  // waiting in the socket when the receive starts, or after
};

void PrintTo(const TooLongCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class DatagramTooLongTest : public DatagramEndpointTest,
                            public ::testing::WithParamInterface<TooLongCase> {};

// With one receive posted, nothing would arrive after a lost receive.
TEST_P(DatagramTooLongTest, IsReportedAndTheReceiveRenewed) {
  Peer peer;
  RecordingEndpoint& endpoint = open(1, 8, false);
  // Sent before addEndpoint, the datagram is already in the socket when the receive starts. The
  // other case sends it afterwards, to a receive that is waiting.
  if (GetParam().queuedBeforeTheReceive) peer.sendTo(endpoint.getLocalPort(), "longer than eight");
  ioMgr_->addEndpoint(&endpoint);
  if (!GetParam().queuedBeforeTheReceive) peer.sendTo(endpoint.getLocalPort(), "longer than eight");
  // The second datagram is sent only after the error was seen, which fixes the order of the two
  // entries, so no sorting is needed below.
  ASSERT_TRUE(journal_.waitForCount("error ", 1));
  peer.sendTo(endpoint.getLocalPort(), "fits");
  ASSERT_TRUE(journal_.waitForCount("data ", 1));
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"error " + std::to_string(-platform::kMessageTooLong),
                                      "data fits from " + std::to_string(peer.port())}));
}

INSTANTIATE_TEST_SUITE_P(Datagram, DatagramTooLongTest,
                         ::testing::Values(TooLongCase{"ArrivingWhileTheReceiveWaits", false},
                                           TooLongCase{"AlreadyWaitingInTheSocket", true}),
                         ByName());

TEST_F(DatagramEndpointTest, AnEmptyDatagramCallsNoHookAndItsReceiveIsRenewed) {
  RecordingEndpoint& endpoint = open(1, 64);
  Peer peer;
  peer.sendTo(endpoint.getLocalPort(), "");
  // The only receive was used up by the empty datagram, so this one can arrive only if the receive
  // was posted again. The journal then holds this entry alone.
  peer.sendTo(endpoint.getLocalPort(), "after");
  ASSERT_TRUE(journal_.waitForCount("data ", 1));
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"data after from " + std::to_string(peer.port())}));
}

TEST_F(DatagramEndpointTest, ClosingWithReceivesOutstandingGivesOnClosedExactlyOnce) {
  RecordingEndpoint& endpoint = open(25, 64);
  EXPECT_EQ(endpoint.close(), 0);
  ASSERT_TRUE(journal_.waitForCount("closed", 1));
  EXPECT_EQ(endpoint.close(), -10038) << "a second close does nothing";
  Peer peer;
  // 10038 is the number the errno table gives for EBADF and ENOTSOCK. The refused send must not
  // call onSendComplete either, as the final comparison of the journal shows.
  EXPECT_EQ(endpoint.sendTo(htonl(INADDR_LOOPBACK), peer.port(), "x", 1, nullptr), -10038);
  // Late completions would show up here; the 995s of the cancelled receives are not errors.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"closed"}));
}

TEST_F(DatagramEndpointTest, AnEndpointClosedWithNothingOutstandingIsClosedAtOnce) {
  RecordingEndpoint& endpoint = open(0, 64, false);
  EXPECT_EQ(endpoint.close(), 0);
  // No wait is needed: with no receive to cancel, onClosed has been called by the time close
  // returns.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"closed"}));
}

namespace {

struct SendCase {
  const char* name;
  bool atOnce;  // sendAtOnce, which calls no hook, or sendTo, which hands every buffer back
};

}  // namespace

class DatagramSendTest : public DatagramEndpointTest,
                         public ::testing::WithParamInterface<SendCase> {};

// Four threads send 100 datagrams each over one endpoint, thread t taking the indices from t * 100
// on, so thread 2 sends s200 to s299. Each datagram must reach the peer once, in any order.
TEST_P(DatagramSendTest, SendsFromManyThreadsAllLeave) {
  RecordingEndpoint& endpoint = open(1, 64);
  Peer peer;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::string> datagrams;
  // The list is complete before the first thread starts. The threads only read it, and the buffers
  // they hand to sendTo stay where they are.
  for (int i = 0; i < kThreads * kEach; ++i) datagrams.push_back("s" + std::to_string(i));
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest can be captured by reference,
    // since the threads are joined before those variables go.
    senders.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        const auto length = static_cast<uint32_t>(datagrams[i].size());
        if (GetParam().atOnce) {
          EXPECT_EQ(
              endpoint.sendAtOnce(htonl(INADDR_LOOPBACK), peer.port(), datagrams[i].data(), length),
              DatagramEndpoint::kSentAtOnce);
        } else {
          // The cookie is the index plus one, 1 to 400, so that none is null and each names its
          // own send.
          EXPECT_EQ(endpoint.sendTo(htonl(INADDR_LOOPBACK), peer.port(), datagrams[i].data(),
                                    length, reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1))),
                    0);
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::vector<std::string> received;
  // A lost datagram makes receive return "(none)" after its time limit, so the test fails in the
  // comparison instead of hanging.
  for (int i = 0; i < kThreads * kEach; ++i) received.push_back(peer.receive());
  std::sort(received.begin(), received.end());
  std::sort(datagrams.begin(), datagrams.end());
  EXPECT_EQ(received, datagrams);
  if (GetParam().atOnce) {
    // Leaves time for a hook that should not come; without the pause an empty journal would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(journal_.entries().empty()) << "a send made at once called a hook";
    return;
  }
  ASSERT_TRUE(journal_.waitForCount("sent ", kThreads * kEach));
  std::map<std::string, int> handedBack;
  for (const std::string& entry : journal_.entries()) ++handedBack[entry];
  // There are at least 400 "sent" entries by now. Exactly 400 different texts mean that each
  // cookie came back and that nothing else, such as an error, was recorded.
  EXPECT_EQ(handedBack.size(), static_cast<size_t>(kThreads * kEach)) << "a cookie came twice";
}

INSTANTIATE_TEST_SUITE_P(Datagram, DatagramSendTest,
                         ::testing::Values(SendCase{"HandingEachBufferBack", false},
                                           SendCase{"AtOnceWithNoHook", true}),
                         ByName());

TEST_F(DatagramEndpointTest, ASendAtOnceFailsWhenTheEndpointIsClosed) {
  RecordingEndpoint& endpoint = open(1, 64);
  EXPECT_EQ(endpoint.close(), 0);
  ASSERT_TRUE(journal_.waitForCount("closed", 1));
  // The temporary Peer lives until the whole expression is done, so its port is still bound during
  // the call.
  EXPECT_EQ(endpoint.sendAtOnce(htonl(INADDR_LOOPBACK), Peer().port(), "x", 1), -10038);
}

// A UDP send on Linux never waits for room (loopback takes every datagram at once), so a send
// fails at once or not at all: its buffer stays the caller's and no hook comes.
TEST_F(DatagramEndpointTest, ASendThatFailsAtOnceIsTheCallersAndCallsNoHook) {
  RecordingEndpoint& endpoint = open(1, 64);
  // 70000 bytes are more than a UDP datagram over IPv4 can carry, so the kernel refuses the send
  // with EMSGSIZE.
  std::string tooBig(70000, 'b');
  EXPECT_EQ(endpoint.sendTo(htonl(INADDR_LOOPBACK), Peer().port(), tooBig.data(),
                            static_cast<uint32_t>(tooBig.size()), nullptr),
            -platform::kMessageTooLong);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(journal_.entries().empty());
}

TEST(DatagramEndpointBindTest, TakesDottedAddressesAndAnyButLooksNoNameUp) {
  struct Case {
    const char* host;
    bool bound;
  };
  // "*" stands for any local address. A name is refused even when it could be resolved, and so are
  // the empty text and an address with a part above 255.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"*", true}, Case{"localhost", false},
                        Case{"", false}, Case{"127.0.0.300", false}}) {
    DatagramEndpoint endpoint(1, 64, 1 << 16, 1 << 16);
    EXPECT_EQ(endpoint.bind(c.host, 0), c.bound) << c.host;
  }
}
