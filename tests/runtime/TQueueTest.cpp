/*
 * Checks a plain first-in first-out queue, a batch queue shared between threads and a value behind
 * a lock. Producers push to a TBatchQueue one element at a time, while a consumer moves everything
 * into a queue of its own with swapOut() and may hand back what is left with pushAll(). Both moves
 * append to the target and leave the source empty. The single-threaded tests fix order and counts;
 * the threaded ones check that no element is lost, repeated or out of its producer's order, and
 * that a reader never gets a half-written value.
 */
#include "runtime/TQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LockedObj.h"
#include "tests/runtime/TestSupport.h"

namespace {

// Accepts the queues too, since they are lists underneath. It walks without taking a lock, so a
// shared queue may be passed only while no other thread uses it.
std::vector<int> contents(const TList<int>& list) {
  std::vector<int> out;
  for (TList<int>::ConstIterator it(list); !it.isDone(); it.Step()) out.push_back(it.iterator());
  return out;
}

TEST(TQueue, FirstInFirstOut) {
  TQueue<int> queue;
  for (int v : {1, 2, 3}) queue.push(v);
  EXPECT_EQ(queue.peek(), 1);
  queue.peek() = 10;
  EXPECT_EQ(queue.pop(), 10);
  EXPECT_EQ(queue.pop(), 2);
  queue.push(4);
  EXPECT_EQ(contents(queue), (std::vector<int>{3, 4}));
}

TEST(TQueue, EmptyPopAndPeekThrowAndChangeNothing) {
  TQueue<int> queue;
  EXPECT_EQ(thrownText([&] { queue.pop(); }), "pop(): the list is empty.  Nothing to pop.");
  EXPECT_EQ(thrownText([&] { queue.peek(); }), "peek(): the list is empty.  Nothing to peek at.");
  EXPECT_EQ(queue.count(), 0);
  queue.push(1);  // still a working, empty queue
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_EQ(queue.count(), 0);
}

TEST(TBatchQueue, SwapOutMovesEverythingInOrder) {
  TBatchQueue<int> queue;
  for (int v : {1, 2, 3}) queue.push(v);
  TQueue<int> out;
  EXPECT_EQ(queue.swapOut(out), 3);
  EXPECT_EQ(contents(out), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.count(), 0);
  queue.push(4);  // the emptied queue links new nodes from scratch
  // The result counts only what this call moved, 1, although the target now holds 4.
  EXPECT_EQ(queue.swapOut(out), 1);
  EXPECT_EQ(contents(out), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(out.count(), 4);
}

TEST(TBatchQueue, EmptyMovesChangeNothing) {
  TBatchQueue<int> queue;
  TQueue<int> out;
  out.push(7);
  EXPECT_EQ(queue.swapOut(out), 0);
  EXPECT_EQ(contents(out), (std::vector<int>{7}));
  TQueue<int> none;
  // An empty source is tried on an empty target and then on a filled one, whose element must stay
  // linked.
  queue.pushAll(none);
  EXPECT_EQ(queue.count(), 0);
  queue.push(1);
  queue.pushAll(none);
  EXPECT_EQ(contents(queue), (std::vector<int>{1}));
}

TEST(TBatchQueue, PushAllTakesAnyListAndLeavesItEmpty) {
  TBatchQueue<int> queue;
  queue.push(1);
  TList<int> batch;
  for (int v : {2, 3}) batch.append(v);
  // Puts the cursor on a node that is about to move. Without this the cursor would be idle anyway,
  // and the isDone() check below would prove nothing.
  batch.first();
  queue.pushAll(batch);
  EXPECT_EQ(contents(queue), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batch.count(), 0);
  EXPECT_TRUE(batch.isDone());  // the cursor no longer points at a moved node
  EXPECT_TRUE(TList<int>::ConstIterator(batch).isDone());
  batch.append(9);  // and the emptied list is whole again
  EXPECT_EQ(contents(batch), (std::vector<int>{9}));
  EXPECT_EQ(contents(queue), (std::vector<int>{1, 2, 3}));
}

TEST(TBatchQueue, PushesDuringABatchStayAheadOfTheRestGivenBack) {
  TBatchQueue<int> queue;
  for (int v : {1, 2, 3}) queue.push(v);
  TQueue<int> batch;
  ASSERT_EQ(queue.swapOut(batch), 3);
  EXPECT_EQ(batch.pop(), 1);  // the consumer handles one, then hands the rest back
  queue.push(4);              // meanwhile a producer pushes
  queue.push(5);
  queue.pushAll(batch);
  EXPECT_EQ(batch.count(), 0);
  TQueue<int> next;
  EXPECT_EQ(queue.swapOut(next), 4);
  // 4 and 5 arrived while the batch was out, and pushAll() appends, so 2 and 3 lose their place at
  // the front.
  EXPECT_EQ(contents(next), (std::vector<int>{4, 5, 2, 3}));
}

TEST(TBatchQueue, OwnerMayPushWhileHoldingTheLock) {
  TBatchQueue<int> queue;
  {
    // push() must not block on a lock that its own thread already holds. Holding it across count()
    // and push() keeps other threads from pushing in between.
    ThreadLockGuard guard(queue.getLock());
    if (queue.count() == 0) queue.push(1);  // check and push as one step
  }
  EXPECT_EQ(queue.count(), 1);
  EXPECT_FALSE(queue.getLock().isHeldByCaller());
}

// Producers push concurrently while one consumer swaps batches out: every element arrives once,
// each producer's elements in the order it pushed them.
TEST(TBatchQueue, ConcurrentProducersAndOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  TBatchQueue<int> queue;
  std::atomic<int> producersLeft{kProducers};
  // Only the consumer writes here, and the main thread reads after join(), so it needs no lock.
  std::vector<std::vector<int>> seen(kProducers);

  std::thread consumer([&] {
    auto drain = [&] {
      TQueue<int> batch;
      queue.swapOut(batch);
      while (batch.count() > 0) {
        const int v = batch.pop();
        // Undoes the producers' numbering p * kPerProducer + i: 12345 is element 2345 of producer
        // 2.
        seen[v / kPerProducer].push_back(v % kPerProducer);
      }
    };
    // A producer lowers the counter after its last push, so at 0 everything is in the queue.
    // Elements may still have arrived after the latest drain, hence one more below.
    while (producersLeft.load() > 0) {
      drain();
      std::this_thread::yield();
    }
    drain();  // whatever the last producer pushed before it finished
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop changes it while the threads run. The other captures
    // are references to locals that outlive the joins.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
      --producersLeft;
    });
  }
  for (std::thread& t : producers) t.join();
  consumer.join();

  std::vector<int> inOrder(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) inOrder[i] = i;
  // Equality with 0, 1, 2, ... rules out a lost, a repeated and a reordered element at once.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p], inOrder) << "producer " << p;
  EXPECT_EQ(queue.count(), 0);
}

TEST(LockedObj, GetsAndSetsTheValue) {
  LockedObj<std::string> value("start");
  EXPECT_EQ(value.get(), "start");
  value.set("next");
  EXPECT_EQ(value.get(), "next");
}

TEST(LockedObj, ReadersSeeOnlyWholeValues) {
  const std::string kShort = "a";
  const std::string kLong(200, 'b');  // long enough to live on the heap
  LockedObj<std::string> value(kShort);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) value.set(i % 2 == 0 ? kLong : kShort);
    stop = true;
  });
  while (!stop.load()) {
    // v is the reader's own copy, so both comparisons and the failure message look at the same
    // text whatever the writer does meanwhile.
    const std::string v = value.get();
    if (v != kShort && v != kLong) {
      ADD_FAILURE() << "torn value of " << v.size() << " characters";
      // The writer stops by itself after its fixed number of rounds, so the join below still
      // returns.
      break;
    }
  }
  writer.join();
}

}  // namespace
