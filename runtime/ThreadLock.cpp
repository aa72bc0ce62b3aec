// ThreadLock: recursive, owner-checked.
#include "runtime/ThreadLock.h"

#include "platform/Threads.h"

ThreadLock::~ThreadLock() {
  while (isHeldByCaller()) unlock();
}

void ThreadLock::lock() {
  mutex_.lock();
  owner_.store(platform::currentThreadId(), std::memory_order_relaxed);
  ++depth_;
}

bool ThreadLock::tryLock() {
  if (!mutex_.try_lock()) return false;
  owner_.store(platform::currentThreadId(), std::memory_order_relaxed);
  ++depth_;
  return true;
}

void ThreadLock::unlock() {
  if (!isHeldByCaller()) return;
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

bool ThreadLock::isHeldByCaller() const {
  // Only the owner can see its own id here: another thread's id is never written by us.
  return owner_.load(std::memory_order_relaxed) == platform::currentThreadId();
}
