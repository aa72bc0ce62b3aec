// The completion queue and the handle table of a completion port.
#include "platform/PortCore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace platform {

// Hands completion packets from posters to takers, and turns epoll ids back into live handles. A
// poster queues a packet and publishes the new length in queued_; a taker first watches that
// counter without the lock, then sleeps on its own condition variable, and takes the front packet
// under the lock. Posting and taking both end in wakeSpare(), which wakes at most one sleeper. The
// handle table has its own lock and holds weak references, so it keeps no handle alive.
void CompletionQueue::post(const Completion& completion) {
  std::lock_guard<std::mutex> guard(mutex_);
  packets_.push_back(completion);
  queued_.store(packets_.size(), std::memory_order_release);
  wakeSpare();
}

bool CompletionQueue::get(Completion& completion, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (packets_.empty() && timeoutMs != 0 && spinning_ < kMaxSpinning) {
    // Counted before the lock is released, so posts made meanwhile wake nobody. The count drops
    // again before take(), which can then wake a sleeper for the packets left.
    ++spinning_;
    guard.unlock();
    spin();
    guard.lock();
    --spinning_;
  }
  if (timeoutMs != 0) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A woken taker may find the queue empty again; it sleeps on towards the same deadline, so
    // retries don't lengthen the wait.
    while (packets_.empty()) {
      if (!sleep(guard, timeoutMs == CompletionPort::kInfinite ? nullptr : &deadline)) break;
    }
  }
  if (packets_.empty()) return false;
  take(completion);
  return true;
}

bool CompletionQueue::sleep(std::unique_lock<std::mutex>& guard,
                            const Clock::time_point* deadline) {
  Sleeper self;
  sleepers_.push_back(&self);
  // The flag filters out spurious wake-ups. A wake that coincides with the time-out counts as a
  // wake, because this sleeper is then already off the list and counted in waking_.
  while (!self.woken) {
    if (deadline == nullptr) {
      self.wake.wait(guard);
    } else if (self.wake.wait_until(guard, *deadline) == std::cv_status::timeout && !self.woken) {
      // The list must not keep a pointer into this stack frame.
      sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
      return false;
    }
  }
  // The waker took this sleeper off the list. It runs again, even when another taker got the
  // packet first.
  --waking_;
  return true;
}

void CompletionQueue::take(Completion& completion) {
  completion = packets_.front();
  packets_.pop_front();
  queued_.store(packets_.size(), std::memory_order_release);
  wakeSpare();
}

void CompletionQueue::wakeSpare() {
  // With two sleepers and three quick posts, only the first post wakes one; that taker leaves two
  // packets behind and wakes the second.
  if (packets_.empty() || sleepers_.empty() || spinning_ + waking_ > 0) return;
  Sleeper* sleeper = sleepers_.back();
  sleepers_.pop_back();
  sleeper->woken = true;
  ++waking_;
  // Under the lock: the sleeper cannot leave, and its condition variable with it, before.
  sleeper->wake.notify_one();
}

void CompletionQueue::spin() {
  auto until = Clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      // Only a hint: get() looks at the queue again under the lock.
      if (queued_.load(std::memory_order_acquire) > 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (Clock::now() < until);
}

uint64_t HandleTable::add(const std::shared_ptr<IoHandle>& handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return 0;
  uint32_t index;
  if (free_.empty()) {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  slots_[index].handle = handle;
  // Generations start at 1, so an id is never kWakeId.
  return (static_cast<uint64_t>(slots_[index].generation) << 32) | index;
}

void HandleTable::remove(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  uint32_t index = static_cast<uint32_t>(id);
  // A stale or repeated removal stops here, so a slot can't enter free_ twice.
  if (index >= slots_.size() || slots_[index].generation != static_cast<uint32_t>(id >> 32)) return;
  slots_[index].handle.reset();
  // Skips 0 on wrap-around; slot 0 would otherwise get the id 0.
  if (++slots_[index].generation == 0) slots_[index].generation = 1;
  free_.push_back(index);
}

std::shared_ptr<IoHandle> HandleTable::find(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  uint32_t index = static_cast<uint32_t>(id);
  if (index >= slots_.size() || slots_[index].generation != static_cast<uint32_t>(id >> 32)) {
    return nullptr;
  }
  return slots_[index].handle.lock();
}

std::vector<std::shared_ptr<IoHandle>> HandleTable::close() {
  std::vector<std::shared_ptr<IoHandle>> live;
  std::lock_guard<std::mutex> guard(mutex_);
  // Slots stay as they are, so find() and remove() still work on ids given out earlier.
  closed_ = true;
  for (Slot& slot : slots_) {
    if (std::shared_ptr<IoHandle> handle = slot.handle.lock()) live.push_back(std::move(handle));
  }
  return live;
}

PortCore::~PortCore() {
  ::close(wakeFd);
  ::close(epollFd);
}

}  // namespace platform
