// Auto-reset events: the Win32 event objects the threads wait on, in two forms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Set wakes one wait and resets; several sets before a wait count as one.
class AutoResetEvent {
 public:
  void set();
  // True when the event was set (and is now reset); false on time-out.
  bool wait(uint32_t timeoutMs = kInfinite);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The same on an eventfd, so a reactor can poll it beside its sockets.
class PollableEvent {
 public:
  PollableEvent();
  ~PollableEvent();
  PollableEvent(const PollableEvent&) = delete;
  PollableEvent& operator=(const PollableEvent&) = delete;

  void set();
  bool wait(uint32_t timeoutMs = kInfinite);
  // Clears a pending set without waiting; true when one was pending.
  bool reset();
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
