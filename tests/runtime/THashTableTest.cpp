/*
 * Checks a table that spreads key/value pairs over buckets picked by a caller's hash object and
 * walks them all with one cursor. The small hash classes send keys to known buckets, so a case can
 * spell out the exact walk it expects. A walk calls first() once, then tests isDone() before each
 * iterator() and Step(). Misuse is judged by the text of the exception and then by the count or
 * contents, which must be as before. Hash objects are declared ahead of the tables that take their
 * address, so they outlive them.
 */
#include "runtime/THashTable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/TestSupport.h"

namespace {

// Suits keys of zero and up: the remainder takes the sign of the key, so -1 % 4 would be -1, which
// is no bucket. With 4 buckets, 8 goes to bucket 0 and 5 to bucket 1.
class ModuloHash : public THashFunc<int> {
 public:
  int hash(const int& key, int bucketCount) const override { return key % bucketCount; }
};

// Puts every key into the last bucket, where a walk that stops early would miss them.
class LastBucketHash : public THashFunc<int> {
 public:
  int hash(const int&, int bucketCount) const override { return bucketCount - 1; }
};

// Breaks the contract on purpose.
class OutOfRangeHash : public THashFunc<int> {
 public:
  // Covers both ends of the range: key -1 gives -1, just below the first index, and key 1 gives
  // bucketCount, one past the last.
  int hash(const int& key, int bucketCount) const override { return key < 0 ? -1 : bucketCount; }
};

using Pairs = std::vector<std::pair<int, int>>;

// Moves the table's own cursor, hence the non-const reference. The table is left done, which the
// caller can rely on.
Pairs walk(THashTable<int, int>& table) {
  Pairs seen;
  for (table.first(); !table.isDone(); table.Step()) {
    seen.emplace_back(table.iterator().key, table.iterator().value);
  }
  return seen;
}

TEST(THashTable, WalkVisitsBucketsInOrderAndEachBucketInInsertionOrder) {
  const ModuloHash modulo;
  const LastBucketHash last;
  struct Case {
    const THashFunc<int>* hash;
    int buckets;
    std::vector<int> keys;
    Pairs expected;
  };
  // In the second case 8 falls in bucket 0, 5 and 1 in bucket 1, and 2 in bucket 2. Since 5 went
  // in before 1, the walk gives 8, 5, 1, 2.
  const Case cases[] = {
      {&modulo, 4, {}, {}},
      {&modulo, 4, {5, 2, 1, 8}, {{8, 80}, {5, 50}, {1, 10}, {2, 20}}},
      {&modulo, 4, {3, 7}, {{3, 30}, {7, 70}}},  // last bucket only
      {&modulo, 4, {0}, {{0, 0}}},               // first bucket only
      {&last, 5, {4, 9, 1}, {{4, 40}, {9, 90}, {1, 10}}},
      {&modulo, 1, {2, 1}, {{2, 20}, {1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buckets << " buckets, " << c.keys.size() << " keys");
    THashTable<int, int> table(c.hash, c.buckets);
    for (int key : c.keys) table.insert(key, key * 10);
    EXPECT_EQ(walk(table), c.expected);
    EXPECT_EQ(table.count(), static_cast<int>(c.keys.size()));
    // Done means done: both walk operations throw and a fresh first() starts again.
    EXPECT_EQ(thrownText([&] { table.Step(); }),
              "TList::Step(): No more entries.  Unable to step.");
    EXPECT_EQ(thrownText([&] { table.iterator(); }), "TList::iterator(): the interator is null.");
    EXPECT_EQ(walk(table), c.expected);
  }
}

TEST(THashTable, TableWithoutBucketsIsEmptyAndDone) {
  const ModuloHash modulo;
  // No key is passed in here: ModuloHash would have to compute key % 0 for the first count, which
  // is undefined.
  for (int buckets : {0, -3}) {
    THashTable<int, int> table(&modulo, buckets);
    EXPECT_EQ(table.count(), 0);
    table.first();
    EXPECT_TRUE(table.isDone());
    EXPECT_EQ(thrownText([&] { table.Step(); }),
              "TList::Step(): No more entries.  Unable to step.");
  }
}

TEST(THashTable, WalkCanChangeValuesInPlace) {
  const ModuloHash modulo;
  THashTable<int, int> table(&modulo, 3);
  for (int key : {1, 2, 3, 4}) table.insert(key, 0);
  // iterator() gives access to the stored pair itself, so the assignment is what lookup() finds
  // afterwards.
  for (table.first(); !table.isDone(); table.Step()) table.iterator().value = table.iterator().key;
  for (int key : {1, 2, 3, 4}) EXPECT_EQ(table.lookup(key), key);
}

TEST(THashTable, KeysAreFoundAddedAndRemoved) {
  const ModuloHash modulo;
  THashTable<int, std::string> table(&modulo, 8);
  table.insert(3, "three");
  table.insert(11, "eleven");  // the same bucket as 3
  table.insert(4, "four");
  EXPECT_TRUE(table.contains(11));
  EXPECT_EQ(table.lookup(11), "eleven");
  table.lookup(3) = "THREE";
  EXPECT_EQ(table.lookup(3), "THREE");
  table.remove(3);
  EXPECT_FALSE(table.contains(3));
  EXPECT_TRUE(table.contains(11));
  EXPECT_EQ(table.count(), 2);
}

TEST(THashTable, MisuseThrowsAndChangesNothing) {
  const ModuloHash modulo;
  THashTable<int, int> table(&modulo, 4);
  table.insert(1, 10);
  // Key 5 shares bucket 1 with the stored key 1 (5 % 4 is 1), so these calls must compare keys and
  // not just find the bucket occupied.
  EXPECT_FALSE(table.contains(5));
  EXPECT_EQ(thrownText([&] { table.lookup(5); }), "lookup: key/value LookupPair not found");
  EXPECT_EQ(thrownText([&] { table.remove(5); }), "TList::remove(): value does not exist");
  EXPECT_EQ(thrownText([&] { table.insert(1, 99); }), "insert: key already exists in list");
  // The value is still 10, so the refused insert did not overwrite it with 99.
  EXPECT_EQ(walk(table), (Pairs{{1, 10}}));
}

TEST(THashTable, IndexOutsideTheTableIsRefused) {
  const OutOfRangeHash broken;
  THashTable<int, int> table(&broken, 4);
  for (int key : {-1, 1}) {
    const std::string text = "THashTable: the hash function gave an index outside the table.";
    EXPECT_EQ(thrownText([&] { table.insert(key, 0); }), text);
    EXPECT_EQ(thrownText([&] { table.contains(key); }), text);
  }
  EXPECT_EQ(table.count(), 0);
}

TEST(THashTable, CountFollowsInsertsAndRemoves) {
  const ModuloHash modulo;
  THashTable<int, int> table(&modulo, 7);
  int expected = 0;
  for (int key = 0; key < 50; ++key, ++expected) table.insert(key, key);
  // Removes 0, 3, ... 48, which is 17 keys, so 33 of the 50 remain.
  for (int key = 0; key < 50; key += 3, --expected) table.remove(key);
  EXPECT_EQ(table.count(), expected);
  EXPECT_EQ(static_cast<int>(walk(table).size()), expected);
}

}  // namespace
