// IoHandle: trying operations, queueing them on would-block, arming epoll, closing.
#include "platform/IoHandle.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/IoSocket.h"
#include "platform/SocketErrors.h"

namespace platform {

namespace {

using Kind = PendingOperation::Kind;
using Attempt = IoHandle::Attempt;

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

Attempt done(uint32_t bytes) { return {Attempt::kDone, 0, bytes}; }

// A failed call: would-block, or done with the error.
Attempt failed(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return {Attempt::kWouldBlock, 0, 0};
  return {Attempt::kDone, wsaErrorFromErrno(error), 0};
}

bool isWrite(Kind kind) {
  return kind == Kind::kSend || kind == Kind::kSendTo || kind == Kind::kDisconnect;
}

// A zero-byte receive only waits for readiness: epoll checks that when it is armed, so it is
// never tried before it waited.
bool waitsForReadiness(const PendingOperation& op) {
  if (op.kind != Kind::kReceive) return false;
  for (int i = 0; i < op.bufferCount; ++i) {
    if (op.buffers[i].iov_len > 0) return false;
  }
  return true;
}

size_t totalLength(const PendingOperation& op) {
  size_t total = 0;
  for (int i = 0; i < op.bufferCount; ++i) total += op.buffers[i].iov_len;
  return total;
}

// Connection-level accept errors that concern one connection only: the next one may be fine.
bool acceptMayRetry(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

Attempt tryAccept(int fd, PendingOperation& op) {
  for (;;) {
    sockaddr_in remote{};
    socklen_t remoteLength = sizeof remote;
    int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      int error = errno;
      if (acceptMayRetry(error)) continue;
      if (isDescriptorShortage(error)) return {Attempt::kStarved, 0, 0};
      return failed(error);
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
    char* area = static_cast<char*>(op.accepted.addressArea);
    std::memcpy(area, &local, sizeof local);
    std::memcpy(area + kAcceptAddressSlot, &remote, sizeof remote);
    return {Attempt::kDone, 0, 0, accepted};
  }
}

Attempt tryReceive(int fd, PendingOperation& op) {
  msghdr message{};
  message.msg_iov = op.buffers;
  message.msg_iovlen = static_cast<size_t>(op.bufferCount);
  for (;;) {
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0) return done(static_cast<uint32_t>(n));
    if (errno != EINTR) return failed(errno);
  }
}

Attempt tryReceiveFrom(int fd, PendingOperation& op) {
  sockaddr_in from{};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = op.buffers;
  message.msg_iovlen = 1;
  for (;;) {
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0) {
      if (op.from != nullptr) *op.from = from;
      if ((message.msg_flags & MSG_TRUNC) != 0) {
        return {Attempt::kDone, wsaErrorFromErrno(EMSGSIZE), static_cast<uint32_t>(n)};
      }
      return done(static_cast<uint32_t>(n));
    }
    if (errno != EINTR) return failed(errno);
  }
}

// Writes what is left of the buffers; a partial write keeps its place at the head of the queue.
Attempt trySend(int fd, PendingOperation& op) {
  const size_t total = totalLength(op);
  while (op.done < total) {
    iovec rest[PendingOperation::kMaxBuffers];
    int restCount = 0;
    size_t skip = op.done;
    for (int i = 0; i < op.bufferCount; ++i) {
      if (skip >= op.buffers[i].iov_len) {
        skip -= op.buffers[i].iov_len;
        continue;
      }
      rest[restCount].iov_base = static_cast<char*>(op.buffers[i].iov_base) + skip;
      rest[restCount].iov_len = op.buffers[i].iov_len - skip;
      ++restCount;
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = rest;
    message.msg_iovlen = static_cast<size_t>(restCount);
    ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    op.done += static_cast<size_t>(n);
  }
  return done(static_cast<uint32_t>(total));
}

Attempt trySendTo(int fd, PendingOperation& op) {
  for (;;) {
    ssize_t n =
        ::sendto(fd, op.buffers[0].iov_base, op.buffers[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&op.to), sizeof op.to);
    if (n >= 0) return done(static_cast<uint32_t>(n));
    if (errno != EINTR) return failed(errno);
  }
}

Attempt tryDisconnect(int fd) {
  if (::shutdown(fd, SHUT_RDWR) == 0) return done(0);
  return {Attempt::kDone, wsaErrorFromErrno(errno), 0};
}

// One try at the operation; a readiness wait only comes here once the socket is readable.
Attempt tryOperation(int fd, PendingOperation& op) {
  switch (op.kind) {
    case Kind::kAccept:
      return tryAccept(fd, op);
    case Kind::kReceive:
      return waitsForReadiness(op) ? done(0) : tryReceive(fd, op);
    case Kind::kReceiveFrom:
      return tryReceiveFrom(fd, op);
    case Kind::kSend:
      return trySend(fd, op);
    case Kind::kSendTo:
      return trySendTo(fd, op);
    case Kind::kDisconnect:
      return tryDisconnect(fd);
    case Kind::kNone:
      break;
  }
  return {Attempt::kDone, wsaErrorFromErrno(EINVAL), 0};
}

}  // namespace

void IoHandle::Fifo::push(Overlapped* overlapped) {
  overlapped->pending.next = nullptr;
  (tail != nullptr ? tail->pending.next : head) = overlapped;
  tail = overlapped;
}

Overlapped* IoHandle::Fifo::pop() {
  Overlapped* first = head;
  head = first->pending.next;
  if (head == nullptr) tail = nullptr;
  first->pending.next = nullptr;
  return first;
}

IoHandle::~IoHandle() {
  if (core_ != nullptr) {
    core_->handles.remove(id_);
    leaveEpoll();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool IoHandle::associate(const std::shared_ptr<PortCore>& core, void* key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (core_ != nullptr || closed_) return false;
  uint64_t id = core->handles.add(shared_from_this());
  if (id == 0) {
    refuseError_ = kOperationAborted;
    return false;
  }
  core_ = core;
  key_ = key;
  id_ = id;
  noteSendsAtOnce();
  return true;
}

int IoHandle::start(Overlapped* overlapped) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (refuseError_ != 0) return -refuseError_;
  if (core_ == nullptr) return -kOperationAborted;
  PendingOperation& op = overlapped->pending;
  Fifo& fifo = isWrite(op.kind) ? writes_ : reads_;
  if (fifo.empty() && !waitsForReadiness(op)) {
    Attempt result = attempt(op);
    if (result.state == Attempt::kDone) {
      // Failed at once: no completion will come.
      if (result.error != 0) return -result.error;
      overlapped->bytes = result.bytes;
      if (op.skipCompletionOnSuccess) return IoSocket::kCompletedAtOnce;
      complete(overlapped, 0, result.bytes);
      return 0;
    }
    // Would-block, or a starved accept: the poller tries again.
  }
  fifo.push(overlapped);
  rearm();
  noteSendsAtOnce();
  return 0;
}

int IoHandle::sendAtOnce(PendingOperation& op) {
  if (!sendsAtOnce_.load(std::memory_order_acquire)) {
    // Refused, or sends wait: the lock tells which (or that this has just changed).
    std::lock_guard<std::mutex> guard(mutex_);
    if (refuseError_ != 0) return -refuseError_;
    if (core_ == nullptr) return -kOperationAborted;
    if (!writes_.empty()) return -kWouldBlock;
  }
  // The send itself runs outside the lock: senders on several threads then do not queue up
  // behind each other's system calls (on loopback each one delivers the datagram, too). Sends
  // started after the check are not ordered against this one, which has started already; one
  // that the socket makes wait is queued, and this send would have gone out before it anyway.
  Attempt result = tryOperation(fd_, op);
  if (result.state != Attempt::kDone) return -kWouldBlock;
  return result.error != 0 ? -result.error : IoSocket::kCompletedAtOnce;
}

void IoHandle::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return;
  closed_ = true;
  refuseError_ = wsaErrorFromErrno(EBADF);
  leaveEpoll();
  // Ends the connection now; the descriptor stays ours until the handle dies.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  failAll(kOperationAborted);
  noteSendsAtOnce();
}

bool IoHandle::isClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

void IoHandle::refuse() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (refuseError_ == 0) refuseError_ = kOperationAborted;
  leaveEpoll();
  failAll(kOperationAborted);
  noteSendsAtOnce();
}

bool IoHandle::onEvents(uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  armed_ = 0;  // a one-shot event disarms the descriptor
  if (refuseError_ != 0) return false;
  bool starvedNow = false;
  if ((events & kReadEvents) != 0) {
    starvedNow = progress(reads_);
    starved_ = starvedNow;
  }
  if ((events & kWriteEvents) != 0) progress(writes_);
  rearm();
  noteSendsAtOnce();
  return starvedNow;
}

// Finishes waiting operations in order up to the first that would block. True when that one is
// an accept short of descriptors.
bool IoHandle::progress(Fifo& fifo) {
  while (!fifo.empty()) {
    Attempt result = attempt(fifo.head->pending);
    if (result.state == Attempt::kWouldBlock) return false;
    if (result.state == Attempt::kStarved) return true;
    complete(fifo.pop(), result.error, result.bytes);
  }
  return false;
}

Attempt IoHandle::attempt(PendingOperation& op) {
  Attempt result = tryOperation(fd_, op);
  if (result.accepted >= 0) op.accepted.socket->handle_->adopt(result.accepted);
  return result;
}

void IoHandle::complete(Overlapped* overlapped, int error, uint32_t bytes) {
  overlapped->error = error;
  overlapped->bytes = bytes;
  core_->queue.post(Completion{key_, overlapped, bytes, error});
}

void IoHandle::failAll(int error) {
  while (!reads_.empty()) complete(reads_.pop(), error, 0);
  while (!writes_.empty()) complete(writes_.pop(), error, 0);
}

void IoHandle::rearm() {
  uint32_t wanted = 0;
  if (!reads_.empty() && !starved_) wanted |= EPOLLIN | EPOLLRDHUP;
  if (!writes_.empty()) wanted |= EPOLLOUT;
  // Nothing wanted: the descriptor stays disarmed. Already armed for it: the event will come.
  if (wanted == 0 || (wanted & ~armed_) == 0) return;
  epoll_event event{};
  event.events = wanted | EPOLLONESHOT;
  event.data.u64 = id_;
  if (::epoll_ctl(core_->epollFd, inEpoll_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &event) != 0) {
    // The poller could never finish these operations: end them now rather than never.
    failAll(wsaErrorFromErrno(errno));
    return;
  }
  inEpoll_ = true;
  armed_ = wanted;
}

void IoHandle::noteSendsAtOnce() {
  sendsAtOnce_.store(refuseError_ == 0 && core_ != nullptr && writes_.empty(),
                     std::memory_order_release);
}

void IoHandle::leaveEpoll() {
  if (!inEpoll_) return;
  ::epoll_ctl(core_->epollFd, EPOLL_CTL_DEL, fd_, nullptr);
  inEpoll_ = false;
  armed_ = 0;
}

}  // namespace platform
