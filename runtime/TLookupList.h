// TLookupList: a list of key/value pairs with unique keys, searched linearly.
#pragma once

#include "runtime/OVException.h"
#include "runtime/TList.h"

namespace container_text {
inline constexpr char kInsertPresent[] = "insert: key already exists in list";
inline constexpr char kLookupMissing[] = "lookup: key/value LookupPair not found";
}  // namespace container_text

// One entry of a lookup list. Pairs compare by key only, so TList::remove of a pair removes the
// pair with that key whatever its value.
template <typename K, typename V>
class LookupPair {
 public:
  LookupPair(const K& k, const V& v) : key(k), value(v) {}

  bool operator==(const LookupPair& other) const { return key == other.key; }

  K key;
  V value;  // declared after the key, so it is destroyed first
};

// Pairs in insertion order, no two with equal keys by K's operator== (a NoCaseHVNString key
// therefore ignores letter case). Meant for short lists: every search starts at the head.
template <typename K, typename V>
class TLookupList : public TList<LookupPair<K, V>> {
 public:
  TLookupList() = default;
  ~TLookupList() override = default;

  // Appends the pair; a present key throws and leaves the list unchanged.
  void insert(const K& key, const V& value) {
    if (contains(key)) throw OVException(container_text::kInsertPresent);
    this->append(LookupPair<K, V>(key, value));
  }

  // The stored value for `key`, changeable in place.
  V& lookup(const K& key) {
    Node* node = findKey(key);
    if (node == nullptr) throw OVException(container_text::kLookupMissing);
    return node->value.value;
  }

  void remove(const K& key) {
    Node* node = findKey(key);
    if (node == nullptr) throw OVException(container_text::kRemoveMissing);
    this->erase(node);
  }

  bool contains(const K& key) const { return findKey(key) != nullptr; }

 private:
  using Node = typename TList<LookupPair<K, V>>::Node;

  Node* findKey(const K& key) const {
    return this->findNode([&key](const LookupPair<K, V>& pair) { return pair.key == key; });
  }
};
