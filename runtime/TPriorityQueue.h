// TPriorityQueue: a list kept sorted by priority, first in first out among equal priorities.
#pragma once

#include <cstdint>

#include "runtime/TList.h"

// One element of a priority queue. Elements compare by value only, so TList::remove takes a
// value out of the queue whatever its priority.
template <typename V, typename P>
class PriorityData {
 public:
  PriorityData(const P& p, const V& v) : priority(p), value(v) {}

  bool operator==(const PriorityData& other) const { return value == other.value; }

  P priority;
  V value;
};

// The head is the smallest priority (ascending) or the largest (descending), among equals the
// oldest. Priorities are compared with P's operator< only. Not thread-safe.
template <typename V, typename P>
class TPriorityQueue : public TList<PriorityData<V, P>> {
 public:
  // `descending` 0 orders ascending, any other value descending.
  explicit TPriorityQueue(int descending) : descending_(descending) {}
  TPriorityQueue(const TPriorityQueue& other) = default;
  TPriorityQueue& operator=(const TPriorityQueue& other) = default;
  ~TPriorityQueue() override = default;

  // Linear: goes in front of the first element it must precede, so it passes every element of
  // equal priority already present.
  void push(const V& value, const P& priority) {
    auto mustPrecede = [this, &priority](const PriorityData<V, P>& element) {
      return descending_ != 0 ? element.priority < priority : priority < element.priority;
    };
    // Most pushes go last (timers scheduled in time order): check the tail before walking.
    if (this->count() == 0 || !mustPrecede(this->peekTail())) {
      this->insertBefore(nullptr, PriorityData<V, P>(priority, value));
      return;
    }
    this->insertBefore(this->findNode(mustPrecede), PriorityData<V, P>(priority, value));
  }

  // Throws "pop(): the list is empty.  Nothing to pop." when empty.
  V pop() { return this->popHead().value; }
  // Throws "peek(): the list is empty.  Nothing to peek at." when empty.
  PriorityData<V, P>& peek() { return this->peekHead(); }

 private:
  int32_t descending_;
};
