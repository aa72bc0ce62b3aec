// IoSocket: a socket whose operations complete through a completion port.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/CompletionPort.h"

namespace platform {

class IoHandle;

// An accept writes the local address at the start of its address area and the remote one at
// kAcceptAddressSlot, as AcceptEx lays them out.
constexpr size_t kAcceptAddressSlot = 32;
constexpr size_t kAcceptAddressArea = 2 * kAcceptAddressSlot;
void getAcceptAddresses(const void* addressArea, sockaddr_in* local, sockaddr_in* remote);

// Owned by one object (an endpoint, or an accept waiting to fill it). The operations are safe
// from any thread. Each returns 0 when the operation was started: exactly one completion with
// the given Overlapped will be queued on the port, also when it finished at once. Any other
// result is the negated Windows Sockets error, and then no completion comes. The Overlapped, and
// the buffers it names, must stay untouched until the completion has been taken.
//
// Operations of one direction run in the order they were started: receives and accepts in one
// queue, sends and the disconnect in the other, so partial sends keep their order and a
// disconnect waits behind the sends before it. Before association, after close, and after the
// port's cancelAll, operations fail at once.
class IoSocket {
 public:
  // No descriptor yet: an accept fills it in.
  IoSocket();
  // Takes ownership of a non-blocking descriptor.
  explicit IoSocket(int fd);
  // Closes as close() does. The descriptor itself is closed once no poller pass uses the socket
  // any more, so a descriptor number is never reused while a thread may still act on it.
  ~IoSocket();
  IoSocket(const IoSocket&) = delete;
  IoSocket& operator=(const IoSocket&) = delete;

  // -1 until an accept filled it in. Stays valid until the socket is destroyed, closed or not.
  int fd() const;

  // Binds the socket to the port with the key that its completions carry. Once; false when it was
  // already associated or the port is stopped (operations then fail at once with 995).
  bool associate(CompletionPort& port, void* key);

  // AcceptEx: waits for a connection, puts it into `accepted` and the addresses into
  // `addressArea` (kAcceptAddressArea bytes). A descriptor shortage does not fail the accept: it
  // waits and is tried again shortly.
  int accept(IoSocket& accepted, void* addressArea, Overlapped* overlapped);
  // WSARecv into up to three buffers; with no bytes asked for it completes, with 0 bytes, as soon
  // as the socket is readable (data, end of stream or an error), reading nothing.
  int receive(const iovec* buffers, int count, Overlapped* overlapped);
  // WSARecvFrom: one datagram; one too long for the buffer fails with 10040.
  int receiveFrom(void* buffer, uint32_t length, sockaddr_in* from, Overlapped* overlapped);
  // WSASend of up to three buffers: completes when all of them went out. With skipOnSuccess, a
  // send that goes out whole at once returns kCompletedAtOnce and queues no completion: the
  // Overlapped and the buffers are the caller's again on return.
  static constexpr int kCompletedAtOnce = 1;
  int send(const iovec* buffers, int count, Overlapped* overlapped, bool skipOnSuccess = false);
  // WSASendTo: one datagram.
  int sendTo(const void* buffer, uint32_t length, const sockaddr_in& to, Overlapped* overlapped);
  // sendTo with no Overlapped, for a datagram that can go out at once: kCompletedAtOnce, the
  // negated error of a failed send, or -10035 when it would have to wait (nothing was sent).
  int sendToAtOnce(const void* buffer, uint32_t length, const sockaddr_in& to);
  // TransmitFile's disconnect: after the sends before it, shuts both directions down.
  int disconnect(Overlapped* overlapped);

  // A plain non-blocking read of what has arrived: the bytes read (0: the peer closed), or the
  // negated Windows Sockets error (-10035 when nothing is there).
  int read(void* buffer, uint32_t length);
  // The same for one datagram and its sender: its length (0 for an empty one), or the negated
  // error (-10035 when none is there; -10040 when it was longer than the buffer: it is taken off
  // the socket whole all the same).
  int readFrom(void* buffer, uint32_t length, sockaddr_in* from);

  // Marks the socket closed, takes it out of the poller's set, shuts it down, and completes every
  // waiting operation with 995. Later operations fail at once with 10038. Safe to repeat.
  void close();
  bool isClosed() const;

 private:
  friend class IoHandle;  // an accept puts its new descriptor here

  int start(Overlapped* overlapped, PendingOperation::Kind kind, bool skipOnSuccess = false);

  std::shared_ptr<IoHandle> handle_;
};

}  // namespace platform
