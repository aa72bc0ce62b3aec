/*
 * Checks a queue that keeps its elements ordered by priority, so a walk from the head shows the
 * order in which pop() will hand them out. A flag given at construction puts the lowest priority
 * first when it is 0 and the highest first otherwise; equal priorities stay in push order either
 * way. One parameterised test runs the same body over a table of cases. The plain tests cover
 * peeking, the empty queue and removal by value.
 */
#include "runtime/TPriorityQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/runtime/TestSupport.h"

namespace {

using Queue = TPriorityQueue<std::string, int32_t>;

// Reads the order without taking anything out, so the queue can still be popped and compared
// afterwards.
std::vector<std::string> walkOrder(const Queue& queue) {
  std::vector<std::string> out;
  for (Queue::ConstIterator it(queue); !it.isDone(); it.Step()) out.push_back(it.iterator().value);
  return out;
}

std::vector<std::string> popAll(Queue& queue) {
  std::vector<std::string> out;
  while (queue.count() > 0) out.push_back(queue.pop());
  return out;
}

// Each push is written priority first, the reverse of push()'s arguments. A case needs at least
// one push, since the test body reads the front one.
struct OrderCase {
  int descending;
  std::vector<std::pair<int32_t, std::string>> pushes;
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OrderCase. The first case prints as "ascending 5a@5 3@3 5b@5 1@1".
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << (c.descending != 0 ? "descending" : "ascending");
  for (const auto& [priority, value] : c.pushes) *os << " " << value << "@" << priority;
}

class TPriorityQueueOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(TPriorityQueueOrder, HeadIsTheBestPriorityAndEqualsStayFirstInFirstOut) {
  const OrderCase& c = GetParam();
  Queue queue(c.descending);
  for (const auto& [priority, value] : c.pushes) queue.push(value, priority);
  EXPECT_EQ(walkOrder(queue), c.expected);
  Queue copy(queue);  // keeps the order flag: a later push lands in the same place
  // In the second case the first priority is 5, so "late" must go behind 5b and ahead of 3 in both
  // queues.
  copy.push("late", c.pushes.front().first);
  queue.push("late", c.pushes.front().first);
  EXPECT_EQ(walkOrder(copy), walkOrder(queue));
  EXPECT_EQ(popAll(queue), walkOrder(copy));
}

// The first two rows push the same elements with the flag changed. 5a stays ahead of 5b in both,
// so descending order is not simply ascending order reversed.
INSTANTIATE_TEST_SUITE_P(
    TPriorityQueue, TPriorityQueueOrder,
    testing::Values(
        OrderCase{0, {{5, "5a"}, {3, "3"}, {5, "5b"}, {1, "1"}}, {"1", "3", "5a", "5b"}},
        OrderCase{1, {{5, "5a"}, {3, "3"}, {5, "5b"}, {1, "1"}}, {"5a", "5b", "3", "1"}},
        OrderCase{-1, {{1, "1"}, {5, "5"}}, {"5", "1"}},  // any non-zero flag is descending
        OrderCase{0, {{2, "a"}, {2, "b"}, {2, "c"}}, {"a", "b", "c"}},
        OrderCase{1, {{2, "a"}, {2, "b"}, {2, "c"}}, {"a", "b", "c"}},
        OrderCase{0, {{-4, "neg"}, {9, "9"}, {0, "0"}}, {"neg", "0", "9"}},
        OrderCase{1, {{1, "1"}, {2, "2"}, {3, "3"}}, {"3", "2", "1"}}));

TEST(TPriorityQueue, PeekGivesTheHeadWithoutRemovingIt) {
  Queue queue(0);
  queue.push("later", 20);
  queue.push("sooner", 10);
  PriorityData<std::string, int32_t>& head = queue.peek();
  EXPECT_EQ(head.priority, 10);
  EXPECT_EQ(head.value, "sooner");
  // Writes to the stored element, so the next pop() returns the new text. The reference is not
  // used after that pop().
  head.value = "changed";
  EXPECT_EQ(queue.count(), 2);
  EXPECT_EQ(queue.pop(), "changed");
  EXPECT_EQ(queue.peek().value, "later");
}

TEST(TPriorityQueue, EmptyPopAndPeekThrowAndChangeNothing) {
  Queue queue(0);
  EXPECT_EQ(thrownText([&] { queue.pop(); }), "pop(): the list is empty.  Nothing to pop.");
  EXPECT_EQ(thrownText([&] { queue.peek(); }), "peek(): the list is empty.  Nothing to peek at.");
  EXPECT_EQ(queue.count(), 0);
  queue.push("x", 1);
  EXPECT_EQ(queue.pop(), "x");
  EXPECT_EQ(thrownText([&] { queue.pop(); }), "pop(): the list is empty.  Nothing to pop.");
}

TEST(TPriorityQueue, RemoveFindsAValueWhateverItsPriority) {
  Queue queue(0);
  queue.push("a", 1);
  queue.push("b", 2);
  queue.push("c", 3);
  // The priority 0 was never pushed, so only the value can match. The failing call below is the
  // opposite: priority 1 is in the queue but "z" is not, and "a" must stay.
  queue.remove(PriorityData<std::string, int32_t>(0, "b"));
  EXPECT_EQ(walkOrder(queue), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(thrownText([&] { queue.remove(PriorityData<std::string, int32_t>(1, "z")); }),
            "TList::remove(): value does not exist");
  EXPECT_EQ(queue.count(), 2);
}

}  // namespace
