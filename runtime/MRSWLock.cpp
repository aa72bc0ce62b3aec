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
  std::unique_lock<std::mutex> guard = enter();
  changed_.wait(guard, [this] { return !writerInside_ && writersWaiting_ == 0; });
  ++readerCount_;
}

void MRSWLock::unlockRead() {
  std::unique_lock<std::mutex> guard = enter();
  // Releasing what is not held is the failed release of the semaphore it stands for.
  if (readerCount_ == 0) throw OVException(kUnlockFailure);
  if (--readerCount_ == 0) changed_.notify_all();
}

void MRSWLock::lockWrite() {
  std::unique_lock<std::mutex> guard = enter();
  ++writersWaiting_;
  changed_.wait(guard, [this] { return !writerInside_ && readerCount_ == 0; });
  --writersWaiting_;
  writerInside_ = true;
}

void MRSWLock::unlockWrite() {
  std::unique_lock<std::mutex> guard = enter();
  if (!writerInside_) throw OVException(kUnlockFailure);
  writerInside_ = false;
  changed_.notify_all();
}
