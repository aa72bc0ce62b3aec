// TQueue and TBatchQueue: first-in first-out lists, the second a thread-safe hand-over point.
#pragma once

#include "runtime/TList.h"
#include "runtime/ThreadLock.h"

// Not thread-safe: the owner locks around it or keeps it on one thread.
template <typename T>
class TQueue : public TList<T> {
 public:
  TQueue() = default;
  ~TQueue() override = default;

  void push(const T& value) { this->append(value); }
  // Throws "pop(): the list is empty.  Nothing to pop." when empty.
  T pop() { return this->popHead(); }
  // Throws "peek(): the list is empty.  Nothing to peek at." when empty.
  T& peek() { return this->peekHead(); }
};

// Producers push from any thread; the single consumer swaps everything out into a private TQueue,
// works through it without the lock and may give an unfinished rest back with pushAll, which puts
// it after whatever was pushed meanwhile. Each operation holds the lock for a few pointer moves
// only. The inherited TList operations do not lock: callers hold getLock() around them.
template <typename T>
class TBatchQueue : public TList<T> {
 public:
  TBatchQueue() = default;
  ~TBatchQueue() override = default;

  void push(const T& value) {
    ThreadLockGuard guard(lock_);
    this->append(value);
  }

  // Moves every node of `batch` onto the tail in order without copying; `batch` is left empty.
  void pushAll(TList<T>& batch) {
    ThreadLockGuard guard(lock_);
    TList<T>::splice(batch, *this);
  }

  // Moves every element onto the tail of `out` in order without copying and returns how many
  // moved; `out` is unchanged when this queue is empty.
  int swapOut(TQueue<T>& out) {
    ThreadLockGuard guard(lock_);
    const int moved = TList<T>::count();
    TList<T>::splice(*this, out);
    return moved;
  }

  int count() {
    ThreadLockGuard guard(lock_);
    return TList<T>::count();
  }

  // push and pushAll for an owner that refuses under the same lock hold (a closed reactor):
  // nothing is moved when `refuse()` holds and -1 is returned; else the count before the push.
  template <typename Refuse>
  int pushUnless(const T& value, Refuse refuse) {
    ThreadLockGuard guard(lock_);
    if (refuse()) return -1;
    const int before = TList<T>::count();
    this->append(value);
    return before;
  }

  template <typename Refuse>
  int pushAllUnless(TList<T>& batch, Refuse refuse) {
    ThreadLockGuard guard(lock_);
    if (refuse()) return -1;
    const int before = TList<T>::count();
    TList<T>::splice(batch, *this);
    return before;
  }

  // The queue's own recursive lock, for an owner that must check something and push atomically.
  ThreadLock& getLock() { return lock_; }

 private:
  ThreadLock lock_;  // destroyed before the nodes
};
