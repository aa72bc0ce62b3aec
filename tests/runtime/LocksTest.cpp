// ThreadLock, MRSWLock and BaseThread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/BaseThread.h"
#include "runtime/MRSWLock.h"
#include "runtime/OVException.h"
#include "runtime/ThreadLock.h"
#include "tests/runtime/TestSupport.h"

TEST(ThreadLock, UnlockByNonHolderDoesNothing) {
  ThreadLock lock;
  lock.unlock();  // not held: returns at once
  lock.lock();
  // Joined at once, so the two threads' steps never overlap and the result does not depend on
  // timing.
  std::thread([&] {
    lock.unlock();  // another thread holds it: ignored
    EXPECT_FALSE(lock.tryLock());
  }).join();
  EXPECT_TRUE(lock.isHeldByCaller());
  lock.unlock();
  lock.unlock();  // a second unlock after a path that already unlocked
  // A different thread has to try here: the lock is recursive, so a tryLock by the former holder
  // would succeed even if it were still held.
  std::thread([&] {
    EXPECT_TRUE(lock.tryLock());
    lock.unlock();
  }).join();
}

TEST(ThreadLock, IsRecursive) {
  ThreadLock lock;
  lock.lock();
  // This is a second hold by the same thread, so two unlocks are needed: after the first the
  // caller still holds the lock, after the second it does not.
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
  EXPECT_TRUE(lock.isHeldByCaller());
  lock.unlock();
  EXPECT_FALSE(lock.isHeldByCaller());
}

TEST(ThreadLock, DestroyingAHeldLockReleasesIt) {
  auto* lock = new ThreadLock;
  lock->lock();
  // Held twice, so the destructor has to undo both levels, not just one.
  lock->lock();
  delete lock;  // must not leave a locked mutex behind (the sanitizers would see it)
}

TEST(ThreadLock, ExcludesOtherThreads) {
  ThreadLock lock;
  // A plain int on purpose: only the lock protects it, and a lost update would leave the total
  // below 4 * 10000 = 40000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ThreadLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(MRSWLock, WaitingWriterGoesBeforeLaterReaders) {
  MRSWLock lock;
  // Each thread sets its step just before it asks for the lock, since it cannot report once it is
  // blocked. The step therefore proves only that the request is about to come, and the sleeps give
  // it time to arrive.
  std::atomic<int> step{0};
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(orderMutex);
    order.push_back(what);
  };

  lock.lockRead();
  lock.lockRead();  // two readers inside together
  std::thread writer([&] {
    step = 1;
    lock.lockWrite();
    record("writer");
    lock.unlockWrite();
  });
  ASSERT_TRUE(waitUntil([&] { return step == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer close the gate
  std::thread lateReader([&] {
    step = 2;
    lock.lockRead();
    record("late reader");
    lock.unlockRead();
  });
  ASSERT_TRUE(waitUntil([&] { return step == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_TRUE(order.empty()) << "writer and late reader must both wait";
  }
  lock.unlockRead();
  // One of the two read holds is gone; the pause gives a writer let in too early the time to
  // record itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_TRUE(order.empty()) << "one reader is still inside";
  }
  lock.unlockRead();
  writer.join();
  lateReader.join();
  // Both threads record while holding the lock, so the order of the entries is the order in which
  // they were let in.
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(MRSWLock, ReleasingWhatIsNotHeldThrows) {
  MRSWLock lock;
  try {
    lock.unlockWrite();
    FAIL();
  } catch (const OVException& e) {
    EXPECT_STREQ(e.getMessage(), "Failure occurred in MRSWLock::Unlock()");
  }
  EXPECT_THROW(lock.unlockRead(), OVException);
  lock.lockWrite();  // still usable
  lock.unlockWrite();
}

namespace {
// Counts its runs and then stays inside run() until finish() is called, so a test decides how long
// the thread lives.
class CountingThread : public BaseThread {
 public:
  explicit CountingThread(int32_t maxStarts) : BaseThread(maxStarts) {}
  void run() override {
    ++runs;
    if (throwInRun) throw 42;
    // A signal without quit only sends the loop round again; a wait that does not succeed also
    // ends the run.
    while (waitForSignal(kInfinite) == kSuccess && !quit) {
    }
  }
  void finish() {
    // The flag is set before the signal. The other way round, the thread could wake, still see
    // false and wait again for a signal that never comes.
    quit = true;
    signal();
    EXPECT_EQ(waitForExit(5000), kSuccess);
  }
  std::atomic<int> runs{0};
  std::atomic<bool> quit{false};
  // Not atomic, because it is set before start() and not changed afterwards.
  bool throwInRun = false;
};
}  // namespace

TEST(BaseThread, SignalCountsOnceAndWaitTimesOut) {
  CountingThread thread(1);
  EXPECT_EQ(thread.waitForSignal(0), BaseThread::kTimedOut);
  thread.signal();
  // Two signals with no wait between them merge into one: the first wait below takes it and the
  // second times out.
  thread.signal();
  EXPECT_EQ(thread.waitForSignal(0), BaseThread::kSuccess);
  EXPECT_EQ(thread.waitForSignal(0), BaseThread::kTimedOut);
}

TEST(BaseThread, StartLimitAndExit) {
  CountingThread thread(1);
  EXPECT_EQ(thread.start(), BaseThread::kSuccess);
  EXPECT_NE(thread.getThreadId(), 0u);
  // The thread is still running here, yet with a limit of 1 the used-up limit is what gets
  // reported, not kAlreadyRunning.
  EXPECT_EQ(thread.start(), BaseThread::kStartLimit);
  EXPECT_EQ(thread.waitForExit(10), BaseThread::kTimedOut);
  thread.finish();
  EXPECT_EQ(thread.runs, 1);
}

TEST(BaseThread, AStartWhileTheThreadRunsIsRefusedAndALaterOneStartsAgain) {
  CountingThread thread(-1);
  ASSERT_EQ(thread.start(), BaseThread::kSuccess);
  uint32_t first = thread.getThreadId();
  EXPECT_EQ(thread.start(), BaseThread::kAlreadyRunning);
  EXPECT_EQ(thread.getThreadId(), first);
  EXPECT_TRUE(thread.isAlive());
  thread.finish();
  EXPECT_FALSE(thread.isAlive());
  thread.quit = false;
  ASSERT_EQ(thread.start(), BaseThread::kSuccess);
  thread.finish();
  // Two starts succeeded and one was refused, so a count of 3 would mean that the refused start
  // had entered run().
  EXPECT_EQ(thread.runs, 2);
}

TEST(BaseThread, ExceptionLeavingRunIsTracedAndEndsTheThread) {
  TempTraceDir dir;
  CountingThread thread(-1);
  thread.throwInRun = true;
  ASSERT_EQ(thread.start(), BaseThread::kSuccess);
  // No signal is sent: the exception alone has to end the thread, or this wait would time out.
  EXPECT_EQ(thread.waitForExit(5000), BaseThread::kSuccess);
  auto lines = dir.traceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(traceText(lines[0]), "Caught unknown exception in BaseThread::StartThreadExecution");
}
