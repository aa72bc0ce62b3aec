// CoordinationLock: holds the lock of a coordination-thread component (its reactor's lock,
// through the proxy, or the reactor's own) for a scope.
#pragma once

#include "runtime/Reactor.h"

// Owner: a ReactorProxy or a Reactor.
template <class Owner>
class CoordinationLock {
 public:
  explicit CoordinationLock(Owner& owner) : owner_(owner) { owner_.lock(); }
  ~CoordinationLock() { owner_.unlock(); }
  CoordinationLock(const CoordinationLock&) = delete;
  CoordinationLock& operator=(const CoordinationLock&) = delete;

 private:
  Owner& owner_;
};
