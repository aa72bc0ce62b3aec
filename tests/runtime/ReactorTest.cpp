// Reactor: queued, scheduled and socket work, the end phase, and guarded steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/Threads.h"
#include "runtime/OVException.h"
#include "runtime/Reactor.h"
#include "tests/runtime/TestSupport.h"

namespace {

// A shared record of what ran, in order, on which thread and when.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
    threads_.push_back(platform::currentThreadId());
    times_.push_back(SystemTime::now());
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  std::vector<uint32_t> threads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }
  std::vector<SystemTime> times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<uint32_t> threads_;
  std::vector<SystemTime> times_;
};

// Leaves a different entry for a run and for a cancel, so the journal shows which of the two
// happened. It does not delete itself: a test keeps it on its stack and must see it run, cancelled
// or removed, or the reactor stopped, before it goes out of scope.
class NamedTask : public Task {
 public:
  NamedTask(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void execute() override { journal_.add(name_); }
  void cancel() override { journal_.add("cancel " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

class TestReactor : public Reactor {
 public:
  explicit TestReactor(Journal* journal = nullptr) : journal_(journal) {}
  // The stop belongs in this destructor: the loop thread calls the virtual uninit(), which uses
  // journal_, so it must be finished while this part of the object still exists.
  ~TestReactor() override { stop(); }
  void init() override {
    // Without a journal, init and uninit leave no entries, which keeps the expected lists of other
    // tests to their own tasks.
    if (journal_ != nullptr) journal_->add("init");
  }
  void uninit() override {
    if (journal_ != nullptr) journal_->add("uninit");
  }

 private:
  Journal* journal_;
};

// A negative ms gives a time in the past.
SystemTime inMilliseconds(int ms) {
  SystemTime when = SystemTime::now();
  when.addMilliseconds(ms);
  return when;
}

}  // namespace

TEST(Reactor, RunsQueuedTasksInOrderOnItsThread) {
  Journal journal;
  TestReactor reactor(&journal);
  ASSERT_EQ(reactor.start(), 0);
  NamedTask a(journal, "a"), b(journal, "b"), c(journal, "c"), d(journal, "d");
  reactor.queueTask(&a);
  TList<Task*> batch;
  batch.append(&b);
  batch.append(&c);
  reactor.queueTasks(batch);
  // queueTasks empties the caller's list, so the batch cannot be queued a second time by mistake.
  EXPECT_EQ(batch.count(), 0);
  reactor.queueTask(&d);
  // Five entries: init and the four tasks.
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 5; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init", "a", "b", "c", "d"}));
  auto threads = journal.threads();
  for (uint32_t id : threads) EXPECT_EQ(id, reactor.getThreadId());
  // The loop above compares ids only with the reactor's; this one shows that the work did not run
  // on the test's own thread.
  EXPECT_NE(threads[0], platform::currentThreadId());
  reactor.stop();
  EXPECT_EQ(journal.entries().back(), "uninit");
}

TEST(Reactor, ScheduledTasksRunAtTheirTimeAndTiesInScheduleOrder) {
  Journal journal;
  TestReactor reactor;
  ASSERT_EQ(reactor.start(), 0);
  SystemTime due = inMilliseconds(60), lateDue = inMilliseconds(120);
  NamedTask late(journal, "late"), first(journal, "first"), second(journal, "second"),
      past(journal, "past");
  reactor.scheduleTask(lateDue, &late);
  reactor.scheduleTask(due, &first);
  reactor.scheduleTask(due, &second);
  reactor.scheduleTask(inMilliseconds(-5000), &past);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"past", "first", "second", "late"}));
  // Each task's own run time, so that one run early is caught however late the others are.
  auto ran = journal.times();
  EXPECT_GE(ran[1].millisecondsSince(due), 0) << "first ran before it was due";
  EXPECT_GE(ran[2].millisecondsSince(due), 0) << "second ran before it was due";
  EXPECT_GE(ran[3].millisecondsSince(lateDue), 0) << "late ran before it was due";
}

TEST(Reactor, AFloodOfQueuedTasksDoesNotHoldTimersBack) {
  TestReactor reactor;
  ASSERT_EQ(reactor.start(), 0);
  std::atomic<bool> flooding{true};
  std::atomic<long> floodRuns{0};
  // Each run queues the next, so the task queue is never empty while the flood lasts.
  std::function<void()> again;
  // The lambda captures the task it belongs to by reference, which is how a run can queue the same
  // object again.
  LambdaTask flood([&] {
    ++floodRuns;
    if (flooding) reactor.queueTask(&flood);
  });
  std::atomic<bool> timerRan{false};
  LambdaTask timer([&] { timerRan = true; });
  reactor.queueTask(&flood);
  reactor.scheduleTask(inMilliseconds(20), &timer);
  // A loop that emptied the task queue before looking at its timers would never get to this one,
  // and the wait would run out.
  EXPECT_TRUE(waitUntil([&] { return timerRan.load(); }));
  EXPECT_GT(floodRuns, 0);
  // The next run sees this and queues nothing, which ends the chain.
  flooding = false;
  // The flood task lives on this stack: the reactor must be done with it before it goes.
  reactor.stop();
}

TEST(Reactor, CancelScheduledTaskSaysWhetherItRemovedTheTask) {
  Journal journal;
  TestReactor reactor;
  NamedTask task(journal, "task"), never(journal, "never");
  // Before start the schedule is changed directly.
  reactor.scheduleTask(inMilliseconds(100000), &task);
  EXPECT_TRUE(reactor.cancelScheduledTask(&task));
  EXPECT_FALSE(reactor.cancelScheduledTask(&task));
  ASSERT_EQ(reactor.start(), 0);
  // 100 seconds ahead, so the task cannot come due during the test, and a false result could not
  // be explained by its having run.
  reactor.scheduleTask(inMilliseconds(100000), &task);
  EXPECT_FALSE(reactor.cancelScheduledTask(&never));
  EXPECT_TRUE(reactor.cancelScheduledTask(&task));  // from another thread: waits for the reactor
  // On the reactor's own thread it removes directly.
  reactor.scheduleTask(inMilliseconds(100000), &task);
  bool removed = false;
  // The lambda writes a local that is read on the next line, so the call must not return before
  // the lambda has run.
  runOnReactor(reactor, [&] { removed = reactor.cancelScheduledTask(&task); });
  EXPECT_TRUE(removed);
  reactor.stop();
  EXPECT_TRUE(journal.entries().empty()) << "a removed task is neither run nor cancelled";
}

TEST(Reactor, StopCancelsLeftoversQueuedFirstThenByTime) {
  Journal journal;
  auto reactor = std::make_unique<TestReactor>();
  ASSERT_EQ(reactor->start(), 0);
  NamedTask q1(journal, "q1"), q2(journal, "q2"), s1(journal, "s1"), s2(journal, "s2"),
      after(journal, "after"), afterScheduled(journal, "after scheduled");
  // Hold the reactor in a task so the queue fills behind it.
  platform::AutoResetEvent release;
  std::atomic<bool> holding{false};
  LambdaTask hold([&] {
    holding = true;
    // The limit keeps the loop thread from being held forever if the test fails before it sets the
    // event.
    release.wait(10000);
  });
  reactor->queueTask(&hold);
  // Only when the hold task is running has its batch been taken. Tasks queued earlier could land
  // in that same batch and be run instead of cancelled.
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  // The later one is scheduled first, so the expected order, s1 before s2, can come only from
  // sorting by time.
  reactor->scheduleTask(inMilliseconds(200000), &s2);
  reactor->scheduleTask(inMilliseconds(100000), &s1);
  reactor->queueTask(&q1);
  reactor->queueTask(&q2);
  // stop() needs its own thread: the loop is held in a task, and this thread has to stay free to
  // release it.
  std::thread stopper([&] { reactor->stop(); });
  // The close must have begun before the release, or the loop could make another pass and run q1
  // and q2.
  ASSERT_TRUE(waitUntil([&] { return !reactor->isRunning(); }));
  release.set();
  stopper.join();
  // q1 and q2 came after the batch that held the reactor was taken, so they wait for a pass
  // that never comes.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"cancel q1", "cancel q2", "cancel s1", "cancel s2"}));
  // A stopped reactor stays closed: new work is cancelled at once on the caller's thread.
  reactor->queueTask(&after);
  reactor->scheduleTask(inMilliseconds(10), &afterScheduled);
  EXPECT_EQ(journal.entries().back(), "cancel after scheduled");
  // The reactor's thread has ended, so the cancel has to come from the thread that offered the
  // task.
  EXPECT_EQ(journal.threads().back(), platform::currentThreadId());
}

TEST(Reactor, WorkQueuedWhileItClosesIsRunOrCancelledNeverDropped) {
  // The close meets the producers at a different point each time, so the race is repeated over
  // several rounds.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> executed{0}, cancelled{0};
    // Deletes itself in whichever call it gets, so each task must get exactly one of the two: none
    // would leak it and a second would use freed memory.
    class CountTask : public Task {
     public:
      CountTask(std::atomic<int>& e, std::atomic<int>& c) : executed_(e), cancelled_(c) {}
      void execute() override {
        ++executed_;
        delete this;
      }
      void cancel() override {
        ++cancelled_;
        delete this;
      }

     private:
      std::atomic<int>& executed_;
      std::atomic<int>& cancelled_;
    };
    TestReactor reactor;
    ASSERT_EQ(reactor.start(), 0);
    constexpr int kPerThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Two producers queue and the third schedules, so both ways in are tried against the
          // close.
          if (t == 2) {
            reactor.scheduleTask(SystemTime::now(), new CountTask(executed, cancelled));
          } else {
            reactor.queueTask(new CountTask(executed, cancelled));
          }
        }
      });
    }
    // Stops while the producers may still be adding, so tasks can arrive before, during and after
    // the close.
    reactor.stop();
    // The producers use the reactor by reference and must end before it is destroyed at the end of
    // the round. The counters are final only then, too: 3 * 500 = 1500 tasks.
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(executed + cancelled, 3 * kPerThread);
  }
}

TEST(Reactor, NeverStartedReactorCancelsWhatWasQueued) {
  Journal journal;
  NamedTask a(journal, "a"), b(journal, "b");
  {
    // The inner block destroys the reactor while both tasks and the journal still exist, because
    // its end is what cancels them.
    TestReactor reactor;
    reactor.queueTask(&a);
    reactor.scheduleTask(inMilliseconds(1000), &b);
  }
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cancel a", "cancel b"}));
}

TEST(Reactor, ExceptionsInTasksAreTracedAndTheLoopGoesOn) {
  TempTraceDir dir;
  Journal journal;
  TestReactor reactor;
  ASSERT_EQ(reactor.start(), 0);
  LambdaTask throwsOV([] { throw OVException("boom"); });
  LambdaTask throwsOther([] { throw 7; });
  LambdaTask scheduledThrows([] { throw OVException("late boom"); });
  NamedTask next(journal, "next");
  reactor.queueTask(&throwsOV);
  reactor.queueTask(&throwsOther);
  reactor.scheduleTask(SystemTime::now(), &scheduledThrows);
  reactor.queueTask(&next);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 1 && dir.traceLines().size() == 3; }));
  reactor.stop();
  auto lines = dir.traceLines();
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(traceText(line));
  const std::string boom = "Caught OVException when executing task in taskIter. : boom";
  const std::string unknown = "Caught an unknown exception executing task in taskIter.";
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         boom, unknown, "Caught OVException executing scheduled task : late boom"));
  // The queued tasks run in their order; the scheduled one in whichever pass finds it due, which
  // may come between them when the reactor takes the first before the second is queued.
  EXPECT_LT(std::find(texts.begin(), texts.end(), boom),
            std::find(texts.begin(), texts.end(), unknown));
}

namespace {

// One end of a socketpair watched by a reactor; reads what arrives.
class PairSocket : public BaseSocket {
 public:
  PairSocket(int fd, Journal& journal, std::string name)
      : fd_(fd), journal_(journal), name_(std::move(name)) {}
  // Owns the descriptor it was given; the other end stays with the SocketPair.
  ~PairSocket() override { ::close(fd_); }
  int getHandle() const override { return fd_; }
  void handleEvent(short revents) override {
    if (revents & POLLIN) {
      // The tests write a few bytes at a time, so one write fits into one read and gives one
      // entry.
      char buffer[64];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) journal_.add(name_ + " read " + std::string(buffer, n));
    }
    // The hook comes last because it may delete this socket; no member may be touched after it.
    if (onEvent) onEvent();
  }
  void onReactorShutdown() override { journal_.add(name_ + " shutdown"); }
  std::function<void()> onEvent;

 private:
  int fd_;
  Journal& journal_;
  std::string name_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  // Closes only its own end: fds[0] is handed to a PairSocket, which closes it.
  ~SocketPair() { ::close(fds[1]); }
  void write(const std::string& text) const {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int fds[2];
};

}  // namespace

TEST(Reactor, DispatchesReadySocketsOnItsThread) {
  Journal journal;
  SocketPair pair;
  auto* socket = new PairSocket(pair.fds[0], journal, "s");
  // Atomic because the reactor's thread writes it and the test's thread reads it.
  std::atomic<uint32_t> handlerThread{0};
  socket->onEvent = [&] { handlerThread = platform::currentThreadId(); };
  TestReactor reactor;
  ASSERT_EQ(reactor.start(), 0);
  EXPECT_EQ(reactor.addSocket(socket), 0);
  pair.write("hi");
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries()[0], "s read hi");
  EXPECT_EQ(handlerThread, reactor.getThreadId());
  // Removal from another thread returns once the reactor has done it: no event reaches it after.
  EXPECT_EQ(reactor.removeSocket(socket), 0);
  EXPECT_EQ(reactor.removeSocket(socket), -1) << "a socket that is not watched is ignored";
  // Sent after the removal, so a dispatch that still happened would add "s read late" to the
  // journal; the pause below gives it time to show.
  pair.write("late");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  reactor.stop();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"s read hi"}));
  // The socket is off the reactor and the loop has ended, so nothing else can still hold this
  // pointer.
  delete socket;
}

TEST(Reactor, ASocketDeletedByAnotherSocketsHookIsNotCalledInThatPass) {
  Journal journal;
  SocketPair first, second;
  auto* a = new PairSocket(first.fds[0], journal, "a");
  auto* b = new PairSocket(second.fds[0], journal, "b");
  TestReactor reactor;
  // a's hook takes b off the reactor and deletes it, and then itself.
  a->onEvent = [&] {
    // Runs inside the pass that also found b ready, so the reactor must not go on to b from the
    // results it already has.
    reactor.removeSocket(b);
    delete b;
    reactor.removeSocket(a);
    // Comes last: this frees the socket whose hook is running, together with the lambda itself and
    // its captures.
    delete a;
  };
  reactor.addSocket(a);
  reactor.addSocket(b);
  // Both are ready before the first pass polls.
  first.write("1");
  second.write("2");
  ASSERT_EQ(reactor.start(), 0);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 1; }));
  reactor.stop();
  // An entry "b read 2" would mean that b was called after its deletion.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a read 1"}));
}

// A task that takes a socket off (as a removal from another thread does) runs before the
// pass dispatches the sockets it polled: the removed one must not be called.
TEST(Reactor, ASocketRemovedByATaskIsNotCalledInThatPass) {
  Journal journal;
  SocketPair pair;
  // Declared before the reactor, so it outlives it.
  PairSocket socket(pair.fds[0], journal, "s");
  TestReactor reactor;
  // Once the loop has started, the task and the hook use this only on the reactor's thread, so it
  // needs no atomic.
  bool removed = false;
  socket.onEvent = [&] {
    if (removed) journal.add("called after its removal");
  };
  class RemoveTask : public Task {
   public:
    RemoveTask(Reactor& reactor, BaseSocket& socket, bool& removed, Journal& journal)
        : reactor_(reactor), socket_(socket), removed_(removed), journal_(journal) {}
    void execute() override {
      reactor_.removeSocket(&socket_);
      removed_ = true;
      journal_.add("removed");
    }
    void cancel() override {}

   private:
    Reactor& reactor_;
    BaseSocket& socket_;
    bool& removed_;
    Journal& journal_;
  } task(reactor, socket, removed, journal);
  // Readable and with the task queued before the first pass polls: both come in that pass.
  reactor.addSocket(&socket);
  pair.write("x");
  reactor.queueTask(&task);
  ASSERT_EQ(reactor.start(), 0);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  reactor.stop();
  // Any dispatch at all would add "s read x", so this list shows that the socket was not called
  // even once.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"removed"}));
}

// Shutdown hooks that take a socket off and delete it, as a client socket does with itself: the
// walk over the watched sockets neither steps through the deleted one nor calls it.
TEST(Reactor, SocketsDeletedByShutdownHooksAreNotCalledAndTheWalkGoesOn) {
  Journal journal;
  class Deleting : public PairSocket {
   public:
    using PairSocket::PairSocket;
    void onReactorShutdown() override {
      // Records first: when victim is this socket, the name and the journal reference are gone
      // after the delete.
      PairSocket::onReactorShutdown();
      // Taken off before it is deleted, so that the reactor is not left with a pointer to freed
      // memory.
      reactor->removeSocket(victim);
      delete victim;  // may be this one: the last thing it does
    }
    Reactor* reactor = nullptr;
    BaseSocket* victim = nullptr;
  };
  SocketPair first, second, third;
  auto* self = new Deleting(first.fds[0], journal, "self");
  auto* killer = new Deleting(second.fds[0], journal, "killer");
  auto* victim = new PairSocket(third.fds[0], journal, "victim");
  {
    TestReactor reactor;
    self->reactor = killer->reactor = &reactor;
    // Two cases: self removes the socket the walk is standing on, and killer removes the one added
    // right after it, which the walk would reach next.
    self->victim = self;
    killer->victim = victim;
    reactor.addSocket(self);
    reactor.addSocket(killer);
    reactor.addSocket(victim);
    ASSERT_EQ(reactor.start(), 0);
    reactor.stop();
  }
  // No "victim shutdown": it was deleted before its turn.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"self shutdown", "killer shutdown"}));
  // Unlike the other two, killer is deleted by no hook. The reactor is gone by now, so nothing
  // still watches it.
  delete killer;
}

// A second start would run the reactor's tasks on two threads at once.
TEST(Reactor, AStartWhileTheLoopRunsIsRefusedAndTheLoopGoesOn) {
  Journal journal;
  TestReactor reactor(&journal);
  ASSERT_EQ(reactor.start(), 0);
  EXPECT_NE(reactor.start(), 0);
  EXPECT_EQ(reactor.start(), BaseThread::kAlreadyRunning);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  class CountingTask : public Task {
   public:
    CountingTask(std::atomic<int>& inside, std::atomic<int>& overlaps)
        : inside_(inside), overlaps_(overlaps) {}
    void execute() override {
      // fetch_add returns how many were inside before this one; anything but 0 means that two
      // tasks ran at once.
      if (inside_.fetch_add(1) != 0) ++overlaps_;
      // Keeps each task inside for a while, so that a second loop thread would be likely to
      // overlap with it.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      inside_.fetch_sub(1);
    }
    void cancel() override {}

   private:
    std::atomic<int>& inside_;
    std::atomic<int>& overlaps_;
  };
  // The vector owns the tasks and the reactor gets plain pointers, which stay valid when the
  // vector grows because only the unique_ptrs move.
  std::vector<std::unique_ptr<CountingTask>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(std::make_unique<CountingTask>(inside, overlaps));
    reactor.queueTask(tasks.back().get());
  }
  NamedTask last(journal, "last");
  reactor.queueTask(&last);
  // Two entries: init and last. As last was queued behind the 200 tasks, they have all run by now.
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 2; }));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(reactor.stop(), 0);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init", "last", "uninit"}));
  EXPECT_EQ(journal.threads()[0], journal.threads()[2]) << "one loop thread from init to uninit";
}

TEST(Reactor, WatchedSocketsHearOfTheShutdown) {
  Journal journal;
  SocketPair pair;
  PairSocket socket(pair.fds[0], journal, "s");
  {
    // The inner block ends the reactor before the socket and the pair are destroyed.
    TestReactor reactor(&journal);
    reactor.addSocket(&socket);
    ASSERT_EQ(reactor.start(), 0);
    reactor.stop();
    // After the stop, sockets are no longer added.
    EXPECT_EQ(reactor.addSocket(&socket), -1);
  }
  // The sockets are told between the last work and uninit, so uninit can count on every hook
  // having been called.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init", "s shutdown", "uninit"}));
}

TEST(ReactorProxy, ForwardsToItsReactor) {
  Journal journal;
  SocketPair pair;
  PairSocket socket(pair.fds[0], journal, "s");
  TestReactor reactor;
  ReactorProxy proxy(&reactor);
  ASSERT_EQ(reactor.start(), 0);
  NamedTask queued(journal, "queued"), scheduled(journal, "scheduled"), never(journal, "never");
  proxy.queueTask(&queued);
  proxy.scheduleTask(SystemTime::now(), &scheduled);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 2; }));
  EXPECT_FALSE(proxy.cancelScheduledTask(&scheduled)) << "it ran already";
  proxy.scheduleTask(inMilliseconds(100000), &never);
  EXPECT_TRUE(proxy.cancelScheduledTask(&never));
  EXPECT_EQ(proxy.addSocket(&socket), 0);
  pair.write("hi");
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 3; }));
  EXPECT_EQ(proxy.removeSocket(&socket), 0);
  EXPECT_EQ(proxy.removeSocket(&socket), -1) << "it is no longer watched";
  reactor.stop();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"queued", "scheduled", "s read hi"}))
      << "a cancelled task is neither run nor cancelled, a removed socket hears of no shutdown";
}

// The reactor behind a proxy is shared with other proxies and outlives them: a proxy with no
// work of its own neither starts it nor ends it.
TEST(ReactorProxy, APlainProxysStartAndShutdownLeaveItsReactorAlone) {
  Journal journal;
  TestReactor reactor(&journal);
  ReactorProxy proxy(&reactor);
  EXPECT_EQ(proxy.start(), 0);
  EXPECT_FALSE(reactor.isRunning());
  EXPECT_TRUE(journal.entries().empty()) << "the reactor's thread never began";
  ASSERT_EQ(reactor.start(), 0);
  proxy.shutdown();
  EXPECT_TRUE(reactor.isRunning());
  NamedTask after(journal, "after shutdown");
  proxy.queueTask(&after);
  ASSERT_TRUE(waitUntil([&] { return journal.size() == 2; }));
  reactor.stop();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"init", "after shutdown", "uninit"}));
}
