// CoordinationLock: holds the lock of a coordination-thread component (its reactor's lock,
// through the proxy) for a scope.
#pragma once

#include "runtime/Reactor.h"

class CoordinationLock {
 public:
  explicit CoordinationLock(ReactorProxy& proxy) : proxy_(proxy) { proxy_.lock(); }
  ~CoordinationLock() { proxy_.unlock(); }
  CoordinationLock(const CoordinationLock&) = delete;
  CoordinationLock& operator=(const CoordinationLock&) = delete;

 private:
  ReactorProxy& proxy_;
};
