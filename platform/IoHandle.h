// IoHandle: the port's side of one socket: its descriptor, its waiting operations, its arming.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/CompletionPort.h"
#include "platform/PortCore.h"

namespace platform {

// Shared by the owning IoSocket and, for the length of one pass, the poller; the descriptor is
// closed when the last of them lets go. The members are guarded by mutex_ (the descriptor is set
// once, before any other thread reads it), and completions are posted while it is held, so the
// completions of one handle are queued in the order its operations finished.
class IoHandle : public std::enable_shared_from_this<IoHandle> {
 public:
  // The outcome of one try at an operation.
  struct Attempt {
    enum State { kDone, kWouldBlock, kStarved } state;
    int error;  // with kDone: 0 or the Windows Sockets number
    uint32_t bytes;
    int accepted = -1;  // the new descriptor of a successful accept
  };

  explicit IoHandle(int fd) : fd_(fd) {}
  ~IoHandle();
  IoHandle(const IoHandle&) = delete;
  IoHandle& operator=(const IoHandle&) = delete;

  int fd() const { return fd_; }
  // An accept hands its new descriptor over before it posts the completion.
  void adopt(int fd) { fd_ = fd; }

  bool associate(const std::shared_ptr<PortCore>& core, void* key);
  // Tries the operation at once unless others of its direction wait; see IoSocket.
  int start(Overlapped* overlapped);
  // A send tried as start would try it, but never left waiting: kCompletedAtOnce, the negated
  // error of a failed try, or -10035 when it would have to wait (nothing was sent). For a
  // datagram: the system call is made without the handle's lock.
  int sendAtOnce(PendingOperation& op);
  void close();
  bool isClosed();
  // The port stopped: waiting operations complete with 995 and new ones fail with it.
  void refuse();

  // Called by the poller with the events epoll reported. True when an accept waits for a free
  // descriptor: the poller calls again later, as if the socket were readable.
  bool onEvents(uint32_t events);

 private:
  // Waiting operations of one direction, linked through their Overlapped.
  struct Fifo {
    Overlapped* head = nullptr;
    Overlapped* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push(Overlapped* overlapped);
    Overlapped* pop();
  };

  Attempt attempt(PendingOperation& op);
  bool progress(Fifo& fifo);
  void complete(Overlapped* overlapped, int error, uint32_t bytes);
  void failAll(int error);
  void rearm();
  void leaveEpoll();
  // Under mutex_, after anything that sendsAtOnce_ is made of may have changed.
  void noteSendsAtOnce();

  // Ordered so no padding is left: every connection has a handle.
  std::mutex mutex_;
  std::shared_ptr<PortCore> core_;  // null until associated
  void* key_ = nullptr;
  uint64_t id_ = 0;
  Fifo reads_;   // accepts and receives
  Fifo writes_;  // sends and disconnects
  int fd_;
  int refuseError_ = 0;  // non-zero: new operations fail at once with it
  uint32_t armed_ = 0;   // the events armed in epoll; 0 once a one-shot event fired
  bool closed_ = false;
  bool starved_ = false;  // an accept waits for a free descriptor
  bool inEpoll_ = false;
  // Associated, not refused, and no send waiting: sendAtOnce may send without taking mutex_,
  // which the broadcast senders of one datagram socket would otherwise contend for.
  std::atomic<bool> sendsAtOnce_{false};
};

}  // namespace platform
