// THashTable: a chained hash table of fixed size whose buckets are lookup lists.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/OVException.h"
#include "runtime/TLookupList.h"

namespace container_text {
inline constexpr char kHashOutOfRange[] =
    "THashTable: the hash function gave an index outside the table.";
}  // namespace container_text

// The owner's hash function, one class per key type, kept beside the table it serves.
template <typename K>
class THashFunc {
 public:
  virtual ~THashFunc() = default;
  // The bucket for `key`: from 0 to bucketCount - 1 for every key.
  virtual int hash(const K& key, int bucketCount) const = 0;
};

// The bucket of an integer key k in n buckets: |k mod n|.
class IntegerHashFunc : public THashFunc<int32_t> {
 public:
  int hash(const int32_t& key, int bucketCount) const override {
    const int remainder = key % bucketCount;
    return remainder < 0 ? -remainder : remainder;
  }
};

// The bucket count is fixed at construction (no rehashing). Not thread-safe: the owner locks
// around every use, walks included. The walk (first/isDone/iterator/Step) keeps its position in
// the table and in the buckets' own cursors, so there is one walk at a time and no inserts or
// removes while it runs.
template <typename K, typename V>
class THashTable {
 public:
  // `hashFunc` is borrowed: the owner keeps it alive as long as the table and deletes it.
  THashTable(const THashFunc<K>* hashFunc, int bucketCount)
      : buckets_(std::make_unique<TLookupList<K, V>[]>(bucketCount > 0 ? bucketCount : 0)),
        hashFunc_(hashFunc),
        bucketCount_(bucketCount > 0 ? bucketCount : 0) {}
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;
  virtual ~THashTable() = default;

  // Throws "insert: key already exists in list" for a present key.
  virtual void insert(const K& key, const V& value) {
    buckets_[bucketIndex(key)].insert(key, value);
  }
  // Throws "TList::remove(): value does not exist" for an absent key.
  virtual void remove(const K& key) { buckets_[bucketIndex(key)].remove(key); }
  // Throws "lookup: key/value LookupPair not found" for an absent key.
  virtual V& lookup(const K& key) { return buckets_[bucketIndex(key)].lookup(key); }
  // An absent key is no error here (only a hash function that breaks its contract throws).
  virtual bool contains(const K& key) const { return buckets_[bucketIndex(key)].contains(key); }
  virtual int count() const {
    int total = 0;
    for (int i = 0; i < bucketCount_; ++i) total += buckets_[i].count();
    return total;
  }

  // Walk over every pair, bucket by bucket in index order, each bucket in insertion order.
  void first() {
    curBucket_ = 0;
    if (curBucket_ < bucketCount_) buckets_[curBucket_].first();
    skipFinishedBuckets();
  }
  bool isDone() const { return curBucket_ == bucketCount_; }
  LookupPair<K, V>& iterator() {
    if (isDone()) throw OVException(container_text::kListIterator);
    return buckets_[curBucket_].iterator();
  }
  void Step() {
    if (isDone()) throw OVException(container_text::kListStep);
    if (!buckets_[curBucket_].isDone()) buckets_[curBucket_].Step();
    skipFinishedBuckets();
  }

 private:
  int bucketIndex(const K& key) const {
    const int index = hashFunc_->hash(key, bucketCount_);
    // A hash function that breaks its contract is a bug; reading outside the array is worse.
    if (index < 0 || index >= bucketCount_) throw OVException(container_text::kHashOutOfRange);
    return index;
  }

  // Moves the walk to the next bucket that has a pair left; the bound is tested before any bucket
  // is read, so the walk never reads past the last bucket.
  void skipFinishedBuckets() {
    while (curBucket_ < bucketCount_ && buckets_[curBucket_].isDone()) {
      ++curBucket_;
      if (curBucket_ < bucketCount_) buckets_[curBucket_].first();
    }
  }

  std::unique_ptr<TLookupList<K, V>[]> buckets_;
  const THashFunc<K>* hashFunc_;
  int32_t bucketCount_;
  int32_t curBucket_ = 0;
};
