// MRSWLock on a mutex and a condition variable, with writer preference.
#include "runtime/MRSWLock.h"

#include <system_error>

#include "runtime/OVException.h"

namespace {
const char kLockFailure[] = "Failure occurred in MRSWLock::Lock().";
const char kUnlockFailure[] = "Failure occurred in MRSWLock::Unlock()";
}  // namespace

std::unique_lock<std::mutex> MRSWLock::enter() {
  try {
    return std::unique_lock<std::mutex>(mutex_);
  } catch (const std::system_error&) {
    throw OVException(kLockFailure);
  }
}

void MRSWLock::lockRead() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & kGateClosed) == 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return;
      continue;
    }
    {
      // The gate opens under the mutex, so a reader that saw it closed here cannot miss it.
      std::unique_lock<std::mutex> guard = enter();
      changed_.wait(guard, [this] { return (state_.load() & kGateClosed) == 0; });
    }
    state = state_.load(std::memory_order_relaxed);
  }
}

void MRSWLock::unlockRead() {
  uint32_t state = state_.load(std::memory_order_relaxed);
  do {
    // Releasing what is not held is the failed release of the semaphore it stands for.
    if ((state & ~kGateClosed) == 0) throw OVException(kUnlockFailure);
  } while (!state_.compare_exchange_weak(state, state - 1, std::memory_order_release));
  if (state - 1 == kGateClosed) {
    // The last reader out lets a waiting writer in.
    std::unique_lock<std::mutex> guard = enter();
    changed_.notify_all();
  }
}

void MRSWLock::lockWrite() {
  std::unique_lock<std::mutex> guard = enter();
  ++writersWaiting_;
  state_.fetch_or(kGateClosed, std::memory_order_acquire);
  changed_.wait(guard, [this] { return !writerInside_ && state_.load() == kGateClosed; });
  --writersWaiting_;
  writerInside_ = true;
}

void MRSWLock::unlockWrite() {
  std::unique_lock<std::mutex> guard = enter();
  if (!writerInside_) throw OVException(kUnlockFailure);
  writerInside_ = false;
  // Writers still waiting keep the gate closed and go first.
  if (writersWaiting_ == 0) state_.fetch_and(~kGateClosed, std::memory_order_release);
  changed_.notify_all();
}
