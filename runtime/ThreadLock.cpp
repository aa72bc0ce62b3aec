// ThreadLock: recursive, owner-checked, on an adaptive mutex.
#include "runtime/ThreadLock.h"

#include "platform/Threads.h"

ThreadLock::ThreadLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

ThreadLock::~ThreadLock() {
  if (isHeldByCaller()) {
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
  }
  pthread_mutex_destroy(&mutex_);
}

void ThreadLock::lock() {
  const uint32_t me = platform::currentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool ThreadLock::tryLock() {
  const uint32_t me = platform::currentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void ThreadLock::unlock() {
  if (!isHeldByCaller()) return;
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

bool ThreadLock::isHeldByCaller() const {
  // Only the holder ever stores its own id here, so a thread reads its own id only while it holds
  // the lock.
  return owner_.load(std::memory_order_relaxed) == platform::currentThreadId();
}
