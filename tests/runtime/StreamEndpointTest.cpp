// Listening and stream endpoints over real loopback connections: reading in chunks, the order of
// receive hooks, sends and the disconnect behind them, refused connections, abort, failed sends,
// stopping with operations outstanding, and destroying the listener.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SocketErrors.h"
#include "platform/Threads.h"
#include "runtime/IoMgr.h"
#include "runtime/ListeningEndpoint.h"
#include "runtime/ServerStreamEndpoint.h"
#include "runtime/SocketPool.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/Journal.h"
#include "tests/runtime/TestSupport.h"

namespace {

constexpr int kAborted = -platform::kOperationAborted;

// What one session saw, in order, and the bytes it received; outlives the session.
class StreamJournal : public Journal {
 public:
  void addData(const char* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    data_.append(data, length);
  }
  std::string data() {
    std::lock_guard<std::mutex> guard(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::string data_;
};

class JournalTask : public Task {
 public:
  JournalTask(std::shared_ptr<StreamJournal> journal, std::string entry, int delayMs = 0)
      : journal_(std::move(journal)), entry_(std::move(entry)), delayMs_(delayMs) {}
  void execute() override {
    if (delayMs_ > 0) {
      journal_->add(entry_ + " started");
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    }
    journal_->add(entry_);
    delete this;
  }
  void cancel() override { delete this; }

 private:
  std::shared_ptr<StreamJournal> journal_;
  std::string entry_;
  int delayMs_;
};

class Session;

class DeleteTask : public Task {
 public:
  explicit DeleteTask(Session* session) : session_(session) {}
  void execute() override;
  void cancel() override { execute(); }

 private:
  Session* session_;
};

std::string cookieName(void* cookie) { return std::to_string(reinterpret_cast<uintptr_t>(cookie)); }

// A session as the server's would be: it deletes itself once its receive has ended and every
// send and shutdown it started has completed. The test holds it, too, while it uses it.
class Session : public ServerStreamEndpoint {
 public:
  using ServerStreamEndpoint::onSendComplete;

  Session(std::unique_ptr<platform::IoSocket> socket, std::shared_ptr<StreamJournal> journal,
          int taskDelayMs = 0)
      : ServerStreamEndpoint(std::move(socket)),
        journal_(std::move(journal)),
        taskDelayMs_(taskDelayMs) {}
  ~Session() override { journal_->add("deleted"); }

  void hold() { ++outstanding_; }
  void letGo() {
    if (--outstanding_ == 0) delete this;
  }

  int sendOne(const std::string& data, void* cookie) {
    hold();
    int result = send(data.data(), static_cast<uint32_t>(data.size()), cookie);
    if (result != 0) letGo();
    return result;
  }
  int sendThree(const std::string& header, const std::string& body, const std::string& trailer,
                void* cookie) {
    hold();
    int result = send(header.data(), static_cast<uint32_t>(header.size()), body.data(),
                      static_cast<uint32_t>(body.size()), trailer.data(),
                      static_cast<uint32_t>(trailer.size()), cookie);
    if (result != 0) letGo();
    return result;
  }
  int shutdownCounted() {
    hold();
    int result = shutdown();
    if (result != 0) letGo();
    return result;
  }

  Task* onError(int error, void*) override {
    journal_->add("error " + std::to_string(error));
    return nullptr;
  }
  Task* onData(const char* buffer, uint32_t length, void*) override {
    if (++inData_ != 1) journal_->add("overlapping onData");
    journal_->add("data " + std::to_string(length));
    journal_->addData(buffer, length);
    --inData_;
    return new JournalTask(journal_, "data task", taskDelayMs_);
  }
  Task* handleDisconnect(void*) override {
    // Noted before the journal entry that a test waits for.
    disconnectThread = platform::currentThreadId();
    journal_->add("disconnect");
    return nullptr;
  }
  Task* onSendComplete(const void* header, uint32_t headerLength, const void* body,
                       uint32_t bodyLength, const void* trailer, uint32_t trailerLength,
                       void* cookie, void*) override {
    journal_->add("sent three " + cookieName(cookie) + " " + pointers(header, headerLength) +
                  pointers(body, bodyLength) + pointers(trailer, trailerLength));
    return settle();
  }
  Task* onSendComplete(const void* data, uint32_t length, void* cookie, void*) override {
    journal_->add("sent one " + cookieName(cookie) + " " + pointers(data, length));
    return settle();
  }
  Task* onShutdownComplete(void*) override {
    journal_->add("shutdown complete");
    return settle();
  }
  Task* handleRecvCompletion(void*) override {
    completionThread = platform::currentThreadId();
    journal_->add("receive completion");
    return settle();
  }

  // How a sent buffer is named in the journal.
  std::atomic<uint32_t> disconnectThread{0};
  std::atomic<uint32_t> completionThread{0};

  static std::string pointers(const void* data, uint32_t length) {
    return std::to_string(reinterpret_cast<uintptr_t>(data)) + "/" + std::to_string(length) + " ";
  }

 private:
  Task* settle() { return --outstanding_ == 0 ? new DeleteTask(this) : nullptr; }

  std::shared_ptr<StreamJournal> journal_;
  int taskDelayMs_;
  std::atomic<int> outstanding_{1};  // the receive
  std::atomic<int> inData_{0};
};

void DeleteTask::execute() {
  delete session_;
  delete this;
}

struct Accepted {
  Session* session;
  std::shared_ptr<StreamJournal> journal;
  uint32_t address;
  uint16_t port;
};

class TestFactory : public EndpointFactory {
 public:
  IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t address,
                             uint16_t port) override {
    if (refuse) {
      ++refused;
      return nullptr;
    }
    if (bufferedBytes > 0) {
      // Let everything the peer sent arrive first, as when the server is slow to accept.
      waitUntil([&] {
        int queued = 0;
        return ::ioctl(socket->fd(), FIONREAD, &queued) == 0 && queued >= bufferedBytes;
      });
    }
    if (sendBuffer > 0) loopback::setSendBuffer(socket->fd(), sendBuffer);
    auto journal = std::make_shared<StreamJournal>();
    Session* session = new Session(std::move(socket), journal, taskDelayMs);
    session->hold();  // for the test, until it lets go
    ioMgr->addEndpoint(session);
    std::lock_guard<std::mutex> guard(mutex_);
    accepted_.push_back(Accepted{session, journal, address, port});
    return session;
  }

  // The n-th accepted connection, once it is there.
  Accepted waitForAccepted(size_t n) {
    EXPECT_TRUE(waitUntil([&] { return count() > n; })) << "connection " << n << " not accepted";
    std::lock_guard<std::mutex> guard(mutex_);
    return n < accepted_.size() ? accepted_[n] : Accepted{};
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_.size();
  }
  void letGoAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Accepted& accepted : accepted_) {
      if (accepted.session != nullptr) accepted.session->letGo();
      accepted.session = nullptr;
    }
  }

  IoMgr* ioMgr = nullptr;
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
  int bufferedBytes = 0;
  int sendBuffer = 0;
  int taskDelayMs = 0;

 private:
  std::mutex mutex_;
  std::vector<Accepted> accepted_;
};

class StreamEndpointTest : public ::testing::Test {
 protected:
  static constexpr int32_t kAcceptCount = 4;

  void SetUp() override {
    ioMgr_ = std::make_unique<IoMgr>(8, 1);
    ASSERT_TRUE(ioMgr_->create());
    ASSERT_TRUE(ioMgr_->start());
    factory_.ioMgr = ioMgr_.get();
    listener_ = std::make_unique<ListeningEndpoint>(&factory_, ioMgr_.get(), &pool_, kAcceptCount);
    ASSERT_TRUE(listener_->bindAndListen("127.0.0.1", 0, 128));
    ioMgr_->addEndpoint(listener_.get());
    port_ = listener_->getLocalPort();
  }
  void TearDown() override {
    factory_.letGoAll();
    listener_.reset();
    ioMgr_.reset();  // ends whatever is still outstanding, and the sessions with it
    for (int client : clients_) ::close(client);
  }

  int connect(int receiveBuffer = 0) {
    int client = loopback::connectTo(port_, receiveBuffer);
    EXPECT_GE(client, 0);
    clients_.push_back(client);
    return client;
  }
  std::vector<std::string> traceTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : traces_.traceLines()) texts.push_back(traceText(line));
    return texts;
  }

  TempTraceDir traces_;
  SocketPool pool_;
  TestFactory factory_;
  std::unique_ptr<IoMgr> ioMgr_;
  std::unique_ptr<ListeningEndpoint> listener_;
  uint16_t port_ = 0;
  std::vector<int> clients_;
};

}  // namespace

TEST_F(StreamEndpointTest, BufferedDataComesInChunksOf8192InOneCompletionThenANewReceive) {
  factory_.bufferedBytes = 20000;
  int client = connect();
  std::string data = loopback::pattern(20000, 1);
  loopback::writeAll(client, data);
  Accepted accepted = factory_.waitForAccepted(0);
  EXPECT_EQ(accepted.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(accepted.port, loopback::localPort(client));
  ASSERT_TRUE(waitUntil([&] { return accepted.journal->matching("data task").size() == 3; }));
  // The tasks run after the completion: all three chunks were read by that one completion.
  EXPECT_EQ(accepted.journal->matching("data"),
            (std::vector<std::string>{"data 8192", "data 8192", "data 3616", "data task",
                                      "data task", "data task"}));
  loopback::writeAll(client, "more");
  ASSERT_TRUE(accepted.journal->waitFor("data 4"));
  EXPECT_EQ(accepted.journal->data(), data + "more");
}

// What a chunk's tasks hand on must not be overtaken by the next chunk, which another worker
// may read: the next receive starts only once those tasks have run.
TEST_F(StreamEndpointTest, TheTasksOfOneChunkRunBeforeTheNextChunkIsRead) {
  factory_.taskDelayMs = 100;
  int client = connect();
  loopback::writeAll(client, "a");
  Accepted accepted = factory_.waitForAccepted(0);
  // Once the task runs, the first completion has read all there was.
  ASSERT_TRUE(accepted.journal->waitFor("data task started"));
  loopback::writeAll(client, "bb");
  ASSERT_TRUE(waitUntil([&] { return accepted.journal->matching("data").size() == 6; }));
  EXPECT_EQ(accepted.journal->matching("data"),
            (std::vector<std::string>{"data 1", "data task started", "data task", "data 2",
                                      "data task started", "data task"}));
}

TEST_F(StreamEndpointTest, OnDataCallsNeverOverlapAndKeepTheByteOrder) {
  constexpr int kConnections = 4;
  constexpr size_t kBytes = 2 << 20;
  std::vector<std::string> sent;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connect());
    sent.push_back(loopback::pattern(kBytes, i + 1));
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kConnections; ++i) {
    writers.emplace_back([&, i] {
      // Writes of every size, so chunks are read across many completions.
      size_t offset = 0, step = 1;
      while (offset < kBytes) {
        size_t size = std::min(kBytes - offset, step);
        loopback::writeAll(clients[i], sent[i].substr(offset, size));
        offset += size;
        step = step * 7 % 30011 + 1;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < kConnections; ++i) {
    Accepted accepted = factory_.waitForAccepted(static_cast<size_t>(i));
    ASSERT_TRUE(waitUntil([&] { return accepted.journal->data().size() >= kBytes; }));
  }
  for (int i = 0; i < kConnections; ++i) {
    Accepted accepted = factory_.waitForAccepted(static_cast<size_t>(i));
    std::string port = std::to_string(loopback::localPort(clients[i]));
    int index = -1;
    for (int j = 0; j < kConnections; ++j) {
      if (accepted.port == loopback::localPort(clients[j])) index = j;
    }
    ASSERT_GE(index, 0);
    EXPECT_TRUE(accepted.journal->data() == sent[index]) << "connection " << i;
    EXPECT_FALSE(accepted.journal->has("overlapping onData"));
  }
}

TEST_F(StreamEndpointTest, APeerThatClosesAfterSendingGetsDataThenOneDisconnectThenTheEnd) {
  int client = connect();
  std::string data = loopback::pattern(30000, 2);
  loopback::writeAll(client, data);
  ::shutdown(client, SHUT_WR);
  Accepted accepted = factory_.waitForAccepted(0);
  ASSERT_TRUE(accepted.journal->waitFor("receive completion"));
  EXPECT_EQ(accepted.journal->data(), data);
  std::vector<std::string> events;
  for (const std::string& entry : accepted.journal->entries()) {
    if (entry.rfind("data", 0) != 0) events.push_back(entry);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "receive completion"}));
  std::vector<std::string> all = accepted.journal->entries();
  size_t disconnect = std::find(all.begin(), all.end(), "disconnect") - all.begin();
  for (size_t i = disconnect; i < all.size(); ++i) {
    // The chunks' tasks run after their completion; a chunk itself must not come after.
    EXPECT_TRUE(all[i].rfind("data ", 0) != 0 || all[i] == "data task") << "data after the end";
  }
}

// The next receive may complete on another worker as soon as it starts. The worker that renews
// the receive must be done with the old one by then, so that the end of the receive side (whose
// task may delete the endpoint) comes from the worker that saw the end of the stream.
// On one processor a woken worker often runs before the one that woke it goes on, which opens
// the window between starting a receive and finishing the one before.
class OneProcessorStreamEndpointTest : public StreamEndpointTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    StreamEndpointTest::SetUp();  // the workers inherit the mask
  }
  void TearDown() override {
    StreamEndpointTest::TearDown();
    ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_;
};

TEST_F(OneProcessorStreamEndpointTest, TheWorkerThatSeesTheEndOfTheStreamEndsTheReceive) {
  factory_.taskDelayMs = 20;
  for (int round = 0; round < 30; ++round) {
    int client = connect();
    loopback::writeAll(client, "a");
    Accepted accepted = factory_.waitForAccepted(round);
    ASSERT_TRUE(accepted.journal->waitFor("data task started"));
    // Data and the end wait for the receive that starts once the first chunk's task is done.
    loopback::writeAll(client, "bb");
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(accepted.journal->waitFor("receive completion"));
    EXPECT_EQ(accepted.session->completionThread.load(), accepted.session->disconnectThread.load())
        << "round " << round;
  }
}

// Sends bigger than every buffer on the way go out in pieces; the peer still gets each send
// whole and in order, then the end of the stream, and every send hands its buffers back once.
TEST_F(StreamEndpointTest, ShutdownWaitsBehindSendsThatGoOutWholeAndInOrder) {
  factory_.sendBuffer = 16384;
  int client = connect(16384);
  Accepted accepted = factory_.waitForAccepted(0);
  std::string large = loopback::pattern(2 << 20, 3);
  std::string header = "HEADER", body = loopback::pattern(50000, 4), trailer = "TRAILER";
  std::string none, bodyOnly = loopback::pattern(1000, 5), small = "small";
  void* cookies[] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(2),
                     reinterpret_cast<void*>(3), reinterpret_cast<void*>(4)};
  ASSERT_EQ(accepted.session->sendOne(large, cookies[0]), 0);
  ASSERT_EQ(accepted.session->sendThree(header, body, trailer, cookies[1]), 0);
  ASSERT_EQ(accepted.session->sendThree(none, bodyOnly, none, cookies[2]), 0);
  ASSERT_EQ(accepted.session->sendOne(small, cookies[3]), 0);
  EXPECT_EQ(accepted.session->shutdownCounted(), 0);
  EXPECT_EQ(accepted.session->shutdownCounted(), 1) << "a second shutdown starts nothing";
  bool closed = false;
  std::string received = loopback::readToEnd(client, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(received == large + header + body + trailer + bodyOnly + small)
      << received.size() << " bytes, not the sends whole and in order";
  factory_.letGoAll();
  ASSERT_TRUE(accepted.journal->waitFor("deleted"));
  auto named = [](const std::string& data) { return Session::pointers(data.data(), data.size()); };
  std::vector<std::string> sent = accepted.journal->matching("sent");
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "sent one 1 " + named(large),
                      "sent one 4 " + named(small),
                      "sent three 2 " + named(header) + named(body) + named(trailer),
                      "sent three 3 " + named(none) + named(bodyOnly) + named(none),
                  }));
  EXPECT_EQ(accepted.journal->matching("shutdown complete").size(), 1u);
  EXPECT_EQ(accepted.journal->matching("receive completion").size(), 1u);
  EXPECT_TRUE(accepted.journal->matching("error").empty());
}

TEST_F(StreamEndpointTest, ARefusedConnectionIsDisconnectedWithoutAnEndpoint) {
  factory_.refuse = true;
  // More refusals than accepts are kept outstanding: each slot is renewed.
  for (int i = 0; i < 2 * kAcceptCount; ++i) {
    int client = connect();
    bool closed = false;
    loopback::readToEnd(client, &closed);
    EXPECT_TRUE(closed) << "refused connection " << i << " was not disconnected";
  }
  EXPECT_EQ(factory_.refused.load(), 2 * kAcceptCount);
  EXPECT_EQ(factory_.count(), 0u);
  factory_.refuse = false;
  connect();
  factory_.waitForAccepted(0);
  std::vector<std::string> texts = traceTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "ListeningEndpoint::handleIo() - Adding shutdown endpoint"),
            2 * kAcceptCount);
}

// The receive and every queued send end through onError with -995 exactly once each; every
// send still hands its cookie back, and the session can then delete itself.
TEST_F(StreamEndpointTest, AbortCompletesEveryPendingOperationWith995Once) {
  factory_.sendBuffer = 16384;
  int client = connect(16384);
  Accepted accepted = factory_.waitForAccepted(0);
  std::string large = loopback::pattern(1 << 20, 6);
  constexpr int kSends = 4;
  for (int i = 1; i <= kSends; ++i) {
    ASSERT_EQ(accepted.session->sendOne(large, reinterpret_cast<void*>(i)), 0);
  }
  accepted.session->abort();
  std::string late = "late";
  EXPECT_EQ(accepted.session->sendOne(late, nullptr), -10038) << "a send after abort fails";
  factory_.letGoAll();
  ASSERT_TRUE(accepted.journal->waitFor("deleted"));
  EXPECT_EQ(accepted.journal->matching("error"),
            std::vector<std::string>(kSends + 1, "error " + std::to_string(kAborted)));
  std::vector<std::string> sent = accepted.journal->matching("sent");
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= kSends; ++i) {
    expected.push_back("sent one " + std::to_string(i) + " " +
                       Session::pointers(large.data(), large.size()));
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(accepted.journal->matching("receive completion").size(), 1u);
  bool closed = false;
  loopback::readToEnd(client, &closed);
  EXPECT_TRUE(closed);
}

// A send that fails after it was started gives its cookie back through onSendComplete, right
// after onError, so the session that owns the buffers can free them.
TEST_F(StreamEndpointTest, AFailedSendHandsItsCookieBack) {
  factory_.sendBuffer = 16384;
  int client = connect(16384);
  Accepted accepted = factory_.waitForAccepted(0);
  std::string large = loopback::pattern(2 << 20, 7);
  ASSERT_EQ(accepted.session->sendOne(large, reinterpret_cast<void*>(9)), 0);
  clients_.erase(std::find(clients_.begin(), clients_.end(), client));
  loopback::resetAndClose(client);
  factory_.letGoAll();
  ASSERT_TRUE(accepted.journal->waitFor("deleted"));
  std::vector<std::string> entries = accepted.journal->entries();
  auto sent = std::find(entries.begin(), entries.end(),
                        "sent one 9 " + Session::pointers(large.data(), large.size()));
  ASSERT_NE(sent, entries.end()) << "the cookie never came back";
  EXPECT_EQ(accepted.journal->matching("sent").size(), 1u);
  // The connection's error came through onError (the receive may have seen it instead, and the
  // send a broken pipe); none of it was a cancellation.
  std::vector<std::string> errors = accepted.journal->matching("error");
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "error " + std::to_string(kAborted)), 0);
  EXPECT_EQ(accepted.journal->matching("receive completion").size(), 1u);
}

// Stopping the IoMgr ends every outstanding accept, receive and send, each through its hooks,
// before stop returns; the sessions delete themselves and nothing is left to leak.
TEST_F(StreamEndpointTest, StoppingWithOperationsOutstandingLosesNoCompletion) {
  factory_.sendBuffer = 16384;
  int quiet = connect();
  int full = connect(16384);
  (void)quiet;
  (void)full;
  Accepted first = factory_.waitForAccepted(0);
  Accepted second = factory_.waitForAccepted(1);
  Accepted withSend = first.port == loopback::localPort(full) ? first : second;
  std::string large = loopback::pattern(2 << 20, 8);
  ASSERT_EQ(withSend.session->sendOne(large, reinterpret_cast<void*>(5)), 0);
  factory_.letGoAll();
  ioMgr_->stop(IoMgr::kInfinite);
  for (const Accepted& accepted : {first, second}) {
    EXPECT_TRUE(accepted.journal->has("receive completion"));
    EXPECT_TRUE(accepted.journal->has("deleted"));
  }
  EXPECT_EQ(withSend.journal->matching("sent").size(), 1u);
  EXPECT_EQ(withSend.journal->matching("error " + std::to_string(kAborted)).size(), 2u);
  // The listener's accepts ended too (each through handleError, or, for one being renewed just
  // then, by failing at once): the last one traces the end, the close is traced once.
  std::vector<std::string> texts = traceTexts();
  auto containing = [&](const std::string& part) {
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_EQ(containing(" - Outstanding accepts ended by the close of socket "), 1);
  EXPECT_EQ(containing("ListeningEndpoint::handleError() - Shutting down"), 1);
  EXPECT_EQ(containing(" 995"), 0);
}

TEST_F(StreamEndpointTest, DestroyingTheListenerEndsEveryOutstandingAccept) {
  listener_.reset();
  listener_ = std::make_unique<ListeningEndpoint>(&factory_, ioMgr_.get(), &pool_, 100);
  ASSERT_TRUE(listener_->bindAndListen("127.0.0.1", 0, 128));
  ioMgr_->addEndpoint(listener_.get());
  uint16_t port = listener_->getLocalPort();
  int fd = listener_->getIoHandle()->fd();
  size_t before = traceTexts().size();
  listener_.reset();
  std::vector<std::string> texts = traceTexts();
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
  // Each of the 100 accepts ends with 995, which the close is expected to cause: one line.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ListeningEndpoint::~ListeningEndpoint() - Socket " + std::to_string(fd),
                       "ListeningEndpoint::handleError() - Outstanding accepts ended by the "
                       "close of socket " + std::to_string(fd),
                       "ListeningEndpoint::handleError() - Shutting down"}));
  EXPECT_EQ(loopback::connectTo(port), -1) << "the listener still accepts";
}

struct HostCase {
  const char* host;
  bool binds;
};

class ListeningEndpointHosts : public ::testing::TestWithParam<HostCase> {};

TEST_P(ListeningEndpointHosts, BindsTheAddressesItCanName) {
  TempTraceDir traces;
  TestFactory factory;
  SocketPool pool;
  IoMgr ioMgr(1, 1);
  ListeningEndpoint listener(&factory, &ioMgr, &pool, 1);
  EXPECT_EQ(listener.bindAndListen(GetParam().host, 0, 8), GetParam().binds);
  EXPECT_EQ(listener.getLocalPort() != 0, GetParam().binds);
}

INSTANTIATE_TEST_SUITE_P(Forms, ListeningEndpointHosts,
                         ::testing::Values(HostCase{"*", true}, HostCase{"127.0.0.1", true},
                                           HostCase{"localhost", true},
                                           HostCase{"300.1.2.3", false},
                                           HostCase{"127.0.0", false}));

// A hook that throws must not leave the connection half alive: the stream is closed, the
// receive still ends, and the IoMgr traces the exception.
TEST_F(StreamEndpointTest, AnOnDataThatThrowsClosesTheStreamAndStillEndsTheReceive) {
  class Throwing : public Session {
   public:
    using Session::Session;
    Task* onData(const char*, uint32_t, void*) override { throw std::runtime_error("bad data"); }
  };
  class ThrowingFactory : public TestFactory {
   public:
    IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t,
                               uint16_t) override {
      Session* session = new Throwing(std::move(socket), journal);
      ioMgr->addEndpoint(session);
      return session;
    }
    std::shared_ptr<StreamJournal> journal = std::make_shared<StreamJournal>();
  };
  ThrowingFactory factory;
  factory.ioMgr = ioMgr_.get();
  ListeningEndpoint listener(&factory, ioMgr_.get(), &pool_, 1);
  ASSERT_TRUE(listener.bindAndListen("127.0.0.1", 0, 8));
  ioMgr_->addEndpoint(&listener);
  int client = loopback::connectTo(listener.getLocalPort());
  clients_.push_back(client);
  loopback::writeAll(client, "hello");
  ASSERT_TRUE(factory.journal->waitFor("deleted"));
  EXPECT_EQ(factory.journal->matching("receive completion").size(), 1u);
  bool closed = false;
  loopback::readToEnd(client, &closed);
  EXPECT_TRUE(closed);
  // Traced once the completion is over, which is after the session was deleted.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<std::string> texts = traceTexts();
    return std::count(texts.begin(), texts.end(),
                      "Caught exception in IoMgr::handleIo while servicing endpoint.: bad data") ==
           1;
  }));
}

namespace {

// Echoes what it gets and now and then aborts in the middle; counts the sessions alive.
class HammeredSession : public ServerStreamEndpoint {
 public:
  HammeredSession(std::unique_ptr<platform::IoSocket> socket, std::atomic<int>* alive)
      : ServerStreamEndpoint(std::move(socket)), alive_(alive) {
    ++*alive_;
  }
  ~HammeredSession() override { --*alive_; }

  Task* onData(const char* buffer, uint32_t length, void*) override {
    auto* copy = new std::string(buffer, length);
    ++outstanding_;
    if (send(copy->data(), length, copy) != 0) {
      delete copy;
      --outstanding_;
    }
    if (++chunks_ % 7 == 0) abort();
    return nullptr;
  }
  Task* onSendComplete(const void*, uint32_t, void* cookie, void*) override {
    delete static_cast<std::string*>(cookie);
    return settle();
  }
  Task* handleRecvCompletion(void*) override { return settle(); }

 private:
  Task* settle() {
    if (--outstanding_ == 0) delete this;
    return nullptr;
  }

  std::atomic<int>* alive_;
  std::atomic<int> outstanding_{1};  // the receive
  std::atomic<int> chunks_{0};
};

class HammeredFactory : public EndpointFactory {
 public:
  IoEndpoint* createEndpoint(std::unique_ptr<platform::IoSocket>& socket, uint32_t,
                             uint16_t) override {
    if (++connections_ % 5 == 0) return nullptr;  // some are refused
    auto* session = new HammeredSession(std::move(socket), &alive);
    ioMgr->addEndpoint(session);
    return session;
  }
  IoMgr* ioMgr = nullptr;
  std::atomic<int> alive{0};

 private:
  std::atomic<int> connections_{0};
};

}  // namespace

// Clients that connect, send, read a little and leave every which way: whatever they do, the
// server keeps going, and every session ends and is freed once they are gone.
TEST_F(StreamEndpointTest, ClientsLeavingEveryWhichWayNeverBreakTheServer) {
  constexpr int kClients = 8;
  constexpr int kRounds = 40;
  HammeredFactory factory;
  factory.ioMgr = ioMgr_.get();
  auto listener = std::make_unique<ListeningEndpoint>(&factory, ioMgr_.get(), &pool_, 8);
  ASSERT_TRUE(listener->bindAndListen("127.0.0.1", 0, 128));
  ioMgr_->addEndpoint(listener.get());
  uint16_t port = listener->getLocalPort();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([port, c] {
      for (int round = 0; round < kRounds; ++round) {
        int fd = loopback::connectTo(port);
        if (fd < 0) continue;
        loopback::writeAll(fd, loopback::pattern(1 + (round * 997 + c * 131) % 30000, round));
        switch ((round + c) % 4) {
          case 0:
            loopback::resetAndClose(fd);
            break;
          case 1:
            ::close(fd);
            break;
          case 2:
            loopback::readBytes(fd, 100, 200);
            ::close(fd);
            break;
          default:
            ::shutdown(fd, SHUT_WR);
            loopback::readToEnd(fd, nullptr, std::chrono::seconds(2));
            ::close(fd);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Still serving.
  int fd = loopback::connectTo(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Once the listener is gone no session can start any more; the sessions count themselves in
  // the factory, so none may outlive it.
  listener.reset();
  ASSERT_TRUE(waitUntil([&] { return factory.alive.load() == 0; }))
      << factory.alive.load() << " sessions never ended";
}
