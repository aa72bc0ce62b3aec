/*
 * Checks a linked list that can be walked by a writing iterator, a const iterator or a cursor kept
 * in the list itself. Tests build a small list, change it, and compare contents(), which uses the
 * const iterator and so leaves the list's cursor alone. expectWalkEnds() holds all three walkers
 * to the same rule for the end of a walk. Removal is checked both by value and through an
 * iterator, including what becomes of a cursor whose element goes away. The later tests settle
 * ownership: a copy has nodes of its own, and elements die with the list but the objects they
 * point to do not.
 */
#include "runtime/TList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/TestSupport.h"

namespace {

// T is deduced from the braces, so listOf({1, 2}) gives a TList<int> with 1 at the head.
template <typename T>
TList<T> listOf(std::initializer_list<T> values) {
  TList<T> list;
  for (const T& value : values) list.append(value);
  return list;
}

std::vector<int> contents(const TList<int>& list) {
  std::vector<int> out;
  for (TList<int>::ConstIterator it(list); !it.isDone(); it.Step()) out.push_back(it.iterator());
  return out;
}

// Walks to the end with any of the three walkers (the iterators and the list's cursor); the end
// must come without an exception and every step past it must throw.
template <typename Walker>
void expectWalkEnds(Walker& walker, const std::vector<int>& expected, const char* stepText,
                    const char* iteratorText) {
  // The walker must already stand on the first element. The iterators do so once constructed, the
  // list's cursor only after first().
  std::vector<int> seen;
  while (!walker.isDone()) {
    seen.push_back(walker.iterator());
    walker.Step();
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(thrownText([&] { walker.iterator(); }), iteratorText);
  EXPECT_EQ(thrownText([&] { walker.Step(); }), stepText);
  // A refused step must leave the walker at its end, not in some third state.
  EXPECT_TRUE(walker.isDone());
}

TEST(TList, EveryWalkerEndsCleanlyThenThrows) {
  for (const std::vector<int>& values : {std::vector<int>{}, {7}, {1, 2, 3}}) {
    SCOPED_TRACE(values.size());
    TList<int> list;
    for (int v : values) list.append(v);
    EXPECT_EQ(list.count(), static_cast<int>(values.size()));

    TList<int>::Iterator it(list);
    // Each walker names itself in its message, so the expected text also tells which class threw.
    expectWalkEnds(it, values, "TList::Iterator::Step(): No more entries.  Unable to step.",
                   "TList::Iterator::iterator(): the interator is null.");
    TList<int>::ConstIterator cit(list);
    expectWalkEnds(cit, values, "TList::ConstIterator::Step(): No more entries.  Unable to step.",
                   "TList::ConstIterator::iterator(): the interator is null.");
    list.first();
    expectWalkEnds(list, values, "TList::Step(): No more entries.  Unable to step.",
                   "TList::iterator(): the interator is null.");
  }
}

TEST(TList, CursorIsIdleUntilFirst) {
  TList<int> list = listOf({1});
  // The list has an element, yet its cursor counts as done: a loop that leaves out first() visits
  // nothing.
  EXPECT_TRUE(list.isDone());
  list.first();
  EXPECT_EQ(list.iterator(), 1);
}

TEST(TList, IteratorWritesInPlace) {
  TList<int> list = listOf({1, 2});
  // Turns 1, 2 into 10, 20. The cursor then adds 5 to the head through the same kind of access,
  // giving 15, 20.
  for (TList<int>::Iterator it(list); !it.isDone(); it.Step()) it.iterator() *= 10;
  list.first();
  list.iterator() += 5;
  EXPECT_EQ(contents(list), (std::vector<int>{15, 20}));
}

TEST(TList, RemoveTakesTheFirstEqualElementOnly) {
  TList<int> list = listOf({4, 9, 4});
  list.remove(4);
  EXPECT_EQ(contents(list), (std::vector<int>{9, 4}));
  EXPECT_EQ(list.count(), 2);
}

TEST(TList, RemoveOfAbsentValueThrowsAndChangesNothing) {
  TList<int> list = listOf({1, 2});
  EXPECT_EQ(thrownText([&] { list.remove(3); }), "TList::remove(): value does not exist");
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2}));
  TList<int> empty;
  EXPECT_EQ(thrownText([&] { empty.remove(0); }), "TList::remove(): value does not exist");
}

// Each case drops the elements for which `drop` is true in one walk, then appends 99 so that a
// stale tail link would show.
TEST(TList, IteratorRemoveRelinksNeighbours) {
  struct Case {
    std::vector<int> values;
    std::vector<int> drop;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{1}, {1}, {99}},                    // only element: the list empties
      {{1, 2, 3}, {1}, {2, 3, 99}},        // head
      {{1, 2, 3}, {2}, {1, 3, 99}},        // middle
      {{1, 2, 3}, {3}, {1, 2, 99}},        // tail: the predecessor becomes the tail
      {{1, 2, 3}, {1, 2, 3}, {99}},        // everything
      {{1, 2, 3, 4}, {2, 3}, {1, 4, 99}},  // neighbours in a row
  };
  for (const Case& c : cases) {
    TList<int> list;
    for (int v : c.values) list.append(v);
    TList<int>::Iterator it(list);
    while (!it.isDone()) {
      const int v = it.iterator();
      // Only a kept element needs Step(). Stepping after remove() as well would skip one: in the
      // last case, dropping 2 moves the iterator to 3, and a further step would land on 4 and
      // leave 3 in the list.
      if (std::find(c.drop.begin(), c.drop.end(), v) != c.drop.end()) {
        it.remove();  // already on the successor
      } else {
        it.Step();
      }
    }
    // The subtraction holds because the values in a case are distinct and each dropped value
    // occurs among them.
    EXPECT_EQ(list.count(), static_cast<int>(c.values.size() - c.drop.size()));
    list.append(99);
    EXPECT_EQ(contents(list), c.expected);
    // The backward links must hold too: empty the list from the tail.
    for (auto v = c.expected.rbegin(); v != c.expected.rend(); ++v) list.remove(*v);
    // The expected values are distinct, so each removal by value hit the element that was last at
    // the time: {2, 3, 99} goes 99, 3, 2.
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(TList<int>::ConstIterator(list).isDone());
  }
}

TEST(TList, IteratorRemoveOfLastElementLeavesIteratorDone) {
  TList<int> list = listOf({1, 2});
  TList<int>::Iterator it(list);
  it.Step();
  // Element 2 has no successor to move to, so the iterator ends up done. A second remove() then
  // has nothing to take and throws the same text as a missing value does.
  it.remove();
  EXPECT_TRUE(it.isDone());
  EXPECT_EQ(thrownText([&] { it.remove(); }), "TList::remove(): value does not exist");
  EXPECT_EQ(contents(list), (std::vector<int>{1}));
}

TEST(TList, RemovingTheCursorsElementMovesTheCursorOn) {
  TList<int> list = listOf({1, 2, 3});
  list.first();
  list.Step();
  // The cursor stands on 2 at this point. It has to move to the successor, or it would be left on
  // a node that is no longer in the list.
  list.remove(2);
  EXPECT_EQ(list.iterator(), 3);
}

TEST(TList, CopyHasItsOwnNodesAndNoCursor) {
  TList<int> source = listOf({1, 2, 3});
  source.first();
  TList<int> copy(source);
  EXPECT_TRUE(copy.isDone());
  copy.remove(2);
  // The source's cursor is still on 1: neither the copying nor the removal from the copy touched
  // it.
  EXPECT_EQ(source.iterator(), 1);
  EXPECT_EQ(contents(source), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(contents(copy), (std::vector<int>{1, 3}));
}

TEST(TList, AssignmentReplacesTheElements) {
  TList<int> target = listOf({5, 6});
  const TList<int> source = listOf({1, 2});
  target = source;
  EXPECT_EQ(contents(target), (std::vector<int>{1, 2}));
  const TList<int>& self = target;
  // Self-assignment: clearing the target before reading the source would lose both elements here.
  target = self;
  EXPECT_EQ(contents(target), (std::vector<int>{1, 2}));
  // Shows that the assigned list shares no nodes with the source, which keeps its 1.
  target.remove(1);
  EXPECT_EQ(contents(source), (std::vector<int>{1, 2}));
}

TEST(TList, HoldsCopiesAndDestroysThem) {
  auto shared = std::make_shared<int>(1);
  {
    TList<std::shared_ptr<int>> list;
    list.append(shared);
    list.append(shared);
    // One count for the local pointer and one for each of the two copies in the list. remove()
    // destroys the first equal copy, and the end of the scope destroys the other.
    EXPECT_EQ(shared.use_count(), 3);
    list.remove(shared);
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(TList, PointerListLeavesPointeesAlone) {
  auto owned = std::make_unique<std::string>("alive");
  {
    // One node is dropped by remove() and one by the list's destructor, so both ways of discarding
    // an element are covered.
    TList<std::string*> list;
    list.append(owned.get());
    list.remove(owned.get());
    list.append(owned.get());
  }
  EXPECT_EQ(*owned, "alive");  // a delete by the list would show as a double free
}

TEST(TList, ConstElementsWalk) {
  // A const element can be constructed in its node but not assigned to, so this compiles only
  // while the members used here never assign to one.
  TList<const std::string> list;
  list.append("a");
  list.append("b");
  std::string joined;
  for (TList<const std::string>::Iterator it(list); !it.isDone(); it.Step()) {
    joined += it.iterator();
  }
  EXPECT_EQ(joined, "ab");
}

}  // namespace
