// Auto-reset events on a condition variable and on an eventfd.
#include "platform/Events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace platform {

void AutoResetEvent::set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  changed_.notify_one();
}

bool AutoResetEvent::wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (timeoutMs == kInfinite) {
    changed_.wait(guard, [this] { return set_; });
  } else if (!changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                [this] { return set_; })) {
    return false;
  }
  set_ = false;
  return true;
}

PollableEvent::PollableEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PollableEvent::~PollableEvent() { ::close(fd_); }

void PollableEvent::set() {
  uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is set anyway.
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

bool PollableEvent::reset() {
  uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool PollableEvent::wait(uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Another waiter may take the set between poll and read, so read decides.
    if (reset()) return true;
    int waitMs = -1;
    if (timeoutMs != kInfinite) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      waitMs = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, waitMs);
  }
}

}  // namespace platform
