// LockedObj: a value guarded by its own lock.
#pragma once

#include "runtime/ThreadLock.h"

// Each get or set holds the lock for that one access; safe from any thread.
template <typename T>
class LockedObj {
 public:
  explicit LockedObj(const T& initial) : value_(initial) {}
  LockedObj(const LockedObj&) = delete;
  LockedObj& operator=(const LockedObj&) = delete;
  virtual ~LockedObj() = default;

  T get() const {
    ThreadLockGuard guard(lock_);
    return value_;
  }

  void set(const T& value) {
    ThreadLockGuard guard(lock_);
    value_ = value;
  }

 private:
  mutable ThreadLock lock_;
  T value_;
};
