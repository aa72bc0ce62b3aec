/*
 * Checks a list of key/value pairs in which a key may occur only once. insert() refuses a key that
 * is present and otherwise adds the pair at the tail, while lookup() gives access to the stored
 * value. The class builds on TList, so its iterators and the message for an absent key on removal
 * come from there. What counts as the same key is up to the key type, as the last two tests show
 * with string keys that ignore or respect letter case.
 */
#include "runtime/TLookupList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/HVNString.h"
#include "tests/runtime/TestSupport.h"

namespace {

using Pairs = std::vector<std::pair<int, std::string>>;

// Flattens the list into plain pairs, so one comparison covers keys, values and order.
Pairs contents(const TLookupList<int, std::string>& list) {
  Pairs out;
  for (TLookupList<int, std::string>::ConstIterator it(list); !it.isDone(); it.Step()) {
    out.emplace_back(it.iterator().key, it.iterator().value);
  }
  return out;
}

// The keys go in as 3, 1, 2, so a list that sorted them would not pass for one that keeps
// insertion order.
TLookupList<int, std::string> threePairs() {
  TLookupList<int, std::string> list;
  list.insert(3, "c");
  list.insert(1, "a");
  list.insert(2, "b");
  return list;
}

TEST(TLookupList, KeepsInsertionOrderAndFindsByKey) {
  TLookupList<int, std::string> list = threePairs();
  EXPECT_EQ(contents(list), (Pairs{{3, "c"}, {1, "a"}, {2, "b"}}));
  EXPECT_EQ(list.lookup(1), "a");
  EXPECT_TRUE(list.contains(2));
  EXPECT_FALSE(list.contains(4));
  EXPECT_EQ(list.count(), 3);
}

TEST(TLookupList, LookupChangesTheValueInPlace) {
  TLookupList<int, std::string> list = threePairs();
  list.lookup(1) = "changed";
  EXPECT_EQ(contents(list), (Pairs{{3, "c"}, {1, "changed"}, {2, "b"}}));
}

TEST(TLookupList, MisuseThrowsAndChangesNothing) {
  TLookupList<int, std::string> list = threePairs();
  const Pairs before = contents(list);
  EXPECT_EQ(thrownText([&] { list.insert(1, "again"); }), "insert: key already exists in list");
  EXPECT_EQ(thrownText([&] { list.lookup(4); }), "lookup: key/value LookupPair not found");
  EXPECT_EQ(thrownText([&] { list.remove(4); }), "TList::remove(): value does not exist");
  // One comparison covers the three refused calls; key 1 must still hold "a", not "again".
  EXPECT_EQ(contents(list), before);
  TLookupList<int, std::string> empty;
  EXPECT_EQ(thrownText([&] { empty.lookup(0); }), "lookup: key/value LookupPair not found");
}

TEST(TLookupList, RemovesByKeyWhateverTheValue) {
  TLookupList<int, std::string> list = threePairs();
  list.remove(1);
  // A pair compares by key only, so the list's own remove ignores the value too.
  list.TList<LookupPair<int, std::string>>::remove(LookupPair<int, std::string>(3, "other"));
  EXPECT_EQ(contents(list), (Pairs{{2, "b"}}));
  list.insert(1, "new");  // a removed key may come back, at the tail
  EXPECT_EQ(contents(list), (Pairs{{2, "b"}, {1, "new"}}));
}

TEST(TLookupList, IteratorRemoveDropsPairsDuringAWalk) {
  TLookupList<int, std::string> list = threePairs();
  // The loop header has no step because remove() already moves on to the next pair. Here 3 and 1
  // are removed in turn, and only 2 is stepped over.
  for (TLookupList<int, std::string>::Iterator it(list); !it.isDone();) {
    if (it.iterator().key != 2) {
      it.remove();
    } else {
      it.Step();
    }
  }
  EXPECT_EQ(contents(list), (Pairs{{2, "b"}}));
}

TEST(TLookupList, NoCaseKeysIgnoreLetterCase) {
  TLookupList<NoCaseHVNString, int> list;
  list.insert(NoCaseHVNString("Content-Type"), 1);
  // The spelling differs from the stored key but compares equal, so it is a duplicate. Lookup and
  // removal below use still other spellings for the same pair.
  EXPECT_EQ(thrownText([&] { list.insert(NoCaseHVNString("content-TYPE"), 2); }),
            "insert: key already exists in list");
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(list.lookup(NoCaseHVNString("CONTENT-type")), 1);
  list.remove(NoCaseHVNString("content-type"));
  EXPECT_EQ(list.count(), 0);
}

TEST(TLookupList, CaseSensitiveKeysKeepBothSpellings) {
  TLookupList<HVNString, int> list;
  list.insert(HVNString("name"), 1);
  list.insert(HVNString("Name"), 2);
  // The second insert was accepted beside the first, and the lookup must pass over "name" to reach
  // 2.
  EXPECT_EQ(list.lookup(HVNString("Name")), 2);
}

}  // namespace
