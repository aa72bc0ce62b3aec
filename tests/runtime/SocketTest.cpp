// Reactor sockets over real loopback connections: framing, ordered sending, connecting, listening.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Events.h"
#include "runtime/ClientSocket.h"
#include "runtime/ConnectedSocket.h"
#include "runtime/ListeningSocket.h"
#include "runtime/Reactor.h"
#include "tests/runtime/Journal.h"
#include "tests/runtime/LoopbackPeer.h"
#include "tests/runtime/TestSupport.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(10);
constexpr int kMaxFrame = ConnectedSocket::kMaxFrameSize;

int openFdCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// What the sockets under test did, in order; readables counts their onReadable calls.
class ReadableJournal : public Journal {
 public:
  std::atomic<int> readables{0};
  std::atomic<int32_t> capacityAtClose{-1};  // the receive buffer's, at the last close
};

// The test sockets still alive, so that a test may end anywhere: the fixture deletes the rest
// once the reactor has stopped.
class LiveSockets {
 public:
  static LiveSockets& get() {
    static LiveSockets live;
    return live;
  }
  void add(BaseSocket* socket) {
    std::lock_guard<std::mutex> guard(mutex_);
    sockets_.insert(socket);
  }
  void remove(BaseSocket* socket) {
    std::lock_guard<std::mutex> guard(mutex_);
    sockets_.erase(socket);
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sockets_.size();
  }
  void deleteAll() {
    std::set<BaseSocket*> rest;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      rest = sockets_;
    }
    for (BaseSocket* socket : rest) delete socket;
  }

 private:
  std::mutex mutex_;
  std::set<BaseSocket*> sockets_;
};

std::string describe(const std::string& payload) {
  if (payload.size() <= 32) return payload;
  return std::to_string(payload.size()) + " bytes ending " + payload.substr(payload.size() - 3);
}

// A socket that writes its hooks into a journal, then does what its base does.
template <class Base>
class Recording : public Base {
 public:
  template <class... Args>
  explicit Recording(ReadableJournal& journal, Args&&... args)
      : Base(std::forward<Args>(args)...), journal_(journal) {
    LiveSockets::get().add(this);
  }
  ~Recording() override { LiveSockets::get().remove(this); }

  void onReadable() override {
    ++journal_.readables;
    Base::onReadable();
  }
  void onConnected() override {
    journal_.add("connected");
    Base::onConnected();
  }
  void onMessage(const char* payload, int32_t length) override {
    std::string text(payload, length);
    journal_.add("message " + describe(text) + " (read " + std::to_string(journal_.readables) +
                 ")");
    if (text == closeOn) this->onClose(false);  // deletes: the last call on the object
  }
  void onClose(bool graceful) override {
    journal_.capacityAtClose = this->getReceiveCapacity();
    journal_.add(graceful ? "close(true)" : "close(false)");
    Base::onClose(graceful);
  }
  void onError(int code) override {
    journal_.add("error(" + std::to_string(code) + ")");
    Base::onError(code);
  }

  std::string closeOn;  // a payload whose arrival closes the socket from inside onMessage

 private:
  ReadableJournal& journal_;
};

using RecordingSocket = Recording<ConnectedSocket>;
using RecordingClient = Recording<ClientSocket>;

// Wraps each accepted connection in a RecordingSocket on the reactor, and notes what it was given.
class RecordingFactory : public SocketFactory {
 public:
  RecordingFactory(Reactor& reactor, ReadableJournal& journal)
      : reactor_(reactor), journal_(journal) {}

  BaseSocket* create(int handle, const InetAddr& peer) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      peers_.push_back(std::string(peer.toString().c_str()) + ":" + std::to_string(peer.getPort()));
      nonBlocking_.push_back((::fcntl(handle, F_GETFL) & O_NONBLOCK) != 0);
    }
    RecordingSocket* socket = nullptr;
    if (!refuse) {
      socket = new RecordingSocket(journal_, handle, peer);
      socket->closeOn = closeOn;
      socket->addToReactor(&reactor_);
    }
    last = socket;
    ++offered;
    return socket;
  }
  std::vector<std::string> peers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return peers_;
  }
  std::vector<bool> nonBlocking() {
    std::lock_guard<std::mutex> guard(mutex_);
    return nonBlocking_;
  }

  std::atomic<bool> refuse{false};
  std::string closeOn;  // set before the connection arrives
  std::atomic<int> offered{0};
  std::atomic<RecordingSocket*> last{nullptr};

 private:
  Reactor& reactor_;
  ReadableJournal& journal_;
  std::mutex mutex_;
  std::vector<std::string> peers_;
  std::vector<bool> nonBlocking_;
};

// Sockets on a running reactor, with connections from raw loopback peers. Each test ends with
// no socket object and no descriptor left over.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdsBefore_ = openFdCount();
    ASSERT_EQ(reactor_.start(), 0);
  }
  void TearDown() override {
    reactor_.stop();
    LiveSockets::get().deleteAll();
    listeners_.clear();
    EXPECT_EQ(BaseSocket::liveCount(), 0);
    EXPECT_EQ(openFdCount(), fdsBefore_) << "a descriptor leaked";
  }

  void onReactor(const std::function<void()>& work) { runOnReactor(reactor_, work); }

  // A listener on 127.0.0.1 and a free port, watched until the test ends.
  ListeningSocket& listenOnLoopback() {
    listeners_.push_back(std::make_unique<ListeningSocket>(InetAddr("127.0.0.1", 0), &factory_));
    ListeningSocket& listener = *listeners_.back();
    EXPECT_EQ(listener.listen(ListeningSocket::kBacklog), 0);
    reactor_.addSocket(&listener);
    return listener;
  }

  struct Connection {
    Fd peer;
    RecordingSocket* ours;
  };
  // A raw peer and our socket for its connection, accepted through the factory.
  Connection connectPeer(int receiveBuffer = 0) {
    int before = factory_.offered;
    Fd peer = connectTo(listenOnLoopback().getAddress().getPort(), receiveBuffer);
    EXPECT_TRUE(waitUntil([&] { return factory_.offered == before + 1; }, kLimit));
    return {std::move(peer), factory_.last};
  }

  Reactor reactor_;
  ReadableJournal journal_;
  RecordingFactory factory_{reactor_, journal_};
  std::vector<std::unique_ptr<ListeningSocket>> listeners_;
  int fdsBefore_ = 0;
};

// Names a parameterised case after its `name` field.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

// ---- Framed reading ----

struct FramingCase {
  const char* name;
  std::vector<std::string> writes;  // each sent once the socket has read the one before
  std::vector<std::string> expected;
  const char* closeOn = "";
};

std::vector<FramingCase> framingCases() {
  const std::vector<std::string> refused = {"error(-10040)", "close(false)"};
  return {
      {"TwoFramesInOneSegment",
       {frame("one") + frame("two")},
       {"message one (read 1)", "message two (read 1)"}},
      {"PrefixAndPayloadInPieces",
       {prefix(6).substr(0, 2), prefix(6).substr(2), "ab", "cd", "ef"},
       // Read at least once per piece; a busy machine may add a wake-up, so no exact count.
       {"message abcdef"}},
      {"ZeroLengthFrameMakesNoMessage", {frame("") + frame("x")}, {"message x (read 1)"}},
      {"FrameOverTheCap", {prefix(kMaxFrame + 1u)}, refused},
      {"PrefixOfTwoToThe31", {prefix(0x80000000u)}, refused},
      {"LargestPrefix", {prefix(0xFFFFFFFFu)}, refused},
      {"FramesBeforeAnOversizedOneAreDelivered",
       {frame("ok") + prefix(kMaxFrame + 1u)},
       {"message ok (read 1)", "error(-10040)", "close(false)"}},
      {"AMessageHookThatDeletesIsTheLastCall",
       {frame("one") + frame("two")},
       {"message one (read 1)", "close(false)"},
       "one"},
  };
}

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class FramingTest : public SocketTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, DeliversWholeFrames) {
  const FramingCase& c = GetParam();
  factory_.closeOn = c.closeOn;
  Connection connection = connectPeer();
  for (size_t i = 0; i < c.writes.size(); ++i) {
    writeAll(connection.peer.get(), c.writes[i]);
    ASSERT_TRUE(waitUntil([&] { return journal_.readables > static_cast<int>(i); }, kLimit));
  }
  ASSERT_TRUE(journal_.waitForSize(c.expected.size()));
  std::vector<std::string> entries = journal_.entries();
  for (size_t i = 0; i < entries.size() && i < c.expected.size(); ++i) {
    // An expected message without its read count matches whatever count it came with.
    if (c.expected[i].find(" (read ") == std::string::npos) {
      entries[i] = entries[i].substr(0, entries[i].find(" (read "));
    }
  }
  EXPECT_EQ(entries, c.expected);
  if (c.expected.back().rfind("close", 0) == 0) {
    EXPECT_TRUE(peerClosed(connection.peer.get())) << "a refused stream is closed";
    EXPECT_EQ(LiveSockets::get().count(), 0u) << "the default close deletes the socket";
  }
}

INSTANTIATE_TEST_SUITE_P(Socket, FramingTest, ::testing::ValuesIn(framingCases()), ByName());

TEST_F(SocketTest, AFrameOfExactlyTheCapIsDelivered) {
  Connection connection = connectPeer();
  std::string payload(kMaxFrame - 3, 'a');
  payload += "end";
  writeAll(connection.peer.get(), frame(payload));
  ASSERT_TRUE(journal_.waitForSize(1));
  EXPECT_EQ(journal_.entries()[0].rfind("message 67108864 bytes ending end (read ", 0), 0u)
      << journal_.entries()[0];
}

// A frame that grew the receive buffer far gives it back once it is delivered; a modest one
// keeps it for the frames that follow.
TEST_F(SocketTest, AReceiveBufferGrownForOneLargeFrameIsGivenBackAfterIt) {
  struct Case {
    size_t size;
    int32_t capacityAfter;
  };
  size_t closes = 0;
  for (const Case& c : {Case{4 * 1024 * 1024, ConnectedSocket::DataBuffer::kInitialCapacity},
                        Case{16 * 1024, 16 * 1024}}) {
    Connection connection = connectPeer();
    ASSERT_NE(connection.ours, nullptr);
    writeAll(connection.peer.get(), frame(std::string(c.size, 'a')));
    ::shutdown(connection.peer.get(), SHUT_WR);
    ASSERT_TRUE(journal_.waitForCount("close(true)", ++closes));
    EXPECT_EQ(journal_.capacityAtClose, c.capacityAfter) << c.size;
  }
}

// A socket that listens no more reads what comes and drops it, keeping none of it, however
// large the frames it is sent, and still hears its peer leave.
TEST_F(SocketTest, ADiscardingSocketKeepsNothingOfWhatItIsSent) {
  Connection connection = connectPeer();
  ASSERT_NE(connection.ours, nullptr);
  onReactor([&] { connection.ours->discardIncoming(); });
  writeAll(connection.peer.get(),
           frame(std::string(8 * 1024 * 1024, 'a')) + prefix(kMaxFrame + 1u));
  ::shutdown(connection.peer.get(), SHUT_WR);
  ASSERT_TRUE(journal_.waitFor("close(true)"));
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"close(true)"}) << "no message, no error";
  EXPECT_EQ(journal_.capacityAtClose, ConnectedSocket::DataBuffer::kInitialCapacity);
}

// ---- The close, graceful or not ----

struct CloseCase {
  const char* name;
  bool reset;  // the peer aborts (RST) instead of closing after its frame
  std::vector<std::string> expected;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseTest : public SocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, ReportsHowThePeerLeft) {
  const CloseCase& c = GetParam();
  Connection connection = connectPeer();
  if (c.reset) {
    ::linger abort{1, 0};
    ASSERT_EQ(::setsockopt(connection.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  } else {
    // The frame and the close arrive together: the frame is delivered first.
    writeAll(connection.peer.get(), frame("bye"));
  }
  connection.peer = Fd();
  ASSERT_TRUE(journal_.waitForSize(c.expected.size()));
  EXPECT_EQ(journal_.entries(), c.expected);
  EXPECT_TRUE(waitUntil([] { return LiveSockets::get().count() == 0; }, kLimit))
      << "the default close takes the socket off its reactor and deletes it";
}

INSTANTIATE_TEST_SUITE_P(Socket, CloseTest,
                         ::testing::Values(CloseCase{"GracefulAfterData",
                                                     false,
                                                     {"message bye (read 1)", "close(true)"}},
                                           CloseCase{"Reset", true, {"close(false)"}}),
                         ByName());

// ---- Framed sending ----

std::string numberedPayload(char origin, int index, size_t size) {
  std::string payload(size, static_cast<char>('a' + index % 26));
  std::string tag = origin + std::to_string(index) + ":";
  payload.replace(0, tag.size(), tag);
  return payload;
}

TEST_F(SocketTest, FramesQueuedBehindAWouldBlockLeaveInOrder) {
  Connection connection = connectPeer(4096);
  RecordingSocket* ours = connection.ours;
  constexpr size_t kPayload = 16 * 1024;
  constexpr int kFrameSize = kPayload + 4;
  std::vector<int> results;
  int blockedAt = -1;
  int64_t queuedAfter = 0;
  onReactor([&] {
    setIntOption(ours->getHandle(), SOL_SOCKET, SO_SNDBUF, 4096);
    // Until the first would-block, and three frames more.
    for (int i = 0; i < 1000 && (blockedAt < 0 || i <= blockedAt + 3); ++i) {
      std::string payload = numberedPayload('f', i, kPayload);
      results.push_back(ours->sendMessage(payload.data(), kPayload));
      if (results.back() == 0 && blockedAt < 0) blockedAt = i;
    }
    queuedAfter = ours->getQueuedBytes();
  });
  ASSERT_GE(blockedAt, 0) << "the socket never blocked";
  for (int i = 0; i < static_cast<int>(results.size()); ++i) {
    EXPECT_EQ(results[i], i < blockedAt ? kFrameSize : 0) << "frame " << i;
  }
  // The rest of the blocked frame and the three frames behind it.
  EXPECT_GT(queuedAfter, 3 * kFrameSize);
  EXPECT_LE(queuedAfter, 4 * kFrameSize);
  // Once the peer reads, the socket becomes writable and the queue drains, the partly sent frame
  // first: a frame out of place would break every frame after it.
  for (int i = 0; i < static_cast<int>(results.size()); ++i) {
    ASSERT_EQ(readFrame(connection.peer.get()), numberedPayload('f', i, kPayload)) << "frame " << i;
  }
  EXPECT_TRUE(waitUntil([&] { return ours->getQueuedBytes() == 0; }, kLimit));
}

TEST_F(SocketTest, FramesFromTwoThreadsKeepTheirOrder) {
  Connection connection = connectPeer(4096);
  RecordingSocket* ours = connection.ours;
  onReactor([&] { setIntOption(ours->getHandle(), SOL_SOCKET, SO_SNDBUF, 4096); });
  constexpr int kFrames = 1000;
  auto sizeOf = [](int i) { return 16 + static_cast<size_t>(i * 37 % 5000); };
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < 2 * kFrames; ++i) {
      received.push_back(readFrame(connection.peer.get()));
      if (received.back() == "(no frame)") return;
    }
  });
  // The reactor's thread sends "r" frames, one per task; this thread sends "t" frames meanwhile.
  std::atomic<int> next{0};
  LambdaTask reactorSender([&] {
    int i = next++;
    std::string payload = numberedPayload('r', i, sizeOf(i));
    ours->sendMessage(payload.data(), payload.size());
    if (i + 1 < kFrames) reactor_.queueTask(&reactorSender);
  });
  reactor_.queueTask(&reactorSender);
  for (int i = 0; i < kFrames; ++i) {
    std::string payload = numberedPayload('t', i, sizeOf(i));
    EXPECT_EQ(ours->sendMessage(payload.data(), payload.size()), 0)
        << "off the reactor's thread a frame is queued for it";
  }
  reader.join();
  reactor_.stop();  // a sender task left over after a failure is cancelled, not run later
  ASSERT_EQ(received.size(), 2u * kFrames);
  int expected[2] = {0, 0};
  for (const std::string& payload : received) {
    int origin = payload[0] == 't' ? 0 : 1;
    int i = expected[origin]++;
    ASSERT_EQ(payload, numberedPayload(payload[0], i, sizeOf(i)));
  }
  EXPECT_EQ(next, kFrames);
}

TEST_F(SocketTest, OversizedFramesAreNotSent) {
  Connection connection = connectPeer();
  EXPECT_EQ(connection.ours->sendMessage("", kMaxFrame + 1), -10040);
  EXPECT_EQ(connection.ours->sendMessage("", -1), -10040);
  EXPECT_EQ(connection.ours->getQueuedBytes(), 0);
  // The peer's close at the end deletes the socket on the reactor's thread: a round trip first
  // orders this thread's calls before it.
  onReactor([] {});
}

// ---- ClientSocket ----

TEST_F(SocketTest, ClientConnectsExchangesFramesAndConnectsAgainAfterAClose) {
  InetAddr target("127.0.0.1", listenOnLoopback().getAddress().getPort());
  ReadableJournal clientJournal;
  auto* client = new RecordingClient(clientJournal);
  client->addToReactor(&reactor_);
  int first = 1, second = 1;
  onReactor([&] {
    first = client->connect(target);
    second = client->connect(target);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -1) << "a second connect while connecting";
  ASSERT_TRUE(clientJournal.waitForSize(1));
  onReactor([&] { second = client->connect(target); });
  EXPECT_EQ(second, -1) << "a second connect while connected";
  ASSERT_TRUE(waitUntil([&] { return factory_.offered == 1; }, kLimit));

  // A frame each way: the client's from this thread, the server's on the reactor's.
  EXPECT_EQ(client->sendMessage("hello", 5), 0);
  ASSERT_TRUE(journal_.waitForSize(1));
  RecordingSocket* server = factory_.last;
  int sent = 0;
  onReactor([&] { sent = server->sendMessage("welcome", 7); });
  EXPECT_EQ(sent, 11);
  ASSERT_TRUE(clientJournal.waitForSize(2));

  // The server ends the connection; the client hears a graceful close and stays alive.
  onReactor([&] { server->onClose(true); });
  ASSERT_TRUE(clientJournal.waitForSize(3));
  EXPECT_EQ(LiveSockets::get().count(), 1u);

  // On a fresh socket it connects again.
  onReactor([&] { first = client->connect(target); });
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(clientJournal.waitForSize(4));
  EXPECT_EQ(client->sendMessage("again", 5), 0);
  ASSERT_TRUE(journal_.waitForSize(3));
  EXPECT_EQ(clientJournal.entries(),
            (std::vector<std::string>{"connected", "message welcome (read 1)", "close(true)",
                                      "connected"}));
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"message hello (read 1)", "close(true)",
                                                          "message again (read 2)"}));
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefusedAndTheClientCanConnectAgain) {
  ReadableJournal clientJournal;
  auto* client = new RecordingClient(clientJournal);
  client->addToReactor(&reactor_);
  int result = 1;
  onReactor([&] { result = client->connect(InetAddr("127.0.0.1", closedPort())); });
  EXPECT_EQ(result, 0) << "the refusal arrives through the reactor";
  ASSERT_TRUE(clientJournal.waitForSize(2));
  EXPECT_EQ(clientJournal.entries(), (std::vector<std::string>{"error(-10061)", "close(false)"}));
  InetAddr target("127.0.0.1", listenOnLoopback().getAddress().getPort());
  onReactor([&] { result = client->connect(target); });
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(clientJournal.waitForSize(3));
  EXPECT_EQ(clientJournal.entries().back(), "connected");
}

TEST_F(SocketTest, ClientRefusesTheAnyAddress) {
  ReadableJournal clientJournal;
  RecordingClient client(clientJournal);
  // "*" and a name that did not resolve both give address 0, which Linux would take for this host.
  EXPECT_EQ(client.connect(InetAddr("*", 80)), -10049);
  EXPECT_EQ(client.connect(InetAddr("no..such-host", 80)), -10049);
  EXPECT_EQ(client.getHandle(), -1) << "still idle";
}

// ---- ListeningSocket ----

TEST_F(SocketTest, ListenerHandsTheFactoryANonBlockingHandleAndThePeer) {
  ListeningSocket& listener = listenOnLoopback();
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener.getHandle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
  EXPECT_EQ(reuse, 1);
  EXPECT_EQ(std::string(listener.getAddress().toString().c_str()), "127.0.0.1");
  EXPECT_NE(listener.getAddress().getPort(), 0) << "port 0 gives the bound port";

  Fd peer = connectTo(listener.getAddress().getPort());
  ASSERT_TRUE(waitUntil([&] { return factory_.offered == 1; }, kLimit));
  EXPECT_EQ(factory_.peers(),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(localPort(peer.get()))}));
  EXPECT_EQ(factory_.nonBlocking(), std::vector<bool>{true});
  writeAll(peer.get(), frame("hi"));
  ASSERT_TRUE(journal_.waitForSize(1));
  EXPECT_EQ(journal_.entries()[0], "message hi (read 1)");
}

TEST_F(SocketTest, AConnectionTheFactoryRefusesIsClosed) {
  factory_.refuse = true;
  Fd peer = connectTo(listenOnLoopback().getAddress().getPort());
  EXPECT_TRUE(peerClosed(peer.get()));
  EXPECT_EQ(factory_.offered, 1);
}

TEST_F(SocketTest, ListenerRebindsAPortItsOldConnectionsStillHold) {
  uint16_t port;
  {
    ListeningSocket& listener = listenOnLoopback();
    port = listener.getAddress().getPort();
    // A second listener on a port in use is refused.
    ListeningSocket second(InetAddr("127.0.0.1", port), &factory_);
    EXPECT_EQ(second.listen(ListeningSocket::kBacklog), -10048);
    // Our side closes first, so its end of the connection waits in TIME_WAIT on the port.
    Fd peer = connectTo(port);
    ASSERT_TRUE(waitUntil([&] { return factory_.offered == 1; }, kLimit));
    RecordingSocket* ours = factory_.last;
    onReactor([&] { ours->onClose(true); });
    EXPECT_TRUE(peerClosed(peer.get()));
    reactor_.removeSocket(&listener);
    listeners_.clear();
  }
  ListeningSocket again(InetAddr("127.0.0.1", port), &factory_);
  EXPECT_EQ(again.listen(ListeningSocket::kBacklog), 0);
}

TEST_F(SocketTest, ListenerRefusesAnAddressThatDidNotResolve) {
  ListeningSocket listener(InetAddr("no..such-host", 0), &factory_);
  EXPECT_EQ(listener.listen(ListeningSocket::kBacklog), -10049);
  EXPECT_EQ(listener.getHandle(), -1) << "not polled";
}

// Holds the process's soft descriptor limit at what is open now, filling any lower gaps, so the
// next descriptor cannot be made; gives everything back when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(openFdCount());
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

class CountingListener : public ListeningSocket {
 public:
  using ListeningSocket::ListeningSocket;
  void handleEvent(short revents) override {
    ++calls;
    ListeningSocket::handleEvent(revents);
  }
  std::atomic<int> calls{0};
};

// Without a descriptor the connection stays in the backlog and the socket stays readable: the
// listener pauses instead of being called again on every pass, and accepts once it can.
TEST_F(SocketTest, AListenerOutOfDescriptorsPausesAndThenAccepts) {
  CountingListener listener(InetAddr("127.0.0.1", 0), &factory_);
  ASSERT_EQ(listener.listen(ListeningSocket::kBacklog), 0);
  reactor_.addSocket(&listener);
  // A whole pass with the listener before the descriptors go: the sanitizers' first check of a
  // type needs a descriptor of its own, and would misreport without one.
  onReactor([] {});
  onReactor([] {});
  Fd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(listener.getAddress().getPort());
  {
    DescriptorsExhausted exhausted;
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(factory_.offered, 0);
    // About three tries in that time; a spinning listener is called many thousands of times.
    EXPECT_LT(listener.calls, 20);
  }
  EXPECT_TRUE(waitUntil([&] { return factory_.offered == 1; }, kLimit));
  reactor_.removeSocket(&listener);
}

// More frames than one wake-up reads, then the close: every frame comes before the close.
TEST_F(SocketTest, EveryFrameBeforeTheCloseIsDeliveredBeforeTheClose) {
  Connection connection = connectPeer();
  std::string frames;
  for (int i = 0; i < 3 * ConnectedSocket::kMaxFramesPerEvent; ++i) frames += frame("f");
  writeAll(connection.peer.get(), frames);
  ::shutdown(connection.peer.get(), SHUT_WR);
  ASSERT_TRUE(journal_.waitFor("close(true)"));
  std::vector<std::string> entries = journal_.entries();
  EXPECT_EQ(journal_.countOf("message f"), 3u * ConnectedSocket::kMaxFramesPerEvent);
  EXPECT_EQ(entries.back(), "close(true)");
}

// Sends empty frames (a read call each on our side) from its own thread until it is told to
// stop or the connection goes.
class Flood {
 public:
  explicit Flood(int fd)
      : thread_([this, fd] {
          const std::string frames = [] {
            std::string all;
            for (int i = 0; i < 4096; ++i) all += frame("");
            return all;
          }();
          while (flooding_) {
            if (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) < 0) break;
          }
        }) {}
  ~Flood() { stop(); }
  void stop() {
    flooding_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> flooding_{true};
  std::thread thread_;
};

// Another thread deletes a link that its peer floods: the reactor, which may have found it
// readable in the same pass, must not read into it afterwards.
TEST_F(SocketTest, ALinkDeletedFromAnotherThreadWhileItsPeerFloodsIsNotCalledAgain) {
  for (int round = 0; round < 20; ++round) {
    Connection connection = connectPeer();
    ASSERT_NE(connection.ours, nullptr);
    Flood flood(connection.peer.get());
    ASSERT_TRUE(waitUntil([&] { return journal_.readables > 0; }, kLimit));
    connection.ours->removeFromReactor();
    delete connection.ours;
    ::shutdown(connection.peer.get(), SHUT_RDWR);
    flood.stop();
    journal_.readables = 0;
  }
}

// A peer that never stops sending gets a bounded share of each pass: the reactor's tasks and
// its other links go on.
TEST_F(SocketTest, APeerThatNeverStopsSendingDoesNotHoldTheReactor) {
  Connection flooded = connectPeer();
  Connection quiet = connectPeer();
  Flood flood(flooded.peer.get());
  ASSERT_TRUE(waitUntil([&] { return journal_.readables > 10; }, kLimit));
  onReactor([] {});
  writeAll(quiet.peer.get(), frame("quiet"));
  EXPECT_TRUE(waitUntil([&] { return journal_.countOf("message quiet") == 1; }, kLimit));
  ::shutdown(flooded.peer.get(), SHUT_RDWR);
}

TEST_F(SocketTest, ListenerRecreatedAfterAnErrorListensOnTheSamePort) {
  ListeningSocket& listener = listenOnLoopback();
  uint16_t port = listener.getAddress().getPort();
  onReactor([&] { listener.handleEvent(POLLERR); });
  EXPECT_EQ(listener.getAddress().getPort(), port);
  Fd peer = connectTo(port);
  ASSERT_TRUE(waitUntil([&] { return factory_.offered == 1; }, kLimit));
}

}  // namespace

// ---- Pieces without a network ----

TEST(DataBuffer, GrowsToExactlyWhatIsReservedAndNeverShrinks) {
  ConnectedSocket::DataBuffer buffer;
  EXPECT_EQ(buffer.getCapacity(), 1024);
  std::memcpy(buffer.writePointer(), "abc", 3);
  buffer.advance(3);
  EXPECT_EQ(buffer.getSize(), 3);
  EXPECT_EQ(std::string(buffer.getData(), 3), "abc");
  buffer.consume(1);
  EXPECT_EQ(std::string(buffer.readPointer(), buffer.unconsumed()), "bc");
  buffer.reserve(10);
  EXPECT_EQ(buffer.getCapacity(), 1024);
  EXPECT_EQ(buffer.getSize(), 0);
  EXPECT_EQ(buffer.unconsumed(), 0);
  buffer.reserve(5000);
  EXPECT_EQ(buffer.getCapacity(), 5000);
  buffer.reserve(2000);
  EXPECT_EQ(buffer.getCapacity(), 5000);
}

TEST(BaseSocket, CountsLiveSocketsAndIgnoresSigpipe) {
  int before = BaseSocket::liveCount();
  {
    ClientSocket client;
    EXPECT_EQ(BaseSocket::liveCount(), before + 1);
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
  }
  EXPECT_EQ(BaseSocket::liveCount(), before);
}
