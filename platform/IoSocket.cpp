// IoSocket: each operation's parameters go into its Overlapped, then to the handle.
#include "platform/IoSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/IoHandle.h"
#include "platform/PortCore.h"
#include "platform/SocketErrors.h"

namespace platform {

// Copies with memcpy because the area is plain bytes with no promised alignment for a sockaddr_in.
// The local address is read at offset 0 and the remote one at offset 32; a null output pointer
// skips that half.
void getAcceptAddresses(const void* addressArea, sockaddr_in* local, sockaddr_in* remote) {
  const char* area = static_cast<const char*>(addressArea);
  if (local != nullptr) std::memcpy(local, area, sizeof *local);
  if (remote != nullptr) std::memcpy(remote, area + kAcceptAddressSlot, sizeof *remote);
}

IoSocket::IoSocket() : IoSocket(-1) {}

IoSocket::IoSocket(int fd) : handle_(std::make_shared<IoHandle>(fd)) {}

// Releasing handle_ would not be enough: a poller pass may still share the handle, and the
// operations still waiting have to be completed.
IoSocket::~IoSocket() { handle_->close(); }

int IoSocket::fd() const { return handle_->fd(); }

bool IoSocket::associate(CompletionPort& port, void* key) {
  if (port.core_ == nullptr) return false;
  return handle_->associate(port.core_, key);
}

// Only the two pointers are stored, so both `accepted` and the address area must outlive the wait,
// not just this call.
int IoSocket::accept(IoSocket& accepted, void* addressArea, Overlapped* overlapped) {
  overlapped->pending.accepted.socket = &accepted;
  overlapped->pending.accepted.addressArea = addressArea;
  return start(overlapped, PendingOperation::Kind::kAccept);
}

int IoSocket::receive(const iovec* buffers, int count, Overlapped* overlapped) {
  // Checked before the Overlapped is touched, since the copy below goes into a fixed array of
  // kMaxBuffers entries. A count of 0 passes.
  if (count < 0 || count > PendingOperation::kMaxBuffers) return -wsaErrorFromErrno(EINVAL);
  // The iovec entries are copied, so the caller's array may go away on return; the memory they
  // point to may not.
  std::copy(buffers, buffers + count, overlapped->pending.buffers);
  overlapped->pending.bufferCount = static_cast<uint8_t>(count);
  return start(overlapped, PendingOperation::Kind::kReceive);
}

int IoSocket::receiveFrom(void* buffer, uint32_t length, sockaddr_in* from,
                          Overlapped* overlapped) {
  overlapped->pending.buffers[0] = iovec{buffer, length};
  overlapped->pending.bufferCount = 1;
  // Kept as a pointer to be filled in later, unlike sendTo, which copies its address.
  overlapped->pending.from = from;
  return start(overlapped, PendingOperation::Kind::kReceiveFrom);
}

int IoSocket::send(const iovec* buffers, int count, Overlapped* overlapped, bool skipOnSuccess) {
  if (count < 0 || count > PendingOperation::kMaxBuffers) return -wsaErrorFromErrno(EINVAL);
  std::copy(buffers, buffers + count, overlapped->pending.buffers);
  overlapped->pending.bufferCount = static_cast<uint8_t>(count);
  // start() does not reset this field, and the Overlapped may have served an earlier send.
  overlapped->pending.done = 0;
  return start(overlapped, PendingOperation::Kind::kSend, skipOnSuccess);
}

int IoSocket::sendTo(const void* buffer, uint32_t length, const sockaddr_in& to,
                     Overlapped* overlapped) {
  overlapped->pending.buffers[0] = iovec{const_cast<void*>(buffer), length};
  overlapped->pending.bufferCount = 1;
  overlapped->pending.to = to;
  return start(overlapped, PendingOperation::Kind::kSendTo);
}

int IoSocket::sendToAtOnce(const void* buffer, uint32_t length, const sockaddr_in& to) {
  // A local operation is enough because sendAtOnce never leaves it waiting. It bypasses start(),
  // so the kind is set here.
  PendingOperation op;
  op.kind = PendingOperation::Kind::kSendTo;
  op.buffers[0] = iovec{const_cast<void*>(buffer), length};
  op.bufferCount = 1;
  op.to = to;
  return handle_->sendAtOnce(op);
}

int IoSocket::disconnect(Overlapped* overlapped) {
  return start(overlapped, PendingOperation::Kind::kDisconnect);
}

// Goes straight to the descriptor, past the handle's queue, so it can take bytes that a waiting
// receive would otherwise get. A call interrupted by a signal is repeated.
int IoSocket::read(void* buffer, uint32_t length) {
  for (;;) {
    ssize_t n = ::recv(handle_->fd(), buffer, length, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return lastSocketError();
  }
}

int IoSocket::readFrom(void* buffer, uint32_t length, sockaddr_in* from) {
  for (;;) {
    // The system call overwrites this length, so each try sets it afresh.
    socklen_t fromLength = sizeof *from;
    // MSG_TRUNC makes the call return the datagram's full length: with a 512-byte buffer and a
    // 600-byte datagram n is 600, and the next check returns -10040.
    ssize_t n = ::recvfrom(handle_->fd(), buffer, length, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(from), &fromLength);
    if (n > static_cast<ssize_t>(length)) return -wsaErrorFromErrno(EMSGSIZE);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return lastSocketError();
  }
}

void IoSocket::close() { handle_->close(); }

bool IoSocket::isClosed() const { return handle_->isClosed(); }

// Every field is written before the handle gets the Overlapped: the operation may finish at once
// and another thread may take its completion, so nothing here touches it afterwards. The skip flag
// is set each time, lest one from an earlier send carry over.
int IoSocket::start(Overlapped* overlapped, PendingOperation::Kind kind, bool skipOnSuccess) {
  overlapped->error = 0;
  overlapped->bytes = 0;
  overlapped->pending.kind = kind;
  overlapped->pending.skipCompletionOnSuccess = skipOnSuccess;
  return handle_->start(overlapped);
}

}  // namespace platform
