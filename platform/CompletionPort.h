// CompletionPort: the I/O completion port the engine runs on, a proactor over epoll.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace platform {

class IoSocket;
struct Overlapped;
struct PortCore;

// What the port keeps of an operation while it waits, inside the operation's own Overlapped, so
// that a queued operation costs no allocation. Only the port reads or writes it.
struct PendingOperation {
  enum class Kind : uint8_t { kNone, kAccept, kReceive, kReceiveFrom, kSend, kSendTo, kDisconnect };
  static constexpr int kMaxBuffers = 3;

  Overlapped* next = nullptr;  // the handle's queue of waiting operations
  Kind kind = Kind::kNone;
  uint8_t bufferCount = 0;
  // A send or sendTo that goes out whole when started queues no completion (the port's "skip
  // completion on success" mode, asked for per operation).
  bool skipCompletionOnSuccess = false;
  iovec buffers[kMaxBuffers] = {};
  size_t done = 0;  // bytes of a send already written
  // What only one kind of operation needs; every waiting connection holds a receive's record,
  // so the kinds share the room.
  union {
    sockaddr_in* from;    // receiveFrom: where the sender's address goes
    sockaddr_in to = {};  // sendTo
    struct {
      IoSocket* socket;   // the socket that gets the connection
      void* addressArea;  // the local and the remote address
    } accepted;           // accept
  };
};

// The record of one overlapped operation. Its starter owns it and leaves it alone from the
// start of the operation until its completion has been taken off the port. An endpoint's
// context derives from it, so the Overlapped pointer a completion delivers is the context.
struct Overlapped {
  int error = 0;       // the Windows Sockets number the operation ended with; 0 for success
  uint32_t bytes = 0;  // bytes transferred
  PendingOperation pending;
};

// One completion packet.
struct Completion {
  void* key = nullptr;               // the completion key of the handle, or the poster's key
  Overlapped* overlapped = nullptr;  // null for a packet posted with post()
  uint32_t bytes = 0;
  int error = 0;  // 0, or the Windows Sockets number of a failed operation
};

// A completion queue served by any number of threads, and one poller thread running epoll with
// one-shot interest: sockets associated with the port (IoSocket) try each operation at once and
// leave it waiting on would-block; the poller finishes waiting operations in order and posts one
// completion for each.
class CompletionPort {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  CompletionPort() = default;
  // Ends the poller. Completions still queued are dropped; their owners must have drained them.
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Makes the epoll set and starts the poller; false when either fails or the port exists.
  bool create();
  bool isCreated() const { return core_ != nullptr; }

  // Queues a packet without an Overlapped (PostQueuedCompletionStatus). Safe from any thread.
  void post(void* key, uint32_t bytes);
  // Takes the oldest completion, waiting up to timeoutMs (kInfinite: no limit); false when none
  // came in time. Safe from any thread.
  bool get(Completion& completion, uint32_t timeoutMs);

  // Stops the port's I/O: every waiting operation of every associated socket completes with 995,
  // and every later operation, or association, fails at once with 995. So once this returns, no
  // completion other than a posted packet can be queued any more.
  void cancelAll();

 private:
  friend class IoSocket;

  static void runPoller(std::shared_ptr<PortCore> core);

  // Shared with the sockets, which may outlive the port.
  std::shared_ptr<PortCore> core_;
  std::thread poller_;
};

}  // namespace platform
