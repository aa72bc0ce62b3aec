// IoMgr over real loopback sockets: tasks after their completion, exceptions, pool growth and
// its limit, thread contexts, stopping with operations waiting, misused endpoints.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/SocketErrors.h"
#include "platform/Threads.h"
#include "runtime/IoMgr.h"
#include "runtime/OVException.h"
#include "tests/platform/Loopback.h"
#include "tests/runtime/TestSupport.h"

namespace {

// Builds the IoMgr while the calling thread may run on one processor only, so the pool starts
// with threadsPerProcessor workers whatever the machine.
template <class Make>
auto onOneProcessor(Make make) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ::sched_getaffinity(0, sizeof saved, &saved);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  auto made = make();
  ::sched_setaffinity(0, sizeof saved, &saved);
  return made;
}

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}
  void execute() override {
    std::unique_ptr<FunctionTask> self(this);
    work_();
  }
  void cancel() override { delete this; }

 private:
  std::function<void()> work_;
};

// The server end of a loopback connection; each byte the client writes completes its zero-byte
// receive, which calls onIo and then waits again. A failed receive calls onError.
class Probe : public IoEndpoint {
 public:
  using Hook = std::function<Task*(void* threadContext)>;

  explicit Probe(Hook onIo = nullptr, Hook onError = nullptr)
      : pair_(loopback::connectedPair()),
        socket_(pair_.server),
        onIo_(std::move(onIo)),
        onError_(std::move(onError)) {}
  ~Probe() override { ::close(pair_.client); }

  platform::IoSocket* getIoHandle() override { return &socket_; }
  void seedIo() override { wait(); }
  Task* handleIo(IoContext* context, uint32_t, void* threadContext) override {
    context->releaseReference();
    char bytes[256];
    while (socket_.read(bytes, sizeof bytes) > 0) {
    }
    ++completions;
    Task* task = onIo_ ? onIo_(threadContext) : nullptr;
    wait();
    return task;
  }
  Task* handleError(IoContext* context, uint32_t, void* threadContext) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      errors_.push_back(context->error);
    }
    context->releaseReference();
    return onError_ ? onError_(threadContext) : nullptr;
  }

  void poke() { loopback::writeAll(pair_.client, "x"); }
  void close() { socket_.close(); }
  std::vector<int> errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  // The result of the last wait() that could not start.
  std::atomic<int> failedStart{0};
  std::atomic<int> completions{0};

 private:
  void wait() {
    IoContext* context = new IoContext(IoContext::kReceive);
    int result = socket_.receive(nullptr, 0, context);
    if (result != 0) {
      failedStart = result;
      context->dropReference();
    }
    context->releaseReference();
  }

  loopback::Pair pair_;
  platform::IoSocket socket_;
  Hook onIo_;
  Hook onError_;
  std::mutex mutex_;
  std::vector<int> errors_;
};

// A gate the test opens for a handler that waits at it, with a bounded wait on both sides.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(10), [this] { return opened_ > 0; });
    --opened_;
    --waiting_;
  }
  bool waitForWaiters(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }
  void open(int count = 1) {
    std::lock_guard<std::mutex> guard(mutex_);
    opened_ += count;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int opened_ = 0;
};

// Counts the contexts it makes and destroys; its own destructor stops the pool first.
class CountingIoMgr : public IoMgr {
 public:
  CountingIoMgr(int32_t maxThreads = 8, int32_t threadsPerProcessor = 1)
      : IoMgr(maxThreads, threadsPerProcessor) {}
  ~CountingIoMgr() override { stop(kInfinite); }
  void* createThreadContext() override {
    ++made;
    return new uint32_t(platform::currentThreadId());
  }
  void destroyThreadContext(void* threadContext) override {
    if (*static_cast<uint32_t*>(threadContext) != platform::currentThreadId()) ++foreign;
    delete static_cast<uint32_t*>(threadContext);
    ++destroyed;
  }
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> foreign{0};
};

// Endpoints must outlive their completions: the probes are destroyed only after the IoMgr has
// stopped, however a test ends.
class IoMgrTest : public ::testing::Test {
 protected:
  IoMgr& startIoMgr(int32_t maxThreads, int32_t threadsPerProcessor, bool oneProcessor) {
    auto make = [&] { return std::make_unique<IoMgr>(maxThreads, threadsPerProcessor); };
    ioMgr_ = oneProcessor ? onOneProcessor(make) : make();
    EXPECT_TRUE(ioMgr_->create());
    EXPECT_TRUE(ioMgr_->start());
    return *ioMgr_;
  }
  Probe& addProbe(Probe::Hook onIo = nullptr, Probe::Hook onError = nullptr) {
    probes_.push_back(std::make_unique<Probe>(std::move(onIo), std::move(onError)));
    ioMgr_->addEndpoint(probes_.back().get());
    return *probes_.back();
  }

  TempTraceDir traces_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::unique_ptr<IoMgr> ioMgr_;
};

}  // namespace

TEST_F(IoMgrTest, ATaskRunsOnItsWorkerBeforeThatWorkerTakesItsNextCompletion) {
  constexpr int kProbes = 8;
  constexpr int kRounds = 50;
  IoMgr& ioMgr = startIoMgr(16, 1, false);
  std::mutex mutex;
  std::map<uint32_t, std::vector<std::string>> byThread;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    byThread[platform::currentThreadId()].push_back(what);
  };
  std::atomic<int> tasksRun{0};
  std::vector<Probe*> probes;
  for (int p = 0; p < kProbes; ++p) {
    auto serial = std::make_shared<std::atomic<int>>(0);
    probes.push_back(&addProbe([&, p, serial](void*) -> Task* {
      std::string id = std::to_string(p) + "." + std::to_string((*serial)++);
      record("completion " + id);
      return new FunctionTask([&, id] {
        record("task " + id);
        ++tasksRun;
      });
    }));
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (Probe* probe : probes) probe->poke();
    ASSERT_TRUE(waitUntil([&] { return tasksRun.load() == kProbes * round; }));
  }
  ioMgr.stop(IoMgr::kInfinite);
  EXPECT_GT(byThread.size(), 1u) << "only one worker took part";
  for (auto& [thread, events] : byThread) {
    ASSERT_EQ(events.size() % 2, 0u);
    for (size_t i = 0; i < events.size(); i += 2) {
      ASSERT_EQ(events[i].rfind("completion ", 0), 0u) << events[i];
      EXPECT_EQ(events[i + 1], "task " + events[i].substr(11)) << "on thread " << thread;
    }
  }
}

struct ThrowCase {
  const char* where;  // "handleIo", "handleError" or "task"
  int kind;           // 0 OVException, 1 standard exception, 2 anything else
  const char* traced;
};

class IoMgrThrows : public IoMgrTest, public ::testing::WithParamInterface<ThrowCase> {};

[[noreturn]] void throwKind(int kind) {
  if (kind == 0) throw OVException("boom");
  if (kind == 1) throw std::runtime_error("boom");
  throw 42;
}

// Whatever a handler or a task throws is traced, and the same worker goes on with the next
// completion.
TEST_P(IoMgrThrows, TracesItAndTheWorkerGoesOn) {
  const ThrowCase& c = GetParam();
  IoMgr& ioMgr = startIoMgr(1, 1, true);
  std::atomic<uint32_t> thrower{0}, next{0};
  auto throwing = [&](void*) -> Task* {
    thrower = platform::currentThreadId();
    if (std::string(c.where) == "task") {
      return new FunctionTask([&] { throwKind(c.kind); });
    }
    throwKind(c.kind);
  };
  bool onError = std::string(c.where) == "handleError";
  Probe& probe = addProbe(onError ? nullptr : Probe::Hook(throwing),
                          onError ? Probe::Hook(throwing) : nullptr);
  Probe& after = addProbe([&](void*) -> Task* {
    next = platform::currentThreadId();
    return nullptr;
  });
  if (onError) {
    probe.close();
  } else {
    probe.poke();
  }
  ASSERT_TRUE(waitUntil([&] { return thrower.load() != 0; }));
  after.poke();
  ASSERT_TRUE(waitUntil([&] { return next.load() != 0; }));
  EXPECT_EQ(next.load(), thrower.load()) << "the only worker did not go on";
  ioMgr.stop(IoMgr::kInfinite);
  std::vector<std::string> texts;
  for (const std::string& line : traces_.traceLines()) texts.push_back(traceText(line));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), c.traced), 1) << c.traced;
}

INSTANTIATE_TEST_SUITE_P(
    AllPlaces, IoMgrThrows,
    ::testing::Values(
        ThrowCase{"handleIo", 0,
                  "Caught OVException in handleIo() in IoMgr while servicing endpoint. : boom"},
        ThrowCase{"handleIo", 1,
                  "Caught exception in IoMgr::handleIo while servicing endpoint.: boom"},
        ThrowCase{"handleIo", 2,
                  "Caught unknown exception in handleIo() in IoMgr while servicing endpoint."},
        ThrowCase{"handleError", 0,
                  "Caught OVException in handleError() in IoMgr while servicing endpoint type. "
                  ": boom"},
        ThrowCase{"handleError", 1,
                  "Caught exception in handleError() in IoMgr while servicing endpoint type. : "
                  "boom"},
        ThrowCase{"handleError", 2,
                  "Caught unknown exception in handleError() in IoMgr while servicing endpoint"},
        ThrowCase{"task", 0, "Caught some runtime exception while running IoMgr"},
        ThrowCase{"task", 1, "Caught exception while running IoMgr boom"},
        ThrowCase{"task", 2, "Caught some runtime exception while running IoMgr"}));

// One worker per processor on one processor, and room for three: the pool grows by one each time
// a worker finds the port empty while every worker is busy, and never past the limit.
TEST_F(IoMgrTest, GrowsOneWorkerAtATimeWhileAllAreBusyUpToTheLimit) {
  ioMgr_ = onOneProcessor([] { return std::make_unique<CountingIoMgr>(3, 1); });
  CountingIoMgr& ioMgr = static_cast<CountingIoMgr&>(*ioMgr_);
  ASSERT_TRUE(ioMgr.create());
  ASSERT_TRUE(ioMgr.start());
  // Every worker has started (counted busy before it makes its context) and gone idle since.
  auto settled = [&](int workers) {
    bool done = waitUntil([&] {
      return ioMgr.made.load() == workers && ioMgr.getWorkerCount() == workers &&
             ioMgr.getBusyCount() == 0;
    });
    if (!done) {
      ADD_FAILURE() << "workers " << ioMgr.getWorkerCount() << ", busy " << ioMgr.getBusyCount();
    }
    return done;
  };
  ASSERT_TRUE(settled(1));
  // The lone worker is busy by itself whenever it handles something.
  Probe& quick = addProbe();
  quick.poke();
  ASSERT_TRUE(settled(2));

  Gate gate;
  auto blocking = [&](void*) -> Task* {
    gate.pass();
    return nullptr;
  };
  Probe* blockers[] = {&addProbe(blocking), &addProbe(blocking), &addProbe(blocking)};
  // Both workers held; the first one let go finds the other still busy.
  blockers[0]->poke();
  ASSERT_TRUE(gate.waitForWaiters(1));
  blockers[1]->poke();
  ASSERT_TRUE(gate.waitForWaiters(2));
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return ioMgr.getWorkerCount() == 3; }))
      << "workers " << ioMgr.getWorkerCount() << ", busy " << ioMgr.getBusyCount();
  gate.open();
  ASSERT_TRUE(settled(3));
  // All three held and let go: at the limit, nothing more is started.
  for (Probe* blocker : blockers) blocker->poke();
  ASSERT_TRUE(gate.waitForWaiters(3));
  gate.open(3);
  ASSERT_TRUE(settled(3));
  quick.poke();
  ASSERT_TRUE(waitUntil([&] { return quick.completions.load() == 2; }));
  ASSERT_TRUE(settled(3));
}

struct LoadCase {
  int32_t maxThreads;
  int32_t threadsPerProcessor;
};

class IoMgrUnderLoad : public IoMgrTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(IoMgrUnderLoad, NeverMakesMoreWorkersThanTheLimit) {
  const LoadCase& c = GetParam();
  constexpr int kProbes = 24;
  constexpr int kRounds = 40;
  IoMgr& ioMgr = startIoMgr(c.maxThreads, c.threadsPerProcessor, true);
  std::mutex mutex;
  std::set<uint32_t> threads;
  std::atomic<int> handled{0};
  std::vector<Probe*> probes;
  for (int i = 0; i < kProbes; ++i) {
    probes.push_back(&addProbe([&](void*) -> Task* {
      {
        std::lock_guard<std::mutex> guard(mutex);
        threads.insert(platform::currentThreadId());
      }
      ::usleep(200);  // work, so that completions pile up behind busy workers
      ++handled;
      return nullptr;
    }));
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (Probe* probe : probes) probe->poke();
    ASSERT_TRUE(waitUntil([&] { return handled.load() >= kProbes * round; }));
    EXPECT_LE(ioMgr.getWorkerCount(), c.maxThreads);
  }
  ioMgr.stop(IoMgr::kInfinite);
  EXPECT_GT(ioMgr.getWorkerCount(), c.threadsPerProcessor) << "the pool never grew";
  EXPECT_LE(ioMgr.getWorkerCount(), c.maxThreads);
  EXPECT_LE(static_cast<int32_t>(threads.size()), c.maxThreads);
}

INSTANTIATE_TEST_SUITE_P(Limits, IoMgrUnderLoad,
                         ::testing::Values(LoadCase{10, 2}, LoadCase{4, 1}));

TEST_F(IoMgrTest, EachWorkerPassesItsOwnThreadContextToEveryHandler) {
  ioMgr_ = std::make_unique<CountingIoMgr>();
  CountingIoMgr& ioMgr = static_cast<CountingIoMgr&>(*ioMgr_);
  ASSERT_TRUE(ioMgr.create());
  ASSERT_TRUE(ioMgr.start());
  std::atomic<int> mismatches{0}, handled{0};
  std::vector<Probe*> probes;
  for (int i = 0; i < 8; ++i) {
    probes.push_back(&addProbe([&](void* threadContext) -> Task* {
      if (threadContext == nullptr ||
          *static_cast<uint32_t*>(threadContext) != platform::currentThreadId()) {
        ++mismatches;
      }
      ++handled;
      return nullptr;
    }));
  }
  for (int round = 1; round <= 20; ++round) {
    for (Probe* probe : probes) probe->poke();
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 8 * round; }));
  }
  ioMgr.stop(IoMgr::kInfinite);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ioMgr.made.load(), ioMgr.getWorkerCount());
  EXPECT_EQ(ioMgr.destroyed.load(), ioMgr.made.load());
  EXPECT_EQ(ioMgr.foreign.load(), 0);
}

// Stopping with receives waiting ends every one of them through handleError with 995 before
// stop returns; operations started afterwards fail at once, so nothing is left to leak.
TEST_F(IoMgrTest, StopCompletesEveryWaitingOperationOnceAndLaterOnesFailAtOnce) {
  IoMgr& ioMgr = startIoMgr(8, 1, false);
  for (int i = 0; i < 20; ++i) addProbe();
  ioMgr.stop(IoMgr::kInfinite);
  for (auto& probe : probes_) {
    EXPECT_EQ(probe->errors(), std::vector<int>{platform::kOperationAborted});
  }
  Probe& late = addProbe();
  EXPECT_EQ(late.failedStart.load(), -platform::kOperationAborted);
}

// A port that no worker served still has every waiting operation handled when it stops.
TEST_F(IoMgrTest, StopWithoutWorkersStillHandlesEveryWaitingOperation) {
  ioMgr_ = std::make_unique<IoMgr>(8, 1);
  ASSERT_TRUE(ioMgr_->create());
  Probe& probe = addProbe();
  ioMgr_->stop(IoMgr::kInfinite);
  EXPECT_EQ(probe.errors(), std::vector<int>{platform::kOperationAborted});
}

TEST_F(IoMgrTest, BaseEndpointOperationsReportTheMisuseAndReturnNothing) {
  IoEndpoint endpoint;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(endpoint.getIoHandle(), nullptr);
  endpoint.seedIo();
  IoContext context;
  EXPECT_EQ(endpoint.handleIo(&context, 0, nullptr), nullptr);
  EXPECT_EQ(endpoint.handleError(&context, 0, nullptr), nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string thread = "[" + std::to_string(platform::currentThreadId()) + "] ";
  std::vector<std::string> crash = traces_.crashLines();
  ASSERT_EQ(crash.size(), 4u);
  const char* names[] = {"getIoHandle", "seedIo", "handleIo", "handleError"};
  for (int i = 0; i < 4; ++i) {
    std::string text = std::string("Old pure virtual function call: IoEndpoint::") + names[i];
    // getIoHandle and seedIo: time and text in the crash file, the text alone on the output;
    // handleIo and handleError: time, thread and text in both.
    std::string tail = i < 2 ? " " + text : thread + text;
    ASSERT_GT(crash[i].size(), tail.size());
    EXPECT_EQ(crash[i].substr(crash[i].size() - tail.size()), tail);
    EXPECT_EQ(crash[i].size(), 24 + tail.size()) << "a ctime text comes first";
    std::string expectedOut = i < 2 ? text : crash[i];
    EXPECT_NE(out.find(expectedOut + "\n"), std::string::npos) << expectedOut;
  }
}

// An endpoint that forgot handleIo: the worker writes the misuse line and goes on.
class Forgetful : public IoEndpoint {
 public:
  ~Forgetful() override { ::close(pair_.client); }
  platform::IoSocket* getIoHandle() override { return &socket_; }
  void seedIo() override { socket_.receive(nullptr, 0, &context_); }
  void poke() { loopback::writeAll(pair_.client, "x"); }

 private:
  loopback::Pair pair_ = loopback::connectedPair();
  platform::IoSocket socket_{pair_.server};
  IoContext context_;
};

TEST_F(IoMgrTest, ACompletionForAnEndpointWithoutHandleIoIsReportedNotFatal) {
  Forgetful forgetful;
  IoMgr& ioMgr = startIoMgr(1, 1, true);
  ::testing::internal::CaptureStdout();
  ioMgr.addEndpoint(&forgetful);
  Probe& after = addProbe();
  forgetful.poke();
  ASSERT_TRUE(waitUntil([&] { return !traces_.crashLines().empty(); }));
  after.poke();
  ASSERT_TRUE(waitUntil([&] { return after.completions.load() == 1; }));
  ioMgr.stop(IoMgr::kInfinite);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> crash = traces_.crashLines();
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_NE(crash[0].find("Old pure virtual function call: IoEndpoint::handleIo"),
            std::string::npos);
  EXPECT_NE(out.find(crash[0]), std::string::npos);
}
