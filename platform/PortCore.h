// The shared state of one completion port: its queue, its epoll set and its handle table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CompletionPort.h"

namespace platform {

class IoHandle;

// FIFO of completion packets; any number of threads post and take.
//
// Waking a sleeping taker costs far more than handing a packet over, so a post wakes one only
// when no taker is already on its way (spinning, or woken and not yet running), and a taker that
// leaves packets behind wakes the next. Takers so join one at a time while a backlog lasts,
// and a taker busy in a handler never holds the rest back. The taker that went to sleep last is
// woken first: its processor is the likeliest to be warm. One taker with nothing to do spins
// briefly before it sleeps, so a steady stream of packets needs no wake-ups at all.
class CompletionQueue {
 public:
  void post(const Completion& completion);
  // False when nothing came within timeoutMs (CompletionPort::kInfinite: no limit).
  bool get(Completion& completion, uint32_t timeoutMs);

 private:
  // A sleeping taker, on its own stack.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;  // guarded by mutex_
  };

  using Clock = std::chrono::steady_clock;

  // Before it sleeps, at most this many takers at a time watch the queue for so long: longer
  // than the gap between the sends of a thread writing to one connection after another.
  static constexpr int kMaxSpinning = 1;
  static constexpr std::chrono::microseconds kSpin{100};

  // Without the lock: returns when a packet may be there, or when the spin is over.
  void spin();
  // With mutex_ held: sleeps until woken or until the deadline (none: no limit); false on
  // time-out.
  bool sleep(std::unique_lock<std::mutex>& guard, const Clock::time_point* deadline);
  // With mutex_ held: takes the front packet.
  void take(Completion& completion);
  // With mutex_ held: wakes a sleeper when packets wait and nobody is on the way to them.
  void wakeSpare();

  std::mutex mutex_;
  std::deque<Completion> packets_;  // guarded by mutex_
  std::vector<Sleeper*> sleepers_;  // guarded by mutex_; the last went to sleep last
  int waking_ = 0;                  // guarded by mutex_: takers woken and not yet running
  int spinning_ = 0;                // guarded by mutex_
  // packets_.size(), for a spinning taker to watch. On a line of its own (the class is aligned
  // to it), so that watching it does not pull the lock's line away from a poster.
  alignas(64) std::atomic<size_t> queued_{0};
};

// Turns the ids that epoll carries back into handles. An id is a slot number and the slot's
// generation, which changes when the slot is freed, so a stale event of a dead handle never
// finds the handle that took its slot (or its descriptor number) next.
class HandleTable {
 public:
  // The new handle's id, never 0; 0 when the table is closed.
  uint64_t add(const std::shared_ptr<IoHandle>& handle);
  void remove(uint64_t id);
  // Null when the handle died or is dying.
  std::shared_ptr<IoHandle> find(uint64_t id);
  // Refuses later adds and returns every live handle.
  std::vector<std::shared_ptr<IoHandle>> close();

 private:
  struct Slot {
    std::weak_ptr<IoHandle> handle;
    uint32_t generation = 1;
  };

  std::mutex mutex_;
  std::vector<Slot> slots_;     // guarded by mutex_
  std::vector<uint32_t> free_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

// Owned jointly by the port and its handles, so a socket may outlive its port.
struct PortCore {
  // The id of the poller's wake-up descriptor in the epoll set; no handle has it.
  static constexpr uint64_t kWakeId = 0;

  PortCore(int epollDescriptor, int wakeDescriptor)
      : epollFd(epollDescriptor), wakeFd(wakeDescriptor) {}
  ~PortCore();
  PortCore(const PortCore&) = delete;
  PortCore& operator=(const PortCore&) = delete;

  CompletionQueue queue;
  HandleTable handles;
  const int epollFd;
  const int wakeFd;
  std::atomic<bool> ending{false};  // the poller leaves when it sees this
};

}  // namespace platform
